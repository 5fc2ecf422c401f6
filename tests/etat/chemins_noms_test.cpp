/*
 * Pins down how the path helpers of velk::chemins split, compare, normalise and look up paths. The
 * text-only tests use paths that need not exist; the ones that build a DossierTemporaire need real
 * files, folders or links. Bytes that are not UTF-8 come back throughout, because the helpers
 * treat them differently: normaliser replaces them, nom_fichier and extension_minuscule refuse
 * them, while relatif and retrouver_entree match them byte for byte.
 */
#include "etat/chemins.hpp"

#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace velk::chemins {
namespace {

using std::filesystem::path;

TEST(CheminsNoms, ComposantsSelonPosix) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(composants("Projet/Audio/x.wav"), (V{"Projet", "Audio", "x.wav"}));
    EXPECT_EQ(composants("Projet//Audio/./x.wav/"), (V{"Projet", "Audio", "x.wav"}));
    // Only a leading "." survives, where it is the first component; a "." further in is dropped.
    // ".." stays a component, as the next line shows, so "a/.." does not cancel out.
    EXPECT_EQ(composants("./a/./b"), (V{".", "a", "b"}));
    EXPECT_EQ(composants("//a/../b"), (V{"/", "a", "..", "b"}));
    EXPECT_EQ(composants("a\\b"), (V{"a\\b"})); // only "/" separates here
    EXPECT_EQ(composants(""), V{});
    EXPECT_TRUE(meme_chemin("/Exports//a.wav", "/Exports/a.wav/"));
    EXPECT_FALSE(meme_chemin("/Exports/a.wav", "/exports/a.wav"));
    EXPECT_TRUE(commence_par("/a/b", "/a"));
    // The match goes by whole components: "ab" is not "a", although the text "/ab" begins with
    // "/a".
    EXPECT_FALSE(commence_par("/ab", "/a"));
    // As text "/a b" would come first, since a space sorts before "/". By component, "a" is
    // compared with "a b" and the shorter one comes first.
    EXPECT_LT(comparer("/a/b", "/a b"), 0); // component order, not text order
}

TEST(CheminsNoms, RelatifToleranteALaCasseEtAuxAccents) {
    const path dossier = "/home/Léa/Musique/Été";
    EXPECT_EQ(relatif(dossier, "/home/lea/musique/ete/Projet/x.als"),
              path("/home/Léa/Musique/Été/Projet/x.als"));
    // The base is matched whatever its case, accents or composition, but the result carries the
    // spelling of dossier, not that of the argument. A path equal to the base gives the base
    // itself.
    EXPECT_EQ(relatif(dossier, "/home/LEA/Musique/E\u0301te\u0301"), dossier);
    EXPECT_EQ(relatif(dossier, "/home/Léa/Musique/Autre/x.als"), std::nullopt);
    EXPECT_EQ(relatif(dossier, "/home/Léa"), std::nullopt);
    EXPECT_EQ(relatif("/m/Cæsar", "/m/Caesar/x"), std::nullopt); // no ligature expansion
    // Names that are not UTF-8 match byte for byte only: their lossy texts are alike.
    EXPECT_EQ(relatif("/m/Proj\xE9t", "/m/Proj\xE9t/x"), path("/m/Proj\xE9t/x"));
    EXPECT_EQ(relatif("/m/Proj\xE9t", "/m/Proj\xE8t/x"), std::nullopt);
}

TEST(CheminsNoms, RelatifADemandeUnDossierExistant) {
    soutien::DossierTemporaire tmp;
    tmp.ecrire("base/f.txt", "x");
    std::filesystem::create_directories(tmp / "base/sous");
    EXPECT_FALSE(relatif_a(tmp / "base", tmp / "base/f.txt"));
    EXPECT_TRUE(relatif_a(tmp / "base", tmp / "base/sous"));
    EXPECT_TRUE(relatif_a(tmp / "base", tmp / "base"));
    EXPECT_FALSE(relatif_a(tmp / "base", tmp / "base/pas-encore"));
    EXPECT_FALSE(relatif_a(tmp / "bas", tmp / "base/sous"));
    // Links are followed: a link to a folder is a folder.
    std::filesystem::create_directory_symlink(tmp / "base/sous", tmp / "base/lien");
    EXPECT_TRUE(relatif_a(tmp / "base", tmp / "base/lien"));
}

