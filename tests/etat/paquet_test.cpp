/*
 * Tests how the path of a program leads to its application bundle, whether that bundle holds the
 * extension, and how the group container is named. The bundle found by paquet_application is
 * handed on to extension_presente, which looks at the disk; no path means no bundle, and no bundle
 * means no extension.
 */
#include "etat/paquet.hpp"

#include <gtest/gtest.h>

#include "soutien/dossier_temporaire.hpp"

namespace velk::fichiers {
namespace {

namespace fs = std::filesystem;

TEST(Paquet, LePaquetEstTroisNiveauxAuDessusSIlFinitEnApp) {
    struct Cas {
        std::optional<fs::path> executable;
        std::optional<fs::path> paquet;
    };
    // For the first path the three parents are MacOS, Contents and VELK.app, and the last one has
    // the right ending. The relative path works in the same way, so nothing depends on a leading
    // slash.
    const std::vector<Cas> cas = {
        {"/Applications/VELK.app/Contents/MacOS/VELK", "/Applications/VELK.app"},
        {"/opt/velk/bin/velk-bureau", std::nullopt},
        {"/usr/bin/velk-bureau", std::nullopt},        // the third level is the root
        {"/VELK.app/MacOS/velk-bureau", std::nullopt}, // one level short
        {"/velk-bureau", std::nullopt},
        {"/a/VELK.APP/Contents/MacOS/VELK", std::nullopt}, // no case folding
        {"/a/.app/Contents/MacOS/VELK", std::nullopt},     // a hidden name has no extension
        {"VELK.app/Contents/MacOS/VELK", "VELK.app"},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.executable ? c.executable->string() : "(aucun)");
        EXPECT_EQ(paquet_application(c.executable), c.paquet);
    }
    // This program is no bundle.
    EXPECT_EQ(paquet_application(), std::nullopt);
    EXPECT_FALSE(extension_presente());
}

TEST(Paquet, LExtensionNExisteQueCommeDossierDuPaquet) {
    soutien::DossierTemporaire tmp;
    const auto paquet = tmp / "VELK.app";
    const auto exe = paquet / "Contents/MacOS/VELK";
    fs::create_directories(exe.parent_path());
    EXPECT_FALSE(extension_presente(paquet_application(exe)));

    // A plain file with the right name must not count. It has to be removed before the next step,
    // because create_directories cannot make a folder where a file stands.
    tmp.ecrire("VELK.app/Contents/PlugIns/VELK Fichiers.appex", "pas un dossier");
    EXPECT_FALSE(extension_presente(paquet_application(exe)));

    fs::remove(paquet / "Contents/PlugIns/VELK Fichiers.appex");
    fs::create_directories(paquet / "Contents/PlugIns/VELK Fichiers.appex");
    EXPECT_TRUE(extension_presente(paquet_application(exe)));
    EXPECT_FALSE(extension_presente(std::nullopt));
}

TEST(Paquet, LeConteneurEstNommeMemeSIlNExistePas) {
    // The path is put together from the home folder and the group name, without asking the disk.
    // Without a home folder there is nothing to build on, hence nullopt.
    EXPECT_EQ(conteneur_groupe(fs::path("/home/moi"), "fr.velk.bureau"),
              fs::path("/home/moi/Library/Group Containers/VELKBUREAU.fr.velk.bureau"));
    EXPECT_EQ(conteneur_groupe(std::nullopt, "fr.velk.bureau"), std::nullopt);
}

} // namespace
} // namespace velk::fichiers
