/*
 * Checks the table of past imports kept in "imports.json" under the data folder, and how it gets
 * through loading, additions and writing. Most tests put a text on disk, load it with recharger,
 * add a pair with noter_import, then read the file back as raw bytes or through a parser. The
 * activity holds the table in memory and each addition rewrites the file, so the checks cover both
 * sides. An unreadable file, a missing one and a missing data folder each have their own outcome.
 */
#include "veille/importation.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "soutien/appli_essai.hpp"

namespace velk {
namespace {

using nlohmann::json;
using soutien::AppliEssai;
using soutien::DossierTemporaire;

TEST(Importation, RechargeEtRemplaceLIdentifiant) {
    AppliEssai essai;
    essai.dossier.ecrire("imports.json", R"({"e1": "f1", "e2": "f2"})");
    importation::recharger(essai.appli);
    EXPECT_TRUE(importation::est_importe(essai.appli, "e1"));
    EXPECT_FALSE(importation::est_importe(essai.appli, "e3"));

    // "e1" is already in the file, so its value is replaced and "e2" stays. The comparison is on
    // raw text, which also fixes the two-space indent, the key order and the absence of a final
    // newline.
    importation::noter_import(essai.appli, "e1", "f9");
    EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "imports.json"),
              "{\n  \"e1\": \"f9\",\n  \"e2\": \"f2\"\n}");
    // A valid file is never kept aside.
    EXPECT_FALSE(std::filesystem::exists(essai.donnees() / "imports.json.illisible"));
}

TEST(Importation, FichierIllisibleGardeAvantLaPremiereEcriture) {
    // Each text fails differently: a cut-off object, an array, a number as value, a byte order
    // mark before a valid object, and null, which is valid JSON but no table.
    for (const std::string contenu :
         {"{\"e1\": \"f1\"", "[\"e1\"]", "{\"e1\": 5}", "\xEF\xBB\xBF{\"e1\": \"f1\"}", "null"}) {
        // A new activity for each text, so the copy and the journal line left by one case can't
        // satisfy the next.
        AppliEssai essai;
        essai.dossier.ecrire("imports.json", contenu);
        importation::recharger(essai.appli);
        EXPECT_FALSE(importation::est_importe(essai.appli, "e1")) << contenu;
        // Loading alone touches nothing.
        EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "imports.json"), contenu);
        EXPECT_FALSE(std::filesystem::exists(essai.donnees() / "imports.json.illisible"));

        importation::noter_import(essai.appli, "e2", "f2");
        EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "imports.json.illisible"), contenu);
        // Nothing is salvaged from the unreadable text: the new file holds only the added pair.
        EXPECT_EQ(json::parse(DossierTemporaire::lire(essai.donnees() / "imports.json")),
                  json({{"e2", "f2"}}));
        EXPECT_NE(essai.journal().find("« imports.json » illisible, copie gardée"),
                  std::string::npos);
    }
}

TEST(Importation, SansFichierLaPremiereAdditionLeCree) {
    AppliEssai essai;
    importation::recharger(essai.appli);
    importation::noter_import(essai.appli, "e1", "f1");
    EXPECT_EQ(json::parse(DossierTemporaire::lire(essai.donnees() / "imports.json")),
              json({{"e1", "f1"}}));
    EXPECT_FALSE(std::filesystem::exists(essai.donnees() / "imports.json.illisible"));
}

TEST(Importation, SansDossierDeDonneesToutResteEnMemoire) {
    app::Appli appli(std::nullopt);
    EXPECT_EQ(importation::chemin_imports(appli), std::nullopt);
    importation::recharger(appli);
    importation::noter_import(appli, "e1", "f1");
    importation::noter_import(appli, "e1", "f2");
    EXPECT_TRUE(importation::est_importe(appli, "e1"));
    // The table is read directly here, so its lock must be held. It is declared after appli and is
    // therefore released before appli is destroyed.
    std::lock_guard verrou(appli.etat<importation::Importation>().verrou_imports);
    EXPECT_EQ(appli.etat<importation::Importation>().imports.at("e1").fichier, "f2");
}

// A pair with the full fingerprint of what was sent is written as a record; the plain pairs of
// earlier versions are read and written as they were.
TEST(Importation, LesDeuxFormesSeRelisent) {
    AppliEssai essai;
    essai.dossier.ecrire("imports.json", R"({"e1": "f1"})");
    importation::recharger(essai.appli);
    importation::noter_import(essai.appli, "e2", "f2", std::string(64, 'a'));
    const auto texte = DossierTemporaire::lire(essai.donnees() / "imports.json");
    // The pair noted without a fingerprint stays a bare string, while the new one becomes an
    // object. Both forms live in one file.
    EXPECT_EQ(json::parse(texte),
              json({{"e1", "f1"}, {"e2", {{"fichier", "f2"}, {"contenu", std::string(64, 'a')}}}}));
    const auto lu = importation::lire_imports(texte);
    ASSERT_TRUE(lu);
    EXPECT_EQ(*lu, (importation::TableImports{{"e1", {"f1", std::nullopt}},
                                              {"e2", {"f2", std::string(64, 'a')}}}));
    // A record needs both fields, each as a string. One bad record makes the whole text unreadable
    // instead of being skipped.
    for (const std::string faux : {R"({"e1": {"fichier": "f1"}})", R"({"e1": {"contenu": "c"}})",
                                   R"({"e1": {"fichier": 3, "contenu": "c"}})"}) {
        EXPECT_FALSE(importation::lire_imports(faux)) << faux;
    }
}

// Additions from several threads at once: the file left at the end holds every pair, never an
// older copy written last.
TEST(Importation, AdditionsSimultaneesGardentLeFichierComplet) {
    AppliEssai essai;
    constexpr int FILS = 4;
    constexpr int PAR_FIL = 10;
    {
        // The inner block ends the life of the jthreads, whose destructors join them, so every
        // addition is over before the file is read.
        std::vector<std::jthread> fils;
        for (int f = 0; f < FILS; ++f) {
            // f is copied because the loop changes it while the threads run; the rest outlives
            // them and can be taken by reference.
            fils.emplace_back([&, f] {
                for (int i = 0; i < PAR_FIL; ++i) {
                    importation::noter_import(essai.appli,
                                              std::to_string(f) + "-" + std::to_string(i), "id");
                }
            });
        }
    }
    const auto lu =
        importation::lire_imports(DossierTemporaire::lire(essai.donnees() / "imports.json"));
    ASSERT_TRUE(lu);
    // Keys run from "0-0" to "3-9" without a repeat, so 4 × 10 = 40 pairs are due and a single
    // lost write shows in the count.
    EXPECT_EQ(lu->size(), static_cast<std::size_t>(FILS * PAR_FIL));
}

} // namespace
} // namespace velk
