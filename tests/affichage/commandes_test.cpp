// The page commands through the real channel of the GTK shell: the panel's page reaches the
// dispatcher; the site's page in the main window does not.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commandes/commandes.hpp"
#include "envois/envois_file.hpp"
#include "noyau/appli.hpp"
#include "outils_affichage.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk {
namespace {

using namespace essais_affichage;
using nlohmann::json;

// An upper bound only: the run stops as soon as both pages have reported.
constexpr auto LIMITE = std::chrono::seconds(120);

// Each call is wrapped into {ok} or {erreur}, so a rejection does not stop the script. The results
// leave in one final report, sent after the last call has settled.
constexpr const char* PAGE_PANNEAU = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><p>Panneau</p><script>
const C = window.__VELK_COQUILLE__;
const essayer = async (nom, args) => {
  try { return {ok: await C.invoke(nom, args)}; } catch (e) { return {erreur: String(e)}; }
};
(async () => {
  const r = {quoi: "panneau"};
  r.version = await essayer("version");
  r.file = await essayer("file");
  r.majuscule = await essayer("File");
  r.argument = await essayer("relancer", {id: 42});
  await C.invoke("rapport", r);
})();
</script></body></html>)";

// The site has its command refused, so it cannot report by invoke as the panel does; it posts its
// result to the velk-bureau scheme instead.
constexpr const char* PAGE_SITE = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><p>Site</p><script>
(async () => {
  const C = window.__VELK_COQUILLE__;
  let version; try { version = {ok: await C.invoke("version")}; } catch (e) { version = {erreur: String(e)}; }
  await fetch("velk-bureau://localhost/rapport", {method: "POST",
    headers: {"Content-Type": "application/json"}, body: JSON.stringify({quoi: "site", version})});
})();
</script></body></html>)";

TEST(CommandesGtk, LePanneauAtteintLesCommandesEtLeSiteNon) {
    soutien::DossierTemporaire dossier;
    soutien::ServeurEssai site;
    const auto origine = site.adresse();
    site.repondre("GET", "/app", 200, PAGE_SITE, {{"Content-Type", "text/html; charset=utf-8"}});

    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    auto reglages = app::Reglages::depuis_construction();
    reglages.adresse_site = origine;
    app::Appli appli(*coquille, dossier / "donnees", reglages);
    envois::Tache t;
    t.id = "t1";
    t.nom = "Démo.wav";
    t.etat = envois::EtatTache::echec;
    // One known task is put in the state before the loop starts, so the panel's "file" command has
    // a definite answer to compare with.
    appli.etat<envois::File>().taches = {t};

    Rapports rapports({"panneau", "site"});
    coquille->sur_ressources([](std::string_view chemin) -> std::optional<plateforme::Ressource> {
        if (chemin == "/panneau.html") {
            return plateforme::Ressource{"text/html", PAGE_PANNEAU};
        }
        return std::nullopt;
    });
    coquille->sur_schema("velk-bureau", [&](plateforme::RequeteSchema q, plateforme::Repondeur r) {
        // A request without a body, as a CORS preflight is, gets the answer below but is not
        // noted: parsing an empty text would throw.
        if (q.adresse.ends_with("/rapport") && !q.corps.empty()) {
            rapports.noter(json::parse(q.corps));
        }
        // The page posts from another origin with a JSON content type, so it needs both its origin
        // and the Content-Type header allowed.
        r.repondre({200,
                    {{"Access-Control-Allow-Origin", origine},
                     {"Access-Control-Allow-Methods", "GET, POST"},
                     {"Access-Control-Allow-Headers", "Content-Type"},
                     {"Content-Type", "application/json"}},
                    "{}"});
    });
    auto commandes = commandes::gestionnaire(appli);
    coquille->sur_commande(
        [&](plateforme::Invocation i, plateforme::RepondeurCommande r) {
            // "rapport" belongs to the test, not to the program. It is taken out here, before the
            // real dispatcher, which receives the other commands that get this far.
            if (i.commande == "rapport") {
                rapports.noter(json::parse(i.arguments));
                r.resoudre("null");
                return;
            }
            commandes(std::move(i), std::move(r));
        },
        controle_pour(origine));

    auto issue = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            const auto creer = [&](std::string etiquette, plateforme::Page page) {
                plateforme::ReglagesFenetre r;
                r.etiquette = std::move(etiquette);
                r.page = std::move(page);
                return coquille->creer_fenetre(r);
            };
            // If the panel's window cannot be opened, its error is returned at once and the site's
            // window is not tried.
            if (auto c = creer("envois", plateforme::Page::interne("panneau.html")); !c) {
                return c;
            }
            return creer("principale", plateforme::Page::externe(origine + "/app"));
        },
        [&] { return rapports.complet(); }, LIMITE);
    ASSERT_TRUE(issue.a_temps) << "manquent : "
                               << fmt::format("{}", fmt::join(rapports.manquants(), ", "));

    // The ASSERT above ends the test unless both reports came, so premier can be dereferenced
    // here.
    const auto p = *rapports.premier("panneau");
    EXPECT_EQ(p["version"], json::parse(R"({"ok":"1.6.12"})"));
    // Both sides are compared as parsed JSON, so spacing and key order do not count.
    EXPECT_EQ(p["file"]["ok"], json::parse(envois::json_taches({t})));
    // Command names are case sensitive: "file" answered above, "File" is unknown.
    EXPECT_EQ(p["majuscule"], json::parse(R"({"erreur":"Command File not found"})"));
    EXPECT_EQ(p["argument"]["erreur"],
              "invalid args `id` for command `relancer`: invalid type: integer `42`, expected a "
              "string");
    // The same command that gave the panel its version is refused to the site by the access rules,
    // with a text different from that of an unknown command.
    EXPECT_EQ((*rapports.premier("site"))["version"],
              json::parse(R"({"erreur":"Command version not allowed by ACL"})"));
}

} // namespace
} // namespace velk
