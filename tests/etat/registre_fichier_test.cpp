#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "etat/registre.hpp"

namespace velk {
namespace {

using registre::Fiche;
using registre::Registre;

// A valid file with one folder and one file; `FICHE` stands for the members of the file's Fiche
// and `HAUT` for extra top-level members, so that each case changes one thing only.
std::string document(std::string_view fiche_membres = "", std::string_view haut = "") {
    std::string fiche(R"("fichier": "f1", "projet": "p1", "version": 3, "empreinte": "e",
        "taille": 10, "modifie": 20, "origine": "poste")");
    if (!fiche_membres.empty()) {
        fiche = fiche_membres;
    }
    return std::string("{") + std::string(haut) +
           R"("projets": {"/a": "p1"}, "fichiers": {"/a/f.wav": {)" + fiche + "}}}";
}

TEST(RegistreFichier, RegistreVideEnQuatreLignes) {
    const std::string attendu = "{\n  \"projets\": {},\n  \"fichiers\": {}\n}";
    EXPECT_EQ(registre::encoder(Registre{}), attendu);
    const auto relu = registre::decoder(attendu);
    ASSERT_TRUE(relu) << relu.error();
    EXPECT_EQ(*relu, Registre{});
    // The mark is memory only.
    Registre marque;
    marque.illisible = true;
    EXPECT_EQ(registre::encoder(marque), attendu);
}

TEST(RegistreFichier, DispositionOctetPourOctet) {
    Registre r;
    r.projets["/home/moi/VELK/Démo"] = "p1";
    r.fichiers["/home/moi/VELK/Démo/a.wav"] =
        Fiche{"f1", "p1", 4294967295U, "", 18446744073709551615ULL, 0, "site"};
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
    EXPECT_TRUE(texte.find("\"p\",\n    \"/") != std::string::npos ||
                texte.find("\"q\",\n    \"/") != std::string::npos);
    EXPECT_NE(texte.find("\"\n  },\n  \"fichiers\": {}\n}"), std::string::npos);
    EXPECT_EQ(*registre::decoder(texte), deux);
}

TEST(RegistreFichier, Echappements) {
    Registre r;
    r.projets["C:\\Sons\\\"A\"/b\n\r\t\b\f\x01\x1f\x7f é"] = "p";
    EXPECT_EQ(
        registre::encoder(r),
        "{\n  \"projets\": {\n    \"C:\\\\Sons\\\\\\\"A\\\"/b\\n\\r\\t\\b\\f\\u0001\\u001f\x7f "
        "é\": \"p\"\n  },\n  \"fichiers\": {}\n}");
    EXPECT_EQ(*registre::decoder(registre::encoder(r)), r);

    // Bytes that are not UTF-8, and a NUL, are written as U+0000 and their two hexadecimal
    // digits: the file stays valid UTF-8 and reads back to the same bytes.
    Registre abime;
    abime.projets["/a\xff\xc3"] = "p\xed\xa0\x80";
    abime.projets[std::string("/n\0x", 4)] = "q";
    const std::string ecrit = registre::encoder(abime);
    EXPECT_NE(ecrit.find(R"("/a\u0000ff\u0000c3": "p\u0000ed\u0000a0\u000080")"), std::string::npos)
        << ecrit;
    EXPECT_NE(ecrit.find(R"("/n\u000000x": "q")"), std::string::npos) << ecrit;
    const auto relu = registre::decoder(ecrit);
    ASSERT_TRUE(relu) << relu.error();
    EXPECT_EQ(*relu, abime);
}

TEST(RegistreFichier, RefusDuLecteur) {
    const std::string membres_sans_taille =
        R"("fichier": "f", "projet": "p", "version": 1, "empreinte": "", "modifie": 0, "origine": "poste")";
    const auto avec = [](std::string_view champ, std::string_view valeur) {
        std::string base = R"("fichier": "f", "projet": "p", "version": 1, "empreinte": "",
            "taille": 1, "modifie": 0, "origine": "poste")";
        const auto debut = base.find(std::string("\"") + std::string(champ) + "\"");
        const auto deux_points = base.find(':', debut);
        const auto fin = base.find_first_of(",", deux_points);
        base.replace(deux_points + 2,
                     (fin == std::string::npos ? base.size() : fin) - (deux_points + 2), valeur);
        return base;
    };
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
    EXPECT_EQ(doublons->fichiers.at("/f").fichier, "2");

    // "fichiers" may come first.
    EXPECT_TRUE(registre::decoder(R"({"fichiers": {}, "projets": {}})"));
}

} // namespace
} // namespace velk
