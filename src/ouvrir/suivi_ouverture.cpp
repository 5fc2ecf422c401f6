// The follower thread of each opened project's folder.

#include "ouvrir/suivi_ouverture.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "miroir/lignes.hpp"
#include "noyau/appli.hpp"
#include "noyau/taches.hpp"
#include "ouvrir/dossiers_deplaces.hpp"
#include "ouvrir/montee.hpp"
#include "ouvrir/ouvrir.hpp"
#include "plateforme/veilleur.hpp"
#include "service/reseau.hpp"
#include "socle/horloge.hpp"
#include "socle/parcours.hpp"
#include "suivi/suivi_mac_controle.hpp"
#include "veille/exports.hpp"

namespace velk::ouvrir {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProjetsSuivis& PROJETS_SUIVIS(app::Appli& appli) {
    return appli.etat<ProjetsSuivis>();
}

void lancer_fil_ouverture(app::Appli& appli, std::string_view projet, const fs::path& dossier) {
    {
        auto& suivis = PROJETS_SUIVIS(appli);
        std::lock_guard verrou(suivis.verrou);
        if (std::find(suivis.projets.begin(), suivis.projets.end(), projet) !=
            suivis.projets.end()) {
            return;
        }
        suivis.projets.emplace_back(projet);
    }
    auto lance =
        appli.lancer_fil([&appli, projet = std::string(projet), dossier](std::stop_token arret) {
            suivre_projet(appli, dossier, projet, std::move(arret));
        });
    if (!lance) {
        // The project stays in the list: it is followed again at the next start only.
        journal::noter(appli, fmt::format("ouvrir : suivi de « {} » impossible ({})",
                                          chemins::texte_de(dossier), lance.error()));
    }
}

namespace {

// Where the disk follower also watches the folder, a file that no record links (a new name) is
// its to replay: it pairs a rename or a move with the file that left, which an upload from here
// would turn into a new file on the site and the old one into a deletion.
void laisser_au_suivi_du_disque(app::Appli& appli, const fs::path& dossier,
                                std::vector<fs::path>& chemins) {
    bool suivi = false;
    {
        auto& racines = suivi_mac::RACINES_SUIVIES(appli);
        std::lock_guard verrou(racines.verrou);
        suivi = std::any_of(
            racines.racines.begin(), racines.racines.end(),
            [&dossier](const fs::path& r) { return chemins::commence_par(dossier, r); });
    }
    if (!suivi || chemins.empty()) {
        return;
    }
    const auto registre = registre::lire(appli);
    std::erase_if(chemins, [&](const fs::path& chemin) {
        return !registre->fichiers.contains(registre::cle_de(chemin)) &&
               !miroir::fait_du_chemin(appli, chemin);
    });
}

// Takes the project off the followed ones, so that its next opening follows it again.
void oublier_suivi(app::Appli& appli, std::string_view projet) {
    auto& suivis = PROJETS_SUIVIS(appli);
    std::lock_guard verrou(suivis.verrou);
    if (const auto it = std::find(suivis.projets.begin(), suivis.projets.end(), projet);
        it != suivis.projets.end()) {
        suivis.projets.erase(it);
    }
}

} // namespace

void suivre_projet(app::Appli& appli, fs::path dossier, std::string projet, std::stop_token arret,
                   RemiseChangements remise) {
    if (!remise) {
        remise = [&appli, projet](const fs::path& ou, std::vector<fs::path> premiers,
                                  std::vector<fs::path> seconds, std::shared_ptr<Restes> restes) {
            auto runtime = appli.runtime_fond();
            if (!runtime) {
                journal::noter(appli, fmt::format("ouvrir : changements de « {} » non envoyés ({})",
                                                  chemins::texte_de(ou), runtime.error()));
                restes->garder(premiers);
                restes->garder(seconds);
                return;
            }
            laisser_au_suivi_du_disque(appli, ou, premiers);
            laisser_au_suivi_du_disque(appli, ou, seconds);
            if (premiers.empty() && seconds.empty()) {
                return;
            }
            main::lancer_tache(appli, runtime->get(),
                               monter_changements(appli, projet, ou, std::move(premiers),
                                                  std::move(seconds), std::move(restes)));
        };
    }
    // Without a watcher the folder's changes would stay here without a trace: said once.
    const auto impossible = [&](const std::string& raison) {
        journal::noter(appli, fmt::format("ouvrir : suivi de « {} » impossible ({})",
                                          chemins::texte_de(dossier), raison));
    };
    auto file = std::make_shared<plateforme::FileVeille>();
    auto veilleur = plateforme::creer_veilleur(file);
    if (!veilleur) {
        impossible(veilleur.error().message);
        return;
    }
    if (auto veille = (*veilleur)->veiller(dossier, true); !veille) {
        if (veille.error().genre == plateforme::ErreurVeille::Genre::limite_atteinte) {
            impossible(veille.error().message);
        }
        return;
    }
    journal::noter(appli, fmt::format("ouvrir : suivi de « {} »", chemins::texte_de(dossier)));
    // A stop request closes the queue, which wakes the wait at once, whatever the clock.
    std::stop_callback fermer(arret, [file] { file->fermer(); });

    std::unordered_set<std::string> vus;
    std::vector<fs::path> lot;
    socle::horloge::Instant premier{};
    // What did not go up, waiting for its next try; kept across batches, by path.
    auto restes = std::make_shared<Restes>();
    std::unordered_set<std::string> en_reprise;
    std::vector<fs::path> a_reprendre;
    socle::horloge::Instant reprise_depuis{};
    socle::horloge::Duree reprise = REPRISE_CHANGEMENTS;
    std::optional<socle::horloge::Instant> rappel;
    bool en_ligne = reseau::en_ligne(appli);

    const auto prendre = [&](const fs::path& chemin) {
        auto sous = chemins::relatif(dossier, chemin);
        std::error_code ec;
        if (!sous || !fs::is_regular_file(fs::symlink_status(*sous, ec)) ||
            exports::est_candidat(appli, *sous)) {
            return;
        }
        if (vus.insert(sous->native()).second) {
            if (lot.empty()) {
                premier = socle::horloge::maintenant();
            }
            lot.push_back(std::move(*sous));
        }
    };
    // Since when the folder is gone; the library records its moves just after making them.
    std::optional<socle::horloge::Instant> perdu;
    while (!arret.stop_requested()) {
        if (auto nouveau = prendre_deplacement(projet)) {
            (*veilleur)->cesser(dossier);
            perdu.reset();
            if (auto veille = (*veilleur)->veiller(*nouveau, true); !veille) {
                journal::noter(appli, fmt::format("ouvrir : suivi de « {} » perdu",
                                                  chemins::texte_de(*nouveau)));
                oublier_suivi(appli, projet);
                break;
            }
            vus.clear();
            lot.clear();
            en_reprise.clear();
            a_reprendre.clear();
            (void)restes->prendre();
            dossier = std::move(*nouveau);
        }
        if (perdu && socle::horloge::maintenant() - *perdu >= ATTENTE_DEPLACEMENT) {
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(dossier, ec)) &&
                (*veilleur)->veiller(dossier, true)) {
                // Put back in its place meanwhile (opened again): followed there.
                perdu.reset();
                continue;
            }
            // Freed or taken away: the next opening of the project starts a new follower.
            journal::noter(appli, fmt::format("ouvrir : suivi de « {} » fini, le dossier n'est "
                                              "plus là",
                                              chemins::texte_de(dossier)));
            oublier_suivi(appli, projet);
            break;
        }
        auto attente = file->attendre_jusqu_a(socle::horloge::maintenant() + 1s);
        if (std::holds_alternative<plateforme::FileVeille::Fermee>(attente)) {
            break;
        }
        if (const auto* evenement = std::get_if<plateforme::EvenementVeille>(&attente)) {
            if (const auto* changement = std::get_if<plateforme::ChangementFichier>(evenement)) {
                for (const auto& chemin : changement->chemins) {
                    prendre(chemin);
                }
            } else if (const auto& erreur = std::get<plateforme::ErreurVeille>(*evenement);
                       erreur.genre == plateforme::ErreurVeille::Genre::racine_perdue) {
                if ((!erreur.chemin || chemins::meme_chemin(*erreur.chemin, dossier)) && !perdu) {
                    perdu = socle::horloge::maintenant();
                    vus.clear();
                    lot.clear();
                }
            } else if (erreur.genre == plateforme::ErreurVeille::Genre::debordement) {
                // Changes were lost: every file goes in the batch, the upload sends only those
                // that differ from what it recorded.
                socle::parcourir(dossier, [&](const fs::path& chemin, fs::file_type) {
                    prendre(chemin);
                    return true;
                });
            }
        }

