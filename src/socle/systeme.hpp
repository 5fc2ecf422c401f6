#pragma once
// The operating system below the standard library: files held open while they are read or
// written, what the system says of a path or of an open file in one call, folders listed entry by
// entry, durable writes, and the few facts of the account and the machine the program names.
// Every subsystem reaches the system's own calls through here; linux/ implements it with POSIX
// calls (src/plateforme/linux/systeme.cpp). Declared on the ground floor,
// as fichiers_plateforme.hpp, because the foundation and the state layer stand on it.
//
// Errors are the system's own codes in the generic category, so callers test them with
// std::errc: no_such_file_or_directory and not_a_directory mean the path is not there.
// Interrupted calls are retried inside; a short read is not an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velk::plateforme {

// What one path is, links followed or not as asked.
enum class Nature : std::uint8_t { fichier, dossier, lien, autre };

struct Fiche {
    Nature nature = Nature::autre;
    std::uint64_t taille = 0;
    std::int64_t modifie = 0; // last modification, whole seconds since 1970 (negative before)
    std::uint32_t nanos = 0;  // its nanoseconds beyond those seconds
    std::uint32_t droits = 0; // permission bits (rwx for owner, group, others; set-id, sticky)
    std::uint64_t volume = 0; // the file system holding it
    std::uint64_t noeud = 0;  // its identity on that file system
    std::uint64_t liens = 0;  // hard links to it
    bool fichier() const { return nature == Nature::fichier; }
    bool dossier() const { return nature == Nature::dossier; }
    bool lien() const { return nature == Nature::lien; }
    // The same file: same volume, same identity.
    bool meme_fichier(const Fiche& autre) const {
        return volume == autre.volume && noeud == autre.noeud;
    }
};

enum class Liens : std::uint8_t { suivis, non_suivis };

// What the system says of `chemin` (stat, or lstat with Liens::non_suivis).
std::expected<Fiche, std::error_code> examiner(const std::filesystem::path& chemin,
                                               Liens liens = Liens::suivis);

// What the system says of a file open elsewhere (a handle another holder keeps).
std::expected<Fiche, std::error_code> examiner_natif(int natif);

// How a file is opened. The default: read only, an existing file, links followed.
struct Ouverture {
    enum class Acces : std::uint8_t { lecture, ecriture, lecture_ecriture };
    Acces acces = Acces::lecture;
    bool creer = false;        // create it when missing
    bool exclusif = false;     // with creer: fail with EEXIST when it exists (links included)
    bool tronquer = false;     // empty it on opening
    bool ajout = false;        // every write goes to the end
    bool sans_lien = false;    // fail (ELOOP) when the path's last component is a link
    bool dossier = false;      // must be a folder (opened to list it or to make it durable)
    bool sans_attente = false; // a pipe or device does not block the opening
    unsigned droits = 0600;    // of a file created here
};

// A file open on the system, closed when its holder goes. Move only.
class Descripteur {
public:
    Descripteur() = default;
    static std::expected<Descripteur, std::error_code> ouvrir(const std::filesystem::path& chemin,
                                                              const Ouverture& comment = {});
    // `nom` (one component) in the open folder `dossier`.
    static std::expected<Descripteur, std::error_code>
    ouvrir_dans(const Descripteur& dossier, const std::string& nom, const Ouverture& comment = {});
    ~Descripteur();
    Descripteur(Descripteur&& autre) noexcept;
    Descripteur& operator=(Descripteur&& autre) noexcept;
    Descripteur(const Descripteur&) = delete;
    Descripteur& operator=(const Descripteur&) = delete;

    bool ouvert() const { return natif_ >= 0; }
    explicit operator bool() const { return ouvert(); }
    // Closes now; the error of the close (a delayed write error of some file systems).
    std::expected<void, std::error_code> fermer();

    // Up to `taille` bytes at the current position; 0 at the end.
    std::expected<std::size_t, std::error_code> lire(void* tampon, std::size_t taille) const;
    // Up to `taille` bytes at `position`, the current position unchanged.
    std::expected<std::size_t, std::error_code> lire_a(std::uint64_t position, void* tampon,
                                                       std::size_t taille) const;
    // All `taille` bytes, or the error (a full disk included).
    std::expected<void, std::error_code> ecrire(const void* donnees, std::size_t taille) const;
    std::expected<void, std::error_code> ecrire(std::string_view donnees) const {
        return ecrire(donnees.data(), donnees.size());
    }
    std::expected<void, std::error_code> ecrire_a(std::uint64_t position, const void* donnees,
                                                  std::size_t taille) const;
    // Moves the position to `position` bytes from the start, or back from the end.
    std::expected<std::uint64_t, std::error_code> aller(std::uint64_t position) const;
    std::expected<std::uint64_t, std::error_code> aller_depuis_fin(std::uint64_t recul) const;
    std::expected<void, std::error_code> tronquer(std::uint64_t taille) const;
    // Data and metadata on the disk before it returns.
    std::expected<void, std::error_code> synchroniser() const;
    std::expected<Fiche, std::error_code> examiner() const;
    // What the system says of `nom` in this open folder.
    std::expected<Fiche, std::error_code> examiner_dans(const std::string& nom,
                                                        Liens liens = Liens::suivis) const;
    std::expected<void, std::error_code> changer_droits(unsigned droits) const;
    // Sets the last modification (seconds and nanoseconds since 1970); the last access too.
    std::expected<void, std::error_code> dater(std::int64_t secondes, std::uint32_t nanos) const;
    // The file will be read from start to end: the system may read ahead.
    void lecture_sequentielle() const;
    // A second descriptor of the same open file (its own lifetime, the position shared).
    std::expected<Descripteur, std::error_code> dupliquer() const;

