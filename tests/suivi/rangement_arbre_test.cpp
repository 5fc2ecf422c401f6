// The site tree of an activity: rows read field by field, folder chains, release dates.

#include "suivi/rangement_arbre.hpp"

#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "service/base_signee.hpp"
#include "service/dossier.hpp"
#include "soutien/executer.hpp"

namespace velk::rangement {
namespace {

using nlohmann::json;

// The rows go in as the site's tables would give them, good and malformed together, since a bad
// row must cost its own fields at most and leave the other projects readable.
TEST(ArbreSite, LignesDossiersEtDates) {
    // Folder "c" names a parent that is not in the table, "x" and "y" are each other's parent, one
    // id is a number and "n" has a null name.
    json dossiers = json::array({{{"id", "a"}, {"name", "Album"}, {"parent_id", nullptr}},
                                 {{"id", "b"}, {"name", "Pistes"}, {"parent_id", "a"}},
                                 {{"id", "c"}, {"name", "Haut"}, {"parent_id", "absent"}},
                                 {{"id", "d"}, {"name", "Bas"}, {"parent_id", "c"}},
                                 {{"id", "x"}, {"name", "X"}, {"parent_id", "y"}},
                                 {{"id", "y"}, {"name", "Y"}, {"parent_id", "x"}},
                                 {{"id", 5}, {"name", "sans id"}},
                                 {{"id", "n"}, {"name", nullptr}}});
    auto projet = [](json id, json dossier, json date, json titre = "T") {
        return json{{"id", std::move(id)},
                    {"title", std::move(titre)},
                    {"folder_id", std::move(dossier)},
                    {"parent_id", nullptr},
                    {"release_date", std::move(date)}};
    };
    json projets = json::array({
        projet("p1", "b", "2024-05-01T10:00:00Z"),
        projet("p2", "d", "2024-05-02"),
        projet("p3", "x", "2024-5-1"),
        projet("p4", "n", "abcd-05-01", nullptr),
        projet("p5", nullptr, "2024-04-30"),
        projet(7, "a", "2024-01-01"),
        projet("p6", "a", nullptr),
    });
    projets.back()["parent_id"] = "p1";
    // The last argument is the day that release dates are measured against, that day included: p1
    // is out although its time is 10:00 on 2024-05-01, p5 (2024-04-30) is out, p2 (2024-05-02) is
    // not.
    const auto arbre = arbre_depuis_lignes(projets.get<std::vector<json>>(),
                                           dossiers.get<std::vector<json>>(), "2024-05-01");
    // Seven rows go in and six come out: the one whose id is the number 7 is dropped.
    ASSERT_EQ(arbre.size(), 6u);
    EXPECT_EQ(arbre.at("p1"), (ProjetSite{"T", {"Album", "Pistes"}, {}, true}));
    // An unknown parent ends the chain without losing what was found, so "Haut" becomes the top
    // folder.
    EXPECT_EQ(arbre.at("p2"), (ProjetSite{"T", {"Haut", "Bas"}, {}, false}));
    // The chain x, y, x, y would have no end; the cap cuts it. The walk climbs from the project's
    // own folder, so "X" is still the last name.
    EXPECT_EQ(arbre.at("p3").dossiers.size(), DOSSIERS_SITE_MAX);
    EXPECT_EQ(arbre.at("p3").dossiers.back(), "X");
    EXPECT_FALSE(arbre.at("p3").sorti);
    // A null title reads as empty text, a folder without a name gives no chain, and "abcd-05-01"
    // is no date, so the project is not out.
    EXPECT_EQ(arbre.at("p4"), (ProjetSite{"", {}, {}, false}));
    EXPECT_EQ(arbre.at("p5"), (ProjetSite{"T", {}, {}, true}));
    EXPECT_EQ(arbre.at("p6"), (ProjetSite{"T", {"Album"}, std::string("p1"), false}));
}

struct ChargerArbre : ::testing::Test, essais_service::BaseSignee {};

TEST_F(ChargerArbre, LitLesDeuxTablesEtPasseLEchec) {
    const std::string org = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    // The row has no parent_id at all, which reads like null. The year 9999 keeps the project
    // unreleased whatever day the test runs on.
    base.repondre("GET", "/rest/v1/projects", 200,
                  R"([{"id":"p","title":"Brume","folder_id":null,"release_date":"9999-01-01"}])");
    base.repondre("GET", "/rest/v1/project_folders", 200, "[]");
    const auto arbre = soutien::executer(charger_arbre_site(essai.appli, org));
    ASSERT_TRUE(arbre) << arbre.error();
    EXPECT_EQ(*arbre, (ArbreSite{{"p", {"Brume", {}, {}, false}}}));

    base.repondre("GET", "/rest/v1/project_folders", 500, "panne");
    const auto echec = soutien::executer(charger_arbre_site(essai.appli, org));
    ASSERT_FALSE(echec);
    // The caller gets the fixed message for a failing site, not the body "panne" of the answer.
    EXPECT_EQ(echec.error(), dossier::SITE_EN_PANNE);
    // An organisation that is no identifier never reaches the filter.
    EXPECT_FALSE(soutien::executer(charger_arbre_site(essai.appli, "x&select=*")));
}

} // namespace
} // namespace velk::rangement
