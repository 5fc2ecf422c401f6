// The real program started headless against the stand-in service, over a data folder an earlier
// run left behind: an upload cut in the middle, uploads paused, a damaged notification state, a
// registry with a dead link and a link inside an exports folder. A headless run cannot sign in,
// so the same state is then started again in this process with the demo account signed in, and
// the user resumes the uploads from the tray.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/barre.hpp"
#include "app/preparer.hpp"
#include "envois/envois.hpp"
#include "etat/registre.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/programme.hpp"
#include "soutien/textes_essai.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using soutien::DossierTemporaire;
using soutien::occurrences;

constexpr std::string_view ALERTES_ABIMEES = R"({"dernier_vu": "n-1", "annonces": ["n-1")";
constexpr std::string_view NOM_SON = "Prise 1.wav";
// The state files of the earlier run, copied into the second start's data folder.
constexpr std::string_view FICHIERS_ETAT[] = {"envois.json", "envois-suspendus", "alertes.json",
                                              "dossier.json"};

class Demarrage : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<ServiceLocal>(racine / "service",
                                                 std::vector<std::string>{"--controle", "--demo"});
        demo = projet_demo(*service);
        ASSERT_FALSE(demo.id.empty());
        // The user's home exists, as it does on any computer.
        fs::create_directories(racine / "maison");
    }
    void TearDown() override { envois::SUSPENDUS = false; }

    // What the earlier run left in `donnees`.
    void laisser_etat(const fs::path& donnees) {
        fs::create_directories(donnees);
        son = racine.ecrire(fs::path("sons") / NOM_SON, std::string(20'000, 'a'));
        envois::Tache tache;
        tache.id = "aaaaaaaa-0000-4000-8000-000000000001";
        tache.chemin = son.string();
        tache.nom = std::string(NOM_SON);
        tache.taille = 20'000;
        tache.projet = demo.id;
        tache.projet_titre = "Maquette été";
        tache.etat = envois::EtatTache::encours;
        tache.envoye = 10'000;
        std::ofstream(donnees / "envois.json") << envois::texte_file({tache});
        std::ofstream(donnees / "envois-suspendus");
        std::ofstream(donnees / "alertes.json") << ALERTES_ABIMEES;
        exports = racine / "musique/_Exports Live/Prise";
        fs::create_directories(exports);
        registre::Registre r;
        r.projets = {{"/nulle/part/Ancien projet", "p-mort"}, {exports.string(), "p-exports"}};
        std::ofstream(donnees / "dossier.json") << registre::encoder(r);
    }

    // The files of the demo project named like the queued one, and their versions.
    std::pair<std::size_t, std::size_t> deposes() const {
        std::vector<std::string> ids;
        for (const auto& f : service->controle("GET", "lignes/files")) {
            if (f["project_id"] == demo.id && f["name"] == NOM_SON) {
                ids.push_back(f["id"]);
            }
        }
        std::size_t versions = 0;
        for (const auto& v : service->controle("GET", "lignes/file_versions")) {
            versions += std::find(ids.begin(), ids.end(), v["file_id"]) != ids.end();
        }
        return {ids.size(), versions};
    }

    DossierTemporaire racine;
    std::unique_ptr<ServiceLocal> service;
    ProjetDemo demo;
    fs::path son;
    fs::path exports;
};

std::vector<envois::Tache> taches(soutien::AppliEssai& essai) {
    auto& file = essai.appli.etat<envois::File>();
    std::lock_guard v(file.verrou);
    return file.taches;
}

TEST_F(Demarrage, SansFenetrePuisReprisDesEnvoisDepuisLaBarre) {
    const auto donnees = racine / "donnees" / construction::IDENTIFIANT;
    laisser_etat(donnees);
    const auto journal = donnees / "journal.txt";
    {
        soutien::Programme programme(
            racine.chemin(), {"--sans-fenetre"}, "programme", false,
            {"VELK_ADRESSE_SITE=" + service->site(),
             "VELK_DOMAINE_BASE=" + fmt::format("localhost:{}", service->port()),
             "VELK_CA=" + (racine / "service/ac.pem").string()});
        ASSERT_TRUE(programme.lance());
        // The last of the start lines below, each written by work the hook started.
        const std::vector<std::string> lancees = {
            "accessibilité : accordée (VELK 1.6.12, cdhash ?)",
            "pas de session : connecte-toi dans la fenêtre VELK (lance VELK avec un affichage)",
            "bibliothèque : « " + (racine / "maison/VELK").string() +
                " » épinglé dans l'Accès rapide",
            "export : guet des exports de Live",
            "registre : 1 lien(s) parasite(s) retiré(s) (exports, rendus)",
        };
        ASSERT_TRUE(soutien::attendre_que(
            [&] {
                const auto texte = DossierTemporaire::lire(journal);
                return programme.fini() ||
                       std::all_of(lancees.begin(), lancees.end(), [&](const auto& l) {
                           return texte.find(l) != std::string::npos;
                       });
            },
            90s))
            << programme.sortie();
        ASSERT_FALSE(programme.fini()) << programme.sortie();
        programme.terminer();
        EXPECT_EQ(programme.attendre(60s), std::optional<int>(0)) << programme.sortie();

        const auto texte = DossierTemporaire::lire(journal);
        // The hook's own lines, in its order.
        const std::vector<std::string> ordonnees = {
            "adresse du site remplacée par VELK_ADRESSE_SITE : " + service->site(),
            "affichage : WebKitGTK essai",
            "VELK 1.6.12 démarre",
            "registre, à blanc : 1 lien(s) mort(s) [\"/nulle/part/Ancien projet\"] ; 0 "
            "projet(s) à plusieurs dossiers [] ; rien n'est corrigé",
            "registre : 1 lien(s) parasite(s) retiré(s) (exports, rendus)",
        };
        std::size_t avant = 0;
        for (const auto& ligne : ordonnees) {
            const auto pos = texte.find(ligne, avant);
            ASSERT_NE(pos, std::string::npos) << ligne << "\n" << texte;
            EXPECT_EQ(occurrences(texte, ligne), 1U) << ligne;
            avant = pos + ligne.size();
        }
        const auto demarre = texte.find("VELK 1.6.12 démarre");
        for (const auto& ligne : lancees) {
            EXPECT_EQ(occurrences(texte, ligne), 1U) << ligne << "\n" << texte;
            EXPECT_GT(texte.find(ligne), demarre) << ligne;
        }
        // Nothing was wrong with the disk.
        EXPECT_EQ(texte.find("place basse"), std::string::npos) << texte;
    }
    // The damaged notification state is left as it was, and no copy of it is made: nothing
    // wrote the state over it.
    EXPECT_EQ(DossierTemporaire::lire(donnees / "alertes.json"), ALERTES_ABIMEES);
    for (const auto& e : fs::directory_iterator(donnees)) {
        const auto nom = e.path().filename().string();
        EXPECT_TRUE(nom == "alertes.json" || !nom.starts_with("alertes")) << nom;
    }
    // The exports link is gone from the registry; the dead one stays (the dry check corrects
    // nothing).
    const auto registre = DossierTemporaire::lire(donnees / "dossier.json");
    EXPECT_EQ(registre.find("_Exports Live"), std::string::npos) << registre;
    EXPECT_NE(registre.find("/nulle/part/Ancien projet"), std::string::npos) << registre;
    // Paused and signed out: nothing went to the service, the queue's file is untouched.
    EXPECT_TRUE(fs::exists(donnees / "envois-suspendus"));
    EXPECT_EQ(deposes(), (std::pair<std::size_t, std::size_t>{0, 0}));

    // The same state, started again with the demo account signed in.
    soutien::Environnement environnement;
    environnement.poser("HOME", (racine / "maison").c_str());
    environnement.poser("XDG_CONFIG_HOME", (racine / "configuration").c_str());
    soutien::OptionsAppliEssai options;
    options.reglages.adresse_site = service->site();
    options.reglages.domaine_base = fmt::format("localhost:{}", service->port());
    auto essai = std::make_unique<soutien::AppliEssai>(std::move(options));
    for (const auto nom : FICHIERS_ETAT) {
        fs::copy_file(donnees / nom, essai->donnees() / nom);
    }
    ASSERT_NO_FATAL_FAILURE(connecter_demo(*service, *essai));
    ASSERT_TRUE(main::preparer(essai->appli)) << essai->journal();

    // The cut upload is queued again from its first byte, and waits: uploads are paused, as
    // the tray says from its first display.
    {
        const auto t = taches(*essai);
        ASSERT_EQ(t.size(), 1U);
        EXPECT_EQ(t[0].etat, envois::EtatTache::attente);
        EXPECT_EQ(t[0].envoye, 0U);
        EXPECT_EQ(t[0].taille, 20'000U);
    }
    const auto entree = essai->coquille.entree(main::ID_BARRE, "suspendre");
    ASSERT_TRUE(entree);
    EXPECT_EQ(entree->texte, main::TEXTE_REPRENDRE);

    essai->coquille.injecter_menu(main::ID_BARRE, "suspendre");
    EXPECT_FALSE(fs::exists(essai->donnees() / "envois-suspendus"));
    ASSERT_TRUE(soutien::attendre_que(
        [&] {
            const auto t = taches(*essai);
            return t.size() == 1 &&
                   (t[0].etat == envois::EtatTache::fait || t[0].etat == envois::EtatTache::echec);
        },
        120s))
        << essai->journal();
    const auto t = taches(*essai);
    ASSERT_EQ(t[0].etat, envois::EtatTache::fait) << t[0].message.value_or("") << "\n"
                                                  << essai->journal();
    EXPECT_EQ(t[0].envoye, 20'000U);
    EXPECT_EQ(deposes(), (std::pair<std::size_t, std::size_t>{1, 1})) << service->journal();
    EXPECT_EQ(occurrences(essai->journal(), "envois repris"), 1U);
    EXPECT_EQ(essai->coquille.entree(main::ID_BARRE, "suspendre")->texte, main::TEXTE_SUSPENDRE);

    // Signed in, the notification watcher writes its state: the damaged file is kept aside
    // first, byte for byte.
    const auto gardee = essai->donnees() / "alertes.json.illisible";
    ASSERT_TRUE(soutien::attendre_que([&] { return fs::exists(gardee); })) << essai->journal();
    EXPECT_EQ(DossierTemporaire::lire(gardee), ALERTES_ABIMEES);
}

} // namespace
} // namespace velk::essais
