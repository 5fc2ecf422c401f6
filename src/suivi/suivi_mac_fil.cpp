// The watch threads of the followed folders, the queue of each folder's batches, and the small
// lookups of the follower.

#include "suivi/suivi_mac.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "activites/activite.hpp"
#include "bibliotheque/racine.hpp"
#include "envois/envois.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "live/logiciels.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/marques.hpp"
#include "miroir/montees.hpp"
#include "noyau/appli.hpp"
#include "noyau/taches.hpp"
#include "ouvrir/descente_passe.hpp"
#include "ouvrir/montee.hpp"
#include "plateforme/entree_disque.hpp"
#include "plateforme/veilleur.hpp"
#include "socle/runtime.hpp"
#include "suivi/suivi_mac_controle.hpp"
#include "suivi/suivi_mac_lots_sauves.hpp"
#include "suivi/suivi_mac_revoir.hpp"
#include "veille/exports.hpp"

namespace velk::suivi_mac {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Lot {
    std::string org;
    fs::path racine;
    std::vector<fs::path> chemins;
    std::uint64_t numero = 0; // in "suivi-lots.json"
};

// The batches of one folder wait here for the one task that replays them in closing order: a
// batch must never be sorted against a registry older than the re-keying of the one before.
struct FileLots {
    std::deque<Lot> lots;
    bool en_cours = false;
};

struct FilesLots {
    std::mutex verrou;
    std::map<std::string, FileLots> par_racine;
    // Watch threads whose batch holds at least one path and has not been handed over yet.
    std::atomic<std::size_t> ouverts{0};
    // Watch threads started and not yet watching (their first batch made).
    std::atomic<std::size_t> demarrages{0};
};

// One start counted until the thread watches, or ends without watching.
struct Demarrage {
    std::atomic<std::size_t>& demarrages;
    std::atomic<bool> fini{false};
    explicit Demarrage(std::atomic<std::size_t>& d) : demarrages(d) { demarrages.fetch_add(1); }
    Demarrage(const Demarrage&) = delete;
    Demarrage& operator=(const Demarrage&) = delete;
    void finir() {
        if (!fini.exchange(true)) {
            demarrages.fetch_sub(1);
        }
    }
    ~Demarrage() { finir(); }
};

// One open batch counted for as long as the watch thread holds it.
struct LotOuvert {
    std::atomic<std::size_t>& ouverts;
    bool compte = false;
    void ouvrir() {
        if (!compte) {
            compte = true;
            ouverts.fetch_add(1);
        }
    }
    void fermer() {
        if (compte) {
            compte = false;
            ouverts.fetch_sub(1);
        }
    }
    ~LotOuvert() { fermer(); }
};

// Clears the running mark of a queue whose task ends by an exception or a cancellation, so that
// the next batch starts a task again.
struct FinVidage {
    FilesLots& files;
    std::string cle;
    bool fini = false;
    ~FinVidage() {
        if (!fini) {
            std::lock_guard verrou(files.verrou);
            files.par_racine[cle].en_cours = false;
        }
    }
};

asio::awaitable<void> vider(app::Appli& appli, std::string cle) {
    auto& files = appli.etat<FilesLots>();
    FinVidage fin{files, cle};
    for (;;) {
        Lot lot;
        {
            std::lock_guard verrou(files.verrou);
            auto& file = files.par_racine[cle];
            if (file.lots.empty()) {
                file.en_cours = false;
                fin.fini = true;
                co_return;
            }
            lot = std::move(file.lots.front());
            file.lots.pop_front();
        }
        const auto racine = lot.racine;
        auto tache =
            tache_lot(appli, std::move(lot.org), std::move(lot.racine), std::move(lot.chemins));
        co_await std::move(tache);
        auto rejoue =
            socle::bloquant([&appli, racine, n = lot.numero] { lot_rejoue(appli, racine, n); });
        co_await std::move(rejoue);
    }
}

bool absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// What changed in the folder's linked projects while nobody watched (the program was not
// running, or ended with a batch still open): the registered files that are missing or whose
// size or second differs, and the files of a linked project folder the registry does not hold.
// A project folder that is gone whole is left to the relinking of moved folders; a path that
// cannot be examined is no change.
std::vector<fs::path> changes_au_depart(app::Appli& appli, const fs::path& racine) {
    using plateforme::EntreeDisque;
    const auto registre = registre::lire(appli);
    std::vector<fs::path> dossiers;
    for (const auto& [dossier, projet] : registre->projets) {
        const fs::path d(dossier);
        const auto etat = plateforme::examiner_entree(d);
        if (chemins::commence_par(d, racine) && etat &&
            etat->genre == EntreeDisque::Genre::dossier) {
            dossiers.push_back(d);
        }
    }
    std::unordered_set<std::string> vus;
    std::vector<fs::path> changes;
    for (const auto& d : dossiers) {
        std::vector<fs::path> pile{d};
        while (!pile.empty()) {
            const fs::path q = std::move(pile.back());
            pile.pop_back();
            const auto etat = plateforme::examiner_entree(q);
            if (!etat) {
                continue;
            }
            if (etat->genre == EntreeDisque::Genre::dossier) {
                std::error_code ec;
                fs::directory_iterator it(q, ec);
                for (const fs::directory_iterator fin; !ec && it != fin; it.increment(ec)) {
                    if (!nom_a_ignorer(it->path())) {
                        pile.push_back(it->path());
                    }
                }
                continue;
            }
            if (etat->genre != EntreeDisque::Genre::fichier || etat->taille == 0) {
                continue;
            }
            const auto cle = registre::cle_de(q);
            const auto fiche = registre->fichiers.find(cle);
            if ((fiche == registre->fichiers.end() || fiche->second.taille != etat->taille ||
                 fiche->second.modifie != etat->modifie) &&
                vus.insert(cle).second) {
                changes.push_back(q);
            }
        }
    }
    for (const auto& [cle, fiche] : registre->fichiers) {
        const fs::path chemin(cle);
        const bool tenu = std::any_of(dossiers.begin(), dossiers.end(), [&](const fs::path& d) {
            return chemins::commence_par(chemin, d);
        });
        if (!tenu || nom_a_ignorer(chemin)) {
            continue;
        }
        if (const auto etat = plateforme::examiner_entree(chemin);
            !etat && absent(etat.error()) && vus.insert(cle).second) {
            changes.push_back(chemin);
        }
    }
    return changes;
}

double secondes(socle::horloge::Duree d) {
    return std::chrono::duration<double>(d).count();
}

// A followed folder that was lost (unmounted, moved or removed) is looked for this often.
constexpr auto RELANCE_RACINE = std::chrono::seconds(10);

// A folder whose watch thread ended may be followed again by the next start of one.
void oublier_racine_suivie(app::Appli& appli, const fs::path& racine) {
    auto& suivies = RACINES_SUIVIES(appli);
    std::lock_guard verrou(suivies.verrou);
    std::erase_if(suivies.racines,
                  [&](const fs::path& r) { return chemins::meme_chemin(r, racine); });
}

} // namespace

