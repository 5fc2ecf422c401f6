// The comparison's report file and its sentence.

#include <gtest/gtest.h>

#include <fstream>

#include "suivi/canari.hpp"

#include "soutien/appli_essai.hpp"

namespace velk::canari {
namespace {

// Checks how a comparison report is written, read back, summed up in a sentence and judged old
// enough to redo. The report leaves through ecrire_bilan as indented JSON and returns through
// lire_bilan_texte, or through lire_bilan from the data folder; both readers give an empty
// optional when there is no readable report. complet() is the filled report shared by the writing
// and file tests, with an accent, quotes and a backslash to exercise the escaping. The sentence
// and due-date tests build small reports by hand and need no application.
Bilan complet() {
    Bilan b;
    b.quand = 1'700'000'000;
    b.org = "o1,o2";
    b.identiques = 7;
    b.ecarts = {Ecart{"/suivi/Vrac/Dé \"mo\"\\", "p1", Compte{3, 10}, Compte{4, 12}}};
    b.sans_projet = {"/suivi/Vrac/Seul", "/suivi/Vrac/Autre"};
    b.erreur = "Pas de réseau. Le contrôle se refera au retour.";
    b.ecarts_de_place = 2;
    return b;
}

TEST(FichierBilan, SEcritOctetPourOctetEtSeRelitALIdentique) {
    // Only quand and org are set, so the expected text pins how the defaults are written: 0 for
    // counts, [] on one line for empty lists, null for no error. The text ends at the brace,
    // without a newline.
    Bilan vide;
    vide.quand = 5;
    vide.org = "o1";
    const std::string attendu_vide = "{\n"
                                     "  \"quand\": 5,\n"
                                     "  \"org\": \"o1\",\n"
                                     "  \"identiques\": 0,\n"
                                     "  \"ecarts\": [],\n"
                                     "  \"sans_projet\": [],\n"
                                     "  \"erreur\": null,\n"
                                     "  \"ecarts_de_place\": 0\n"
                                     "}";
    EXPECT_EQ(ecrire_bilan(vide), attendu_vide);
    EXPECT_EQ(lire_bilan_texte(attendu_vide), vide);

    const std::string attendu =
        "{\n"
        "  \"quand\": 1700000000,\n"
        "  \"org\": \"o1,o2\",\n"
        "  \"identiques\": 7,\n"
        "  \"ecarts\": [\n"
        "    {\n"
        "      \"dossier\": \"/suivi/Vrac/Dé \\\"mo\\\"\\\\\",\n"
        "      \"projet\": \"p1\",\n"
        "      \"disque\": {\n"
        "        \"fichiers\": 3,\n"
        "        \"octets\": 10\n"
        "      },\n"
        "      \"site\": {\n"
        "        \"fichiers\": 4,\n"
        "        \"octets\": 12\n"
        "      }\n"
        "    }\n"
        "  ],\n"
        "  \"sans_projet\": [\n"
        "    \"/suivi/Vrac/Seul\",\n"
        "    \"/suivi/Vrac/Autre\"\n"
        "  ],\n"
        "  \"erreur\": \"Pas de réseau. Le contrôle se refera au retour.\",\n"
        "  \"ecarts_de_place\": 2\n"
        "}";
    EXPECT_EQ(ecrire_bilan(complet()), attendu);
    EXPECT_EQ(lire_bilan_texte(attendu), complet());
    // The log line for each difference uses this same form, and canari_tache_test searches the log
    // for it, so spacing matters.
    EXPECT_EQ(texte_compte(Compte{3, 10}), "Compte { fichiers: 3, octets: 10 }");
}

TEST(FichierBilan, LeLecteurEstStrict) {
    // The five keys a report must have. The other two, erreur and ecarts_de_place, may be missing
    // and then read as no error and 0.
    const std::string cinq = R"({"quand": 9, "org": "o", "identiques": 1, "ecarts": [],
        "sans_projet": []})";
    Bilan attendu;
    attendu.quand = 9;
    attendu.org = "o";
    attendu.identiques = 1;
    // Stops right after the disk count's "octets": so that each case supplies the value, then
    // closes the count, adds the site's count and closes the difference, the list and the object.
    const std::string ecart =
        R"({"quand":1,"org":"o","identiques":0,"sans_projet":[],"ecarts":[{"dossier":"d",)"
        R"("projet":"p","disque":{"fichiers":1,"octets":)";
    struct Cas {
        const char* nom;
        std::string texte;
        bool lisible;
    };
    // Unknown keys are ignored, but a repeated key is refused even with the same value twice.
    // Numbers must be plain unsigned integers: 9e0 is refused although it equals 9, and
    // 18446744073709551616 is 2^64, one more than 64 bits can hold. Blanks may follow the object,
    // other text may not. The cut at 30 bytes falls inside the key "identiques", after "iden".
    for (const auto& c : std::vector<Cas>{
             {"cinq clés seulement", cinq, true},
             {"une clé en plus",
              R"({"quand":9,"org":"o","identiques":1,"ecarts":[],)"
              R"("sans_projet":[],"autre":[1,{"x":2}]})",
              true},
             {"erreur nulle",
              R"({"quand":9,"org":"o","identiques":1,"ecarts":[],)"
              R"("sans_projet":[],"erreur":null,"ecarts_de_place":0})",
              true},
             {"des blancs après", cinq + " \n\t ", true},
             {"sans identiques", R"({"quand":9,"org":"o","ecarts":[],"sans_projet":[]})", false},
             {"une clé répétée",
              R"({"quand":9,"quand":9,"org":"o","identiques":1,"ecarts":[],)"
              R"("sans_projet":[]})",
              false},
             {"quand négatif",
              R"({"quand":-9,"org":"o","identiques":1,"ecarts":[],)"
              R"("sans_projet":[]})",
              false},
             {"quand fractionnaire",
              R"({"quand":9.5,"org":"o","identiques":1,"ecarts":[],)"
              R"("sans_projet":[]})",
              false},
             {"quand en exposant",
              R"({"quand":9e0,"org":"o","identiques":1,"ecarts":[],)"
              R"("sans_projet":[]})",
              false},
             {"quand entre guillemets",
              R"({"quand":"9","org":"o","identiques":1,"ecarts":[],)"
              R"("sans_projet":[]})",
              false},
             {"trop grand",
              R"({"quand":18446744073709551616,"org":"o","identiques":1,)"
              R"("ecarts":[],"sans_projet":[]})",
              false},
             {"compte négatif", ecart + "-1},\"site\":{\"fichiers\":1,\"octets\":1}}]}", false},
             {"compte fractionnaire", ecart + "1.5},\"site\":{\"fichiers\":1,\"octets\":1}}]}",
              false},
             {"compte sans octets", ecart + "1},\"site\":{\"fichiers\":1}}]}", false},
             {"compte juste", ecart + "1},\"site\":{\"fichiers\":1,\"octets\":1}}]}", true},
             {"erreur d'un autre genre",
              R"({"quand":9,"org":"o","identiques":1,"ecarts":[],)"
              R"("sans_projet":[],"erreur":3})",
              false},
             {"du texte après", cinq + " x", false},
             {"un fichier coupé", cinq.substr(0, 30), false},
             {"pas un objet", "[]", false},
         }) {
        // Only readability is compared here; the values read from the five-key text are checked
        // after the loop.
        EXPECT_EQ(lire_bilan_texte(c.texte).has_value(), c.lisible) << c.nom;
    }
    EXPECT_EQ(lire_bilan_texte(cinq), attendu);
    // An error written as null and no error at all read the same.
    const std::string avec_nul = R"({"quand": 9, "org": "o", "identiques": 1, "ecarts": [],
        "sans_projet": [], "erreur": null})";
    EXPECT_EQ(lire_bilan_texte(avec_nul), attendu);
}

