/*
 * Checks how a Live set, a gzip file of XML, is turned into text, and two helpers used around it.
 * lire_set inflates the file and hands it to a callback piece by piece, while texte_du_set returns
 * the whole text, or nothing on any failure tried here. Damage, bad UTF-8 and text over the size
 * limit all give that same empty answer, so a caller can't tell them apart. The last tests cover
 * XML entities and the file names to skip.
 */
#include "live/live.hpp"
#include "live/logiciels.hpp"
#include "live/xml.hpp"

#include "live/gzip_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velk {
namespace {

TEST(Live, TexteDuSetGzip) {
    soutien::DossierTemporaire tmp;
    const std::string xml = essai::xml_de_set({{"Samples/Kick.wav", ""}});
    EXPECT_EQ(live::texte_du_set(tmp.ecrire("bon.als", essai::gzip(xml))), xml);
    EXPECT_EQ(live::texte_du_set(tmp.ecrire("clair.als", xml)), std::nullopt); // not gzip
    const std::string compresse = essai::gzip(xml);
    EXPECT_EQ(
        live::texte_du_set(tmp.ecrire("coupe.als", compresse.substr(0, compresse.size() / 2))),
        std::nullopt);
    // \xE9 is "é" in Latin-1, but in UTF-8 it opens a longer sequence that never comes, so the
    // text is refused although the gzip data is sound.
    EXPECT_EQ(live::texte_du_set(tmp.ecrire("latin1.als", essai::gzip("caf\xE9"))), std::nullopt);
    EXPECT_EQ(live::texte_du_set(tmp.ecrire("vide.als", "")), std::nullopt);
    EXPECT_EQ(live::texte_du_set(tmp / "absent.als"), std::nullopt);
    // Stops the test if the pipe can't be made: a missing file also gives nullopt, and the next
    // check would then pass without testing anything.
    ASSERT_EQ(::mkfifo((tmp / "tube.als").c_str(), 0600), 0);
    EXPECT_EQ(live::texte_du_set(tmp / "tube.als"), std::nullopt); // refused, never waited on
}

TEST(Live, MembresGzipEtOctetsEnTrop) {
    soutien::DossierTemporaire tmp;
    // Every member is read, in order; anything after the last one is damage.
    const std::string deux = essai::gzip("<A/>") + essai::gzip("<B/>");
    EXPECT_EQ(live::texte_du_set(tmp.ecrire("deux.als", deux)), "<A/><B/>");
    // An empty member is still a whole member: it adds no text and is not taken for damage.
    EXPECT_EQ(live::texte_du_set(tmp.ecrire("vide-ensuite.als", deux + essai::gzip(""))),
              "<A/><B/>");
    // The four tails are a stray byte, zero padding, the two opening bytes of a gzip header alone,
    // and a member cut at 12 bytes, just past its 10-byte header. Each one voids the whole
    // reading, even though the two members before it are complete.
    for (const std::string& apres : {std::string("x"), std::string(8, '\0'),
                                     std::string("\x1f\x8b"), essai::gzip("<C/>").substr(0, 12)}) {
        EXPECT_EQ(live::texte_du_set(tmp.ecrire("suite.als", deux + apres)), std::nullopt)
            << apres.size();
    }
}

TEST(Live, LeTexteArriveParMorceauxEtSonUtf8EstVerifieAuxJointures) {
    soutien::DossierTemporaire tmp;
    // "é" is two bytes: with one byte ahead, inflated pieces end in the middle of one.
    std::string texte = "a";
    // The text starts with one byte and grows by two, so it stops at 3,145,729 bytes. Every "é"
    // starts at an odd offset, and a piece ending at an even offset therefore splits one.
    while (texte.size() < (3u << 20)) {
        texte += "\xC3\xA9";
    }
    const auto set = tmp.ecrire("long.als", essai::gzip(texte));
    std::string relu;
    std::size_t morceaux = 0;
    EXPECT_TRUE(live::lire_set(set, [&](std::string_view m) {
        relu += m;
        ++morceaux;
        return true;
    }));
    // Proves that the text really came in several pieces; with a single one, no join would have
    // been tested.
    EXPECT_GT(morceaux, 2U);
    EXPECT_EQ(relu, texte);
    // The same text cut before its last byte ends in half a character.
    EXPECT_EQ(
        live::texte_du_set(tmp.ecrire("coupe.als", essai::gzip(texte.substr(0, texte.size() - 1)))),
        std::nullopt);
    // The reader may stop the reading.
    EXPECT_FALSE(live::lire_set(set, [](std::string_view) { return false; }));
}

TEST(Live, BombeArreteeALaBorne) {
    soutien::DossierTemporaire tmp;
    // 64 MiB of zeros compress to about 64 KiB.
    const auto bombe = tmp.ecrire("bombe.als", essai::gzip(std::string(64u << 20, '\0')));
    // The file itself is smaller than the limit of 1 MiB, so the refusal below must come from the
    // inflated size, not from the size on disk.
    EXPECT_LT(std::filesystem::file_size(bombe), 1u << 20);
    EXPECT_EQ(live::texte_du_set(bombe, 1u << 20), std::nullopt);
    const auto juste = tmp.ecrire("juste.als", essai::gzip(std::string(1000, 'a')));
    // The limit is inclusive: 1000 bytes pass with a limit of 1000 and fail with 999.
    EXPECT_EQ(live::texte_du_set(juste, 1000), std::string(1000, 'a'));
    EXPECT_EQ(live::texte_du_set(juste, 999), std::nullopt);
}

TEST(Live, DecoderEntitesUnNiveau) {
    EXPECT_EQ(xml::decoder_entites("a &lt;b&gt; &quot;c&quot; &apos;d&apos; &amp; e"),
              "a <b> \"c\" 'd' & e");
    // Decoded once, "&amp;lt;" gives "&lt;"; a second pass would wrongly turn it into "<". Numeric
    // and unknown entities are left as written.
    EXPECT_EQ(xml::decoder_entites("&amp;lt;"), "&lt;");
    EXPECT_EQ(xml::decoder_entites("&#38; &unknown;"), "&#38; &unknown;");
}

TEST(Live, NomsAIgnorer) {
    for (const char* oui :
         {"/a/.cache", "/a/._x.als", "/a/_Corbeille VELK", "/a/_corbeille velk 2", "/a/Thumbs.db",
          "/a/Desktop.ini", "/a/Cache", "/a/CACHES", "/a/__MACOSX", "/a/Icon\r"}) {
        EXPECT_TRUE(logiciels::nom_a_ignorer(oui)) << oui;
    }
    // Names are compared whole: "cached" only begins like "cache", and "Icon" lacks the final
    // carriage return. "/" and the empty path have no file name to judge.
    for (const char* non : {"/a/Icon", "/a/cached", "/a/thumbs.db.bak", "/", "", "/a/b"}) {
        EXPECT_FALSE(logiciels::nom_a_ignorer(non)) << non;
    }
}

} // namespace
} // namespace velk
