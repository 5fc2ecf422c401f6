// The panel page itself in the real "envois" window: served from the program's assets, it runs
// its start sequence through the dispatcher and repaints its banner on an emitted event.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "app/barre.hpp"
#include "commandes/commandes.hpp"
#include "noyau/appli.hpp"
#include "outils_affichage.hpp"
#include "service_local/outils_service.hpp"

namespace velk {
namespace {

using namespace essais_affichage;
using nlohmann::json;

constexpr auto LIMITE = std::chrono::seconds(120);

// What the page shows, as one object; null while the page is not there yet.
constexpr const char* LECTURE = R"js((() => {
  const t = (id) => { const e = document.getElementById(id); return e && !e.hidden ? e.textContent : null; };
  if (!document.getElementById("version")) return null;
  return { titre: document.title, poste: t("poste"), qui: t("qui"), version: t("version"),
    bandeau: t("bandeau"), vide: t("vide"), accueil: t("accueil") === null ? null : t("accueil-ou") };
})())js";

// The page's state as the last reading script gave it, one evaluation at a time.
struct LecturePage {
    std::mutex m;
    std::optional<json> lu;
    std::atomic<bool> en_cours{false};

    void lancer(plateforme::Coquille& coquille, const char* script) {
        if (en_cours.exchange(true)) {
            return;
        }
        coquille.evaluer_script("envois", script, [this](Resultat<std::string> r) {
            std::lock_guard v(m);
            if (r) {
                auto j = json::parse(*r, nullptr, false);
                if (j.is_object()) {
                    lu = std::move(j);
                }
            }
            en_cours = false;
        });
    }
    std::optional<json> dernier() {
        std::lock_guard v(m);
        return lu;
    }
};

// The banner's text colour (`--attention`), which nothing else on the panel draws.
constexpr const char* COULEUR_BANDEAU = "#E0A44A";

constexpr const char* COUPE = "Pas de réseau depuis 3 minutes. VELK repartira tout seul au retour.";

TEST(PanneauGtk, LePanneauDemandeSaVersionAuProgrammeEtRepeintSonBandeau) {
    // Shared with the shell's callbacks: made before the shell, gone after it.
    LecturePage lecture;
    int etape = 0;
    std::optional<json> avant_coupure;
    bool capture = false;

    soutien::DossierTemporaire dossier;
    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    auto reglages = app::Reglages::depuis_construction();
    app::Appli appli(*coquille, dossier / "donnees", reglages);
    coquille->sur_ressources(actif);
    coquille->sur_commande(commandes::gestionnaire(appli), controle_pour(reglages.adresse_site));

    const auto lire = [&] { lecture.lancer(*coquille, LECTURE); };

    auto issue = tourner(
        *coquille, [&] { return coquille->creer_fenetre(main::reglages_fenetre_envois()); },
        [&] {
            lire();
            auto vu = lecture.dernier();
            if (!vu) {
                return false;
            }
            if (etape == 0 && (*vu)["version"] == "VELK 1.6.12") {
                avant_coupure = vu;
                (void)coquille->emettre("reseau", R"({"en_ligne":false,"coupe_depuis":150})");
                etape = 1;
                return false;
            }
            if (etape == 1 && (*vu)["bandeau"] == COUPE) {
                capture = capturer_avec("panneau-envois.png", COULEUR_BANDEAU);
                return true;
            }
            return false;
        },
        LIMITE);
    const auto lu = lecture.dernier();
    ASSERT_TRUE(issue.a_temps) << "vu : " << (lu ? lu->dump() : "rien");
    // No main window: nobody signed in, nothing queued, the network there until the event; a
    // first run, so the welcome with the program's own phrase.
    EXPECT_EQ(*avant_coupure, json::parse(R"({"titre":"VELK, ce PC","poste":"Ce PC",
        "qui":"non connecté","version":"VELK 1.6.12","bandeau":null,
        "vide":"Glisse un dossier de pistes sur la fenêtre VELK.",
        "accueil":"Tu retrouveras ce panneau par l'icône VELK dans la zone de notification, près de l'horloge."})"));
    EXPECT_TRUE(capture);
}

// What the section "Tes activités" shows: the chips, the count line and each block's title and
// buttons; null until the tree is painted.
constexpr const char* LECTURE_ACTIVITES = R"js((() => {
  const arbre = document.getElementById("arbre");
  if (!arbre || arbre.getAttribute("aria-busy") === "true" || !arbre.querySelector("details, p")) return null;
  return {
    puces: [...document.querySelectorAll("#activites button")].map((b) =>
      b.textContent + (b.classList.contains("actif") ? " [choisie]" : "")),
    ou: document.getElementById("activite-ou").textContent,
    phrase: (arbre.querySelector(":scope > p") || {}).textContent || null,
    projets: [...arbre.querySelectorAll("details.projet")].map((d) => ({
      titre: d.querySelector("summary .nom").firstChild.textContent,
      present: d.open,
      boutons: [...d.querySelectorAll(".controles button")].map((b) => b.textContent),
      fichiers: [...d.querySelectorAll(".fichier .nom")].map((n) => n.textContent),
    })),
  };
})())js";

