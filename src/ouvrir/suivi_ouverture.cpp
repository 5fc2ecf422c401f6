// The follower thread of each opened project's folder.

#include "ouvrir/suivi_ouverture.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "app/preparer_taches.hpp"
#include "bibliotheque/suivi_noms.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/montee.hpp"
#include "ouvrir/ouvrir.hpp"
#include "plateforme/veilleur.hpp"
#include "socle/horloge.hpp"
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
                                  std::vector<fs::path> seconds) {
            auto runtime = appli.runtime_fond();
            if (!runtime) {
                journal::noter(appli, fmt::format("ouvrir : changements de « {} » non envoyés ({})",
                                                  chemins::texte_de(ou), runtime.error()));
                return;
            }
            main::lancer_tache(
                appli, runtime->get(),
                monter_changements(appli, projet, ou, std::move(premiers), std::move(seconds)));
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

    std::unordered_set<std::string> vus;
    std::vector<fs::path> lot;
    socle::horloge::Instant premier{};
    // Since when the folder is gone; the library records its moves just after making them.
    std::optional<socle::horloge::Instant> perdu;
    while (!arret.stop_requested()) {
        if (auto nouveau = bibliotheque::prendre_deplacement(projet)) {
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
        auto attente = file->attendre(1s);
        if (std::holds_alternative<plateforme::FileVeille::Fermee>(attente)) {
            break;
        }
        const auto* evenement = std::get_if<plateforme::EvenementVeille>(&attente);
        if (const auto* erreur =
                evenement ? std::get_if<plateforme::ErreurVeille>(evenement) : nullptr;
            erreur != nullptr && erreur->genre == plateforme::ErreurVeille::Genre::racine_perdue &&
            (!erreur->chemin || chemins::meme_chemin(*erreur->chemin, dossier)) && !perdu) {
            perdu = socle::horloge::maintenant();
            vus.clear();
            lot.clear();
        }
        const auto* changement =
            evenement ? std::get_if<plateforme::ChangementFichier>(evenement) : nullptr;
        if (changement != nullptr) {
            for (const auto& chemin : changement->chemins) {
                auto sous = chemins::relatif(dossier, chemin);
                std::error_code ec;
                if (!sous || !fs::is_regular_file(fs::symlink_status(*sous, ec)) ||
                    exports::est_candidat(appli, *sous)) {
                    continue;
                }
                if (vus.insert(sous->native()).second) {
                    if (lot.empty()) {
                        premier = socle::horloge::maintenant();
                    }
                    lot.push_back(std::move(*sous));
                }
            }
        }
        if (lot.empty() || socle::horloge::maintenant() - premier < ATTENTE_CHANGEMENTS) {
            continue;
        }
        auto [premiers, seconds] = hors_backup(lot, dossier);
        vus.clear();
        lot.clear();
        remise(dossier, std::move(premiers), std::move(seconds));
    }
    (*veilleur)->arreter();
}

} // namespace velk::ouvrir
