/*
 * Checks the short text made from a reply body and the wait in seconds that a 503 reply asks for,
 * on fixed inputs.
 */
#include "envois/depot.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(DepotReponses, ResumeDuCorps) {
    EXPECT_EQ(depot::resume_reponse("\n\n<!DOCTYPE html><html><title> Conflit </title>"),
              "page HTML : Conflit");
    EXPECT_EQ(depot::resume_reponse("  <!DOCTYPE html><html><body>x</body>"),
              "page HTML : sans titre");
    EXPECT_EQ(depot::resume_reponse("<html><title>  </title>"), "page HTML : sans titre");
    std::string long_texte;
    for (int i = 0; i < 1000; ++i) {
        long_texte += "é";
    }
    // An é takes two bytes in UTF-8, so the cut counts characters: 300 of them fill 600 bytes.
    EXPECT_EQ(depot::resume_reponse(long_texte), long_texte.substr(0, 600)); // 300 characters
    EXPECT_EQ(depot::resume_reponse(R"({"error":"x"})"), R"({"error":"x"})");
}

TEST(DepotReponses, DelaiDuStockageOccupe) {
    struct Cas {
        std::optional<std::string_view> entete;
        std::uint64_t attendu;
    };
    // Whole numbers are held between 1 and 120; a header that is absent, negative, not a number or
    // too big for 64 bits gives 10.
    const Cas cas[] = {
        {"0", 1},    {"600", 120}, {"5", 5},   {std::nullopt, 10}, {"soon", 10},
        {"+30", 30}, {" 45 ", 45}, {"-3", 10}, {"", 10},           {"99999999999999999999999", 10}};
    for (const auto& c : cas) {
        EXPECT_EQ(depot::delai_503(503, c.entete), c.attendu) << c.entete.value_or("(absent)");
    }
    EXPECT_FALSE(depot::delai_503(502, "5"));
}

} // namespace
} // namespace velk
