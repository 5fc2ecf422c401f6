// Reading the registry: the cached snapshot and the tries at reading dossier.json.

#include "etat/registre_interne.hpp"

#include <algorithm>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge.hpp"
#include "socle/systeme.hpp"

namespace velk::registre {

namespace fs = std::filesystem;

namespace {

constexpr int ESSAIS_DE_LECTURE = 5;
constexpr auto PAUSE_LECTURE = std::chrono::milliseconds(60);
// A damaged file larger than this is not a slip: it is never written over.
constexpr std::uint64_t TAILLE_PROTEGEE = 1'025;

enum class Lecture { lue, absente, echec };

// Gives `lue` only when the end of the file was reached. On `echec` in mid-read, `contenu` holds a
// partial text padded with zero bytes, so callers must test the result before using it.
Lecture lire_octets(const fs::path& chemin, std::string& contenu) {
    const auto fd = plateforme::Descripteur::ouvrir(chemin);
    if (!fd) {
        return fd.error() == std::errc::no_such_file_or_directory ? Lecture::absente
                                                                  : Lecture::echec;
    }
    contenu.clear();
    // Read straight into the text, which grows only when the file has grown since its size was
    // taken.
    std::size_t place = 1 << 16;
    if (const auto etat = fd->examiner(); etat && etat->taille > 0) {
        // The extra byte leaves room for the read that finds the end: a file of 100 bytes gets
        // 101, the first read can fill 100 and the next returns 0 without the text growing.
        place = static_cast<std::size_t>(etat->taille) + 1;
    }
    std::size_t lu = 0;
    for (;;) {
        if (contenu.size() < lu + 1) {
            // The first pass sizes the text to `place`; later ones double it once it is full, so
            // 101 bytes read become room for 202.
            contenu.resize(std::max(place, lu * 2));
        }
        const auto n = fd->lire(contenu.data() + lu, contenu.size() - lu);
        if (!n) {
            return Lecture::echec;
        }
        if (*n == 0) {
            break;
        }
        lu += *n;
    }
    // Cuts the zero-filled room left after the last byte read, which would otherwise reach the
    // decoder.
    contenu.resize(lu);
    return Lecture::lue;
}

// Folder keys never keep a trailing "/" (a key of one character, "/" itself, stays).
void normaliser_dossiers(Projets& projets) {
    const auto a_rogner = [](const std::string& cle) {
        return cle.size() >= 2 && cle.back() == '/';
    };
    // A first pass looks for a key to trim, so that the map is rebuilt only when there is one.
    bool aucun = true;
    for (const auto& entree : projets) {
        if (a_rogner(entree.first)) {
            aucun = false;
            break;
        }
    }
    if (aucun) {
        return;
    }
    Projets rogne;
    rogne.reserve(projets.size());
    for (auto& [cle, valeur] : projets) {
        std::string nouvelle = cle;
        if (a_rogner(nouvelle)) {
            while (!nouvelle.empty() && nouvelle.back() == '/') {
                nouvelle.pop_back();
            }
        }
        // Two keys may become one, such as "/a" and "/a/": the entry visited last wins.
        rogne.insert_or_assign(std::move(nouvelle), std::move(valeur));
    }
    projets = std::move(rogne);
}

} // namespace

std::optional<CleFichier> cle_fichier(const fs::path& chemin) {
    const auto etat = plateforme::examiner(chemin);
    if (!etat) {
        return std::nullopt;
    }
    // Time in nanoseconds, then size: 2 s and 5 ns give 2,000,000,005. Either one changing makes
    // the key differ.
    return CleFichier{etat->modifie * 1'000'000'000 + etat->nanos, etat->taille};
}

std::optional<std::uint64_t> taille_fichier(const fs::path& chemin) {
    const auto etat = plateforme::examiner(chemin);
    if (!etat) {
        return std::nullopt;
    }
    return etat->taille;
}

Etat& etat_de(app::Appli& appli) {
    return appli.etat<Etat>();
}

Etat::~Etat() {
    std::shared_ptr<Ecrivain> e;
    {
        // The pointer is copied under the lock and the lock released before `arreter`, so stopping
        // the writer never happens with `verrou_ecrivain` held by this thread.
        std::lock_guard v(verrou_ecrivain);
        e = ecrivain;
    }
    if (e) {
        arreter(*e);
    }
}

std::mutex& VERROU(app::Appli& appli) {
    return etat_de(appli).verrou;
}

std::atomic<bool>& ARBRE_A_REFAIRE(app::Appli& appli) {
    return etat_de(appli).arbre_a_refaire;
}

// Serves the cached registry while the file's key is unchanged, else reads the file again. The
// lock is held throughout, pauses included: five failed tries make other callers wait for at least
// 300 ms of pauses.
Instantane lire(app::Appli& appli) {
    Etat& etat = etat_de(appli);
    const auto chemin = chemins::fichier_donnees(appli, "dossier.json");
    Emplacement& place = etat.emplacement;

    std::lock_guard verrou(place.verrou);
    // The key is taken before the bytes. If the file changes during the read, the stored key is
    // already out of date and the next call reads again; taken afterwards, it could hide that
    // change.
    const auto cle = chemin ? cle_fichier(*chemin) : std::nullopt;
    // Two empty keys are equal too, so a missing file is answered from the cache until it appears.
    if (place.etat != Emplacement::Etat::jamais_lu && place.cle == cle) {
        return place.registre;
    }

    auto registre = std::make_shared<Registre>();
    bool a_garder = false;
    if (chemin) {
        bool lu = false;
        std::string contenu;
        for (int essai = 0; essai < ESSAIS_DE_LECTURE; ++essai) {
            const auto lecture = lire_octets(*chemin, contenu);
            // A missing file is not tried again: the registry stays empty and is not marked
            // `illisible`.
            if (lecture == Lecture::absente) {
                break;
            }
            if (lecture == Lecture::lue) {
                // Counts each full read, even when the text then fails to decode.
                etat.lectures.fetch_add(1, std::memory_order_relaxed);
                if (auto decode = decoder(contenu)) {
                    *registre = std::move(*decode);
                    lu = true;
                    break;
                }
            }
            // Reached after an open, read or decode failure, the last try included. A file caught
            // half written has this time to be completed; a function set through `essai::regler`
            // replaces the real sleep.
            if (etat.essai.pause_lecture) {
                etat.essai.pause_lecture(PAUSE_LECTURE);
            } else {
                socle::horloge::dormir_bloquant(PAUSE_LECTURE);
            }
        }
        if (lu) {
            normaliser_dossiers(registre->projets);
        } else if (const auto taille = taille_fichier(*chemin)) {
            // The bound itself is protected: 1,025 bytes set `illisible`, 1,024 bytes set
            // `a_garder`. A file that vanished during the tries sets neither.
            if (*taille >= TAILLE_PROTEGEE) {
                registre->illisible = true;
                journal::noter(appli, "registre : dossier.json illisible, VELK le sert vide et "
                                      "n'écrira rien par-dessus ; relance VELK, et s'il reste "
                                      "illisible, le fichier est à regarder");
            } else {
                // Small enough to be written over at the next change: it is kept aside first.
                a_garder = true;
            }
        }
    }

    // Must come before the counters are reset below: their difference is the only sign that the
    // registry being replaced held unwritten changes.
    if (place.etat != Emplacement::Etat::jamais_lu && place.changements != place.ecrits) {
        journal::noter(appli, "registre : dossier.json a changé sur le disque, les changements "
                              "pas encore écrits sont perdus");
    }
    place.registre = std::move(registre);
    place.cle = cle;
    place.etat = cle ? Emplacement::Etat::lu_avec_cle : Emplacement::Etat::lu_sans_cle;
    place.changements = 0;
    place.ecrits = 0;
    // Rises with each replacement, not when the cache answers.
    ++place.epoque;
    place.a_garder = a_garder;
    return place.registre;
}

namespace essai {

void regler(app::Appli& appli, Reglages reglages) {
    etat_de(appli).essai = std::move(reglages);
}

Compteurs compteurs(app::Appli& appli) {
    Etat& etat = etat_de(appli);
    Compteurs c;
    c.lectures = etat.lectures.load();
    // Without a writer, its counters keep the defaults of `Compteurs`. The two locks are taken one
    // after the other, never nested.
    std::shared_ptr<Ecrivain> e;
    {
        std::lock_guard v(etat.verrou_ecrivain);
        e = etat.ecrivain;
    }
    if (e) {
        c.ecritures = e->ecritures.load();
        c.attentes = e->attentes.load();
        c.reveils = e->reveils.load();
        c.fil = e->fil_vivant.load();
        std::lock_guard v(e->verrou_canal);
        c.message = e->message;
    }
    return c;
}

} // namespace essai

// Project folders are searched before single files, and the first match in map order is returned,
// so with several matches the choice is not sorted.
std::optional<std::string> contient_chemin(const Registre& registre, const fs::path& dossier) {
    for (const auto& [chemin, projet] : registre.projets) {
        if (chemins::commence_par(fs::path(chemin), dossier)) {
            return chemin;
        }
    }
    for (const auto& [chemin, fiche] : registre.fichiers) {
        if (chemins::commence_par(fs::path(chemin), dossier)) {
            return chemin;
        }
    }
    return std::nullopt;
}

} // namespace velk::registre
