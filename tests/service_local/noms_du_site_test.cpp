// Renames made on the stand-in site's project page reach the linked folder here in one pass of
// the library's name-following, signed in as the demo account.

#include <gtest/gtest.h>

#include "bibliotheque/racine.hpp"
#include "bibliotheque/suivi_noms.hpp"
#include "etat/noms.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "programme_local.hpp"
#include "soutien/environnement.hpp"
#include "soutien/executer.hpp"

namespace velk::essais {
namespace {

// Links a folder by hand, renames the file and then the project on the web page, and expects a
// single pass to bring both to the disk, the links and the register.
TEST(NomsDuSite, LesRenommagesDeLaPageDuProjetAtteignentLeDossierLie) {
    soutien::DossierTemporaire dossier;
    ServiceLocal service(dossier.chemin() / "donnees", {"--controle", "--demo"});
    const auto [org, projet] = projet_demo(service);
    ASSERT_FALSE(org.empty());
    json ligne_projet;
    for (const auto& p : service.controle("GET", "lignes/projects")) {
        // The whole row is kept: its owner signs in to the page and its slug gives the page's
        // address.
        if (p["id"] == projet) {
            ligne_projet = p;
        }
    }
    std::string activite;
    for (const auto& o : service.controle("GET", "lignes/organizations")) {
        if (o["id"] == org) {
            activite = o["name"];
        }
    }
    std::string fichier;
    for (const auto& f : service.controle("GET", "lignes/files")) {
        if (f["project_id"] == projet) {
            fichier = f["id"];
        }
    }
    ASSERT_FALSE(fichier.empty());

    soutien::Environnement env;
    const auto maison = dossier.chemin() / "maison";
    // Set before the application is made, so that the library's folder under HOME falls inside the
    // temporary folder.
    env.poser("HOME", maison.c_str());
    auto essai = appli_sur(service);
    ASSERT_NO_FATAL_FAILURE(connecter_demo(service, *essai));
    const auto activite_ici = maison / "VELK" / noms::chemin_sur(activite);
    const auto lie = activite_ici / "En cours/Maquette été";
    // The helper takes paths relative to the temporary folder, hence the conversion.
    dossier.ecrire(fs::relative(lie / "Idée guitare.wav", dossier.chemin()), "guitare");
    // The link is noted in the library and in the register, and the file under its service
    // identifier; a rename made on the site can reach the right local file only through these.
    bibliotheque::relier(essai->appli, projet, lie);
    registre::lier_dossier(essai->appli, lie, projet);
    registre::noter_fichier(essai->appli, lie / "Idée guitare.wav", fichier, projet, 1, "", 1, 0,
                            "site");
    registre::appliquer_en_attente(essai->appli);
    // Reports Live as absent, so no open set stands in the way of a rename.
    const auto sans_live = [] { return live::EtatLive{{}, live::Absent{}, {}}; };
    // The first pass starts the journal at its newest event.
    soutien::executer(bibliotheque::suivre_les_noms(essai->appli, sans_live));

    // The page wants a browser session, so the owner's cookies are asked for and joined into one
    // header.
    const auto session =
        service.controle("POST", "jetons", {{"utilisateur", ligne_projet["owner_id"]}});
    std::string cookie = "Cookie: ";
    for (const auto& morceau : session["cookies"]) {
        cookie += morceau.get<std::string>() + "; ";
    }
    const auto poster = [&](const std::string& champs) {
        return service.envoyer(
            {"POST",
             service.site("/app/projects/" + ligne_projet["slug"].get<std::string>()),
             {cookie, "Content-Type: application/x-www-form-urlencoded"},
             champs,
             std::nullopt});
    };
    // The name is percent-encoded as UTF-8 bytes: "rêvée" becomes "r%C3%AAv%C3%A9e". The page
    // answers a successful form with a redirect, 303.
    ASSERT_EQ(poster("action=renommer_fichier&fichier=" + fichier +
                     "&nom=" + encoder("Guitare rêvée.wav"))
                  .statut,
              303);
    ASSERT_EQ(poster("action=renommer_projet&titre=" + encoder("Maquette hiver")).statut, 303);

    soutien::executer(bibliotheque::suivre_les_noms(essai->appli, sans_live));
    const auto nouveau = activite_ici / "En cours/Maquette hiver";
    // The new file name inside the new folder name shows that both renames were applied together.
    EXPECT_EQ(soutien::DossierTemporaire::lire(nouveau / "Guitare rêvée.wav"), "guitare")
        << essai->journal();
    EXPECT_FALSE(fs::exists(lie));
    // The link and the register must follow the move; left on the old path, they would point to
    // nothing at the next pass.
    EXPECT_EQ(bibliotheque::lire_liens(essai->appli).at(projet), nouveau.string());
    EXPECT_EQ(
        registre::lire(essai->appli)->fichiers.at((nouveau / "Guitare rêvée.wav").string()).fichier,
        fichier);
}

} // namespace
} // namespace velk::essais
