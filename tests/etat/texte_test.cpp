#include "etat/texte.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <regex>
#include <string>
#include <vector>

namespace velk::texte {
namespace {

struct CasCle {
    std::string nom;
    std::string cle;
};

TEST(Texte, CleNomDesNoms) {
    const std::vector<CasCle> cas = {
        {"Été  --  2024", "ete 2024"},
        {"Cœur & Âme", "coeur ame"},
        {"DÉMO #3", "demo 3"},
        {"L'Œuvre_(démo).als", "l oeuvre demo als"},
        {"Ærø", "aerø"},
        {"e\u0301", "e"},
        {"é", "e"},
        {"İstanbul", "istanbul"},
        {"Ștefan", "ștefan"},
        {"ß", "ß"},
        {"STRASSE ẞ", "strasse ß"},
        {"___", ""},
        {"÷", ""},
        {"", ""},
        {"ΟΔΟΣ", "οδος"}, // capital sigma at the end of a word: final sigma
        {"ΣΑΣ ΣΟΣ", "σας σος"},
        {"æther œil", "aether oeil"},
        {"Ñandú ÿ Ý", "nandu y y"}, // capitals fold once lower-cased
        {"Ⅻ ², ٣", "ⅻ ² ٣"},        // letter, other and decimal numbers are kept
        {"a\u20DDb", "a b"},        // a combining mark outside U+0300-U+036F is punctuation here
        {"\tTab\u00A0nbsp\n", "tab nbsp"},
        {"Mix\xFF"
         "final",
         "mix final"}, // invalid UTF-8 reads as U+FFFD, a symbol
    };
    for (const auto& c : cas) {
        EXPECT_EQ(cle_nom(c.nom), c.cle) << c.nom;
    }
}

TEST(Texte, SansAccentsGardeLaPonctuation) {
    EXPECT_EQ(sans_accents("Cœur & Âme"), "cœur & ame");
    EXPECT_EQ(sans_accents("E\u0301te\u0301  Cæsar"), "ete  cæsar");
    EXPECT_EQ(sans_accents("ÀÉÎÕÜ ÿ þ ð"), "aeiou y þ ð");
}

TEST(Texte, TrouverParNomDeuxPassesDUnSeulCote) {
    const std::vector<service::ProjetDuSite> deux = {{"1", "ma chanson project"},
                                                     {"2", "Ma chanson"}};
    const auto* trouve = trouver_par_nom("Ma chanson Project", deux);
    ASSERT_NE(trouve, nullptr);
    EXPECT_EQ(trouve->id, "1");

    const std::vector<service::ProjetDuSite> seule = {{"2", "Ma chanson"}};
    trouve = trouver_par_nom("Ma  CHANSON project", seule);
    ASSERT_NE(trouve, nullptr);
    EXPECT_EQ(trouve->id, "2");

    const std::vector<service::ProjetDuSite> suffixe = {{"3", "Ma chanson Project"}};
    EXPECT_EQ(trouver_par_nom("Ma chanson", suffixe), nullptr);

    const std::vector<service::ProjetDuSite> vide = {{"4", ""}, {"5", "---"}};
    EXPECT_EQ(trouver_par_nom("___", vide), nullptr);
    const std::vector<service::ProjetDuSite> titre_vide = {{"6", ""}};
    EXPECT_EQ(trouver_par_nom("project", titre_vide), nullptr);

    const std::vector<service::ProjetDuSite> egaux = {{"a", "Démo"}, {"b", "demo"}};
    EXPECT_EQ(trouver_par_nom("DEMO", egaux)->id, "a"); // the earliest row wins
}

TEST(Texte, SansSuffixeProjet) {
    EXPECT_EQ(sans_suffixe_projet("ma chanson project"), "ma chanson");
    EXPECT_EQ(sans_suffixe_projet("project"), "project");
    EXPECT_EQ(sans_suffixe_projet(" project"), "");
    EXPECT_EQ(sans_suffixe_projet("a projects"), "a projects");
}

TEST(Texte, ComposerParLaTable) {
    EXPECT_EQ(composer("e\u0301"), "é");
    EXPECT_EQ(composer("e\u0301\u0301"), "é\u0301");
    EXPECT_EQ(composer("\u0301"), "\u0301");
    EXPECT_EQ(composer("x\u0301"), "x\u0301");
    EXPECT_EQ(composer("A\u0307"), "A\u0307");
    EXPECT_EQ(composer("E\u0301te\u0301 c\u0327a"), "Été ça");
    EXPECT_EQ(composer("Z\u030C u\u030A Y\u0308 I\u0307"), "Ž ů Ÿ İ");
    EXPECT_EQ(composer("é\u0301"), "é\u0301"); // a precomposed letter is not a base letter
}

TEST(Texte, MemeNomNeVoitQueLaCasse) {
    EXPECT_TRUE(meme_nom("ÉTÉ", "été"));
    EXPECT_FALSE(meme_nom("Été", "Été"));
    EXPECT_FALSE(meme_nom("été", "e\u0301te\u0301"));
    EXPECT_TRUE(meme_nom("Été", "e\u0301te\u0301"));
    EXPECT_FALSE(meme_nom("Ete", "Été"));
    EXPECT_TRUE(meme_nom("ΟΔΟΣ", "οδος"));
}

// Schemes, hosts and header names: only ASCII letters change, where the full mapping would also
// change the letters beyond ASCII (a host that is not valid UTF-8 keeps its bytes).
TEST(Texte, MinusculesAsciiNeTouchentQueLesLettresAscii) {
    EXPECT_EQ(minuscules_ascii("HTTPS://Exemple.FR:8443/Été"), "https://exemple.fr:8443/Été");
    EXPECT_EQ(minuscules_ascii("Content-Type"), "content-type");
    EXPECT_EQ(minuscules_ascii("\xC3\x89\xFF@[Z]"), "\xC3\x89\xFF@[z]");
    EXPECT_EQ(minuscules("ÉTÉ"), "été");
    EXPECT_EQ(minuscules_ascii("ÉTÉ"), "ÉtÉ");
    EXPECT_TRUE(egal_sans_casse_ascii("File", "fILE"));
    EXPECT_FALSE(egal_sans_casse_ascii("Été", "éTé"));
    EXPECT_FALSE(egal_sans_casse_ascii("file", "files"));
}

TEST(Texte, Utf8) {
    EXPECT_TRUE(est_utf8("Été \xEF\xBF\xBD 😀"));
    EXPECT_FALSE(est_utf8("\xC3"));
    EXPECT_FALSE(est_utf8("\xED\xA0\x80")); // a surrogate
    EXPECT_FALSE(est_utf8("\xC0\xAF"));     // an overlong form
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\uFFFD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "x"),
              "\uFFFD"
              "x"); // a truncated sequence is one U+FFFD
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\uFFFD");
    EXPECT_EQ(nombre_caracteres("é😀a"), 3u);
    EXPECT_EQ(rogner("\u00A0 a b \t\u3000"), "a b");
}

// White space is told by its fixed list: the same as the Unicode data the program carries.
TEST(Texte, LesBlancsSontCeuxDeUnicode) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        ASSERT_EQ(est_blanc(c),
                  u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0)
            << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(Texte, UnUuidEstAleatoireEnMinusculesAvecSesTirets) {
    const std::regex forme("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const auto a = nouvel_uuid();
    EXPECT_TRUE(std::regex_match(a, forme)) << a;
    EXPECT_NE(a, nouvel_uuid());
}

} // namespace
} // namespace velk::texte
