#include <gtest/gtest.h>

#include "ouvrir/ouvrir.hpp"
#include "service/dossier.hpp"

namespace velk::ouvrir {
namespace {

namespace fs = std::filesystem;

TEST(FiltresDeLaBase, TexteEntreGuillemetsEtListeNettoyee) {
    EXPECT_EQ(entre_guillemets("  a\"b\\  "), "\"a\\\"b\\\\\"");
    EXPECT_EQ(entre_guillemets("\u00a0\t"), "\"\"");
    // Wildcards of "like" stay: callers that want an exact match escape them.
    EXPECT_EQ(entre_guillemets("Kick_01%"), "\"Kick_01%\"");
    EXPECT_EQ(dossier::nettoyer_filtre("a(b)c.d,e*f\\"), "abcdef");
    EXPECT_EQ(dossier::nettoyer_filtre("été [1]"), "été [1]");
}

TEST(HorsBackup, LesSetsEtLaRacineSansCeQuiEstSousBackup) {
    const fs::path p = "/musique/Projet";
    const std::vector<fs::path> fichiers = {
        p / "Kick.wav",         p / "Song.als",           p / "Samples/Snare.wav",
        p / "Versions/Old.ALS", p / "backup/Song.als",    p / "Versions/BACKUP/x/Song.als",
        "/ailleurs/Loose.wav",  "/ailleurs/Backup/a.als", "/musique/Projet 2/Song.als",
    };
    const auto [pris, laisses] = hors_backup(fichiers, p / "");
    EXPECT_EQ(pris, (std::vector<fs::path>{p / "Kick.wav", p / "Song.als", p / "Versions/Old.ALS",
                                           "/musique/Projet 2/Song.als"}));
    EXPECT_EQ(laisses, (std::vector<fs::path>{p / "Samples/Snare.wav", p / "backup/Song.als",
                                              p / "Versions/BACKUP/x/Song.als",
                                              "/ailleurs/Loose.wav", "/ailleurs/Backup/a.als"}));
}

} // namespace
} // namespace velk::ouvrir
