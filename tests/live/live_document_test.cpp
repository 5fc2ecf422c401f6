/*
 * Checks how the program decides which set Live has open, and whether a folder is therefore in
 * use. document_en_cours looks for Live among the processes, then for the last loaded set in the
 * newest log, and answers Absent, Inconnu or Ouvert. etat_live joins that answer to the files held
 * open and the sessions launched from here, and ouvert_dans tests a folder against all three.
 * Doubt counts as open: with Inconnu, any folder tested is reported in use.
 */
#include "live/live.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "plateforme/remplacements.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/fichier_tenu.hpp"

namespace velk::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Noms = std::optional<std::vector<std::string>>;

// The process list of the double, and a temporary home holding Live's preference folders.
struct Maison {
    // Read through the captured this at each call, not copied, so a test can change the list after
    // building the object. For the same reason a Maison must stay where it was built.
    Noms noms = std::vector<std::string>{"bash", "Live"};
    plateforme::PoseRemplacements pose{[this] {
        plateforme::Remplacements r;
        r.noms_de_processus = [this] { return noms; };
        return r;
    }()};
    soutien::DossierTemporaire dossier;

    fs::path journal(const std::string& version, const std::string& contenu,
                     fs::file_time_type::duration age = {}) {
        const auto chemin =
            dossier.ecrire(fs::path("Library/Preferences/Ableton") / version / "Log.txt", contenu);
        // Sets the age explicitly, since logs written within one test would otherwise have nearly
        // equal times. The base is one hour ago, so an age of 2h gives a log three hours old, and
        // -30min gives one half an hour old, still in the past.
        fs::last_write_time(chemin, fs::file_time_type::clock::now() - 1h - age);
        return chemin;
    }
    DocumentLive document() const { return document_en_cours(dossier.chemin()); }
};

const std::string CHANSON = "/Users/a/Music/Song Project/Song.als";

TEST(DocumentLive, LeDernierSetChargeHorsModeles) {
    Maison m;
    // Only the first of the three markers counts: the second has no closing quote on its line, and
    // the third is Live's default set, a template. The line endings are mixed on purpose, and the
    // \r must not end up in the path.
    m.journal("Live 11.3", "2024-01-01T10:00:00: info: Loading document \"" + CHANSON +
                               "\"\r\n"
                               "sans guillemet final: Loading document \"/x/y.als\n"
                               "info: Loading document \"/Users/a/Music/Ableton/User "
                               "Library/Defaults/Default Live Set.als\"\r\n"
                               "autre ligne\n");
    EXPECT_EQ(m.document(), DocumentLive(Ouvert{CHANSON}));

    // The most recently written log wins, whatever the folders' names.
    m.journal("Live 12.0", "Loading document \"/b/Neuf.als\"\n", 2h);
    m.journal("Live 10.1", "Loading document \"/c/Ancien.als\"\n", 4h);
    // Live 11.3 was written one hour ago, 12.0 three hours ago and 10.1 five hours ago, so 11.3
    // still wins over the higher version number.
    EXPECT_EQ(m.document(), DocumentLive(Ouvert{CHANSON}));
    m.journal("Live 12.0", "Loading document \"/b/Neuf.als\"\n", -30min);
    EXPECT_EQ(m.document(), DocumentLive(Ouvert{"/b/Neuf.als"}));
}

TEST(DocumentLive, CeQuiNePeutSeLireDonneInconnuOuAbsent) {
    {
        Maison m; // no preference folder
        EXPECT_EQ(m.document(), DocumentLive(Inconnu{}));
        fs::create_directories(m.dossier / "Library/Preferences/Ableton/Live 12");
        EXPECT_EQ(m.document(), DocumentLive(Inconnu{})); // no Log.txt
        // A folder named Log.txt is no log.
        fs::create_directories(m.dossier / "Library/Preferences/Ableton/Live 12/Log.txt");
        EXPECT_EQ(m.document(), DocumentLive(Inconnu{}));
        // With no home folder there is no log to look for, which is Inconnu and not Absent, as m
        // still lists Live as running.
        EXPECT_EQ(document_en_cours(std::nullopt), DocumentLive(Inconnu{}));
    }
    {
        // 3 MB whose only marker lies in the first megabyte: only the tail is read.
        Maison m;
        std::string contenu = "Loading document \"/a/Debut.als\"\n";
        // The marker is followed by 3,000,001 bytes, well beyond the 1,048,576 of the last MiB.
        contenu += std::string(3'000'000, 'x') + "\n";
        m.journal("Live 12", contenu);
        EXPECT_EQ(m.document(), DocumentLive(Inconnu{}));
        // The marker just inside the last MiB is found.
        m.journal("Live 12", std::string(2'000'000, 'x') + "\nLoading document \"/a/Fin.als\"\n" +
                                 std::string(1'000'000, 'y'));
        // The marker's line is 30 bytes long and 1,000,000 bytes follow it, so it starts 1,000,030
        // bytes from the end, inside the last 1,048,576.
        EXPECT_EQ(m.document(), DocumentLive(Ouvert{"/a/Fin.als"}));
    }
    // An unreadable list, an empty one and names that only resemble "Live" all mean Absent,
    // although a valid log is there: the process name is compared whole, with its spaces.
    for (const Noms& noms : {Noms(), Noms(std::vector<std::string>{}),
                             Noms(std::vector<std::string>{" Live", "Live 12", "Ableton Live"})}) {
        Maison m;
        m.noms = noms;
        m.journal("Live 12", "Loading document \"" + CHANSON + "\"\n");
        EXPECT_EQ(m.document(), DocumentLive(Absent{}));
        EXPECT_FALSE(ouvert_dans(etat_live(m.dossier.chemin()), "/Users/a/Music/Song Project"));
    }
}

