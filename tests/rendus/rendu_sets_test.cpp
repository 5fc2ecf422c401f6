// The Live sets of a folder on real trees: the most recent set, and a set's project folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "etat/inventaire.hpp"
#include "rendus/rendu.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::rendu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Fichier {
    std::string chemin;            // relative to the case's folder
    std::chrono::seconds age = 0s; // before a fixed moment
};

// A set directly in the folder wins over a newer one in a subfolder: Song.als at 100 s beats
// Newer.als at 10 s. Subfolders count only when the folder has no set of its own.
TEST(Sets, LePlusRecentDUnDossier) {
    struct Cas {
        std::string nom;
        std::vector<Fichier> fichiers;
        std::optional<std::string> attendu;
    };
    // A subfolder needs "Project" with a capital, and its sets must lie directly inside it. "D
    // Project" is written as a plain file here, so it gives nothing either.
    const std::vector<Cas> cas = {
        {"ses propres sets d'abord",
         {{"Song.als", 100s}, {"Old Project/Newer.als", 10s}},
         "Song.als"},
        {"sans set, les sous-dossiers Project",
         {{"A Project/a.als", 50s}, {"B Project/b.als", 20s}, {"notes.txt", 1s}},
         "B Project/b.als"},
        {"ni « project » ni deux niveaux",
         {{"C project/c.als", 5s}, {"A Project/Deep/d.als", 5s}, {"D Project", 5s}},
         std::nullopt},
        {"extension en capitales, plugins à jour écarté",
         {{"Song.ALS", 10s}, {"Song (plugins à jour).als", 1s}, {"Song.alsx", 1s}},
         "Song.ALS"},
        {"à temps égal, le chemin qui se range le dernier",
         {{"b.als", 30s}, {"a.als", 30s}, {"c.als", 31s}},
         "b.als"},
        {"rien", {{"Song.wav", 1s}}, std::nullopt},
    };
    // Taken once for all files, so equal ages give exactly equal times and the tie between a.als
    // and b.als is a real one.
    const auto instant = fs::file_time_type::clock::now() - 1h;
    for (const auto& c : cas) {
        const soutien::DossierTemporaire dossier;
        for (const auto& f : c.fichiers) {
            const auto chemin = dossier.ecrire(f.chemin, "set");
            fs::last_write_time(chemin, instant - f.age);
        }
        const auto trouve = set_le_plus_recent(dossier.chemin());
        if (c.attendu) {
            EXPECT_EQ(trouve, dossier / *c.attendu) << c.nom;
        } else {
            EXPECT_EQ(trouve, std::nullopt) << c.nom;
        }
    }
    // A folder that does not exist gives no set rather than an exception.
    EXPECT_EQ(set_le_plus_recent("/nulle/part/ici"), std::nullopt);
}

TEST(Sets, CollecterDonneChaqueSetDuListage) {
    const soutien::DossierTemporaire dossier;
    dossier.ecrire("a.als", "");
    dossier.ecrire("b.txt", "");
    dossier.ecrire("c.Als", "");
    auto listage = inventaire::Listage::ouvrir(dossier.chemin());
    ASSERT_TRUE(listage);
    auto sets = collecter_lignes(*listage);
    // Directory order is unspecified, so the result is sorted before it is compared.
    std::ranges::sort(sets);
    EXPECT_EQ(sets, (std::vector<fs::path>{dossier / "a.als", dossier / "c.Als"}));
    // The first call has read the listing to its end; a second pass needs a newly opened one.
    EXPECT_TRUE(collecter_lignes(*listage).empty());
}

// The search starts in the set's own folder and climbs at most three levels. From P/a/b/c it
// reaches P after three steps; from P/a/b/c/d it would need four, so the set's own folder is
// returned instead.
TEST(Sets, DossierDuProjet) {
    struct Cas {
        std::string nom;
        std::vector<std::string> infos; // folders or files named "Ableton Project Info"
        std::string set;
        std::string attendu;
    };
    const std::string INFO = "Ableton Project Info";
    const std::vector<Cas> cas = {
        {"dans le dossier du set", {"P/" + INFO + "/"}, "P/Song.als", "P"},
        {"un niveau plus haut", {"P/" + INFO + "/"}, "P/Backups/Song.als", "P"},
        {"trois niveaux plus haut", {"P/" + INFO + "/"}, "P/a/b/c/Song.als", "P"},
        {"quatre niveaux plus haut", {"P/" + INFO + "/"}, "P/a/b/c/d/Song.als", "P/a/b/c/d"},
        {"un fichier ne compte pas", {"P/" + INFO}, "P/x/Song.als", "P/x"},
        {"le plus proche", {"P/" + INFO + "/", "P/S/" + INFO + "/"}, "P/S/Song.als", "P/S"},
        {"aucun", {}, "P/Song.als", "P"},
    };
    for (const auto& c : cas) {
        const soutien::DossierTemporaire dossier;
        for (const auto& info : c.infos) {
            // A trailing slash asks for a folder, anything else for a file of that name, which
            // must not mark a project.
            if (info.ends_with('/')) {
                fs::create_directories(dossier / info);
            } else {
                dossier.ecrire(info, "");
            }
        }
        EXPECT_EQ(dossier_du_projet(dossier / c.set), dossier / c.attendu) << c.nom;
    }
    // A bare file name has no parent folder, and the answer is then the root.
    EXPECT_EQ(dossier_du_projet("Song.als"), fs::path("/"));
}

} // namespace
} // namespace velk::rendu
