#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/entree.hpp"
#include "app/entree_plateforme.hpp"
#include "app/options.hpp"
#include "etat/chemins.hpp"
#include "velk/reglages_construction.hpp"

#if VELK_AVEC_GTK
#include "plateforme/linux/module/charger_gtk.hpp"
#endif

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto reglages = velk::app::Reglages::depuis_construction();
    // --help, --version and an unknown option are answered before any window, data folder or
    // lock is touched.
    if (const auto reponse = velk::main::repondre_aux_options(
            arguments, reglages, velk::chemins::dossier_donnees_plateforme(reglages.identifiant))) {
        std::fputs(reponse->sortie.c_str(), stdout);
        std::fputs(reponse->erreurs.c_str(), stderr);
        std::fflush(nullptr);
        return reponse->code;
    }
    velk::main::FabriqueCoquille bureau;
#if VELK_AVEC_GTK
    bureau = [](velk::plateforme::ReglagesCoquille r)
        -> velk::Resultat<std::unique_ptr<velk::plateforme::Coquille>> {
        // The shell's module is loaded here, only when windows are wanted.
        auto coquille = velk::plateforme::module::creer_coquille_gtk(std::move(r));
        if (!coquille) {
            return velk::Echec(coquille.error());
        }
        if (!*coquille) {
            return velk::Echec("le bureau graphique n'a pas pu s'ouvrir");
        }
        return std::move(*coquille);
    };
#endif
    const bool sans_fenetre = velk::main::demande(arguments, velk::main::OPTION_SANS_FENETRE);
    const int code =
        velk::main::executer(arguments,
                             velk::main::plateforme_linux(reglages, std::move(bureau), sans_fenetre,
                                                          velk::main::affichage_present()),
                             reglages);
    // The tasks and threads still running hold the application: the process ends under them,
    // without the destructors of process-wide values.
    std::fflush(nullptr);
    std::_Exit(code);
}