TEST(DocumentLive, OuvertDansSelonLEtat) {
    const fs::path projet = "/Users/a/Music/Song Project";
    // The three parts of EtatLive are the files held open, the document and the launched sessions;
    // each case fills in just one of them.
    EXPECT_FALSE(ouvert_dans(EtatLive{{}, Absent{}, {}}, projet));
    EXPECT_TRUE(ouvert_dans(EtatLive{{}, Inconnu{}, {}}, projet));
    EXPECT_TRUE(ouvert_dans(EtatLive{{}, Inconnu{}, {}}, "/ailleurs"));
    EXPECT_TRUE(ouvert_dans(EtatLive{{}, Ouvert{CHANSON}, {}}, projet));
    EXPECT_FALSE(ouvert_dans(EtatLive{{}, Ouvert{CHANSON}, {}}, "/Users/a/Music/Other"));
    EXPECT_TRUE(ouvert_dans(EtatLive{{"/b/x.als"}, Absent{}, {}}, "/b"));
    // "/b/x" is a prefix of the text "/b/x.als" but not a folder above it, so paths must be
    // compared by whole components.
    EXPECT_FALSE(ouvert_dans(EtatLive{{"/b/x.als"}, Absent{}, {}}, "/b/x"));
    // A session started here: its folder, what holds it and what lies in it are open.
    const EtatLive lance{{}, Absent{}, {"/b/Projet"}};
    EXPECT_TRUE(ouvert_dans(lance, "/b"));
    EXPECT_TRUE(ouvert_dans(lance, "/b/projet"));
    EXPECT_TRUE(ouvert_dans(lance, "/b/Projet/Samples"));
    EXPECT_FALSE(ouvert_dans(lance, "/b/Autre"));
    // On this system the processes cannot be listed: Live never holds anything back.
    EXPECT_EQ(document_en_cours(), DocumentLive(Absent{}));
    EXPECT_FALSE(ouvert_dans(fs::path("/nulle part/que personne ne tient")));
}

TEST(DocumentLive, UnFichierTenuOuUneSessionLanceeTantQueSonProgrammeTourne) {
    soutien::DossierTemporaire tmp;
    tmp.ecrire("Tenu/Samples/kick.wav", "k");
    tmp.ecrire("Lance/Lance.als", "s");
    // The temporary folder may be reached through a symbolic link; the resolved form lets it
    // compare equal to paths reported by the system.
    const fs::path tenu = fs::weakly_canonical(tmp / "Tenu");
    const fs::path lance = fs::weakly_canonical(tmp / "Lance");
    {
        soutien::FichierTenu fichier(tenu / "Samples/kick.wav");
        soutien::FichierTenu programme(lance / "Lance.als");
        // The launch is tied to the process id, so it counts only as long as that program runs.
        noter_lancement(programme.pid(), lance / "Lance.als");
        const auto etat = etat_live();
        EXPECT_TRUE(ouvert_dans(etat, tenu));
        EXPECT_TRUE(ouvert_dans(etat, tenu / "Samples"));
        // A held file opens just the folders above it, so a sibling stays free. A launched session
        // also opens what lies inside its folder: Lance/Samples is in use below, though no held
        // file is in it.
        EXPECT_FALSE(ouvert_dans(etat, tenu / "Autre"));
        EXPECT_TRUE(ouvert_dans(etat, lance));
        EXPECT_TRUE(ouvert_dans(etat, lance / "Samples"));
    }
    // Both programs ended.
    const auto etat = etat_live();
    EXPECT_FALSE(ouvert_dans(etat, tenu));
    EXPECT_FALSE(ouvert_dans(etat, lance));
    // The launch noted above is gone from the state once its process has ended, without any call
    // to withdraw it.
    EXPECT_TRUE(etat.lances.empty());
}

TEST(DocumentLive, CheminSous) {
    struct Cas {
        fs::path chemin;
        fs::path dossier;
        bool sous;
    };
    // Case is ignored and a hyphen equals a space, so "Mon-Song" lies under "mon song"; doubled or
    // trailing slashes change nothing. "Song2" is not under "Song", a parent is not under its
    // child, an empty folder holds nothing, and a relative path is never under the absolute one
    // given.
    const std::vector<Cas> cas = {
        {"/Projets/Song", "/Projets/Song", true},
        {"/Projets/Mon-Song/Song.als", "/projets/mon song", true},
        {"/Projets/Song2", "/Projets/Song", false},
        {"/Projets/Song", "/Projets/Song/", true},
        {"/Projets//Song/x.als", "/Projets/Song", true},
        {"/Projets/Song", "", false},
        {"/Projets", "/Projets/Song", false},
        {"Projets/Song", "/Projets", false},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(chemin_sous(c.chemin, c.dossier), c.sous) << c.chemin << " " << c.dossier;
    }
}

} // namespace
} // namespace velk::live
