/*
 * Checks the SHA-256 of whole files and the list of audio files drawn from dropped paths, on real
 * files in a temporary folder. Hashes are compared with known values, and failures with the
 * system's own error text.
 */
#include "envois/depot.hpp"
#include "envois/depots.hpp"

#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

using std::filesystem::path;

TEST(Depot, EmpreinteDuFichierEntier) {
    soutien::DossierTemporaire tmp;
    EXPECT_EQ(depot::empreinte_fichier(tmp.ecrire("vide", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Three blocks of 1 MiB and 5 bytes more (computed apart with Python's hashlib).
    std::string contenu(3 * 1048576 + 5, '\0');
    for (std::size_t i = 0; i < contenu.size(); ++i) {
        // The content varies, so a block skipped or read out of place changes the hash.
        contenu[i] = static_cast<char>((i * 7) % 256);
    }
    EXPECT_EQ(depot::empreinte_fichier(tmp.ecrire("gros", contenu)),
              "41fbed9f0d5d1683eb3c1727486c0baf37666b085228ba7ea57e041d65994e28");
    const auto absent = depot::empreinte_fichier(tmp / "absent");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "Lecture impossible : No such file or directory");
    EXPECT_EQ(depot::empreinte_fichier(tmp.chemin()).error(),
              "Lecture impossible : Is a directory");
}

TEST(Depots, FichiersAudioTriesSansDoublon) {
    soutien::DossierTemporaire tmp;
    const path dedans = tmp.ecrire("D/b.wav", "x");
    tmp.ecrire("D/._b.wav", "x");
    tmp.ecrire("D/notes.txt", "x");
    tmp.ecrire("F/Sous/z.flac", "x");
    tmp.ecrire("F/Sous/a.flac", "x");
    // The link inside D leads to F and its two .flac files; their absence from the first result
    // shows that links to folders are not followed.
    std::filesystem::create_directory_symlink(tmp / "F", tmp / "D/lien");
    // The same file is reached three times, through D, by its own path and through "D/", and is
    // listed once.
    EXPECT_EQ(depots::fichiers_audio({tmp / "D", dedans, tmp / "D/"}), (std::vector<path>{dedans}));
    EXPECT_EQ(depots::fichiers_audio({tmp / "F"}),
              (std::vector<path>{tmp / "F/Sous/a.flac", tmp / "F/Sous/z.flac"}));
    // A missing path is judged by its extension alone; whether it exists is left to a later step.
    EXPECT_EQ(depots::fichiers_audio({tmp / "absent.mp3", tmp / "absent.txt"}),
              (std::vector<path>{tmp / "absent.mp3"}));
}

} // namespace
} // namespace velk
