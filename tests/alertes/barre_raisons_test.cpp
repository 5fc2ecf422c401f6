/*
 * Feeds raison_arret a table of stop messages and compares the optional reason it returns, then
 * pins the text nom gives for four reasons.
 */
#include <gtest/gtest.h>

#include "alertes/barre.hpp"

namespace velk::barre {
namespace {

// The tests run in their order on the lower-cased text; the first that matches decides.
TEST(RaisonArret, LesMotsDansLeurOrdre) {
    using R = RaisonArret;
    // Several rows mix the words of two reasons to fix which one wins. "place basse, 401 ensuite"
    // gives place_mac, so the space words come before the 401, while "site (503) et 401" still
    // gives reconnexion: a 5xx rules out reserve_pleine and nothing else.
    const struct {
        std::string_view texte;
        std::optional<RaisonArret> raison;
    } cas[] = {
        {"place_mac", R::place_mac},
        {"PLACE_MAC", R::place_mac},
        {"Place basse : 3 Go libres", R::place_mac},
        {"pas assez de place libre", R::place_mac},
        {"12 GO LIBRES", R::place_mac},
        {"place basse, 401 ensuite", R::place_mac},
        {"Reconnecte-toi", R::reconnexion},
        {"projects (401 Unauthorized) : JWT expired", R::reconnexion},
        {"20 erreurs de suite ; dernière : refusé (401)", R::reconnexion},
        {"Refusé par le site (413). Trop gros", R::reserve_pleine},
        {"RÉSERVE VELK pleine", R::reserve_pleine}, // full Unicode lower-casing
        {"reserve pleine", R::reserve_pleine},
        {"stockage plein", R::reserve_pleine},
        // A 5xx of the site may name its storage without it being full.
        {"Refusé par le site (503). Le stockage est occupé", std::nullopt},
        {"Refusé par le site (500) : réserve", std::nullopt},
        {"site (503) et 401", R::reconnexion},
        {"envoi mis en pause", R::suspendu},
        {"SUSPENDU", R::suspendu},
        {"site (502) mis en pause", R::suspendu},
        {"20 erreurs de suite", std::nullopt},
        {"", std::nullopt},
    };
    // The text is printed on failure to name the row, and EXPECT lets the rows after it run.
    for (const auto& c : cas) {
        EXPECT_EQ(raison_arret(c.texte), c.raison) << c.texte;
    }
}

TEST(RaisonArret, NomsDesCodes) {
    // Given back to raison_arret, this text yields the same reason, as the table's first row
    // shows.
    EXPECT_EQ(nom(RaisonArret::place_mac), "place_mac");
    EXPECT_EQ(nom(RaisonArret::reconnexion), "reconnexion");
    EXPECT_EQ(nom(RaisonArret::reserve_pleine), "reserve_pleine");
    EXPECT_EQ(nom(RaisonArret::suspendu), "suspendu");
}

} // namespace
} // namespace velk::barre
