#include "app/preparer.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/barre.hpp"
#include "app/preparer_notificateur.hpp"
#include "bibliotheque/bibliotheque_demarrage.hpp"
#include "bibliotheque/racine.hpp"
#include "envois/depots.hpp"
#include "envois/envois.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "noyau/entree_valeurs.hpp"
#include "noyau/lancements.hpp"
#include "noyau/taches.hpp"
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

struct Attendue {
    int numero;
    std::string_view nom;
    G genre;
    friend bool operator==(const Attendue&, const Attendue&) = default;
};

// The start-up order: every step of the hook with its number, and where its work runs.
const std::vector<Attendue> ORDRE = {
    {1, "reprise des données", G::crochet},
    {2, "recharger envois.json", G::crochet},
    {3, "version du moteur web", G::crochet},
    {4, "réinitialisation de l'affichage", G::crochet},
    {5, "main::creer_fenetre_principale", G::crochet},
    {6, "affichage::guetter_premier_rendu", G::fil},
    {7, "main::sur_focus", G::crochet},
    {7, "main::sur_glisser_deposer", G::crochet},
    {7, "main::garder_fermeture", G::crochet},
    {8, "fichiers de la ligne de commande", G::crochet},
    {9, "envois::SUSPENDUS", G::crochet},
    {10, "depots::lancer", G::bloquant},
    {11, "VELK démarre", G::crochet},
    {12, "maj::boucle_verification", G::tache_coquille},
    {12, "rangement::guetter_commandes", G::tache_coquille},
    {13, "miroir::lancer", G::tache_fond},
    {14, "canari::boucle", G::tache_coquille},
    {14, "suivi_site::boucle", G::tache_coquille},
    {15, "suivi_mac::lancer_fil_suivi", G::fil},
    {16, "bibliotheque::examiner_liens", G::bloquant},
    {17, "bibliotheque::rattraper_dossier", G::bloquant},
    {18, "bibliotheque::integrer_en_attente", G::tache_fond},
    {18, "bibliotheque::jeter_copies_montees", G::tache_fond},
    {19, "exports::guetter_exports", G::fil},
    {20, "verrou::veiller", G::tache_coquille},
    {21, "ableton::guetter_live", G::fil},
    {21, "main::fil_dormant", G::tache_fond},
    {21, "main::fil_accessibilite", G::tache_fond},
    {22, "registre à blanc et liens fabriqués", G::bloquant},
    {23, "miroir::rattrapage_periodique", G::tache_fond},
    {23, "reglages::boucle", G::tache_fond},
    {23, "studio::boucle", G::tache_fond},
    {23, "bibliotheque::corbeille_a_blanc", G::tache_fond},
    {23, "main::passe_studio_differee", G::tache_fond},
    {23, "mon_logiciel::deviner_et_envoyer", G::tache_fond},
    {23, "logiciels::reparer_infos_ableton", G::tache_fond},
    {23, "bibliotheque::epingler_acces_rapide", G::bloquant},
    {23, "stockage::passe_periodique", G::tache_fond},
    {23, "bibliotheque::liberer_une_fois", G::tache_fond},
    {23, "titres::nettoyer_une_fois", G::tache_fond},
    {24, "main::suivi_bibliotheque_periodique", G::tache_fond},
    {25, "journal::noter_panique", G::crochet},
    {26, "journal::envoyer_erreurs", G::tache_coquille},
    {26, "etat_montee::tache", G::tache_coquille},
    {27, "connexion::retour_connexion", G::crochet},
    {27, "connexion::sur_lien_profond", G::crochet},
    {28, "barre des tâches", G::crochet},
    {28, "barre::rafraichir", G::tache_coquille},
    {29, "recharger imports.json", G::crochet},
    {30, "recharger alertes.json", G::crochet},
    {31, "reseau::sonder", G::tache_coquille},
    {32, "main::NOTIFICATEUR", G::crochet},
    {33, "alertes::veiller", G::tache_coquille},
    {34, "recharger veilles.json", G::crochet},
    {35, "veille::fil_veille", G::fil},
    {36, "main::veiller_session", G::tache_coquille},
    {36, "envois::travailleur", G::tache_coquille},
    {37, "panneau demandé", G::crochet},
};

