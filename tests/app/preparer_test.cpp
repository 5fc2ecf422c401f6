#include "app/preparer.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/entree_valeurs.hpp"
#include "app/preparer_notificateur.hpp"
#include "app/preparer_taches.hpp"
#include "envois/depots.hpp"
#include "envois/envois.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "plateforme/remplacements.hpp"
#include "service/outils_service.hpp"
#include "service/reseau.hpp"
#include "socle/horloge.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/panique.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/environnement.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using G = GenreEtape;

using soutien::attendre_que;

// The hook's library jobs write under the home folder (the library root, the file manager's
// bookmarks): every hook of this run gets a temporary one.
class MaisonTemporaire : public ::testing::Environment {
public:
    void SetUp() override {
        dossier_ = std::make_unique<soutien::DossierTemporaire>();
        environnement_ = std::make_unique<soutien::Environnement>();
        environnement_->poser("HOME", (*dossier_ / "maison").c_str());
        environnement_->poser("XDG_CONFIG_HOME", (*dossier_ / "configuration").c_str());
    }
    void TearDown() override {
        environnement_.reset();
        dossier_.reset();
    }

private:
    std::unique_ptr<soutien::DossierTemporaire> dossier_;
    std::unique_ptr<soutien::Environnement> environnement_;
};
[[maybe_unused]] auto* const MAISON = ::testing::AddGlobalTestEnvironment(new MaisonTemporaire);

std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto pos = texte.find(motif); pos != std::string::npos;
         pos = texte.find(motif, pos + motif.size())) {
        ++n;
    }
    return n;
}

