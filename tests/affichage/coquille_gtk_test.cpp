// The GTK shell on a real display (Xvfb): the program's own pages and their commands and events,
// the site's page reaching the bridge and others refused, cookies, the tray.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "outils_affichage.hpp"
#include "plateforme/etat_fenetres.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk {
namespace {

using namespace essais_affichage;
using nlohmann::json;
using plateforme::Entete;
using plateforme::ReponseSchema;
using plateforme::RequeteSchema;

// The longest one run may last. A run ends as soon as its own condition holds, so this is reached
// only when something expected did not come.
constexpr auto LIMITE = std::chrono::seconds(120);

// The type carries no charset, so a page whose accented text matters declares its own in a meta
// tag, as PAGE_LOCALE does.
plateforme::Ressource html(std::string texte) {
    return {"text/html", std::move(texte)};
}

// --- The program's own page: commands, refusals, events -------------------------------------

constexpr const char* PAGE_LOCALE = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><p>Page locale é</p><script>
const C = window.__VELK_COQUILLE__;
(async () => {
  let r1, e1, e2, e3;
  try { r1 = await C.invoke("essai", {a: 1, texte: "é"}); } catch (e) { e1 = String(e); }
  try { await C.invoke("refusee"); } catch (e) { e2 = e; }
  try { await C.invoke("application:version", {}); } catch (e) { e3 = e; }
  await C.listen("essai-evt", (ev) => C.invoke("rapport", {quoi: "evenement", charge: ev.payload}));
  await C.invoke("rapport", {quoi: "invoke", r1, e1, e2, e3, genre_e2: typeof e2});
})();
</script></body></html>)";

// The page makes three calls in turn: one resolved, one rejected by the handler, one refused by
// the shell. It then listens for an event and sends the "invoke" report. That report makes the
// handler emit the event, which the page sends back as the "evenement" report, and the run is
// over.
TEST(CoquilleGtk, PageLocaleInvoqueDesCommandesEtRecoitLesEvenements) {
    soutien::DossierTemporaire dossier;
    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    Rapports rapports({"invoke", "evenement"});
    std::vector<plateforme::Invocation> invocations;
    std::mutex m;

    // The path asked for starts with a slash, although the window is given "page.html" without
    // one. Other paths have no resource.
    coquille->sur_ressources([](std::string_view chemin) -> std::optional<plateforme::Ressource> {
        if (chemin == "/page.html") {
            return html(PAGE_LOCALE);
        }
        return std::nullopt;
    });
    coquille->sur_commande(
        [&](plateforme::Invocation i, plateforme::RepondeurCommande r) {
            {
                // The lock covers the list only and is released before the answer is given. The
                // copy is kept because i is still read below.
                std::lock_guard v(m);
                invocations.push_back(i);
            }
            if (i.commande == "essai") {
                // Answered later, from another thread, as the program's tasks do.
                std::thread([r, args = i.arguments] {
                    // The thread works on its own copies of the answer and the arguments, since i
                    // ends with the handler. The arguments are JSON text: they are parsed so that
                    // {"a":1,"texte":"é"} comes back as a nested object under "echo", not as a
                    // quoted string.
                    r.resoudre(json{{"valeur", 42}, {"echo", json::parse(args)}}.dump());
                }).detach();
            } else if (i.commande == "refusee") {
                r.rejeter("Non, merci.");
            } else if (i.commande == "rapport") {
                auto rapport = json::parse(i.arguments);
                rapports.noter(rapport);
                // The page awaits listen before it sends this report, so the listener is in place
                // and the event cannot be missed. The "evenement" report that follows fails this
                // condition, so the event is emitted once and there is no loop.
                if (rapport["quoi"] == "invoke") {
                    (void)coquille->emettre("essai-evt", R"({"x":"é\u2028y","n":[1,2]})");
                }
                // The answer is itself JSON text; "null" resolves the page's promise with no
                // value.
                r.resoudre("null");
            } else {
                r.rejeter("inconnue");
            }
        },
        controle_pour("https://site.essai"));

    auto issue = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            plateforme::ReglagesFenetre r;
            r.etiquette = "envois";
            r.page = plateforme::Page::interne("page.html");
            r.titre = "Essai";
            // The size is given in the order width, height.
            r.taille = plateforme::Taille{520, 620};
            return coquille->creer_fenetre(r);
        },
        [&] { return rapports.complet(); }, LIMITE);
    ASSERT_TRUE(issue.a_temps) << "manquent : "
                               << fmt::format("{}", fmt::join(rapports.manquants(), ", "));
    EXPECT_EQ(issue.fin.code, 0);

    auto r = *rapports.premier("invoke");
    EXPECT_EQ(r["r1"], json::parse(R"({"valeur":42,"echo":{"a":1,"texte":"é"}})"));
    // JSON.stringify leaves out undefined members, so a missing e1 means that the first call
    // raised nothing.
    EXPECT_FALSE(r.contains("e1"));
    // Rejections are plain texts: the command's own, and the rules' for an operation the page
    // global does not carry.
    EXPECT_EQ(r["e2"], "Non, merci.");
    // The page sends e2 as it caught it, without String(), so that an Error object in place of a
    // text would show here.
    EXPECT_EQ(r["genre_e2"], "string");
    EXPECT_EQ(r["e3"], "Command application:version not found");
    EXPECT_EQ((*rapports.premier("evenement"))["charge"],
              json::parse(R"({"x":"é\u2028y","n":[1,2]})"));

    // The same lock as in the handler, held while the list is read.
    std::lock_guard v(m);
    ASSERT_FALSE(invocations.empty());
    // The first invocation is "essai", as the page awaits each call before the next. It carries
    // the window's label and the full address under which the shell serves the page.
    EXPECT_EQ(invocations.front().fenetre, "envois");
    EXPECT_EQ(invocations.front().adresse_page, "velk-interface://localhost/page.html");
    // Listening is the shell's own business: it never reaches the program's commands.
    for (const auto& i : invocations) {
        // A colon marks the shell's own operations, such as the "application:version" that the
        // page tried; none may appear among the recorded commands.
        EXPECT_EQ(i.commande.find(':'), std::string::npos) << i.commande;
    }
}

