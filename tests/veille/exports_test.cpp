// Which files the export filing takes, and which project counts as open in Live.

#include "veille/exports.hpp"

#include <gtest/gtest.h>

#include "activites/lecture_reprise.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "plateforme/remplacements.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"

namespace velk::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The mirror of these tests: the open project sits one level below the root /musique/Activite, and
// both constants are plain paths, since the rules read the path text and no such folder needs to
// exist on disk.
const fs::path MAISON = "/home/ana";
const fs::path PROJET = "/musique/Activite/Mix";
// Three roots, the last one under the home folder. A path below one of them but outside PROJET is
// refused as another project's, which the Autre, Voisin and VELK rows of the table check one root
// at a time.
const std::vector<fs::path> RACINES = {"/musique/Activite", "/musique/Autre", MAISON / "VELK"};

// A file counts when it lies directly in one of these folders: Downloads/Mix.wav is taken, while
// Downloads/rangé/Mix.wav, one level deeper, is refused as outside them.
std::vector<fs::path> exports_de_la_maison() {
    return {MAISON / "Desktop", MAISON / "Music", MAISON / "Documents", MAISON / "Downloads"};
}

// Walks one table through raison_de_refus, which answers with the reason for a refusal or with
// nothing when the file is taken. The rows compare the exact French text, so rewording a reason
// breaks this test.
TEST(Exports, RaisonsDeRefus) {
    // Left empty on purpose: no reason to refuse means the file is taken, and the table reads
    // better with a name for it.
    const std::optional<std::string_view> pris;
    // Some rows pin the order of the rules. The name ".wav" has no extension for std::filesystem,
    // yet the answer is the hidden-file reason and not "ni audio ni vidéo", so the name is judged
    // before the type. In the export folders the project name must stand as a word of its own, in
    // either case: "MIX master" cites Mix, "mixtape ami" does not.
    const struct {
        fs::path chemin;
        std::optional<std::string_view> raison;
    } cas[] = {
        {PROJET / "Mix.WAV", pris},
        {PROJET / ".wav", "fichier caché ou de travail"},
        {PROJET / "AbletonTmp-1.wav", "fichier caché ou de travail"},
        {PROJET / "Mix", "ni audio ni vidéo"},
        {PROJET / "clip.m4a", "ni audio ni vidéo"},
        {PROJET / "Exports/Mix v2.wav", "dossier du logiciel ou déjà dans Exports"},
        {PROJET / "EXPORTS/Mix v2.wav", "dossier du logiciel ou déjà dans Exports"},
        {PROJET / "Samples/Processed/Mix.wav", "dossier du logiciel ou déjà dans Exports"},
        {PROJET / "Renders/Mix.wav", pris},
        {"/musique/activite/mix/Prise.mov", pris}, // the project folder in other letters
        {MAISON / "Downloads/Mix.wav", pris},
        {MAISON / "Downloads/Mix 2.wav", pris},
        {MAISON / "Desktop/MIX master.mp3", pris},
        {MAISON / "Downloads/mixtape ami.mp3", "son nom ne cite pas le projet ouvert"},
        {MAISON / "Downloads/Autre.wav", "son nom ne cite pas le projet ouvert"},
        {MAISON / "Downloads/rangé/Mix.wav", "hors des dossiers d'export"},
        {"/tmp/Mix.wav", "hors des dossiers d'export"},
        {"/musique/Autre/Projet/Mix.wav", "dans le dossier d'un autre projet"},
        {"/musique/Activite/Voisin/Mix.wav", "dans le dossier d'un autre projet"},
        {MAISON / "VELK/Label/Mix.wav", "dans le dossier d'un autre projet"},
    };
    for (const auto& c : cas) {
        // The path is streamed so that a failing row can be told from the others, which share this
        // one line.
        EXPECT_EQ(raison_de_refus(c.chemin, PROJET, exports_de_la_maison(), RACINES), c.raison)
            << c.chemin;
    }
    // A project whose name leaves no key takes nothing from the export folders.
    EXPECT_EQ(raison_de_refus(MAISON / "Downloads/Mix.wav", "/musique/Activite/!!!",
                              exports_de_la_maison(), RACINES),
              "son nom ne cite pas le projet ouvert");
}

// The two helpers treat letter case differently: dans_exports folds it itself, while
// dossier_du_logiciel expects a name already in lower case.
TEST(Exports, DansExportsEtDossiersDuLogiciel) {
    EXPECT_TRUE(dans_exports("/p/Exports/a.wav"));
    EXPECT_TRUE(dans_exports("/p/eXPORTS/a.wav"));
    EXPECT_FALSE(dans_exports("/p/Export/a.wav"));
    // The direct parent decides. Here it is "v1", so an Exports folder further up does not count.
    EXPECT_FALSE(dans_exports("/p/Exports/v1/a.wav"));
    // A bare file name has no parent folder to compare, and the answer is simply no.
    EXPECT_FALSE(dans_exports("a.wav"));
    EXPECT_TRUE(dossier_du_logiciel("exports"));
    EXPECT_TRUE(dossier_du_logiciel("backup"));
    EXPECT_FALSE(dossier_du_logiciel("Exports")); // the caller lower-cases
    EXPECT_FALSE(dossier_du_logiciel("renders"));
}