TEST(Preparer, LesEtapesSuiventLOrdreDuDemarrage) {
    std::vector<Attendue> etapes;
    for (const auto& e : etapes_preparation()) {
        etapes.push_back({e.numero, e.nom, e.genre});
        // Every step does work.
        EXPECT_TRUE(e.faire) << e.nom;
    }
    EXPECT_EQ(etapes, ORDRE);
}

// Exactly one of the library's two background tasks starts, on its own run time.
TEST(Preparer, UneSeuleTacheDeBibliothequeDemarre) {
    for (const auto& [extension, nom, genre] :
         {std::tuple{true, std::string_view("fichiers::tache"), G::tache_coquille},
          std::tuple{false, std::string_view("main::suivi_bibliotheque_periodique"),
                     G::tache_fond}}) {
        const auto etape = etape_bibliotheque(extension);
        EXPECT_EQ(etape.nom, nom);
        EXPECT_EQ(etape.genre, genre);
        EXPECT_TRUE(etape.faire);
    }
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
        noter("a"),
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

// --- The hook as it runs ---

app::Lancements taches(std::size_t n) {
    return {n, 0, 0};
}
app::Lancements travaux(std::size_t n) {
    return {0, n, 0};
}
app::Lancements fils(std::size_t n) {
    return {0, 0, n};
}

// What each step starts on the headless shell with nothing given (a step left out starts
// nothing): one piece of work per task, job or thread step, and no display watchdog (the
// headless shell draws no page).
std::vector<EtapeFaite> deroulement_attendu(std::map<std::string_view, app::Lancements> ecarts) {
    std::map<std::string_view, app::Lancements> lances = {
        {"bibliotheque::examiner_liens", travaux(1)},
        {"bibliotheque::rattraper_dossier", travaux(1)},
        {"registre à blanc et liens fabriqués", travaux(1)},
        {"bibliotheque::epingler_acces_rapide", travaux(1)},
        {"suivi_mac::lancer_fil_suivi", {}},
        {"depots::lancer", {}},
        {"affichage::guetter_premier_rendu", {}},
    };
    for (const auto& [nom, l] : ecarts) {
        lances[nom] = l;
    }
    std::vector<EtapeFaite> attendu;
    for (const auto& e : ORDRE) {
        app::Lancements l;
        if (const auto it = lances.find(e.nom); it != lances.end()) {
            l = it->second;
        } else if (e.genre == G::tache_coquille || e.genre == G::tache_fond) {
            l = taches(1);
        } else if (e.genre == G::fil) {
            l = fils(1);
        }
        attendu.push_back({e.numero, std::string(e.nom), e.genre, l, {}});
    }
    return attendu;
}

std::string texte(const std::vector<EtapeFaite>& etapes) {
    std::string t;
    for (const auto& e : etapes) {
        t += fmt::format("{} {} {} [{} {} {}]\n", e.numero, e.nom, static_cast<int>(e.genre),
                         e.lances.taches, e.lances.travaux, e.lances.fils);
    }
    return t;
}

// Two starts over two data folders: the record is the start-up order, each step with what it
// started, every label once. The first folder holds two active mirror states (one without its
// activity), three library links of which the registry knows two, and the command line names a
// file; the second is empty, and the bundle there holds the file-manager extension.
TEST(Preparer, LeDeroulementEstLOrdreDuDemarrageAvecCeQueChaqueEtapeLance) {
    plateforme::Remplacements place;
    place.espace_libre = [](const fs::path&) { return std::uint64_t{500'000'000'000}; };
    plateforme::PoseRemplacements pose(std::move(place));
    socle::horloge::Manuelle manuelle;
    (void)DEBUT();
    manuelle.avancer(depots::ATTENTE_DEPART);
    {
        soutien::DossierTemporaire fichiers;
        const auto son = fichiers.ecrire("son.wav", "0123456789");
        soutien::OptionsAppliEssai options;
        options.arguments = {"velk-bureau", son.string()};
        soutien::AppliEssai essai(std::move(options));
        const auto racine = fichiers / "Musique";
        fs::create_directories(racine);
        miroir::EtatMiroir suivi;
        suivi.org = "org-a";
        suivi.racine = racine.string();
        suivi.actif = true;
        miroir::enregistrer_etat(essai.appli, suivi);
        essai.dossier.ecrire(
            "miroir.json",
            nlohmann::json{{"org", ""}, {"racine", racine.string()}, {"actif", true}}.dump());
        nlohmann::json liens;
        registre::Registre r;
        for (const auto* projet : {"p1", "p2", "p3"}) {
            const auto dossier = fichiers / "Bibliothèque" / projet;
            fs::create_directories(dossier);
            liens[projet] = dossier.string();
            if (std::string_view(projet) != "p3") {
                r.projets[dossier.string()] = projet;
            }
        }
        essai.dossier.ecrire(std::string(bibliotheque::FICHIER_LIENS), liens.dump());
        ecrire_registre(essai, r);
        // The library folder is there from the start, whatever the hook's own jobs make later.
        fs::create_directories(*bibliotheque::racine());

        ASSERT_TRUE(preparer(essai.appli));
        const auto faites = etapes_faites(essai.appli);
        // The disk follower follows the mirror's folder, the library, and the three linked
        // folders that neither holds.
        EXPECT_EQ(texte(faites),
                  texte(deroulement_attendu(
                      {{"depots::lancer", travaux(1)}, {"suivi_mac::lancer_fil_suivi", fils(5)}})));
        std::set<std::string> noms;
        for (const auto& e : faites) {
            EXPECT_TRUE(noms.insert(e.nom).second) << e.nom;
        }
        // The registry's checks run on the blocking pool; the clean-up, last, makes the writer.
        ASSERT_TRUE(attendre_que([&] { return registre::ECRIVAIN(essai.appli) != nullptr; }));
        // The links check started one catch-up per link the registry knows.
        for (const auto& e : etapes_faites(essai.appli)) {
            EXPECT_EQ(e.puis, e.numero == 17 ? taches(2) : app::Lancements{}) << e.nom;
        }
        EXPECT_EQ(occurrences(essai.journal(), "sans fiches au registre, pas suivi"), 1U);
        // The deposit is done before its application goes.
        ASSERT_TRUE(attendre_que(
            [&] { return essai.journal().find("transmis à la page") != std::string::npos; }));
        auto& liste = depots::EN_ATTENTE();
        std::lock_guard v(liste.verrou);
        liste.depots.clear();
    }
    {
        soutien::AppliEssai essai;
        auto etapes = etapes_preparation();
        for (auto& e : etapes) {
            if (e.numero == 24) {
                e = etape_bibliotheque(true);
                e.numero = 24;
            }
        }
        ASSERT_TRUE(executer_etapes(essai.appli, etapes));
        // Without a mirror switched on, the mirror's loop does not start; the library is
        // followed.
        auto attendu =
            deroulement_attendu({{"miroir::lancer", {}}, {"suivi_mac::lancer_fil_suivi", fils(1)}});
        for (auto& e : attendu) {
            if (e.numero == 24) {
                e.nom = "fichiers::tache";
                e.genre = G::tache_coquille;
            }
        }
        const auto faites = etapes_faites(essai.appli);
        EXPECT_EQ(texte(faites), texte(attendu));
    }
}

// Each saved state is back before the work that reads it starts.
TEST(Preparer, LesEtatsSontRechargesAvantLeursUtilisateurs) {
    plateforme::Remplacements place;
    place.espace_libre = [](const fs::path&) { return std::uint64_t{500'000'000'000}; };
    plateforme::PoseRemplacements pose(std::move(place));
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    const auto son = essai.dossier.ecrire("sons/a.wav", "abc");
    envois::Tache encours;
    encours.id = "1";
    encours.chemin = son.string();
    encours.nom = "a.wav";
    encours.taille = 3;
    encours.projet = "p";
    encours.projet_titre = "Projet";
    encours.etat = envois::EtatTache::encours;
    encours.envoye = 2;
    essai.dossier.ecrire("envois.json", envois::texte_file({encours}));
    essai.dossier.ecrire("envois-suspendus", "1");
    const auto veille = essai.dossier / "Veillé";
    fs::create_directories(veille);
    essai.dossier.ecrire("veilles.json", nlohmann::json{{"veilles",
                                                         {{{"id", "v1"},
                                                           {"dossier", veille.string()},
                                                           {"projet", "p"},
                                                           {"projet_titre", "P"}}}},
                                                        {"vus", nlohmann::json::array()}}
                                             .dump());

    ASSERT_TRUE(preparer(essai.appli));
    // The queue as the worker finds it: the entry back to waiting, with nothing sent.
    {
        auto& file = essai.appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        ASSERT_EQ(file.taches.size(), 1U);
        EXPECT_EQ(file.taches[0].etat, envois::EtatTache::attente);
        EXPECT_EQ(file.taches[0].envoye, 0U);
    }
    // The tray's first display offers to resume.
    EXPECT_EQ(essai.coquille.entree(ID_BARRE, "suspendre")->texte, TEXTE_REPRENDRE);
    // The watcher's first round watches the saved folder.
    EXPECT_TRUE(attendre_que([&] {
        return essai.journal().find("veille active sur « " + veille.string() + " »") !=
               std::string::npos;
    })) << essai.journal();
    envois::SUSPENDUS.store(false);
}

// Without a main window nothing after it starts; a thread the system refuses ends the start on
// its step, in the failure and in the journal.
TEST(Preparer, UnDemarrageQuiEchoueDitSonEtape) {
    plateforme::Remplacements place;
    place.espace_libre = [](const fs::path&) { return std::uint64_t{500'000'000'000}; };
    plateforme::PoseRemplacements pose(std::move(place));
    socle::horloge::Manuelle manuelle;
    {
        soutien::AppliEssai essai;
        essai.coquille.echouer("creer_fenetre", "pas d'écran");
        const auto r = preparer(essai.appli);
        ASSERT_FALSE(r);
        const auto faites = etapes_faites(essai.appli);
        ASSERT_EQ(faites.size(), 5U) << texte(faites);
        EXPECT_EQ(faites.back().nom, "main::creer_fenetre_principale");
        for (const auto& e : faites) {
            EXPECT_EQ(e.lances, app::Lancements{}) << e.nom;
        }
        EXPECT_FALSE(essai.coquille.barre_existe(ID_BARRE));
        EXPECT_NE(essai.journal().find("erreur affichage : fenêtre principale non créée (pas "
                                       "d'écran)"),
                  std::string::npos);
    }
    {
        soutien::AppliEssai essai;
        // Every thread the hook starts itself is refused: the first is the export watcher's.
        const auto crochet = std::this_thread::get_id();
        const app::PoseRefusFil refus([&] { return std::this_thread::get_id() == crochet; });
        const auto r = preparer(essai.appli);
        const std::string attendu =
            "exports::guetter_exports : fil impossible à créer : Resource temporarily unavailable";
        EXPECT_EQ(r, Resultat<void>(Echec(attendu)));
        EXPECT_EQ(occurrences(essai.journal(), attendu), 1U) << essai.journal();
        const auto faites = etapes_faites(essai.appli);
        ASSERT_FALSE(faites.empty());
        EXPECT_EQ(faites.back().numero, 19);
        EXPECT_FALSE(essai.coquille.barre_existe(ID_BARRE));
    }
}

} // namespace
} // namespace velk::main
