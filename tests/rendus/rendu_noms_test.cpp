/*
 * Runs tables of names through three functions: one recognises names that renders make, one looks
 * for such a name among the parts of a path, and one turns a title into a usable folder name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rendus/rendu.hpp"

namespace velk::rendu {
namespace {

TEST(RenduNoms, NomsFabriques) {
    for (const char* nom : {"VELK Rendu", "VELK Rendu 3.wav", "_Exports ", "_Exports Label",
                            "_Corbeille VELK", "Set (rendu).ALS"}) {
        EXPECT_TRUE(nom_fabrique(nom)) << nom;
    }
    // Prefixes and "(rendu)" match by exact case and "_Exports" needs its trailing space, though
    // the .als extension may be in capitals.
    for (const char* nom :
         {"_Exports", "velk rendu 3.wav", "Set (Rendu).als", "Set (rendu).als.bak", ""}) {
        EXPECT_FALSE(nom_fabrique(nom)) << nom;
    }
}

TEST(RenduNoms, CheminsFabriques) {
    EXPECT_TRUE(chemin_fabrique("/Musique/_Exports Label/Morceau/mix.wav"));
    EXPECT_TRUE(chemin_fabrique("/Musique/Projet/Set (rendu) 2.als"));
    EXPECT_TRUE(chemin_fabrique("VELK Rendu/a.wav"));
    EXPECT_FALSE(chemin_fabrique("/Musique/Exports/mix.wav"));
    EXPECT_FALSE(chemin_fabrique("/Musique/Projet (rendu).als.d/mix.wav"));
    EXPECT_FALSE(chemin_fabrique(""));
}

TEST(RenduNoms, SansSeparateurs) {
    // Slash and colon become a dash and Unicode spaces go from both ends, so a blank title ends up
    // empty; a backslash stays.
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"AC/DC: live", "AC-DC- live"}, {"  Titre  ", "Titre"},     {"/", "-"},
        {" \u00A0\u2003 ", ""},         {"\u3000Nuit\t\n", "Nuit"}, {"a\\b", "a\\b"},
    };
    for (const auto& [texte, attendu] : cas) {
        EXPECT_EQ(sans_separateurs(texte), attendu) << texte;
    }
}

} // namespace
} // namespace velk::rendu
