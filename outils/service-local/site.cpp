/*
 * Answers requests for the site's pages, its small JSON API and its sign-in endpoints. route_site
 * and route_authentification pick a handler by path and return false when nothing matches. The
 * signed-in pages built here start with session_de_page, which reads the session cookies, renews
 * them near expiry and gives the identity; the API handlers that need a user call exiger_identite
 * instead. Handlers work on the database inside a Transaction, then reply with JSON or with HTML
 * wrapped by page(). Transactions that write here are committed with valider() before the reply,
 * so a client is not told of a change that was not stored.
 */
#include "site.hpp"
#include "temps_reel.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <httplib.h>

#include "base.hpp"
#include "comptes.hpp"
#include "http.hpp"
#include "metier.hpp"
#include "non_montes.hpp"
#include "outils.hpp"
#include "service.hpp"
#include "site_logiciels.hpp"
#include "site_projet.hpp"
#include "stockage.hpp"

namespace velk::service_local {

namespace {

using json = nlohmann::json;

// The duration lire_fichier passes to adresse_signee for the download address it returns.
constexpr std::int64_t DUREE_LECTURE = 3600;
// A page load renews the session when its token has less than this left, as the site's own
// middleware does; the program reloads the page when 90 s or less remain.
constexpr std::int64_t RENOUVELER_SOUS = 120;

} // namespace

// Wraps a body in the shell shared by the pages. The title is escaped here but the body is
// inserted as it stands, so a caller must escape each piece of data before it goes into contenu.
// The script in the head runs before the body is parsed, so the class bureau is already on the
// root element when the sections marked data-hors-bureau appear.
std::string page(const std::string& titre, const std::string& contenu) {
    // The template is a fmt format string: a literal CSS brace is written twice and comes out
    // once, while a lone {} is a slot. The two slots take the title, then the body. fmt does not
    // look for slots in the text it inserts, so braces in contenu, such as those of the page
    // scripts, need no doubling.
    return fmt::format(R"(<!doctype html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{}</title>
<script src="/_next/static/chunks/app-config.js" defer></script>
<style>
body {{ font-family: system-ui, sans-serif; background: #0f0d0b; color: #f3ede6; margin: 0; }}
main {{ max-width: 42rem; margin: 3rem auto; padding: 0 1.5rem; }}
h1 {{ font-weight: 600; }}
a {{ color: #e8743b; }}
form {{ display: grid; gap: .75rem; max-width: 22rem; }}
input, button {{ font: inherit; padding: .6rem .8rem; border-radius: .4rem; border: 1px solid #3a322a; }}
input {{ background: #16130f; color: inherit; }}
button {{ background: #e8743b; color: #140e0a; border: none; font-weight: 600; cursor: pointer; }}
.erreur {{ color: #ff9b8a; }}
table {{ border-collapse: collapse; width: 100%; }}
td, th {{ text-align: left; padding: .4rem .6rem; border-bottom: 1px solid #2a241e; }}
.actions, #offres {{ display: inline-flex; flex-wrap: wrap; gap: .5rem; }}
html.bureau [data-hors-bureau] {{ display: none; }}
</style>
<script>
// In the desktop window (its user agent ends with "VELKDesktop/<version>") the site leaves out
// the sections that make no sense there.
if (/ VELKDesktop\//.test(navigator.userAgent)) document.documentElement.classList.add("bureau");
</script>
</head>
<body><main>
{}
</main></body>
</html>
)",
                       echapper_html(titre), contenu);
}

namespace {

// Decides where to go after sign-in from an address the request carried. "/app/set" is kept.
// "//host" and "/\host" are turned down on their second character, since browsers read both as the
// start of a host. An empty string and a lone "/" fail the length test, which also makes
// demande[1] valid to read.
std::string chemin_suivant(const std::string& demande) {
    // Only a path of this site: an absolute address or "//host" would send the user elsewhere.
    if (demande.size() > 1 && demande[0] == '/' && demande[1] != '/' && demande[1] != '\\')
        return demande;
    return "/app/projects";
}

// Adds one Set-Cookie header per cookie. httplib keeps headers in a multimap, so emplace leaves
// the earlier ones in place; cookies cannot be joined into one comma-separated header the way many
// other headers can.
void poser_cookies(httplib::Response& res, const std::vector<std::string>& cookies) {
    for (const auto& c : cookies)
        res.headers.emplace("Set-Cookie", c);
}

} // namespace

// Finds who is asking for a page from the session cookies, and renews the session on the way. An
// empty result means not signed in; callers test identite. It may add Set-Cookie headers to res,
// so the caller must answer with that same response, even for a redirect, or the browser would
// keep its old tokens after a renewal.
SessionPage session_de_page(Service& s, const httplib::Request& req, httplib::Response& res) {
    const auto session = session_des_cookies(s, req);
    if (!session)
        return {};
    const auto jeton = session->value("access_token", "");
    const auto rafraichissement = session->value("refresh_token", "");
    auto identite = verifier_jeton_utilisateur(s, jeton);
    if (identite) {
        // A missing expires_at reads as 0, which makes the time left negative and leads to a
        // renewal. With 300 s left the token is used as it is; with exactly 120 s left the test
        // fails and the code goes on to rafraichir, although the token still verifies.
        const auto exp = session->value("expires_at", std::int64_t{0});
        if (exp - maintenant_unix() > RENOUVELER_SOUS)
            return {*identite};
    } else if (identite.error() != RefusAcces::expire) {
        // Refused for a reason other than expiry: no refresh is tried, and the cookies are cleared
        // so that the browser stops sending them.
        poser_cookies(res, cookies_effaces(s, req));
        return {};
    }
    // Reached in two cases, a valid token near its end and an expired one. When rafraichir gives
    // nothing the session is over, even if the old access token had some seconds left.
    const auto nouvelle = rafraichir(s, rafraichissement);
    if (!nouvelle) {
        poser_cookies(res, cookies_effaces(s, req));
        return {};
    }
    poser_cookies(res, cookies_de_session(s, nouvelle->json, req));
    // The identity is read from the new token rather than carried over, since the expired case has
    // none to carry. value() counts on a token just issued passing the check: there is no branch
    // for a refusal.
    return {verifier_jeton_utilisateur(s, nouvelle->jeton).value()};
}

namespace {

// The sign-in form; after a refusal it keeps the address the user typed.
std::string formulaire_connexion(const std::string& action, const std::string& erreur,
                                 const std::vector<std::pair<std::string, std::string>>& caches,
                                 const std::string& email = {}) {
    // Hidden fields carry data such as suite or redirect_to through the sign-in and come back in
    // the POST beside the credentials. Names and values are escaped for the attributes they sit
    // in.
    std::string champs;
    for (const auto& [nom, valeur] : caches)
        champs += fmt::format(R"(<input type="hidden" name="{}" value="{}">)", echapper_html(nom),
                              echapper_html(valeur));
    // An empty erreur fills its slot with an empty string, so no error paragraph appears. The
    // typed address is echoed from the request after a refusal and therefore must be escaped; the
    // password is not put back.
    return fmt::format(R"(<h1>Connexion à VELK</h1>
{}
<form method="post" action="{}">
{}
<label>Adresse e-mail <input type="email" name="email" value="{}" autocomplete="username" required></label>
<label>Mot de passe <input type="password" name="mot_de_passe" autocomplete="current-password" required></label>
<button type="submit">Se connecter</button>
</form>)",
                       erreur.empty() ? ""
                                      : R"(<p class="erreur">)" + echapper_html(erreur) + "</p>",
                       echapper_html(action), champs, echapper_html(email));
}

} // namespace

// Returns the first value sent under cle. A field that was not sent and one sent empty both give
// an empty string, so callers cannot tell them apart; if a name is repeated, the later values are
// ignored.
std::string valeur_formulaire(const std::vector<std::pair<std::string, std::string>>& paires,
                              const std::string& cle) {
    for (const auto& [k, v] : paires)
        if (k == cle)
            return v;
    return {};
}

namespace {

// The sign-in page of the site: the form, then the way to sign in through the browser.
std::string page_de_connexion(Service& s, const std::string& erreur, const std::string& suite,
                              const std::string& email) {
    // The link asks the authorize route to send its code to the velk-bureau: scheme, one of the
    // two kinds of address retour_autorise accepts. The target is percent-encoded because it is a
    // value inside a query string.
    const auto lien = fmt::format("{}/auth/v1/authorize?provider=velk&redirect_to={}",
                                  s.origine_base(), pourcent_encoder("velk-bureau://auth"));
    // The whole link is escaped once more for the href attribute, where its & has to be written as
    // an entity; the browser undoes this before following it. suite goes into a hidden field so
    // that the page first asked for survives the sign-in.
    return page("Connexion — VELK",
                formulaire_connexion("/login", erreur, {{"suite", suite}}, email) +
                    fmt::format(R"(<p><a href="{}">Se connecter dans le navigateur</a></p>)",
                                echapper_html(lien)));
}

// The site's own sign-in. GET shows the form, or skips it when a session already holds; POST
// checks the credentials and opens a session. suite travels from the query to the hidden field and
// back in the POST, and passes through chemin_suivant before either redirect.
void page_connexion(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps) {
    if (req.method == "GET") {
        if (session_de_page(s, req, res).identite) {
            rediriger(res, chemin_suivant(req.get_param_value("suite")));
            return;
        }
        // The erreur parameter is how rappel_connexion reports a failed sign-in: it redirects here
        // with its message in the query.
        repondre_html(
            res, 200,
            page_de_connexion(s, req.get_param_value("erreur"), req.get_param_value("suite"), {}));
        return;
    }
    const auto paires = lire_formulaire(lire_corps(corps, 64 * 1024));
    const auto email = valeur_formulaire(paires, "email");
    const auto utilisateur =
        verifier_identifiants(s, email, valeur_formulaire(paires, "mot_de_passe"));
    if (!utilisateur) {
        // The reply does not say which of the two was wrong. suite is handed on again, otherwise a
        // second attempt would lose the page the user first asked for.
        repondre_html(res, 401,
                      page_de_connexion(s, "Adresse ou mot de passe incorrect.",
                                        valeur_formulaire(paires, "suite"), email));
        return;
    }
    // emettre_session works in the transaction it is given, so valider() must come before the
    // cookies are set: otherwise the browser could hold tokens for a session that was not stored.
    Transaction t(s.base());
    const auto session = emettre_session(s, t, *utilisateur);
    t.valider();
    poser_cookies(res, cookies_de_session(s, session.json, req));
    rediriger(res, chemin_suivant(valeur_formulaire(paires, "suite")));
}

// Revokes the refresh token when the cookies hold a session, and clears the cookies in both cases,
// so a visit without a session also ends at /login.
void deconnexion(Service& s, const httplib::Request& req, httplib::Response& res) {
    if (const auto session = session_des_cookies(s, req))
        revoquer(s, session->value("refresh_token", ""));
    poser_cookies(res, cookies_effaces(s, req));
    rediriger(res, "/login");
}

// The upload state the program last reported for the project (columns 5 to 8 of the page's
// row): "12 / 40 fichiers, en cours", "en pause (place_mac)", or "—" without a report.
std::string sur_ce_pc(const Ligne& l) {
    // Column 7 is e.etat, taken through a LEFT JOIN, so it is null for a project without a row in
    // etats_montee. The test has to come before columns 5 and 6 are read as numbers, because they
    // are null in that case too.
    if (est_nul(l[7]))
        return "—";
    auto etat = texte(l[7]);
    // Compared in its stored form, with the underscore. This must stay ahead of the replace below,
    // which would turn "en_pause" into "en pause" and make the test fail.
    if (etat == "en_pause") {
        const auto motif = texte_optionnel(l[8]);
        return motif ? fmt::format("en pause ({})", *motif) : std::string("en pause");
    }
    std::replace(etat.begin(), etat.end(), '_', ' ');
    return fmt::format("{} / {} fichiers, {}", entier(l[5]), entier(l[6]), etat);
}

// Per project, as the real site offers: put it into a project folder (made by name when new;
// empty: out of any folder) and set its release date.
std::string formulaires_rangement(const std::string& slug, const std::string& dossier,
                                  const std::string& sortie) {
    // The slug is percent-encoded as one path segment, then the result is escaped for the
    // attribute. Both forms post to this address, and their hidden action field says which change
    // is asked for.
    const auto action = echapper_html("/app/projects/" + pourcent_encoder(slug));
    // Numbered slots let {0} serve both forms. A date input takes a plain year-month-day value of
    // 4 + 1 + 2 + 1 + 2 = 10 characters, so anything after the tenth is cut off. An empty sortie
    // is fine: substr(0, 10) of an empty string is an empty string, and the field shows no date.
    return fmt::format(
        R"(<form method="post" action="{0}" class="ranger"><input type="hidden" name="action" )"
        R"(value="ranger_dans_dossier"><input type="hidden" name="retour" value="projets">)"
        R"(<input name="dossier" value="{1}" placeholder="Dossier" aria-label="Dossier">)"
        R"(<button type="submit">Mettre dans ce dossier</button></form>)"
        R"(<form method="post" action="{0}" class="sortie"><input type="hidden" name="action" )"
        R"(value="regler_sortie"><input type="hidden" name="retour" value="projets">)"
        R"(<input type="date" name="date" value="{2}" aria-label="Date de sortie">)"
        R"(<button type="submit">Régler la sortie</button></form>)",
        action, echapper_html(dossier), echapper_html(sortie.substr(0, 10)));
}

// Lists the projects the user owns or reaches through an active membership, most recently changed
// first. Without a session, the redirect carries this path in suite, so that page_connexion can
// come back here after the sign-in.
void page_projets(Service& s, const httplib::Request& req, httplib::Response& res) {
    const auto session = session_de_page(s, req, res);
    if (!session.identite) {
        rediriger(res, "/login?suite=" + pourcent_encoder(req.path));
        return;
    }
    std::vector<Ligne> lignes;
    std::vector<std::string> pas_sur_le_site; // the last list each project's files were reported in
    {
        // The columns are read below by position: 0 title, 1 activity, 2 last change, 3 file
        // count, 4 slug, 5 to 8 upload state, 9 and 10 lock, 11 id, 12 folder, 13 release date.
        // One added anywhere but at the end shifts these indexes, those in sur_ce_pc included. The
        // lock's expiry test sits in the ON clause because in WHERE it would drop the projects
        // that have no live lock.
        Transaction t(s.base());
        // A lock counts until it expires, as the lock route itself sees it.
        lignes = t.base().lire(
            "SELECT p.title, o.name, p.updated_at, (SELECT COUNT(*) FROM files AS f WHERE "
            "f.project_id = p.id AND f.deleted_at IS NULL), p.slug, e.fichiers_montes, "
            "e.fichiers_mac, e.etat, e.motif_pause, v.appareil, v.logiciel, p.id, (SELECT d.name "
            "FROM project_folders AS d WHERE d.id = p.folder_id), p.release_date FROM projects "
            "AS p "
            "JOIN organizations AS o ON o.id = p.org_id LEFT JOIN etats_montee AS e ON "
            "e.project_id = p.id AND e.org_id = p.org_id LEFT JOIN verrous AS v ON v.project_id "
            "= p.id AND v.expire > :maintenant WHERE p.deleted_at IS NULL AND (p.owner_id = :uid "
            "OR p.org_id IN (SELECT m.org_id FROM organization_members AS m WHERE m.user_id = "
            ":uid AND m.status = 'active')) ORDER BY p.updated_at DESC, p.id",
            {}, {{"uid", session.identite->utilisateur}, {"maintenant", maintenant_unix()}});
        // Filled in the order of lignes and read back below with the same index i, so the two
        // vectors must keep the same length and order. It runs inside the transaction that read
        // the list.
        for (const auto& l : lignes)
            pas_sur_le_site.push_back(non_montes_du_projet(t.base(), texte(l[11])));
    }
    std::string tableau;
    for (std::size_t i = 0; i < lignes.size(); ++i) {
        const auto& l = lignes[i];
        // The cell stays blank when the device name is empty. A lock held from "Studio" without a
        // software name reads "Ouvert sur Studio dans son logiciel".
        const auto ouvert =
            texte(l[9]).empty()
                ? std::string()
                : fmt::format("Ouvert sur {} dans {}", texte(l[9]),
                              texte(l[10]).empty() ? std::string("son logiciel") : texte(l[10]));
        // The slug is encoded for the URL first and escaped for HTML second, because the browser
        // undoes them in the opposite order. updated_at is cut to its first ten characters to show
        // the day alone. formulaires_rangement returns finished markup whose values it has escaped
        // itself, so its result goes in unescaped.
        tableau += fmt::format(
            "<tr><td><a "
            "href=\"/app/projects/{}\">{}</a></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td "
            "class=\"verrou\">{}</td><td class=\"non-montes\">{}</td><td>{}</td></tr>\n",
            echapper_html(pourcent_encoder(texte(l[4]))), echapper_html(texte(l[0])),
            echapper_html(texte(l[1])), entier(l[3]), echapper_html(texte(l[2]).substr(0, 10)),
            echapper_html(sur_ce_pc(l)), echapper_html(ouvert), echapper_html(pas_sur_le_site[i]),
            formulaires_rangement(texte(l[4]), texte_optionnel(l[12]).value_or(""),
                                  texte_optionnel(l[13]).value_or("")));
    }
    // tableau holds rows that are already escaped and goes in as markup. With no projects, the
    // whole table, header included, gives way to a sentence. The link inside data-hors-bureau is
    // hidden by the styles of page() in the desktop program's window.
    const auto contenu = fmt::format(
        R"(<h1>Tes projets</h1>
<p>Connecté : {} — <a href="/app/bureau">Bureau VELK</a> — <a href="/app/set">Ton set</a> — <span data-hors-bureau><a href="/go">Bons plans</a> — </span><a href="/app/software">Mes logiciels</a> — <a href="/logout">se déconnecter</a></p>
{}
)",
        echapper_html(session.identite->email),
        lignes.empty() ? std::string("<p>Aucun projet pour l'instant.</p>")
                       : "<table><tr><th>Projet</th><th>Activité</th><th>Fichiers</th><th>Modifié "
                         "le</th><th>Sur ce PC</th><th>Ouvert</th><th>Pas sur le "
                         "site</th><th>Dossier et sortie</th></tr>\n" +
                             tableau + "</table>");
    repondre_html(res, 200, page("Projets — VELK", contenu));
}

// The site's page of the desktop program, as the real site has it: it reaches the program only
// through the object the program's hook script gives the page, and shows what it refuses.
constexpr const char* SCRIPT_BUREAU = R"(<script>
(() => {
  const etat = document.getElementById("etat");
  const bascule = document.getElementById("bascule");
  const lignes = document.getElementById("taches");
  const bureau = window.__VELK_BUREAU__;
  const refus = (e) => {
    etat.textContent = typeof e === "string" ? e : String((e && e.message) || e);
    etat.className = "erreur";
  };
  if (!bureau) {
    refus("Le bureau VELK n'est pas joignable sur cet ordinateur.");
    return;
  }
  const ETATS = {attente: "en attente", encours: "en cours", fait: "envoyé", echec: "en échec"};
  let suspendu = false;
  const cellule = (ligne, texte) => {
    const td = document.createElement("td");
    td.textContent = texte;
    ligne.appendChild(td);
    return td;
  };
  const montrer = (instant) => {
    suspendu = !!instant.suspendu;
    bascule.textContent = suspendu ? "Reprendre" : "Suspendre";
    bascule.hidden = false;
    etat.className = "";
    // The queue only: what the mirror uploads from the followed folders is not in it, and the
    // projects page's "Sur ce PC" counts that.
    etat.textContent = "File des envois (fichiers déposés ou importés, pas les dossiers suivis) : " +
      `${instant.en_cours} en cours, ${instant.en_attente} en attente, ` +
      `${instant.erreurs} en échec, ${instant.faits} envoyé(s)` + (suspendu ? " — suspendus" : "");
    lignes.replaceChildren();
    for (const t of instant.taches || []) {
      const ligne = document.createElement("tr");
      cellule(ligne, t.nom);
      cellule(ligne, t.projet_titre);
      const part = t.taille > 0 ? Math.floor((100 * t.envoye) / t.taille) : 0;
      cellule(ligne, `${ETATS[t.etat] || t.etat} (${part} %)`);
      cellule(ligne, t.message || "");
      const action = cellule(ligne, "");
      if (t.etat === "echec") {
        const b = document.createElement("button");
        b.textContent = "Réessayer";
        b.onclick = () => bureau.reessayer(t.id).then(rafraichir, refus);
        action.appendChild(b);
      }
      lignes.appendChild(ligne);
    }
  };
  const rafraichir = () => bureau.envois().then(montrer, refus);
  bascule.onclick = () => (suspendu ? bureau.reprise() : bureau.pause()).then(rafraichir, refus);
  window.addEventListener("velk-bureau:envois", (e) =>
    e.detail && Array.isArray(e.detail.taches) ? montrer(e.detail) : rafraichir());
  rafraichir();

  // Settings, activities and watched folders, the version, the music software.
  const el = (balise, texte, parent) => {
    const n = document.createElement(balise);
    if (texte !== undefined) n.textContent = texte;
    if (parent) parent.appendChild(n);
    return n;
  };
  const bouton = (texte, parent, action) => {
    const b = el("button", texte, parent);
    b.onclick = action;
    return b;
  };
  // Each action's outcome takes the place of the one before: a success that has nothing to say
  // clears it. The version section says its own outcomes beside it.
  const texteDe = (e) => (typeof e === "string" ? e : String((e && (e.erreur || e.message)) || e));
  const ligne = (place) => ({
    dire: (texte) => { place.className = ""; place.textContent = texte; },
    echec: (e) => { place.className = "erreur"; place.textContent = texteDe(e); },
  });
  const message = document.getElementById("message");
  const {dire, echec} = ligne(message);
  const taire = () => dire("");
  const demarrage = document.getElementById("demarrage");
  const activites = document.getElementById("activites");
  const veilles = document.getElementById("veilles");
  const montrerReglages = (r) => {
    demarrage.checked = !!r.demarrage_session;
    activites.replaceChildren();
    for (const a of r.activites || []) {
      const li = el("li", `${a.nom || a.org} — ${a.dossier || "aucun dossier sur ce PC"} `,
        activites);
      bouton("Choisir le dossier", li, () => bureau.choisirDossier({pour: "activite", org: a.org})
        .then((c) => {
          dire(c.annule ? "Choix annulé." : `Dossier suivi : ${c.chemin}`);
          return bureau.reglages().then(montrerReglages);
        }).catch(echec));
      if (a.dossier) bouton("Oublier", li, () => ecrire({oublier_activite: a.org}));
    }
    veilles.replaceChildren();
    for (const v of r.veilles || []) {
      const li = el("li", `${v.dossier} → ${v.projet_titre || v.projet} `, veilles);
      bouton("Retirer", li, () => ecrire({retirer_veille: v.id}));
    }
  };
  const reglages = () => bureau.reglages().then(montrerReglages, echec);
  const ecrire = (champs) => bureau.ecrireReglages(champs).then((r) => {
    taire();
    montrerReglages(r);
  }, echec);
  demarrage.onchange = () => ecrire({demarrage_session: demarrage.checked});

  const version = document.getElementById("version");
  const issueVersion = ligne(document.getElementById("version-message"));
  const majs = () => bureau.miseAJour().then((m) => {
    issueVersion.dire("");
    version.replaceChildren();
    el("span", `Version ${m.version}` + (m.prete ? ` — la version ${m.prete} est prête ` : ""),
      version);
    if (m.prete) {
      bouton("Installer", version, () => bureau.installerMiseAJour()
        .then((r) => issueVersion.dire(`Installation de ${r.installe} dès que les envois sont finis.`),
          issueVersion.echec));
    }
  }, issueVersion.echec);
  const logiciels = document.getElementById("logiciels");
  const programmes = () => bureau.logiciels().then((l) => {
    logiciels.replaceChildren();
    if (!(l.installes || []).length) el("li", "Aucun logiciel de musique trouvé.", logiciels);
    for (const i of l.installes || []) {
      const modeles = (i.modeles || []).length ? ` (modèles : ${i.modeles.join(", ")})` : "";
      el("li", i.nom + (i.id === l.prefere ? " — préféré" : "") + modeles, logiciels);
    }
  }, echec);

  // Per project: its state here, an import, a watched folder, the files not uploaded.
  const projets = [...document.querySelectorAll("#projets li")].map((li) => ({
    id: li.dataset.id, titre: li.dataset.titre, li,
    detail: li.querySelector(".detail"), attente: li.querySelector(".attente"),
  }));
  for (const p of projets) {
    const actions = p.li.querySelector(".actions");
    bouton("État ici", actions, () => bureau.etat(p.id).then((e) => {
      taire();
      p.detail.textContent = e.suivi
        ? `${e.chemin || "dossier inconnu"} — ${(e.fichiers || []).length} fichier(s) sur le site`
        : "Pas suivi sur ce PC.";
    }, echec));
    bouton("Importer un dossier", actions, () => bureau.importer(p.id, p.titre).then((r) =>
      dire(r.annule ? "Import annulé." : `${r.ajoutes} piste(s) de ${r.chemin} mises en file.`),
    echec));
    bouton("Veiller un dossier", actions, () =>
      bureau.choisirDossier({pour: "veille", projet: p.id, titre: p.titre})
        .then((c) => {
          dire(c.annule ? "Choix annulé." : `Dossier veillé : ${c.chemin}`);
          return bureau.reglages().then(montrerReglages);
        }).catch(echec));
  }
  const enAttente = () => bureau.enAttente().then((table) => {
    for (const p of projets) {
      p.attente.replaceChildren();
      const liste = table[p.id];
      if (!liste) continue;
      el("span", `${liste.n} fichier(s) non monté(s) `, p.attente);
      bouton("Relancer", p.attente, () => bureau.reessayerEnAttente(p.id)
        .then(() => dire("Rattrapage relancé."), echec));
      const ul = el("ul", undefined, p.attente);
      for (const f of liste.fichiers || []) el("li", `${f.chemin} — ${f.raison}`, ul);
    }
  }, echec);

  // Files dropped on the window: the user picks the project they go to.
  const depot = document.getElementById("depot");
  window.addEventListener("velk-bureau:depot", (e) => {
    const d = e.detail || {};
    if (!d.depot) return;
    depot.replaceChildren();
    depot.hidden = false;
    el("span", `${(d.fichiers || []).length} fichier(s) déposé(s) — vers quel projet ? `, depot);
    const choix = el("select", undefined, depot);
    for (const p of projets) {
      const o = el("option", p.titre, choix);
      o.value = p.id;
    }
    bouton("Envoyer", depot, () => {
      const p = projets.find((x) => x.id === choix.value);
      if (!p) return;
      bureau.envoyerDepot(d.depot, p.id, p.titre).then((r) => {
        depot.hidden = true;
        dire(`${r.ajoutes} fichier(s) ajouté(s) à la file de « ${p.titre} ».`);
      }, echec);
    });
  });
  // The activities changed elsewhere (the panel, another page): what was said here is over.
  window.addEventListener("velk-bureau:activites", () => bureau.reglages().then((r) => {
    taire();
    montrerReglages(r);
  }, echec));
  reglages();
  majs();
  programmes();
  enAttente();
})();
</script>)";

// The site's set page, as the real site has it: it loads the set into the program and sends the
// transport orders to the bridge with fetch (the hook script's object has no method for them),
// showing each reply.
constexpr const char* SCRIPT_SET = R"(<script>
(() => {
  const PONT = "velk-bureau://localhost/";
  const set = document.getElementById("set").dataset.id;
  const chargement = document.getElementById("chargement");
  const reponse = document.getElementById("reponse");
  const choix = document.getElementById("morceau");
  const montrer = (place, r, corps) => {
    const d = corps && (corps.erreur ?? (corps.morceaux !== undefined
      ? `${corps.morceaux} morceau(x) chargé(s) dans VELK` : corps.ok ? "ordre envoyé à Live" : ""));
    place.textContent = `${r.status} — ${d || JSON.stringify(corps)}`;
    place.className = r.ok ? "" : "erreur";
  };
  const demander = async (place, chemin, init) => {
    try {
      const r = await fetch(PONT + chemin, init);
      let corps = null;
      try { corps = await r.json(); } catch (_) { corps = null; }
      montrer(place, r, corps);
    } catch (e) {
      place.textContent = "Le bureau VELK n'est pas joignable sur cet ordinateur.";
      place.className = "erreur";
    }
  };
  const ordre = (action, extra) => {
    const o = choix.selectedOptions[0];
    const corps = Object.assign({ action }, extra || {});
    if (action === "lancer" || action === "position") {
      corps.morceau = o ? { id: o.value, titre: o.textContent } : null;
    }
    return demander(reponse, "live/commande", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(corps),
    });
  };
  document.getElementById("charger").onclick = () => demander(chargement, "live/set/" + set);
  document.getElementById("lancer").onclick = () => ordre("lancer");
  document.getElementById("position").onclick = () => ordre("position", { position_s: 30 });
  document.getElementById("pause").onclick = () => ordre("pause");
  document.getElementById("lecture").onclick = () => ordre("lecture");
  document.getElementById("suivant").onclick = () => ordre("suivant");
  demander(chargement, "live/set/" + set);
})();
</script>)";

// Shows one of the user's sets and the buttons that drive it. The page itself does nothing to the
// set: SCRIPT_SET sends the loading and the transport orders from the browser to the velk-bureau:
// bridge, not to this service.
void page_set(Service& s, const httplib::Request& req, httplib::Response& res) {
    const auto session = session_de_page(s, req, res);
    if (!session.identite) {
        rediriger(res, "/login?suite=" + pourcent_encoder(req.path));
        return;
    }
    std::optional<Ligne> set;
    std::vector<Ligne> morceaux;
    {
        Transaction t(s.base());
        // Takes the oldest set. id breaks a tie between equal creation times, so that repeated
        // visits show the same one.
        set = t.base().une("SELECT id, titre FROM sets WHERE user_id = ? ORDER BY cree_le, id "
                           "LIMIT 1",
                           {session.identite->utilisateur});
        if (set) {
            // rang gives the order of the options in the list, with id settling equal ranks.
            morceaux = t.base().lire(
                "SELECT morceau_id, titre FROM lignes_set WHERE set_id = ? ORDER BY rang, id",
                {texte((*set)[0])});
        }
    }
    // Having no set is an ordinary case, answered with 200 and a sentence. Returning here is also
    // what makes *set valid to read below.
    if (!set) {
        repondre_html(res, 200,
                      page("Set — VELK", "<h1>Ton set</h1><p>Aucun set pour l'instant.</p>"));
        return;
    }
    std::string options;
    for (const auto& m : morceaux) {
        // With the orders "lancer" and "position", SCRIPT_SET sends both parts of the selected
        // option: its value becomes morceau.id and its text becomes morceau.titre.
        options += fmt::format(R"(<option value="{}">{}</option>)", echapper_html(texte(m[0])),
                               echapper_html(texte(m[1])));
    }
    // SCRIPT_SET finds its elements by these ids and reads the set's id from data-id, so renaming
    // one here breaks the script. It is placed last because it runs as soon as the parser reaches
    // it: higher up, getElementById would not find the elements yet. options is already escaped.
    const auto contenu =
        fmt::format(R"(<h1 id="set" data-id="{}">Set : {}</h1>
<p>Connecté : {} — <a href="/app/projects">tes projets</a></p>
<p><button id="charger">Charger dans VELK</button> <span id="chargement">…</span></p>
<p><select id="morceau">{}</select>
<button id="lancer">Lancer</button> <button id="position">À 30 s</button>
<button id="pause">Pause</button> <button id="lecture">Lecture</button>
<button id="suivant">Suivant</button></p>
<p id="reponse"></p>
{})",
                    echapper_html(texte((*set)[0])), echapper_html(texte((*set)[1])),
                    echapper_html(session.identite->email), options, SCRIPT_SET);
    repondre_html(res, 200, page("Set — VELK", contenu));
}

// Builds the frame of the desktop program's page. The uploads, settings, activities, watched
// folders and software stay empty here, and SCRIPT_BUREAU fills them in the browser through
// window.__VELK_BUREAU__. The projects come from the database, under the same access rule as in
// page_projets but in title order.
void page_bureau(Service& s, const httplib::Request& req, httplib::Response& res) {
    const auto session = session_de_page(s, req, res);
    if (!session.identite) {
        rediriger(res, "/login?suite=" + pourcent_encoder(req.path));
        return;
    }
    std::vector<Ligne> lignes;
    {
        Transaction t(s.base());
        lignes = t.base().lire(
            "SELECT p.id, p.title FROM projects AS p WHERE p.deleted_at IS NULL AND (p.owner_id = "
            ":uid OR p.org_id IN (SELECT m.org_id FROM organization_members AS m WHERE m.user_id "
            "= :uid AND m.status = 'active')) ORDER BY p.title, p.id",
            {}, {{"uid", session.identite->utilisateur}});
    }
    std::string projets;
    for (const auto& l : lignes) {
        // SCRIPT_BUREAU turns each item into a project object: data-id and data-titre give the
        // values it sends to the program, and the three empty elements receive the buttons, the
        // local state and the files not uploaded. {1} is used twice, as an attribute and as
        // visible text, and is escaped for both.
        projets +=
            fmt::format(R"(<li data-id="{0}" data-titre="{1}">{1} <span class="actions"></span>)"
                        R"( <span class="detail"></span><div class="attente"></div></li>)"
                        "\n",
                        echapper_html(texte(l[0])), echapper_html(texte(l[1])));
    }
    // The small script written inside this template needs doubled braces: its body "{{}}" reaches
    // the page as "{}". SCRIPT_BUREAU comes in through a slot and keeps single braces; it stands
    // after the elements it looks up, because it runs at once. The results of
    // ligne_logiciel_prefere and projets are inserted as markup.
    const auto contenu = fmt::format(R"(<h1>Bureau VELK</h1>
<p>Connecté : {} — <a href="/app/projects">tes projets</a></p>
<p id="message"></p>
<p id="depot" hidden></p>
<p><button id="notifier" type="button">M'envoyer une notification</button> <span id="notifie"></span></p>
<script>
document.getElementById("notifier").onclick = () =>
  fetch("/api/notification-essai", {{method: "POST", headers: {{"Content-Type": "application/json"}}, body: "{{}}"}})
    .then(r => {{ document.getElementById("notifie").textContent = r.ok ? "Notification envoyée." : "Refusé (" + r.status + ")."; }},
          () => {{ document.getElementById("notifie").textContent = "Le site n'a pas répondu."; }});
</script>
<h2>Envois</h2>
<p id="etat">…</p>
<p><button id="bascule" hidden>Suspendre</button></p>
<table><thead><tr><th>Fichier</th><th>Projet</th><th>État</th><th>Message</th><th></th></tr>
</thead><tbody id="taches"></tbody></table>
<h2>Réglages</h2>
<p><label><input type="checkbox" id="demarrage"> Lancer VELK à l'ouverture de session</label></p>
<h3>Activités</h3>
<ul id="activites"></ul>
<h3>Dossiers veillés</h3>
<ul id="veilles"></ul>
<h3>Version</h3>
<p id="version">…</p>
<p id="version-message"></p>
<h3>Logiciels de musique</h3>
{}
<ul id="logiciels"></ul>
<h2>Projets</h2>
<ul id="projets">{}</ul>
{})",
                                     echapper_html(session.identite->email),
                                     ligne_logiciel_prefere(s, session.identite->utilisateur),
                                     projets, SCRIPT_BUREAU);
    repondre_html(res, 200, page("Bureau VELK", contenu));
}

// Takes the code a sign-in brought back, exchanges it for a user and opens a session, as
// page_connexion does after checking credentials. Failures go back to /login with a message in
// erreur. No suite travels this way, so success leads to the project list.
void rappel_connexion(Service& s, const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("error")) {
        rediriger(res, "/login?erreur=" +
                           pourcent_encoder("La connexion a été refusée par le fournisseur."));
        return;
    }
    const auto utilisateur = echanger_code(s, req.get_param_value("code"));
    if (!utilisateur) {
        rediriger(res, "/login?erreur=" +
                           pourcent_encoder("Ce lien de connexion a expiré : recommence."));
        return;
    }
    // Same order as in page_connexion: the session is committed first, then its cookies are handed
    // out.
    Transaction t(s.base());
    const auto session = emettre_session(s, t, *utilisateur);
    t.valider();
    poser_cookies(res, cookies_de_session(s, session.json, req));
    rediriger(res, "/app/projects");
}

// --- site API --------------------------------------------------------------------------------

void creer_projet(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps) {
    // Creates a project, or returns the one that already has this title in the chosen activity.
    // The activity is orgId when given, otherwise one named like the artist, otherwise the user's
    // personal one.
    const auto qui = exiger_identite(s, req);
    const auto j = lire_objet(corps);
    // The order of these tests matters. j is const, and nlohmann's operator[] on a const object
    // needs the key to exist, so contains comes first; the type test then guards get<std::string>,
    // which throws on another type. A title that rogner reduces to nothing counts as missing.
    if (!j.contains("titre") || !j["titre"].is_string() ||
        rogner(j["titre"].get<std::string>()).empty())
        throw refus(400, "Titre manquant.");
    const auto titre = rogner(j["titre"].get<std::string>());
    Transaction t(s.base());
    std::string org;
    // An orgId that is not a string counts as absent. One that is given but not open to the user
    // is refused with 403 instead of falling back, so a project does not land in a different
    // activity from the one asked for.
    if (j.contains("orgId") && j["orgId"].is_string()) {
        org = j["orgId"].get<std::string>();
        if (!est_membre(t, qui.utilisateur, org))
            throw refus(403, "Cette activité ne t'est pas ouverte.");
    } else {
        // Without an activity, an artist named like one of the user's activities goes there;
        // otherwise the project is the user's own.
        if (j.contains("artisteNom") && j["artisteNom"].is_string()) {
            // Limited to the user's active memberships, so naming an artist cannot place the
            // project in an activity the user does not belong to. Both names are compared after
            // velk_minuscules, and the oldest activity wins when several match.
            const auto l = t.base().une(
                "SELECT o.id FROM organizations AS o JOIN organization_members AS m ON "
                "m.org_id = o.id WHERE m.user_id = ? AND m.status = 'active' AND "
                "velk_minuscules(o.name) = velk_minuscules(?) ORDER BY o.created_at LIMIT 1",
                {qui.utilisateur, rogner(j["artisteNom"].get<std::string>())});
            if (l)
                org = texte((*l)[0]);
        }
        // org is still empty when no artist was given or none matched. An account without a
        // personal activity then gets 409, since there is nowhere to put the project.
        if (org.empty()) {
            const auto perso = activite_personnelle(t, qui.utilisateur);
            if (!perso)
                throw refus(409, "Aucune activité personnelle pour ce compte.");
            org = *perso;
        }
    }
    // Sending the same request twice does not create two projects: the second gets 200 with the
    // stored id and title and existant true, where the first got 201 and false. The stored title
    // is returned because it may differ from the one sent, both being compared after
    // velk_minuscules. Deleted projects do not count.
    if (const auto l = t.base().une("SELECT id, title FROM projects WHERE org_id = ? AND "
                                    "deleted_at IS NULL AND velk_minuscules(title) = "
                                    "velk_minuscules(?) ORDER BY created_at LIMIT 1",
                                    {org, titre})) {
        t.valider();
        repondre_json(res, 200,
                      {{"id", texte((*l)[0])}, {"titre", texte((*l)[1])}, {"existant", true}});
        return;
    }
    const auto id = uuid_v4();
    // Read once, so that created_at and updated_at are equal on a new project.
    const auto maintenant = horodatage_maintenant();
    t.base().ecrire(
        "INSERT INTO projects (id, slug, org_id, owner_id, title, bac, instrus, idees, "
        "import_auto, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, 0, 0, 1, ?, ?)",
        {id, slug(t.base(), titre), org, qui.utilisateur, titre, maintenant, maintenant});
    // The event is recorded in the transaction that inserts the project, so the two are committed
    // together.
    noter_evenement(t, Projet{id, org, titre, false}, "projet", id, "cree", nullptr,
                    {{"titre", titre}}, qui.utilisateur);
    t.valider();
    repondre_json(res, 201, {{"id", id}, {"titre", titre}, {"existant", false}});
}

// Describes a lock for a reply. l must hold user_id, appareil, logiciel and depuis in that order,
// as verrou selects them. "par" is the device; the user id in column 0 is left out of the reply.
json etat_verrou(const Ligne& l, bool pris) {
    return {
        {"pris", pris}, {"par", texte(l[1])}, {"logiciel", texte(l[2])}, {"depuis", texte(l[3])}};
}

void verrou(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps,
            const std::string& projet) {
    // Handles the lock on a project by method: POST takes it or takes it again, PUT extends it,
    // DELETE gives it up. A lock runs for DUREE_VERROU from the last successful POST or PUT, so a
    // program that stops renewing loses it without having to release it.
    const auto qui = exiger_identite(s, req);
    // The body is read for POST alone, which needs the device and software names; PUT and DELETE
    // work from the user and the project.
    json corps_json = json::object();
    if (req.method == "POST")
        corps_json = lire_objet(corps);
    Transaction t(s.base());
    // A deleted project gets the same 404 as one projet_ouvert does not return, so the reply does
    // not tell the two apart.
    const auto p = projet_ouvert(t, qui.utilisateur, projet);
    if (!p || p->supprime)
        throw refus(404, "Projet introuvable.");
    const auto maintenant = maintenant_unix();
    // Expired locks, whatever their project, go first, so that a row found below is live and the
    // branches need not look at expire. The limit agrees with page_projets: with expire and now
    // both at 1000, the row is deleted here and not shown there, where expire > now is required.
    t.base().ecrire("DELETE FROM verrous WHERE expire <= ?", {maintenant});
    const auto tenu = t.base().une(
        "SELECT user_id, appareil, logiciel, depuis FROM verrous WHERE project_id = ?", {projet});
    if (req.method == "POST") {
        const auto appareil = corps_json.value("appareil", "");
        const auto logiciel = corps_json.value("logiciel", "");
        // For POST the holder is the pair of user and device. The same pair may take the lock
        // again; the same user on a second device gets 409 with the details of the lock in place.
        if (tenu && !(texte((*tenu)[0]) == qui.utilisateur && texte((*tenu)[1]) == appareil)) {
            // Refused but still committed, because the transaction holds the deletion of the
            // expired locks.
            t.valider();
            repondre_json(res, 409, etat_verrou(*tenu, false));
            return;
        }
        // A holder who takes the lock again keeps the original depuis, while expire and the
        // software name are refreshed.
        const auto depuis = tenu ? texte((*tenu)[3]) : horodatage_maintenant();
        // OR REPLACE lets a row with the same key be overwritten, where a plain INSERT would fail
        // when the holder takes the lock again.
        t.base().ecrire(
            "INSERT OR REPLACE INTO verrous (project_id, user_id, appareil, logiciel, "
            "depuis, expire) VALUES (?, ?, ?, ?, ?, ?)",
            {projet, qui.utilisateur, appareil, logiciel, depuis, maintenant + DUREE_VERROU});
        t.valider();
        repondre_json(
            res, 200,
            {{"pris", true}, {"par", appareil}, {"logiciel", logiciel}, {"depuis", depuis}});
    } else if (req.method == "PUT") {
        // An expired lock was deleted above, so a renewal that comes too late finds tenu empty and
        // gets 409 with pris false and nothing else; the caller then has to POST to take the lock
        // anew. When another user holds it, the reply names the device and software. The user
        // alone is compared, since PUT reads no body that would give a device.
        if (!tenu || texte((*tenu)[0]) != qui.utilisateur) {
            t.valider();
            if (tenu)
                repondre_json(res, 409, etat_verrou(*tenu, false));
            else
                repondre_json(res, 409, {{"pris", false}});
            return;
        }
        t.base().ecrire("UPDATE verrous SET expire = ? WHERE project_id = ?",
                        {maintenant + DUREE_VERROU, projet});
        t.valider();
        repondre_json(res, 200, etat_verrou(*tenu, true));
    } else if (req.method == "DELETE") {
        // Another user's lock is left in place. The answer is 204 whether or not a row was
        // removed, so a release can be repeated without an error.
        if (tenu && texte((*tenu)[0]) == qui.utilisateur)
            t.base().ecrire("DELETE FROM verrous WHERE project_id = ?", {projet});
        t.valider();
        res.status = 204;
    } else {
        throw refus(405, "Méthode non servie sur cette route.");
    }
}

void lire_fichier(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps) {
    // Returns a signed address for one version of a file, with its name, size and hash; the
    // content itself is not sent here. The checks go from the file to the access to its project,
    // then to the version and the stored object, and each failure among these is a 404.
    const auto qui = exiger_identite(s, req);
    const auto j = lire_objet(corps);
    if (!j.contains("fileId") || !j["fileId"].is_string())
        throw refus(400, "« fileId » manque.");
    const auto fichier = j["fileId"].get<std::string>();
    Transaction t(s.base());
    const auto f = t.base().une(
        "SELECT project_id, current_version, name FROM files WHERE id = ? AND deleted_at IS NULL",
        {fichier});
    // f is tested first because the second operand reads its row. A file in a project the user
    // cannot open gets the same answer as one that does not exist.
    if (!f || !projet_ouvert(t, qui.utilisateur, texte((*f)[0])))
        throw refus(404, "Fichier introuvable.");
    std::int64_t version = entier((*f)[1]);
    if (j.contains("versionNo")) {
        // Without versionNo the file's current version is used. When the field is present it must
        // be a JSON integer of at least 1: 0, 2.5 and the string "3" are each refused with 400,
        // and the type test keeps get from running on a non-number.
        if (!j["versionNo"].is_number_integer() || j["versionNo"].get<std::int64_t>() < 1)
            throw refus(400, "« versionNo » : un entier positif est attendu.");
        version = j["versionNo"].get<std::int64_t>();
    }
    const auto v = t.base().une("SELECT storage_path, size_bytes, contenu_sha256 FROM "
                                "file_versions WHERE file_id = ? AND version_no = ?",
                                {fichier, version});
    if (!v)
        throw refus(404, "Version introuvable.");
    const auto chemin = texte((*v)[0]);
    // A version row may name a path that has no entry in objets. Answering 404 here avoids handing
    // out an address that leads to no content.
    if (!t.base().une("SELECT 1 FROM objets WHERE chemin = ?", {chemin}))
        throw refus(404, "Contenu introuvable dans le stockage.");
    std::string encode;
    std::size_t debut = 0;
    // Encodes the path segment by segment so that its slashes stay separators. For "ab/cd": debut
    // 0 and fin 2 give "/ab"; debut 3 finds no further slash, so fin is 5 and the result "/ab/cd";
    // debut 6 ends the loop. The test is <= to keep a trailing slash: "ab/" takes a last turn with
    // debut 3, equal to the size, and ends as "/ab/".
    while (debut <= chemin.size()) {
        auto fin = chemin.find('/', debut);
        if (fin == std::string::npos)
            fin = chemin.size();
        encode += '/';
        encode += pourcent_encoder(std::string_view(chemin).substr(debut, fin - debut));
        debut = fin + 1;
    }
    // adresse_signee receives the path twice, raw and encoded. encode starts with a slash, which
    // is why its prefix below ends without one while this one has it.
    const auto cible = "/stockage/objet/" + chemin;
    repondre_json(
        res, 200,
        {{"url", adresse_signee(s, "GET", cible, "/stockage/objet" + encode, DUREE_LECTURE)},
         {"nom", texte((*f)[2])},
         {"version", version},
         {"octets", entier((*v)[1])},
         {"sha256", texte((*v)[2])}});
}

// --- sign-in service of the hosted database --------------------------------------------------

bool cle_api_valide(Service& s, const httplib::Request& req) {
    // The key may come as a header or as a query parameter; the parameter is looked at when the
    // header is missing or empty.
    auto cle = req.get_header_value("apikey");
    if (cle.empty())
        cle = req.get_param_value("apikey");
    return egal_constant(cle, s.cle_anon());
}

bool retour_autorise(Service& s, const std::string& adresse) {
    // The sign-in code is appended to this address, so it must lead to the desktop program's
    // scheme or back to the site. The "/" after the origin matters: without it, an origin ending
    // in ":80" would also match an address on port 8080.
    return adresse.starts_with("velk-bureau:") || adresse.starts_with(s.origine_site() + "/");
}

void autoriser(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps) {
    // GET shows a sign-in form with redirect_to in a hidden field; the POST checks the credentials
    // and sends the browser to that address with a code. No cookie is set at this stage: the
    // session is opened once the code is exchanged, as rappel_connexion does.
    if (req.method == "GET") {
        const auto retour = req.get_param_value("redirect_to");
        if (!retour_autorise(s, retour)) {
            repondre_html(res, 400, page("Connexion — VELK", "<h1>Adresse de retour refusée</h1>"));
            return;
        }
        repondre_html(res, 200,
                      page("Connexion — VELK", formulaire_connexion("/auth/v1/authorize", "",
                                                                    {{"redirect_to", retour}})));
        return;
    }
    const auto paires = lire_formulaire(lire_corps(corps, 64 * 1024));
    const auto retour = valeur_formulaire(paires, "redirect_to");
    // Checked again although GET did so, because the hidden field comes back from the browser and
    // may hold another value. It comes before the credentials so that no code is created for an
    // address that is not accepted.
    if (!retour_autorise(s, retour)) {
        repondre_html(res, 400, page("Connexion — VELK", "<h1>Adresse de retour refusée</h1>"));
        return;
    }
    const auto email = valeur_formulaire(paires, "email");
    const auto utilisateur =
        verifier_identifiants(s, email, valeur_formulaire(paires, "mot_de_passe"));
    if (!utilisateur) {
        repondre_html(
            res, 401,
            page("Connexion — VELK",
                 formulaire_connexion("/auth/v1/authorize", "Adresse ou mot de passe incorrect.",
                                      {{"redirect_to", retour}}, email)));
        return;
    }
    const auto code = creer_code(s, *utilisateur);
    const auto separateur = retour.find('?') == std::string::npos ? "?" : "&";
    rediriger(res, retour + separateur + "code=" + pourcent_encoder(code));
}

void jeton_api(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps) {
    // Gives out tokens as JSON. grant_type comes from the query and the other fields from the JSON
    // body. A password opens a new session, a refresh token continues one. Absent fields read as
    // empty strings and go through the ordinary check rather than getting an error of their own.
    const auto type = req.get_param_value("grant_type");
    const auto j = lire_objet(corps);
    if (type == "password") {
        const auto utilisateur =
            verifier_identifiants(s, j.value("email", ""), j.value("password", ""));
        if (!utilisateur) {
            repondre_json(
                res, 400,
                {{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}});
            return;
        }
        // As for the pages, the session is committed before its tokens leave. The refresh branch
        // opens no transaction because rafraichir takes the service itself.
        Transaction t(s.base());
        const auto session = emettre_session(s, t, *utilisateur);
        t.valider();
        res.status = 200;
        res.set_content(session.json.dump(), "application/json; charset=utf-8");
    } else if (type == "refresh_token") {
        const auto session = rafraichir(s, j.value("refresh_token", ""));
        if (!session) {
            repondre_json(
                res, 400,
                {{"error", "invalid_grant"},
                 {"error_description", "Invalid Refresh Token: Refresh Token Not Found"}});
            return;
        }
        res.status = 200;
        res.set_content(session->json.dump(), "application/json; charset=utf-8");
    } else {
        repondre_json(res, 400, {{"error", "unsupported_grant_type"}});
    }
}

} // namespace

// Picks the handler for a site path. It returns false when nothing matches, and also when a route
// that tests the method gets another one, which leaves res for the caller to fill.
bool route_site(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps) {
    const auto& p = req.path;
    if (p == "/" || p == "/app") {
        // The root has no page of its own. session_de_page puts any renewed cookies into the same
        // response as the redirect, so a renewal made here is not lost.
        rediriger(res, session_de_page(s, req, res).identite ? "/app/projects" : "/login");
    } else if (p == "/login" && (req.method == "GET" || req.method == "POST")) {
        page_connexion(s, req, res, corps);
    } else if (p == "/logout") {
        deconnexion(s, req, res);
    } else if (p == "/app/projects" || p == "/app/projects/") {
        page_projets(s, req, res);
    } else if (p.starts_with("/app/projects/") && p.find('/', 14) == std::string::npos &&
               (req.method == "GET" || req.method == "POST")) {
        // 14 is the length of "/app/projects/". "/app/projects/demo" passes "demo", while
        // "/app/projects/demo/x" has a slash after that position and is not taken. The slug cannot
        // be empty here, because the bare "/app/projects/" was matched by the branch above.
        page_projet(s, req, res, corps, p.substr(14));
    } else if (p == "/app/bureau") {
        page_bureau(s, req, res);
    } else if (p == "/app/set") {
        page_set(s, req, res);
    } else if (p == CHEMIN_MES_LOGICIELS && (req.method == "GET" || req.method == "POST")) {
        page_mes_logiciels(s, req, res, corps);
    } else if (p == "/auth/callback") {
        rappel_connexion(s, req, res);
    } else if (p == "/api/sante") {
        repondre_json(res, 200, {{"ok", true}, {"service", "velk-service-local"}});
    } else if (p == "/api/config-bureau") {
        repondre_json(res, 200,
                      {{"anonKey", s.cle_anon()},
                       {"reference", s.reglages().reference},
                       {"supabaseUrl", s.origine_base()}});
    } else if (p == "/_next/static/chunks/app-config.js") {
        // The site's front end carries the public key too: the program falls back on it.
        res.set_content(
            fmt::format("self.__VELK_CONFIG__={};\n",
                        json{{"supabaseUrl", s.origine_base()}, {"anonKey", s.cle_anon()}}.dump()),
            "application/javascript; charset=utf-8");
    } else if (p == "/api/projet" && req.method == "POST") {
        creer_projet(s, req, res, corps);
    } else if (p == "/api/notification-essai" && req.method == "POST") {
        // Called by the notification button of page_bureau. The recipient is the user
        // exiger_identite finds, not one named in the request body, which is not read.
        const auto qui = exiger_identite(s, req);
        repondre_json(res, 201,
                      inserer_notification(s, qui.utilisateur, "Notification d'essai",
                                           "Envoyée depuis la page Bureau VELK.", "essai", ""));
    } else if (p.starts_with("/api/lock/") && p.size() > 10) {
        // "/api/lock/" is 10 characters long, so the size test demands a project id after it; the
        // bare prefix falls through to false. The method is not tested here because verrou sorts
        // it out.
        verrou(s, req, res, corps, p.substr(10));
    } else if (p == "/api/lire-fichier" && req.method == "POST") {
        lire_fichier(s, req, res, corps);
    } else if (p == "/telechargements/maj-windows.json") {
        res.status = 204; // no update offered
    } else if (p == "/robots.txt") {
        res.set_content("User-agent: *\nDisallow: /\n", "text/plain");
    } else {
        return false;
    }
    return true;
}

// Serves the paths under /auth/v1/ and returns false for those outside. Within the prefix it
// answers unknown routes and bad keys itself and returns true, so the caller has nothing to add.
bool route_authentification(Service& s, const httplib::Request& req, httplib::Response& res,
                            Corps& corps) {
    const auto& p = req.path;
    // Must come before the key check: a browser arrives here by the link of page_de_connexion or
    // by posting the form, and neither carries an apikey.
    if (p == "/auth/v1/authorize") {
        autoriser(s, req, res, corps);
        return true;
    }
    if (!p.starts_with("/auth/v1/"))
        return false;
    if (!cle_api_valide(s, req)) {
        repondre_json(res, 401, {{"message", "Invalid API key"}});
        return true;
    }
    if (p == "/auth/v1/token" && req.method == "POST") {
        jeton_api(s, req, res, corps);
    } else if (p == "/auth/v1/user" && req.method == "GET") {
        // The API key checked above says nothing about who is asking, so this route also needs a
        // user's identity.
        const auto qui = exiger_identite(s, req);
        repondre_json(res, 200,
                      {{"id", qui.utilisateur},
                       {"email", qui.email},
                       {"aud", "authenticated"},
                       {"role", "authenticated"}});
    } else if (p == "/auth/v1/logout" && req.method == "POST") {
        res.status = 204;
    } else {
        // Also reached by a known path with another method, such as GET on /auth/v1/token.
        repondre_json(res, 404, {{"message", "Route inconnue"}});
    }
    return true;
}

} // namespace velk::service_local