// --- The site's page and the bridge -----------------------------------------------------------

struct Pont {
    // Guards requetes. The other members are set before the loop starts and are only read after
    // that.
    std::mutex m;
    std::vector<RequeteSchema> requetes;
    // Compared whole with the Origin header, so scheme, host and port must all be equal.
    std::string origine_site;
    // Borrowed, and used without a null check: it must be set before the first "/rapport" request
    // and outlive the run.
    Rapports* rapports = nullptr;
    // Optional: it is called after a report has been noted and answered, and skipped when empty.
    std::function<void(const json&)> apres_rapport;

    // Names the one origin allowed instead of "*". Vary tells caches that the answer depends on
    // the Origin header, and no-store keeps it out of them altogether.
    static ReponseSchema json_cors(int statut, std::string corps, const std::string& origine) {
        ReponseSchema r{statut, {}, std::move(corps)};
        r.entetes.push_back({"Content-Type", "application/json; charset=utf-8"});
        r.entetes.push_back({"Access-Control-Allow-Origin", origine});
        r.entetes.push_back({"Vary", "Origin"});
        r.entetes.push_back({"Cache-Control", "no-store"});
        return r;
    }

    // As the bridge does: the site's origin only, refused without CORS headers otherwise.
    void traiter(RequeteSchema q, plateforme::Repondeur rep) {
        {
            // Recorded before any check, so that refused requests can also be examined once the
            // run is over.
            std::lock_guard v(m);
            requetes.push_back(q);
        }
        const auto* origine = q.entete("Origin");
        // "/peint" is answered with an empty 204 before the origin is looked at, so it is the one
        // address that needs no Origin header.
        const bool peint = q.adresse.ends_with("/peint");
        if (peint) {
            rep.repondre({204, {}, {}});
            return;
        }
        // A missing Origin counts as a foreign one. Without CORS headers on the 403, the page's
        // fetch fails with a TypeError and it learns neither the status nor the text.
        if (origine == nullptr || *origine != origine_site) {
            rep.repondre({403,
                          {{"Content-Type", "application/json"}},
                          R"({"erreur":"Le pont VELK n'est offert qu'à 127.0.0.1."})"});
            return;
        }
        if (q.adresse.ends_with("/rapport")) {
            auto rapport = json::parse(q.corps);
            rapports->noter(rapport);
            // The page gets its answer before apres_rapport runs, so what that function sets off
            // comes second.
            rep.repondre(json_cors(200, "{}", *origine));
            if (apres_rapport) {
                apres_rapport(rapport);
            }
            return;
        }
        if (q.adresse.ends_with("/etat")) {
            // Answered from another thread, some time later.
            std::thread([rep, o = *origine, corps = q.corps] {
                // q ends with the call, so the thread holds its own copies of the origin and the
                // body. The delay lets traiter return first, so the answer has to work after the
                // handler is over.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                rep.repondre(
                    json_cors(200, json{{"etat", "pret"}, {"recu", json::parse(corps)}}.dump(), o));
            }).detach();
            return;
        }
        // An allowed origin asking for an unknown address gets a 404 it can read, unlike the 403
        // above, because json_cors adds the headers.
        rep.repondre(
            json_cors(404, R"({"erreur":"Le pont VELK ne connaît pas cette demande."})", *origine));
    }

    // Returns a copy taken under the lock, so the caller can walk through it without holding up
    // traiter.
    std::vector<RequeteSchema> copie() {
        std::lock_guard v(m);
        return requetes;
    }
};

