// The bridge behind the real GTK shell: the site's page reads it and commands it through WebKit's
// fetch; a page of another origin reaches it too, but can read nothing, and only its paint
// signal counts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/affichage.hpp"
#include "app/entree_pont.hpp"
#include "envois/envois_file.hpp"
#include "noyau/appli.hpp"
#include "outils_affichage.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk {
namespace {

using namespace essais_affichage;
using nlohmann::json;

// Both pages report to their own server, the only place they may write to.
constexpr const char* RAPPORTER = R"(
const rapporter = (x) => fetch("/rapport", {method: "POST",
  headers: {"Content-Type": "application/json"}, body: JSON.stringify(x)});
)";

// The doubled braces are fmt::format escapes for single ones; {1} takes RAPPORTER, whose own
// braces go in unparsed. Each fetch has its own try, so a refusal becomes a string in the report
// instead of stopping the script. The iframe is added after the awaited report, so the other
// origin's requests follow the site's.
std::string page_site(const std::string& autre) {
    return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><title>Bureau</title>
<style>body {{ background: #16130f; color: #e8743b; font: 40px sans-serif; }}</style></head>
<body><h1>Site : le pont</h1><script>{1}
const pont = "velk-bureau://localhost/";
// Readable at all only when the reply allows the site's origin.
const lire = async (r) => ({{statut: r.status, type: r.headers.get("content-type"),
  corps: await r.json()}});
(async () => {{
  let version, pause;
  try {{ version = await lire(await fetch(pont + "version")); }} catch (e) {{ version = String(e); }}
  try {{
    pause = await lire(await fetch(pont + "envois/pause", {{method: "POST",
      headers: {{"Content-Type": "application/json"}}, body: JSON.stringify({{}})}}));
  }} catch (e) {{ pause = String(e); }}
  await rapporter({{quoi: "site", version, pause}});
  const f = document.createElement("iframe");
  f.src = "{0}/autre.html";
  document.body.appendChild(f);
}})();
</script></body></html>)",
                       autre, RAPPORTER);
}

// The first fetch needs a readable reply, so a refusal lands in catch and gives the error's name.
// The second uses no-cors, which resolves with an opaque reply: "envoyé" says that the request
// went out, not that it was accepted. With no-store, a cached reply cannot stand in for the
// request.
const std::string PAGE_AUTRE = fmt::format(R"(<!doctype html><html><body>autre<script>{}
(async () => {{
  let version;
  try {{ const r = await fetch("velk-bureau://localhost/version"); version = "lu " + r.status; }}
  catch (e) {{ version = "refus " + e.name; }}
  let peint;
  try {{ await fetch("velk-bureau://localhost/peint", {{mode: "no-cors", cache: "no-store"}}); peint = "envoyé"; }}
  catch (e) {{ peint = String(e); }}
  await rapporter({{quoi: "autre", version, peint}});
}})();
</script></body></html>)",
                                           RAPPORTER);

// The pages fetch a relative "/rapport", which resolves to their own origin, so both servers need
// this route. They share one Rapports, which lets a single condition wait for the two pages.
void recevoir_rapports(soutien::ServeurEssai& serveur, Rapports& rapports) {
    serveur.route("POST", "/rapport",
                  [&rapports](const soutien::RequeteRecue& q, httplib::Response& r) {
                      rapports.noter(json::parse(q.corps));
                      // The page awaits the reply but reads nothing from it, so no body is needed.
                      r.status = 204;
                  });
}

TEST(PontGtk, LeSiteLitEtCommandeLePontLesAutresOriginesNeLisentRien) {
    soutien::DossierTemporaire dossier;
    soutien::ServeurEssai site;
    soutien::ServeurEssai autre; // same host, another port: another origin
    // The site's page embeds the address of the other server, which must therefore exist by now.
    site.repondre("GET", "/app/bureau", 200, page_site(autre.adresse()),
                  {{"Content-Type", "text/html; charset=utf-8"}});
    autre.repondre("GET", "/autre.html", 200, PAGE_AUTRE,
                   {{"Content-Type", "text/html; charset=utf-8"}});
    Rapports rapports({"site", "autre"});
    recevoir_rapports(site, rapports);
    recevoir_rapports(autre, rapports);

    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    app::Reglages reglages = app::Reglages::depuis_construction();
    reglages.adresse_site = site.adresse();
    app::Appli appli(*coquille, dossier / "donnees", reglages);
    // These flags are global to the process: a value left by an earlier test would satisfy the
    // wait or the checks below.
    affichage::PREMIER_RENDU.store(false);
    envois::SUSPENDUS.store(false);
    // The program's own wiring: one task of the bridge per request.
    brancher_pont(*coquille, appli, site.adresse());

    auto issue = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            plateforme::ReglagesFenetre r;
            r.etiquette = "principale";
            // The page's origin is that of the address handed to the bridge above, which is what
            // lets it read the replies.
            r.page = plateforme::Page::externe(site.adresse("/app/bureau"));
            r.titre = "VELK";
            r.taille = plateforme::Taille{1280, 820};
            return coquille->creer_fenetre(r);
        },
        [&] { return rapports.complet() && affichage::PREMIER_RENDU.load(); },
        std::chrono::seconds(120));
    // Stops here on a timeout, since the reports are dereferenced below.
    ASSERT_TRUE(issue.a_temps) << fmt::format("{}", fmt::join(rapports.manquants(), ", "));

    const auto s = *rapports.premier("site");
    EXPECT_EQ(s["version"]["statut"], 200);
    EXPECT_EQ(s["version"]["type"], "application/json; charset=utf-8");
    // The whole object is compared, so a new version number or an added member has to be changed
    // here too.
    EXPECT_EQ(s["version"]["corps"], json::parse(R"({"application":"1.6.12","pont":10})"));
    EXPECT_EQ(s["pause"]["statut"], 200);
    EXPECT_EQ(s["pause"]["corps"], json::parse(R"({"suspendu":true})"));
    EXPECT_TRUE(envois::SUSPENDUS.load());
    const auto a = *rapports.premier("autre");
    // Fetch hides a cross-origin refusal behind a TypeError, without a status; the 403 is checked
    // in the journal.
    EXPECT_EQ(a["version"], "refus TypeError");
    EXPECT_EQ(a["peint"], "envoyé");
    EXPECT_TRUE(affichage::PREMIER_RENDU.load());

    const auto journal = soutien::DossierTemporaire::lire(dossier / "donnees/journal.txt");
    // 17 is the length of {"suspendu":true}, the body compared above.
    EXPECT_NE(journal.find(fmt::format("pont : POST envois/pause depuis {} → 200 (17 octets)",
                                       site.adresse())),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find(fmt::format("pont : GET version depuis {} → 403", autre.adresse())),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("affichage : premier rendu de la page"), std::string::npos);
    // Leaves the global flags as later tests in the same process expect them.
    affichage::PREMIER_RENDU.store(false);
    envois::SUSPENDUS.store(false);
}

} // namespace
} // namespace velk
