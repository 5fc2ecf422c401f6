// The tray on the headless shell: the menu as built, the three slots, and what each choice and
// click does.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "alertes/desinstaller.hpp"
#include "alertes/maj.hpp"
#include "app/barre.hpp"
#include "envois/envois_file.hpp"
#include "interface/acces.hpp"
#include "plateforme/coquille.hpp"
#include "rendus/rendu.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk {
namespace {

using plateforme::EntreeMenu;
using plateforme::EvenementIcone;
using plateforme::GenreEntree;

// The uploads' suspended flag is process-wide: each test starts and ends with it down.
class Barre : public ::testing::Test {
protected:
    void SetUp() override { envois::SUSPENDUS = false; }
    void TearDown() override { envois::SUSPENDUS = false; }

    // The result refers to vu_, which the next call overwrites, so read or copy one entry before
    // asking for another. The entry is fetched from the shell again on each call, which is how a
    // test sees a text or check mark that changed after the menu was built.
    const EntreeMenu& entree(std::string_view id) {
        vu_ = essai.coquille.entree(main::ID_BARRE, id);
        EXPECT_TRUE(vu_.has_value()) << id;
        return *vu_;
    }
    void construire() { ASSERT_TRUE(main::construire_barre(essai.appli).has_value()); }
    // Plays the user's choice of an entry on the headless shell. The tests read most effects
    // straight after it; the two choices that open a dialog are waited for instead.
    void choisir(std::string id) { essai.coquille.injecter_menu(main::ID_BARRE, std::move(id)); }
    // A main window that is there but hidden, so that showing it can be seen.
    void principale_cachee() {
        // The window carries the label that the tray looks for, so the code under test cannot tell
        // it from the real main window.
        plateforme::ReglagesFenetre r;
        r.etiquette = std::string(acces::FENETRE_PRINCIPALE);
        r.visible = false;
        ASSERT_TRUE(essai.coquille.creer_fenetre(r).has_value());
    }
    bool principale_visible() {
        // A failed lookup counts as hidden, so a false result alone does not prove that the window
        // exists. The tests that use this helper create the window first.
        return essai.coquille.est_visible(acces::FENETRE_PRINCIPALE).value_or(false);
    }

