/*
 * Checks the texts shown or compared after a failed upload: the short reason, the count of equal
 * errors in a row, and the split at " : ". The counting test feeds one ErreursDeSuite through a
 * whole series of errors, so each expected count depends on the calls before it.
 */
#include "miroir/raisons.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

// The markers are matched by case, so "[post " cuts nothing, and a text that starts with a marker
// gives an empty reason.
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

TEST(MiroirRaisons, CompterErreurParSignature) {
    miroir::ErreursDeSuite e;
    // Returns the count after the new error: 1 when its signature differs from the last one,
    // otherwise one more than before.
    const auto compter = [&](std::string_view texte) {
        miroir::compter_erreur(e, texte);
        return e.nombre;
    };
    // Sizes and counts are details; a refusal's status is not.
    EXPECT_EQ(compter("Lecture impossible après 12 octets"), 1U);
    EXPECT_EQ(compter("Lecture impossible après 4096 octets : détail 1"), 2U);
    // Only the digits go, so the two spaces around "4096" stay side by side. The detail after " :
    // " is cut as well, which makes both errors equal.
    EXPECT_EQ(e.texte, "Lecture impossible après  octets");
    // What the pause sentence shows keeps the last error's digits.
    EXPECT_EQ(e.lisible, "Lecture impossible après 4096 octets");
    // Another signature starts again at 1; "Projet 8" and "Projet 12" then count as the same
    // error.
    EXPECT_EQ(compter("« Projet 8 » existe déjà sur VELK : relie ce dossier"), 1U);
    EXPECT_EQ(compter("« Projet 12 » existe déjà sur VELK : relie ce dossier"), 2U);
    EXPECT_EQ(e.texte, "« Projet  » existe déjà sur VELK");
    EXPECT_EQ(e.lisible, "« Projet 12 » existe déjà sur VELK");
    EXPECT_EQ(compter("Plus que 42"), 1U);
    EXPECT_EQ(e.lisible, "Plus que 42");
    EXPECT_EQ(compter("Refusé par le site (502 Bad Gateway). x"), 1U);
    EXPECT_EQ(compter("Refusé par le site (502 Bad Gateway). x : autre 7"), 2U);
    // The status stays in the signature, so a 503 after two 502 starts a new series.
    EXPECT_EQ(compter("Refusé par le site (503 Service Unavailable). x"), 1U);
    EXPECT_EQ(e.texte, "Refusé par le site (503 Service Unavailable). x");
    // The signature stops after 60 characters, not bytes.
    const std::string long_texte = std::string(59, 'e') + "éàù";
    // 59 letters and "éàù" make 62 characters: the 60th is "é", and the two after it are dropped.
    EXPECT_EQ(compter(long_texte), 1U);
    EXPECT_EQ(e.texte, std::string(59, 'e') + "é");
    EXPECT_EQ(e.lisible, e.texte);
    // The added words lie beyond the cut, so the signature has not changed.
    EXPECT_EQ(compter(long_texte + " plus loin"), 2U);
    EXPECT_EQ(compter(""), 1U);
    EXPECT_EQ(e.texte, "");
}

TEST(MiroirRaisons, CouperAuDeuxPoints) {
    using Paire = std::pair<std::string, std::string>;
    // Only the first separator splits; the rest stays whole in the second half.
    EXPECT_EQ(miroir::couper_au_deux_points("a : b : c"), (Paire{"a", "b : c"}));
    EXPECT_EQ(miroir::couper_au_deux_points(" : "), (Paire{"", ""}));
    // The separator needs a space on both sides, so neither colon here counts.
    EXPECT_FALSE(miroir::couper_au_deux_points("a: b :c"));
    EXPECT_FALSE(miroir::couper_au_deux_points(""));
}

} // namespace
} // namespace velk