TEST(CheminsNoms, NormaliserNomEtExtension) {
    EXPECT_EQ(normaliser("Projet/Audio/x.wav"), "Projet/Audio/x.wav");
    EXPECT_EQ(normaliser("Projet//Audio/./x.wav/"), "Projet/Audio/x.wav");
    EXPECT_EQ(normaliser(""), "");
    EXPECT_EQ(normaliser("/a/b"), "//a/b"); // the root is a component of its own
    EXPECT_EQ(normaliser("a/\xFF"), "a/\uFFFD");

    EXPECT_EQ(nom_fichier("a/b/"), "b");
    EXPECT_EQ(nom_fichier("/"), "");
    EXPECT_EQ(nom_fichier("a/.."), "");
    EXPECT_EQ(nom_fichier("a/\xFF.wav"), ""); // no lossy conversion here

    EXPECT_EQ(extension_minuscule("Mix.WAV"), "wav");
    EXPECT_EQ(extension_minuscule("archive.tar.gz"), "gz");
    EXPECT_EQ(extension_minuscule(".wav"), std::nullopt);
    EXPECT_EQ(extension_minuscule("son."), "");
    EXPECT_EQ(extension_minuscule("sans"), std::nullopt);
    EXPECT_EQ(extension_minuscule("x.ÉTÉ"), "ÉtÉ"); // only ASCII letters are lowered
    EXPECT_EQ(extension_minuscule("x.w\xFF"), std::nullopt);
}

TEST(CheminsNoms, EstAudioListeCourte) {
    for (const char* oui : {"Voix.WAV", "._Voix.wav", "a.aif", "a.AIFF", "a.flac", "a.mp3", "a.m4a",
                            "a.aac", "a.ogg", "a.opus"}) {
        EXPECT_TRUE(est_audio(oui)) << oui;
    }
    // The last extension decides, so "mix.mp3.part" is a "part", and ".wav" is a name without
    // extension.
    for (const char* non : {".wav", "mix.mp3.part", "a.wv", "a.aifc", "a.caf", "wav", "a/"}) {
        EXPECT_FALSE(est_audio(non)) << non;
    }
}

TEST(CheminsNoms, DateModificationEnTempsDeFichier) {
    soutien::DossierTemporaire tmp;
    const path f = tmp.ecrire("f", "12345");
    // utimes takes the access time first, then the modification time. The two differ widely, so
    // reading the wrong one would fail the test.
    const timeval temps[2] = {{1, 0}, {1'700'000'000, 500'000}};
    ASSERT_EQ(::utimes(f.c_str(), temps), 0);
    const auto date = date_modification(f);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->taille, 5u);
    // Ten million units per second: the 500'000 microseconds become 5'000'000 units, added to the
    // shifted whole seconds.
    EXPECT_EQ(date->modifie, (1'700'000'000ULL + 11'644'473'600ULL) * 10'000'000ULL + 5'000'000ULL);
    EXPECT_EQ(date_modification(tmp / "absent"), std::nullopt);
}

TEST(CheminsNoms, RetrouverEntreeExacte) {
    soutien::DossierTemporaire tmp;
    tmp.ecrire("Chanson", "");
    tmp.ecrire("E\u0301te\u0301", ""); // decomposed on disk
    tmp.ecrire("Noël", "");            // composed on disk
    EXPECT_TRUE(retrouver_entree(tmp / "Chanson"));
    EXPECT_FALSE(retrouver_entree(tmp / "chanson"));
    // The lookup ignores composition in both directions, but unlike relatif it respects case, so
    // "été" does not find the entry.
    EXPECT_TRUE(retrouver_entree(tmp / "Été"));
    EXPECT_FALSE(retrouver_entree(tmp / "été"));
    EXPECT_TRUE(retrouver_entree(tmp / "Noe\u0308l"));
    EXPECT_TRUE(retrouver_entree(tmp / "Chanson/"));
    EXPECT_FALSE(retrouver_entree(tmp / "absent/Chanson"));
    EXPECT_FALSE(retrouver_entree("/"));
    EXPECT_FALSE(retrouver_entree(""));
    // A name that is not UTF-8 is there by its bytes only, not by a name that reads like it.
    tmp.ecrire(std::string("caf\xE9"), "x");
    EXPECT_TRUE(retrouver_entree(tmp / std::string("caf\xE9")));
    EXPECT_FALSE(retrouver_entree(tmp / std::string("caf\xE8")));
}

} // namespace
} // namespace velk::chemins