Resultat<void> lancer_fil_suivi(app::Appli& appli, std::string_view org, const fs::path& racine) {
    {
        auto& suivies = RACINES_SUIVIES(appli);
        std::lock_guard verrou(suivies.verrou);
        for (const auto& r : suivies.racines) {
            if (chemins::meme_chemin(r, racine)) {
                return {};
            }
        }
        suivies.racines.push_back(racine);
    }
    auto demarrage = std::make_shared<Demarrage>(appli.etat<FilesLots>().demarrages);
    auto lance = appli.lancer_fil(
        [&appli, org = std::string(org), racine, demarrage](std::stop_token arret) {
            guetter_racine(appli, org, racine, std::move(arret), {},
                           [demarrage] { demarrage->finir(); });
            oublier_racine_suivie(appli, racine);
        });
    if (!lance) {
        // The folder stays in the list: it is followed again at the next start only.
        journal::noter(appli, fmt::format("suivi du Mac {} : « {} » non suivi ({})", org,
                                          chemins::texte_de(racine), lance.error()));
    }
    return lance;
}

void guetter_racine(app::Appli& appli, std::string org, fs::path racine, std::stop_token arret,
                    RemiseLot remise, std::function<void()> pret) {
    if (!remise) {
        remise = [&appli, org, racine](std::vector<fs::path> chemins) {
            confier_lot(appli, org, racine, std::move(chemins));
        };
    }
    auto file = std::make_shared<plateforme::FileVeille>();
    auto veilleur = plateforme::creer_veilleur(file);
    if (!veilleur) {
        return;
    }
    const auto texte_racine = chemins::texte_de(racine);
    bool limite_dite = false;
    const auto dire_limite = [&](const std::optional<fs::path>& ou) {
        if (limite_dite) {
            return;
        }
        limite_dite = true;
        journal::noter(appli, fmt::format("suivi du Mac {} : limite de guet du système atteinte "
                                          "sous « {} », ces dossiers attendent la comparaison "
                                          "périodique",
                                          org, chemins::texte_de(ou.value_or(racine))));
    };
    // While the folder is lost, or not there yet: when to look for it again.
    std::optional<socle::horloge::Instant> perdue;
    // Reaching the system's limit leaves the folders watched so far watched. A folder that cannot
    // be watched (not there yet, a disk not plugged in) is looked for as a lost one is.
    if (auto veille = (*veilleur)->veiller(racine, true, true); !veille) {
        if (veille.error().genre == plateforme::ErreurVeille::Genre::limite_atteinte) {
            dire_limite(veille.error().chemin);
        } else {
            const auto etat = plateforme::examiner_entree(racine);
            if (!etat && absent(etat.error())) {
                journal::noter(appli, fmt::format("suivi du Mac {} : dossier suivi « {} » absent, "
                                                  "suivi dès son arrivée",
                                                  org, texte_racine));
            } else {
                journal::noter(appli, fmt::format("suivi du Mac {} : dossier suivi « {} » "
                                                  "impossible à guetter ({}), essayé de nouveau "
                                                  "toutes les {} s",
                                                  org, texte_racine, veille.error().message,
                                                  RELANCE_RACINE.count()));
            }
            perdue = socle::horloge::maintenant() + RELANCE_RACINE;
        }
    }
    // The first batch is made once the folder is watched.
    bool premier_fait = !perdue.has_value();
    const GuetInscrit inscrit(appli, racine);

    std::unordered_set<std::string> lot;
    std::vector<fs::path> ordre;
    LotOuvert ouvert{appli.etat<FilesLots>().ouverts};
    socle::horloge::Instant premier{};
    LotOuvertSauve sauve{appli, org, racine};
    // The first batch holds what changed before the watch began, so that it is replayed by the
    // same sort as what changes from now on.
    const auto premier_lot = [&] {
        journal::noter(appli, fmt::format("suivi du Mac {} : « {} »", org, texte_racine));
        auto au_depart = reprendre_lots(appli, racine);
        for (auto& chemin : changes_au_depart(appli, racine)) {
            au_depart.push_back(std::move(chemin));
        }
        const auto avant = ordre.size();
        for (auto& chemin : au_depart) {
            if (lot.insert(chemin.native()).second) {
                if (ordre.empty()) {
                    premier = socle::horloge::maintenant();
                    ouvert.ouvrir();
                }
                ordre.push_back(std::move(chemin));
            }
        }
        if (ordre.size() != avant) {
            journal::noter(appli, fmt::format("suivi du Mac {} : {} chemin(s) changés pendant "
                                              "l'absence, rejoués",
                                              org, ordre.size() - avant));
        }
    };
    // A folder not there yet has nothing to replay before it comes: its saved batches wait for it.
    if (premier_fait) {
        premier_lot();
    }
    if (pret) {
        pret();
    }
    // `premier`: the batch's first path, when the batch holds one (a plain value: g++ 12 at -O3
    // takes an optional here for one read before it is set). `dernier`: the folder's last event.
    socle::horloge::Instant dernier{};
    const auto ajouter = [&](fs::path chemin) {
        if (lot.insert(chemin.native()).second) {
            if (ordre.empty()) {
                premier = socle::horloge::maintenant();
                ouvert.ouvrir();
            }
            ordre.push_back(std::move(chemin));
        }
    };
    while (!arret.stop_requested()) {
        auto attente = file->attendre(1s);
        if (std::holds_alternative<plateforme::FileVeille::Fermee>(attente)) {
            break;
        }
        if (auto* evenement = std::get_if<plateforme::EvenementVeille>(&attente)) {
            if (auto* changement = std::get_if<plateforme::ChangementFichier>(evenement)) {
                for (const auto& chemin : changement->chemins) {
                    auto sous = chemins::relatif(racine, chemin);
                    if (sous) {
                        noter_evenement(appli, *sous);
                        dernier = socle::horloge::maintenant();
                    }
                    // A render of the project open in Live is the export filing's to move.
                    if (!sous || exports::est_candidat(appli, *sous)) {
                        continue;
                    }
                    if (lot.insert(sous->native()).second) {
                        if (ordre.empty()) {
                            premier = socle::horloge::maintenant();
                            ouvert.ouvrir();
                        }
                        ordre.push_back(std::move(*sous));
                    }
                }
            } else {
                const auto& erreur = std::get<plateforme::ErreurVeille>(*evenement);
                if (erreur.genre == plateforme::ErreurVeille::Genre::limite_atteinte) {
                    dire_limite(erreur.chemin);
                } else if (erreur.genre == plateforme::ErreurVeille::Genre::debordement) {
                    journal::noter(appli, fmt::format("suivi du Mac {} : trop de changements à la "
                                                      "fois sous « {} », certains n'ont pas été "
                                                      "vus",
                                                      org, texte_racine));
                } else if (erreur.genre == plateforme::ErreurVeille::Genre::racine_perdue) {
                    if (!perdue) {
                        journal::noter(appli, fmt::format("suivi du Mac {} : dossier suivi « {} » "
                                                          "perdu (démonté, déplacé ou supprimé), "
                                                          "suivi de nouveau dès son retour",
                                                          org, texte_racine));
                        // What it held is compared with the registry again on its return.
                        ordre.clear();
                        lot.clear();
                        ouvert.fermer();
                    }
                    perdue = socle::horloge::maintenant() + RELANCE_RACINE;
                }
            }
        }
        if (perdue && socle::horloge::maintenant() >= *perdue) {
            perdue = socle::horloge::maintenant() + RELANCE_RACINE;
            if (!racine_illisible(racine, registre::lire(appli).get())) {
                auto veille = (*veilleur)->veiller(racine, true, true);
                if (veille ||
                    veille.error().genre == plateforme::ErreurVeille::Genre::limite_atteinte) {
                    if (!veille) {
                        dire_limite(veille.error().chemin);
                    }
                    perdue.reset();
                    if (!premier_fait) {
                        premier_fait = true;
                        premier_lot();
                        continue;
                    }
                    auto changes = changes_au_depart(appli, racine);
                    journal::noter(appli, fmt::format("suivi du Mac {} : « {} » de nouveau là, "
                                                      "suivi repris ({} chemin(s) changés "
                                                      "pendant l'absence)",
                                                      org, texte_racine, changes.size()));
                    for (auto& chemin : changes) {
                        ajouter(std::move(chemin));
                    }
                }
            }
        }
        // Paths a replay looked at again and put back: they wait in this batch. While the folder
        // is not there they wait where they are, since nothing under it can be sorted.
        if (!perdue) {
            for (auto& chemin : reprendre_reportes(appli, racine)) {
                ajouter(std::move(chemin));
            }
        }
        if (ordre.empty()) {
            continue;
        }
        sauve.tenir(ordre);
        // Not before 5 s, then once the folder is quiet, and in any case after a minute.
        const auto maintenant = socle::horloge::maintenant();
        const auto passe = maintenant - premier;
        if (passe < ATTENTE_LOT || (maintenant - dernier < CALME_LOT && passe < PLAFOND_LOT) ||
            controle_retenu()) {
            continue;
        }
        std::vector<fs::path> chemins = std::move(ordre);
        ordre.clear();
        lot.clear();
        const bool session = std::any_of(chemins.begin(), chemins.end(), [](const fs::path& p) {
            return logiciels::par_extension(p) != nullptr;
        });
        if (session) {
            journal::noter(appli, fmt::format("suivi du Mac : lot de {} chemins avec une session, "
                                              "parti {:.1f} s après son premier événement",
                                              chemins.size(), secondes(passe)));
        }
        remise(std::move(chemins));
        sauve.fermer();
        ouvert.fermer();
    }
    (*veilleur)->arreter();
}

