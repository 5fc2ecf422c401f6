// Undoing the tidying's gestures, counting the files of a folder and sending empty ones to the
// trash.

#include "suivi/rangement_passe.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "etat/registre.hpp"
#include "plateforme/corbeille.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"

namespace velk::rangement {
namespace {

namespace fs = std::filesystem;

// Covers moving project folders, undoing those moves, counting a folder's files and sending empty
// folders to the trash. deplacer_et_noter and jeter_si_vide each add a line to an undo journal in
// the data folder, and annuler replays those lines from the last to the first, then leaves the
// journal consumed. Registry links follow a folder when it moves, so tests link a folder before
// moving it. LIBRE is the check handed to each move; it answers false for every path, so it never
// holds a move back.
const OuvertDans LIBRE = [](const fs::path&) { return false; };

// The counts returned by annuler are exact, so each test relies on starting with no undo journal
// of its own application.
struct Annulation : ::testing::Test {
    soutien::AppliEssai essai;
    soutien::DossierTemporaire tmp;

    // Some tests only check that this file is absent, which a wrong name would also satisfy; the
    // tests that read its content are what tie the name to the code.
    fs::path journal_annuler() const { return essai.donnees() / "rangement-annuler.jsonl"; }
};

TEST_F(Annulation, RejoueDuDernierAuPremierSansRienEcraser) {
    tmp.ecrire("A/a.als", "a");
    registre::lier_dossier(essai.appli, tmp / "A", "p1");
    ASSERT_TRUE(deplacer_et_noter(essai.appli, tmp / "A", tmp / "B", LIBRE));
    // The parent x does not exist yet: the move has to create it.
    ASSERT_TRUE(deplacer_et_noter(essai.appli, tmp / "B", tmp / "x/C", LIBRE));

    // Order matters: x/C goes back to B first, then B to A. Played forwards, the first gesture
    // would look for a B that is no longer there.
    EXPECT_EQ(annuler(essai.appli), Resultat<std::uint64_t>(2));
    EXPECT_EQ(soutien::DossierTemporaire::lire(tmp / "A/a.als"), "a");
    EXPECT_FALSE(fs::exists(tmp / "B"));
    EXPECT_EQ(registre::lire(essai.appli)->projets.count((tmp / "A").string()), 1U);
    EXPECT_FALSE(fs::exists(journal_annuler()));
    EXPECT_TRUE(fs::exists(essai.donnees() / "annule.jsonl"));
    EXPECT_NE(essai.journal().find("rangement annulé : 2 gestes défaits"), std::string::npos);

    // Consumed: nothing more to undo, at every later call.
    EXPECT_EQ(annuler(essai.appli), Resultat<std::uint64_t>(Echec("Rien à annuler.")));
    EXPECT_EQ(annuler(essai.appli), Resultat<std::uint64_t>(Echec("Rien à annuler.")));

    // A new A made meanwhile: the older gesture is passed over, nothing is overwritten.
    ASSERT_TRUE(deplacer_et_noter(essai.appli, tmp / "A", tmp / "B", LIBRE));
    // The undo journal now holds A to B, then B to C. Undoing takes C back to B, finds A occupied
    // and stops counting at 1, so the project ends in B.
    ASSERT_TRUE(deplacer_et_noter(essai.appli, tmp / "B", tmp / "C", LIBRE));
    tmp.ecrire("A/nouveau.wav", "n");
    EXPECT_EQ(annuler(essai.appli), Resultat<std::uint64_t>(1));
    EXPECT_EQ(soutien::DossierTemporaire::lire(tmp / "B/a.als"), "a");
    EXPECT_FALSE(fs::exists(tmp / "A/a.als"));
    EXPECT_EQ(soutien::DossierTemporaire::lire(tmp / "A/nouveau.wav"), "n");
}

// A folder whose name is not UTF-8 is moved back to its own bytes, its registry link with it.
TEST_F(Annulation, UnNomQuiNEstPasDeLUtf8RevientASesOctets) {
    // The byte E9 followed by a plain t is not valid UTF-8, so the name cannot go into JSON as it
    // stands.
    const fs::path a = tmp / fs::path(std::string("Proj\xE9t"));
    tmp.ecrire(a / "a.als", "a");
    registre::lier_dossier(essai.appli, a, "p1");
    ASSERT_TRUE(deplacer_et_noter(essai.appli, a, tmp / fs::path(std::string("Rang\xE9")), LIBRE));
    // The stray byte is written as an escaped NUL followed by its two hex digits. A file name
    // cannot contain NUL, so the mark cannot be mistaken for part of a real name.
    EXPECT_NE(soutien::DossierTemporaire::lire(journal_annuler()).find("Proj\\u0000e9t"),
              std::string::npos);
    EXPECT_EQ(annuler(essai.appli), Resultat<std::uint64_t>(1));
    EXPECT_EQ(soutien::DossierTemporaire::lire(a / "a.als"), "a");
    EXPECT_EQ(registre::lire(essai.appli)->projets.count(registre::cle_de(a)), 1U);
}

TEST_F(Annulation, UnGesteDeCorbeilleNeCompteQueSiLeDossierEstRefait) {
    tmp.ecrire("fichier", "f");
    // Neither parent nor folder exists, so undoing has to make both. The gestures are noted
    // directly, without using a trash.
    noter_geste(essai.appli, Geste{.de = {}, .vers = {}, .corbeille = tmp / "Vide/Sous"});
    // Here the parent is a regular file, so the folder cannot be made and the gesture is not
    // counted.
    noter_geste(essai.appli, Geste{.de = {}, .vers = {}, .corbeille = tmp / "fichier/Sous"});
    // Lines that are no gesture are passed over.
    std::ofstream(journal_annuler(), std::ios::app) << "pas du json\r\n{\"autre\":1}\n";
    EXPECT_EQ(annuler(essai.appli), Resultat<std::uint64_t>(1));
    EXPECT_TRUE(fs::is_directory(tmp / "Vide/Sous"));
}

TEST_F(Annulation, JamaisParDessusMemeQuandLaCibleApparaitJusteAvant) {
    // A move must refuse any existing target, even an empty folder, which a plain POSIX rename of
    // a folder would silently replace. The late cases create the target after the first checks, so
    // those checks alone are not enough to pass.
    struct Cas {
        std::string nom;
        std::function<void(const fs::path&)> avant;       // makes the target before the checks
        std::function<void(const fs::path&)> juste_avant; // ... or just before the rename
    };
    const auto dossier_vide = [](const fs::path& p) { fs::create_directories(p); };
    const auto fichier = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "garde";
    };
    const std::vector<Cas> cas = {
        {"dossier vide", dossier_vide, {}},
        {"fichier", fichier, {}},
        {"dossier vide juste avant", {}, dossier_vide},
        {"fichier juste avant", {}, fichier},
    };
    for (const auto& c : cas) {
        const fs::path source = tmp / c.nom / "Song";
        const fs::path cible = tmp / c.nom / "Rangé/Song";
        tmp.ecrire(fs::path(c.nom) / "Song/a.als", "a");
        if (c.avant) {
            c.avant(cible);
        }
        // Empty for the first two cases, which leaves no hook. The hook is not tied to this
        // application, so it is cleared right after the move; otherwise it would run during later
        // moves.
        avant_deplacement_pour_essai(c.juste_avant);
        const auto fait = deplacer_et_noter(essai.appli, source, cible, LIBRE);
        avant_deplacement_pour_essai({});
        EXPECT_FALSE(fait) << c.nom;
        EXPECT_EQ(soutien::DossierTemporaire::lire(source / "a.als"), "a") << c.nom;
        // A file must keep its text, and a folder must still be empty, which shows the source was
        // not moved inside it.
        if (fs::is_regular_file(cible)) {
            EXPECT_EQ(soutien::DossierTemporaire::lire(cible), "garde") << c.nom;
        } else {
            EXPECT_TRUE(fs::is_empty(cible)) << c.nom;
        }
    }
    // None of the four refused moves may leave a gesture, or a later undo would act on a move that
    // never took place.
    EXPECT_FALSE(fs::exists(journal_annuler()));
}

// Puts a test trash in place of the platform's. The test keeps its own pointer to make the trash
// refuse and to read what it received. corbeille must stay declared before pose, whose initializer
// reads it.
struct Corbeille : Annulation {
    std::shared_ptr<plateforme::essai::CorbeilleEssai> corbeille =
        std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
    plateforme::PoseRemplacements pose{[this] {
        plateforme::Remplacements r;
        r.corbeille = corbeille;
        return r;
    }()};
};

TEST_F(Corbeille, LesFichiersSystemeEtLesDossiersVidesNeComptentPas) {
    tmp.ecrire("Vide/.DS_Store", "x");
    tmp.ecrire("Vide/._a.wav", "x");
    fs::create_directories(tmp / "Vide/Sous/Sous");
    registre::lier_dossier(essai.appli, tmp / "Vide", "p1");
    EXPECT_EQ(compter_fichiers(tmp / "Vide"), 0U);
    // Empty means a count of 0, not a bare folder: the system files and nested empty folders go to
    // the trash along with it.
    EXPECT_TRUE(jeter_si_vide(essai.appli, tmp / "Vide"));
    EXPECT_FALSE(fs::exists(tmp / "Vide"));
    EXPECT_EQ(registre::lire(essai.appli)->projets.count((tmp / "Vide").string()), 0U);
    // A trash gesture has a single key; the empty de and vers are not written.
    EXPECT_EQ(soutien::DossierTemporaire::lire(journal_annuler()),
              "{\"corbeille\":\"" + (tmp / "Vide").string() + "\"}\n");

    // A link to a folder is content: it counts and the folder stays.
    fs::create_directories(tmp / "Lien");
    // The count of 1 is the link itself, which is not followed.
    fs::create_directory_symlink(tmp / "corbeille", tmp / "Lien/vers");
    tmp.ecrire("Plein/Sous/kick.wav", "k");
    EXPECT_EQ(compter_fichiers(tmp / "Lien"), 1U);
    EXPECT_EQ(compter_fichiers(tmp / "Plein"), 1U);
    EXPECT_FALSE(jeter_si_vide(essai.appli, tmp / "Lien"));
    EXPECT_TRUE(fs::exists(tmp / "Lien"));

    // A refusal of the trash leaves the folder: nothing is deleted instead.
    corbeille->refuser(plateforme::EchecCorbeille{15, "not supported"});
    fs::create_directories(tmp / "Refuse");
    EXPECT_FALSE(jeter_si_vide(essai.appli, tmp / "Refuse"));
    EXPECT_TRUE(fs::is_directory(tmp / "Refuse"));
    // Still only Vide: the refused folder was not received.
    EXPECT_EQ(corbeille->jetes().size(), 1U);

    // Undo brings the empty folder back.
    EXPECT_EQ(annuler(essai.appli), Resultat<std::uint64_t>(1));
    // The undo counted 1 because the refused folder left no line in the journal.
    EXPECT_TRUE(fs::is_directory(tmp / "Vide"));
}

// Built on Annulation rather than Corbeille, so no test trash is installed. XDG_DATA_HOME must be
// set before the call, since the desktop trash lives in Trash/files under it; otherwise the folder
// would land in the user's own trash.
TEST_F(Annulation, LaVraieCorbeilleSousUnXdgDataHomeTemporaire) {
    soutien::Environnement env;
    env.poser("XDG_DATA_HOME", (tmp / "donnees").c_str());
    fs::create_directories(tmp / "donnees");
    fs::create_directories(tmp / "Vide/Sous");
    ASSERT_TRUE(jeter_si_vide(essai.appli, tmp / "Vide"));
    EXPECT_FALSE(fs::exists(tmp / "Vide"));
    EXPECT_TRUE(fs::is_directory(tmp / "donnees/Trash/files/Vide/Sous"));
}

TEST(PassagesDuRangement, LesDossiersQuiMenentAuxProjets) {
    soutien::AppliEssai essai;
    soutien::DossierTemporaire tmp;
    const fs::path suivi = tmp / "suivi";
    fs::create_directories(suivi / "En cours/Albums/Song");
    fs::create_directories(suivi / "Vrac/Demo");
    registre::lier_dossier(essai.appli, suivi / "En cours/Albums/Song", "p1");
    registre::lier_dossier(essai.appli, suivi / "Vrac/Demo", "p2");
    registre::lier_dossier(essai.appli, suivi / "Parti/Loin", "p3"); // no folder on disk
    registre::lier_dossier(essai.appli, tmp / "ailleurs/X", "p4");   // elsewhere
    // Expected are the folders strictly between suivi and each project, without suivi or the
    // project itself. En cours/Albums/Song gives En cours and En cours/Albums, Vrac/Demo gives
    // Vrac, and the last two links give nothing.
    EXPECT_EQ(dossiers_de_passage(essai.appli, suivi),
              (std::set<fs::path>{suivi / "En cours", suivi / "En cours/Albums", suivi / "Vrac"}));
}

} // namespace
} // namespace velk::rangement
