// The name filters every folder walk shares, and the listing steps built on them, over one small
// tree.

#include "alertes/desinstaller.hpp"
#include "bibliotheque/bibliotheque.hpp"
#include "etat/inventaire.hpp"
#include "live/logiciels.hpp"
#include "rendus/rendu.hpp"
#include "studio/studio.hpp"
#include "suivi/adoption.hpp"

#include "soutien/dossier_temporaire.hpp"
#include "velk/reglages_construction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace velk {
namespace {

namespace fs = std::filesystem;

// The four filters answer independently, so a name can satisfy several at once. "._Song.als" has a
// session's extension and is also to be ignored: code looking for real sessions has to ask both
// questions.
TEST(FiltresDeParcours, UnNomSelonChaqueFiltre) {
    struct Cas {
        std::string nom;
        bool session;
        bool travail;
        bool ignore;
        bool systeme;
    };
    // Extensions and folder names match in any case, as "Set.ALS" and "FREEZE FILES" show. "als"
    // alone has no extension, "Samples 2" is not a work folder, and "_Corbeille VEL" is too short
    // for the trash prefix. ".cache" is ignored by walks without being a system file.
    const std::vector<Cas> cas = {
        {".DS_Store", false, false, true, true},
        {"._Song.als", true, false, true, true},
        {".localized", false, false, true, true},
        {".cache", false, false, true, false},
        {"Icon\r", false, false, true, true},
        {"Icon", false, false, false, false},
        {"_Corbeille VELK", false, false, true, false},
        {"_CORBEILLE velk (2)", false, false, true, false},
        {"_Corbeille VEL", false, false, false, false},
        {"Thumbs.db", false, false, true, false},
        {"Set.ALS", true, false, false, false},
        {"Beat.FLP", true, false, false, false},
        {"Album.logicx", true, false, false, false},
        {"notes.txt", false, false, false, false},
        {"Song", false, false, false, false},
        {"als", false, false, false, false},
        {"Samples", false, true, false, false},
        {"FREEZE FILES", false, true, false, false},
        {"fades", false, true, false, false},
        {"Media", false, true, false, false}, // a row's own folder, not of the eight
        {"Cache", false, true, true, false},  // Studio One's own folder, skipped by walks
        {"Old Versions", false, true, false, false},
        {"Samples 2", false, false, false, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // The parent folder is the same for every row, so the answers differ by the last name
        // alone. est_fichier_systeme takes that bare name instead of the path.
        const fs::path chemin = fs::path("/musique/Projet") / c.nom;
        EXPECT_EQ(logiciels::est_extension_de_session(chemin), c.session);
        EXPECT_EQ(logiciels::est_dossier_de_travail(chemin), c.travail);
        EXPECT_EQ(logiciels::nom_a_ignorer(chemin), c.ignore);
        EXPECT_EQ(adoption::est_fichier_systeme(c.nom), c.systeme);
    }
    // \xff can't occur in UTF-8: an extension that can't be decoded is simply not a session's, and
    // must not raise an error.
    EXPECT_FALSE(logiciels::est_extension_de_session("/musique/Projet/Set.\xff"));
    EXPECT_FALSE(adoption::est_fichier_systeme(".ds_store"));
}

TEST(FiltresDeParcours, DossierAvecUneSession) {
    soutien::DossierTemporaire tmp;
    // The only .als name in this folder is one to ignore, so the folder must not count as having a
    // session.
    tmp.ecrire("compagnon/._Song.als", "");
    tmp.ecrire("compagnon/notes.txt", "");
    tmp.ecrire("set/Song.als", "");
    fs::create_directories(tmp / "paquet/Album.logicx");
    EXPECT_FALSE(logiciels::dossier_a_une_session(tmp / "compagnon"));
    EXPECT_TRUE(logiciels::dossier_a_une_session(tmp / "set"));
    EXPECT_TRUE(logiciels::dossier_a_une_session(tmp / "paquet")); // a folder named as a session
    EXPECT_FALSE(logiciels::dossier_a_une_session(tmp / "absent"));
    // A path to a file, like a missing one, gives false rather than an error.
    EXPECT_FALSE(logiciels::dossier_a_une_session(tmp / "set/Song.als"));

    // Makes the listing of this one folder fail, as if access were denied. The same folder gave
    // true just above, so false here means that an unreadable folder counts as having no session.
    inventaire::refuser_pour_essai([&](const fs::path& p) { return p == tmp / "set"; });
    EXPECT_FALSE(logiciels::dossier_a_une_session(tmp / "set"));
    // Must be withdrawn before the test ends: the predicate refers to tmp, which is about to be
    // destroyed, and would also affect later tests.
    inventaire::refuser_pour_essai({});
}

// Every entry one listing step gives, sorted (listings keep the system's order).
template <class T>
std::vector<T> tous(const fs::path& dossier,
                    const std::function<std::optional<T>(inventaire::Listage&)>& etape) {
    auto listage = inventaire::Listage::ouvrir(dossier);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. If the folder
    // can't be opened, the loop is skipped and an empty list is returned.
    EXPECT_TRUE(listage);
    std::vector<T> sortie;
    while (listage) {
        // Each call moves the same listing forward to the next entry the step keeps; an empty
        // result means that the end is reached.
        auto suivant = etape(*listage);
        if (!suivant) {
            break;
        }
        sortie.push_back(std::move(*suivant));
    }
    std::sort(sortie.begin(), sortie.end());
    return sortie;
}

struct Listages : ::testing::Test {
    soutien::DossierTemporaire tmp;
    fs::path projet = tmp / "Projet";

    void SetUp() override {
        // Near misses sit beside the names to keep: a companion file, a render, an updated copy, a
        // cookie file in capitals and one without the "_tmp_" part.
        for (const char* nom :
             {"Song.als", "._Song.als", "SONG2.ALS", "VELK Rendu 1.als", "Mix (plugins à jour).als",
              "notes.txt", "fr.velk.desktop.binarycookies_tmp_x",
              "velk-desktop.binarycookies_tmp_a", "VELK-DESKTOP.binarycookies_tmp_a",
              "velk-desktop.binarycookies"}) {
            tmp.ecrire(fs::path("Projet") / nom, "");
        }
        // Built from the configured identifier instead of a literal, so the test follows the
        // build's settings.
        tmp.ecrire(fs::path("Projet") /
                       (std::string(construction::IDENTIFIANT) + ".binarycookies_tmp_1"),
                   "");
        // Folders, links and a set one level down are there to be passed over: a step lists direct
        // entries only, so Export.als must not appear among the project's sets.
        fs::create_directories(projet / "Samples");
        fs::create_directories(projet / ".cache");
        fs::create_directory_symlink(projet / "Samples", projet / "Lien");
        fs::create_symlink(projet / "notes.txt", projet / "Lien fichier");
        tmp.ecrire("Projet/_Exports Mix/Export.als", "");
    }
};

TEST_F(Listages, ChaqueEtapeGardeSesEntrees) {
    using Chemins = std::vector<fs::path>;
    // The render and the "(plugins à jour)" copy are left out, while "._Song.als" is kept by this
    // step. The expected order is by bytes, where "." comes before "S" and "SONG2" before "Song".
    EXPECT_EQ(tous<fs::path>(projet, rendu::sets_du_dossier),
              (Chemins{projet / "._Song.als", projet / "SONG2.ALS", projet / "Song.als"}));
    // This folder does hold a set, yet nothing is given for it: a set lying in an exports folder
    // is not offered.
    EXPECT_TRUE(tous<fs::path>(projet / "_Exports Mix", rendu::sets_du_dossier).empty());
    // The match is case-sensitive and needs the "_tmp_" part, so the capitals and the plain cookie
    // file stay out. The expected list is sorted, which assumes that the name built from the
    // identifier comes before "fr.velk.desktop.binarycookies_tmp_x".
    EXPECT_EQ(tous<fs::path>(projet, desinstaller::restes_de_cookies),
              (Chemins{projet / (std::string(construction::IDENTIFIANT) + ".binarycookies_tmp_1"),
                       projet / "fr.velk.desktop.binarycookies_tmp_x",
                       projet / "velk-desktop.binarycookies_tmp_a"}));
}

TEST_F(Listages, NomsDesSetsMemeSansDossier) {
    // A set whose name is not UTF-8 is given by its bytes, the name it is renamed by.
    tmp.ecrire(projet / std::string("Caf\xE9.als"), "");
    auto listage = inventaire::Listage::ouvrir(projet);
    std::vector<std::string> noms;
    // Takes the optional listing itself, so a folder that failed to open needs no check by the
    // caller: it gives no name, as the end of this test shows.
    while (auto nom = bibliotheque::noms_de_sets(listage)) {
        noms.push_back(std::move(*nom));
    }
    std::sort(noms.begin(), noms.end());
    // Unlike sets_du_dossier, this step keeps the render and the updated copy but drops
    // "._Song.als". The two are not interchangeable.
    EXPECT_EQ(noms, (std::vector<std::string>{"Caf\xE9.als", "Mix (plugins à jour).als",
                                              "SONG2.ALS", "Song.als", "VELK Rendu 1.als"}));

    auto absent = inventaire::Listage::ouvrir(tmp / "absent");
    EXPECT_EQ(bibliotheque::noms_de_sets(absent), std::nullopt);
}

} // namespace
} // namespace velk
