/*
 * Checks two path rules over tables of cases: which folders are kept given a reference folder, and
 * where a path lands when its root changes. Both compare whole path components, with case
 * significant, after doubled slashes and dots are tidied.
 */
#include "suivi/rangement.hpp"

#include <gtest/gtest.h>

#include "suivi/suivi_mac_racine.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

TEST(GarderSiPasDedans, ExclutCeQuiEstDirectementDansLaReference) {
    // Excludes by name alone: the last case is refused though its parent is /sons, not the
    // reference.
    const auto exclu = [](const fs::path& p) { return p.filename() == "_Corbeille VELK"; };
    struct Cas {
        fs::path dossier;
        bool garde;
    };
    // A trailing slash must go before the parent is taken, since parent_path of "/sons/Label/A/"
    // is "/sons/Label/A".
    const std::vector<Cas> cas = {
        {"/sons/Label/A", false},
        {"/sons/Label/A/", false},
        {"/sons//Label/./A", false},
        {"/sons/Label/A/B", true}, // two levels down
        {"/sons/Label", true},
        {"/sons/Label 2/A", true},
        {"/sons/label/A", true},
        {"/autre/A", true},
        {"/", true}, // no parent
        {"A", true},
        {"/sons/_Corbeille VELK", false},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(rangement::garder_si_pas_dedans(c.dossier, exclu, "/sons/Label"), c.garde)
            << c.dossier;
    }
    // An empty predicate excludes nothing, so the parent alone decides here.
    EXPECT_FALSE(rangement::garder_si_pas_dedans("/x", {}, "/"));
}

TEST(ChangerRacine, PorteLeCheminSousLaNouvelleRacine) {
    using Issue = std::optional<std::pair<std::string, std::string>>;
    // The pair's name is the argument unchanged, even for \xff.wav, whose invalid UTF-8 byte
    // becomes U+FFFD in the path.
    const std::vector<std::pair<fs::path, Issue>> cas = {
        {"/sons/A/Demo/voix.wav", Issue({"/musique/B/Demo/voix.wav", "voix.wav"})},
        {"/sons/A//Demo/./voix.wav", Issue({"/musique/B/Demo/voix.wav", "voix.wav"})},
        {"/sons/A", Issue({"/musique/B", "voix.wav"})},
        {"/sons/A/", Issue({"/musique/B", "voix.wav"})},
        {"/sons/AB/voix.wav", std::nullopt},
        {"/sons/a/voix.wav", std::nullopt},
        {"/media/disque/sons/A/voix.wav", std::nullopt}, // another volume
        {"sons/A/voix.wav", std::nullopt},
        {fs::path("/sons/A/\xff.wav"), Issue({"/musique/B/\xef\xbf\xbd.wav", "voix.wav"})},
    };
    for (const auto& [chemin, attendu] : cas) {
        EXPECT_EQ(suivi_mac::changer_racine(chemin, "voix.wav", "/sons/A", "/musique/B"), attendu)
            << chemin;
    }
    // An empty old root matches nothing, not every path.
    EXPECT_EQ(suivi_mac::changer_racine("/sons/A", "n", "", "/musique"), std::nullopt);
}

} // namespace
} // namespace velk