    soutien::AppliEssai essai;
    // Holds the copy that entree() hands out by reference; without it the reference would point to
    // a value that is already gone.
    std::optional<EntreeMenu> vu_;
};

TEST_F(Barre, LeMenuMontreDixEntreesEtGardeLesQuatreAutres) {
    construire();
    const auto barre = essai.coquille.barre(main::ID_BARRE);
    ASSERT_TRUE(barre);
    EXPECT_EQ(barre->infobulle, "VELK");
    EXPECT_FALSE(barre->menu_sur_clic_gauche);
    // The secondary entry names a menu id, so it has to stay equal to the id of the "ouvrir" row
    // in the table below.
    EXPECT_EQ(barre->entree_secondaire, "ouvrir");
    EXPECT_FALSE(barre->icone);

    struct Attendue {
        GenreEntree genre;
        std::string id;
        std::string texte;
        bool visible;
    };
    // Rows follow the menu's order, hidden ones included: 14 entries are built and 4 of them start
    // hidden. Separators have an empty id and text. Adding, moving or hiding an entry in the tray
    // means changing this table and the two totals after the loop.
    const std::vector<Attendue> attendues = {
        {GenreEntree::element, "etat-synchro", "Synchro : \u2026", true},
        {GenreEntree::element, "etat-rendus", "Rendus : \u2026", false},
        {GenreEntree::separateur, "", "", true},
        {GenreEntree::element, "deposer", "Importer un dossier\u2026", true},
        {GenreEntree::element, "ouvrir", "Ouvrir VELK", true},
        {GenreEntree::element, "suspendre", "Suspendre les envois", true},
        {GenreEntree::element, "maj-chercher", "Rechercher les mises à jour\u2026", true},
        {GenreEntree::separateur, "", "", true},
        {GenreEntree::case_a_cocher, "rendus-feu", "Rendus automatiques", false},
        {GenreEntree::element, "rendus", "Rendus\u2026", false},
        {GenreEntree::separateur, "", "", false},
        {GenreEntree::element, "desinstaller", "Désinstaller VELK\u2026", true},
        {GenreEntree::separateur, "", "", true},
        {GenreEntree::element, "quitter", "Quitter VELK", true},
    };
    // The sizes have to match before the loop, since it uses one index for both lists.
    ASSERT_EQ(barre->menu.size(), attendues.size());
    int visibles = 0;
    int separateurs_visibles = 0;
    for (std::size_t i = 0; i < attendues.size(); ++i) {
        const auto& e = barre->menu[i];
        // Adds the row number to a failure, which is the only way to tell the separators apart.
        SCOPED_TRACE(i);
        EXPECT_EQ(e.genre, attendues[i].genre);
        EXPECT_EQ(e.id, attendues[i].id);
        EXPECT_EQ(e.texte, attendues[i].texte);
        EXPECT_EQ(e.visible, attendues[i].visible);
        EXPECT_TRUE(e.actif);
        EXPECT_FALSE(e.coche);
        visibles += e.visible ? 1 : 0;
        separateurs_visibles += e.visible && e.genre == GenreEntree::separateur ? 1 : 0;
    }
    // Seven items and three separators show. The fourth separator is hidden along with the two
    // renders entries above it; were it visible while they are hidden, two lines would touch
    // between "maj-chercher" and "desinstaller".
    EXPECT_EQ(visibles, 10);
    EXPECT_EQ(separateurs_visibles, 3);

    // The update check finds its entry in the managed state.
    auto& maj = essai.appli.etat<maj::EntreesMaj>();
    // The list is shared state with its own mutex, so it is read under the lock, which is held
    // until the test ends.
    std::lock_guard v(maj.verrou);
    EXPECT_EQ(maj.entrees, (std::vector<maj::EntreeMaj>{{"velk", "maj-chercher"}}));
}

TEST_F(Barre, UnMarqueurDeSuspensionDonneReprendreDesLaPremiereFois) {
    // The order matters: the marker is on disk first, then the flag is reloaded from it, then the
    // menu is built and picks its text from the flag. Built before the reload, the entry would
    // start from the lowered flag that SetUp leaves.
    std::ofstream(essai.donnees() / "envois-suspendus") << '1';
    envois::recharger_suspendus(essai.appli);
    construire();
    EXPECT_EQ(entree("suspendre").texte, "Reprendre les envois");
}

TEST_F(Barre, SuspendreDeuxFoisRevientAuDepart) {
    construire();
    const auto marqueur = essai.donnees() / "envois-suspendus";
    // One choice has to move three things together: the flag in memory, the marker file that
    // carries the pause over to a later start, and the text, which names the next action and not
    // the current state.
    choisir("suspendre");
    EXPECT_TRUE(envois::SUSPENDUS.load());
    EXPECT_TRUE(std::filesystem::exists(marqueur));
    EXPECT_EQ(entree("suspendre").texte, "Reprendre les envois");
    choisir("suspendre");
    EXPECT_FALSE(envois::SUSPENDUS.load());
    EXPECT_FALSE(std::filesystem::exists(marqueur));
    EXPECT_EQ(entree("suspendre").texte, "Suspendre les envois");
}

TEST_F(Barre, LesLignesDonnentTextesTitreEtInfobulle) {
    construire();
    // The arguments are the renders line, the sync line and the title, in that order. The sync
    // line goes both to its entry and to the tooltip, while the title stands apart from both.
    ASSERT_TRUE(main::LIGNES_BARRE(essai.appli)
                    .appeler("", "Synchro : 3 envois", std::optional<std::string>("VELK · 3")));
    EXPECT_EQ(entree("etat-synchro").texte, "Synchro : 3 envois");
    EXPECT_EQ(entree("etat-rendus").texte, "");
    auto barre = essai.coquille.barre(main::ID_BARRE);
    EXPECT_EQ(barre->infobulle, "Synchro : 3 envois");
    EXPECT_EQ(barre->titre, "VELK · 3");

    // An empty sync line leaves the product's name as the tooltip.
    ASSERT_TRUE(main::LIGNES_BARRE(essai.appli).appeler("Rendus : 1", "", std::nullopt));
    EXPECT_EQ(entree("etat-synchro").texte, "");
    EXPECT_EQ(entree("etat-rendus").texte, "Rendus : 1");
    barre = essai.coquille.barre(main::ID_BARRE);
    EXPECT_EQ(barre->infobulle, "VELK");
    // Passing no title clears the one set by the first call; it does not leave "VELK · 3" in
    // place.
    EXPECT_EQ(barre->titre, std::nullopt);
}

TEST_F(Barre, LaCocheDesRendusChangeSansRienDeclencher) {
    // The file has to exist before the tray is built, because building reads the renders state to
    // decide the initial check mark.
    std::ofstream(essai.donnees() / "rendus.json") << R"({"feu_vert": true, "missions": []})";
    construire();
    EXPECT_TRUE(entree("rendus-feu").coche);
    // Counted after the build, so that only events caused by the hook call would make a
    // difference.
    const auto avant = essai.coquille.evenements().size();
    // The hook runs from the renders towards the tray. If unchecking the entry switched the light
    // in its turn, each change would start another save and another round of events.
    ASSERT_TRUE(main::COCHE_RENDUS(essai.appli).appeler(false));
    EXPECT_FALSE(entree("rendus-feu").coche);
    EXPECT_FALSE(entree("rendus-feu").visible);
    // No loop back into the renders: their state and file are as they were.
    EXPECT_TRUE(rendu::lire_etat(essai.appli).feu_vert);
    EXPECT_EQ(essai.coquille.evenements().size(), avant);
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "rendus.json"),
              R"({"feu_vert": true, "missions": []})");
}

