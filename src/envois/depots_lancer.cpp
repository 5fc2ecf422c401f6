// The roads into a deposit: the start on the blocking pool and the tray's file picker.

#include "envois/depots.hpp"

#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "etat/journal.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancements.hpp"
#include "plateforme/coquille.hpp"
#include "socle/faute.hpp"
#include "socle/runtime.hpp"

namespace velk::depots {

void lancer(app::Appli& appli, std::vector<std::filesystem::path> chemins) {
    auto runtime = appli.runtime_coquille();
    if (!runtime) {
        // Without a run time the dropped files would vanish without a trace.
        journal::noter(appli, fmt::format("dépôt non traité ({} chemin(s)) : {}", chemins.size(),
                                          runtime.error()));
        return;
    }
    boost::asio::post(runtime->get().pool_bloquant(),
                      socle::corps_protege([&appli, chemins = std::move(chemins)]() mutable {
                          deposer(appli, std::move(chemins));
                      }));
    app::CompteLancements::noter_travail();
}

void choisir_fichiers(app::Appli& appli) {
    auto& coquille = appli.coquille();
    plateforme::ChoixFichiers choix;
    choix.titre = std::string(TITRE_CHOIX);
    choix.plusieurs = true;
    auto reponse = plateforme::attendre_fichiers(coquille, std::move(choix));
    if (!reponse) {
        return;
    }
    std::vector<std::filesystem::path> chemins;
    for (const auto& choisi : *reponse) {
        // A portal may answer with addresses; only files of this computer can be deposited.
        if (auto chemin = plateforme::chemin_local(choisi)) {
            chemins.push_back(std::move(*chemin));
        }
    }
    if (chemins.empty()) {
        return;
    }
    if (coquille.fenetre_existe(acces::FENETRE_PRINCIPALE)) {
        (void)coquille.montrer(acces::FENETRE_PRINCIPALE);
        (void)coquille.donner_focus(acces::FENETRE_PRINCIPALE);
    }
    lancer(appli, std::move(chemins));
}

} // namespace velk::depots