void confier_lot(app::Appli& appli, std::string org, fs::path racine,
                 std::vector<fs::path> chemins) {
    auto& files = appli.etat<FilesLots>();
    const auto cle = racine.native();
    const auto numero = lot_confie(appli, org, racine, chemins);
    {
        std::lock_guard verrou(files.verrou);
        auto& file = files.par_racine[cle];
        file.lots.push_back({std::move(org), std::move(racine), std::move(chemins), numero});
        if (file.en_cours) {
            return;
        }
        file.en_cours = true;
    }
    auto runtime = appli.runtime_coquille();
    if (!runtime) {
        journal::noter(appli, fmt::format("suivi du Mac : lot de « {} » non rejoué ({})", cle,
                                          runtime.error()));
        std::lock_guard verrou(files.verrou);
        auto& file = files.par_racine[cle];
        file.lots.clear();
        file.en_cours = false;
        return;
    }
    main::lancer_tache(appli, runtime->get(), vider(appli, cle));
}

std::size_t lots_en_cours(app::Appli& appli) {
    auto& files = appli.etat<FilesLots>();
    std::size_t n = files.ouverts.load() + files.demarrages.load() + reportes_en_attente(appli);
    std::lock_guard verrou(files.verrou);
    for (const auto& [cle, file] : files.par_racine) {
        n += file.lots.size() + (file.en_cours ? 1 : 0);
    }
    return n;
}