TEST_F(Barre, RendusFeuEteintLeFeuVertEtDecocheLEntree) {
    std::ofstream(essai.donnees() / "rendus.json") << R"({"feu_vert": true, "missions": []})";
    construire();
    // The opposite direction from the test above: here the user's choice reaches the renders
    // state, and the check mark has to follow it. The entry starts checked because the file has
    // the light on.
    choisir("rendus-feu");
    EXPECT_FALSE(entree("rendus-feu").coche);
    EXPECT_FALSE(rendu::lire_etat(essai.appli).feu_vert);
    EXPECT_NE(essai.journal().find("rendu : feu vert éteint"), std::string::npos);
}

TEST_F(Barre, QuitterDemandeLaSortieAvecZero) {
    construire();
    choisir("quitter");
    // Comparing the whole list checks both the exit code and that the exit was asked for just
    // once.
    EXPECT_EQ(essai.coquille.sorties_demandees(), std::vector<int>{0});
}

TEST_F(Barre, OuvrirEtLeRelacheDuClicGaucheMontrentLaFenetrePrincipale) {
    construire();
    // Without the main window, nothing happens.
    choisir("ouvrir");
    // The third field is true for a released button. This is the very click that shows the window
    // further down, sent here while there is no window to show.
    essai.coquille.injecter_icone(
        main::ID_BARRE,
        {plateforme::GenreEvenementIcone::clic, plateforme::Bouton::gauche, true, {}});
    // Neither the menu entry nor the click may create the main window; they only show one that
    // exists.
    EXPECT_TRUE(essai.coquille.fenetres().empty());

    principale_cachee();
    choisir("ouvrir");
    EXPECT_TRUE(principale_visible());

    using G = plateforme::GenreEvenementIcone;
    using B = plateforme::Bouton;
    // Each row differs from the one accepted event, a released left click, by its kind, its button
    // or its release flag. The double click is a row of its own because it is released and on the
    // left button, so only its kind rules it out.
    const std::vector<EvenementIcone> sans_effet = {
        {G::clic, B::gauche, false, {}}, // pressed, not yet released
        {G::clic, B::droit, true, {}},         {G::clic, B::milieu, true, {}},
        {G::double_clic, B::gauche, true, {}}, {G::entree, B::gauche, false, {}},
        {G::survol, B::gauche, false, {}},     {G::sortie, B::gauche, false, {}},
    };
    for (const auto& e : sans_effet) {
        // Hidden again before each event, so that a window shown by one row cannot be blamed on
        // the next.
        ASSERT_TRUE(essai.coquille.cacher(acces::FENETRE_PRINCIPALE).has_value());
        essai.coquille.injecter_icone(main::ID_BARRE, e);
        EXPECT_FALSE(principale_visible()) << static_cast<int>(e.genre);
    }
    essai.coquille.injecter_icone(main::ID_BARRE, {G::clic, B::gauche, true, {}});
    EXPECT_TRUE(principale_visible());
}

TEST_F(Barre, LesChoixSansActionNeFontRien) {
    construire();
    principale_cachee();
    // Both snapshots are taken after the tray and the window exist, so that whatever the setup
    // logged or emitted is part of the reference.
    const auto journal = essai.journal();
    const auto evenements = essai.coquille.evenements();
    // The first two ids belong to real entries that have no action. "ouvri" and "ouvrirr" are one
    // letter short of and one letter beyond "ouvrir", which catches a match on a prefix. The empty
    // id is the one the separators carry.
    for (const auto* id : {"etat-rendus", "rendus", "inconnu", "ouvri", "ouvrirr", ""}) {
        choisir(id);
    }
    EXPECT_EQ(essai.coquille.fenetres(), std::vector<std::string>{"principale"});
    EXPECT_FALSE(principale_visible());
    EXPECT_TRUE(essai.coquille.sorties_demandees().empty());
    EXPECT_TRUE(essai.coquille.dialogues().empty());
    EXPECT_EQ(essai.journal(), journal);
    EXPECT_EQ(essai.coquille.evenements(), evenements);
    EXPECT_EQ(entree("maj-chercher").texte, "Rechercher les mises à jour\u2026");
}

