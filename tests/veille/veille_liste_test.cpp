/*
 * Exercises removal from the watch list and the list's JSON form. The removal tests put entries
 * straight into the Veilles state, call retirer, and read the outcome back through liste. With a
 * data folder and a working shell, they also check the rewritten veilles.json and the emitted
 * event.
 */
#include "veille/veille.hpp"

#include <gtest/gtest.h>

#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::veille {
namespace {

using soutien::DossierTemporaire;

const Veille SONS{"v1", "/home/ana/Sons", "p1", "Démo", false};
const Veille IMPORT{"v2", "/home/ana/Import", "p2", "Album", true};

TEST(ListeVeilles, RetirerEnregistreEtEmetLaNouvelleListe) {
    soutien::AppliEssai essai;
    auto& etat = essai.appli.etat<Veilles>();
    // The identifier "v1" appears twice, so removal has to drop every match and leave IMPORT
    // alone.
    etat.veilles = {SONS, IMPORT, SONS};
    // Given as b then a, but the file lists a first: the saved order is sorted.
    etat.vus = {"/home/ana/Import/b.wav", "/home/ana/Import/a.wav"};

    retirer(essai.appli, "v1");
    EXPECT_EQ(liste(essai.appli), std::vector<Veille>{IMPORT});
    EXPECT_EQ(DossierTemporaire::lire(essai.dossier / "veilles.json"),
              R"({
  "veilles": [
    {
      "id": "v2",
      "dossier": "/home/ana/Import",
      "projet": "p2",
      "projet_titre": "Album",
      "pour_import": true
    }
  ],
  "vus": [
    "/home/ana/Import/a.wav",
    "/home/ana/Import/b.wav"
  ]
})");
    const auto charge = R"([{"id":"v2","dossier":"/home/ana/Import","projet":"p2",)"
                        R"("projet_titre":"Album","pour_import":true}])";
    // The payload is the bare list, without the seen files, and two dropped entries still make one
    // event.
    EXPECT_EQ(essai.coquille.evenements(), (std::vector<plateforme::essai::EvenementEmis>{
                                               {std::nullopt, "veilles-changees", charge}}));

    // An unknown identifier changes nothing, but still saves and emits.
    std::filesystem::remove(essai.dossier / "veilles.json");
    retirer(essai.appli, "inconnu");
    EXPECT_TRUE(std::filesystem::exists(essai.dossier / "veilles.json"));
    EXPECT_EQ(essai.coquille.evenements().size(), 2U);
    EXPECT_EQ(essai.coquille.evenements().back().charge, charge);
}

TEST(ListeVeilles, RetirerSansDossierNiEvenementPossibles) {
    soutien::AppliEssai essai;
    essai.appli.etat<Veilles>().veilles = {SONS};
    // A failed emission must not undo the removal in memory.
    essai.coquille.echouer("emettre");
    retirer(essai.appli, "v1");
    EXPECT_TRUE(liste(essai.appli).empty());

    // Without a data folder enregistrer returns false, yet retirer still updates the list.
    app::Appli sans_donnees(std::nullopt);
    sans_donnees.etat<Veilles>().veilles = {SONS};
    EXPECT_FALSE(enregistrer(sans_donnees));
    retirer(sans_donnees, "v1");
    EXPECT_TRUE(liste(sans_donnees).empty());
}

TEST(ListeVeilles, FormeCompactePourLesPages) {
    EXPECT_EQ(json_veilles({}), "[]");
    // Quotes, backslash, tab and \x01 come out escaped, while \x7f and é pass through as raw
    // bytes.
    const Veille bizarre{"v", "C:\\a \"b\"\t\x01\x7f/é", "p", "", false};
    EXPECT_EQ(json_veilles({bizarre, IMPORT}),
              "[{\"id\":\"v\",\"dossier\":\"C:\\\\a \\\"b\\\"\\t\\u0001\x7f/é\",\"projet\":\"p\","
              "\"projet_titre\":\"\",\"pour_import\":false},"
              "{\"id\":\"v2\",\"dossier\":\"/home/ana/Import\",\"projet\":\"p2\","
              "\"projet_titre\":\"Album\",\"pour_import\":true}]");
}

} // namespace
} // namespace velk::veille
