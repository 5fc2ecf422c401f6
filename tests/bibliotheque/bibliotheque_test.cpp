/*
 * Checks which sounds sons_du_set reports as missing from a set, and how stockage::somme_octets
 * adds up sizes held in JSON rows. The fixture writes each set as gzipped XML into a temporary
 * folder, and the tests pass that same folder on as the place where relative references are looked
 * up. A set with nothing missing, or one that cannot be read, gives no entry in the result.
 */
#include "bibliotheque/bibliotheque.hpp"
#include "bibliotheque/stockage.hpp"
#include "etat/json.hpp"
#include "etat/texte.hpp"

#include "live/gzip_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

namespace velk::bibliotheque {
namespace {

using std::filesystem::path;

class SonsDuSet : public ::testing::Test {
protected:
    // In each pair the first text is the relative path of a sound and the second its absolute
    // path; either may be empty.
    path set(const std::string& nom,
             std::initializer_list<std::pair<std::string, std::string>> references) {
        return tmp.ecrire(nom, essai::gzip(essai::xml_de_set(references)));
    }
    soutien::DossierTemporaire tmp;
};

TEST_F(SonsDuSet, SonIntrouvableOuRetrouveParCle) {
    const path s = set("Morceau.als", {{"Samples/Kick.WAV", "/nulle/part/Kick.WAV"}});
    EXPECT_EQ(sons_du_set({s}, tmp.chemin(), {}), (std::vector{SonsManquants{s, {"Kick.WAV"}}}));
    // "Kick.WAV" is found through the key of "kick.wav", so letter case does not matter there,
    // while the report above keeps the set's own spelling.
    EXPECT_TRUE(sons_du_set({s}, tmp.chemin(), {texte::cle_nom("kick.wav")}).empty());
}

TEST_F(SonsDuSet, PresentParCheminRelatifOuAbsolu) {
    tmp.ecrire("Samples/a.wav", "x");
    const path absolu = tmp.ecrire("ailleurs/b.wav", "x");
    // A dangling link counts as present: it is tested itself, not its target.
    std::filesystem::create_directories(tmp / "Samples");
    std::filesystem::create_symlink(tmp / "disparu.wav", tmp / "Samples/c.wav");
    // One hit is enough: absent.flac is missing at its relative path but its absolute path exists,
    // so d.mp3 alone is reported.
    const path s = set("S.als", {{"Samples/a.wav", ""},
                                 {"", absolu.string()},
                                 {"Samples/c.wav", ""},
                                 {"Samples/absent.flac", absolu.string()},
                                 {"Samples/d.mp3", ""}});
    EXPECT_EQ(sons_du_set({s}, tmp.chemin(), {}), (std::vector{SonsManquants{s, {"d.mp3"}}}));
}

TEST_F(SonsDuSet, ExtensionsEtDoublons) {
    const path s = set("S.als", {{"x/loop.aac", ""},
                                 {"x/pad.opus", ""},
                                 {"x/Drums.Aiff", ""},
                                 {"x/snare.wav", ""},
                                 {"y/snare.wav", ""},
                                 {"x/.wav", ""},
                                 {"x/notes.txt", ""}});
    // The .aac, .opus and .txt references and the bare ".wav" are not reported, ".Aiff" passes
    // whatever its case, and the two snare.wav from x and y give one name.
    EXPECT_EQ(sons_du_set({s}, tmp.chemin(), {}),
              (std::vector{SonsManquants{s, {"Drums.Aiff", "snare.wav"}}}));
}

TEST_F(SonsDuSet, SetsIllisiblesPasses) {
    const path clair = tmp.ecrire("Clair.als", essai::xml_de_set({{"a.wav", ""}}));
    const path complet = set("Complet.als", {});
    const path manque = set("Manque.als", {{"a.wav", ""}});
    // Damage found after the references were read still skips the whole set.
    const path suivi =
        tmp.ecrire("Suivi.als", essai::gzip(essai::xml_de_set({{"b.wav", ""}})) + "x");
    // Plain XML without gzip and a path that does not exist are passed over without stopping the
    // sets after them; Complet.als is readable but refers to nothing.
    EXPECT_EQ(sons_du_set({clair, tmp / "absent.als", complet, suivi, manque}, tmp.chemin(), {}),
              (std::vector{SonsManquants{manque, {"a.wav"}}}));
}

TEST(Stockage, SommeOctets) {
    const auto lignes = nlohmann::json::parse(
        R"([{"octets":10},{"octets":-5},{"octets":"7"},{},{"octets":2.5},"x",{"octets":null}])");
    // Only the first row counts: a negative, a text, a missing key, a fraction, a row that is no
    // object and a null each add 0.
    EXPECT_EQ(stockage::somme_octets(lignes), 10u);
    EXPECT_EQ(stockage::somme_octets(nlohmann::json::array()), 0u);
    // This is 2^64 - 1, the largest 64-bit unsigned value: passing through a signed integer or a
    // double would not keep it.
    EXPECT_EQ(stockage::somme_octets(
                  nlohmann::json::parse(R"([{"octets":18446744073709551615},{"octets":0}])")),
              18446744073709551615u);
}

} // namespace
} // namespace velk::bibliotheque
