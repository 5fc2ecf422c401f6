// The tidying pass over fixture trees: where each project folder goes, what stays, the breaker,
// the unclear cases, Live, and the hold of the watcher of local changes.

#include "suivi/rangement_passe.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/registre.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "service/base_signee.hpp"
#include "service/dossier.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/executer.hpp"
#include "suivi/suivi_mac_controle.hpp"

namespace velk::rangement {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pass is given its site tree directly, so these tests need no service. `projet` makes the
// local side, `sur_le_site` the site's side, and `passer` runs the pass over both. A project made
// on one side only is how a test gets a folder unknown to the site.
struct Rangement : ::testing::Test {
    soutien::DossierTemporaire tmp;
    soutien::AppliEssai essai;
    fs::path suivi = tmp / "suivi";
    // Shared with the installed replacements, so a test can make the trash refuse later and a
    // second call to `remplacer` keeps the same trash.
    std::shared_ptr<plateforme::essai::CorbeilleEssai> corbeille =
        std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
    std::optional<plateforme::PoseRemplacements> pose;
    ArbreSite arbre;

    Rangement() {
        fs::create_directories(suivi);
        oublier_memoires_pour_essai();
        // The counter of announced moves is shared by the whole process. Left over from another
        // test, it would let a large pass through the breaker.
        DEPLACEMENTS_ANNONCES() = 0;
        remplacer();
    }
    ~Rangement() override { DEPLACEMENTS_ANNONCES() = 0; }

    void remplacer(std::optional<std::vector<std::string>> noms = std::nullopt) {
        pose.reset();
        plateforme::Remplacements r;
        r.corbeille = corbeille;
        // No list given means that no program runs, Live included, so nothing is held back unless
        // a test asks for it.
        r.noms_de_processus = [noms] { return noms.value_or(std::vector<std::string>{}); };
        pose.emplace(std::move(r));
    }

