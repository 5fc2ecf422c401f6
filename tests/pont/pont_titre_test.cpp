/*
 * Checks how lire_titre turns a request body into a project id and a title, using a table of
 * bodies and then one overlong title. Accepted bodies are compared field by field, refused ones by
 * their exact French message.
 */
#include <gtest/gtest.h>

#include "pont/pont.hpp"

namespace velk::pont {
namespace {

constexpr const char* PROJET = "0b6f3c1e-2a4d-4e5f-9a7b-8c9d0e1f2a3b";

TEST(TitreDesEnvois, LeCorpsSesClesEtLeurRefus) {
    struct Cas {
        std::string corps;
        bool requis;
        std::string erreur; // "" when read
        std::optional<std::string> projet;
        std::string titre;
    };
    const std::string PAS_PROJET = "projet : l'identifiant du projet.";
    const std::string avec_projet = std::string(R"({"projet":")") + PROJET + R"(","titre":"EP"})";
    // An id of the wrong form reads as absent when none is required, a body that is an array reads
    // as empty, and of two titles the last wins.
    const std::vector<Cas> cas = {
        {"", false, "", std::nullopt, ""},
        {"", true, PAS_PROJET, std::nullopt, ""},
        {"x", false, "Corps illisible.", std::nullopt, ""},
        {"[]", false, "", std::nullopt, ""},
        {R"({"titre":"t"})", true, PAS_PROJET, std::nullopt, ""},
        {R"({"projet":"x","titre":"t"})", false, "", std::nullopt, "t"},
        {R"({"projet":12,"titre":["t"]})", false, "", std::nullopt, ""},
        {avec_projet, true, "", PROJET, "EP"},
        {R"({"titre":"a","titre":"b"})", false, "", std::nullopt, "b"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps);
        const auto lu = lire_titre(c.corps, c.requis);
        if (!c.erreur.empty()) {
            ASSERT_FALSE(lu);
            EXPECT_EQ(lu.error(), c.erreur);
            // A refusal holds no value, so the field checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(lu) << lu.error();
        EXPECT_EQ(lu->projet, c.projet);
        EXPECT_EQ(lu->titre, c.titre);
    }
}

TEST(TitreDesEnvois, LeTitreGardeDeuxCentsCaracteres) {
    std::string long_titre;
    for (int i = 0; i < 201; ++i) {
        long_titre += "é";
    }
    // Each é takes two bytes in UTF-8: 201 of them make 402 bytes, and the 200 kept characters end
    // at byte 400, not 200.
    const auto lu = lire_titre(nlohmann::json{{"titre", long_titre}}.dump(), false);
    ASSERT_TRUE(lu);
    EXPECT_EQ(lu->titre, long_titre.substr(0, 400));
}

} // namespace
} // namespace velk::pont
