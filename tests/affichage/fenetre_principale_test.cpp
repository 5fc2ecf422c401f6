// The main window: its settings and markers, bringing it to the front, its page-load line
// (over the headless shell), and the whole of it on the GTK shell showing a local HTTPS site.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/affichage.hpp"
#include "app/entree.hpp"
#include "app/etapes_fenetre.hpp"
#include "app/evenements_fenetre.hpp"
#include "app/fenetre_principale.hpp"
#include "interface/actifs.hpp"
#include "noyau/appli.hpp"
#include "outils_affichage.hpp"
#include "service_local/outils_service.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"
#include "soutien/textes_essai.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(FenetrePrincipale, ReglagesSansMarqueur) {
    soutien::AppliEssai essai;
    const auto r = main::reglages_fenetre_principale(essai.appli);
    EXPECT_EQ(r.etiquette, "principale");
    EXPECT_EQ(r.page.genre, plateforme::Page::Genre::interne);
    EXPECT_EQ(r.page.texte, "ouverture.html");
    EXPECT_EQ(r.titre, "VELK");
    EXPECT_TRUE(r.theme_sombre);
    EXPECT_EQ(r.taille->largeur, 1280);
    EXPECT_EQ(r.taille->hauteur, 820);
    EXPECT_EQ(r.taille_minimum->largeur, 960);
    EXPECT_EQ(r.taille_minimum->hauteur, 640);
    EXPECT_EQ(r.fond->rouge, 11);
    EXPECT_EQ(r.fond->vert, 10);
    EXPECT_EQ(r.fond->bleu, 8);
    EXPECT_EQ(r.fond->alpha, 255);
    EXPECT_EQ(r.agent_utilisateur->size(), 144U);
    EXPECT_TRUE(r.agent_utilisateur->ends_with(" VELKDesktop/1.6.12"));
    EXPECT_FALSE(r.sans_gpu);
    EXPECT_TRUE(r.prendre_focus);
    EXPECT_TRUE(r.visible);
    EXPECT_TRUE(r.garder_etat);
    EXPECT_TRUE(r.sur_navigation && r.sur_nouvelle_fenetre && r.sur_chargement);
}

TEST(FenetrePrincipale, LeScriptInitialPrecedeLeCrochetDeDeuxLignes) {
    const auto s = main::script_initial();
    const std::string lignes = "window.__VELK_PONT_PROTOCOLE__ = true;\n"
                               "window.__VELK_PONT_ADRESSE__ = \"velk-bureau://localhost/\";\n";
    ASSERT_TRUE(s.starts_with(lignes));
    // Then the hook script, byte for byte the asset that the table serves.
    const auto crochet = actifs::crochet_bureau();
    const auto actif = actifs::chercher("/crochet-bureau.js");
    ASSERT_TRUE(crochet && actif);
    EXPECT_EQ(s.substr(lignes.size()), std::string(*crochet));
    EXPECT_EQ(std::string(*crochet), std::string(actif->begin(), actif->end()));
    EXPECT_TRUE(crochet->starts_with("// The main window's hook script"));
    // Quotes and backslashes of an address are written as a script string would have them.
    EXPECT_TRUE(main::script_initial("a\"b\\c/")
                    .starts_with("window.__VELK_PONT_PROTOCOLE__ = "
                                 "true;\nwindow.__VELK_PONT_ADRESSE__ = \"a\\\"b\\\\c/\";\n"));
}

TEST(FenetrePrincipale, LesMarqueursChangentLaConstruction) {
    soutien::AppliEssai essai;
    essai.dossier.ecrire("affichage-sans-gpu", "");
    essai.dossier.ecrire("relance-discrete", "");
    auto r = main::reglages_fenetre_principale(essai.appli);
    EXPECT_TRUE(r.sans_gpu);
    EXPECT_FALSE(r.prendre_focus);
    // The discreet restart counts once; the drawing without GPU for good.
    EXPECT_TRUE(fs::exists(essai.donnees() / "affichage-sans-gpu"));
    EXPECT_FALSE(fs::exists(essai.donnees() / "relance-discrete"));
    r = main::reglages_fenetre_principale(essai.appli);
    EXPECT_TRUE(r.sans_gpu);
    EXPECT_TRUE(r.prendre_focus);

    // Without a data folder, no marker counts.
    plateforme::essai::CoquilleEssai coquille;
    app::Appli sans_dossier(coquille, std::nullopt);
    r = main::reglages_fenetre_principale(sans_dossier);
    EXPECT_FALSE(r.sans_gpu);
    EXPECT_TRUE(r.prendre_focus);
}

