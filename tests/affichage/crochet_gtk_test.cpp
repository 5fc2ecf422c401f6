// The main window as the program builds it (its start-up script with the hook, its navigation
// guard, the real bridge behind the scheme) on the GTK shell, showing the stand-in site: the
// opening page's paint reaches the bridge, the site's "Bureau VELK" page reads and commands the
// upload queue through the hook's object and repaints on the relayed queue event, a Blob body
// leaves the program running, a hidden path leads back to the projects, and a page of another
// origin in the window hears nothing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/affichage.hpp"
#include "app/fenetre_principale.hpp"
#include "envois/envois.hpp"
#include "noyau/appli.hpp"
#include "outils_affichage.hpp"
#include "service_local/outils_service.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk {
namespace {

using namespace essais_affichage;
using nlohmann::json;

// A page of another origin that the window may show: it says what the hook and the shell let
// it hear.
constexpr const char* PAGE_AUTRE = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body>autre<script>
window.recus = 0;
window.addEventListener("velk-bureau:envois", () => { window.recus += 1; });
window.ecoute = "…";
window.__VELK_COQUILLE__.listen("velk-bureau-envois", () => {}).then(
  () => { window.ecoute = "acceptée"; }, (e) => { window.ecoute = String(e); });
</script></body></html>)";

// The value of an expression in the window's page, as JSON (null while it cannot be read).
json lire(plateforme::Coquille& coquille, const std::string& expression) {
    auto r = plateforme::attendre_script(coquille, "principale",
                                         "JSON.stringify((() => " + expression + ")())");
    if (!r) {
        return nullptr;
    }
    const auto texte = json::parse(*r, nullptr, false);
    if (!texte.is_string()) {
        return nullptr;
    }
    return json::parse(texte.get<std::string>(), nullptr, false);
}

std::size_t occurrences(const std::string& texte, const std::string& motif) {
    std::size_t n = 0;
    for (auto i = texte.find(motif); i != std::string::npos; i = texte.find(motif, i + 1)) {
        ++n;
    }
    return n;
}

