/*
 * Checks two conversions: audio files found on disk into dated local files, and JSON folder rows
 * into a map from id to parent and name. Both drop the entries they cannot use and keep the rest.
 */
#include "activites/activite.hpp"

#include "etat/json.hpp"
#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <sys/time.h>

namespace velk::activite {
namespace {

TEST(Activite, FichiersAvecDate) {
    soutien::DossierTemporaire tmp;
    const auto plein = tmp.ecrire("A/plein.wav", "1234");
    const auto vide = tmp.ecrire("A/vide.wav", "");
    const auto ancien = tmp.ecrire("ancien.wav", "12");
    // utimes takes the access time first and the modification time second, so only the second pair
    // matters here: one day before 1970.
    const timeval avant_1970[2] = {{0, 0}, {-86400, 0}};
    ASSERT_EQ(::utimes(ancien.c_str(), avant_1970), 0);
    const timeval date[2] = {{0, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimes(plein.c_str(), date), 0);
    const std::vector<inventaire::AudioTrouve> trouves = {
        {plein, "A"}, {vide, "A"}, {tmp / "disparu.wav", std::nullopt}, {ancien, std::nullopt}};
    // Four files go in and two come out: the empty one and the vanished one are dropped. The
    // negative date of ancien.wav becomes 0, and 4 and 2 are sizes in bytes.
    EXPECT_EQ(fichiers_avec_date(trouves),
              (std::vector<FichierLocal>{{plein, "plein.wav", "A", 4, 1'700'000'000},
                                         {ancien, "ancien.wav", std::nullopt, 2, 0}}));
}

TEST(Activite, ArbreDossiers) {
    const auto lignes = nlohmann::json::parse(R"([
        {"id":"d1","parent_id":null,"name":"Racine"},
        {"id":"d2","parent_id":"d1","name":3},
        {"id":"d2","parent_id":"d1","name":"Second"},
        {"id":"d3","name":""},
        {"parent_id":"d1","name":"sans id"}
    ])");
    const auto arbre = arbre_dossiers(lignes);
    // Five rows give three entries, since the row without an id is skipped and d2 appears twice
    // but counts once.
    EXPECT_EQ(arbre.size(), 3u);
    EXPECT_EQ(arbre.at("d1"), std::pair(std::optional<std::string>(), std::string("Racine")));
    EXPECT_EQ(arbre.at("d2"), std::pair(std::optional<std::string>("d1"), std::string("Second")));
    // An empty name is kept as it is; the fallback "Dossier" replaces a name that is not text,
    // such as 3.
    EXPECT_EQ(arbre.at("d3").second, "");
    EXPECT_EQ(arbre_dossiers(nlohmann::json::parse(R"([{"id":"x","name":3}])")).at("x").second,
              "Dossier");
}

} // namespace
} // namespace velk::activite