TEST(FenetrePrincipale, SeuleLaFinDUnChargementEstNotee) {
    soutien::AppliEssai essai;
    ASSERT_TRUE(main::creer_fenetre_principale(essai.appli));
    essai.coquille.injecter_chargement("principale", {plateforme::ChargementPage::Etape::debut,
                                                      "https://velk.fr/app?jeton=x", false});
    EXPECT_EQ(essai.journal(), "");
    essai.coquille.injecter_chargement("principale", {plateforme::ChargementPage::Etape::fin,
                                                      "https://velk.fr/app?jeton=x", false});
    const auto j = essai.journal();
    EXPECT_NE(j.find("page chargée : https://velk.fr/app\n"), std::string::npos) << j;
    EXPECT_EQ(j.find("jeton"), std::string::npos);
    // The shell loading the same page again by itself is no second loading.
    essai.coquille.injecter_chargement(
        "principale", {plateforme::ChargementPage::Etape::fin, "https://velk.fr/app", true});
    EXPECT_EQ(essai.journal(), j);
    // The shell refuses a second window with the label; the error comes back unchanged.
    EXPECT_FALSE(main::creer_fenetre_principale(essai.appli));
}

struct Montrer : ::testing::Test {
    Montrer() {
        plateforme::ReglagesFenetre r;
        r.etiquette = "principale";
        EXPECT_TRUE(essai.coquille.creer_fenetre(r));
    }
    // attendre_fenetre on its own thread, over hand-moved time: the number of its 50 ms waits.
    int attentes() {
        auto fin = std::async(std::launch::async, [this] {
            soutien::executer(main::attendre_fenetre(essai.appli, "principale"));
        });
        int n = 0;
        while (fin.wait_for(1ms) != std::future_status::ready) {
            if (horloge.attendre_dormeurs(1, 100ms)) {
                ++n;
                horloge.avancer(50ms);
            }
        }
        fin.get();
        return n;
    }
    socle::horloge::Manuelle horloge;
    soutien::AppliEssai essai;
};

TEST_F(Montrer, UneFenetreMinimiseeRevientDevantAvecLeFocus) {
    essai.coquille.regler_fenetre("principale", false, true, false);
    std::optional<boost::asio::awaitable<void>> attente;
    main::montrer_fenetre(essai.appli, "principale",
                          [&](boost::asio::awaitable<void> t) { attente.emplace(std::move(t)); });
    auto f = essai.coquille.fenetre("principale");
    EXPECT_TRUE(f->visible);
    EXPECT_FALSE(f->minimisee);
    EXPECT_TRUE(f->focus);
    // The waiting task finds it up at its first check and ends without a wait.
    ASSERT_TRUE(attente);
    essai.coquille.regler_fenetre("principale", std::nullopt, std::nullopt, false);
    soutien::executer(std::move(*attente));
    EXPECT_TRUE(essai.coquille.fenetre("principale")->focus);
    EXPECT_EQ(horloge.dormeurs(), 0U);
    EXPECT_EQ(attentes(), 0);
}

TEST_F(Montrer, UneFenetreQuiResteCacheeEstLaisseeApresVingtControles) {
    essai.coquille.regler_fenetre("principale", false, false, false);
    EXPECT_EQ(attentes(), 19);
    EXPECT_FALSE(essai.coquille.fenetre("principale")->focus);
    // A window whose state cannot be read counts as hidden.
    essai.coquille.echouer("est_visible", "illisible", -1);
    EXPECT_EQ(attentes(), 19);
}

