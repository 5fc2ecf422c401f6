/*
 * Checks the small rules that prepare a pass: the order in which files go, the pairing of paths
 * with known values, the folder of each project and the search for a session below a folder. The
 * ordering tests go through trier, which sorts by cle_d_ordre and returns only the paths. The rest
 * call their function directly, the last one on a real temporary tree.
 */
#include "etat/session_dossier.hpp"
#include "miroir/appariement.hpp"
#include "miroir/dossiers_des_projets.hpp"
#include "miroir/ordre_passe.hpp"

#include "etat/json.hpp"
#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velk::miroir {
namespace {

using std::filesystem::path;

struct Fichier {
    std::string chemin;
    std::string dossier;
    std::string nom;
    std::string genre;
};

// `rapatries` holds full paths, compared with `chemin`; left out, no file gets that priority.
std::vector<std::string> trier(std::vector<Fichier> fichiers,
                               const std::unordered_set<std::string>& rapatries = {}) {
    // std::sort could swap entries whose keys are equal; the stable sort keeps "3" before "4" in
    // the last case of OrdreDesFichiers.
    std::stable_sort(fichiers.begin(), fichiers.end(), [&](const Fichier& a, const Fichier& b) {
        return cle_d_ordre(rapatries, a.chemin, a.dossier, a.nom, a.genre) <
               cle_d_ordre(rapatries, b.chemin, b.dossier, b.nom, b.genre);
    });
    std::vector<std::string> chemins;
    for (const auto& f : fichiers) {
        chemins.push_back(f.chemin);
    }
    return chemins;
}

TEST(Miroir, OrdreDesFichiers) {
    EXPECT_EQ(trier({{"/r/A/B/x.wav", "A/B", "x.wav", "audio"},
                     {"/r/En cours/Chanson/y.wav", "En cours/Chanson", "y.wav", "audio"}}),
              (std::vector<std::string>{"/r/En cours/Chanson/y.wav", "/r/A/B/x.wav"}));
    // "en cours" is recognised whatever its case and goes first. Fourre-tout sends a file behind
    // ordinary folders, as first or as second folder, even below "en cours".
    EXPECT_EQ(trier({{"/r/en cours/Fourre-tout/a", "en cours/Fourre-tout", "a", "audio"},
                     {"/r/Zed/b", "Zed", "b", "audio"},
                     {"/r/Fourre-tout/Archives/c", "Fourre-tout/Archives", "c", "audio"},
                     {"/r/en cours/d", "en cours", "d", "audio"}}),
              (std::vector<std::string>{"/r/en cours/d", "/r/Zed/b", "/r/Fourre-tout/Archives/c",
                                        "/r/en cours/Fourre-tout/a"}));
    // "En cours 2" and "Encours" are ordinary folders.
    EXPECT_EQ(trier({{"/r/En cours 2/a", "En cours 2", "a", "audio"},
                     {"/r/Encours/b", "Encours", "b", "audio"},
                     {"/r/A/c", "A", "c", "audio"}}),
              (std::vector<std::string>{"/r/A/c", "/r/En cours 2/a", "/r/Encours/b"}));
    // Name before kind; among equal names sessions first; equal keys keep the walk's order.
    EXPECT_EQ(trier({{"1", "D", "b.als", "session"},
                     {"2", "D", "a.wav", "audio"},
                     {"3", "D", "a.wav", "session"},
                     {"4", "D", "a.wav", "session"}}),
              (std::vector<std::string>{"3", "4", "2", "1"}));
}

// A path among the `rapatries` goes first even from Fourre-tout, ahead of En cours.
TEST(Miroir, RapatriesDAbord) {
    EXPECT_EQ(trier({{"/r/En cours/a", "En cours", "a", "audio"},
                     {"/r/Fourre-tout/z", "Fourre-tout", "z", "audio"}},
                    {"/r/Fourre-tout/z"}),
              (std::vector<std::string>{"/r/Fourre-tout/z", "/r/En cours/a"}));
    // An empty folder is valid input: it stands for a file lying at the root.
    EXPECT_EQ(cle_d_ordre({}, "/r/a", "", "a", "audio").rang, 1);
}

TEST(Miroir, ApparierParChemin) {
    const std::unordered_map<std::string, std::string> valeurs = {{"/r/a.wav", "p1"}};
    // Each number travels with its path, here 7 with "p1". A path without a value, like /r/b.wav,
    // is dropped.
    EXPECT_EQ(apparier_par_chemin({{"/r/a.wav", 7}, {"/r/b.wav", 8}, {"/r//a.wav", 9}}, valeurs),
              (std::vector{Apparie{"/r/a.wav", 7, "p1"}})); // the text must be exact
}

TEST(Miroir, DossiersDesProjets) {
    const auto lignes = nlohmann::json::parse(
        R"([{"id":"p1","folder_id":"d1"},{"id":"p2"},{"id":"p1","folder_id":"d3"},{"folder_id":"x"}])");
    // For a repeated id the last row wins, so p1 ends at d3 rather than d1. A row without
    // "folder_id" keeps its project with no folder, and a row without "id" is ignored.
    const auto carte = dossiers_des_projets(lignes);
    EXPECT_EQ(carte.size(), 2u);
    EXPECT_EQ(carte.at("p1"), "d3");
    EXPECT_EQ(carte.at("p2"), std::nullopt);
}

// One audio file is enough for a yes, while a text file is not. The second argument is the depth
// given to the starting folder, and the search stops past 6: from 4, a is 4, b is 5 and c is 6.
TEST(Miroir, ContientUneSession) {
    soutien::DossierTemporaire tmp;
    tmp.ecrire("a/b/c/son.wav", "x");
    tmp.ecrire("vide/notes.txt", "x");
    tmp.ecrire("paquet/P.logicx/son.wav", "x");
    EXPECT_TRUE(contient_une_session(tmp / "a", 0));
    EXPECT_TRUE(contient_une_session(tmp / "a", 4));  // c is reached at depth 6
    EXPECT_FALSE(contient_une_session(tmp / "a", 5)); // c would be at depth 7
    EXPECT_FALSE(contient_une_session(tmp / "vide", 0));
    EXPECT_FALSE(contient_une_session(tmp / "paquet", 0)); // session folders are not entered
    EXPECT_FALSE(contient_une_session(tmp / "absent", 0));
}

} // namespace
} // namespace velk::miroir
