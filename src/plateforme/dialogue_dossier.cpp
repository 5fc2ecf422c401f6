#include "plateforme/dialogue_dossier.hpp"

#include <atomic>

#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"

namespace velk::app {

namespace {

// Whether a folder dialog of the program is open.
struct DossierEnCours {
    std::atomic<bool> ouvert{false};
};

} // namespace

DialogueDossier::DialogueDossier(Appli& appli) : appli_(appli) {
    pris_ = !appli.etat<DossierEnCours>().ouvert.exchange(true);
    if (!pris_ && appli.a_une_coquille()) {
        appli.coquille().ramener_dialogues();
    }
}

DialogueDossier::~DialogueDossier() {
    if (pris_) {
        appli_.etat<DossierEnCours>().ouvert = false;
    }
}

} // namespace velk::app
