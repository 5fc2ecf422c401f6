/*
 * Checks how a folder tree is sorted into projects, audio files and measured session folders. The
 * tests build small trees in a temporary folder and compare whole result lists, so order counts as
 * much as content. File contents matter only for their length, which the size checks add up. One
 * test installs a process-wide predicate that makes chosen folders unreadable, and the fixture
 * removes it afterwards.
 */
#include "etat/inventaire.hpp"

#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velk::inventaire {
namespace {

using std::filesystem::path;

class Inventaire : public ::testing::Test {
protected:
    // The predicate outlives the test that sets it and may capture the fixture by reference, so it
    // has to be cleared here, before `tmp` goes away.
    ~Inventaire() override { refuser_pour_essai({}); }

    path ecrire(const std::string& relatif, const std::string& contenu = "son") {
        return tmp.ecrire(relatif, contenu);
    }
    path dossier(const std::string& relatif) {
        std::filesystem::create_directories(tmp / relatif);
        return tmp / relatif;
    }
    std::vector<DossierProjet> projets() { return lister_dossiers(tmp.chemin()); }
    DossierProjet projet(const std::string& relatif, std::optional<std::string> artiste) {
        return {tmp / relatif, std::move(artiste)};
    }

    soutien::DossierTemporaire tmp;
};

TEST_F(Inventaire, RacineAvecUnSonDirect) {
    ecrire("a.wav");
    ecrire("Chanson/b.wav");
    // One sound directly in the root makes the root the single project, without an artist;
    // "Chanson" is then not listed apart.
    EXPECT_EQ(projets(), (std::vector{DossierProjet{tmp.chemin(), std::nullopt}}));
}

TEST_F(Inventaire, ArtistesEtDossierTransparent) {
    ecrire("Artiste A/Chanson 1/voix.wav");
    ecrire("Artistes/Artiste B/Chanson 2/voix.wav");
    // "Artistes" is passed through: the artist of "Chanson 2" is the folder below it, "Artiste B".
    EXPECT_EQ(projets(), (std::vector{projet("Artiste A/Chanson 1", "Artiste A"),
                                      projet("Artistes/Artiste B/Chanson 2", "Artiste B")}));
}

TEST_F(Inventaire, SousDossiersGeneriquesOuDates) {
    ecrire("Chanson/Bounces/mix.wav");
    ecrire("Datee/2024-01-15/a.wav");
    ecrire("Album/Titre 1/a.wav");
    ecrire("Album/Titre 2/b.wav");
    ecrire("Vers/Version 2024/a.wav"); // 4 digits: not date-like
    // "Bounces" and "2024-01-15" fold into their parent, which becomes a project without an
    // artist. "Album" holds ordinary subfolders, so these are the projects and it is their artist.
    // The list comes out in path order, not in creation order.
    EXPECT_EQ(projets(),
              (std::vector{projet("Album/Titre 1", "Album"), projet("Album/Titre 2", "Album"),
                           projet("Chanson", std::nullopt), projet("Datee", std::nullopt),
                           projet("Vers/Version 2024", "Vers")}));
}

TEST_F(Inventaire, SessionsEtCompagnons) {
    ecrire("Projet/Projet.ptx", "session");
    ecrire("Projet/Audio Files/a.wav", "12345");
    ecrire("Live/Set.als", "set");
    ecrire("Live/samples/s.wav", "123"); // companion names ignore ASCII case
    ecrire("Logic/Chanson.logicx/Media/x.wav", "1234567");
    const InventaireDossier projet_ptx = classer_dossier(tmp / "Projet");
    EXPECT_TRUE(projet_ptx.dossiers.empty());
    EXPECT_TRUE(projet_ptx.audios.empty()); // session files are not listed
    // 5 is the length of "12345" in the companion folder; the 7 bytes of the .ptx beside it are
    // not added.
    EXPECT_EQ(projet_ptx.sessions, (std::vector{DossierSession{tmp / "Projet/Audio Files", 5}}));

    std::vector<AudioTrouve> audios;
    std::vector<DossierSession> sessions;
    parcourir_sessions(tmp.chemin(), tmp.chemin(), 0, audios, sessions);
    EXPECT_TRUE(audios.empty()); // session folders are measured, never entered
    // For Logic, the .logicx folder is itself the session, and its 7 bytes come from a file one
    // level further down.
    EXPECT_EQ(sessions, (std::vector{DossierSession{tmp / "Live/samples", 3},
                                     DossierSession{tmp / "Logic/Chanson.logicx", 7},
                                     DossierSession{tmp / "Projet/Audio Files", 5}}));
    EXPECT_EQ(projets(), (std::vector{projet("Live", std::nullopt), projet("Logic", std::nullopt),
                                      projet("Projet", std::nullopt)}));
}

TEST_F(Inventaire, ProfondeurBornee) {
    ecrire("1/2/3/4/5/6/a.wav");   // depth 6: found
    ecrire("x/2/3/4/5/6/7/b.wav"); // depth 7: never read
    std::vector<AudioTrouve> audios;
    std::vector<DossierSession> sessions;
    parcourir_sessions(tmp.chemin(), tmp.chemin(), 0, audios, sessions);
    EXPECT_EQ(audios, (std::vector{AudioTrouve{tmp / "1/2/3/4/5/6/a.wav", "1/2/3/4/5/6"}}));
    ecrire("y/2/3/4/5/6/7/8/c.wav");
    // The project is the folder holding the sound and its artist the folder just above, here "5".
    // The trees under "x" and "y" lie too deep and give no project.
    EXPECT_EQ(projets(), (std::vector{projet("1/2/3/4/5/6", "5")}));
}

TEST_F(Inventaire, LiensTubesEtNomsIgnores) {
    ecrire("Chanson/vrai.wav", "1");
    ecrire("Dehors/loin.wav", "22");
    dossier("Chanson/sous");
    std::filesystem::create_symlink(tmp / "Dehors/loin.wav", tmp / "Chanson/lien.wav");
    std::filesystem::create_directory_symlink(tmp / "Dehors", tmp / "Chanson/sous/lien-dossier");
    ASSERT_EQ(::mkfifo((tmp / "Chanson/tube.wav").c_str(), 0600), 0);
    // These three are ignored for their names alone: two begin with a dot, and the numbered
    // "_Corbeille VELK" folder is skipped with its contents.
    ecrire("Chanson/.cache.wav");
    ecrire("Chanson/_Corbeille VELK 2/x.wav");
    ecrire("Chanson/._vrai.wav");

    const InventaireDossier chanson = classer_dossier(tmp / "Chanson");
    EXPECT_EQ(chanson.audios, (std::vector{tmp / "Chanson/vrai.wav"}));
    EXPECT_EQ(chanson.dossiers, (std::vector{tmp / "Chanson/sous"}));

    // Only regular files count, links below the folder are not followed, but a link given as
    // the folder itself is.
    ecrire("Taille/a", "12345");
    std::filesystem::create_symlink(tmp / "Dehors/loin.wav", tmp / "Taille/lien");
    std::filesystem::create_directory_symlink(tmp / "Dehors", tmp / "Taille/lien-dossier");
    ASSERT_EQ(::mkfifo((tmp / "Taille/tube").c_str(), 0600), 0);
    ecrire("Taille/sous/b", "123");
    // 5 bytes of "a" plus 3 of "sous/b". Following the two links would add the 2 bytes of
    // "loin.wav" twice and give 12.
    EXPECT_EQ(taille_dossier(tmp / "Taille"), 8u);
    std::filesystem::create_directory_symlink(tmp / "Taille", tmp / "vers-taille");
    EXPECT_EQ(taille_dossier(tmp / "vers-taille"), 8u);
    EXPECT_EQ(taille_dossier(tmp / "absent"), 0u);
}

TEST_F(Inventaire, DossierIlliscibleSansArreterLesAutres) {
    ecrire("Album/Titre 1/a.wav");
    ecrire("Album/Titre 2/b.wav");
    ecrire("Album/Titre 3/c.wav", "123");
    ecrire("Session/S.logicx/Sub/x", "1234");
    ecrire("Session/S.logicx/y", "12");
    // Returning true makes a folder unreadable without touching permission bits, which would not
    // stop a test run as root.
    refuser_pour_essai([&](const path& p) {
        return p == tmp / "Album/Titre 2" || p == tmp / "Session/S.logicx/Sub";
    });
    // Only "Titre 2" drops out; "Titre 3", which comes after it, is still found with the same
    // artist.
    EXPECT_EQ(projets(),
              (std::vector{projet("Album/Titre 1", "Album"), projet("Album/Titre 3", "Album"),
                           projet("Session", std::nullopt)}));
    // The size is what could be read: 2 bytes of "y", without the 4 in the refused "Sub".
    EXPECT_EQ(taille_dossier(tmp / "Session/S.logicx"), 2u);
    const InventaireDossier refuse = classer_dossier(tmp / "Album/Titre 2");
    EXPECT_TRUE(refuse.audios.empty() && refuse.dossiers.empty() && refuse.sessions.empty());
}

TEST_F(Inventaire, AudiosAvecLeurDossierRelatif) {
    ecrire("b.wav");
    ecrire("A/B/c.flac");
    ecrire("A/B/a.mp3");
    ecrire("A/notes.txt");
    std::vector<AudioTrouve> audios;
    std::vector<DossierSession> sessions;
    parcourir_sessions(tmp.chemin(), tmp.chemin(), 0, audios, sessions);
    // A folder's own files come before those of its subfolders, and names are sorted: "a.mp3"
    // precedes "c.flac" although it was written later. A file directly in the root has no relative
    // folder, hence nullopt rather than an empty string.
    EXPECT_EQ(audios, (std::vector{AudioTrouve{tmp / "b.wav", std::nullopt},
                                   AudioTrouve{tmp / "A/B/a.mp3", "A/B"},
                                   AudioTrouve{tmp / "A/B/c.flac", "A/B"}}));
}

TEST_F(Inventaire, TailleEtExamenQuelleQueSoitLaLongueurDesNoms) {
    // Long and short names side by side at every level: the size walk reads each name in turn.
    const std::string long_nom(180, 'l');
    ecrire("T/a", "1");
    ecrire("T/" + long_nom, "22");
    ecrire("T/" + long_nom + "-dossier/b", "333");
    ecrire("T/" + long_nom + "-dossier/c/" + long_nom, "4444");
    ecrire("T/d/" + long_nom + "/e", "55555");
    ecrire("T/d/f", "666666");
    // 1 + 2 + 3 + 4 + 5 + 6 bytes: a name skipped or cut short at one level would lower the sum.
    EXPECT_EQ(taille_dossier(tmp / "T"), 21u);

    // By name through the open folder, links followed or not as asked.
    std::filesystem::create_symlink(tmp / "T/a", tmp / "T/lien");
    auto listage = Listage::ouvrir(tmp / "T");
    ASSERT_TRUE(listage);
    std::optional<Entree> lien;
    // The loop reads to the end, so the entry is moved out to be examined once the listing is
    // exhausted; the open folder must still answer then.
    while (auto entree = listage->suivant()) {
        if (entree->nom == "lien") {
            lien = std::move(entree);
        }
    }
    ASSERT_TRUE(lien);
    EXPECT_EQ(lien->genre, Genre::lien);
    // By default the link is followed and the 1-byte target is described; with `non_suivis` the
    // link itself is.
    EXPECT_TRUE(listage->examiner(*lien)->fichier());
    EXPECT_EQ(listage->examiner(*lien)->taille, 1u);
    EXPECT_TRUE(listage->examiner(*lien, plateforme::Liens::non_suivis)->lien());
    // The kind in a hand-made entry is not taken as proof: the lookup goes to disk and reports the
    // missing name.
    EXPECT_EQ(listage->examiner(Entree{"absent", Genre::fichier}).error(),
              std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace velk::inventaire