// Checks how choisir_projet picks among folders that hold the set: registry folders filtered by
// the mirror roots, and links given in the last argument, which need no root.
TEST(Exports, ProjetDuSetOuvert) {
    using P = std::vector<std::pair<std::string, std::string>>;
    // The set lies under both /M/Studio and /M/Studio/Projet A, so both qualify and depth has to
    // decide.
    const fs::path set = "/M/Studio/Projet A/Projet A.als";
    const std::vector<fs::path> racines = {"/M/Studio"};
    // The deeper folder, whatever the order.
    EXPECT_EQ(choisir_projet(set, P{{"/M/Studio/Projet A", "a"}, {"/M/Studio", "s"}}, racines, {}),
              (ProjetOuvert{"/M/Studio/Projet A", "a"}));
    // The same two folders in reverse order: a version that kept the first or the last match would
    // fail one of the two checks.
    EXPECT_EQ(choisir_projet(set, P{{"/M/Studio", "s"}, {"/M/Studio/Projet A", "a"}}, racines, {}),
              (ProjetOuvert{"/M/Studio/Projet A", "a"}));
    // A registry folder outside every mirror root is never chosen; a link to it is.
    EXPECT_EQ(choisir_projet(set, P{{"/M/Studio/Projet A", "a"}}, {"/Ailleurs"}, {}), std::nullopt);
    // With no root at all the registry entry "a" drops out, and the link "l" on the same folder is
    // still chosen.
    EXPECT_EQ(
        choisir_projet(set, P{{"/M/Studio/Projet A", "a"}}, {}, P{{"/M/Studio/Projet A", "l"}}),
        (ProjetOuvert{"/M/Studio/Projet A", "l"}));
    // A link wins a tie; a shallower link does not.
    EXPECT_EQ(choisir_projet(set, P{{"/M/Studio/Projet A", "a"}}, racines,
                             P{{"/M/Studio/Projet A/", "l"}}),
              (ProjetOuvert{"/M/Studio/Projet A/", "l"}));
    // /M also holds the set but is shallower than Projet A, so being a link does not help it.
    EXPECT_EQ(choisir_projet(set, P{{"/M/Studio/Projet A", "a"}}, racines, P{{"/M", "l"}}),
              (ProjetOuvert{"/M/Studio/Projet A", "a"}));
    // Letter case tolerated.
    EXPECT_EQ(choisir_projet(set, P{{"/m/studio/projet a", "a"}}, racines, {}),
              (ProjetOuvert{"/m/studio/projet a", "a"}));
    // No folder holds the set.
    EXPECT_EQ(
        choisir_projet("/M/Studio/Projet B/B.als", P{{"/M/Studio/Projet A", "a"}}, racines, {}),
        std::nullopt);
}

// A mirror with one registered project and a scripted answer to "which set is open". The clock is
// declared first, so it is built before the application and destroyed after it; racine and projet
// are built from tmp and must stay below it.
struct Ouvert : ::testing::Test {
    socle::horloge::Manuelle manuelle;
    soutien::DossierTemporaire tmp;
    soutien::Environnement env;
    soutien::AppliEssai essai;
    fs::path racine = tmp / "Activite";
    fs::path projet = tmp / "Activite/Mix";
    // Counts how often the open set was really looked up, which is how the tests tell a kept
    // answer from a fresh one.
    int sondes = 0;
    // What the next lookup will return. Tests change it midway to open or close a set.
    std::optional<fs::path> set = tmp / "Activite/Mix/Mix.als";

    void SetUp() override {
        // HOME points into the temporary folder, so the export folders are looked for under
        // tmp/maison and not in the home of whoever runs the tests.
        env.poser("HOME", (tmp / "maison").c_str());
        fs::create_directories(projet);
        miroir::EtatMiroir etat;
        etat.org = "org-1";
        etat.racine = racine.string();
        miroir::enregistrer_etat(essai.appli, etat);
        const auto vu = registre::lire(essai.appli);
        // A copy is edited while vu keeps the registry as it was read, because fusionner takes
        // both the state read and the state wanted.
        registre::Registre r = *vu;
        r.projets[projet.string()] = "p-1";
        registre::fusionner(essai.appli, vu, std::move(r));
        Essai reglage;
        // The lambda captures the fixture and not a value, so a later change of set is seen by the
        // next lookup.
        reglage.set_ouvert = [this] {
            ++sondes;
            return set;
        };
        regler_pour_essai(essai.appli, reglage);
    }
};

