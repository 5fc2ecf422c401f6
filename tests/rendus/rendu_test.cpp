/*
 * Checks the JSON fields added to a mission and what happens to the saved render state when its
 * file cannot be read. A failed read gives the default state in memory but must not cost the user
 * the file on disk.
 */
#include "rendus/rendu.hpp"

#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "noyau/appli.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk::rendu {
namespace {

TEST(Rendu, ChampsDeMission) {
    nlohmann::json mission = {{"id", "m1"}};
    champ_sorties(mission, {"b.wav", "a.wav"});
    // The largest 64-bit unsigned value must come out digit for digit; a signed or floating-point
    // detour would change it.
    champ_cree(mission, 18446744073709551615u);
    // Keys are dumped in sorted order, while "sorties" keeps the order given.
    EXPECT_EQ(mission.dump(),
              R"({"cree":18446744073709551615,"id":"m1","sorties":["b.wav","a.wav"]})");
    nlohmann::json vide = nlohmann::json::object();
    champ_sorties(vide, {});
    EXPECT_EQ(vide.dump(), R"({"sorties":[]})");
}

TEST(Rendu, UnEtatQuiNeSeLitPasNEstPasRemplace) {
    soutien::AppliEssai essai;
    EtatRendus garde;
    // Differs from the default, so a file overwritten with default values would show.
    garde.feu_vert = true;
    const auto texte = ecrire_missions(garde);
    const auto chemin = essai.dossier.ecrire("rendus.json", texte);
    {
        soutien::LectureRefusee refus({chemin});
        EXPECT_EQ(lire_etat(essai.appli), EtatRendus{});
        // The change is accepted, yet the file stays as it was while it cannot be read.
        regler_feu_vert(essai.appli, false);
        EXPECT_EQ(soutien::DossierTemporaire::lire(chemin), texte);
    }
    // Readable again, it is kept aside before the next save replaces it.
    regler_feu_vert(essai.appli, false);
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "rendus.json.illisible"), texte);
    EXPECT_EQ(lire_missions(soutien::DossierTemporaire::lire(chemin)), EtatRendus{});
}

} // namespace
} // namespace velk::rendu
