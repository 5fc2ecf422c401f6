#include "suivi/suivi_site.hpp"

#include <gtest/gtest.h>

namespace velk::suivi_site {
namespace {

TEST(SuiviSite, LignesEvenements) {
    const auto lignes = nlohmann::json::parse(R"([
        {"id":1,"project_id":"p","objet":"fichier","objet_id":"f","action":"cree","avant":null,"apres":{"n":1}},
        {"id":12.5,"objet":"x","action":"y"},
        {"id":2,"action":"y"},
        {"id":-3,"objet":"x","action":"y"},
        {"id":"4","objet":"x","action":"y"},
        {"id":5,"project_id":7,"objet":"dossier","action":"supprime","avant":[1]}
    ])");
    EXPECT_EQ(lignes_evenements(lignes),
              (std::vector<EvenementProjet>{{1, "p", "fichier", "f", "cree", nullptr, {{"n", 1}}},
                                            {5, std::nullopt, "dossier", "", "supprime",
                                             nlohmann::json::array({1}), nullptr}}));
}

TEST(SuiviSite, FichiersDuSet) {
    const std::string texte =
        "<Path Value=\"/hors/bloc.wav\" />"
        "<FileRef><RelativePath Value=\"Samples/K&amp;k.wav\" /><Path Value=\"/abs/Autre.wav\" "
        "/></FileRef>"
        "<FileRef><RelativePath Value=\"\" /><Path Value=\"/abs/seul.wav\" /></FileRef>"
        "<FileRef><Path Value=\"\" /></FileRef>"
        "<FileRef><RelativePath Value=\"../../x/&amp;lt;.wav\" /></FileRef>"
        "<FileRef><Path Value=\"/abs/..\" /></FileRef>"
        "<FileRef><RelativePath Value=\"sans/guillemet";
    EXPECT_EQ(fichiers_du_set(texte),
              (std::vector<ReferenceSet>{{"K&k.wav", "Samples/K&k.wav", "/abs/Autre.wav"},
                                         {"seul.wav", std::nullopt, "/abs/seul.wav"},
                                         {"&lt;.wav", "../../x/&lt;.wav", std::nullopt},
                                         {"guillemet", "sans/guillemet", std::nullopt}}));
    EXPECT_TRUE(fichiers_du_set("pas un set").empty());
}

} // namespace
} // namespace velk::suivi_site