TEST(CrochetGtk, LeSiteLocalCommandeLeProgrammeParLeCrochet) {
    soutien::DossierTemporaire dossier;
    essais::ServiceLocal service(dossier / "service", {"--demo"});
    soutien::ServeurEssai autre;
    autre.repondre("GET", "/autre.html", 200, PAGE_AUTRE,
                   {{"Content-Type", "text/html; charset=utf-8"}});

    plateforme::ReglagesCoquille rc;
    rc.origine_site = service.site();
    auto coquille = plateforme::gtk::creer_coquille(rc, options_dans(dossier));
    app::Reglages reglages = app::Reglages::depuis_construction();
    reglages.adresse_site = service.site();
    reglages.domaine_base = fmt::format("localhost:{}", service.port());
    app::Appli appli(*coquille, dossier / "donnees", reglages);
    affichage::PREMIER_RENDU.store(false);
    envois::SUSPENDUS.store(false);
    brancher_pont(*coquille, appli, service.site());
    coquille->sur_ressources(actif);
    const auto son = dossier.ecrire("prise.wav", std::string(4096, 'a'));

    const auto journal = [&] {
        return soutien::DossierTemporaire::lire(dossier / "donnees/journal.txt");
    };
    const std::string projets = "page chargée : " + service.site("/app/projects");
    int etape = 0;
    json vu;
    json autre_vu;
    auto issue = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            auto r = main::reglages_fenetre_principale(appli);
            // The other origin may show in the window; everything else meets the real guard.
            auto garde = r.sur_navigation;
            r.sur_navigation = [garde, a = autre.adresse()](const std::string& adresse) {
                return adresse.starts_with(a) || garde(adresse);
            };
            return coquille->creer_fenetre(r);
        },
        [&] {
            switch (etape) {
            case 0: // the opening page painted, then the site asks for the sign-in
                if (!affichage::PREMIER_RENDU.load() ||
                    lire(*coquille, "location.pathname") != "/login") {
                    return false;
                }
                (void)plateforme::attendre_script(*coquille, "principale", R"(
document.querySelector('[name=email]').value = "demo@velk.local";
document.querySelector('[name=mot_de_passe]').value = "demo-velk";
document.querySelector("form").submit();)");
                etape = 1;
                return false;
            case 1: // the projects page: its link to a hidden path comes back to it
                if (occurrences(journal(), projets) != 1 ||
                    lire(*coquille, "document.readyState") != "complete") {
                    return false;
                }
                (void)plateforme::attendre_script(
                    *coquille, "principale", R"(document.querySelector('a[href="/go"]').click())");
                etape = 2;
                return false;
            case 2:
                if (occurrences(journal(), projets) != 2 ||
                    lire(*coquille, "document.readyState") != "complete") {
                    return false;
                }
                (void)plateforme::attendre_script(
                    *coquille, "principale",
                    R"(document.querySelector('a[href="/app/bureau"]').click())");
                etape = 3;
                return false;
            case 3: // the site's page reads the empty queue through the object
                if (lire(*coquille, "document.getElementById('etat').textContent") !=
                    "File des envois (fichiers déposés ou importés, pas les dossiers suivis) : "
                    "0 en cours, 0 en attente, 0 en échec, 0 envoyé(s)") {
                    return false;
                }
                // A file queued: the relayed event repaints the page.
                envois::ajouter(appli, {son}, "a0000000-0000-4000-8000-000000000001", "Nuit");
                etape = 4;
                return false;
            case 4:
                vu = lire(*coquille, "[...document.querySelectorAll('#taches td')].slice(0, "
                                     "3).map((td) => td.textContent)");
                if (vu != json::parse(R"j(["prise.wav", "Nuit", "en attente (0 %)"])j")) {
                    return false;
                }
                (void)plateforme::attendre_script(*coquille, "principale",
                                                  "document.getElementById('bascule').click()");
                etape = 5;
                return false;
            case 5: // paused through the bridge; then bodies that WebKit cannot read for it
                if (!envois::SUSPENDUS.load() ||
                    lire(*coquille, "document.getElementById('bascule').textContent") !=
                        "Reprendre") {
                    return false;
                }
                (void)plateforme::attendre_script(*coquille, "principale", R"(
window.blobs = [];
const pont = "velk-bureau://localhost/";
fetch(pont + "envois/reprise", {method: "POST", body: new Blob(["{}"], {type: "application/json"})})
  .then((r) => window.blobs.push("fetch " + r.status), (e) => window.blobs.push(String(e)))
  .then(() => {
    const x = new XMLHttpRequest();
    x.open("POST", pont + "envois/pause");
    x.onloadend = () => window.blobs.push("xhr " + x.status);
    x.send(new File(["{}"], "a.json"));
  });)");
                etape = 6;
                return false;
            case 6:
                vu = lire(*coquille, "window.blobs");
                if (!vu.is_array() || vu.size() < 2) {
                    return false;
                }
                // The page as the user sees it, its row and its resume button up for a while.
                EXPECT_TRUE(capturer_peinte("crochet-bureau.png"));
                (void)coquille->naviguer("principale", autre.adresse("/autre.html"));
                etape = 7;
                return false;
            case 7: // another origin: no listening, and the queue's event does not reach it
                if (lire(*coquille, "window.ecoute") == "…" ||
                    lire(*coquille, "window.ecoute").is_null()) {
                    return false;
                }
                envois::file_changee(appli);
                etape = 8;
                return false;
            case 8:
                // Delivered before this script runs, had the shell let it through.
                autre_vu = lire(*coquille, "({recus: window.recus, ecoute: window.ecoute})");
                return true;
            default:
                return true;
            }
        },
        std::chrono::seconds(180));
    ASSERT_TRUE(issue.a_temps) << "étape " << etape << " : " << vu.dump() << "\n" << journal();
    EXPECT_EQ(vu, json::parse(R"(["fetch 200", "xhr 200"])"));
    EXPECT_EQ(autre_vu,
              json({{"recus", 0}, {"ecoute", "Command evenement:ecouter not allowed by ACL"}}));

    const auto j = journal();
    EXPECT_EQ(occurrences(j, "affichage : premier rendu de la page"), 1U) << j;
    EXPECT_EQ(j.find("page chargée : " + service.site("/go")), std::string::npos) << j;
    const auto origine = service.site();
    for (const auto* ligne :
         {"POST envois/pause depuis {} → 200", "POST envois/reprise depuis {} → 200"}) {
        EXPECT_NE(j.find(fmt::format(fmt::runtime(std::string("pont : ") + ligne), origine)),
                  std::string::npos)
            << ligne << "\n"
            << j;
    }
    EXPECT_TRUE(envois::SUSPENDUS.load());
    affichage::PREMIER_RENDU.store(false);
    envois::SUSPENDUS.store(false);
}

} // namespace
} // namespace velk
