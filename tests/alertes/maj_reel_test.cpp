// The whole click road with the platform's own updater: the test key in the application
// configuration, a signed stub served by a fake update server, and a temporary file standing for
// the program's executable.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "alertes/maj.hpp"
#include "etat/json.hpp"
#include "interface/contexte_application.hpp"
#include "plateforme/processus.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/executer.hpp"
#include "soutien/minisign_essai.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::maj {
namespace {

namespace fs = std::filesystem;

// Follows one update from the manifest to the relaunch: the check downloads and verifies the
// package, then the click puts it in place of the temporary executable. The order of the set-up
// matters, since the addresses, the key and the factory must be in place before verifier runs.
TEST(MajReelle, LeClicInstalleLePaquetSigneEtDemandeLaRelance) {
    soutien::ServeurEssai serveur;
    soutien::AppliEssai essai;
    auto& appli = essai.appli;
    const auto cle = soutien::CleMinisignEssai::creer();
    // A runnable script rather than arbitrary bytes, so that the installed file can be executed at
    // the end and its output compared.
    const std::string stub = "#!/bin/sh\necho velk 2.0.0\n";
    serveur.repondre("GET", "/paquet", 200, stub);
    // The signature's comment repeats the manifest's version. The two must agree: the next test
    // signs another version and is refused.
    serveur.repondre(
        "GET", "/maj.json", 200,
        nlohmann::json{
            {"version", "2.0.0"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", serveur.adresse("/paquet")},
                {"signature", soutien::base64_essai(cle.signer(stub, true,
                                                               "timestamp:1700000000\tfile:"
                                                               "paquet\tversion:2.0.0"))}}}}}}
            .dump());

    auto contexte = std::make_shared<main::ContexteApplication>();
    // The updater fills in the placeholder with the running version; the first request's query is
    // compared with it below.
    contexte->configuration.maj.adresses = {
        serveur.adresse("/maj.json?depuis={{current_version}}")};
    contexte->configuration.maj.cle_publique = cle.reglage();
    appli.installer(contexte);
    const auto executable = essai.dossier.ecrire("bin/velk-bureau", "ancien programme");
    // Keeps the settings the application really builds and changes the executable alone. Without
    // that change the installation would aim at the program running the tests.
    appli.etat<Actualiseurs>().fabrique = [executable](app::Appli& a) {
        auto r = reglages_actualiseur(a);
        if (!r) {
            return Resultat<std::unique_ptr<plateforme::Actualiseur>>(Echec(r.error()));
        }
        r->executable = executable;
        return plateforme::creer_actualiseur(std::move(*r));
    };
    // The main window in use keeps the quiet-moment waiter from installing first.
    plateforme::ReglagesFenetre f;
    f.etiquette = "principale";
    ASSERT_TRUE(essai.coquille.creer_fenetre(f));
    essai.coquille.regler_fenetre("principale", true, false, true);

    // Not a manual check: it downloads without asking and keeps the package ready. ASSERT stops
    // here because the click below has nothing to install without it.
    soutien::executer(verifier(appli, false));
    ASSERT_EQ(version_prete(appli), "2.0.0") << essai.journal();
    // The manifest is requested before the package, so the first request carries the query.
    EXPECT_EQ(serveur.requetes().front().requete,
              "depuis=" + std::string(appli.reglages().version));

    soutien::executer(installer_au_clic(appli));
    EXPECT_EQ(soutien::DossierTemporaire::lire(executable), stub);
    struct stat s {};
    ASSERT_EQ(::stat(executable.c_str(), &s), 0);
    // The mask keeps the permission bits. The replacement must come out as 0755, or the relaunch
    // could not execute it.
    EXPECT_EQ(s.st_mode & 0777, 0755U);
    plateforme::Commande lancer;
    lancer.programme = executable.string();
    const auto sortie = plateforme::executer_commande(lancer);
    ASSERT_TRUE(sortie);
    EXPECT_EQ(sortie->sortie, "velk 2.0.0\n");
    EXPECT_EQ(essai.coquille.relances_demandees(), 1);
    // The click leaves the installed version in this marker file.
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "relance-discrete"), "2.0.0");
    EXPECT_NE(essai.journal().find("mise à jour 2.0.0 installée (clic), relance"),
              std::string::npos);
    // The installation consumes the ready package, so a second click would find none.
    EXPECT_FALSE(version_prete(appli));
}

