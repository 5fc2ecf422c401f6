#include <gtest/gtest.h>

#include "miroir/englobante.hpp"

namespace velk::miroir {
namespace {

using Entree = std::optional<std::pair<std::string, std::string>>;

TEST(EntreeEnglobante, LeDossierLePlusProfondQuiTientLeChemin) {
    const std::unordered_map<std::string, std::string> dossiers = {
        {"/A", "a"}, {"/A/B", "b"}, {"/Musique/ete", "e"}, {"", "vide"}, {"/A/Bis", "bis"}};
    const struct {
        std::string chemin;
        Entree entree;
    } cas[] = {
        {"/A/B/c.als", std::pair<std::string, std::string>{"/A/B", "b"}},
        {"/A/B", std::pair<std::string, std::string>{"/A/B", "b"}},
        {"/A/x.als", std::pair<std::string, std::string>{"/A", "a"}},
        {"/A/Bi/x.als", std::pair<std::string, std::string>{"/A", "a"}},
        {"/Musique/été/Chanson.als", std::pair<std::string, std::string>{"/Musique/ete", "e"}},
        // Compared as the registry's other lookups compare: letter case and accents aside.
        {"/MUSIQUE/Été/Chanson.als", std::pair<std::string, std::string>{"/Musique/ete", "e"}},
        {"/Z/x.als", std::nullopt},
        {"relatif/x.als", std::nullopt},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(entree_englobante(dossiers, c.chemin), c.entree) << c.chemin;
    }
    EXPECT_EQ(entree_englobante({}, "/A/x.als"), std::nullopt);
}

// A path is its bytes: of two folders that differ only by case, the one spelled as the path wins;
// names that are not UTF-8 match byte for byte only, whatever their lossy texts.
TEST(EntreeEnglobante, LOrthographeExacteGagneEtLesOctetsComptent) {
    using Paire = std::pair<std::string, std::string>;
    const std::unordered_map<std::string, std::string> dossiers = {{"/r/Mon Projet", "grand"},
                                                                   {"/r/mon projet", "petit"},
                                                                   {"/r/Proj\xE9t", "e9"},
                                                                   {"/r/Proj\xE8t", "e8"}};
    EXPECT_EQ(entree_englobante(dossiers, "/r/Mon Projet/x.wav"),
              (Paire{"/r/Mon Projet", "grand"}));
    EXPECT_EQ(entree_englobante(dossiers, "/r/mon projet/x.wav"),
              (Paire{"/r/mon projet", "petit"}));
    EXPECT_EQ(entree_englobante(dossiers, "/r/Proj\xE9t/x.wav"), (Paire{"/r/Proj\xE9t", "e9"}));
    EXPECT_EQ(entree_englobante(dossiers, "/r/Proj\xE8t/x.wav"), (Paire{"/r/Proj\xE8t", "e8"}));
    EXPECT_EQ(entree_englobante(dossiers, "/r/Proj\xEAt/x.wav"), std::nullopt);
}

} // namespace
} // namespace velk::miroir