// The start-up order: every step of the hook and everything it starts, where it runs.
TEST(Preparer, LesEtapesSuiventLOrdreDuDemarrage) {
    const std::vector<std::pair<std::string_view, G>> attendues = {
        {"reprise des données", G::crochet},
        {"recharger envois.json", G::crochet},
        {"version du moteur web", G::crochet},
        {"réinitialisation de l'affichage", G::crochet},
        {"main::creer_fenetre_principale", G::crochet},
        {"affichage::guetter_premier_rendu", G::fil},
        {"main::sur_focus", G::crochet},
        {"main::sur_glisser_deposer", G::crochet},
        {"main::garder_fermeture", G::crochet},
        {"fichiers de la ligne de commande", G::crochet},
        {"envois::SUSPENDUS", G::crochet},
        {"depots::lancer", G::bloquant},
        {"VELK démarre", G::crochet},
        {"maj::boucle_verification", G::tache_coquille},
        {"main::lancer_rangement", G::tache_coquille},
        {"miroir::lancer", G::tache_fond},
        {"canari::tache", G::tache_coquille},
        {"suivi_site::suivre_le_site", G::tache_coquille},
        {"suivi_mac::lancer_fil_suivi", G::fil},
        {"bibliotheque::verifier_liens", G::bloquant},
        {"bibliotheque::rattraper_dossier", G::tache_fond},
        {"bibliotheque::integrer", G::tache_fond},
        {"bibliotheque::jeter_exports_envoyes", G::tache_fond},
        {"exports::guetter_exports", G::fil},
        {"verrou::veiller", G::tache_coquille},
        {"ableton::guetter_live", G::fil},
        {"main::fil_dormant", G::fil},
        {"main::fil_accessibilite", G::fil},
        {"registre à blanc", G::crochet},
        {"registre : liens fabriqués", G::crochet},
        {"miroir::rattrapage_periodique", G::tache_fond},
        {"reglages::boucle", G::tache_fond},
        {"studio::boucle", G::tache_fond},
        {"bibliotheque::corbeille_a_blanc", G::tache_fond},
        {"main::passe_studio_differee", G::tache_fond},
        {"mon_logiciel::deviner_et_envoyer", G::tache_fond},
        {"logiciels::reparer_infos_ableton", G::tache_fond},
        {"bibliotheque::epingler_acces_rapide", G::bloquant},
        {"main::stockage_periodique", G::tache_fond},
        {"bibliotheque::liberer", G::tache_fond},
        {"titres::nettoyer_une_fois", G::tache_fond},
        {"main::suivi_bibliotheque_periodique", G::tache_fond},
        {"journal::noter_panique", G::crochet},
        {"journal::envoyer_erreurs", G::tache_coquille},
        {"etat_montee::tache", G::tache_coquille},
        {"connexion::retour_connexion", G::crochet},
        {"connexion::sur_lien_profond", G::crochet},
        {"barre des tâches", G::crochet},
        {"barre::rafraichir", G::tache_coquille},
        {"recharger imports.json", G::crochet},
        {"recharger alertes.json", G::crochet},
        {"reseau::sonder", G::tache_coquille},
        {"main::NOTIFICATEUR", G::crochet},
        {"alertes::veiller", G::tache_coquille},
        {"recharger veilles.json", G::crochet},
        {"veille::fil_veille", G::fil},
        {"main::veiller_session", G::tache_coquille},
        {"envois::travailleur", G::tache_coquille},
        {"panneau demandé", G::crochet},
    };
    std::vector<std::pair<std::string_view, G>> etapes;
    for (const auto& e : etapes_preparation()) {
        etapes.emplace_back(e.nom, e.genre);
    }
    EXPECT_EQ(etapes, attendues);

    // The steps whose subsystem exists are wired, not placeholders.
    for (const auto nom : {"connexion::retour_connexion",
                           "connexion::sur_lien_profond",
                           "reseau::sonder",
                           "main::veiller_session",
                           "recharger envois.json",
                           "envois::SUSPENDUS",
                           "journal::envoyer_erreurs",
                           "envois::travailleur",
                           "version du moteur web",
                           "réinitialisation de l'affichage",
                           "main::creer_fenetre_principale",
                           "main::sur_focus",
                           "main::sur_glisser_deposer",
                           "main::garder_fermeture",
                           "main::fil_dormant",
                           "affichage::guetter_premier_rendu",
                           "recharger imports.json",
                           "depots::lancer",
                           "barre des tâches",
                           "etat_montee::tache",
                           "bibliotheque::verifier_liens",
                           "bibliotheque::epingler_acces_rapide",
                           "reglages::boucle",
                           "titres::nettoyer_une_fois",
                           "main::suivi_bibliotheque_periodique",
                           "main::passe_studio_differee",
                           "studio::boucle",
                           "mon_logiciel::deviner_et_envoyer",
                           "logiciels::reparer_infos_ableton",
                           "suivi_mac::lancer_fil_suivi",
                           "veille::fil_veille",
                           "main::lancer_rangement",
                           "canari::tache",
                           "suivi_site::suivre_le_site",
                           "exports::guetter_exports"}) {
        const auto& tout = etapes_preparation();
        const auto it =
            std::find_if(tout.begin(), tout.end(), [nom](const Etape& e) { return e.nom == nom; });
        ASSERT_NE(it, tout.end()) << nom;
        EXPECT_TRUE(it->faire) << nom;
    }
}

// Exactly one of the library's two background tasks starts, on its own run time.
TEST(Preparer, UneSeuleTacheDeBibliothequeDemarre) {
    for (const auto& [extension, nom, genre] :
         {std::tuple{true, std::string_view("fichiers::tache_extension"), G::tache_coquille},
          std::tuple{false, std::string_view("main::suivi_bibliotheque_periodique"),
                     G::tache_fond}}) {
        const auto etape = etape_bibliotheque(extension);
        EXPECT_EQ(etape.nom, nom);
        EXPECT_EQ(etape.genre, genre);
        EXPECT_TRUE(etape.faire);
    }
    const auto& tout = etapes_preparation();
    EXPECT_EQ(std::ranges::count_if(tout,
                                    [](const Etape& e) {
                                        return e.nom == "fichiers::tache_extension" ||
                                               e.nom == "main::suivi_bibliotheque_periodique";
                                    }),
              1);
}