// --- On the GTK shell -------------------------------------------------------------------------

plateforme::ReglagesCoquille reglages_site(std::string origine) {
    plateforme::ReglagesCoquille r;
    r.origine_site = std::move(origine);
    return r;
}

constexpr const char* SITE =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>Projets</title>
<style>body { background: #0f0d0b; color: #e8743b; font: 40px sans-serif; }</style></head>
<body><h1>Mes projets</h1><p id="etat">…</p><script>
const pont = "velk-bureau://localhost/";
(async () => {
  const peindre = () => requestAnimationFrame(() => requestAnimationFrame(() =>
    fetch(pont + "peint", {mode: "no-cors", cache: "no-store"}).catch(() => {})));
  if (!window.__VELK_BUREAU__) peindre();
  // The site's origin stays what the program gave, whatever a page does to it.
  window.__VELK_SITE__ = "https://autre.test";
  delete window.__VELK_SITE__;
  try { Object.defineProperty(window, "__VELK_SITE__", {value: "https://autre.test"}); } catch (_) {}
  const globale = {valeur: window.__VELK_SITE__,
                   enumerable: Object.keys(window).includes("__VELK_SITE__")};
  const r = await fetch(pont + "etat", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({projet: "p1"})});
  const corps = await r.json();
  document.getElementById("etat").textContent = "Pont : " + corps.etat;
  await fetch(pont + "rapport", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({quoi: "site", statut: r.status, corps, agent: navigator.userAgent,
                         globale})});
})();
</script></body></html>)";

