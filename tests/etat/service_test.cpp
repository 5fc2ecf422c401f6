/*
 * Checks how JSON rows become typed project entries: an id with a title, the same with a folder
 * name found through a map, and list rows that carry the folder name nested inside them. The
 * single-row readers answer nullopt for a row they cannot use, while the list reader drops such a
 * row and keeps the others in order.
 */
#include "etat/json.hpp"
#include "etat/projets_liste.hpp"
#include "etat/service.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

using nlohmann::json;

TEST(Service, LigneIdTitre) {
    EXPECT_EQ(service::ligne_id_titre({{"id", "p1"}, {"title", "Démo"}}),
              (service::ProjetDuSite{"p1", "Démo"}));
    // A null title refuses the row here, whereas lignes_dossiers_projet replaces it with "Sans
    // titre".
    EXPECT_EQ(service::ligne_id_titre({{"id", "p1"}, {"title", nullptr}}), std::nullopt);
    EXPECT_EQ(service::ligne_id_titre({{"id", 12}, {"title", "x"}}), std::nullopt);
    EXPECT_EQ(service::ligne_id_titre(json::array()), std::nullopt);
}

TEST(Service, LigneIdTitreDossier) {
    const std::unordered_map<std::string, std::string> dossiers = {{"d1", "Albums"}};
    const json base = {{"id", "p1"}, {"title", "T"}};
    // Each call works on its own copy of base, which has no folder_id, so one case cannot leak
    // into the next.
    auto ligne = [&](json folder) {
        json l = base;
        l["folder_id"] = std::move(folder);
        return service::ligne_id_titre_dossier(dossiers, l);
    };
    EXPECT_EQ(ligne("d1"), (service::ProjetDuSiteRange{"p1", "T", "Albums"}));
    EXPECT_EQ(ligne(nullptr), (service::ProjetDuSiteRange{"p1", "T", std::nullopt}));
    // A folder that cannot be resolved costs the row its folder name, not its place.
    EXPECT_EQ(ligne("inconnu"), (service::ProjetDuSiteRange{"p1", "T", std::nullopt}));
    EXPECT_EQ(ligne(3), (service::ProjetDuSiteRange{"p1", "T", std::nullopt}));
    EXPECT_EQ(service::ligne_id_titre_dossier({}, base),
              (service::ProjetDuSiteRange{"p1", "T", std::nullopt}));
    EXPECT_EQ(service::ligne_id_titre_dossier(dossiers, {{"id", "p1"}}), std::nullopt);
}

TEST(Service, LignesDossiersProjet) {
    const json lignes = json::parse(R"([
        {"id":"p1","title":null,"project_folders":{"name":"Démos"}},
        {"id":"p2","title":"","project_folders":null},
        {"id":3,"title":"sans id texte"},
        "pas un objet",
        {"id":"p4","title":"T","project_folders":["Démos"]},
        {"id":"p5","title":7,"project_folders":{"name":5}}
    ])");
    // Only a null or non-text title becomes "Sans titre"; the empty title of p2 is kept as it is.
    EXPECT_EQ(main::lignes_dossiers_projet(lignes),
              (std::vector<main::ProjetListe>{{"p1", "Sans titre", "Démos"},
                                              {"p2", "", std::nullopt},
                                              {"p4", "T", std::nullopt},
                                              {"p5", "Sans titre", std::nullopt}}));
    EXPECT_TRUE(main::lignes_dossiers_projet(json::object()).empty());
}

} // namespace
} // namespace velk
