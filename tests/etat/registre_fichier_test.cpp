/*
 * Pins down the registry's JSON text: the exact bytes the encoder produces, what the decoder
 * accepts or refuses, and its agreement with a reference reader. Small helpers put one fragment
 * into an otherwise valid document, so that a refusal can be put down to that fragment. Tables of
 * named cases state the expected answers, and the last test compares both readers on hundreds of
 * damaged versions of one text. The tests share no state, touch no disk and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "etat/registre.hpp"
#include "etat/registre_reference.hpp"

namespace velk {
namespace {

using registre::Fiche;
using registre::Registre;

// A valid file with one folder and one file; `FICHE` stands for the members of the file's Fiche
// and `HAUT` for extra top-level members, so that each case changes one thing only.
std::string document(std::string_view fiche_membres = "", std::string_view haut = "") {
    // The default members, all seven of them valid. A caller that passes its own replaces the
    // whole set, so it must give every member it wants present.
    std::string fiche(R"("fichier": "f1", "projet": "p1", "version": 3, "empreinte": "e",
        "taille": 10, "modifie": 20, "origine": "poste")");
    // Empty means the default, so a Fiche without members cannot be asked for through this helper.
    if (!fiche_membres.empty()) {
        fiche = fiche_membres;
    }
    // The extra members go in front of "projets", so haut has to bring its own trailing comma, as
    // in "x": 1 followed by a comma. The three closing braces end the Fiche, the "fichiers" map
    // and the document.
    return std::string("{") + std::string(haut) +
           R"("projets": {"/a": "p1"}, "fichiers": {"/a/f.wav": {)" + fiche + "}}}";
}

// An empty map stays on one line as {}, which gives four lines in all, and no newline follows the
// last brace. The writer's tests expect these same bytes on disk.
TEST(RegistreFichier, RegistreVideEnQuatreLignes) {
    const std::string attendu = "{\n  \"projets\": {},\n  \"fichiers\": {}\n}";
    EXPECT_EQ(registre::encoder(Registre{}), attendu);
    const auto relu = registre::decoder(attendu);
    ASSERT_TRUE(relu) << relu.error();
    EXPECT_EQ(*relu, Registre{});
    // The mark is memory only.
    Registre marque;
    // The mark says how the registry was loaded and is not part of its contents: setting it must
    // leave the text exactly as it was.
    marque.illisible = true;
    EXPECT_EQ(registre::encoder(marque), attendu);
}

TEST(RegistreFichier, DispositionOctetPourOctet) {
    Registre r;
    r.projets["/home/moi/VELK/Démo"] = "p1";
    // 4294967295 and 18446744073709551615 are the largest 32-bit and 64-bit unsigned values. They
    // must come out with every digit, since a detour through a floating-point number would round
    // the second one.
    r.fichiers["/home/moi/VELK/Démo/a.wav"] =
        Fiche{"f1", "p1", 4294967295U, "", 18446744073709551615ULL, 0, "site"};
    // Fixes the order of the members, the two-space steps, the accented letters left as they are
    // and the absence of a final newline. A change to any of these changes the files on disk, even
    // if the decoder still reads them.
    EXPECT_EQ(registre::encoder(r), "{\n"
                                    "  \"projets\": {\n"
                                    "    \"/home/moi/VELK/Démo\": \"p1\"\n"
                                    "  },\n"
                                    "  \"fichiers\": {\n"
                                    "    \"/home/moi/VELK/Démo/a.wav\": {\n"
                                    "      \"fichier\": \"f1\",\n"
                                    "      \"projet\": \"p1\",\n"
                                    "      \"version\": 4294967295,\n"
                                    "      \"empreinte\": \"\",\n"
                                    "      \"taille\": 18446744073709551615,\n"
                                    "      \"modifie\": 0,\n"
                                    "      \"origine\": \"site\"\n"
                                    "    }\n"
                                    "  }\n"
                                    "}");
    const auto relu = registre::decoder(registre::encoder(r));
    ASSERT_TRUE(relu) << relu.error();
    EXPECT_EQ(*relu, r);

    // Several entries: commas between them, none after the last.
    Registre deux;
    deux.projets["/x"] = "p";
    deux.projets["/y"] = "q";
    const std::string texte = registre::encoder(deux);
    // Either folder may come first, so the check looks for a comma after whichever value is
    // followed by another key, without relying on an order.
    EXPECT_TRUE(texte.find("\"p\",\n    \"/") != std::string::npos ||
                texte.find("\"q\",\n    \"/") != std::string::npos);
    // The last value is followed by a newline and the closing brace, with no comma between them;
    // the decoder refuses a trailing comma.
    EXPECT_NE(texte.find("\"\n  },\n  \"fichiers\": {}\n}"), std::string::npos);
    EXPECT_EQ(*registre::decoder(texte), deux);
}

TEST(RegistreFichier, Echappements) {
    Registre r;
    // One key with every kind of character: quotes and backslashes are escaped, control characters
    // take their short form or four lowercase hexadecimal digits, while the slash, DEL and the
    // accented letter go through unchanged.
    r.projets["C:\\Sons\\\"A\"/b\n\r\t\b\f\x01\x1f\x7f é"] = "p";
    EXPECT_EQ(
        registre::encoder(r),
        "{\n  \"projets\": {\n    \"C:\\\\Sons\\\\\\\"A\\\"/b\\n\\r\\t\\b\\f\\u0001\\u001f\x7f "
        "é\": \"p\"\n  },\n  \"fichiers\": {}\n}");
    EXPECT_EQ(*registre::decoder(registre::encoder(r)), r);

    // Bytes that are not UTF-8, and a NUL, are written as U+0000 and their two hexadecimal
    // digits: the file stays valid UTF-8 and reads back to the same bytes.
    Registre abime;
    // FF cannot occur in UTF-8, C3 begins a pair that is not finished, and ED A0 80 encodes a
    // surrogate. None of them may be written raw, because the decoder refuses invalid UTF-8.
    abime.projets["/a\xff\xc3"] = "p\xed\xa0\x80";
    // The length is given because a string built from the literal alone would stop at the NUL and
    // lose the x.
    abime.projets[std::string("/n\0x", 4)] = "q";
    const std::string ecrit = registre::encoder(abime);
    // Each bad byte is escaped by itself: FF becomes U+0000 and the letters ff, and the three
    // bytes of the surrogate become three such groups.
    EXPECT_NE(ecrit.find(R"("/a\u0000ff\u0000c3": "p\u0000ed\u0000a0\u000080")"), std::string::npos)
        << ecrit;
    // A real NUL takes the same form, with 00 as its digits. Without that, a NUL followed by the
    // letters ff would be written just like the byte FF and read back wrongly.
    EXPECT_NE(ecrit.find(R"("/n\u000000x": "q")"), std::string::npos) << ecrit;
    const auto relu = registre::decoder(ecrit);
    ASSERT_TRUE(relu) << relu.error();
    EXPECT_EQ(*relu, abime);
}

TEST(RegistreFichier, RefusDuLecteur) {
    // Leaves out "taille" alone. It serves as it stands for the missing member, and with two
    // "taille" added for the repeated one.
    const std::string membres_sans_taille =
        R"("fichier": "f", "projet": "p", "version": 1, "empreinte": "", "modifie": 0, "origine": "poste")";
    // Gives a valid Fiche in which one member's value is replaced by raw JSON text: version with
    // -1 gives "version": -1 and leaves the other six as they were.
    const auto avec = [](std::string_view champ, std::string_view valeur) {
        std::string base = R"("fichier": "f", "projet": "p", "version": 1, "empreinte": "",
            "taille": 1, "modifie": 0, "origine": "poste")";
        const auto debut = base.find(std::string("\"") + std::string(champ) + "\"");
        // The value starts two characters after the colon, past the single space, and runs to the
        // next comma. "origine" comes last and has no comma after it, so its value runs to the end
        // of the text. This works as long as no value in the base holds a comma.
        const auto deux_points = base.find(':', debut);
        const auto fin = base.find_first_of(",", deux_points);
        base.replace(deux_points + 2,
                     (fin == std::string::npos ? base.size() : fin) - (deux_points + 2), valeur);
        return base;
    };
    // Each pair is a name and a text to refuse. Numbers in a Fiche are plain digits within range:
    // -0, 1.0 and 1e3 are refused although they are valid JSON, and 4294967296 is one more than
    // the largest version. Both maps must be present, once each, and nothing but white space may
    // follow the document. The last case gives its length explicitly so that the NUL and the brace
    // after it are really in the text.
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"marque d'ordre des octets", "\xEF\xBB\xBF" + document()},
        {"UTF-8 invalide dans une clé", R"({"projets": {"/a)"
                                        "\xC3\x28"
                                        R"(": "p"}, "fichiers": {}})"},
        {"UTF-8 tronqué dans une valeur",
         "{\"projets\": {\"/a\": \"p\xE2\x82\"}, \"fichiers\": {}}"},
        {"texte null", document(avec("fichier", "null"))},
        {"version négative", document(avec("version", "-1"))},
        {"moins zéro", document(avec("version", "-0"))},
        {"fraction", document(avec("version", "1.0"))},
        {"exposant", document(avec("taille", "1e3"))},
        {"version hors limites", document(avec("version", "4294967296"))},
        {"taille hors limites", document(avec("taille", "18446744073709551616"))},
        {"modifie en texte", document(avec("modifie", "\"20\""))},
        {"empreinte en nombre", document(avec("empreinte", "3"))},
        {"origine booléenne", document(avec("origine", "true"))},
        {"membre de fiche absent", document(membres_sans_taille)},
        {"membre de fiche répété", document(membres_sans_taille + R"(, "taille": 1, "taille": 2)")},
        {"projets répété", document("", R"("projets": {}, )")},
        {"fichiers répété", document("", R"("fichiers": {}, )")},
        {"fichiers absent", R"({"projets": {"/a": "p"}})"},
        {"projets absent", R"({"fichiers": {}})"},
        {"valeur de projets en nombre", R"({"projets": {"/a": 3}, "fichiers": {}})"},
        {"valeur de projets null", R"({"projets": {"/a": null}, "fichiers": {}})"},
        {"projets en tableau", R"({"projets": [], "fichiers": {}})"},
        {"fiche en tableau", R"({"projets": {}, "fichiers": {"/f": ["f", "p"]}})"},
        {"document en tableau", "[]"},
        {"texte après la fin", document() + " x"},
        {"deux documents", document() + document()},
        {"fichier vide", ""},
        {"blancs seuls", " \n\t\r "},
        {"virgule finale", R"({"projets": {"/a": "p",}, "fichiers": {}})"},
        {"commentaire", "// note\n" + document()},
        {"NUL puis un début de document",
         std::string(R"({"projets":{},"fichiers":{}})") + std::string("\0{", 2)},
    };
    // The name goes into the failure message because several of the texts hold bytes that do not
    // print.
    for (const auto& [nom, texte] : cas) {
        EXPECT_FALSE(registre::decoder(texte)) << nom;
    }
}

TEST(RegistreFichier, CeQueLeLecteurAccepte) {
    // Unknown members are skipped whatever they hold, at the top and inside a Fiche.
    const auto inconnus = registre::decoder(document(
        R"("fichier": "f1", "autre": {"x": [1, -2, 3.5, null, {"y": true}]}, "projet": "p1",
           "version": 4294967295, "empreinte": "", "taille": 18446744073709551615,
           "modifie": 0, "origine": "site", "note": null)",
        R"("suite": [{"a": -0}, [], "x"], "vide": null, )"));
    ASSERT_TRUE(inconnus) << inconnus.error();
    // The numbers are the largest allowed; the refusal test above takes the same limits plus one.
    const Fiche attendue{"f1", "p1", 4294967295U, "", 18446744073709551615ULL, 0, "site"};
    EXPECT_EQ(inconnus->fichiers.at("/a/f.wav"), attendue);
    EXPECT_FALSE(inconnus->illisible);

    // Within a map the later key wins; white space around the document is fine.
    const auto doublons = registre::decoder(
        " \r\n\t{\"projets\": {\"/a\": \"p1\", \"/a\": \"p2\"}, \"fichiers\": {\"/f\": "
        "{\"fichier\": \"1\", \"projet\": \"p\", \"version\": 0, \"empreinte\": \"\", "
        "\"taille\": 0, \"modifie\": 0, \"origine\": \"poste\"}, \"/f\": {\"fichier\": \"2\", "
        "\"projet\": \"p\", \"version\": 0, \"empreinte\": \"\", \"taille\": 0, \"modifie\": 0, "
        "\"origine\": \"poste\"}}}\n");
    ASSERT_TRUE(doublons) << doublons.error();
    EXPECT_EQ(doublons->projets.at("/a"), "p2");
    // The later Fiche replaces the earlier one under the same path.
    EXPECT_EQ(doublons->fichiers.at("/f").fichier, "2");

    // "fichiers" may come first.
    EXPECT_TRUE(registre::decoder(R"({"fichiers": {}, "projets": {}})"));
}

// The reader against the reference built on the JSON library's parser: the same texts accepted
// and refused, the same registry read from those accepted.
::testing::AssertionResult memes_lectures(const std::string& texte) {
    // Returns a result with its reason rather than a plain bool, so that a failure tells which
    // reader refused and why, and the caller can add the name of the case.
    const auto lu = registre::decoder(texte);
    const auto reference = registre::essai::decoder_reference(texte);
    if (lu.has_value() != reference.has_value()) {
        return ::testing::AssertionFailure()
               << (lu ? "accepté, la référence refuse : " + reference.error()
                      : "refusé (" + lu.error() + "), la référence accepte");
    }
    // Reached only when both readers gave the same verdict, so testing lu is enough before looking
    // into both. Two refusals count as agreement, whatever their messages.
    if (lu && *lu != *reference) {
        return ::testing::AssertionFailure() << "lu autrement que par la référence";
    }
    return ::testing::AssertionSuccess();
}

// A document whose unknown member at the top holds `valeur`.
std::string avec_inconnu(std::string_view valeur) {
    // The value goes in as it is, valid or not. Being under an unknown name, it goes through the
    // code that skips values rather than the code that reads a Fiche.
    return document("", std::string(R"("inconnu": )") + std::string(valeur) + ", ");
}

// A document whose one folder entry has `cle` as its key text (between the quotes).
std::string avec_cle(std::string_view cle) {
    // The text is not escaped here: a backslash in it reaches the decoder as a JSON escape, and a
    // raw byte as a raw byte.
    return std::string(R"({"projets": {")") + std::string(cle) + R"(": "p"}, "fichiers": {}})";
}

TEST(RegistreFichier, LecteurCommeLaReference) {
    // A reader that called itself for each level could run out of stack at 100,000 levels, so
    // these cases require skipping to cope with depth. The objects below do the same with 50,000
    // levels around a single 1.
    const std::string profond_tableaux = std::string(100'000, '[') + std::string(100'000, ']');
    std::string profond_objets;
    for (int i = 0; i < 50'000; ++i) {
        profond_objets += R"({"a": )";
    }
    profond_objets += "1" + std::string(50'000, '}');
    // The expected answer is stated as well as compared, so that the two readers cannot pass by
    // being wrong together.
    struct Cas {
        std::string nom;
        std::string texte;
        bool accepte;
    };
    const std::vector<Cas> cas = {
        // Surrogate escapes.
        {"paire de substitution", avec_cle(R"(/\ud83c\udfb5)"), true},
        {"paire en capitales", avec_cle(R"(/\uD83C\uDFB5)"), true},
        {"première moitié seule", avec_cle(R"(/\ud83c)"), false},
        {"première moitié puis un caractère", avec_cle(R"(/\ud83cx)"), false},
        {"première moitié puis un autre échappement", avec_cle(R"(/\ud83c\n)"), false},
        {"première moitié puis un caractère échappé", avec_cle(R"(/\ud83c\u0041)"), false},
        {"deux premières moitiés", avec_cle(R"(/\ud83c\ud83c)"), false},
        {"seconde moitié seule", avec_cle(R"(/\udfb5)"), false},
        {"seconde moitié puis la première", avec_cle(R"(/\udfb5\ud83c)"), false},
        {"première moitié en fin de texte", "{\"projets\": {\"\\ud83c", false},
        // Other escapes.
        {"échappements connus", avec_cle(R"(\"\\\/\b\f\n\r\t\u00e9\u20AC)"), true},
        {"NUL échappé", avec_cle(R"(/a\u0000b)"), true},
        {"échappement inconnu", avec_cle(R"(/\x41)"), false},
        {"apostrophe échappée", avec_cle(R"(/\')"), false},
        {"\\u sans quatre chiffres", avec_cle(R"(/\u00g0)"), false},
        {"\\u tronqué", "{\"projets\": {\"\\u00", false},
        {"barre finale", "{\"projets\": {\"\\", false},
        // UTF-8 and raw bytes.
        {"UTF-8 de deux à quatre octets", avec_cle("/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"), true},
        {"DEL", avec_cle("/\x7F"), true},
        {"forme trop longue", avec_cle("/\xC0\x80"), false},
        {"forme trop longue de trois octets", avec_cle("/\xE0\x80\x80"), false},
        {"substitution en UTF-8", avec_cle("/\xED\xA0\x80"), false},
        {"au-delà de U+10FFFF", avec_cle("/\xF4\x90\x80\x80"), false},
        {"octet F5", avec_cle("/\xF5\x80\x80\x80"), false},
        {"suite sans début", avec_cle("/\x80"), false},
        {"octet FF", avec_cle("/\xFF"), false},
        {"UTF-8 invalide dans un membre sauté", avec_inconnu("\"\xC3\x28\""), false},
        {"UTF-8 hors d'un texte", avec_inconnu("\xC3\xA9"), false},
        {"tabulation brute dans un texte", avec_cle("/a\tb"), false},
        {"saut de ligne brut dans un texte", avec_cle("/a\nb"), false},
        {"NUL brut dans un texte", avec_cle(std::string("/a\0b", 4)), false},
        {"NUL entre deux membres", avec_inconnu(std::string("1\0", 2)), false},
        {"texte non terminé", "{\"projets\": {\"/a", false},
        // Numbers of skipped members.
        {"grand entier", avec_inconnu("1234567890123456789012345"), true},
        {"petit entier négatif", avec_inconnu("-9223372036854775809"), true},
        {"entier de 400 chiffres", avec_inconnu("1" + std::string(400, '0')), false},
        {"exposant trop grand", avec_inconnu("1e400"), false},
        {"exposant trop grand négatif", avec_inconnu("-1.5E+400"), false},
        {"exposant trop petit", avec_inconnu("1e-400"), true},
        {"nombres bien formés", avec_inconnu("[0, -0, -0.0e-0, 1E+2, 2.5e3, 10]"), true},
        {"zéro en tête", avec_inconnu("01"), false},
        {"point final", avec_inconnu("1."), false},
        {"point en tête", avec_inconnu(".5"), false},
        {"plus en tête", avec_inconnu("+1"), false},
        {"moins seul", avec_inconnu("-"), false},
        {"exposant vide", avec_inconnu("1e"), false},
        {"exposant signé vide", avec_inconnu("1e+"), false},
        {"hexadécimal", avec_inconnu("0x10"), false},
        {"infini", avec_inconnu("Infinity"), false},
        // Numbers of a Fiche.
        {"taille à deux zéros", document(R"("fichier": "f", "projet": "p", "version": 1,
            "empreinte": "", "taille": 00, "modifie": 0, "origine": "poste")"),
         false},
        {"plus grande version", document(R"("fichier": "f", "projet": "p", "version": 4294967295,
            "empreinte": "", "taille": 1, "modifie": 0, "origine": "poste")"),
         true},
        {"taille en exposant signé", document(R"("fichier": "f", "projet": "p", "version": 1,
            "empreinte": "", "taille": 1e+2, "modifie": 0, "origine": "poste")"),
         false},
        // Literals and structure.
        {"littéraux", avec_inconnu("[true, false, null]"), true},
        {"littéral tronqué", avec_inconnu("nul"), false},
        {"littéral en capitales", avec_inconnu("True"), false},
        {"littéral prolongé", avec_inconnu("nulll"), false},
        {"clé vide", avec_cle(""), true},
        {"clé numérique", R"({"projets": {1: "p"}, "fichiers": {}})", false},
        {"apostrophes", R"({'projets': {}, 'fichiers': {}})", false},
        {"deux-points absent", R"({"projets" {}, "fichiers": {}})", false},
        {"virgule absente", R"({"projets": {} "fichiers": {}})", false},
        {"virgule en tête", R"({, "projets": {}, "fichiers": {}})", false},
        {"virgule finale dans un membre sauté", avec_inconnu("[1, 2,]"), false},
        {"virgule finale dans un objet sauté", avec_inconnu(R"({"a": 1,})"), false},
        {"crochets mêlés", avec_inconnu("[}"), false},
        {"accolades mêlées", avec_inconnu(R"({"a": 1])"), false},
        {"objet sauté sans valeur", avec_inconnu(R"({"a"})"), false},
        {"fiche en objet imbriqué", document(R"("fichier": {"f": 1}, "projet": "p", "version": 1,
            "empreinte": "", "taille": 1, "modifie": 0, "origine": "poste")"),
         false},
        {"version en tableau", document(R"("fichier": "f", "projet": "p", "version": [],
            "empreinte": "", "taille": 1, "modifie": 0, "origine": "poste")"),
         false},
        {"document en nombre", "3", false},
        {"document en texte", "\"x\"", false},
        // Repeated members: names are compared once decoded.
        {"membre inconnu répété", document("", R"("x": 1, "x": [2], )"), true},
        {"membre inconnu de fiche répété", document(R"("fichier": "f", "projet": "p",
            "version": 1, "empreinte": "", "taille": 1, "modifie": 0, "origine": "poste",
            "n": 1, "n": 2)"),
         true},
        {"projets répété sous un échappement", document("", R"("proj\u0065ts": {}, )"), false},
        {"membre de fiche répété sous un échappement",
         document(R"("fichier": "f", "projet": "p", "version": 1, "empreinte": "",
            "taille": 1, "t\u0061ille": 2, "modifie": 0, "origine": "poste")"),
         false},
        {"membre de fiche sous un échappement",
         document(R"("fichier": "f", "projet": "p", "version": 1, "empreinte": "",
            "taille": 1, "modifi\u0065": 0, "origine": "poste")"),
         true},
        // Deep nesting in a skipped member.
        {"tableaux imbriqués profonds", avec_inconnu(profond_tableaux), true},
        {"objets imbriqués profonds", avec_inconnu(profond_objets), true},
        {"imbrication profonde non fermée", avec_inconnu(std::string(100'000, '[')), false},
        {"imbrication profonde mal fermée",
         avec_inconnu(std::string(1'000, '[') + std::string(999, ']') + "}"), false},
        // What follows the document.
        {"blancs après la fin", document() + " \r\n\t", true},
        {"accolade en trop", document() + "}", false},
        {"NUL après la fin", document() + std::string(1, '\0'), false},
        {"marque d'ordre après la fin", document() + "\xEF\xBB\xBF", false},
    };
    for (const auto& c : cas) {
        // Agreement with the reference comes first, then the stated answer; a failure of the
        // second alone means that both readers departed from the table.
        EXPECT_TRUE(memes_lectures(c.texte)) << c.nom;
        EXPECT_EQ(registre::decoder(c.texte).has_value(), c.accepte) << c.nom;
    }
}

TEST(RegistreFichier, LecteurCommeLaReferenceSurDesTextesAbimes) {
    // A small registry with escapes, non-ASCII keys and skipped members of every kind; each
    // prefix of it, and each of its bytes replaced by bytes that matter to the grammar or
    // dropped, must read as the reference reads it.
    const std::string sain = R"({"x": [1, -2.5e-3, {"y": null}, true, "\u00e9"],
 "projets": {"/a\"b": "p\u00e9", "/\u00e9t\u00e9": "q"},
 "fichiers": {"/a/\ud83c\udfb5 f.wav": {"fichier": "f1", "projet": "p1", "version": 3,
  "empreinte": "e", "taille": 10, "modifie": 20, "origine": "poste", "z": {}}}})";
    // The undamaged text must be accepted, and read alike, before its damaged versions can tell
    // anything.
    ASSERT_TRUE(registre::decoder(sain));
    ASSERT_TRUE(memes_lectures(sain));
    // Goes from the empty text to the one that lacks just its last brace; the full text was
    // compared above.
    for (std::size_t n = 0; n < sain.size(); ++n) {
        EXPECT_TRUE(memes_lectures(sain.substr(0, n))) << "préfixe de " << n << " octets";
    }
    // The literal is split after the NUL because a hexadecimal escape takes in every hexadecimal
    // digit that follows: the 9, a and E would otherwise become part of it.
    static constexpr char REMPLACANTS[] = "\"\\{}[],:0-e.+ u\x80\xC3\xFF\x00"
                                          "9aEt";
    // The size is passed because the array holds a NUL in the middle; the minus one drops the
    // terminator. That leaves 23 replacement bytes.
    const std::string remplacants(REMPLACANTS, sizeof REMPLACANTS - 1);
    for (std::size_t i = 0; i < sain.size(); ++i) {
        for (const char r : remplacants) {
            // A fresh copy each time, so one byte differs at most. Where the replacement equals
            // the original byte, the undamaged text is simply read again.
            std::string abime = sain;
            abime[i] = r;
            // Printed as a number since some of these bytes do not display; where char is signed,
            // FF shows as -1.
            EXPECT_TRUE(memes_lectures(abime)) << "octet " << i << " remplacé par " << int(r);
        }
        std::string sans = sain;
        // Removing a byte also shifts what follows: without its opening quote, a key turns into
        // bare characters and its closing quote opens a new string.
        sans.erase(i, 1);
        EXPECT_TRUE(memes_lectures(sans)) << "octet " << i << " retiré";
    }
}

} // namespace
} // namespace velk
