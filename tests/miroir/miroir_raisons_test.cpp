#include "miroir/miroir.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(MiroirRaisons, RaisonCourteCoupeAuPremierRepere) {
    struct Cas {
        std::string texte;
        std::string attendu;
    };
    const Cas cas[] = {
        {"Refusé par le site (400 Bad Request). Nom invalide [POST /api/depot/p : {}]",
         "Refusé par le site (400 Bad Request). Nom invalide"},
        {"R2 a refusé le morceau 4 [PUT https://r2/x] (500)", "R2 a refusé le morceau 4"},
        {"Le site n'a pas répondu : error sending request", "Le site n'a pas répondu"},
        // The earliest marker wins, whatever the order of the list.
        {"a : error b [POST c", "a"},
        {"a [PUT b : error c [POST d", "a"},
        {"Rien à couper : ici [post ", "Rien à couper : ici [post "},
        {" [POST /x", ""},
        {" : error x", ""},
        {"", ""},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(miroir::raison_courte(c.texte), c.attendu) << c.texte;
    }
}

} // namespace
} // namespace velk