TEST(FenetrePrincipaleGtk, LaFenetreMontreLeSiteQuiJointLePont) {
    soutien::DossierTemporaire dossier;
    soutien::ServeurEssai site;
    site.repondre("GET", "/app/projects", 200, SITE,
                  {{"Content-Type", "text/html; charset=utf-8"}});
    auto coquille = plateforme::gtk::creer_coquille(reglages_site(site.adresse()),
                                                    essais_affichage::options_dans(dossier));
    app::Reglages reglages = soutien::OptionsAppliEssai::reglages_essai();
    reglages.adresse_site = site.adresse();
    app::Appli appli(*coquille, dossier / "donnees", reglages);
    affichage::PREMIER_RENDU.store(false);

    essais_affichage::Rapports rapports({"site"});
    // The real opening page: its probe gets a 404 from this site, which counts as up.
    coquille->sur_ressources(essais_affichage::actif);
    coquille->sur_schema(
        "velk-bureau", [&](plateforme::RequeteSchema q, plateforme::Repondeur rep) {
            if (q.adresse.ends_with("/peint")) {
                affichage::PREMIER_RENDU.store(true);
                rep.repondre({204, {}, {}});
                return;
            }
            const auto* origine = q.entete("Origin");
            if (origine == nullptr || *origine != site.adresse()) {
                rep.repondre({403, {}, {}});
                return;
            }
            std::vector<plateforme::Entete> cors{{"Content-Type", "application/json"},
                                                 {"Access-Control-Allow-Origin", *origine},
                                                 {"Vary", "Origin"}};
            if (q.adresse.ends_with("/rapport")) {
                rapports.noter(json::parse(q.corps));
                rep.repondre({200, cors, "{}"});
                return;
            }
            rep.repondre({200, cors, R"({"etat":"pret"})"});
        });
    coquille->sur_commande(
        [](plateforme::Invocation, plateforme::RepondeurCommande r) { r.rejeter("aucune"); },
        essais_affichage::controle_pour(site.adresse()));

    std::atomic<bool> en_cours{true};
    std::atomic<int> etape{0};
    bool cachee_gardee = false;
    bool revenue = false;
    std::future<void> attente;
    auto issue = essais_affichage::tourner(
        *coquille,
        [&]() -> Resultat<void> {
            // The set-up hook's own steps, as the program runs them.
            main::ServicesFenetre services;
            services.envois_en_cours = [&] { return en_cours.load(); };
            return main::executer_etapes(
                appli, {main::etape_moteur_web(), main::etape_fenetre_principale(),
                        main::etape_sur_focus(services), main::etape_sur_glisser_deposer(services),
                        main::etape_garder_fermeture(services)});
        },
        [&] {
            if (etape == 0 && rapports.complet() && affichage::PREMIER_RENDU.load()) {
                EXPECT_TRUE(essais_affichage::capturer_peinte("fenetre-principale.png"));
                etape = 1;
                // Closing while uploads wait: the window goes out of sight, and stays.
                (void)coquille->fermer("principale");
                cachee_gardee = coquille->fenetre_existe("principale") &&
                                coquille->est_visible("principale") == Resultat<bool>(false);
                // Its waiting task runs beside the loop and must end before the window goes:
                // it holds the application, which this test outlives.
                main::montrer_fenetre(appli, "principale", [&](boost::asio::awaitable<void> t) {
                    attente = std::async(std::launch::async, [t = std::move(t)]() mutable {
                        soutien::executer(std::move(t));
                    });
                });
                revenue = coquille->est_visible("principale") == Resultat<bool>(true);
            }
            if (etape == 1 && attente.valid() &&
                attente.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                en_cours = false;
                (void)coquille->fermer("principale");
                etape = 2;
            }
            return etape == 2 && !coquille->fenetre_existe("principale");
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(issue.a_temps) << fmt::format("{}", fmt::join(rapports.manquants(), ", "));
    EXPECT_EQ(issue.fin.code, 0);
    const auto s = *rapports.premier("site");
    EXPECT_EQ(s["statut"], 200);
    EXPECT_EQ(s["corps"]["etat"], "pret");
    EXPECT_TRUE(s["agent"].get<std::string>().ends_with("VELKDesktop/1.6.12"));
    EXPECT_EQ(s["globale"], json({{"valeur", site.adresse()}, {"enumerable", false}}));
    const auto requetes = site.requetes();
    EXPECT_TRUE(std::any_of(requetes.begin(), requetes.end(),
                            [](const auto& r) { return r.chemin == "/robots.txt"; }));
    EXPECT_TRUE(cachee_gardee);
    EXPECT_TRUE(revenue);
    const auto journal = soutien::DossierTemporaire::lire(dossier / "donnees/journal.txt");
    EXPECT_NE(journal.find("affichage : WebKitGTK 2."), std::string::npos) << journal;
    // The journal's form of an address keeps its port.
    EXPECT_NE(journal.find("page chargée : " + site.adresse() + "/app/projects\n"),
              std::string::npos)
        << journal;
    EXPECT_EQ(
        soutien::occurrences(journal, "page chargée : velk-interface://localhost/ouverture.html"),
        1U)
        << journal;
    // Its size is kept for the next start.
    EXPECT_TRUE(plateforme::lire_etats_fenetres(dossier / "donnees/.window-state.json")
                    .contains("principale"));
    affichage::PREMIER_RENDU.store(false);
}

TEST(FenetrePrincipaleGtk, LaPageDOuvertureSeMontreAussitotEtGardeLOrigineDuSite) {
    soutien::DossierTemporaire dossier;
    soutien::ServeurEssai site;
    // A site that never answers: the page keeps saying it connects.
    site.bloquer("GET", "/robots.txt");
    auto coquille = plateforme::gtk::creer_coquille(reglages_site(site.adresse()),
                                                    essais_affichage::options_dans(dossier));
    app::Reglages reglages = app::Reglages::depuis_construction();
    reglages.adresse_site = site.adresse();
    app::Appli appli(*coquille, dossier / "donnees", reglages);
    coquille->sur_ressources(essais_affichage::actif);

    // Read in the page itself after a page script tried to replace the origin; with the faces
    // of the shared sheet the view decoded, and the families it draws the title and status with.
    const std::string lire = R"js(JSON.stringify((() => {
  window.__VELK_SITE__ = "https://autre.test";
  delete window.__VELK_SITE__;
  const b = document.getElementById("reessayer");
  const famille = (id) => getComputedStyle(document.getElementById(id)).fontFamily.split(",")[0];
  return {titre: document.getElementById("titre").textContent,
          sous: document.getElementById("sous").textContent, bouton: b.hidden,
          site: window.__VELK_SITE__, adresse: location.href,
          faces: [...document.fonts].map((f) => [f.family.replace(/"/g, ""), f.weight, f.status]),
          polices: [document.fonts.check('600 18px "Inter Display"') && famille("titre"),
                    famille("sous")],
          fond: getComputedStyle(document.body).backgroundColor};
})()))js";
    const json faces = json::parse(R"([["Inter", "200 700", "loaded"],
                                       ["Inter Display", "200 700", "loaded"]])");
    json vu;
    bool capturee = false;
    auto issue = essais_affichage::tourner(
        *coquille, [&]() -> Resultat<void> { return main::creer_fenetre_principale(appli); },
        [&] {
            auto r = plateforme::attendre_script(*coquille, "principale", lire);
            if (!r) {
                return false;
            }
            // The answer is the script's value as JSON: here a JSON text inside a string.
            const auto valeur = json::parse(*r, nullptr, false);
            if (!valeur.is_string()) {
                return false;
            }
            vu = json::parse(valeur.get<std::string>(), nullptr, false);
            // The screenshot once the title is drawn in its own font.
            if (!vu.is_object() || vu.value("titre", "") != "VELK" || site.requetes().empty() ||
                vu["faces"] != faces) {
                return false;
            }
            capturee = essais_affichage::capturer_peinte("ouverture.png");
            return true;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(issue.a_temps) << vu.dump();
    EXPECT_EQ(vu, json({{"titre", "VELK"},
                        {"sous", "Connexion à VELK…"},
                        {"bouton", true},
                        {"site", site.adresse()},
                        {"adresse", "velk-interface://localhost/ouverture.html"},
                        {"faces", faces},
                        {"polices", {"\"Inter Display\"", "Inter"}},
                        // The page's own warm black, which the sheet leaves.
                        {"fond", "rgb(11, 10, 8)"}}));
    EXPECT_TRUE(capturee);
}

// The stand-in service stopped: a page of the site that cannot load takes the window to the
// opening page, never to the web view's error page, and the window returns to that page once
// the service is back on its port.
TEST(FenetrePrincipaleGtk, UnePageDuSiteQuiNeChargePasAttendSurLOuverture) {
    soutien::DossierTemporaire dossier;
    essais::ServiceLocal service(dossier / "service");
    const int port = service.port();
    const std::string site = service.site();
    const std::string page = service.site("/login");
    const std::string ouverture = *main::ouverture_vers(page, site);
    service.arreter();

    auto options = essais_affichage::options_dans(dossier);
    options.autorites.push_back(dossier / "service/ac.pem");
    auto coquille = plateforme::gtk::creer_coquille(reglages_site(site), options);
    app::Reglages reglages = soutien::OptionsAppliEssai::reglages_essai();
    reglages.adresse_site = site;
    app::Appli appli(*coquille, dossier / "donnees", reglages);
    coquille->sur_ressources(essais_affichage::actif);

    const auto journal = [&] {
        return soutien::DossierTemporaire::lire(dossier / "donnees/journal.txt");
    };
    const std::string lire = R"js(JSON.stringify({adresse: location.href,
  sous: (document.getElementById("sous") || {}).textContent || "",
  texte: document.body ? document.body.innerText : ""}))js";
    const auto vue = [&]() -> json {
        auto r = plateforme::attendre_script(*coquille, "principale", lire);
        const auto valeur = r ? json::parse(*r, nullptr, false) : json();
        return valeur.is_string() ? json::parse(valeur.get<std::string>(), nullptr, false) : json();
    };
    std::atomic<int> etape{0};
    json attente;
    bool capturee = false;
    auto issue = essais_affichage::tourner(
        *coquille, [&]() -> Resultat<void> { return main::creer_fenetre_principale(appli); },
        [&] {
            if (etape == 0) {
                if (journal().find("page chargée : velk-interface://localhost/ouverture.html") ==
                    std::string::npos) {
                    return false;
                }
                // A link of the window to the site while the service is down.
                EXPECT_TRUE(coquille->naviguer("principale", page));
                etape = 1;
                return false;
            }
            if (etape == 1) {
                attente = vue();
                if (!attente.is_object() || attente.value("adresse", "") != ouverture) {
                    return false;
                }
                capturee = essais_affichage::capturer_peinte("ouverture-page-en-echec.png");
                // The service back on the same port: the opening page's next try finds it.
                service.demarrer(port);
                etape = 2;
                return false;
            }
            const auto v = vue();
            return v.is_object() && v.value("adresse", "") == page &&
                   journal().find("page chargée : " + page) != std::string::npos;
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(issue.a_temps) << "étape " << etape << " " << attente.dump() << "\n" << journal();
    // While it waited, the window showed the opening page, not the web view's error text.
    EXPECT_EQ(attente["sous"], "Connexion à VELK…") << attente.dump();
    EXPECT_EQ(attente["texte"].get<std::string>().find("Could not connect"), std::string::npos);
    EXPECT_TRUE(capturee);
    const auto j = journal();
    EXPECT_NE(j.find("page non chargée : " + page + " ("), std::string::npos) << j;
    EXPECT_NE(j.find("), la fenêtre attend le site"), std::string::npos) << j;
}

// Closed by the user while another window keeps the program running, the main window comes
// back, built anew, when the program is launched again.
TEST(FenetrePrincipaleGtk, UnSecondLancementReconstruitLaFenetreFermee) {
    soutien::DossierTemporaire dossier;
    auto coquille = plateforme::gtk::creer_coquille({}, essais_affichage::options_dans(dossier));
    app::Appli appli(*coquille, dossier / "donnees", app::Reglages::depuis_construction());
    coquille->sur_ressources([](std::string_view) -> std::optional<plateforme::Ressource> {
        return plateforme::Ressource{
            "text/html",
            "<!doctype html><html><body style=\"background:#0b0a08\">VELK</body></html>"};
    });
    coquille->sur_seconde_instance(
        [&appli](const plateforme::Lancement& l) { main::sur_seconde_instance(appli, l); });

    const auto ouvertures = [&] {
        const auto journal = soutien::DossierTemporaire::lire(dossier / "donnees/journal.txt");
        const std::string_view ligne = "page chargée : velk-interface://localhost/ouverture.html";
        int n = 0;
        for (auto p = journal.find(ligne); p != std::string::npos; p = journal.find(ligne, p + 1)) {
            ++n;
        }
        return n;
    };
    std::atomic<int> etape{0};
    auto issue = essais_affichage::tourner(
        *coquille,
        [&]() -> Resultat<void> {
            plateforme::ReglagesFenetre envois;
            envois.etiquette = "envois";
            envois.page = plateforme::Page::interne("envois.html");
            envois.visible = false;
            if (auto r = coquille->creer_fenetre(envois); !r) {
                return r;
            }
            return main::executer_etapes(appli, {main::etape_fenetre_principale()});
        },
        [&] {
            if (etape == 0 && ouvertures() == 1) {
                (void)coquille->fermer("principale");
                etape = 1;
            }
            if (etape == 1 && !coquille->fenetre_existe("principale")) {
                coquille->seconde_instance(plateforme::Lancement{{"velk-bureau"}, "/"});
                etape = 2;
            }
            // Shown, and built as start-up builds it: its opening page loads a second time.
            return etape == 2 && coquille->est_visible("principale") == Resultat<bool>(true) &&
                   coquille->est_minimisee("principale") == Resultat<bool>(false) &&
                   ouvertures() == 2;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(issue.a_temps) << "étape " << etape.load() << ", " << ouvertures()
                               << " ouverture(s)";
    EXPECT_EQ(issue.fin.code, 0);
}

} // namespace
} // namespace velk
