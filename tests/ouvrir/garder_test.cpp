// Keeping a project on this computer: the mark in its folder and the extension's list.

#include "ouvrir/garder.hpp"

#include <gtest/gtest.h>

#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::main {
namespace {

namespace fs = std::filesystem;

TEST(GarderSurCePoste, DeuxCochesUneMarqueEtDecocherSousUnDossierMarque) {
    soutien::AppliEssai essai;
    soutien::DossierTemporaire tmp;
    const fs::path studio = tmp / "VELK/Studio";
    const fs::path song = studio / "Song";
    tmp.ecrire("VELK/Studio/Song/Samples/kick.wav", "k");
    ASSERT_TRUE(poser_marque_garder(essai.appli, song, true));
    ASSERT_TRUE(poser_marque_garder(essai.appli, song, true));
    EXPECT_TRUE(fs::is_regular_file(song / ".garder-sur-le-mac"));
    EXPECT_EQ(fs::file_size(song / ".garder-sur-le-mac"), 0U);

    // Unticking with no mark left above succeeds, twice.
    EXPECT_TRUE(poser_marque_garder(essai.appli, song, false));
    EXPECT_TRUE(poser_marque_garder(essai.appli, song, false));

    // A marked "Studio" above keeps it: named, and the project's own mark is gone all the same.
    ASSERT_TRUE(poser_marque_garder(essai.appli, studio, true));
    ASSERT_TRUE(poser_marque_garder(essai.appli, song, true));
    EXPECT_EQ(poser_marque_garder(essai.appli, song, false).error(),
              "Son dossier « Studio » est gardé sur ce PC : c'est lui qu'il faut décocher.");
    EXPECT_FALSE(fs::exists(song / ".garder-sur-le-mac"));

    // Folders near the root are never looked at: a temporary folder /tmp/x has two components,
    // four with the root counted twice (a TMPDIR elsewhere leaves this part out).
    if (tmp.chemin().parent_path() != fs::path("/tmp")) {
        return;
    }
    ASSERT_TRUE(poser_marque_garder(essai.appli, studio, false));
    ASSERT_TRUE(poser_marque_garder(essai.appli, tmp.chemin(), true));
    EXPECT_TRUE(poser_marque_garder(essai.appli, tmp / "Song", false));
    EXPECT_TRUE(poser_marque_garder(essai.appli, song, false)); // /tmp/x/VELK is looked at
    ASSERT_TRUE(poser_marque_garder(essai.appli, tmp / "VELK", true));
    EXPECT_EQ(poser_marque_garder(essai.appli, song, false).error(),
              "Son dossier « VELK » est gardé sur ce PC : c'est lui qu'il faut décocher.");
}

TEST(GarderSurCePoste, LaListeDeLExtensionEtSonCompagnon) {
    soutien::DossierTemporaire tmp;
    const fs::path conteneur = tmp / "Group Containers/VELKBUREAU.velk";
    const fs::path liste = conteneur / "garder.json";
    EXPECT_EQ(garder_pour_extension("p1", true, std::nullopt, std::nullopt).error(),
              "pas de dossier personnel");

    // No bundle: the list is written all the same.
    EXPECT_EQ(garder_pour_extension("p1", true, conteneur, std::nullopt).error(),
              "pas d'emplacement VELK");
    EXPECT_EQ(soutien::DossierTemporaire::lire(liste), R"(["p:p1"])");

    const fs::path paquet = tmp / "VELK.app";
    const auto compagnon = tmp.ecrire("VELK.app/Contents/MacOS/velk-fichiers-domaine",
                                      "#!/bin/sh\necho \"  signalé $1  \"\n");
    fs::permissions(compagnon, fs::perms::owner_all);
    EXPECT_EQ(garder_pour_extension("p2", true, conteneur, paquet), "signalé --signaler");
    EXPECT_EQ(garder_pour_extension("p1", true, conteneur, paquet), "signalé --signaler");
    EXPECT_EQ(soutien::DossierTemporaire::lire(liste), R"(["p:p2","p:p1"])");
    EXPECT_TRUE(garder_pour_extension("p2", false, conteneur, paquet));
    EXPECT_EQ(soutien::DossierTemporaire::lire(liste), R"(["p:p1"])");

    // A list that is not one starts again.
    tmp.ecrire("Group Containers/VELKBUREAU.velk/garder.json", R"({"p:p1":1})");
    EXPECT_TRUE(garder_pour_extension("p3", true, conteneur, paquet));
    EXPECT_EQ(soutien::DossierTemporaire::lire(liste), R"(["p:p3"])");
}

} // namespace
} // namespace velk::main
