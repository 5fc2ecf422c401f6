#pragma once
// Folder inventory: which folders of a tree are music projects (and under which artist), where
// the audio files lie, and which folders belong to a music program's session.
//
// Linux rules: symbolic links are never followed inside a walk, only regular files count (a pipe
// or a device is never opened), entries that cannot be read are skipped. Each call reads the disk
// afresh; nothing is kept between calls.

#include "socle/systeme.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velk::inventaire {

// --- Listing of one folder ---

enum class Genre { fichier, dossier, lien, autre };

struct Entree {
    std::string nom; // the entry's name as on disk (bytes)
    Genre genre;     // the entry itself, links not followed
};

// An open listing of one folder, not recursive, in the system's order ("." and ".." left out).
class Listage {
public:
    // Nothing when the folder cannot be listed.
    static std::optional<Listage> ouvrir(const std::filesystem::path& dossier);
    Listage(Listage&& autre) noexcept = default;
    Listage& operator=(Listage&& autre) noexcept = default;
    Listage(const Listage&) = delete;
    Listage& operator=(const Listage&) = delete;

    // The next entry that can be read, or nothing at the end.
    std::optional<Entree> suivant();
    const std::filesystem::path& dossier() const { return dossier_; }
    // What the system says of the entry, read by name through the open folder.
    std::expected<plateforme::Fiche, std::error_code>
    examiner(const Entree& entree, plateforme::Liens liens = plateforme::Liens::suivis) const {
        return lecture_.examiner(entree.nom, liens);
    }
    // The entry's path. Built on request only: walks drop most entries by name.
    std::filesystem::path chemin_de(const Entree& entree) const;
    // True when the entry is a folder or a link to one.
    bool mene_a_un_dossier(const Entree& entree) const;
    // Size and last write (Unix seconds, 0 before 1970) of the entry, links followed, read by
    // name through the open folder; nothing when it cannot be read.
    struct Taille {
        std::uint64_t octets = 0;
        std::uint64_t modifie = 0;
    };
    std::optional<Taille> taille_de(const Entree& entree) const;

private:
    Listage(plateforme::LectureDossier lecture, std::filesystem::path dossier)
        : lecture_(std::move(lecture)), dossier_(std::move(dossier)) {}
    plateforme::LectureDossier lecture_;
    std::filesystem::path dossier_;
    bool commence_ = false; // the first entry was asked for
};

// Test seam: a folder for which `refus` answers true cannot be opened by the inventory, as if
// access were denied (tests run as root, where permissions deny nothing). Empty: no refusal.
void refuser_pour_essai(std::function<bool(const std::filesystem::path&)> refus);

// --- Records ---

struct DossierSession {
    std::filesystem::path chemin;
    std::uint64_t taille = 0; // bytes of the regular files below it
    bool operator==(const DossierSession&) const = default;
};

struct InventaireDossier {
    std::vector<std::filesystem::path> audios;   // audio files directly in the folder, sorted
    std::vector<std::filesystem::path> dossiers; // plain sub-folders, sorted
    std::vector<DossierSession> sessions;        // sorted by path, then size
};

struct DossierProjet {
    std::filesystem::path chemin;
    std::optional<std::string> artiste;
    bool operator==(const DossierProjet&) const = default;
};

struct AudioTrouve {
    std::filesystem::path chemin;
    std::optional<std::string> dossier; // folder relative to the walked root, "/" between parts
    bool operator==(const AudioTrouve&) const = default;
};

// Folders at depths 0 to 6 are examined; deeper ones are never read.
inline constexpr unsigned PROFONDEUR_MAX = 6;

// A bound on the listings made on this thread while it lives: past a number of entries read, or
// past a time, every listing of this thread yields no more entry, so a walk of a huge tree ends
// soon with what it read. Bounds nest; the innermost holds.
class Borne {
public:
    enum class Arret { aucun, entrees, temps };
    Borne(std::uint64_t entrees_max, std::chrono::steady_clock::duration duree);
    ~Borne();
    Borne(const Borne&) = delete;
    Borne& operator=(const Borne&) = delete;

    // True when the bound is reached (the time is checked now).
    bool atteinte();
    Arret arret() const { return arret_; }
    std::uint64_t entrees_max() const { return entrees_max_; }
    // Counts one entry read; false when the bound is reached.
    bool compter();

private:
    std::uint64_t entrees_max_;
    std::chrono::steady_clock::time_point limite_;
    std::uint64_t entrees_ = 0;
    Arret arret_ = Arret::aucun;
    Borne* precedente_;
};

// --- Operations ---

// Sorts the direct entries of one folder; three empty lists when it cannot be listed.
InventaireDossier classer_dossier(const std::filesystem::path& dossier);

// Bytes of the regular files at any depth below the folder (links inside are not followed).
std::uint64_t taille_dossier(const std::filesystem::path& dossier);

// The project folders of a tree, in walk order.
std::vector<DossierProjet> lister_dossiers(const std::filesystem::path& racine);
void trouver_projets(const std::filesystem::path& dossier,
                     const std::optional<std::string>& artiste, unsigned profondeur,
                     std::vector<DossierProjet>& sortie);

// Audio files and session folders of a tree; callers pass the root twice and depth 0.
void parcourir_sessions(const std::filesystem::path& racine, const std::filesystem::path& dossier,
                        unsigned profondeur, std::vector<AudioTrouve>& audios,
                        std::vector<DossierSession>& sessions);

} // namespace velk::inventaire