TEST_F(Barre, EtatSynchroOuvreUneSeuleFenetreEnvois) {
    construire();
    choisir("etat-synchro");
    // Hiding the window between the two choices makes the second one prove something: it has to
    // bring back the existing window, visible and focused, without adding another to the list.
    ASSERT_TRUE(essai.coquille.cacher("envois").has_value());
    choisir("etat-synchro");
    EXPECT_EQ(essai.coquille.fenetres(), std::vector<std::string>{"envois"});
    auto f = essai.coquille.fenetre("envois");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->visible);
    EXPECT_TRUE(f->focus);
    const auto& r = f->reglages;
    EXPECT_EQ(r.page.genre, plateforme::Page::Genre::interne);
    EXPECT_EQ(r.page.texte, "index.html");
    EXPECT_EQ(r.titre, "VELK, ce PC");
    EXPECT_TRUE(r.theme_sombre);
    // Both sizes are optional, so they are checked before being read.
    ASSERT_TRUE(r.taille && r.taille_minimum);
    EXPECT_EQ(r.taille->largeur, 520);
    EXPECT_EQ(r.taille->hauteur, 620);
    EXPECT_EQ(r.taille_minimum->largeur, 420);
    EXPECT_EQ(r.taille_minimum->hauteur, 380);

    // Closed, it comes back with its size.
    ASSERT_TRUE(essai.coquille.detruire("envois").has_value());
    choisir("etat-synchro");
    f = essai.coquille.fenetre("envois");
    ASSERT_TRUE(f && f->reglages.taille);
    EXPECT_EQ(f->reglages.taille->largeur, 520);
}

TEST_F(Barre, DesinstallerExpliqueEtNeToucheARien) {
    construire();
    // The dialog may come up after the choice returns, hence the wait that follows. The outcome of
    // the wait is dropped because the count of dialogs below fails just as well if none came.
    choisir("desinstaller");
    (void)soutien::attendre_que([&] { return !essai.coquille.dialogues().empty(); });
    const auto dialogues = essai.coquille.dialogues();
    ASSERT_EQ(dialogues.size(), 1U);
    EXPECT_EQ(dialogues[0].message.titre, "Désinstaller VELK");
    EXPECT_EQ(dialogues[0].message.texte, desinstaller::TEXTE);
    // The entry only explains: the application is not asked to quit and the tray stays.
    EXPECT_TRUE(essai.coquille.sorties_demandees().empty());
    EXPECT_TRUE(essai.coquille.barre_existe(main::ID_BARRE));
}

TEST_F(Barre, DeposerOuvreLeChoixDeFichiersHorsDeLaBoucle) {
    construire();
    // The picker opens away from the event loop, so the choice can return before the dialog is
    // recorded and the test has to wait for it.
    choisir("deposer");
    (void)soutien::attendre_que([&] { return !essai.coquille.dialogues().empty(); });
    const auto dialogues = essai.coquille.dialogues();
    ASSERT_EQ(dialogues.size(), 1U);
    EXPECT_EQ(dialogues[0].genre, plateforme::essai::DialogueDemande::Genre::fichiers);
    // Several files can be picked at once.
    EXPECT_TRUE(dialogues[0].fichiers.plusieurs);
}

TEST_F(Barre, UnCrochetVideNeFaitRienEtLePremierRemplissageReste) {
    // Until the tray is built the three hooks hold no function. Calling one is allowed and returns
    // false, which lets other code notify the tray without knowing whether it exists.
    EXPECT_FALSE(main::LIGNES_BARRE(essai.appli).appeler("", "Synchro", std::nullopt));
    EXPECT_FALSE(main::TEXTE_PAUSE(essai.appli).appeler(true));
    EXPECT_FALSE(main::COCHE_RENDUS(essai.appli).appeler(true));
    // The renders switch off without a tray to follow them.
    rendu::regler_feu_vert(essai.appli, false);
    EXPECT_FALSE(essai.coquille.barre_existe(main::ID_BARRE));

    construire();
    int appels = 0;
    // Building the tray has already filled this hook, so a second fill is refused with false. The
    // counter staying at 0 and the changed text show that the tray's own function is the one still
    // called.
    EXPECT_FALSE(main::TEXTE_PAUSE(essai.appli).remplir([&appels](bool) { ++appels; }));
    EXPECT_TRUE(main::TEXTE_PAUSE(essai.appli).appeler(true));
    EXPECT_EQ(appels, 0);
    EXPECT_EQ(entree("suspendre").texte, "Reprendre les envois");
}

TEST_F(Barre, UneIconeRefuseeFaitEchouerLEtape) {
    // The failure is armed before the build, and its text has to come back unchanged as the error
    // of the step.
    essai.coquille.echouer("creer_barre", "pas d'icône");
    const auto r = main::construire_barre(essai.appli);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "pas d'icône");
    EXPECT_FALSE(essai.coquille.barre_existe(main::ID_BARRE));
}

} // namespace
} // namespace velk
