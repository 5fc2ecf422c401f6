/*
 * Checks that lancer_outil_activites runs a tool only from inside the given bundle and hands back
 * its exit code, output and error output. A small shell script plays the tool and leaves a
 * ".lance" file beside itself when it runs, so a refusal is checked by the absence of that file as
 * well as by the error.
 */
#include "bibliotheque/fichiers.hpp"

#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

namespace velk::fichiers {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// An executable script that notes it ran, prints its arguments and ends with status 3.
fs::path outil(const DossierTemporaire& tmp, const fs::path& relatif) {
    const fs::path chemin = tmp.ecrire(
        relatif, "#!/bin/sh\ntouch \"$0.lance\"\nprintf '%s' \"$*\"\necho alerte >&2\nexit 3\n");
    fs::permissions(chemin, fs::perms::owner_all);
    return chemin;
}

TEST(OutilActivites, LOutilDuPaquetEstLanceAvecSonArgument) {
    DossierTemporaire tmp;
    const fs::path paquet = tmp / "VELK.app";
    const fs::path chemin = outil(tmp, "VELK.app/Contents/MacOS/velk-fichiers-domaine");
    const auto sortie = lancer_outil_activites(chemin, paquet);
    ASSERT_TRUE(sortie) << sortie.error().message();
    // A non-zero status is still a result, not an error: the caller has to look at code.
    EXPECT_EQ(sortie->code, 3);
    // The test passes no argument, so this one is added by the function itself.
    EXPECT_EQ(sortie->sortie, "--activites");
    EXPECT_EQ(sortie->erreurs, "alerte\n");

    // A tool the bundle does not hold cannot start.
    const auto absent = lancer_outil_activites(paquet / "Contents/MacOS/absent", paquet);
    ASSERT_FALSE(absent);
    // A path inside the bundle gets past the location check and fails on the missing file, hence a
    // different error from the refusals below.
    EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
}

// Code anywhere else than the program's own bundle is never run.
TEST(OutilActivites, HorsDuPaquetRienNeDemarre) {
    DossierTemporaire tmp;
    const fs::path paquet = tmp / "VELK.app";
    fs::create_directories(paquet / "Contents/MacOS");
    const fs::path dehors = outil(tmp, "VELK/Contents/MacOS/velk-fichiers-domaine");
    // "remonte" starts with the bundle's path, yet its ".." steps lead to the VELK folder beside
    // VELK.app, so comparing the raw text would let it through. The bundle itself is not a tool
    // inside the bundle.
    const struct {
        const char* nom;
        fs::path outil;
        std::optional<fs::path> paquet;
    } cas[] = {
        {"ailleurs", dehors, paquet},
        {"remonte", paquet / "Contents/../../VELK/Contents/MacOS/velk-fichiers-domaine", paquet},
        {"relatif", fs::relative(dehors, fs::current_path()), paquet},
        {"sans paquet", dehors, std::nullopt},
        {"le paquet lui-même", paquet, paquet},
    };
    for (const auto& c : cas) {
        const auto sortie = lancer_outil_activites(c.outil, c.paquet);
        ASSERT_FALSE(sortie) << c.nom;
        EXPECT_EQ(sortie.error(), std::errc::operation_not_permitted) << c.nom;
    }
    // The error alone would not prove that the script never ran.
    EXPECT_FALSE(fs::exists(dehors.string() + ".lance"));
    // This program has no bundle here.
    EXPECT_FALSE(lancer_outil_activites(dehors));
    EXPECT_FALSE(fs::exists(dehors.string() + ".lance"));
}

} // namespace
} // namespace velk::fichiers
