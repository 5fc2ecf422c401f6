/*
 * Pins down how the studio settings file, studio-artists.json, is read and written, with real
 * files in temporary data folders. A typical test writes the file as an operator would, reads it
 * into a ConfigStudio, changes that copy as a running pass would, writes it back and checks the
 * returned value, the bytes on disk and the journal. Reading gives an empty optional for content
 * it does not accept. Writing merges the copy with what the file holds at that moment, so the
 * tests often change or remove the file between the read and the write.
 */
#include "studio/studio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noyau/appli.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/ecriture_refusee.hpp"
#include "soutien/lecture_refusee.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::studio {
namespace {

TEST(ConfigStudio, UneRacineQuiNEstPasDeLUtf8GardeSesOctets) {
    soutien::AppliEssai essai;
    soutien::DossierTemporaire tmp;
    // The byte 0xE9 on its own is not a complete UTF-8 sequence, so a JSON string cannot carry
    // this folder name directly.
    const auto e9 = tmp / std::string("caf\xE9");
    std::filesystem::create_directories(e9);
    // The operator's file names the root with the escape of a byte that is not UTF-8.
    const std::string racine = tmp.chemin().string() + "/caf\\u0000e9";
    essai.dossier.ecrire("studio-artists.json", R"({"racine":")" + racine + R"(","actif":true})");
    auto lue = lire_config(essai.appli);
    ASSERT_TRUE(lue);
    EXPECT_EQ(lue->racine, e9.native());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(lue->racine)));

    // A pass's copy written back keeps it, and it reads back the same.
    lue->fichiers_montes = 3;
    ASSERT_TRUE(ecrire_config(essai.appli, *lue));
    const std::string texte =
        soutien::DossierTemporaire::lire(essai.donnees() / "studio-artists.json");
    // Writing has to produce the same escape again, not the raw byte. The closing quote in the
    // searched text proves that nothing follows the escape.
    EXPECT_NE(texte.find(racine + "\""), std::string::npos) << texte;
    const auto relue = lire_config(essai.appli);
    ASSERT_TRUE(relue);
    EXPECT_EQ(relue->racine, e9.native());
    EXPECT_EQ(relue->fichiers_montes, 3U);
}

TEST(ConfigStudio, LectureStricteDuFichier) {
    ConfigStudio complet;
    complet.racine = "/studio";
    complet.actif = true;
    complet.seulement = {"Ana", "Bo"};
    complet.octets_montes = 30'000'000'000;
    complet.fichiers_montes = 7;
    complet.projets_crees = 2;
    complet.erreurs = 1;
    complet.lots = 2;
    complet.depuis = 1'700'000'000;
    complet.sans_attendre = true;
    // Everything but the root keeps its default, so this value also checks what omitted keys read
    // as.
    ConfigStudio minimal;
    minimal.racine = "/studio";

    // An empty attendu means the whole file is refused; one bad field is not replaced by its
    // default.
    struct Cas {
        const char* contenu;
        std::optional<ConfigStudio> attendu;
    };
    // Accepted: surrounding white space, keys in another order, an unknown key, and a null
    // "depuis", which equals leaving it out. Refused: a missing root or switch, a repeated key, a
    // wrong type, a negative or fractional counter (-1, 1.5), a null list, text after the object,
    // a top-level array and an empty file.
    const std::vector<Cas> cas = {
        {R"({"racine":"/studio","actif":true,"seulement":["Ana","Bo"],"octets_montes":30000000000,
            "fichiers_montes":7,"projets_crees":2,"erreurs":1,"lots":2,"depuis":1700000000,
            "sans_attendre":true})",
         complet},
        {" \n{\"actif\":false,\"racine\":\"/studio\",\"autre\":{\"x\":[1]}}\n ", minimal},
        {R"({"racine":"/studio","actif":false,"depuis":null})", minimal},
        {R"({"racine":"/studio"})", std::nullopt},
        {R"({"actif":true})", std::nullopt},
        {R"({"racine":"/studio","actif":"oui"})", std::nullopt},
        {R"({"racine":"/studio","actif":true,"actif":true})", std::nullopt},
        {R"({"racine":"/studio","actif":true,"erreurs":-1})", std::nullopt},
        {R"({"racine":"/studio","actif":true,"lots":1.5})", std::nullopt},
        {R"({"racine":"/studio","actif":true,"seulement":[3]})", std::nullopt},
        {R"({"racine":"/studio","actif":true,"seulement":null})", std::nullopt},
        {R"({"racine":"/studio","actif":true,"sans_attendre":1})", std::nullopt},
        {R"({"racine":"/studio","actif":true,"depuis":"hier"})", std::nullopt},
        {R"({"racine":"/studio","actif":true} x)", std::nullopt},
        {R"(["/studio",true])", std::nullopt},
        {"", std::nullopt},
    };
    soutien::AppliEssai essai;
    for (const auto& c : cas) {
        essai.dossier.ecrire("studio-artists.json", c.contenu);
        EXPECT_EQ(lire_config(essai.appli), c.attendu) << c.contenu;
    }
    // A file that is there but cannot be read counts as absent, without a journal line.
    essai.dossier.ecrire("studio-artists.json", R"({"racine":"/studio","actif":false})");
    {
        // The refusal lasts only for this block. The read after it succeeds on the same file,
        // which shows that the empty result came from the refusal and not from the content.
        soutien::LectureRefusee refus({essai.dossier / "studio-artists.json"});
        EXPECT_FALSE(lire_config(essai.appli));
    }
    EXPECT_EQ(lire_config(essai.appli), minimal);
    // This covers the table above too: none of the refused contents may leave a journal line.
    EXPECT_EQ(essai.journal(), "");
}