// Put into the page as a format argument, not as part of the format text, so its braces stay
// single while those of page_site are doubled.
constexpr const char* SCRIPT_RAPPORT = R"(
const pont = "velk-bureau://localhost/";
const rapporter = (x) => fetch(pont + "rapport", {method: "POST",
  headers: {"Content-Type": "application/json"}, body: JSON.stringify(x)});
)";

// Nothing starts until the frame, loaded from the other origin, posts its result; messages without
// "autre" are ignored. The page then tries a command, a listener and a read of the bridge, and
// reports all three along with the frame's result. The click on the outside link comes last, after
// the report has been answered, so that a navigation cannot cut the report short.
std::string page_site(const std::string& autre) {
    return fmt::format(R"(<!doctype html><html><head><meta charset="utf-8"><title>Site</title>
<style>body {{ background: #16130f; color: #e8743b; font: 48px sans-serif; }}</style></head>
<body><h1>Site d'essai VELK</h1><a id="dehors" href="{0}/dehors.html">dehors</a>

<script>{1}
window.addEventListener("message", async (m) => {{
  if (!m.data || m.data.autre === undefined) return;
  const C = window.__VELK_COQUILLE__;
  let refus; try {{ await C.invoke("essai", {{}}); refus = "accepté"; }} catch (e) {{ refus = String(e); }}
  let ecoute; try {{ await C.listen("site-evt", (ev) => rapporter({{quoi: "evenement-site", charge: ev.payload}})); ecoute = "ok"; }}
  catch (e) {{ ecoute = String(e); }}
  let lu; try {{
    const r = await fetch(pont + "etat", {{method: "POST", headers: {{"Content-Type": "application/json"}},
      body: JSON.stringify({{projet: "p1", texte: "é"}})}});
    lu = {{statut: r.status, type: r.headers.get("content-type"), corps: await r.json()}};
  }} catch (e) {{ lu = String(e); }}
  await rapporter({{quoi: "site", lu, refus, ecoute, autre: m.data.autre}});
  document.getElementById("dehors").click();
}});
</script><iframe src="{0}/autre.html" width="300" height="80"></iframe></body></html>)",
                       autre, SCRIPT_RAPPORT);
}

// Tries the bridge from a foreign origin, once with a JSON body and once with a Blob. The outcome
// of the first is posted to the parent page, because this page has no way to report by itself. The
// second failure is swallowed, and the message is sent only after it, so both requests are over by
// the time the site goes on.
constexpr const char* PAGE_AUTRE = R"(<!doctype html><html><body>autre<script>
(async () => {
  let r;
  try {
    const rep = await fetch("velk-bureau://localhost/etat", {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify({depuis: "autre"})});
    r = "lu " + rep.status;
  } catch (e) { r = "refus " + e.name; }
  // A Blob body would take a careless program down inside the web engine.
  try { await fetch("velk-bureau://localhost/etat", {method: "POST", body: new Blob(["abc"])}); }
  catch (e) {}
  parent.postMessage({autre: r}, "*");
})();
</script></body></html>)";

