#pragma once
// The Linux platform of the entry: the single-instance lock, the deep-link declaration, the
// restart and the shell. Header-only and included by the entry point alone (and by tests): the
// platform implementations are linked into the executable, never into the program's library.

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/entree.hpp"
#include "etat/chemins.hpp"
#include "interface/configuration.hpp"
#include "plateforme/entrees_bureau.hpp"
#include "plateforme/essai/coquille_essai.hpp"
#include "plateforme/etat_fenetres.hpp"
#include "plateforme/instance_unique.hpp"
#include "plateforme/processus.hpp"

namespace velk::main {

using FabriqueCoquille =
    std::function<Resultat<std::unique_ptr<plateforme::Coquille>>(plateforme::ReglagesCoquille)>;

// The headless shell, keeping the windows' state in the data folder.
inline FabriqueCoquille fabrique_sans_fenetre(std::optional<std::filesystem::path> donnees) {
    return [donnees = std::move(donnees)](plateforme::ReglagesCoquille reglages)
               -> Resultat<std::unique_ptr<plateforme::Coquille>> {
        plateforme::essai::OptionsEssai options;
        if (donnees) {
            options.fichier_etats_fenetres = *donnees / plateforme::FICHIER_ETATS_FENETRES;
        }
        return std::make_unique<plateforme::essai::CoquilleEssai>(std::move(reglages),
                                                                  std::move(options));
    };
}

// The single instance through the lock file and the socket of `reglages`' folder.
inline std::function<Resultat<std::optional<InstanceTenue>>(const plateforme::Lancement&)>
prise_instance(plateforme::ReglagesInstance reglages) {
    return [reglages = std::move(reglages)](
               const plateforme::Lancement& lancement) -> Resultat<std::optional<InstanceTenue>> {
        auto issue = plateforme::InstanceUnique::prendre(reglages, lancement);
        if (!issue) {
            return Echec(issue.error());
        }
        if (std::holds_alternative<plateforme::InstanceUnique::Transmise>(*issue)) {
            return std::optional<InstanceTenue>{};
        }
        std::shared_ptr<plateforme::InstanceUnique> tenue =
            std::move(std::get<std::unique_ptr<plateforme::InstanceUnique>>(*issue));
        return std::optional<InstanceTenue>(
            InstanceTenue{[tenue](std::function<void(plateforme::Lancement)> rappel) {
                              tenue->ecouter(std::move(rappel));
                          },
                          [tenue] { tenue->liberer(); }});
    };
}

// Whether the session names a display the desktop shell could open: DISPLAY or WAYLAND_DISPLAY
// set and not empty.
inline bool affichage_present() {
    for (const char* nom : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char* v = std::getenv(nom); v != nullptr && *v != '\0') {
            return true;
        }
    }
    return false;
}

inline constexpr std::string_view NOTE_SANS_AFFICHAGE =
    "affichage : ni DISPLAY ni WAYLAND_DISPLAY, VELK tourne sans fenêtre (comme avec "
    "--sans-fenetre)";

// `bureau` builds the desktop shell; empty when this build has none, and the program then runs
// on the headless shell and says so. Without a display (`affichage` false) it runs headless too,
// as with --sans-fenetre, and says so.
inline Plateforme plateforme_linux(const app::Reglages& reglages, FabriqueCoquille bureau,
                                   bool sans_fenetre, bool affichage = true) {
    Plateforme p;
    p.dossier_donnees = chemins::dossier_donnees_plateforme(reglages.identifiant);

    plateforme::ReglagesInstance instance;
    instance.identifiant = reglages.identifiant;
    p.prendre_instance = prise_instance(std::move(instance));

    if (!sans_fenetre && affichage && bureau) {
        p.creer_coquille = std::move(bureau);
    } else {
        p.creer_coquille = fabrique_sans_fenetre(p.dossier_donnees);
        if (!sans_fenetre && !affichage) {
            p.note_coquille = std::string(NOTE_SANS_AFFICHAGE);
        } else if (!sans_fenetre) {
            p.note_coquille = "affichage : cette version n'a pas de bureau graphique, VELK tourne "
                              "sans fenêtre";
        }
    }

    p.declarer_liens = [identifiant = reglages.identifiant]() -> Resultat<void> {
        auto executable = plateforme::chemin_executable();
        if (!executable) {
            return Echec("exécutable introuvable");
        }
        plateforme::ReglagesEntrees entrees;
        entrees.identifiant = identifiant;
        entrees.executable = *executable;
        auto fait = plateforme::declarer_liens_profonds(entrees,
                                                        {std::string(configuration::SCHEMA_LIENS)});
        if (!fait) {
            return Echec(fait.error().message());
        }
        return {};
    };
    p.relancer = [](const std::vector<std::string>& arguments) {
        return plateforme::relancer_programme(arguments);
    };
    p.surveiller_fin = plateforme::surveiller_signaux_de_fin;
    return p;
}

} // namespace velk::main