bool au_calme(app::Appli& appli) {
    if (lots_en_cours(appli) != 0 || miroir::miroir_en_cours.load() ||
        miroir::MONTEES_EN_COURS.load() != 0 || ouvrir::MONTEES_CHANGEMENTS.load() != 0 ||
        descente::DESCENTES_EN_COURS.load() != 0) {
        return false;
    }
    auto& file = appli.etat<envois::File>();
    std::lock_guard verrou(file.verrou);
    return std::none_of(file.taches.begin(), file.taches.end(), [](const envois::Tache& t) {
        return t.etat != envois::EtatTache::fait && t.etat != envois::EtatTache::echec;
    });
}

std::optional<fs::path> chemin_a_jeter(app::Appli& appli) {
    return chemins::fichier_donnees_sans_creer(appli, "a-jeter.jsonl");
}

void suivre_bibliotheque(app::Appli& appli) {
    const auto bibliotheque = bibliotheque::racine();
    std::vector<fs::path> racines;
    std::error_code ec;
    if (bibliotheque && fs::is_directory(*bibliotheque, ec)) {
        racines.push_back(*bibliotheque);
    }
    std::vector<fs::path> suivies;
    {
        auto& r = RACINES_SUIVIES(appli);
        std::lock_guard verrou(r.verrou);
        suivies = r.racines;
    }
    const auto tenu = [&](const fs::path& dossier) {
        const auto contient = [&dossier](const fs::path& r) {
            return chemins::commence_par(dossier, r);
        };
        return std::any_of(racines.begin(), racines.end(), contient) ||
               std::any_of(suivies.begin(), suivies.end(), contient);
    };
    std::vector<fs::path> lies;
    for (const auto& [projet, dossier] : bibliotheque::lire_liens(appli)) {
        lies.emplace_back(dossier);
    }
    for (const auto& [dossier, projet] : registre::lire(appli)->projets) {
        lies.emplace_back(dossier);
    }
    for (auto& dossier : lies) {
        if (!tenu(dossier) && fs::is_directory(dossier, ec)) {
            racines.push_back(std::move(dossier));
        }
    }
    for (const auto& racine : racines) {
        (void)lancer_fil_suivi(appli, ORG_BIBLIOTHEQUE, racine);
    }
}