// The window shows the site, which frames a page of another origin. Both call the same bridge: the
// site must read its answers, the frame must read nothing, and the link to the other origin must
// be stopped by the navigation handler.
TEST(CoquilleGtk, LeSiteLitLePontEtLesAutresOriginesNeLisentRien) {
    soutien::DossierTemporaire dossier;
    soutien::ServeurEssai site;
    soutien::ServeurEssai autre; // same host, another port: another origin
    const auto origine_site = site.adresse();
    site.repondre("GET", "/app/projects", 200, page_site(autre.adresse()),
                  {{"Content-Type", "text/html; charset=utf-8"}});
    autre.repondre("GET", "/autre.html", 200, PAGE_AUTRE,
                   {{"Content-Type", "text/html; charset=utf-8"}});

    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    // The three reports come by different ways: "site" and "evenement-site" through the bridge,
    // "navigation" from the window's navigation handler.
    Rapports rapports({"site", "navigation", "evenement-site"});
    Pont pont;
    pont.origine_site = origine_site;
    pont.rapports = &rapports;
    // Once the page listens, an event for it.
    pont.apres_rapport = [&](const json& r) {
        // Only the "site" report sets off the event. Its own "evenement-site" report passes here
        // too and must not emit another.
        if (r["quoi"] == "site") {
            (void)coquille->emettre("site-evt", R"({"bonjour":"site"})");
        }
    };
    // Bodies and answers are moved on to pont, which lives until after the run.
    coquille->sur_schema("velk-bureau", [&](RequeteSchema q, plateforme::Repondeur r) {
        pont.traiter(std::move(q), std::move(r));
    });
    // Resolves whatever it receives, so if the access rules let the site's command through, the
    // page would report "accepté" and the check on "refus" would fail.
    coquille->sur_commande(
        [](plateforme::Invocation, plateforme::RepondeurCommande r) { r.resoudre("\"atteinte\""); },
        controle_pour(origine_site));
    std::vector<std::string> navigations;
    // Set by the first capture, because the watcher below may be called again.
    std::atomic<bool> capture{false};

    auto issue = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            plateforme::ReglagesFenetre r;
            r.etiquette = "principale";
            r.page = plateforme::Page::externe(origine_site + "/app/projects");
            r.titre = "VELK";
            r.taille = plateforme::Taille{1280, 820};
            r.fond = plateforme::Couleur{11, 10, 8, 255};
            // The checks below look only at how the agent sent to the bridge ends.
            r.agent_utilisateur = "Essai VELKDesktop/1.6.12";
            r.sur_navigation = [&](const std::string& adresse) {
                navigations.push_back(adresse);
                // Returning false keeps the window on the site; the address is noted first, as
                // proof that the click came this far. Other addresses are let through, the site's
                // own among them.
                if (adresse.ends_with("/dehors.html")) {
                    rapports.noter(json{{"quoi", "navigation"}, {"adresse", adresse}});
                    return false;
                }
                return true;
            };
            return coquille->creer_fenetre(r);
        },
        [&] {
            // The order matters: exchange is reached only once the reports are complete, so the
            // flag is not used up by an earlier call.
            if (rapports.complet() && !capture.exchange(true)) {
                // The page is up and has answered: the window as the user sees it.
                EXPECT_TRUE(capturer_peinte("coquille-site.png"));
            }
            return rapports.complet();
        },
        LIMITE);
    ASSERT_TRUE(issue.a_temps) << "manquent : "
                               << fmt::format("{}", fmt::join(rapports.manquants(), ", "));

    const auto s = *rapports.premier("site");
    EXPECT_EQ(s["lu"]["statut"], 200);
    // The exact type set by json_cors, which shows that the headers reach the page as well as the
    // body.
    EXPECT_EQ(s["lu"]["type"], "application/json; charset=utf-8");
    EXPECT_EQ(s["lu"]["corps"],
              json::parse(R"({"etat":"pret","recu":{"projet":"p1","texte":"é"}})"));
    EXPECT_EQ(s["refus"], "Command essai not allowed by ACL");
    // The rules tell listening from commands: the site may receive events although its command was
    // refused just above.
    EXPECT_EQ(s["ecoute"], "ok");
    // A TypeError, and not "lu 403": the frame could not even read the status.
    EXPECT_EQ(s["autre"], "refus TypeError");
    EXPECT_EQ((*rapports.premier("evenement-site"))["charge"],
              json::parse(R"({"bonjour":"site"})"));
    EXPECT_EQ((*rapports.premier("navigation"))["adresse"], autre.adresse("/dehors.html"));

    // The other origin's requests reached the bridge without their bodies: never read.
    int autres = 0;
    for (const auto& q : pont.copie()) {
        const auto* o = q.entete("Origin");
        // The other server differs from the site by its port alone, which is enough to make its
        // Origin different.
        if (o != nullptr && *o == autre.adresse()) {
            ++autres;
            EXPECT_TRUE(q.corps.empty()) << q.adresse;
            // A request made inside a frame carries the label of the window that holds the frame.
            EXPECT_EQ(q.fenetre, "principale");
        }
        if (o != nullptr && *o == origine_site && q.adresse.ends_with("/etat")) {
            // The site's own body arrives whole, accents included, while the frame's were checked
            // to be empty.
            EXPECT_EQ(json::parse(q.corps), json::parse(R"({"projet":"p1","texte":"é"})"));
            const auto* agent = q.entete("User-Agent");
            ASSERT_NE(agent, nullptr);
            EXPECT_TRUE(agent->ends_with("VELKDesktop/1.6.12"));
        }
    }
    // One for each fetch in PAGE_AUTRE. The count also proves that the checks on empty bodies did
    // run.
    EXPECT_EQ(autres, 2);
}

