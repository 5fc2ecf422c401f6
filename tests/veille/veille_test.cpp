/*
 * Checks the small helpers that work on names, paths and version rows: recognising audio files,
 * dropping a path from a list, finding a free file name and reading one version row. Only the free
 * name test touches the disk.
 */
#include "etat/json.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "veille/exports.hpp"
#include "veille/veille.hpp"
#include "veille/versions.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

using std::filesystem::path;

TEST(Veille, EstAudioListeLongue) {
    // The extension is matched whatever its case, with or without a folder in front.
    for (const char* oui : {"Voix.WAV", "prise.aifc", "prise.wv", "prise.caf", "prise.alac",
                            "prise.dsf", "prise.wma", "prise.oga", "a.opus", "/x/y.FLAC"}) {
        EXPECT_TRUE(veille::est_audio(oui)) << oui;
    }
    // A "._" prefix rules a name out despite its extension, ".wav" is a bare hidden name, and only
    // the last extension of "mix.mp3.part" counts.
    for (const char* non : {"._Voix.wav", ".wav", "mix.mp3.part", "sans", "a.txt", "/x/._"}) {
        EXPECT_FALSE(veille::est_audio(non)) << non;
    }
}

TEST(Veille, OterCheminGardeLOrdre) {
    // Path equality ignores a doubled slash but not a trailing one, so plain == would miss the
    // third entry. Case still distinguishes "/exports".
    std::vector<path> chemins = {"/Exports/a.wav", "/Exports/b.wav", "/Exports//a.wav/",
                                 "/exports/a.wav", "/Exports/a.wav"};
    exports::oter_chemin(chemins, "/Exports//a.wav");
    EXPECT_EQ(chemins, (std::vector<path>{"/Exports/b.wav", "/exports/a.wav"}));
}

TEST(Veille, CheminLibreNumeroteAvantLExtension) {
    soutien::DossierTemporaire tmp;
    tmp.ecrire("Mix.wav", "a");
    tmp.ecrire("Mix (2).wav", "b");
    tmp.ecrire("Notes", "c");
    // A check that follows links would report this name as free.
    std::filesystem::create_symlink(tmp / "nulle part", tmp / "Lien.txt");
    // Numbering starts at 2, and "Mix (2).wav" is taken, hence 3.
    EXPECT_EQ(exports::chemin_libre(tmp / "Mix.wav"), tmp / "Mix (3).wav");
    EXPECT_EQ(exports::chemin_libre(tmp / "Notes"), tmp / "Notes (2)");
    EXPECT_EQ(exports::chemin_libre(tmp / "Absent.wav"), tmp / "Absent.wav");
    // A link that leads nowhere still holds its name.
    EXPECT_EQ(exports::chemin_libre(tmp / "Lien.txt"), tmp / "Lien (2).txt");
}

TEST(Veille, LigneVersion) {
    using nlohmann::json;
    EXPECT_EQ(versions::ligne_version({{"version_no", 3}, {"created_at", "2024-01-01"}}),
              (versions::VersionDuSite{3, "2024-01-01", 0}));
    // 4294967298 is 2^32 + 2, which leaves 2.
    EXPECT_EQ(versions::ligne_version(
                  {{"version_no", 4294967298ULL}, {"created_at", "t"}, {"size_bytes", 12}}),
              (versions::VersionDuSite{2, "t", 12})); // the low 32 bits
    EXPECT_EQ(versions::ligne_version({{"version_no", -1}, {"created_at", "t"}}), std::nullopt);
    EXPECT_EQ(versions::ligne_version({{"version_no", 3.0}, {"created_at", "t"}}), std::nullopt);
    EXPECT_EQ(versions::ligne_version({{"version_no", 3}, {"created_at", 5}}), std::nullopt);
    // A size of the wrong type falls back to 0, whereas a bad number or date rejects the whole
    // row.
    EXPECT_EQ(versions::ligne_version({{"version_no", 3}, {"created_at", "t"}, {"size_bytes", "9"}})
                  ->size_bytes,
              0u);
}

} // namespace
} // namespace velk