TEST_F(Ouvert, LaReponseServiraCinqSecondes) {
    EXPECT_EQ(projet_du_set_ouvert(essai.appli), (ProjetOuvert{projet, "p-1"}));
    // The set closes while the answer is kept: at 4999 ms the old project is still returned with
    // one lookup, and at 5000 ms a second lookup finds nothing.
    set.reset();
    manuelle.avancer(4999ms);
    EXPECT_EQ(projet_du_set_ouvert(essai.appli), (ProjetOuvert{projet, "p-1"}));
    EXPECT_EQ(sondes, 1);
    manuelle.avancer(1ms);
    EXPECT_EQ(projet_du_set_ouvert(essai.appli), std::nullopt);
    EXPECT_EQ(sondes, 2);
    // Nothing is kept like anything else.
    set = projet / "Mix.als";
    // At 4 s the absence is still the kept answer, although a set is open again; the count stays
    // at two.
    manuelle.avancer(4s);
    EXPECT_EQ(projet_du_set_ouvert(essai.appli), std::nullopt);
    EXPECT_EQ(sondes, 2);
}

TEST(ExportsSansLive, RienNEstOuvert) {
    // Live has no build here: the process list never names it.
    plateforme::Remplacements r;
    // A readable list without Live in it. No set_ouvert is installed in this test, so the answer
    // comes from the ordinary search.
    r.noms_de_processus = [] { return std::optional<std::vector<std::string>>({"bash"}); };
    plateforme::PoseRemplacements pose(std::move(r));
    soutien::AppliEssai essai;
    EXPECT_EQ(projet_du_set_ouvert(essai.appli), std::nullopt);
}

// Runs the refusal rules through the application, with the project taken from the open set, then
// the two exceptions that override them: files being filed and files just written by a download.
TEST_F(Ouvert, EstCandidat) {
    const fs::path downloads = tmp / "maison/Downloads";
    EXPECT_TRUE(est_candidat(essai.appli, projet / "Mix.wav"));
    EXPECT_TRUE(est_candidat(essai.appli, downloads / "Mix 2.mp3"));
    EXPECT_TRUE(est_candidat(essai.appli, projet / "Renders/Mix.wav"));
    EXPECT_FALSE(est_candidat(essai.appli, projet / "Mix.als"));
    EXPECT_FALSE(est_candidat(essai.appli, projet / "Exports/Mix v1.wav"));
    EXPECT_FALSE(est_candidat(essai.appli, downloads / "mixtape ami.mp3"));
    EXPECT_FALSE(est_candidat(essai.appli, racine / "Voisin/Mix.wav"));

    // Being filed: taken whatever the rules say, until the filing lets it go.
    const fs::path ailleurs = "/tmp/Mix.wav";
    EXPECT_TRUE(ajouter_en_cours(essai.appli, ailleurs));
    // Spelled with a double slash it is the same path, so it is already there and the second call
    // says no.
    EXPECT_FALSE(ajouter_en_cours(essai.appli, "/tmp//Mix.wav"));
    EXPECT_TRUE(est_candidat(essai.appli, ailleurs));
    retirer_en_cours(essai.appli, ailleurs);
    // Once withdrawn, the path is judged by the rules again, and /tmp is no export folder.
    EXPECT_FALSE(est_candidat(essai.appli, ailleurs));

    // Just written by a download, in any letter case.
    activite::retenir_pose(projet / "mix.WAV");
    EXPECT_FALSE(est_candidat(essai.appli, projet / "Mix.wav"));
    EXPECT_FALSE(vu_recemment(projet)); // a recorded file holds no folder
    // A recorded file is remembered for less than 600 s: still known at 599 s, forgotten at 600 s.
    manuelle.avancer(599s);
    EXPECT_TRUE(vu_recemment(projet / "Mix.wav"));
    manuelle.avancer(1s);
    EXPECT_FALSE(vu_recemment(projet / "Mix.wav"));

    // No set open.
    set.reset();
    manuelle.avancer(5s);
    // The refusal comes from the closed set: the download record ran out at 600 s, and the last
    // lookup is more than five seconds old.
    EXPECT_FALSE(est_candidat(essai.appli, projet / "Mix.wav"));
}

// A file already in the project folder keeps its place, and one from elsewhere gets a free name in
// it. Mix.wav is the one file that exists, so it is the one name that can collide.
TEST(Exports, PlaceDansDossier) {
    soutien::DossierTemporaire tmp;
    tmp.ecrire("Mix/Mix.wav", "a");
    const auto dossier = tmp / "Mix";
    EXPECT_EQ(place_dans_dossier(dossier, dossier / "Renders/x.wav"), dossier / "Renders/x.wav");
    // The folder is recognised in other letters, and the path comes back as it was given.
    EXPECT_EQ(place_dans_dossier(dossier, tmp / "mix/y.wav"), tmp / "mix/y.wav");
    // Mix.wav is taken in the project folder, so the number goes before the extension.
    EXPECT_EQ(place_dans_dossier(dossier, tmp / "Downloads/Mix.wav"), dossier / "Mix (2).wav");
    EXPECT_EQ(place_dans_dossier(dossier, tmp / "Downloads/Autre.wav"), dossier / "Autre.wav");
}

} // namespace
} // namespace velk::exports
