#pragma once
// What the registry's sources share: the per-application state behind the process-wide names
// (VERROU, EN_ATTENTE, INSTANTANE, ECRIVAIN) and the writer state.

#include "etat/registre.hpp"
#include "etat/registre_essai.hpp"

#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

namespace velk::registre {

// What tells a changed dossier.json: its last-write time and size.
struct CleFichier {
    std::int64_t temps_ns = 0;
    std::uint64_t taille = 0;
    bool operator==(const CleFichier&) const = default;
};
std::optional<CleFichier> cle_fichier(const std::filesystem::path& chemin);
// The size of the file, or nothing when it is absent or cannot be queried.
std::optional<std::uint64_t> taille_fichier(const std::filesystem::path& chemin);

// INSTANTANE: the one registry in memory, behind its own lock.
struct Emplacement {
    enum class Etat { jamais_lu, lu_avec_cle, lu_sans_cle };

    std::mutex verrou;
    Etat etat = Etat::jamais_lu;
    std::optional<CleFichier> cle;
    std::shared_ptr<Registre> registre; // never null once read
    // Changes made to the registry read last, and how many of them the last write covered:
    // when they differ and the file is read again, changes are lost and the journal says so.
    std::uint64_t changements = 0;
    std::uint64_t ecrits = 0;
    // Counts the registries read from the file: a write of an older one must not replace what
    // was read since.
    std::uint64_t epoque = 0;
    // dossier.json could not be read but is small: it is kept aside before the first write.
    bool a_garder = false;
};

// The writer state (ECRIVAIN).
class Ecrivain {
public:
    Ecrivain(app::Appli& appli, std::filesystem::path chemin,
             std::function<void(std::string_view)> journal, Emplacement& emplacement,
             const essai::Reglages& essai);

    app::Appli& appli;
    const std::filesystem::path chemin;
    const std::function<void(std::string_view)> journal;
    Emplacement& emplacement;
    const essai::Reglages& essai;

    std::mutex verrou_ecriture;
    std::string tampon; // the bytes of the last write, kept for the next one (write lock)

    // The wake-up channel: room for one empty message. `ferme` stands for "every sender is
    // gone", which happens only when the application goes away.
    std::mutex verrou_canal;
    std::condition_variable signal;
    bool message = false;
    bool ferme = false;

    std::thread fil;
    std::atomic<bool> fil_vivant{false};
    std::atomic<std::uint64_t> ecritures{0};
    std::atomic<std::uint64_t> attentes{0};
    std::atomic<std::uint64_t> reveils{0};
};

// Everything the registry keeps for one application.
struct Etat {
    Etat() = default;
    ~Etat();
    Etat(const Etat&) = delete;
    Etat& operator=(const Etat&) = delete;

    std::mutex verrou; // VERROU

    std::mutex verrou_attente; // EN_ATTENTE
    std::vector<std::pair<std::string, Fiche>> en_attente;

    std::atomic<bool> arbre_a_refaire{false};

    Emplacement emplacement;
    std::atomic<std::uint64_t> lectures{0};

    std::mutex verrou_ecrivain;
    std::shared_ptr<Ecrivain> ecrivain;

    essai::Reglages essai;
};

Etat& etat_de(app::Appli& appli);

// The body of the thread "velk-registre".
void fil_ecrivain(std::shared_ptr<Ecrivain> ecrivain);
// Closes the channel and waits for the thread, which ends without writing.
void arreter(Ecrivain& ecrivain);

} // namespace velk::registre
