/*
 * Checks how JSON journal rows become events and how the text of a Live set becomes a list of file
 * references. Both inputs mix well-formed entries with broken ones, so the expected lists show
 * what is dropped and what is kept with defaults. The set text is read whole by fichiers_du_set,
 * then in pieces by LecteurReferences, and both must give the same list.
 */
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
    // Two of the six rows survive. A fractional, negative or quoted id drops a row, and so does a
    // missing objet. In the row with id 5, a project_id that is not text counts as no project, a
    // missing objet_id becomes empty text and a missing apres becomes null.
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
    // The name is the last part of the relative path, or of the absolute path when the relative
    // one is empty. Entities are decoded once only, paths outside a FileRef block are ignored, and
    // a path ending in ".." yields no entry.
    EXPECT_EQ(fichiers_du_set(texte),
              (std::vector<ReferenceSet>{{"K&k.wav", "Samples/K&k.wav", "/abs/Autre.wav"},
                                         {"seul.wav", std::nullopt, "/abs/seul.wav"},
                                         {"&lt;.wav", "../../x/&lt;.wav", std::nullopt},
                                         {"guillemet", "sans/guillemet", std::nullopt}}));
    EXPECT_TRUE(fichiers_du_set("pas un set").empty());

    // The same text given piece by piece, cut anywhere, tags included, gives the same list.
    const std::string avec_pieges = texte + "<FileRef><Path Value=\"/a/b<c.wav\" /><FileRef>"
                                            "<Path Value=\"/a/d.wav\"</FileRe</FileRef>";
    const auto attendu = fichiers_du_set(avec_pieges);
    ASSERT_EQ(attendu.size(), 6U);
    EXPECT_EQ(attendu[4].nom, "b<c.wav"); // the block ends at the next "<FileRef>"
    EXPECT_EQ(attendu[5].absolu, "/a/d.wav");
    for (std::size_t taille = 1; taille <= 12; ++taille) {
        std::vector<ReferenceSet> lues;
        LecteurReferences lecteur([&](ReferenceSet r) { lues.push_back(std::move(r)); }, 1000);
        for (std::size_t i = 0; i < avec_pieges.size(); i += taille) {
            lecteur.ajouter(std::string_view(avec_pieges).substr(i, taille));
        }
        lecteur.terminer();
        EXPECT_EQ(lues, attendu) << taille;
    }
}

} // namespace
} // namespace velk::suivi_site
