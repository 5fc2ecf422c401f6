#include "miroir/miroir.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

EtatMiroir etat(std::string org, std::string racine, bool actif = true) {
    EtatMiroir e;
    e.org = std::move(org);
    e.racine = std::move(racine);
    e.actif = actif;
    return e;
}

TEST(EtatMiroir, FichierEcritDansLOrdreDesChampsEtRelu) {
    DossierTemporaire tmp;
    EtatMiroir e = etat("o1", "/sons");
    e.arrete = "plus de réseau";
    e.fichiers_total = 3;
    e.passe = 2;
    e.hors_projet = {"/sons/a.wav"};
    e.maj = "1700000000";
    ecrire_etat(tmp / "miroir-o1.json", e);

    EXPECT_EQ(DossierTemporaire::lire(tmp / "miroir-o1.json"),
              "{\n  \"org\": \"o1\",\n  \"racine\": \"/sons\",\n  \"actif\": true,\n"
              "  \"arrete\": \"plus de réseau\",\n  \"fichiers_total\": 3,\n"
              "  \"octets_total\": 0,\n  \"fichiers_faits\": 0,\n  \"octets_faits\": 0,\n"
              "  \"passe\": 2,\n  \"echecs\": 0,\n  \"ranges_ailleurs\": [],\n"
              "  \"hors_projet\": [\n    \"/sons/a.wav\"\n  ],\n  \"vides\": [],\n"
              "  \"maj\": \"1700000000\"\n}");
    EXPECT_EQ(lire_etat(tmp / "miroir-o1.json"), e);
    EXPECT_FALSE(fs::exists(tmp / ("miroir-o1.json." + std::to_string(::getpid()))));
}

TEST(EtatMiroir, LectureStricte) {
    struct Cas {
        const char* contenu;
        bool lisible;
    };
    const std::vector<Cas> cas = {
        {R"( {"org":"o","racine":"/r","actif":false} )", true},
        {R"({"org":"o","racine":"/r","actif":true,"inconnu":[1,{}]})", true},
        {R"({"org":"o","racine":"/r","actif":true,"arrete":null,"passe":255})", true},
        {R"({"org":"o","racine":"/r"})", false},
        {R"({"org":"o","actif":true})", false},
        {R"({"org":"o","racine":"/r","actif":true,"actif":true})", false},
        {R"({"org":"o","racine":"/r","actif":true,"passe":300})", false},
        {R"({"org":"o","racine":"/r","actif":true,"fichiers_total":-1})", false},
        {R"({"org":"o","racine":"/r","actif":true,"octets_faits":1.5})", false},
        {R"({"org":"o","racine":"/r","actif":true,"vides":null})", false},
        {R"({"org":"o","racine":"/r","actif":true,"hors_projet":[3]})", false},
        {R"({"org":"o","racine":"/r","actif":true,"maj":null})", false},
        {R"({"org":"o","racine":"/r","actif":"oui"})", false},
        {R"({"org":"o","racine":"/r","actif":true} {})", false},
        {R"(["o","/r",true])", false},
        {"", false},
    };
    DossierTemporaire tmp;
    for (const auto& c : cas) {
        const auto chemin = tmp.ecrire("miroir-o.json", c.contenu);
        EXPECT_EQ(lire_etat(chemin).has_value(), c.lisible) << c.contenu;
    }
    EXPECT_FALSE(lire_etat(tmp / "absent.json"));
}