TEST(FichierBilan, SeLitDansLeDossierDeDonnees) {
    soutien::AppliEssai essai;
    EXPECT_EQ(chemin_bilan(essai.appli), essai.donnees() / "canari.json");
    // Must come before the file is written: a missing file gives no report rather than an empty
    // one.
    EXPECT_EQ(lire_bilan(essai.appli), std::nullopt);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(essai.donnees() / "canari.json", std::ios::binary) << ecrire_bilan(complet());
    EXPECT_EQ(lire_bilan(essai.appli), complet());
}

TEST(PhraseDuControle, LesExemples) {
    struct Cas {
        bool erreur;
        // Sizes given to ecarts and sans_projet.
        std::size_t d, f;
        std::uint64_t i;
        const char* phrase;
    };
    // 0 and 1 take the singular, 2 and more the plural. A part whose count is 0 is left out, and
    // with both at 0 the sentence says identical. The first row has counts 4, 2 and 9, yet an
    // error hides them all.
    for (const auto& c : std::vector<Cas>{
             {true, 4, 2, 9, "Pas pu se faire."},
             {false, 0, 0, 0, "Dossier et site identiques (0 projet)."},
             {false, 0, 0, 1, "Dossier et site identiques (1 projet)."},
             {false, 0, 0, 12, "Dossier et site identiques (12 projets)."},
             {false, 1, 0, 5, "1 projet ne correspond pas (5 identiques)."},
             {false, 2, 3, 1,
              "2 projets ne correspondent pas, 3 dossiers sans projet sur le site (1 identique)."},
             {false, 0, 1, 0, "1 dossier sans projet sur le site (0 identique)."},
             {false, 0, 2, 2, "2 dossiers sans projet sur le site (2 identiques)."},
             {false, 1, 2, 7,
              "1 projet ne correspond pas, 2 dossiers sans projet sur le site (7 identiques)."},
         }) {
        Bilan b;
        if (c.erreur) {
            b.erreur = "x";
        }
        // Default elements are enough, since the sentence depends on how many there are and not on
        // what they hold.
        b.ecarts.resize(c.d);
        b.sans_projet.resize(c.f);
        b.identiques = c.i;
        EXPECT_EQ(pas_pu_se_faire(b), c.phrase);
    }
}

TEST(ControleDu, ApresUnJourEtUneSeconde) {
    Bilan b;
    b.quand = 1'000'000;
    EXPECT_TRUE(est_due(std::nullopt, 5));
    // The limit is strict: at exactly 86,400 seconds, one day, the report still stands, and one
    // second more makes a new run due.
    EXPECT_FALSE(est_due(b, 1'000'000 + 86'400));
    EXPECT_TRUE(est_due(b, 1'000'000 + 86'401));
    EXPECT_FALSE(est_due(b, 10)); // a report from the future is as old as now
    b.erreur = "Pas de réseau.";  // a failed run counts like any other
    EXPECT_FALSE(est_due(b, 1'000'000 + 3'600));
}

} // namespace
} // namespace velk::canari
