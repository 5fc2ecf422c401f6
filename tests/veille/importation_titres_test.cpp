#include "veille/importation.hpp"

#include <gtest/gtest.h>

namespace velk::importation {
namespace {

TEST(CleDeTitre, Exemples) {
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"Chanson (backup).als", "Chanson"},
        {"Chanson.als", "Chanson"},
        {"Refrain_02.als", "Refrain"},
        {"Mix final [v2].als", "Mix final"},
        {"D\u00E9mo_backup12.als", "D\u00E9mo"},
        {"Take_10.als", "Take_10"},
        {"Nuit Project", "Nuit"},
        {"Nuit Projet", "Nuit"},
        {"Chanson.wav", "Chanson.wav"},
        {"Chanson (backup).wav", "Chanson (backup).wav"},
        {"  Mon \t  titre\u00A0 final  ", "Mon titre final"},
        {"De\u0301mo.FLP", "D\u00E9mo"}, // composed, extension in any case
        {"Song PROJECT", "Song"},
        {"Song Project.als", "Song"},
        {" Project", "Project"},
        {"Voix-bak.rpp", "Voix"},
        {"Voix_BACKUP3.song", "Voix"},
        {"A_05.als", "A"},
        {"_05.als", "_05"}, // shorter than four bytes once the extension goes
        {"Prise_07.mp3", "Prise_07.mp3"},
        // A Kelvin sign lower-cases to "k" with another byte length: endings ignore it.
        {"Mix\u212A_bak.als", "Mix\u212A"},
        {"Mix_ba\u212A.als", "Mix_ba\u212A"},
    };
    for (const auto& [nom, cle] : cas) {
        EXPECT_EQ(cle_de_titre(nom), cle) << nom;
    }
}

TEST(CleDeTitreNue, MarquesEtBlancsDeFinOtes) {
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"Nuit \u2705", "Nuit"},
        {"Nuit\u2714\uFE0F \U0001F504", "Nuit"},
        // The key is taken again once the marks go: the trailing word drops too.
        {"Nuit Project \u2705", "Nuit"},
        {"\u2705 Nuit", "\u2705 Nuit"},
        {"\u2705", "\u2705"},
        {"", ""},
    };
    for (const auto& [titre, cle] : cas) {
        EXPECT_EQ(cle_de_titre_nue(titre), cle) << titre;
    }
}

} // namespace
} // namespace velk::importation