TEST(Preparer, UneEtapeEnEchecArreteLaSuiteEtDonneSonTexte) {
    soutien::AppliEssai essai;
    std::vector<std::string> faites;
    auto noter = [&faites](std::string_view nom) {
        return dans_le_crochet(nom, [&faites, nom](Preparation&) -> Resultat<void> {
            faites.emplace_back(nom);
            return {};
        });
    };
    const std::vector<Etape> echec = {
        noter("a"), a_venir("pas encore", G::fil),
        dans_le_crochet("fenêtre", [](Preparation&) -> Resultat<void> { return Echec("refus"); }),
        noter("b")};
    EXPECT_EQ(executer_etapes(essai.appli, echec), Resultat<void>(Echec("refus")));
    EXPECT_EQ(faites, std::vector<std::string>{"a"});

    faites.clear();
    const std::vector<Etape> exception = {
        dans_le_crochet("lancée",
                        [](Preparation&) -> Resultat<void> { throw std::runtime_error("x"); }),
        noter("c")};
    EXPECT_EQ(executer_etapes(essai.appli, exception), Resultat<void>(Echec("lancée : x")));
    EXPECT_TRUE(faites.empty());
}

TEST(Preparer, LeCrochetAnnonceLeDemarrageEtRemplitSesEmplacements) {
    // The tray's first round notifies a disk under 15 GB free; the machine running the tests may
    // well have less, so the disk here has room.
    plateforme::Remplacements place;
    place.espace_libre = [](const fs::path&) { return std::uint64_t{500'000'000'000}; };
    plateforme::PoseRemplacements pose(std::move(place));
    soutien::AppliEssai essai;
    ASSERT_TRUE(preparer(essai.appli));

    EXPECT_EQ(occurrences(essai.journal(), "VELK 1.6.12 démarre"), 1U);
    // The accessibility thread says its line once, in its first round.
    EXPECT_TRUE(attendre_que(
        [&] { return essai.journal().find("accessibilité : accordée") != std::string::npos; }));
    EXPECT_EQ(occurrences(essai.journal(), "accessibilité : accordée (VELK 1.6.12, cdhash ?)"), 1U);

    EXPECT_TRUE(NOTIFICATEUR(essai.appli).envoyer("Rien à envoyer", "Glisse des fichiers"));
    const auto notifications = essai.coquille.notifications();
    ASSERT_EQ(notifications.size(), 1U);
    EXPECT_EQ(notifications[0].titre, "Rien à envoyer");
    EXPECT_EQ(notifications[0].corps, "Glisse des fichiers");
    // The slot keeps its first sender.
    EXPECT_FALSE(NOTIFICATEUR(essai.appli).remplir([](std::string_view, std::string_view) {}));

    // Failures of tasks and threads now reach the journal.
    socle::rapporter_panique("panique : essai");
    EXPECT_EQ(occurrences(essai.journal(), "panique : essai"), 1U);
}

// The hook over the headless shell, launched by a sign-in return while the user is signed in
// and the network is cut: each service-access step is seen doing its work.
TEST(Preparer, LesEtapesDuServiceFontLeurTravailDepuisLeCrochet) {
    using namespace essais_service;
    soutien::ServeurEssai site;
    site.repondre("GET", "/api/sante", 200, "{}");
    // Before anything sleeps: the probe's 15 s and the watcher's 2 s pass by hand.
    socle::horloge::Manuelle manuelle;
    soutien::OptionsAppliEssai options;
    options.arguments = {"velk-bureau", "velk-bureau://auth?code=depart&state=x"};
    options.reglages.adresse_site = site.adresse();
    soutien::AppliEssai essai(std::move(options));
    // The provider sign-in left for the browser a minute ago.
    essai.dossier.ecrire("connexion.json", fmt::format(R"({{"depuis":{}}})", secondes_mur() - 60));
    essai.coquille.ajouter_cookie(
        cookie("sb-abc-auth-token", valeur_session(jeton_pour(3'600)), "127.0.0.1"));
    reseau::perdu(essai.appli);

    ASSERT_TRUE(preparer(essai.appli));

    // The launch's link: the main window, built for it, finishes the exchange.
    const auto principale = std::string(acces::FENETRE_PRINCIPALE);
    const auto rappel = site.adresse("/auth/callback?code=depart&state=x");
    EXPECT_TRUE(attendre_que([&] {
        const auto fenetre = essai.coquille.fenetre(principale);
        return fenetre && fenetre->adresse == rappel;
    }));
    EXPECT_EQ(occurrences(essai.journal(), "retour de connexion reçu"), 1U);
    EXPECT_FALSE(fs::exists(essai.donnees() / "connexion.json"));

    // A later link reaches the listener (the exchange is over, so it is refused).
    EXPECT_TRUE(essai.coquille.transmettre_liens({"velk-bureau", "velk-bureau://auth?code=2"}));
    EXPECT_EQ(occurrences(essai.journal(), "retour de connexion ignoré : aucun parcours de "
                                           "connexion n'était en cours"),
              1U);

    // The session watcher's first check.
    EXPECT_TRUE(attendre_que(
        [&] { return essai.journal().find("session ouverte (") != std::string::npos; }));
    EXPECT_TRUE(attendre_que([&] {
        const auto evenements = essai.coquille.evenements();
        return std::any_of(evenements.begin(), evenements.end(), [](const auto& e) {
            return e.nom == session::EVENEMENT_SESSION &&
                   e.charge.find(R"("connecte":true)") != std::string::npos;
        });
    }));

    // The probe asks the site 15 s after the start and finds it again.
    ASSERT_TRUE(manuelle.attendre_dormeurs(3));
    EXPECT_FALSE(reseau::en_ligne(essai.appli));
    manuelle.avancer(15s);
    EXPECT_TRUE(attendre_que([&] { return reseau::en_ligne(essai.appli); }));
    // The check after the cut, counted from before its line until it ends.
    EXPECT_TRUE(attendre_que([&] {
        return essai.journal().find("session encore valable après la coupure") !=
                   std::string::npos &&
               essai.appli.etat<reseau::Reseau>().verifications.load() == 0;
    }));
    EXPECT_EQ(occurrences(essai.journal(), "réseau revenu après 15 secondes"), 1U);
    // Beside the update check's manifest, asked 5 s after the start.
    const auto requetes = site.requetes();
    EXPECT_EQ(std::count_if(requetes.begin(), requetes.end(),
                            [](const auto& r) { return r.chemin == "/api/sante"; }),
              1);
    // The application goes here with its tasks still running: they end with it.
}

using Compte = std::shared_ptr<std::atomic<int>>;

boost::asio::awaitable<void> boucle(app::Appli& appli, Compte tours, Compte finies) {
    struct Fin {
        Compte n;
        ~Fin() { ++*n; }
    } fin{std::move(finies)};
    for (;;) {
        ++*tours;
        journal::noter(appli, "tour");
        co_await socle::horloge::dormir(2s);
    }
}

// In the program the application outlives its tasks; one that goes first (a test's) ends the
// tasks its hook started, and keeps its state until they have.
TEST(Preparer, LesTachesDuCrochetFinissentAvecLApplication) {
    socle::horloge::Manuelle manuelle;
    auto tours = std::make_shared<std::atomic<int>>(0);
    auto finies = std::make_shared<std::atomic<int>>(0);
    const Tache tache = [tours, finies](app::Appli& appli) { return boucle(appli, tours, finies); };
    {
        soutien::AppliEssai essai;
        ASSERT_TRUE(executer_etapes(
            essai.appli, {tache_coquille("coquille", tache), tache_fond("fond", tache)}));
        ASSERT_TRUE(manuelle.attendre_dormeurs(2));
        manuelle.avancer(2s);
        ASSERT_TRUE(manuelle.attendre_dormeurs(2));
        EXPECT_EQ(tours->load(), 4);
        EXPECT_EQ(finies->load(), 0);
    }
    EXPECT_EQ(finies->load(), 2);
    EXPECT_EQ(manuelle.dormeurs(), 0U);
}

// A blocking job holds the application's handle: one still running when the application goes
// is waited for before the application's state goes.
TEST(Preparer, UnTravailDuCrochetFinitAvantLApplication) {
    std::atomic<bool> commence{false};
    std::atomic<bool> lache{false};
    std::atomic<int> finis{0};
    {
        soutien::AppliEssai essai;
        ASSERT_TRUE(executer_etapes(essai.appli, {travail_bloquant("long", [&](app::Appli& appli) {
                                        commence = true;
                                        (void)attendre_que([&] { return lache.load(); });
                                        journal::noter(appli, "fini");
                                        ++finis;
                                    })}));
        ASSERT_TRUE(attendre_que([&] { return commence.load(); }));
        // Let go only once the application has begun to go away.
        a_l_arret(essai.appli, [&] { lache = true; });
    }
    EXPECT_EQ(finis.load(), 1);
}

TEST(Preparer, LaCoquilleOublieLeDestinataireDesLiensAvecLApplication) {
    soutien::AppliEssai essai;
    {
        app::Appli appli(essai.coquille, essai.donnees());
        ASSERT_TRUE(preparer(appli));
    }
    // Nobody answers any more: a link of a later launch touches nothing that went away.
    EXPECT_TRUE(essai.coquille.transmettre_liens({"velk-bureau", "velk-bureau://auth?code=3"}));
    EXPECT_EQ(essai.journal().find("retour de connexion"), std::string::npos);
}

TEST(Preparer, LesAdressesDeDeveloppementSontDitesAuDemarrage) {
    struct Cas {
        const char* site;
        const char* domaine;
        std::vector<std::string> lignes;
    };
    const std::vector<Cas> cas = {
        {"https://localhost:8443/",
         "localhost:8443",
         {"adresse du site remplacée par VELK_ADRESSE_SITE : https://localhost:8443",
          "domaine de la base remplacé par VELK_DOMAINE_BASE : localhost:8443"}},
        // Credentials an address might carry stay out of the journal.
        {"https://moi:secret@localhost:8443/?jeton=abc",
         nullptr,
         {"adresse du site remplacée par VELK_ADRESSE_SITE : https://localhost:8443/"}},
        {nullptr,
         "moi:secret@localhost:9",
         {"domaine de la base remplacé par VELK_DOMAINE_BASE : "
          "localhost:9"}},
        {nullptr, nullptr, {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.site ? c.site : (c.domaine ? c.domaine : "rien"));
        c.site ? ::setenv("VELK_ADRESSE_SITE", c.site, 1) : ::unsetenv("VELK_ADRESSE_SITE");
        c.domaine ? ::setenv("VELK_DOMAINE_BASE", c.domaine, 1) : ::unsetenv("VELK_DOMAINE_BASE");
        soutien::AppliEssai essai;
        ::unsetenv("VELK_ADRESSE_SITE");
        ::unsetenv("VELK_DOMAINE_BASE");
        const auto journal = essai.journal();
        for (const auto& ligne : c.lignes) {
            EXPECT_EQ(occurrences(journal, ligne), 1U) << journal;
        }
        EXPECT_EQ(occurrences(journal, "\n"), c.lignes.size()) << journal;
        EXPECT_EQ(journal.find("secret"), std::string::npos);
    }
    // Addresses a test gives itself are not the environment's: nothing is said.
    ::setenv("VELK_ADRESSE_SITE", "https://localhost:8443", 1);
    soutien::OptionsAppliEssai options;
    options.reglages.adresse_site = "https://velk.test";
    soutien::AppliEssai essai(std::move(options));
    ::unsetenv("VELK_ADRESSE_SITE");
    EXPECT_EQ(essai.journal(), "");

    // The extra root the client trusts (the test support's own, named by VELK_CA) is said too
    // when the settings carry it.
    soutien::OptionsAppliEssai avec_autorite;
    avec_autorite.reglages = app::Reglages::depuis_construction();
    ASSERT_FALSE(avec_autorite.reglages.autorite_supplementaire.empty());
    const auto ligne = "racine de confiance ajoutée par VELK_CA : " +
                       avec_autorite.reglages.autorite_supplementaire;
    soutien::AppliEssai demo(std::move(avec_autorite));
    EXPECT_EQ(occurrences(demo.journal(), ligne), 1U) << demo.journal();
}

TEST(Preparer, UnNotificateurVideNEnvoieRien) {
    soutien::AppliEssai essai;
    EXPECT_FALSE(NOTIFICATEUR(essai.appli).envoyer("titre", "corps"));
    essai.coquille.echouer("notifier", "refusée", -1);
    ASSERT_TRUE(NOTIFICATEUR(essai.appli).remplir(notificateur_coquille(essai.appli)));
    // A notification the system refuses is dropped without a word.
    EXPECT_TRUE(NOTIFICATEUR(essai.appli).envoyer("titre", "corps"));
    EXPECT_TRUE(essai.coquille.notifications().empty());
    EXPECT_EQ(essai.journal(), "");
}

TEST(Preparer, LaLigneDeCommandeNeGardeQueLesFichiersEtDossiersExistants) {
    soutien::DossierTemporaire tmp;
    const auto son = tmp.ecrire("son.wav", "x");
    fs::create_directories(tmp / "dossier");
    fs::create_symlink(tmp / "absent", tmp / "lien-mort");
    const std::vector<std::string> arguments = {
        son.string(), // the program path is never a file to drop
        "velk-bureau://retour?code=1",
        son.string(),
        (tmp / "dossier").string(),
        (tmp / "absent.wav").string(),
        (tmp / "lien-mort").string(),
        "",
    };
    EXPECT_EQ(fichiers_des_arguments(arguments), (std::vector<fs::path>{son, tmp / "dossier"}));
}

// Steps of the hook as the program runs them, picked by name.
std::vector<Etape> etapes_du_crochet(std::initializer_list<std::string_view> noms) {
    std::vector<Etape> choisies;
    const auto& tout = etapes_preparation();
    for (const auto nom : noms) {
        const auto it =
            std::find_if(tout.begin(), tout.end(), [nom](const Etape& e) { return e.nom == nom; });
        EXPECT_NE(it, tout.end()) << nom;
        if (it != tout.end()) {
            choisies.push_back(*it);
        }
    }
    return choisies;
}

TEST(Preparer, LaGardeDeFermetureCompteLesEnvoisEnSuspens) {
    using E = envois::EtatTache;
    // Whether a queue holding one entry in that state keeps the window (hidden).
    const std::vector<std::pair<E, bool>> cas = {{E::aiguillage, true}, {E::repere, false},
                                                 {E::attente, true},    {E::encours, true},
                                                 {E::fait, false},      {E::echec, false}};
    for (const auto& [etat, gardee] : cas) {
        SCOPED_TRACE(envois::texte_etat(etat));
        soutien::AppliEssai essai;
        ASSERT_TRUE(executer_etapes(
            essai.appli,
            etapes_du_crochet({"main::creer_fenetre_principale", "main::garder_fermeture"})));
        {
            auto& file = essai.appli.etat<envois::File>();
            std::lock_guard v(file.verrou);
            envois::Tache tache;
            tache.id = "t-1";
            tache.etat = etat;
            file.taches.push_back(std::move(tache));
        }
        ASSERT_TRUE(essai.coquille.fermer("principale"));
        const auto fenetre = essai.coquille.fenetre("principale");
        ASSERT_EQ(fenetre.has_value(), gardee);
        if (gardee) {
            EXPECT_FALSE(fenetre->visible);
            EXPECT_TRUE(essai.coquille.sorties_demandees().empty());
        } else {
            // The last window gone, the program ends.
            EXPECT_EQ(essai.coquille.sorties_demandees(), std::vector<int>{0});
        }
    }
}

TEST(Preparer, UnFichierDeLaLigneDeCommandeDevientUnDepotAnnonce) {
    socle::horloge::Manuelle manuelle;
    // The start wait of deposits is over before the hook runs.
    (void)DEBUT();
    manuelle.avancer(depots::ATTENTE_DEPART);
    soutien::DossierTemporaire fichiers;
    const auto son = fichiers.ecrire("son.wav", "0123456789");
    soutien::OptionsAppliEssai options;
    options.arguments = {"velk-bureau", son.string(), (fichiers / "absent.wav").string()};
    soutien::AppliEssai essai(std::move(options));

    ASSERT_TRUE(executer_etapes(
        essai.appli, etapes_du_crochet({"fichiers de la ligne de commande", "depots::lancer"})));
    // Announced from the blocking pool; the journal line comes last.
    ASSERT_TRUE(attendre_que(
        [&] { return essai.journal().find("transmis à la page") != std::string::npos; }));
    std::vector<nlohmann::json> annonces;
    for (const auto& e : essai.coquille.evenements()) {
        if (e.nom == depots::EVENEMENT_DEPOT) {
            annonces.push_back(nlohmann::json::parse(e.charge));
        }
    }
    ASSERT_EQ(annonces.size(), 1U);
    EXPECT_EQ(annonces[0]["fichiers"],
              nlohmann::json::parse(R"([{"nom":"son.wav","taille":10,"nature":"piste"}])"));
    EXPECT_EQ(annonces[0]["octets"], 10);
    {
        auto& liste = depots::EN_ATTENTE();
        std::lock_guard v(liste.verrou);
        ASSERT_EQ(liste.depots.size(), 1U);
        EXPECT_EQ(liste.depots[0].fichiers, std::vector<fs::path>{son});
        liste.depots.clear();
    }
}

void ecrire_registre(const soutien::AppliEssai& essai, const registre::Registre& r) {
    std::ofstream(essai.donnees() / "dossier.json", std::ios::binary) << registre::encoder(r);
}

TEST(Preparer, LeRegistreABlancDitSesLiensMortsEtSesProjetsPartages) {
    soutien::AppliEssai essai;
    const auto a = essai.donnees() / "a";
    const auto b = essai.donnees() / "b \"x\"";
    const auto c = essai.donnees() / "c";
    fs::create_directories(a);
    fs::create_directories(b);
    fs::create_directories(c);
    registre::Registre r;
    r.projets = {{a.string(), "p1"},
                 {b.string(), "p1"},
                 {c.string(), "p2"},
                 {"/nulle/part/z", "p3"},
                 {"/nulle/part/y\\", "p3"}};
    ecrire_registre(essai, r);

    registre_a_blanc(essai.appli);
    const auto attendu = "registre, à blanc : 2 lien(s) mort(s) [\"/nulle/part/y\\\\\", "
                         "\"/nulle/part/z\"] ; 1 projet(s) à plusieurs dossiers [(\"p1\", [\"" +
                         a.string() + "\", \"" + essai.donnees().string() +
                         "/b \\\"x\\\"\"])] ; rien n'est corrigé";
    EXPECT_NE(essai.journal().find(attendu), std::string::npos) << essai.journal();
    // Nothing is corrected.
    EXPECT_EQ(registre::lire(essai.appli)->projets.size(), 5U);
}

TEST(Preparer, UnRegistreSainNeDonneAucuneLigneABlanc) {
    soutien::AppliEssai essai;
    fs::create_directories(essai.donnees() / "a");
    registre::Registre r;
    r.projets = {{(essai.donnees() / "a").string(), "p1"}};
    ecrire_registre(essai, r);
    registre_a_blanc(essai.appli);
    EXPECT_EQ(essai.journal().find("à blanc"), std::string::npos);
}

TEST(Preparer, LesLiensDansLesDossiersFabriquesSontRetires) {
    soutien::AppliEssai essai;
    const std::string rendus = "/musique/VELK Rendu 2024/projet";
    registre::Registre r;
    r.projets = {{rendus, "p1"}, {"/musique/_Exports Live/x", "p2"}, {"/musique/projet", "p3"}};
    r.fichiers[rendus + "/son.wav"] = registre::Fiche{"f1", "p1", 1, "", 3, 4, "poste"};
    ecrire_registre(essai, r);

    retirer_liens_fabriques(essai.appli);
    const auto apres = registre::lire(essai.appli);
    EXPECT_EQ(apres->projets, (registre::Projets{{"/musique/projet", "p3"}}));
    EXPECT_EQ(apres->fichiers.size(), 1U);
    EXPECT_NE(essai.journal().find("registre : 2 lien(s) parasite(s) retiré(s) (exports, rendus)"),
              std::string::npos);
    EXPECT_TRUE(registre::ECRIVAIN(essai.appli));
}

TEST(Preparer, SansLienFabriqueLeNettoyageSeTaitMaisPrepareLEcrivain) {
    soutien::AppliEssai essai;
    registre::Registre r;
    r.projets = {{"/musique/projet", "p3"}};
    ecrire_registre(essai, r);
    retirer_liens_fabriques(essai.appli);
    EXPECT_EQ(essai.journal().find("parasite"), std::string::npos);
    EXPECT_TRUE(registre::ECRIVAIN(essai.appli));
}

} // namespace
} // namespace velk::main