// The demo account signed in, its group followed in a folder of this computer: the real panel
// asks the program, which asks the stand-in service, and paints the chips and the group's tree.
TEST(PanneauGtk, LesActivitesDuCompteDeDemoEtLArbreDeLActiviteSuivie) {
    LecturePage lecture;
    std::atomic<int> cookies_poses{0};
    int etape = 0;
    bool capture = false;

    soutien::DossierTemporaire dossier;
    essais::ServiceLocal service(dossier / "service", {"--demo", "--controle"});
    std::string groupe;
    for (const auto& p : service.controle("GET", "lignes/projects")) {
        if (p["title"] == "EP Brume") {
            groupe = p["org_id"];
        }
    }
    ASSERT_FALSE(groupe.empty());
    const auto suivi = dossier / "Nuits";
    dossier.ecrire("Nuits/Démo locale/prise.wav", std::string(2048, 'a'));
    dossier.ecrire("donnees/activites.json", json{{groupe, suivi.string()}}.dump());

    const auto connexion = service.envoyer({"POST",
                                            service.site("/login"),
                                            {"Content-Type: application/x-www-form-urlencoded"},
                                            "email=demo%40velk.local&mot_de_passe=demo-velk",
                                            std::nullopt});
    ASSERT_EQ(connexion.statut, 303) << connexion.corps;
    std::vector<plateforme::Cookie> cookies;
    for (const auto& [nom, valeur] : connexion.cookies()) {
        if (!valeur.empty()) {
            plateforme::Cookie c;
            c.nom = nom;
            c.valeur = valeur;
            c.domaine = "localhost";
            c.securise = true;
            c.http_seulement = true;
            cookies.push_back(std::move(c));
        }
    }
    ASSERT_FALSE(cookies.empty());

    auto options = options_dans(dossier);
    options.autorites.push_back(dossier / "service/ac.pem");
    plateforme::ReglagesCoquille rc;
    rc.origine_site = service.site();
    auto coquille = plateforme::gtk::creer_coquille(rc, options);
    auto reglages = app::Reglages::depuis_construction();
    reglages.adresse_site = service.site();
    reglages.domaine_base = fmt::format("localhost:{}", service.port());
    app::Appli appli(*coquille, dossier / "donnees", reglages);
    coquille->sur_ressources(actif);
    coquille->sur_commande(commandes::gestionnaire(appli), controle_pour(reglages.adresse_site));

    const auto lire = [&] { lecture.lancer(*coquille, LECTURE_ACTIVITES); };

    auto issue = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            // The window whose cookie store holds the session, as the site leaves it there.
            plateforme::ReglagesFenetre principale;
            principale.etiquette = "principale";
            principale.visible = false;
            principale.page = plateforme::Page::externe(service.site("/login"));
            if (auto r = coquille->creer_fenetre(principale); !r) {
                return r;
            }
            for (auto c : cookies) {
                coquille->poser_cookie("principale", std::move(c),
                                       [&](Resultat<void>) { ++cookies_poses; });
            }
            return {};
        },
        [&] {
            if (etape == 0) {
                if (cookies_poses.load() < static_cast<int>(cookies.size())) {
                    return false;
                }
                etape = 1;
                (void)coquille->creer_fenetre(main::reglages_fenetre_envois());
                return false;
            }
            lire();
            auto vu = lecture.dernier();
            if (!vu || (*vu)["projets"].size() < 3) {
                return false;
            }
            capture = capturer("panneau-activites.png");
            return true;
        },
        LIMITE);
    const auto lu = lecture.dernier();
    ASSERT_TRUE(issue.a_temps) << "vu : " << (lu ? lu->dump() : "rien") << "\n"
                               << soutien::DossierTemporaire::lire(dossier / "donnees/journal.txt");
    const auto& vu = *lu;
    // The three activities (the studio of studio mode's demo last); the followed group chosen
    // first.
    EXPECT_EQ(vu["puces"].size(), 3u) << vu.dump();
    EXPECT_NE(std::find(vu["puces"].begin(), vu["puces"].end(),
                        "Les Nuits Courtes · groupe · suivie [choisie]"),
              vu["puces"].end())
        << vu.dump();
    // The group's two projects on the service, and the folder found on the disk.
    EXPECT_EQ(vu["ou"], "1 projet sur le disque, 2 chez VELK seulement") << vu.dump();
    std::map<std::string, json> projets;
    for (const auto& p : vu["projets"]) {
        projets[p["titre"]] = p;
    }
    // Not on this computer: made here and received, or made and opened.
    for (const auto* titre : {"EP Brume", "Live au Trabendo"}) {
        ASSERT_TRUE(projets.contains(titre)) << vu.dump();
        EXPECT_EQ(projets[titre]["present"], false);
        EXPECT_EQ(projets[titre]["boutons"],
                  json::parse(R"(["Créer et recevoir","Créer et ouvrir"])"))
            << vu.dump();
    }
    ASSERT_TRUE(projets.contains("Démo locale")) << vu.dump();
    EXPECT_EQ(projets["Démo locale"]["present"], true);
    EXPECT_EQ(projets["Démo locale"]["fichiers"], json::parse(R"(["prise.wav"])"));
    EXPECT_TRUE(capture);
}

} // namespace
} // namespace velk