// --- Addresses that are not the bridge's ---------------------------------------------------

TEST(CoquilleGtk, LeSchemaNeRepondQuALHoteLocalhost) {
    soutien::DossierTemporaire dossier;
    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    Rapports rapports({"fin"});
    // The addresses that reach the handler; what the shell refuses by itself must not appear here.
    std::vector<std::string> vues;
    std::mutex m;
    coquille->sur_ressources([](std::string_view chemin) -> std::optional<plateforme::Ressource> {
        if (chemin != "/hotes.html") {
            return std::nullopt;
        }
        return html(R"(<!doctype html><html><body><script>
(async () => {
  const essayer = async (a) => { try { const r = await fetch(a); return r.status; } catch (e) { return String(e.name); } };
  const ici = await essayer("velk-bureau://localhost/x");
  const ailleurs = await essayer("velk-bureau://ailleurs/x");
  window.__VELK_COQUILLE__.invoke("rapport", {quoi: "fin", ici, ailleurs});
})();
</script></body></html>)");
    });
    // Answers any address with 200, so a refusal seen by the page can come only from the shell.
    coquille->sur_schema("velk-bureau", [&](RequeteSchema q, plateforme::Repondeur r) {
        {
            std::lock_guard v(m);
            vues.push_back(q.adresse);
        }
        // Open to any origin, so that the page can read the status of the request to localhost.
        r.repondre({200, {{"Access-Control-Allow-Origin", "*"}}, "ok"});
    });
    coquille->sur_commande(
        [&](plateforme::Invocation i, plateforme::RepondeurCommande r) {
            // The page sends a single command, so its name is not looked at.
            rapports.noter(json::parse(i.arguments));
            r.resoudre("null");
        },
        controle_pour("https://site.essai"));
    auto issue = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            plateforme::ReglagesFenetre r;
            r.etiquette = "envois";
            r.page = plateforme::Page::interne("hotes.html");
            return coquille->creer_fenetre(r);
        },
        [&] { return rapports.complet(); }, LIMITE);
    ASSERT_TRUE(issue.a_temps);
    const auto f = *rapports.premier("fin");
    EXPECT_EQ(f["ici"], 200);
    // Refused by the shell, without the headers that would let the page read the refusal.
    EXPECT_EQ(f["ailleurs"], "TypeError");
    std::lock_guard v(m);
    // Exactly one address: the request to "ailleurs" was stopped before the handler, not answered
    // by it.
    EXPECT_EQ(vues, std::vector<std::string>{"velk-bureau://localhost/x"});
}