// Two different absences give the same empty read: with no data folder there is not even a path,
// while with a folder the path is known but no file is there yet.
TEST(ConfigStudio, SansDossierDesDonneesNiFichier) {
    app::Appli sans_donnees(std::nullopt);
    EXPECT_FALSE(chemin_config(sans_donnees));
    EXPECT_FALSE(lire_config(sans_donnees));
    soutien::AppliEssai essai;
    EXPECT_EQ(chemin_config(essai.appli), essai.dossier / "studio-artists.json");
    EXPECT_FALSE(lire_config(essai.appli));
}

// Compared byte for byte with the file, so key order, the two-space indent, one list item per line
// and the lack of a final newline are all part of the expected format.
constexpr const char* COMPLET_ECRIT = R"({
  "racine": "/studio",
  "actif": true,
  "seulement": [
    "Ana",
    "Bo"
  ],
  "octets_montes": 30000000000,
  "fichiers_montes": 7,
  "projets_crees": 2,
  "erreurs": 1,
  "lots": 2,
  "depuis": 1700000000,
  "sans_attendre": true
})";

// Unset values are written out rather than omitted: an empty list stays on one line and an unset
// "depuis" becomes null, which the reader accepts.
constexpr const char* MINIMAL_ECRIT = R"({
  "racine": "/studio",
  "actif": true,
  "seulement": [],
  "octets_montes": 0,
  "fichiers_montes": 0,
  "projets_crees": 0,
  "erreurs": 0,
  "lots": 0,
  "depuis": null,
  "sans_attendre": false
})";

// Returns the raw text without going through lire_config, so that a layout change cannot hide
// behind a successful parse.
std::string contenu(const soutien::AppliEssai& essai) {
    return soutien::DossierTemporaire::lire(essai.dossier / "studio-artists.json");
}

TEST(ConfigStudio, EcritureDesDixClesDansLeurOrdre) {
    soutien::AppliEssai essai;
    // The operator's file: the eight other keys are added, the unknown one dropped.
    essai.dossier.ecrire("studio-artists.json", R"({"actif":true,"autre":[1],"racine":"/studio"})");
    auto lu = lire_config(essai.appli);
    ASSERT_TRUE(lu);
    ecrire_config(essai.appli, *lu);
    EXPECT_EQ(contenu(essai), MINIMAL_ECRIT);
    EXPECT_EQ(lire_config(essai.appli), lu);

    essai.dossier.ecrire("studio-artists.json",
                         R"({"racine":"/studio","actif":true,"seulement":["Ana","Bo"],
                             "depuis":1700000000,"sans_attendre":true})");
    auto complet = *lire_config(essai.appli);
    // Only the counters are set here; the root, names, start and flags come from the file just
    // read, as they do in a pass.
    complet.octets_montes = 30'000'000'000;
    complet.fichiers_montes = 7;
    complet.projets_crees = 2;
    complet.erreurs = 1;
    complet.lots = 2;
    ecrire_config(essai.appli, complet);
    EXPECT_EQ(contenu(essai), COMPLET_ECRIT);
    // No file with this suffix may stay beside the settings once a write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(essai.dossier / "studio-artists.json.ecriture"));
    EXPECT_EQ(essai.journal(), "");
}

TEST(ConfigStudio, EcritureRefuseeOuSansDossierDesDonnees) {
    soutien::AppliEssai essai;
    essai.dossier.ecrire("studio-artists.json", R"({"racine":"/studio","actif":true})");
    auto config = *lire_config(essai.appli);
    config.fichiers_montes = 3;
    {
        soutien::EcritureRefusee refus(essai.dossier.chemin());
        ecrire_config(essai.appli, config);
        ecrire_config(essai.appli, config);
    }
    // The two refused writes must leave the earlier content whole, neither truncated nor carrying
    // the new count of 3.
    EXPECT_EQ(contenu(essai), R"({"racine":"/studio","actif":true})");
    // Said once, however many writes fail.
    EXPECT_EQ(soutien::occurrences(essai.journal(), "studio : écriture de « "), 1U)
        << essai.journal();

    // A data folder that is not there is not created.
    soutien::DossierTemporaire parent;
    app::Appli absent(parent / "donnees");
    ecrire_config(absent, config);
    EXPECT_FALSE(std::filesystem::exists(parent / "donnees"));
    app::Appli sans_donnees(std::nullopt);
    ecrire_config(sans_donnees, config); // nothing to write to, nothing thrown
}

