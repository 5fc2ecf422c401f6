/*
 * Checks the JSON forms of a followed activity and the reading of followed folders from
 * activites.json. The same activities go through ecrire_fiche, which produces text in its own key
 * order, and valeur_fiche, which builds a JSON value; the reading tests then rewrite the file
 * between calls.
 */
#include "activites/activite.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::activite {
namespace {

TEST(FicheActivite, SesDeuxFormesJson) {
    const ActiviteSuivie suivie{"o1", R"(Le "Studio" \ B)", "studio", "studio", "owner", "/sons"};
    const ActiviteSuivie sans_dossier{"o2", "Ana", "solo", "artiste", "", std::nullopt};

    std::string texte;
    ecrire_fiche(suivie, texte);
    EXPECT_EQ(texte, R"({"org":"o1","nom":"Le \"Studio\" \\ B","genre":"studio",)"
                     R"("genre_lisible":"studio","role":"owner","dossier":"/sons"})");
    texte.clear();
    ecrire_fiche(sans_dossier, texte);
    // A missing folder is written as null and an empty role as "", so every key is present in both
    // cases.
    EXPECT_EQ(texte, R"({"org":"o2","nom":"Ana","genre":"solo","genre_lisible":"artiste",)"
                     R"("role":"","dossier":null})");

    // nlohmann::json keeps object keys sorted, hence "dossier" first here and "org" first in the
    // text form.
    EXPECT_EQ(valeur_fiche(suivie).dump(),
              R"({"dossier":"/sons","genre":"studio","genre_lisible":"studio",)"
              R"("nom":"Le \"Studio\" \\ B","org":"o1","role":"owner"})");
    // The array keeps the order of the list it is given: o2 stays ahead of o1.
    EXPECT_EQ(valeurs_fiches({sans_dossier, suivie}),
              nlohmann::json::array({valeur_fiche(sans_dossier), valeur_fiche(suivie)}));
    EXPECT_TRUE(valeur_fiche(sans_dossier)["dossier"].is_null());
    EXPECT_EQ(valeurs_fiches({}).dump(), "[]");
}

TEST(DossiersSuivis, SeLisentDuFichierOuSontVides) {
    soutien::AppliEssai essai;
    const auto fichier = essai.donnees() / "activites.json";
    EXPECT_FALSE(dossier_suivi(essai.appli, "o1"));

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(fichier) << R"({"o1": "/home/ana/Sons", "o2": "/x"})";
    EXPECT_EQ(dossier_suivi(essai.appli, "o1"), std::filesystem::path("/home/ana/Sons"));
    EXPECT_FALSE(dossier_suivi(essai.appli, "o3"));

    // An array, a cut-off object and a path that is a number each give an empty list instead of an
    // error.
    for (const auto* mauvais : {"[1]", "{", R"({"o1": 3})"}) {
        std::ofstream(fichier) << mauvais;
        EXPECT_TRUE(lire_dossiers_suivis(essai.appli).empty()) << mauvais;
    }
    app::Appli sans_donnees(std::nullopt);
    EXPECT_TRUE(lire_dossiers_suivis(sans_donnees).empty());
}

} // namespace
} // namespace velk::activite
