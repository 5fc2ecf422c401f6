// The series of export names a filed export continues.

#include <gtest/gtest.h>

#include "rendus/rendu.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::rendu {
namespace {

namespace fs = std::filesystem;

TEST(RenduExports, LaSerieDuProjetContinue) {
    const std::optional<std::string> rien;
    const struct {
        std::vector<std::string> presents; // relative to the project folder
        std::optional<std::string> nom;
        std::optional<std::string> attendu;
    } cas[] = {
        {{"Exports/Morceau v1.wav", "Exports/Morceau v3.wav"},
         "Morceau 2024-05-01.wav",
         "Morceau v4.wav"},
        {{"Exports/Morceau v1.wav", "Exports/Morceau v3.wav"},
         "MORCEAU 2024-05-01.WAV",
         "Morceau v4.WAV"},
        // The project folder's own entries count too.
        {{"Morceau v5.aif", "Exports/Morceau v3.wav"}, "Morceau (2).flac", "Morceau v6.flac"},
        {{"Exports/Morceau map.wav"}, "Morceau copie.wav", "Morceau map2.wav"},
        {{"Exports/Morceau map 2.wav", "Exports/Morceau map.wav"},
         "Morceau 9h30.wav",
         "Morceau map 3.wav"},
        {{"Exports/Morceau map2.wav"}, "Morceau [demo].wav", "Morceau map3.wav"},
        {{"Exports/Morceau_v12.wav"}, "Morceau final final.mp3", "Morceau_v13.mp3"},
        {{"Exports/Morceau V7.wav"}, "Morceau copie.wav", "Morceau v8.wav"},
        // Blanks around the stem go, and a ":" of the prefix becomes "-".
        {{"Exports/ A:B v2 .wav"}, "x copie.wav", "A-B v3.wav"},
        // No series: the project's key ("Nuit blanche Project" would give the same).
        {{}, "Morceau final final.mp3", "Nuit blanche map.mp3"},
        {{"Exports/Morceau v20240.wav"}, "Morceau copie.wav", "Nuit blanche map.wav"},
        // Names that keep theirs.
        {{"Exports/Morceau v1.wav"}, "Morceau.wav", rien},
        {{"Exports/Morceau v1.wav"}, "Morceau copie.ogg", rien},
        {{"Exports/Morceau v1.wav"}, "Morceau copie", rien},
        {{"Exports/Morceau v1.wav"}, rien, rien},
    };
    for (const auto& c : cas) {
        soutien::DossierTemporaire tmp;
        const fs::path projet = tmp / "Nuit blanche";
        fs::create_directories(projet / "Exports");
        for (const auto& p : c.presents) {
            tmp.ecrire(fs::path("Nuit blanche") / p, "x");
        }
        EXPECT_EQ(exports_du_projet(c.nom, projet), c.attendu) << c.nom.value_or("(rien)");
    }
}

} // namespace
} // namespace velk::rendu
