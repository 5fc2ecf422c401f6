#include "studio/studio.hpp"

#include "live/gzip_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

namespace velk::studio {
namespace {

using std::filesystem::path;

TEST(Studio, FiltreSetsLive) {
    soutien::DossierTemporaire tmp;
    const std::vector<path> chemins = {tmp.ecrire("Song.ALS", essai::gzip("<A/>")),
                                       tmp.ecrire("song.als", essai::gzip("<B/>")),
                                       tmp.ecrire("song.als.bak", essai::gzip("<C/>")),
                                       tmp.ecrire("song.alc", essai::gzip("<D/>")),
                                       tmp.ecrire("clair.als", "<E/>"),
                                       tmp / "absent.als"};
    std::vector<std::string> textes;
    filtre_sets_live(chemins, [&](std::string texte) { textes.push_back(std::move(texte)); });
    EXPECT_EQ(textes, (std::vector<std::string>{"<A/>", "<B/>"}));
}

TEST(Studio, GarderNomsExacts) {
    std::vector<path> chemins = {"/Studio/Alba", "/Studio/alba", "/Studio/Zed/", "/", "/Studio/.."};
    garder_noms(chemins, {"Alba", "Zed"});
    EXPECT_EQ(chemins, (std::vector<path>{"/Studio/Alba", "/Studio/Zed/"}));
    garder_noms(chemins, {});
    EXPECT_TRUE(chemins.empty());
}

TEST(Studio, GarderCreesDepuis) {
    soutien::DossierTemporaire tmp;
    const path recent = tmp.ecrire("recent", "x");
    const auto maintenant =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    std::vector<path> chemins = {recent, tmp / "absent", recent};
    garder_crees_depuis(chemins, 0); // 0 keeps every path, even unreadable ones
    EXPECT_EQ(chemins.size(), 3u);
    garder_crees_depuis(chemins, maintenant - 60);
    EXPECT_EQ(chemins, (std::vector<path>{recent, recent}));
    garder_crees_depuis(chemins, maintenant + 3600);
    EXPECT_TRUE(chemins.empty());
}

} // namespace
} // namespace velk::studio