// A load that ends cancelled (here the bridge's handler lets the request go unanswered) leaves
// the page shown as it was, not an error page in its place.
TEST(CoquilleGtk, UnChargementAnnuleLaissePageEnPlace) {
    soutien::DossierTemporaire dossier;
    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    Rapports rapports({"prete"});
    // Tells the watcher that the navigation did reach the scheme's handler.
    std::atomic<bool> demandee{false};
    coquille->sur_ressources([](std::string_view chemin) -> std::optional<plateforme::Ressource> {
        if (chemin != "/page.html") {
            return std::nullopt;
        }
        return html(R"(<!doctype html><html><body><p id="m">saisie en cours</p><script>
window.__VELK_COQUILLE__.invoke("rapport", {quoi: "prete"});
</script></body></html>)");
    });
    coquille->sur_schema("velk-bureau", [&](RequeteSchema, plateforme::Repondeur) {
        demandee.store(true); // the last copy of the answer goes away unanswered
    });
    coquille->sur_commande(
        [&](plateforme::Invocation i, plateforme::RepondeurCommande r) {
            rapports.noter(json::parse(i.arguments));
            r.resoudre("null");
        },
        controle_pour("https://site.essai"));
    const std::string page = "velk-interface://localhost/page.html";
    // The watcher is called repeatedly, and this keeps it from starting the navigation more than
    // once. Its calls go through stages: wait for the page's report, navigate, wait for the
    // handler, then look at what the window shows.
    bool partie = false;
    std::string adresse;
    std::string texte;
    auto issue = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            plateforme::ReglagesFenetre r;
            r.etiquette = "principale";
            r.page = plateforme::Page::interne("page.html");
            return coquille->creer_fenetre(r);
        },
        [&] {
            if (!rapports.complet()) {
                return false;
            }
            if (!partie) {
                partie = true;
                (void)coquille->naviguer("principale", "velk-bureau://localhost/silence");
                return false;
            }
            // Until the handler has been called, the window may still show its first address, and
            // the test below would take that for a return to the page.
            if (!demandee.load()) {
                return false;
            }
            // Over once the view is back on its page, or shows the failed address instead.
            adresse = coquille->adresse_courante("principale").value_or("");
            auto r = plateforme::attendre_script(*coquille, "principale",
                                                 "document.body ? document.body.textContent : ''");
            // A script that fails gives an empty text, not the end of the run.
            texte = r ? *r : "";
            // Either outcome ends the run, so a failure shows up at once in the checks below and
            // not as a timeout.
            return adresse == page || texte.contains("sans réponse");
        },
        LIMITE);
    ASSERT_TRUE(issue.a_temps) << adresse << " " << texte;
    EXPECT_EQ(adresse, page);
    // The text of the first page proves that its content is there, not just its address.
    EXPECT_TRUE(texte.contains("saisie en cours")) << texte;
}

// --- Cookies ----------------------------------------------------------------------------------