TEST(EtatMiroir, ListeParOrgEtFichierCommun) {
    soutien::AppliEssai essai;
    const auto& d = essai.dossier;
    d.ecrire("miroir.json", R"({"org":"a1","racine":"/commun","actif":true})");
    d.ecrire("miroir-a1.json", R"({"org":"a1","racine":"/propre","actif":false})");
    d.ecrire("miroir-x.json", R"({"org":"Y","racine":"/y","actif":true})");
    d.ecrire("miroir-a-blanc.json", R"({"org":"blanc","racine":"/b","actif":true})");
    d.ecrire("miroir-vide.json", R"({"org":"","racine":"/v","actif":true})");
    d.ecrire("miroir-b.json", "abîmé");
    d.ecrire("autre.json", R"({"org":"z","racine":"/z","actif":true})");

    const auto liste = etats(essai.appli);
    ASSERT_EQ(liste.size(), 2U);
    EXPECT_EQ(liste[0].org, "Y"); // byte order: upper case first
    EXPECT_EQ(liste[1], etat("a1", "/propre", false));
    EXPECT_EQ(etat_de_l_activite(essai.appli, "a1"), etat("a1", "/propre", false));
    EXPECT_FALSE(etat_de_l_activite(essai.appli, "blanc"));
    EXPECT_FALSE(etat_de_l_activite(essai.appli, "A1"));

    // Saving a1 rewrites both of its files; saving Y leaves miroir.json alone and writes its
    // own file beside the misnamed one.
    enregistrer_etat(essai.appli, etat("a1", "/neuf"));
    EXPECT_EQ(lire_etat(d / "miroir.json"), etat("a1", "/neuf"));
    EXPECT_EQ(lire_etat(d / "miroir-a1.json"), etat("a1", "/neuf"));
    enregistrer_etat(essai.appli, etat("Y", "/y2"));
    EXPECT_EQ(lire_etat(d / "miroir-Y.json"), etat("Y", "/y2"));
    EXPECT_EQ(lire_etat(d / "miroir.json"), etat("a1", "/neuf"));
}

TEST(EtatMiroir, UnEtatCommunSeulEstListeEtReecrit) {
    soutien::AppliEssai essai;
    essai.dossier.ecrire("miroir.json", R"({"org":"b2","racine":"/b","actif":true})");
    ASSERT_EQ(etats(essai.appli).size(), 1U);
    enregistrer_etat(essai.appli, etat("b2", "/b", false));
    EXPECT_EQ(lire_etat(essai.dossier / "miroir-b2.json"), etat("b2", "/b", false));
    EXPECT_EQ(lire_etat(essai.dossier / "miroir.json"), etat("b2", "/b", false));
}

TEST(EtatMiroir, UnEtatQuiNeSeLitPasEstGardeAvantDEtreRemplace) {
    soutien::AppliEssai essai;
    const auto chemin = essai.dossier / "miroir-a.json";
    for (const std::string abime : {"abîmé", R"({"org":"a","racine":"/r"})"}) {
        SCOPED_TRACE(abime);
        fs::remove(essai.dossier / "miroir-a.json.illisible");
        essai.dossier.ecrire("miroir-a.json", abime);
        {
            // While it can be neither read nor kept aside, no save writes over it.
            soutien::LectureRefusee refus({chemin});
            enregistrer_etat(essai.appli, etat("a", "/neuf"));
            EXPECT_EQ(DossierTemporaire::lire(chemin), abime);
        }
        enregistrer_etat(essai.appli, etat("a", "/neuf"));
        EXPECT_EQ(DossierTemporaire::lire(essai.dossier / "miroir-a.json.illisible"), abime);
        EXPECT_EQ(lire_etat(chemin), etat("a", "/neuf"));
    }
}

TEST(EtatMiroir, UnIdentifiantNeSortPasDuDossierDesDonnees) {
    soutien::AppliEssai essai;
    for (const char* org : {"../../evil", "a/b", ""}) {
        enregistrer_etat(essai.appli, etat(org, "/r"));
    }
    EXPECT_FALSE(fs::exists(essai.dossier.chemin().parent_path() / "evil.json"));
    EXPECT_FALSE(fs::exists(essai.dossier / "miroir-a"));
    EXPECT_TRUE(etats(essai.appli).empty());
    app::Appli sans_donnees(std::nullopt);
    EXPECT_FALSE(chemin_donnees(sans_donnees, "miroir.json"));
    EXPECT_TRUE(etats(sans_donnees).empty());
}

TEST(EtatMiroir, EstDansParComposants) {
    struct Cas {
        const char* chemin;
        std::optional<std::string_view> racine;
        bool dedans;
    };
    const std::vector<Cas> cas = {
        {"/studio/artistes", "/studio/artistes/", true},
        {"/studio/artistes/", "/studio/artistes", true},
        {"/studio/artistes/ana", "/studio/artistes/", true},
        {"/studio/artistesB", "/studio/artistes/", false},
        {"/studio", "/studio/artistes", false},
        {"/x", std::nullopt, false},
        {"/x", "///", false},
        {"C:\\Sons\\A", "C:\\Sons", false},
        {"C:\\Sons", "C:\\Sons", true},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(est_dans(c.chemin, c.racine), c.dedans) << c.chemin;
    }
}

} // namespace
} // namespace velk::miroir