// A package older than the manifest says, or offered over plain http: refused, nothing written.
TEST(MajReelle, UnPaquetPourUneAutreVersionOuEnClairEstRefuse) {
    soutien::ServeurEssai serveur;
    const auto cle = soutien::CleMinisignEssai::creer();
    const std::string ancien = "#!/bin/sh\necho velk 1.6.11\n";
    serveur.repondre("GET", "/velk-bureau", 200, ancien);
    // Same port and path as the server's own, with plain http as the scheme.
    const auto en_clair = "http://127.0.0.1:" + std::to_string(serveur.port()) + "/velk-bureau";
    // One refused offer: where the manifest sends the download, the version written in the
    // signature, and the journal line expected.
    struct Cas {
        std::string adresse;
        std::string version_signee;
        std::string refus;
    };
    // Each row breaks one rule. The first has a valid signature, but for 1.6.11 where the manifest
    // says 1.6.13. The second signs the announced 1.6.13, so the address alone can cause its
    // refusal.
    const std::vector<Cas> cas = {
        {serveur.adresse("/velk-bureau"), "1.6.11",
         "mise à jour REFUSÉE au téléchargement : mise à jour : signature valable mais pour une "
         "autre version, rien installé"},
        {en_clair, "1.6.13",
         "mise à jour REFUSÉE au téléchargement : adresse du paquet refusée (https exigé) : « " +
             en_clair + " »"},
    };
    for (const auto& c : cas) {
        // A new application for each row, so that the journal and the ready update of one cannot
        // satisfy the checks of the next.
        soutien::AppliEssai essai;
        auto& appli = essai.appli;
        const auto signe = soutien::base64_essai(cle.signer(
            ancien, true, "timestamp:1700000000\tfile:velk-bureau\tversion:" + c.version_signee));
        serveur.repondre(
            "GET", "/maj.json", 200,
            nlohmann::json{
                {"version", "1.6.13"},
                {"platforms", {{"linux-x86_64", {{"url", c.adresse}, {"signature", signe}}}}}}
                .dump());
        auto contexte = std::make_shared<main::ContexteApplication>();
        contexte->configuration.maj.adresses = {serveur.adresse("/maj.json")};
        contexte->configuration.maj.cle_publique = cle.reglage();
        appli.installer(contexte);
        const auto executable = essai.dossier.ecrire("bin/velk-bureau", "programme en place");
        appli.etat<Actualiseurs>().fabrique = [executable](app::Appli& a) {
            auto r = reglages_actualiseur(a);
            if (!r) {
                return Resultat<std::unique_ptr<plateforme::Actualiseur>>(Echec(r.error()));
            }
            // Set between the two versions: 1.6.13 counts as an update to 1.6.12, while the
            // package really served, 1.6.11, would be a step back.
            r->version_courante = "1.6.12";
            r->executable = executable;
            return plateforme::creer_actualiseur(std::move(*r));
        };
        soutien::executer(verifier(appli, false));
        EXPECT_NE(essai.journal().find(c.refus), std::string::npos) << essai.journal();
        EXPECT_FALSE(version_prete(appli));
        EXPECT_EQ(soutien::DossierTemporaire::lire(executable), "programme en place");
        std::vector<std::string> noms;
        // Listing the folder also catches a partial or temporary file left beside the executable,
        // which reading the executable alone would miss.
        for (const auto& e : fs::directory_iterator(executable.parent_path())) {
            noms.push_back(e.path().filename().string());
        }
        EXPECT_EQ(noms, std::vector<std::string>{"velk-bureau"});
    }
}

} // namespace
} // namespace velk::maj
