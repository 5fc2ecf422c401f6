#include "studio/studio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noyau/appli.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk::studio {
namespace {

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
    ConfigStudio minimal;
    minimal.racine = "/studio";

    struct Cas {
        const char* contenu;
        std::optional<ConfigStudio> attendu;
    };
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
        soutien::LectureRefusee refus({essai.dossier / "studio-artists.json"});
        EXPECT_FALSE(lire_config(essai.appli));
    }
    EXPECT_EQ(lire_config(essai.appli), minimal);
    EXPECT_EQ(essai.journal(), "");
}

TEST(ConfigStudio, SansDossierDesDonneesNiFichier) {
    app::Appli sans_donnees(std::nullopt);
    EXPECT_FALSE(chemin_config(sans_donnees));
    EXPECT_FALSE(lire_config(sans_donnees));
    soutien::AppliEssai essai;
    EXPECT_EQ(chemin_config(essai.appli), essai.dossier / "studio-artists.json");
    EXPECT_FALSE(lire_config(essai.appli));
}

} // namespace
} // namespace velk::studio
