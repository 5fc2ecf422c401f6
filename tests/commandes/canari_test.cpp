// The panel's sentence of the last disk and service comparison.

#include <gtest/gtest.h>

#include <fstream>

#include "commandes/panneau_essai.hpp"
#include "suivi/canari.hpp"

namespace velk {
namespace {

using essais_commandes::ok;
using essais_commandes::Panneau;

TEST(CanariPhrase, LaPhraseDuDernierBilanOuNull) {
    Panneau p;
    const auto fichier = p.donnees() / "canari.json";
    EXPECT_EQ(p.panneau("canari_phrase"), ok("null"));
    std::ofstream(fichier) << "{\"quand\": 1";
    EXPECT_EQ(p.panneau("canari_phrase"), ok("null")); // a short report is no report

    canari::Bilan b;
    b.quand = 1;
    b.org = "o";
    b.identiques = 1;
    std::ofstream(fichier, std::ios::trunc) << canari::ecrire_bilan(b);
    EXPECT_EQ(p.panneau("canari_phrase"), ok(R"("Dossier et site identiques (1 projet).")"));
    // The main window may ask too.
    b.ecarts.resize(1);
    b.sans_projet.resize(2);
    b.identiques = 7;
    std::ofstream(fichier, std::ios::trunc) << canari::ecrire_bilan(b);
    EXPECT_EQ(
        p.site("canari_phrase"),
        ok(R"("1 projet ne correspond pas, 2 dossiers sans projet sur le site (7 identiques).")"));
}

} // namespace
} // namespace velk
