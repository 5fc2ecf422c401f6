/*
 * Checks the record of files brought back from the cloud, kept as one JSON object per line in
 * FICHIER_RAPATRIES. Paths are noted through noter_rapatrie and looked up with est_rapatrie, while
 * the raw file is read to check the exact lines. An in-memory copy stands between the two, and
 * oublier_rapatries drops it, which plays the part of a restart and forces the next call to read
 * the file.
 */
#include "miroir/rapatries.hpp"

#include <string>

#include <gtest/gtest.h>

#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;
using soutien::AppliEssai;
using soutien::DossierTemporaire;

class Rapatries : public ::testing::Test {
protected:
    // The in-memory copy is shared by the tests but each fixture has its own folder, so paths from
    // one test would otherwise show up in the next.
    void SetUp() override { oublier_rapatries(); }
    void TearDown() override { oublier_rapatries(); }

    std::string journal() const {
        return DossierTemporaire::lire(essai.donnees() / FICHIER_RAPATRIES);
    }

    AppliEssai essai;
};

TEST_F(Rapatries, NoteUneSeuleFoisMemeApresUnRedemarrage) {
    const fs::path chemin = "/sons/Projet/voix.wav";
    EXPECT_FALSE(est_rapatrie(essai, chemin));
    noter_rapatrie(essai, chemin);
    noter_rapatrie(essai, chemin);
    EXPECT_TRUE(est_rapatrie(essai, chemin));
    EXPECT_EQ(journal(), "{\"chemin\":\"/sons/Projet/voix.wav\"}\n");

    oublier_rapatries();
    EXPECT_TRUE(est_rapatrie(essai, chemin));
    // Noting a path known only from the file adds no second line.
    noter_rapatrie(essai, chemin);
    noter_rapatrie(essai, "/sons/Projet/basse.wav");
    EXPECT_EQ(journal(), "{\"chemin\":\"/sons/Projet/voix.wav\"}\n"
                         "{\"chemin\":\"/sons/Projet/basse.wav\"}\n");
}

// A line counts only if it is an object with a text "chemin". The CRLF ending, the extra key and
// the missing final newline are accepted; the number, the cut string, the array, the invalid byte
// and the blank line each cost just themselves.
TEST_F(Rapatries, LigneIllisibleSauteeSeule) {
    essai.dossier.ecrire(FICHIER_RAPATRIES, "{\"chemin\":\"/a\"}\r\n"
                                            "{\"chemin\": 12}\n"
                                            "{\"chemin\":\"/b\n"
                                            "[\"/c\"]\n"
                                            "{\"chemin\":\"/\xff\"}\n"
                                            "\n"
                                            "{\"autre\":1,\"chemin\":\"/d\"}");
    EXPECT_EQ(lire_rapatries(essai), (std::unordered_set<std::string>{"/a", "/d"}));
    EXPECT_TRUE(est_rapatrie(essai, "/d"));
    EXPECT_FALSE(est_rapatrie(essai, "/b"));
}

TEST_F(Rapatries, CheminNonUtf8GardeSesOctets) {
    noter_rapatrie(essai, fs::path("/sons/\xe9t\xe9.wav"));
    EXPECT_TRUE(est_rapatrie(essai, fs::path("/sons/\xe9t\xe9.wav")));
    // JSON text must be valid UTF-8, so the lone byte 0xE9 is stored as a NUL character followed
    // by its two hex digits. A path cannot contain NUL, so this form cannot be confused with a
    // real name.
    EXPECT_EQ(journal(), "{\"chemin\":\"/sons/\\u0000e9t\\u0000e9.wav\"}\n");
    oublier_rapatries();
    EXPECT_TRUE(est_rapatrie(essai, fs::path("/sons/\xe9t\xe9.wav")));
    // Another name whose text reads alike is another file.
    EXPECT_FALSE(est_rapatrie(essai, fs::path("/sons/\xe8t\xe8.wav")));
}

TEST_F(Rapatries, UneLigneCoupeeNeMangePasLaSuivante) {
    // A crash in mid-write left half a line: the next path goes on a line of its own.
    essai.dossier.ecrire(FICHIER_RAPATRIES, "{\"chemin\":\"/a\"}\n{\"chemin\":\"/b");
    noter_rapatrie(essai, "/c");
    // A newline goes in before the new entry because the file did not end with one. The half line
    // for "/b" stays in the file and is skipped on reading.
    EXPECT_EQ(journal(), "{\"chemin\":\"/a\"}\n{\"chemin\":\"/b\n{\"chemin\":\"/c\"}\n");
    oublier_rapatries();
    EXPECT_EQ(lire_rapatries(essai), (std::unordered_set<std::string>{"/a", "/c"}));
}

} // namespace
} // namespace velk::miroir