        // What did not go up waits for the network to come back, or for its period.
        const auto maintenant = socle::horloge::maintenant();
        for (auto& chemin : restes->prendre()) {
            if (en_reprise.insert(chemin.native()).second) {
                if (a_reprendre.empty()) {
                    reprise_depuis = maintenant;
                }
                a_reprendre.push_back(std::move(chemin));
            }
        }
        const bool revenu = reseau::en_ligne(appli);
        const bool retour = revenu && !en_ligne;
        en_ligne = revenu;
        if (!a_reprendre.empty()) {
            if (!rappel || maintenant - *rappel >= RAPPEL_RESTES) {
                rappel = maintenant;
                journal::noter(appli, fmt::format("ouvrir : {} fichier(s) de « {} » pas encore "
                                                  "montés, nouvel essai au retour du réseau ou "
                                                  "dans quelques minutes",
                                                  a_reprendre.size(), chemins::texte_de(dossier)));
            }
            if (retour || maintenant - reprise_depuis >= reprise) {
                reprise = retour ? socle::horloge::Duree(REPRISE_CHANGEMENTS)
                                 : std::min<socle::horloge::Duree>(reprise * 2, REPRISE_MAX);
                en_reprise.clear();
                for (const auto& chemin : std::exchange(a_reprendre, {})) {
                    prendre(chemin);
                }
            }
        }

        if (lot.empty() || socle::horloge::maintenant() - premier < ATTENTE_CHANGEMENTS) {
            continue;
        }
        auto [premiers, seconds] = hors_backup(lot, dossier);
        vus.clear();
        lot.clear();
        remise(dossier, std::move(premiers), std::move(seconds), restes);
    }
    (*veilleur)->arreter();
}

} // namespace velk::ouvrir