bool racine_suivie(app::Appli& appli, std::string_view org, const fs::path& racine) {
    // Only linked folders are followed under this label, for as long as the run lasts.
    if (org == ORG_BIBLIOTHEQUE) {
        return true;
    }
    const auto etat = miroir::etat_de_l_activite(appli, org);
    if (!etat || !chemins::meme_chemin(fs::path(etat->racine), racine)) {
        return false;
    }
    if (etat->actif) {
        return true;
    }
    const auto suivi = activite::dossier_suivi(appli, org);
    return suivi && chemins::meme_chemin(*suivi, racine);
}

std::optional<std::pair<fs::path, std::string>> projet_du_chemin(const registre::Projets& projets,
                                                                 const fs::path& chemin) {
    const std::pair<const std::string, std::string>* meilleur = nullptr;
    for (const auto& entree : projets) {
        if (meilleur != nullptr && entree.first.size() <= meilleur->first.size()) {
            continue;
        }
        if (chemins::commence_par(chemin, fs::path(entree.first))) {
            meilleur = &entree;
        }
    }
    if (meilleur == nullptr) {
        return std::nullopt;
    }
    return std::pair{fs::path(meilleur->first), meilleur->second};
}

std::optional<std::pair<fs::path, std::string>>
suivi_contenant(const std::map<fs::path, std::string>& suivis, const fs::path& chemin) {
    const std::pair<const fs::path, std::string>* meilleur = nullptr;
    for (const auto& entree : suivis) {
        if (meilleur != nullptr &&
            entree.first.native().size() <= meilleur->first.native().size()) {
            continue;
        }
        if (chemins::commence_par(chemin, entree.first)) {
            meilleur = &entree;
        }
    }
    if (meilleur == nullptr) {
        return std::nullopt;
    }
    return *meilleur;
}

} // namespace velk::suivi_mac