TEST(CoquilleGtk, LesCookiesSontGardesDUnLancementALAutre) {
    // Shared by both runs: the second shell finds the cookies because it is given the same data
    // folder.
    soutien::DossierTemporaire dossier;
    // Serves the same page for any path; a window is needed to reach the cookies, its content is
    // not.
    const auto page = [](std::string_view) -> std::optional<plateforme::Ressource> {
        return html("<!doctype html><html><body>cookies</body></html>");
    };
    const auto fenetre = [] {
        plateforme::ReglagesFenetre r;
        r.etiquette = "principale";
        r.page = plateforme::Page::interne("vide.html");
        return r;
    };
    {
        // The block destroys this shell before the second one is created on the same folder.
        auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
        coquille->sur_ressources(page);
        std::atomic<int> poses{0};
        // Two levels: the optional says whether the answer has come, the Resultat inside says
        // whether the read succeeded.
        std::optional<Resultat<std::vector<plateforme::Cookie>>> lus;
        std::mutex m;
        auto issue = tourner(
            *coquille,
            [&]() -> Resultat<void> {
                if (auto r = coquille->creer_fenetre(fenetre()); !r) {
                    return r;
                }
                // Despite its name, "session" is the cookie meant to last, since it has an
                // expiration. The accent in its value checks that non-ASCII text survives the
                // store.
                plateforme::Cookie garde{"session", "jeton é", "app.velk.test",   "/", 4102444800,
                                         true,      true,      std::string("Lax")};
                // No expiration, which makes this one end with the browser session. The leading
                // dot opens it to the subdomains of velk.test, so it also applies to the address
                // read below.
                plateforme::Cookie passager{"passage",    "1",   ".velk.test", "/",
                                            std::nullopt, false, false,        std::nullopt};
                for (auto c : {garde, passager}) {
                    coquille->poser_cookie("principale", c, [&](Resultat<void> r) {
                        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
                        // The two cookies may be set in either order. Whichever callback comes
                        // second brings the counter to 2 and starts the read, which therefore
                        // happens once and sees both.
                        if (++poses == 2) {
                            coquille->lire_cookies(
                                "principale", "https://app.velk.test/x",
                                [&](Resultat<std::vector<plateforme::Cookie>> l) {
                                    std::lock_guard v(m);
                                    lus = std::move(l);
                                });
                        }
                    });
                }
                // Returned before the callbacks have necessarily run; what they capture lives in
                // the enclosing block, beyond this function.
                return {};
            },
            [&] {
                std::lock_guard v(m);
                return lus.has_value();
            },
            LIMITE);
        ASSERT_TRUE(issue.a_temps);
        ASSERT_TRUE(lus->has_value()) << lus->error();
        ASSERT_EQ((*lus)->size(), 2U);
        // The first star opens the optional, the second the Resultat, both checked above. The
        // cookies are told apart by name, as their order is not fixed.
        for (const auto& c : **lus) {
            if (c.nom == "session") {
                EXPECT_EQ(c.valeur, "jeton é");
                EXPECT_EQ(c.domaine, "app.velk.test");
                EXPECT_TRUE(c.securise);
                EXPECT_TRUE(c.http_seulement);
                EXPECT_EQ(c.expiration, 4102444800);
                EXPECT_EQ(c.same_site, "Lax");
            } else {
                EXPECT_EQ(c.nom, "passage");
                // The leading dot is kept, while "app.velk.test" came back without one.
                EXPECT_EQ(c.domaine, ".velk.test");
                EXPECT_FALSE(c.expiration.has_value());
            }
        }
        // The store lives in the program's data folder.
        EXPECT_TRUE(std::filesystem::exists(dossier / "donnees/vue-web/cookies.sqlite"));
    }
    {
        // The next run finds the lasting cookie; the session cookie is gone, as in a browser.
        auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
        coquille->sur_ressources(page);
        std::optional<Resultat<std::vector<plateforme::Cookie>>> lus;
        std::mutex m;
        auto issue = tourner(
            *coquille,
            [&]() -> Resultat<void> {
                if (auto r = coquille->creer_fenetre(fenetre()); !r) {
                    return r;
                }
                // No address is given this time, so the absence of "passage" cannot be put down to
                // a filter on the address.
                coquille->lire_cookies("principale", std::nullopt,
                                       [&](Resultat<std::vector<plateforme::Cookie>> l) {
                                           std::lock_guard v(m);
                                           lus = std::move(l);
                                       });
                return {};
            },
            [&] {
                std::lock_guard v(m);
                return lus.has_value();
            },
            LIMITE);
        ASSERT_TRUE(issue.a_temps);
        ASSERT_TRUE(lus->has_value());
        // "passage" had no expiration and ended with the first run, so one cookie is left of the
        // two.
        ASSERT_EQ((*lus)->size(), 1U);
        EXPECT_EQ((*lus)->front().nom, "session");
    }
}

// --- Windows and the tray ---------------------------------------------------------------------