    // A project folder with `fichiers` files and a set, registered for `id` when given.
    fs::path projet(const fs::path& rel, std::optional<std::string> id, int fichiers = 1) {
        const fs::path dossier = suivi / rel;
        fs::create_directories(dossier);
        // With `fichiers` at 0 the folder is made and left empty, which is what the sweep looks
        // for. The names count from 0: "piste 0.als", "piste 1.als".
        for (int i = 0; i < fichiers; ++i) {
            tmp.ecrire(fs::path("suivi") / rel / fmt::format("piste {}.als", i), "x");
        }
        if (id) {
            registre::lier_dossier(essai.appli, dossier, *id);
        }
        return dossier;
    }
    void sur_le_site(const std::string& id, std::vector<std::string> dossiers, bool sorti = false,
                     std::optional<std::string> parent = std::nullopt, std::string titre = "T") {
        // Assigning by id replaces an earlier entry. The title defaults to "T", which no target
        // path contains: a moved folder keeps its own name.
        arbre[id] = ProjetSite{std::move(titre), std::move(dossiers), std::move(parent), sorti};
    }
    Bilan passer(bool a_blanc = false, std::optional<std::string> id = std::nullopt) {
        // An id limits the pass to that project; `a_blanc` asks for the plan without carrying it
        // out.
        return ranger_avec_arbre(essai.appli, arbre, suivi, id, a_blanc);
    }
    std::size_t lignes(std::string_view texte) const {
        const std::string j = essai.journal();
        std::size_t n = 0;
        for (auto p = j.find(texte); p != std::string::npos; p = j.find(texte, p + 1)) {
            ++n;
        }
        return n;
    }
};

// The whole pass on one tree. The target is "En cours" or "Sortis" by release, then the site's
// folders, then the local folder's own name. What is vacated or empty goes to the trash, what
// holds files stays, and links to vanished folders are dropped.
TEST_F(Rangement, DeplaceRangeEtNettoie) {
    const auto song = projet("Vrac/Song", "p1", 2);
    projet("Vrac/Vieux/Sortie", "p2");
    projet("Vrac/Sans site", "p9");  // no service project: left in place
    projet("Vrac/Inconnu", "p8", 0); // no service project, no file: an empty folder
    sur_le_site("p1", {"Albums"});
    sur_le_site("p2", {}, true);
    registre::lier_dossier(essai.appli, suivi / "Parti", "p7"); // gone from the disk
    fs::create_directories(suivi / "Haut vide");
    projet("Premier", "p6"); // taken by the mirror at the first level: no stray folder
    sur_le_site("p6", {});

    // Two moves are due: Song, not out and in "Albums", goes to "En cours/Albums/Song"; Sortie,
    // out and in no folder, goes to "Sortis/Sortie".
    const auto bilan = passer();
    EXPECT_EQ(bilan.deplaces, 2U);
    EXPECT_EQ(bilan.en_place, 0U);
    // A real pass reports no plan, because its moves are done.
    EXPECT_TRUE(bilan.plan.empty());
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/Song/piste 1.als"));
    EXPECT_TRUE(fs::exists(suivi / "Sortis/Sortie/piste 0.als"));
    EXPECT_FALSE(fs::exists(song));
    EXPECT_FALSE(fs::exists(suivi / "Vrac/Vieux")); // vacated
    EXPECT_FALSE(fs::exists(suivi / "Vrac/Inconnu"));
    EXPECT_FALSE(fs::exists(suivi / "Haut vide"));
    EXPECT_TRUE(fs::exists(suivi / "Vrac/Sans site/piste 0.als"));
    EXPECT_TRUE(fs::exists(suivi / "Premier/piste 0.als"));
    // The three are Vrac/Vieux, emptied by the move of Sortie, Vrac/Inconnu and "Haut vide".
    EXPECT_EQ(bilan.jetes, 3U);
    // "Vrac" cannot be swept: "Sans site" is still in it with its one file. The first-level folder
    // "Premier" gets no such line, being a registered project itself.
    EXPECT_EQ(bilan.erreurs,
              std::vector<std::string>{"« Vrac » garde 1 fichiers hors d'un projet : laissé"});
    const auto projets = registre::lire(essai.appli)->projets;
    EXPECT_EQ(projets.count((suivi / "En cours/Albums/Song").string()), 1U);
    // The folder was registered but is not on the disk, so its link goes.
    EXPECT_EQ(projets.count((suivi / "Parti").string()), 0U);
    EXPECT_EQ(lignes("rangement : laissés dans leur dossier (sans projet sur le site) : Vrac/Sans "
                     "site (1 fichiers)"),
              1U);
    EXPECT_EQ(lignes("rangement : « " + song.string() + " » → « " +
                     (suivi / "En cours/Albums/Song").string() + " »"),
              1U);
    EXPECT_EQ(lignes("rangement : 2 déplacés, 0 en place, 3 dossiers vides à la Corbeille, 0 en "
                     "attente de Live, 0 ambigus"),
              1U);
    // Two moves and three trash gestures, all undoable.
    const std::string annuler =
        soutien::DossierTemporaire::lire(essai.donnees() / "rangement-annuler.jsonl");
    EXPECT_EQ(std::count(annuler.begin(), annuler.end(), '\n'), 5);
    // All five lines are played back: the trashed folders return as well as the moved projects.
    EXPECT_EQ(rangement::annuler(essai.appli), Resultat<std::uint64_t>(5));
    EXPECT_TRUE(fs::exists(song / "piste 1.als"));
    EXPECT_TRUE(fs::is_directory(suivi / "Haut vide"));

    // The same list of folders left in place is not written again.
    (void)passer();
    // The undo put everything back, so the second pass meets the same folder without a site
    // project. The line is written when that list changes, hence still once.
    EXPECT_EQ(lignes("rangement : laissés dans leur dossier"), 1U);
}

// A pass with more than 20 moves needs at least as many announced by the site; otherwise nothing
// moves. This guards the user's folders against a site tree that suddenly looks different.
TEST_F(Rangement, LeDisjoncteurArreteLesDeplacementsNonAnnonces) {
    for (int i = 0; i < 21; ++i) {
        projet(fmt::format("Vrac/S{:02}", i), fmt::format("p{}", i));
        sur_le_site(fmt::format("p{}", i), {"Albums"});
    }
    // One short: 21 moves are due and 20 are announced.
    DEPLACEMENTS_ANNONCES() += 20;
    const auto coupe = passer();
    EXPECT_EQ(coupe.deplaces, 0U);
    ASSERT_EQ(coupe.ambigus.size(), 1U);
    EXPECT_TRUE(coupe.ambigus[0].starts_with(
        "disjoncteur : 21 projets à déplacer, 20 annoncés par le site ; rien ne bouge : "))
        << coupe.ambigus[0];
    // The message names the moves it stopped, so the journal shows what was about to happen even
    // though the plan is empty.
    EXPECT_NE(coupe.ambigus[0].find("Vrac/S07 → En cours/Albums/S07"), std::string::npos);
    EXPECT_TRUE(coupe.plan.empty());
    EXPECT_TRUE(fs::exists(suivi / "Vrac/S00"));
    EXPECT_EQ(lignes("rangement : disjoncteur : 21 projets"), 1U);
    // The closing summary line is not written when the breaker stops the pass.
    EXPECT_EQ(lignes("déplacés, "), 0U);
    EXPECT_EQ(DEPLACEMENTS_ANNONCES().load(), 0U); // consumed all the same

    // The stopped pass used up the first 20 announcements, so all 21 have to be announced anew;
    // adding one would leave the count at 1.
    DEPLACEMENTS_ANNONCES() += 21;
    EXPECT_EQ(passer().deplaces, 21U);
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/S20"));
}

// The other side of the limit: exactly 20 moves pass with no announcement at all.
TEST_F(Rangement, VingtDeplacementsPassentSansAnnonce) {
    for (int i = 0; i < 20; ++i) {
        projet(fmt::format("Vrac/S{:02}", i), fmt::format("p{}", i));
        sur_le_site(fmt::format("p{}", i), {"Albums"});
    }
    EXPECT_EQ(passer().deplaces, 20U);
}

// More than five unclear cases stop the whole pass, even for projects that are clear. With five or
// fewer, the unclear ones stay and the others move.
TEST_F(Rangement, SixCasAmbigusNeBougentRienCinqOui) {
    const auto song = projet("Vrac/Song", "p1");
    sur_le_site("p1", {"Albums"});
    for (int i = 1; i <= 6; ++i) {
        projet(fmt::format("Vrac/Disque {}", i), fmt::format("d{}", i));
        sur_le_site(fmt::format("d{}", i), {});
        // Each "c" names a "d" as its parent, which makes "d" a disc. Its folder holds a file of
        // its own, and that is the unclear case.
        sur_le_site(fmt::format("c{}", i), {}, false, fmt::format("d{}", i));
    }
    // A real pass, a dry one and a real one again must report the same, which shows that the real
    // ones changed nothing.
    for (const bool a_blanc : {false, true, false}) {
        const auto bilan = passer(a_blanc);
        EXPECT_EQ(bilan.ambigus.size(), 6U);
        EXPECT_EQ(bilan.plan.size(), 1U); // what would move, nothing did
        // When the pass is stopped this way, the count tells the moves that were due, not moves
        // made: it goes with the plan above.
        EXPECT_EQ(bilan.deplaces, 1U);
        EXPECT_TRUE(fs::exists(song));
    }
    // The stop is written at each of the three passes, the dry one included, while the list of
    // cases, unchanged between them, is written once.
    EXPECT_EQ(lignes("rangement : 6 cas ambigus, rien ne bouge"), 3U);
    EXPECT_EQ(lignes("rangement : cas ambigus : dossier d'un disque avec 1 fichiers : Vrac/Disque"),
              1U);

    // Without a child project, d6 is no longer a disc.
    arbre.erase("c6"); // "Disque 6" is a plain project now: 5 unclear cases, the others move
    const auto bilan = passer();
    EXPECT_EQ(bilan.ambigus.size(), 5U);
    // Song and "Disque 6"; the latter has no site folder, so it lands directly under "En cours".
    EXPECT_EQ(bilan.deplaces, 2U);
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/Song"));
    EXPECT_TRUE(fs::exists(suivi / "En cours/Disque 6"));
}

// Three folders with the same name share the target "En cours/Albums/Song". One takes it; the
// other two are reported as unclear and stay, so none is overwritten or renamed.
TEST_F(Rangement, DesHomonymesRestentSaufLePremier) {
    for (const auto* lettre : {"A", "B", "C"}) {
        projet(fmt::format("Vrac/{}/Song", lettre), fmt::format("p{}", lettre));
        sur_le_site(fmt::format("p{}", lettre), {"Albums"});
    }
    const auto bilan = passer();
    EXPECT_EQ(bilan.deplaces, 1U);
    ASSERT_EQ(bilan.ambigus.size(), 2U);
    EXPECT_TRUE(bilan.ambigus[0].starts_with("homonymes à la même place : Vrac/"))
        << bilan.ambigus[0];
    // Which of the three moves depends on the order of the walk, so the test counts those left
    // instead of naming them.
    int restes = 0;
    for (const auto* lettre : {"A", "B", "C"}) {
        restes += fs::exists(suivi / "Vrac" / lettre / "Song") ? 1 : 0;
    }
    EXPECT_EQ(restes, 2);
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/Song"));
}

// Places are compared without regard to case or accents: "en cours/albums" stands for "En
// cours/Álbums". Without this, a folder the user spelled differently would be moved again for
// nothing.
TEST_F(Rangement, LaCasseEtLesAccentsSeulsNeFontPasBouger) {
    projet("en cours/albums/Song", "p1");
    projet("EN COURS/Pistes/Démo", "p2");
    sur_le_site("p1", {"Álbums"});
    sur_le_site("p2", {"pistes"});
    const auto bilan = passer();
    EXPECT_EQ(bilan.en_place, 2U);
    EXPECT_EQ(bilan.deplaces, 0U);
    EXPECT_TRUE(fs::exists(suivi / "en cours/albums/Song"));
    EXPECT_TRUE(fs::exists(suivi / "EN COURS/Pistes/Démo"));
    // No second folder with the standard spelling was made beside the two others. The check relies
    // on a disk that tells the three spellings apart.
    EXPECT_FALSE(fs::exists(suivi / "En cours"));
}

TEST_F(Rangement, CeQueLeParcoursNePrendPasPourUnProjet) {
    projet("Song", "p1");       // depth 1: walked into, never a project folder
    projet("Vrac/Outer", "p2"); // found; the registered folder inside it is not
    projet("Vrac/Outer/Inner", "p3");
    projet("Vrac/Disque", "d1");         // a parent project's folder with files
    projet("Vrac/Disque vide", "d2", 0); // ... and without
    for (const auto* id : {"p1", "p2", "p3"}) {
        sur_le_site(id, {"Albums"});
    }
    sur_le_site("d1", {});
    sur_le_site("d2", {});
    sur_le_site("c1", {}, false, "d1");
    sur_le_site("c2", {}, false, "d2");
    const auto bilan = passer(true);
    ASSERT_EQ(bilan.plan.size(), 1U);
    // Inner is registered and due in "Albums" as well, but the walk stops at the project it finds
    // first, so Inner travels inside Outer. Song at the first level is absent from the plan too.
    EXPECT_EQ(bilan.plan[0], (Deplacement{suivi / "Vrac/Outer", suivi / "En cours/Albums/Outer"}));
    // Both discs have a child project. The one with a file is unclear; the empty one loses nothing
    // and is counted for the trash.
    EXPECT_EQ(bilan.ambigus,
              std::vector<std::string>{"dossier d'un disque avec 1 fichiers : Vrac/Disque"});
    EXPECT_EQ(bilan.jetes, 1U); // the empty one
}

TEST_F(Rangement, UnDossierDuHautQueLaCorbeilleRefuseEstSignale) {
    fs::create_directories(suivi / "Vide");
    corbeille->refuser(plateforme::EchecCorbeille{15, "not supported"});
    const auto bilan = passer();
    EXPECT_EQ(bilan.jetes, 0U);
    // The refused folder is reported with the same sentence as one that holds files, hence the
    // count of 0. It is not counted as thrown away.
    EXPECT_EQ(bilan.erreurs,
              std::vector<std::string>{"« Vide » garde 0 fichiers hors d'un projet : laissé"});
    EXPECT_TRUE(fs::is_directory(suivi / "Vide"));
}

// One project open in Live waits while the others still move. The sweep of empty folders is left
// out of the whole pass, so a later pass has to do it.
TEST_F(Rangement, UnSetOuvertDansLiveRetientLeDeplacementEtLesBalayages) {
    const auto song = projet("Vrac/Song", "p1");
    projet("Vrac/Vieux/Autre", "p2");
    sur_le_site("p1", {"Albums"});
    sur_le_site("p2", {"Albums"});
    fs::create_directories(suivi / "Haut vide");
    soutien::Environnement env;
    // The open set is told from Live's own log under the home folder, so the home is replaced by
    // one the test controls.
    env.poser("HOME", (tmp / "maison").c_str());
    // The log's loading line names the set inside Song; this is what ties the running program to
    // that project and not to Autre.
    tmp.ecrire("maison/Library/Preferences/Ableton/Live 12/Log.txt",
               "2024-03-05T14:07:09 Loading document \"" + (song / "piste 0.als").string() +
                   "\"\n");
    // The log counts because Live is among the running programs; the fixture's default list is
    // empty.
    remplacer(std::vector<std::string>{"Live"});

    const auto bilan = passer();
    EXPECT_EQ(bilan.en_attente_de_live, std::vector<std::string>{song.string()});
    EXPECT_EQ(bilan.deplaces, 1U);
    EXPECT_TRUE(fs::exists(song));
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/Autre"));
    EXPECT_TRUE(fs::is_directory(suivi / "Vrac/Vieux")); // no sweep this time
    EXPECT_TRUE(fs::is_directory(suivi / "Haut vide"));
    EXPECT_EQ(bilan.jetes, 0U);
}

// A pass for one project touches nothing else: the other due move, the empty project folder and
// the empty first-level folder all stay.
TEST_F(Rangement, UnSeulProjetNeBalaieRienEtPrendLesAnnonces) {
    projet("Vrac/Song", "p1");
    projet("Vrac/Autre", "p2");
    projet("Vrac/Vide", "p8", 0);
    sur_le_site("p1", {"Albums"});
    sur_le_site("p2", {"Albums"});
    fs::create_directories(suivi / "Haut vide");
    DEPLACEMENTS_ANNONCES() += 5;
    const auto bilan = passer(false, "p1");
    EXPECT_EQ(bilan.deplaces, 1U);
    EXPECT_EQ(bilan.jetes, 0U);
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/Song"));
    EXPECT_TRUE(fs::exists(suivi / "Vrac/Autre"));
    EXPECT_TRUE(fs::exists(suivi / "Vrac/Vide"));
    EXPECT_TRUE(fs::exists(suivi / "Haut vide"));
    // The announcements are used up even though five were made and one move followed, so they
    // cannot add to the allowance of a later full pass.
    EXPECT_EQ(DEPLACEMENTS_ANNONCES().load(), 0U);
}

// A dry run fills in the plan and the counts but leaves no trace: disk, registry, announcements,
// journal and undo file must be as before.
TEST_F(Rangement, UnPassageABlancNeChangeRien) {
    const auto song = projet("Vrac/Song", "p1");
    projet("Vrac/Vide", "p8", 0);
    sur_le_site("p1", {"Albums"});
    registre::lier_dossier(essai.appli, suivi / "Parti", "p7");
    fs::create_directories(suivi / "Haut vide");
    DEPLACEMENTS_ANNONCES() += 7;
    const std::string journal_avant = essai.journal();
    const auto bilan = passer(true);
    EXPECT_EQ(bilan.plan, (std::vector<Deplacement>{{song, suivi / "En cours/Albums/Song"}}));
    EXPECT_EQ(bilan.deplaces, 1U);
    // This is Vrac/Vide. The empty first-level folder "Haut vide" is not part of a dry run's
    // count, though a real pass throws such folders away.
    EXPECT_EQ(bilan.jetes, 1U);
    EXPECT_TRUE(fs::exists(song));
    EXPECT_TRUE(fs::exists(suivi / "Vrac/Vide"));
    EXPECT_TRUE(fs::exists(suivi / "Haut vide"));
    EXPECT_EQ(registre::lire(essai.appli)->projets.count((suivi / "Parti").string()), 1U);
    // Unlike a real pass, a dry run does not use up the announcements; they remain for the pass
    // that will make the moves.
    EXPECT_EQ(DEPLACEMENTS_ANNONCES().load(), 7U);
    EXPECT_EQ(essai.journal(), journal_avant);
    EXPECT_FALSE(fs::exists(essai.donnees() / "rangement-annuler.jsonl"));
}

TEST_F(Rangement, LaRetenueDuSuiviEntoureLesDeplacements) {
    projet("Vrac/Song", "p1");
    projet("Vrac/Autre", "p2");
    sur_le_site("p1", {"Albums"});
    sur_le_site("p2", {"Albums"});
    std::vector<socle::horloge::Duree> restes;
    // Measures, just before each move, how far away the watcher's next check is. Looking after the
    // pass would miss the hold, which has ended by then.
    avant_deplacement_pour_essai([&](const fs::path&) {
        restes.push_back(*suivi_mac::prochain_controle() - socle::horloge::maintenant());
    });
    EXPECT_EQ(passer().deplaces, 2U);
    avant_deplacement_pour_essai({});
    ASSERT_EQ(restes.size(), 2U);
    for (const auto reste : restes) {
        // The next check is pushed well out of the way, beyond 3000 s, so the watcher cannot take
        // half-finished moves for the user's own changes.
        EXPECT_GT(reste, 3000s);
    }
    const auto apres = *suivi_mac::prochain_controle() - socle::horloge::maintenant();
    // After the pass the check is brought back to within 10 s but still lies ahead, so real local
    // changes are seen soon.
    EXPECT_LE(apres, 10s);
    EXPECT_GT(apres, 0s);
}

// Links to folders count as folders, but no folder is walked twice: a link to an ancestor and
// two links to "." end the walk, and the project is found once.
TEST_F(Rangement, UnLienVersUnAncetreEtDeuxVersPointNeFontPasTournerLaMarche) {
    projet("Vrac/Song", "p1");
    sur_le_site("p1", {"Albums"});
    fs::create_directories(suivi / "Vrac/Sous");
    fs::create_directory_symlink(suivi, suivi / "Vrac/Sous/Haut");
    fs::create_directory_symlink(".", suivi / "Vrac/Sous/Ici");
    fs::create_directory_symlink(".", suivi / "Vrac/Sous/Encore");
    std::vector<fs::path> listes;
    // The refusal hook serves as a probe here: it refuses nothing and records the folders it is
    // asked about, which shows where the walk went.
    inventaire::refuser_pour_essai([&](const fs::path& p) {
        listes.push_back(p);
        return false;
    });
    const auto bilan = passer(true);
    inventaire::refuser_pour_essai({});
    ASSERT_EQ(bilan.plan.size(), 1U);
    EXPECT_EQ(bilan.plan[0].first, suivi / "Vrac/Song");
    EXPECT_TRUE(bilan.ambigus.empty());
    // The links are looked at (for a session), never walked through: nothing below them is
    // listed, and the followed folder and Vrac are listed once.
    for (const fs::path& d : {suivi, suivi / "Vrac"}) {
        EXPECT_EQ(std::count(listes.begin(), listes.end(), d), 1) << d;
    }
    for (const auto& l : listes) {
        for (const auto* lien : {"Haut", "Ici", "Encore"}) {
            const fs::path chemin = suivi / "Vrac/Sous" / lien;
            // `commence_par` also holds for the link itself, so equality is excluded: asking about
            // the link is allowed, anything below it is a failure.
            EXPECT_FALSE(chemins::commence_par(l, chemin) && !chemins::meme_chemin(l, chemin)) << l;
        }
    }
}

// The registry's clean-up unlinks only a folder that is not there: one that cannot be examined
// keeps its link with a line, and a followed folder that went away during the pass leaves every
// link alone.
TEST_F(Rangement, UnDossierDeProjetIllisibleGardeSonLien) {
    projet("Vrac/Illisible", "p1");
    registre::lier_dossier(essai.appli, suivi / "Vrac/Parti", "p2");
    plateforme::Remplacements r;
    r.corbeille = corbeille;
    r.noms_de_processus = [] { return std::vector<std::string>{}; };
    const fs::path illisible = suivi / "Vrac/Illisible";
    // A denied examination is not the same as an absent folder: the folder may well be there, so
    // its link must survive. Any other path is examined as usual.
    r.refus_examen = [illisible](const fs::path& p) -> std::optional<std::error_code> {
        if (chemins::meme_chemin(p, illisible)) {
            return std::make_error_code(std::errc::permission_denied);
        }
        return std::nullopt;
    };
    pose.reset();
    pose.emplace(std::move(r));
    passer();
    const auto reg = registre::lire(essai.appli);
    // Illisible and Parti differ in one thing, the reason why they cannot be seen, and Parti alone
    // loses its link.
    EXPECT_EQ(reg->projets.count(illisible.string()), 1U);
    EXPECT_EQ(reg->projets.count((suivi / "Vrac/Parti").string()), 0U);
    EXPECT_EQ(
        lignes(fmt::format("rangement : « {} » n'a pas pu être examiné (", illisible.string())),
        1U);

    // The disk unplugged: an empty folder where it was mounted, then nothing at all.
    registre::lier_dossier(essai.appli, suivi / "Vrac/Parti", "p2");
    // The whole tree goes elsewhere, so both registered folders are now missing, and an empty
    // folder takes the place of the followed one.
    fs::rename(suivi, tmp / "debranche");
    fs::create_directory(suivi);
    passer();
    EXPECT_TRUE(fs::is_empty(suivi));
    fs::remove(suivi);
    passer();
    // The pass does not make the followed folder again; doing so would leave a false one where the
    // disk should be mounted.
    EXPECT_FALSE(fs::exists(suivi));
    const auto apres = registre::lire(essai.appli);
    EXPECT_EQ(apres->projets.count(illisible.string()), 1U);
    // Parti was unlinked by the first pass, when the followed folder was really there. Here the
    // same absence proves nothing, so its new link stays.
    EXPECT_EQ(apres->projets.count((suivi / "Vrac/Parti").string()), 1U);
}

TEST(CibleDansLeSuivi, StrictementDedansParComposants) {
    // Paths are reduced first and then compared component by component. "a/../Song" stays inside,
    // "En cours/../../x" comes out at "/s/x", and "/s/suivi 2" shares the letters of "/s/suivi"
    // but is another folder. The followed folder itself is no valid target either.
    const std::vector<std::pair<fs::path, bool>> cas = {
        {"/s/suivi/En cours/Song", true},
        {"/s/suivi/a/../Song", true},
        {"/s/suivi", false},
        {"/s/suivi/.", false},
        {"/s/suivi/En cours/../../x", false},
        {"/s/suivi 2/Song", false},
        {"/s/Song", false},
        {"/autre/Song", false},
    };
    for (const auto& [cible, dedans] : cas) {
        EXPECT_EQ(cible_dans_le_suivi("/s/suivi", cible), dedans) << cible;
    }
}

// For the pass that reads its tree from the service, with a signed-in base instead of a ready-made
// tree.
struct RangementDuSite : ::testing::Test, essais_service::BaseSignee {
    soutien::DossierTemporaire tmp;
    fs::path suivi = tmp / "suivi";
    // Members are initialised in the order they are declared, so `tmp` already exists when this
    // function uses it for the trash.
    plateforme::PoseRemplacements pose{[this] {
        plateforme::Remplacements r;
        r.corbeille = std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
        r.noms_de_processus = [] { return std::vector<std::string>{}; };
        return r;
    }()};
};

// The two tables are joined into a path: the project is in f2 "Nuit", whose parent f1 is "Albums",
// and it has no release date, so the target is "En cours/Albums/Nuit/Song".
TEST_F(RangementDuSite, LitLArbreDuSiteOuRendSonEchec) {
    tmp.ecrire("suivi/Vrac/Song/piste 0.als", "x");
    registre::lier_dossier(essai.appli, suivi / "Vrac/Song", "p1");
    base.repondre("GET", "/rest/v1/projects", 200,
                  R"([{"id":"p1","title":"Song","folder_id":"f2","parent_id":null,)"
                  R"("release_date":null}])");
    base.repondre("GET", "/rest/v1/project_folders", 200,
                  R"([{"id":"f1","parent_id":null,"name":"Albums"},)"
                  R"({"id":"f2","parent_id":"f1","name":"Nuit"}])");
    const std::string org = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    const auto bilan = soutien::executer(ranger(essai.appli, org, suivi, std::nullopt, false));
    ASSERT_TRUE(bilan) << bilan.error();
    EXPECT_EQ(bilan->deplaces, 1U);
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/Nuit/Song/piste 0.als"));

    // The projects still answer; one failing table is enough for the pass to return the site's
    // error instead of working with an incomplete tree, which would give wrong targets.
    base.repondre("GET", "/rest/v1/project_folders", 500, "panne");
    const auto echec = soutien::executer(ranger(essai.appli, org, suivi, std::nullopt, true));
    EXPECT_EQ(echec, Resultat<Bilan>(Echec(std::string(dossier::SITE_EN_PANNE))));
}

} // namespace
} // namespace velk::rangement