// The pass writes its copy after every batch: what the operator changed meanwhile stays.
TEST(ConfigStudio, LesChampsDeLOperateurSurviventAuxEcrituresDUnePasse) {
    soutien::AppliEssai essai;
    essai.dossier.ecrire("studio-artists.json",
                         R"({"racine":"/studio","actif":true,"seulement":["Ana"]})");
    auto copie = *lire_config(essai.appli); // the pass's copy
    essai.dossier.ecrire("studio-artists.json",
                         R"({"racine":"/autre","actif":false,"depuis":5,"sans_attendre":true})");
    // The copy still holds the old root, the switch on and the "Ana" filter, while the file now
    // says otherwise. Only the counters from the copy should reach the file.
    copie.fichiers_montes = 4;
    copie.octets_montes = 400;
    ecrire_config(essai.appli, copie);
    auto lu = lire_config(essai.appli);
    ASSERT_TRUE(lu);
    EXPECT_FALSE(lu->actif);
    EXPECT_EQ(lu->racine, "/autre");
    // The new file has no "seulement" key, and that counts as the operator's choice: "Ana" from
    // the copy must not come back.
    EXPECT_TRUE(lu->seulement.empty());
    EXPECT_EQ(lu->depuis, 5u);
    EXPECT_TRUE(lu->sans_attendre);
    EXPECT_EQ(lu->fichiers_montes, 4u);
    EXPECT_EQ(lu->octets_montes, 400u);
    // The next batch's write does not switch studio mode back on.
    copie.fichiers_montes = 5;
    ecrire_config(essai.appli, copie);
    EXPECT_FALSE(lire_config(essai.appli)->actif);
    EXPECT_EQ(lire_config(essai.appli)->fichiers_montes, 5u);
    EXPECT_TRUE(copie.actif); // the running pass keeps its copy

    // The end of a trial pass switches it off itself.
    essai.dossier.ecrire("studio-artists.json",
                         R"({"racine":"/studio","actif":true,"seulement":["Ana"]})");
    // The switch can be turned off from either side: on in the copy and off in the file gave off
    // above, and off in the copy with on in the file gives off here. It stays on only when both
    // say so.
    copie.actif = false;
    ecrire_config(essai.appli, copie);
    lu = lire_config(essai.appli);
    ASSERT_TRUE(lu);
    EXPECT_FALSE(lu->actif);
    EXPECT_EQ(lu->seulement, std::vector<std::string>{"Ana"});
}

// The operator removed the file during a pass: it stays removed, and studio mode stops once.
TEST(ConfigStudio, UnFichierRetirePendantUnePasseResteRetire) {
    soutien::AppliEssai essai;
    essai.dossier.ecrire("studio-artists.json", R"({"racine":"/studio","actif":true})");
    auto copie = *lire_config(essai.appli);
    // With the file still in place the write reports true; after the removal the same call must
    // report false and must not recreate the file.
    EXPECT_TRUE(ecrire_config(essai.appli, copie));
    std::filesystem::remove(essai.dossier / "studio-artists.json");
    copie.fichiers_montes = 2;
    EXPECT_FALSE(ecrire_config(essai.appli, copie));
    EXPECT_FALSE(std::filesystem::exists(essai.dossier / "studio-artists.json"));
    EXPECT_FALSE(lire_config(essai.appli));
    EXPECT_EQ(soutien::occurrences(essai.journal(), "studio : « studio-artists.json » retiré "
                                                    "pendant le passage, le mode studio s'arrête"),
              1U)
        << essai.journal();
}

// A file the operator left damaged is kept aside before the pass's copy replaces it.
TEST(ConfigStudio, UnFichierAbimeEstGardeAvantDEtreRemplace) {
    soutien::AppliEssai essai;
    // The text stops in the middle of "true", so it cannot be parsed. The file exists, though, so
    // this must not be handled like a removal: the write goes ahead.
    essai.dossier.ecrire("studio-artists.json", R"({"racine":"/studio","actif":tr)");
    ConfigStudio copie;
    copie.racine = "/studio";
    copie.actif = true;
    copie.erreurs = 2;
    ecrire_config(essai.appli, copie);
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.dossier / "studio-artists.json.illisible"),
              R"({"racine":"/studio","actif":tr)");
    // With no readable operator fields to merge, the copy goes in whole, including its root and
    // switch.
    EXPECT_EQ(lire_config(essai.appli), copie);
}

} // namespace
} // namespace velk::studio
