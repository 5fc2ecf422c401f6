/*
 * Builds the tray icon's menu and keeps its labels and check mark in step with the program.
 * construire_barre reads the pause flag and the renders' state, makes the entries from them, fills
 * three slots and hands the settings to the shell. Later changes arrive through those slots, whose
 * lambdas end in modifier, which reaches one entry by its id. The id strings must therefore match
 * between entrees_barre, the slots and sur_menu.
 */
#include "app/barre.hpp"

#include <algorithm>
#include <mutex>

#include "alertes/maj.hpp"
#include "envois/envois_file.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "rendus/rendu.hpp"

namespace velk::main {

namespace {

using plateforme::EntreeMenu;

// Takes and returns the entry by value, so it can wrap an item, or a separator, right inside the
// list that entrees_barre returns.
EntreeMenu cachee(EntreeMenu e) {
    e.visible = false;
    return e;
}

// The result is dropped: callers are not told when a change fails.
void modifier(app::Appli& appli, std::string_view entree, plateforme::ModificationEntree m) {
    (void)appli.coquille().modifier_entree(ID_BARRE, entree, m);
}

} // namespace

// The label names what a click will do, not the current state: true (suspended) gives "Reprendre
// les envois".
std::string_view texte_pause(bool suspendu) {
    return suspendu ? TEXTE_REPRENDRE : TEXTE_SUSPENDRE;
}

std::vector<EntreeMenu> entrees_barre(bool suspendu, bool feu_vert) {
    // The items in the order they are made: the pause label is read once, here.
    auto etat_rendus = EntreeMenu::element("etat-rendus", "Rendus : …");
    auto etat_synchro = EntreeMenu::element("etat-synchro", "Synchro : …");
    auto deposer = EntreeMenu::element("deposer", "Importer un dossier…");
    auto ouvrir = EntreeMenu::element("ouvrir", "Ouvrir VELK");
    auto suspendre = EntreeMenu::element("suspendre", std::string(texte_pause(suspendu)));
    auto maj = EntreeMenu::element("maj-chercher", std::string(TEXTE_MAJ));
    auto rendus_feu = EntreeMenu::case_a_cocher("rendus-feu", "Rendus automatiques", feu_vert);
    auto rendus = EntreeMenu::element("rendus", "Rendus…");
    auto desinstaller = EntreeMenu::element("desinstaller", "Désinstaller VELK…");
    auto quitter = EntreeMenu::element("quitter", "Quitter VELK");
    // Renders are set aside in this build: their entries stay alive for the slots, unseen.
    return {
        std::move(etat_synchro),
        cachee(std::move(etat_rendus)),
        EntreeMenu::separateur(),
        std::move(deposer),
        std::move(ouvrir),
        std::move(suspendre),
        std::move(maj),
        EntreeMenu::separateur(),
        cachee(std::move(rendus_feu)),
        cachee(std::move(rendus)),
        cachee(EntreeMenu::separateur()),
        std::move(desinstaller),
        EntreeMenu::separateur(),
        std::move(quitter),
    };
}

Resultat<void> construire_barre(app::Appli& appli) {
    auto& coquille = appli.coquille();
    const bool suspendu = envois::SUSPENDUS.load();
    {
        auto& entrees = appli.etat<maj::EntreesMaj>();
        // Held over both the search and the insertion, so two callers cannot both miss the pair
        // and add it twice. The block ends before the renders' state is read.
        std::lock_guard v(entrees.verrou);
        const maj::EntreeMaj entree{std::string(ID_BARRE), "maj-chercher"};
        if (std::find(entrees.entrees.begin(), entrees.entrees.end(), entree) ==
            entrees.entrees.end()) {
            entrees.entrees.push_back(entree);
        }
    }
    const bool feu_vert = rendu::lire_etat(appli).feu_vert;

    plateforme::ReglagesBarre reglages;
    reglages.id = std::string(ID_BARRE);
    reglages.infobulle = std::string(INFOBULLE_BARRE);
    reglages.menu = entrees_barre(suspendu, feu_vert);
    // The left click is left to sur_icone, which answers its release by showing the main window.
    reglages.menu_sur_clic_gauche = false;
    // The callbacks and slots hold the application by reference, so it must outlive the icon;
    // executer keeps it until the process ends.
    reglages.sur_menu = [&appli](const std::string& id) { sur_menu(appli, id); };
    reglages.sur_icone = [&appli](const plateforme::EvenementIcone& e) { sur_icone(appli, e); };
    // The desktop's status icons have no left click: a middle click opens the main window.
    reglages.entree_secondaire = "ouvrir";
    reglages.sur_avis = [&appli](const std::string& avis) { journal::noter(appli, avis); };

    (void)COCHE_RENDUS(appli).remplir([&appli](bool coche) {
        plateforme::ModificationEntree m;
        m.coche = coche;
        modifier(appli, "rendus-feu", m);
    });
    (void)LIGNES_BARRE(appli).remplir([&appli](const std::string& rendus,
                                               const std::string& synchro,
                                               const std::optional<std::string>& titre) {
        appliquer_lignes(appli, rendus, synchro, titre);
    });
    (void)TEXTE_PAUSE(appli).remplir([&appli](bool suspendus) {
        plateforme::ModificationEntree m;
        m.texte = std::string(texte_pause(suspendus));
        modifier(appli, "suspendre", m);
    });

    // Asked for last, once the slots have been offered their functions; the shell's result is
    // passed on unchanged.
    return coquille.creer_barre(reglages);
}

void appliquer_lignes(app::Appli& appli, const std::string& ligne_rendus,
                      const std::string& ligne_synchro, const std::optional<std::string>& titre) {
    auto& coquille = appli.coquille();
    plateforme::ModificationEntree rendus;
    rendus.texte = ligne_rendus;
    modifier(appli, "etat-rendus", rendus);
    plateforme::ModificationEntree synchro;
    synchro.texte = ligne_synchro;
    modifier(appli, "etat-synchro", synchro);
    // The two menu entries were changed without this check; only the title and tooltip depend on
    // the icon being there.
    if (!coquille.barre_existe(ID_BARRE)) {
        return;
    }
    (void)coquille.regler_titre_barre(ID_BARRE, titre);
    (void)coquille.regler_infobulle(ID_BARRE, ligne_synchro.empty() ? std::string(INFOBULLE_BARRE)
                                                                    : ligne_synchro);
}

} // namespace velk::main
