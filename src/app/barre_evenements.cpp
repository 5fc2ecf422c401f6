// What the tray's menu choices and icon clicks do. Both handlers run on the shell's loop, one
// event at a time, and wait for nothing: dialogs and long work go to the run times.

#include <fmt/format.h>

#include "alertes/desinstaller.hpp"
#include "alertes/maj.hpp"
#include "app/barre.hpp"
#include "app/fenetre_principale.hpp"
#include "envois/depots.hpp"
#include "envois/envois.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "noyau/taches.hpp"
#include "plateforme/coquille.hpp"
#include "rendus/rendu.hpp"
#include "socle/runtime.hpp"

namespace velk::main {

namespace {

namespace asio = boost::asio;

// The tray only brings back a main window that exists; it never builds one.
void montrer_principale(app::Appli& appli) {
    if (appli.coquille().fenetre_existe(acces::FENETRE_PRINCIPALE)) {
        montrer_fenetre(appli, std::string(acces::FENETRE_PRINCIPALE));
    }
}

// The picker blocks until it is closed, so it runs on the blocking pool; a task waits for it
// there, so that an application going away waits for the picker's end.
asio::awaitable<void> choisir_pour_deposer(app::Appli& appli) {
    co_await socle::bloquant([&appli] { depots::choisir_fichiers(appli); });
}

void deposer(app::Appli& appli) {
    if (auto runtime = appli.runtime_coquille()) {
        lancer_tache(appli, runtime->get(), choisir_pour_deposer(appli));
    }
}

void suspendre(app::Appli& appli) {
    envois::suspendre(appli, !envois::SUSPENDUS.load());
    // Read again: the bridge's pause route may have changed it meanwhile.
    (void)TEXTE_PAUSE(appli).appeler(envois::SUSPENDUS.load());
}

void chercher_maj(app::Appli& appli) {
    if (auto runtime = appli.runtime_coquille()) {
        lancer_tache(appli, runtime->get(), maj::action_barre(appli));
    }
}

void desinstaller(app::Appli& appli) {
    if (auto runtime = appli.runtime_coquille()) {
        lancer_tache(appli, runtime->get(), desinstaller::desinstaller(appli));
    }
}

} // namespace

void sur_menu(app::Appli& appli, const std::string& id) {
    if (id == "ouvrir") {
        montrer_principale(appli);
    } else if (id == "deposer") {
        deposer(appli);
    } else if (id == "quitter") {
        appli.coquille().quitter(0);
    } else if (id == "suspendre") {
        suspendre(appli);
    } else if (id == "rendus-feu") {
        rendu::regler_feu_vert(appli, !rendu::lire_etat(appli).feu_vert);
    } else if (id == "maj-chercher") {
        chercher_maj(appli);
    } else if (id == "etat-synchro") {
        ouvrir_etat_envois(appli);
    } else if (id == "desinstaller") {
        desinstaller(appli);
    }
    // "etat-rendus", "rendus" and any other id: nothing.
}

void sur_icone(app::Appli& appli, const plateforme::EvenementIcone& evenement) {
    if (evenement.genre == plateforme::GenreEvenementIcone::clic &&
        evenement.bouton == plateforme::Bouton::gauche && evenement.relache) {
        montrer_principale(appli);
    }
}

plateforme::ReglagesFenetre reglages_fenetre_envois() {
    plateforme::ReglagesFenetre r;
    r.etiquette = std::string(acces::FENETRE_ENVOIS);
    r.page = plateforme::Page::interne(std::string(PAGE_PANNEAU));
    r.titre = fmt::format("VELK, {}", "ce PC");
    r.theme_sombre = true;
    r.taille = plateforme::Taille{520, 620};
    r.taille_minimum = plateforme::Taille{420, 380};
    return r;
}

void ouvrir_etat_envois(app::Appli& appli) {
    auto& coquille = appli.coquille();
    if (coquille.fenetre_existe(acces::FENETRE_ENVOIS)) {
        (void)coquille.montrer(acces::FENETRE_ENVOIS);
        (void)coquille.donner_focus(acces::FENETRE_ENVOIS);
        return;
    }
    (void)coquille.creer_fenetre(reglages_fenetre_envois());
}

plateforme::ReglagesFenetre reglages_fenetre_rendus() {
    plateforme::ReglagesFenetre r;
    r.etiquette = std::string(acces::FENETRE_RENDUS);
    r.page = plateforme::Page::interne(std::string(PAGE_RENDUS));
    r.titre = "Rendus";
    r.theme_sombre = true;
    r.taille = plateforme::Taille{560, 680};
    r.taille_minimum = plateforme::Taille{420, 380};
    return r;
}

void ouvrir_rendus(app::Appli& appli) {
    auto& coquille = appli.coquille();
    if (coquille.fenetre_existe(acces::FENETRE_RENDUS)) {
        // A minimized window comes back too.
        montrer_fenetre(appli, std::string(acces::FENETRE_RENDUS));
        return;
    }
    (void)coquille.creer_fenetre(reglages_fenetre_rendus());
}

} // namespace velk::main