    // The system's own handle, for the platform layer and the HTTP client's transfers.
    int natif() const { return natif_; }
    // Takes ownership of a handle the system gave.
    static Descripteur adopter(int natif) {
        Descripteur d;
        d.natif_ = natif;
        return d;
    }
    // Gives the handle up without closing it.
    int relacher() {
        const int n = natif_;
        natif_ = -1;
        return n;
    }

private:
    int natif_ = -1;
};

// One entry of a folder, as the listing gives it: the name's bytes, and its nature when the
// listing tells it without a look at the entry (nothing: examine it).
struct EntreeDossier {
    std::string nom;
    std::optional<Nature> nature;
};

// An open listing of one folder, "." and ".." left out, in the system's order. Move only.
class LectureDossier {
public:
    static std::expected<LectureDossier, std::error_code>
    ouvrir(const std::filesystem::path& dossier);
    // The folder `nom` in the open folder `parent`, never through a link.
    static std::expected<LectureDossier, std::error_code> ouvrir_dans(const Descripteur& parent,
                                                                      const std::string& nom);
    // Takes the open folder (opened with Ouverture::dossier).
    static std::expected<LectureDossier, std::error_code> de(Descripteur dossier);
    ~LectureDossier();
    LectureDossier(LectureDossier&& autre) noexcept;
    LectureDossier& operator=(LectureDossier&& autre) noexcept;
    LectureDossier(const LectureDossier&) = delete;
    LectureDossier& operator=(const LectureDossier&) = delete;

    // The next entry; nothing at the end or when the listing fails (then `erreur()` says why).
    std::optional<EntreeDossier> suivante();
    // The same into `entree`, whose name keeps its room from one entry to the next, so that a walk
    // reads its names without an allocation each; false at the end or when the listing fails.
    bool suivante(EntreeDossier& entree);
    std::error_code erreur() const { return erreur_; }
    // What the system says of an entry by name, through the open folder.
    std::expected<Fiche, std::error_code> examiner(const std::string& nom,
                                                   Liens liens = Liens::suivis) const;
    // An entry opened by name through the open folder.
    std::expected<Descripteur, std::error_code> ouvrir(const std::string& nom,
                                                       const Ouverture& comment = {}) const;
    // The folder `nom` of this one listed in turn, never through a link.
    std::expected<LectureDossier, std::error_code> lister(const std::string& nom) const;
    // The system's handle of the open folder, for the platform layer.
    int natif() const;

private:
    LectureDossier() = default;
    void* flux_ = nullptr; // the system's listing, which owns the open folder
    std::error_code erreur_;
};

// Examines many paths in turn, opening each folder once while consecutive paths share it: a list
// sorted by path costs one folder opening per folder, and each file is looked up by its name.
// Links are followed, as `examiner` does by default.
class ExamenParDossier {
public:
    std::expected<Fiche, std::error_code> examiner(const std::filesystem::path& chemin);

private:
    std::string parent_;
    Descripteur dossier_;
    bool essaye_ = false; // parent_ was tried; dossier_ empty means it could not be opened
    std::array<char, 512> nom_{};
};

// Makes a rename or creation inside `dossier` durable (the folder's own entry list on disk).
std::expected<void, std::error_code> synchroniser_dossier(const std::filesystem::path& dossier);

// The user's account as the user database gives it (the environment aside): the login name and
// the home folder, each empty when the database has none; nothing when the user has no entry.
struct CompteSysteme {
    std::string nom;
    std::filesystem::path dossier;
};
std::optional<CompteSysteme> compte_systeme();

// This process's number, for names that must differ between two running copies.
std::uint64_t numero_processus();

// The machine's name on the network as the system gives it; nothing when it has none.
std::optional<std::string> nom_hote();

// Writes `texte` to the standard error stream in one system call, with no lock and no buffer:
// usable where the standard streams may be broken (a fatal error's last line).
void ecrire_erreur_standard(std::string_view texte);

// --- Copies of one open file into another ---

// Copies `source` from its position to its end into `cible` at its position (within the kernel
// where the two file systems allow it, else through a buffer), then gives `cible` the last access
// and last modification times that `source` had before the copy, to the nanosecond. `taille`, the
// size expected, only sizes the steps: the copy goes on to the end. The system's error of the
// first call that fails; `cible` may then hold part of the content.
std::expected<void, std::error_code>
copier_contenu_et_dates(const Descripteur& source, const Descripteur& cible, std::uint64_t taille);

// --- For the state layer ---

// `examiner` of a path held as text, without building a path of it: for loops over many paths
// kept as strings.
std::expected<Fiche, std::error_code> examiner_texte(const std::string& chemin,
                                                     Liens liens = Liens::suivis);

// Writes `texte` to the standard error stream with the signal of a closed pipe held back on this
// thread, so that a closed other end does not end the program: the write just stops there.
// Interrupted writes are retried.
void ecrire_erreur_standard_sans_signal(std::string_view texte);

// --- Threads ---

// Names the calling thread as the system's tools show it (ps, top, a debugger): its first 15
// bytes, the most the system keeps.
void nommer_fil_courant(const std::string& nom);

// --- For the mirror's journals and the background threads ---

// One write call of `octets` at the file's position (retried only when interrupted before it
// wrote anything): the number of bytes the system took, which may be fewer than asked. For
// appends that must reach the file in one piece or not at all.
std::expected<std::size_t, std::error_code> ecrire_en_un_appel(const Descripteur& fichier,
                                                               std::string_view octets);

// The calling thread's name as the system keeps it (at most 15 bytes); empty when it has none or
// the system does not tell.
std::string nom_du_fil();

} // namespace velk::plateforme
