// Live's side of the site behind the real GTK shell: a transport order sent by the site's page
// with fetch, and the playback record dispatched to that page from another thread, as the
// listening session does.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "live/ableton.hpp"
#include "noyau/appli.hpp"
#include "outils_affichage.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk {
namespace {

using namespace essais_affichage;
using nlohmann::json;

// The script registers its velk:ableton listener before it sends the order, and reports the
// order's outcome only once the JSON answer is read. A "commande" report at the test's server
// therefore proves that the page is listening, which is the signal the test waits for before it
// pushes a playback record.
constexpr const char* PAGE_SET = R"(<!doctype html><html><head><meta charset="utf-8">
<title>Set</title></head><body><h1>Set</h1><script>
const rapporter = (x) => fetch("/rapport", {method: "POST",
  headers: {"Content-Type": "application/json"}, body: JSON.stringify(x)});
window.addEventListener("velk:ableton", (e) => rapporter({quoi: "ableton", detail: e.detail}));
(async () => {
  const r = await fetch("velk-bureau://localhost/live/commande", {method: "POST",
    headers: {"Content-Type": "application/json"}, body: JSON.stringify({action: "pause"})});
  await rapporter({quoi: "commande", statut: r.status, corps: await r.json()});
})();
</script></body></html>)";

TEST(LiveGtk, LOrdreDuSiteEstRefuseEtLEtatArriveALaPage) {
    soutien::DossierTemporaire dossier;
    soutien::ServeurEssai site;
    site.repondre("GET", "/app/set", 200, PAGE_SET, {{"Content-Type", "text/html; charset=utf-8"}});
    Rapports rapports({"commande", "ableton"});
    site.route("POST", "/rapport",
               [&rapports](const soutien::RequeteRecue& q, httplib::Response& r) {
                   // Reports arrive through the server while the watch thread of tourner reads
                   // them; noter takes the lock that makes this sound.
                   rapports.noter(json::parse(q.corps));
                   r.status = 204;
               });

    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    app::Reglages reglages = app::Reglages::depuis_construction();
    reglages.adresse_site = site.adresse();
    app::Appli appli(*coquille, dossier / "donnees", reglages);
    brancher_pont(*coquille, appli, site.adresse());

    // Read and written only by the finish check, which tourner calls from its single watch thread,
    // so a plain bool is enough.
    bool pousse = false;
    auto deroulement = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            plateforme::ReglagesFenetre r;
            r.etiquette = "principale";
            r.page = plateforme::Page::externe(site.adresse("/app/set"));
            r.titre = "VELK";
            return coquille->creer_fenetre(r);
        },
        [&] {
            // Off the GTK thread, as the probe thread pushes; once the page listens.
            if (!pousse && rapports.premier("commande")) {
                // The check runs again every 50 ms until both reports are in; without this flag
                // each pass would push another record.
                pousse = true;
                ableton::EcouteLive e;
                e.tempo = 120;
                ableton::envoyer_a_la_page(
                    appli, ableton::etat_pour_la_page(e, std::nullopt, "position", 7));
            }
            return rapports.complet();
        },
        std::chrono::seconds(120));
    // Must stay fatal: after a timeout a report may be absent, and the dereferences below would
    // then read an empty optional.
    ASSERT_TRUE(deroulement.a_temps) << fmt::format("{}", fmt::join(rapports.manquants(), ", "));

    const auto commande = *rapports.premier("commande");
    // fetch resolves on a 409 as on a success, so the page still reads the body and reports the
    // refusal.
    EXPECT_EQ(commande["statut"], 409);
    EXPECT_EQ(commande["corps"]["erreur"], ableton::LIVE_PAS_ECOUTE);
    const auto detail = (*rapports.premier("ableton"))["detail"];
    EXPECT_EQ(detail["envoyeLe"], 7);
    EXPECT_EQ(detail["type"], "position");
    EXPECT_EQ(detail["tempo"], 120.0);
    // The std::nullopt given as second argument reaches the page as a JSON null.
    EXPECT_TRUE(detail["source"].is_null());
}

} // namespace
} // namespace velk