TEST(CoquilleGtk, FenetresEtBarreSuiventCeQuOnLeurDemande) {
    soutien::DossierTemporaire dossier;
    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    coquille->sur_ressources([](std::string_view) -> std::optional<plateforme::Ressource> {
        return html("<!doctype html><html><body>fenêtre</body></html>");
    });
    std::vector<std::string> menus;
    std::vector<plateforme::GenreEvenementFenetre> evenements;
    // Set on the loop and read by the watcher, hence atomic.
    std::atomic<bool> fini{false};
    auto issue = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            plateforme::ReglagesFenetre r;
            r.etiquette = "envois";
            r.page = plateforme::Page::interne("f.html");
            r.taille = plateforme::Taille{520, 620};
            // Asks the shell to remember the window's state, which is read back from its file at
            // the end.
            r.garder_etat = true;
            EXPECT_TRUE(coquille->creer_fenetre(r).has_value());
            EXPECT_FALSE(coquille->creer_fenetre(r).has_value()); // one window per label
            EXPECT_TRUE(coquille->fenetre_existe("envois"));
            // Comparing with a Resultat checks both that the call succeeded and the value it gave.
            EXPECT_EQ(coquille->est_visible("envois"), Resultat<bool>(true));
            EXPECT_TRUE(coquille->cacher("envois").has_value());
            EXPECT_EQ(coquille->est_visible("envois"), Resultat<bool>(false));
            EXPECT_TRUE(coquille->montrer("envois").has_value());
            EXPECT_EQ(coquille->est_visible("envois"), Resultat<bool>(true));
            // An unknown label is reported as an error, not ignored.
            EXPECT_FALSE(coquille->montrer("absente").has_value());

            // A close the handlers refuse keeps the window; one they let go destroys it.
            bool refuser = true;
            (void)coquille->sur_evenement_fenetre("envois", [&](plateforme::EvenementFenetre& e) {
                // Focus changes depend on the display and are left out, so that they do not
                // disturb the count of events.
                if (e.genre == plateforme::GenreEvenementFenetre::focus) {
                    return;
                }
                evenements.push_back(e.genre);
                if (e.genre == plateforme::GenreEvenementFenetre::fermeture_demandee) {
                    e.refuser_fermeture = refuser;
                }
            });
            // The call succeeds although the handler refuses: success means that the close was
            // requested, not that the window is gone.
            EXPECT_TRUE(coquille->fermer("envois").has_value());
            EXPECT_TRUE(coquille->fenetre_existe("envois"));

            plateforme::ReglagesBarre b;
            b.id = "velk";
            b.titre = "VELK";
            b.menu = {
                plateforme::EntreeMenu::element("ouvrir", "Ouvrir VELK"),
                plateforme::EntreeMenu::separateur(),
                plateforme::EntreeMenu::case_a_cocher("rendus-feu", "Rendus automatiques", false),
                plateforme::EntreeMenu::element("rendus", "Rendus…")};
            // Hides the last entry, "rendus". Its text is still changed below, so an entry can be
            // modified while it is not shown.
            b.menu.back().visible = false;
            b.sur_menu = [&](const std::string& id) { menus.push_back(id); };
            EXPECT_TRUE(coquille->creer_barre(b).has_value());
            EXPECT_TRUE(coquille->barre_existe("velk"));
            // Each change fills in a single field: the check mark here, the text in the next one.
            plateforme::ModificationEntree coche;
            coche.coche = true;
            EXPECT_TRUE(coquille->modifier_entree("velk", "rendus-feu", coche).has_value());
            plateforme::ModificationEntree texte;
            texte.texte = "Rendus : 2";
            EXPECT_TRUE(coquille->modifier_entree("velk", "rendus", texte).has_value());
            // The change that just worked on "rendus" fails on an unknown id.
            EXPECT_FALSE(coquille->modifier_entree("velk", "absente", texte).has_value());
            EXPECT_TRUE(coquille->regler_titre_barre("velk", "VELK · 2").has_value());

            refuser = false;
            coquille->executer_sur_boucle([&] {
                EXPECT_TRUE(coquille->fermer("envois").has_value());
                fini = true;
            });
            return {};
        },
        [&] { return fini.load(); }, LIMITE);
    // The loop ends by itself once the last window goes, maybe before the watcher sees `fini`.
    ASSERT_TRUE(issue.a_temps || fini.load());
    // The last window gone, the shell asks to end with 0.
    EXPECT_EQ(issue.fin.code, 0);
    EXPECT_FALSE(coquille->fenetre_existe("envois"));
    // A check set by the program is no menu choice.
    EXPECT_TRUE(menus.empty());
    ASSERT_EQ(evenements.size(), 3U);
    EXPECT_EQ(evenements.back(), plateforme::GenreEvenementFenetre::detruite);
    // Its size was kept for the next time.
    auto etats = plateforme::lire_etats_fenetres(dossier / "donnees/.window-state.json");
    ASSERT_TRUE(etats.contains("envois"));
    // The width given at creation, as nothing in the run resizes the window.
    EXPECT_EQ(etats["envois"].largeur, 520);
}

} // namespace
} // namespace velk
