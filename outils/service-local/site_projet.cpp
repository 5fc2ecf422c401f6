/*
 * Serves the page of one project and carries out the forms posted from it. Each request resolves
 * the session, then opens a single transaction in which the project is looked up by slug under the
 * user's own access, so a POST passes the same check as a GET. A posted action yields a refusal
 * sentence or an empty string: empty means the transaction is validated and the browser
 * redirected, anything else means the page is rendered again with the sentence and no validation.
 * The buttons that drive the desktop program never reach this code; the embedded script handles
 * them in the browser.
 */
#include "site_projet.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "base.hpp"
#include "http.hpp"
#include "metier.hpp"
#include "outils.hpp"
#include "rest.hpp"
#include "rpc.hpp"
#include "service.hpp"
#include "site.hpp"
#include "site_projet_dossiers.hpp"

namespace velk::service_local {

namespace {

// What the page asks of the desktop program, through the object its hook script gives the page,
// as the real site does: the project opened in the music software (with the site's offers when
// it belongs to another program or its program is missing here), its progress, its folder shown,
// one file opened, the project made here.
constexpr const char* SCRIPT_PROJET = R"(<script>
(() => {
  const racine = document.getElementById("bureau");
  const projet = racine.dataset.projet;
  const titre = racine.dataset.titre;
  const etat = document.getElementById("etat-bureau");
  const offres = document.getElementById("offres");
  const bureau = window.__VELK_BUREAU__;
  const montrer = (texte, erreur) => {
    etat.textContent = texte;
    etat.className = erreur ? "erreur" : "";
  };
  const phrase = (e) => (typeof e === "string" ? e : String((e && e.message) || e));
  if (!bureau) {
    montrer("Le bureau VELK n'est pas joignable sur cet ordinateur.", true);
    for (const b of document.querySelectorAll("button.bureau")) b.disabled = true;
    return;
  }
  const offrir = (texte, action) => {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = texte;
    b.onclick = action;
    offres.appendChild(b);
  };
  const vers_fichiers = () => document.getElementById("fichiers").scrollIntoView();
  const refus = (e) => {
    offres.replaceChildren();
    montrer(phrase(e), true);
    if (e && e.erreur === "autre_logiciel") {
      const m = /il s'ouvre dans (.+)\.$/.exec(phrase(e));
      if (m) offrir(`Ouvrir dans ${m[1]}`, () => ouvrir(m[1]));
    } else if (e && e.erreur === "logiciel_absent") {
      const proposer = Array.isArray(e.proposer) ? e.proposer : [];
      if (proposer.includes("pistes")) offrir("Récupérer les pistes", vers_fichiers);
      if (proposer.includes("exports")) offrir("Récupérer les exports", vers_fichiers);
    }
    // The refusal sends the user to "Mes logiciels": the page is one click away.
    if (/« Mes logiciels »/.test(phrase(e))) {
      offrir("Mes logiciels", () => { window.location.href = "/app/software"; });
    }
  };
  const ouvrir = (logiciel) => {
    offres.replaceChildren();
    montrer("Ouverture…");
    bureau.ouvrirProjet(projet, logiciel ? {logiciel} : undefined)
      .then((r) => montrer(`Ouvert dans ${r.logiciel}.`), refus);
  };
  window.addEventListener("velk-bureau:ouverture", (e) => {
    const d = e.detail || {};
    if (d.etape === "ouverture") return;
    if (d.id === projet || document.querySelector(`[data-fichier="${d.id}"]`))
      montrer(`${d.etape} : ${d.fait} sur ${d.total}`);
  });
  document.getElementById("ouvrir-projet").onclick = () => ouvrir();
  document.getElementById("ouvrir-dossier").onclick = () =>
    bureau.finder(projet).then(() => montrer("Dossier ouvert."), refus);
  for (const b of document.querySelectorAll("button.ouvrir-fichier"))
    b.onclick = () => bureau.ouvrirFichier(b.dataset.fichier)
      .then((r) => montrer(`« ${r.ouvert} » ouvert.`), refus);
  document.getElementById("creer-projet").onclick = () => {
    montrer("Création…");
    bureau.logiciels()
      .then((l) => {
        const installes = (l && Array.isArray(l.installes)) ? l.installes : [];
        const choisi = (l && l.prefere) || (installes[0] && installes[0].id) || "";
        return bureau.creerProjet(projet, titre, choisi);
      }, () => bureau.creerProjetAbleton(projet, titre))
      .then((r) => montrer(`Créé dans « ${r.dossier} » : ${r.session} ouvert dans ${r.logiciel}.`),
            refus);
  };
})();
</script>)";

// The project of that address when the user may see it: the list page's rule (owner, or
// active member of its activity), deleted projects left out.
std::optional<Projet> projet_de_la_page(Transaction& t, const std::string& utilisateur,
                                        const std::string& slug) {
    // Several visible projects can match one slug, for instance one owned and one from an
    // organisation. The most recently updated wins, and the id settles ties so that the same
    // address keeps giving the same project.
    const auto l = t.base().une(
        "SELECT p.id FROM projects AS p WHERE p.slug = :slug AND p.deleted_at IS NULL AND "
        "(p.owner_id = :uid OR p.org_id IN (SELECT m.org_id FROM organization_members AS m "
        "WHERE m.user_id = :uid AND m.status = 'active')) ORDER BY p.updated_at DESC, p.id "
        "LIMIT 1",
        {}, {{"slug", slug}, {"uid", utilisateur}});
    if (!l)
        return std::nullopt;
    // The query only settles which id is meant; projet_ouvert builds the Projet from it for the
    // same user.
    return projet_ouvert(t, utilisateur, texte((*l)[0]));
}

// The page body: title, refusal if any, the project's rename form, then its live files with
// one rename form each.
std::string corps_page_projet(Transaction& t, const Projet& p, const std::string& adresse,
                              const std::string& erreur) {
    // The address arrives unescaped and is escaped once here; every form below, including those
    // from formulaires_des_dossiers, receives this escaped value and must not escape it again.
    const auto action = echapper_html(adresse);
    // Each file's folder as a path from the project's top, "" for the top itself.
    std::map<std::string, std::pair<std::string, std::string>> dossiers; // id -> (parent, name)
    // All folders are loaded once, so that building a path needs no query per file. A top-level
    // folder gets "" as its parent, which is what stops the walk below.
    for (const auto& l :
         t.base().lire("SELECT id, parent_id, name FROM file_folders WHERE project_id = ?", {p.id}))
        dossiers[texte(l[0])] = {est_nul(l[1]) ? std::string() : texte(l[1]), texte(l[2])};
    // Walks from a folder up to the top, putting each name in front. For "Kick" inside "Drums",
    // the path is "Kick", then "Drums/Kick", and the empty parent of "Drums" ends the loop.
    const auto chemin_dossier = [&dossiers](std::string id) {
        std::string chemin;
        // The limit of 64 steps ends the walk if folders form a parent cycle, which would
        // otherwise loop forever. A folder nested deeper than that loses its topmost names.
        for (int garde = 0; !id.empty() && garde < 64; ++garde) {
            // A parent absent from this project's folders ends the path there and keeps the names
            // gathered so far.
            const auto it = dossiers.find(id);
            if (it == dossiers.end())
                break;
            chemin = it->second.second + (chemin.empty() ? "" : "/" + chemin);
            id = it->second.first;
        }
        return chemin;
    };
    std::string fichiers;
    // The tick box sits in the table but belongs to the split form further down, through its form
    // attribute. HTML forms cannot be nested and each row already holds its own rename form, so
    // the id "scinder" must stay the same in both places.
    for (const auto& l :
         t.base().lire("SELECT id, name, folder_id FROM files WHERE project_id = ? AND "
                       "deleted_at IS NULL ORDER BY name, id",
                       {p.id}))
        fichiers +=
            fmt::format(R"(<tr><td><input type="checkbox" name="fichier" value="{2}" )"
                        R"(form="scinder" aria-label="Choisir {1}"></td>)"
                        R"(<td class="dossier">{3}</td><td class="fichier">{1}</td>)"
                        R"(<td><form method="post" action="{0}">)"
                        R"(<input type="hidden" name="action" value="renommer_fichier">)"
                        R"(<input type="hidden" name="fichier" value="{2}">)"
                        R"(<input name="nom" value="{1}" aria-label="Nouveau nom"> )"
                        R"(<button type="submit">Renommer</button></form></td>)"
                        R"(<td><button type="button" class="bureau ouvrir-fichier" )"
                        R"(data-fichier="{2}">Ouvrir</button></td></tr>)"
                        "\n",
                        action, echapper_html(texte(l[1])), echapper_html(texte(l[0])),
                        echapper_html(est_nul(l[2]) ? std::string() : chemin_dossier(texte(l[2]))));
    // The split: the ticked files, or a whole folder, go to a new project.
    std::string options;
    std::vector<std::pair<std::string, std::string>> choix; // path, id
    // The map is ordered by id, so the pairs are put path first for the sort to follow what the
    // user reads; folders with equal paths then fall in id order.
    for (const auto& [id, dossier] : dossiers)
        choix.emplace_back(chemin_dossier(id), id);
    std::sort(choix.begin(), choix.end());
    for (const auto& [chemin, id] : choix)
        options += fmt::format(R"(<option value="{}">{}</option>)", echapper_html(id),
                               echapper_html(chemin));
    // Without live files there are no tick boxes either, so the whole section is dropped. The
    // option with an empty value stands for the ticked files, and agir turns it into "no folder".
    const auto scinder = fichiers.empty() ? std::string()
                                          : fmt::format(R"(<section id="nouveau-projet">
<h2>Nouveau projet avec ces fichiers</h2>
<form method="post" action="{0}" id="scinder">
<input type="hidden" name="action" value="nouveau_projet_avec">
<label>Titre du nouveau projet <input name="titre" required></label>
<label>Dossier <select name="dossier"><option value="">(les fichiers cochés)</option>{1}</select></label>
<button type="submit">Nouveau projet avec ces fichiers</button>
</form>
</section>
)",
                                                        action, options);
    std::string corbeille;
    for (const auto& l : t.base().lire("SELECT name, folder_id FROM files WHERE project_id = ? "
                                       "AND deleted_at IS NOT NULL ORDER BY name, id",
                                       {p.id})) {
        // A trashed file is listed with its folder path in front, as in "Drums/kick.wav", or by
        // its name alone when it has no folder or the path comes out empty.
        const auto dossier = est_nul(l[1]) ? std::string() : chemin_dossier(texte(l[1]));
        corbeille +=
            fmt::format(R"(<li class="jete">{}</li>)"
                        "\n",
                        echapper_html(dossier.empty() ? texte(l[0]) : dossier + "/" + texte(l[0])));
    }
    if (!corbeille.empty())
        corbeille = "<h2 id=\"corbeille\">Corbeille</h2>\n<ul>\n" + corbeille + "</ul>\n";
    const auto reglage =
        t.base().une("SELECT import_auto, reessayer_demande_le FROM projects WHERE id = ?", {p.id});
    // Automatic import counts as on when the row is missing or the column is not zero; only a
    // stored 0 unticks the box.
    const bool import_auto = !reglage || entier((*reglage)[0]) != 0;
    const bool reessai = reglage && !est_nul((*reglage)[1]);
    // The second literal needs the "html" delimiter because submit() followed by a quote would
    // close a plain raw string. The compiler joins the two pieces into one format string, so {0}
    // to {2} are numbered across both.
    const auto envois = fmt::format(
        R"(<section id="envois">
<form method="post" action="{0}">
<input type="hidden" name="action" value="regler_import_auto">
<label><input type="checkbox" name="oui" value="1" id="import-auto"{1} )"
        R"html(onchange="this.form.submit()"> Importation automatique</label>
<button type="submit">Enregistrer</button>
</form>
<form method="post" action="{0}">
<input type="hidden" name="action" value="reessayer_envois">
<button type="submit" id="reessayer-envois">Réessayer les envois</button>
</form>
{2}</section>
)html",
        action, import_auto ? " checked" : "",
        reessai ? R"(<p id="reessai-demande">Nouvel essai des envois demandé.</p>)"
                  "\n"
                : "");
    // The script, {5}, must come after the "bureau" section and the file table: it runs as soon as
    // the browser reaches it, and looks up the buttons and the status line at once. Moved higher,
    // it would find none of them. It is passed as an argument so that fmt does not parse its
    // braces.
    return fmt::format(
        R"(<h1>{1}</h1>
<p><a href="/app/projects">Tes projets</a></p>
{2}<form method="post" action="{0}">
<input type="hidden" name="action" value="renommer_projet">
<label>Titre du projet <input name="titre" value="{1}" required></label>
<button type="submit">Renommer le projet</button>
</form>
<form method="post" action="{0}">
<input type="hidden" name="action" value="mettre_a_la_corbeille">
<button type="submit" id="mettre-a-la-corbeille">Mettre à la corbeille</button>
</form>
<section id="bureau" data-projet="{4}" data-titre="{1}">
<button type="button" class="bureau" id="ouvrir-projet">Ouvrir dans mon logiciel</button>
<button type="button" class="bureau" id="ouvrir-dossier">Ouvrir le dossier</button>
<button type="button" class="bureau" id="creer-projet">Créer le projet ici</button>
<p id="etat-bureau" role="status"></p>
<div id="offres"></div>
</section>
{6}<h2 id="fichiers">Fichiers</h2>
{3}
{8}{7}{5}{9})",
        action, echapper_html(p.titre),
        erreur.empty() ? std::string() : R"(<p class="erreur">)" + echapper_html(erreur) + "</p>\n",
        fichiers.empty() ? std::string("<p>Aucun fichier pour l'instant.</p>")
                         : "<table>\n" + fichiers + "</table>",
        echapper_html(p.id), SCRIPT_PROJET, envois, corbeille, scinder,
        formulaires_des_dossiers(t, p, action));
}

// Makes the change the form asks for; gives the refusal to show, empty when it was made.
std::string agir(Transaction& t, const Projet& p, const std::string& utilisateur,
                 const std::vector<std::pair<std::string, std::string>>& champs) {
    // The hidden "action" field picks the branch. Nothing is validated here: the caller does so
    // only on an empty return, so a branch that has failed must return a sentence, or its partial
    // changes would be validated.
    const auto action = valeur_formulaire(champs, "action");
    if (action == "regler_import_auto") {
        // An unticked box sends nothing.
        regler_import_projet(t, p.id, valeur_formulaire(champs, "oui") == "1");
        return {};
    }
    if (action == "reessayer_envois") {
        demander_reessai(t, p.id);
        return {};
    }
    if (action == "renommer_projet") {
        // Whatever message the ErreurRest carries, the user sees the empty-title sentence. Other
        // exception types are not caught here and leave agir.
        try {
            changer_titre_projet(t, p, valeur_formulaire(champs, "titre"), utilisateur);
        } catch (const ErreurRest&) {
            return "Le titre du projet ne peut pas être vide.";
        }
        return {};
    }
    if (action == "mettre_a_la_corbeille") {
        jeter_projet(t, p, utilisateur);
        return {};
    }
    if (action == "ranger_dans_dossier") {
        ranger_projet_dans(t, p, valeur_formulaire(champs, "dossier"), utilisateur);
        return {};
    }
    if (action == "regler_sortie") {
        // As with the title, an ErreurRest becomes a sentence for the page, and the returned text
        // keeps the caller from validating.
        try {
            regler_date_de_sortie(t, p, valeur_formulaire(champs, "date"), utilisateur);
        } catch (const ErreurRest&) {
            return "Date de sortie invalide : AAAA-MM-JJ, ou rien.";
        }
        return {};
    }
    if (action == "nouveau_projet_avec") {
        // Each ticked box sends its own "fichier" field, so the whole list is scanned instead of
        // asking valeur_formulaire for a single value: fichier=a&fichier=b gives {a, b}.
        std::vector<std::string> fichiers;
        for (const auto& [cle, valeur] : champs)
            if (cle == "fichier")
                fichiers.push_back(valeur);
        const auto dossier = valeur_formulaire(champs, "dossier");
        try {
            // Ticked files and a chosen folder can arrive together; both are handed over, and
            // scinder_projet decides what to do with them.
            scinder_projet(t, p, valeur_formulaire(champs, "titre"), fichiers,
                           dossier.empty() ? std::nullopt : std::optional<std::string>(dossier),
                           utilisateur);
        } catch (const ErreurRest& e) {
            // The cases are told apart by the exact message text, so these strings must match
            // those scinder_projet throws. A reworded message would fall through to the last
            // sentence.
            if (e.message == "titre vide")
                return "Le titre du nouveau projet ne peut pas être vide.";
            if (e.message == "aucun fichier choisi")
                return "Coche des fichiers ou choisis un dossier.";
            return "Ces fichiers ne sont plus dans le projet.";
        }
        return {};
    }
    if (action == "renommer_fichier") {
        // The file id comes from the form, so it is looked up again for this user. The project
        // comparison then stops a form posted to this page from renaming a file of another project
        // the user can also open.
        const auto f = fichier_ouvert(t, utilisateur, valeur_formulaire(champs, "fichier"));
        if (!f || f->projet.id != p.id)
            return "Ce fichier n'est plus dans le projet.";
        try {
            // The flag counts as false when the result has no such key. When it is true the rename
            // is refused, and the returned sentence keeps the caller from validating.
            if (changer_nom_fichier(t, *f, valeur_formulaire(champs, "nom"), utilisateur)
                    .value("aller_retour", false))
                return "Ce fichier vient de quitter ce nom : réessaie dans une minute.";
        } catch (const ErreurRest&) {
            return "Nom de fichier invalide : il ne peut être ni vide ni contenir « / ».";
        }
        return {};
    }
    // An empty string already means success, so it cannot also mean that the action was not
    // recognised; connue carries that second answer. It starts false, and unless the call sets it,
    // the action is reported as unknown.
    bool connue = false;
    auto refus = agir_sur_les_dossiers(t, p, utilisateur, action, champs, connue);
    return connue ? refus : "Action inconnue.";
}

} // namespace

// Answers in one of four ways: a redirect to sign-in, a 404, a redirect after a change that was
// made, or the page itself, with status 400 when it carries a refusal.
void page_projet(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps,
                 const std::string& slug) {
    const auto session = session_de_page(s, req, res);
    if (!session.identite) {
        rediriger(res, "/login?suite=" + pourcent_encoder(req.path));
        return;
    }
    const auto& utilisateur = session.identite->utilisateur;
    // The address is rebuilt from the slug and encoded again, then used both as the target of the
    // forms and as the redirect after a change.
    const auto adresse = "/app/projects/" + pourcent_encoder(slug);
    std::vector<std::pair<std::string, std::string>> champs;
    // The body is read before the transaction opens, so a slow sender does not keep one open while
    // its data arrives.
    if (req.method == "POST")
        champs = lire_formulaire(lire_corps(corps, 64 * 1024));
    std::string erreur;
    Transaction t(s.base());
    auto p = projet_de_la_page(t, utilisateur, slug);
    // An unknown slug, a deleted project and one the user may not see all get the same 404, on GET
    // and POST alike, and no action runs.
    if (!p) {
        repondre_html(res, 404,
                      page("Projet introuvable — VELK",
                           R"(<h1>Projet introuvable</h1>
<p><a href="/app/projects">Tes projets</a></p>)"));
        return;
    }
    if (req.method == "POST") {
        erreur = agir(t, *p, utilisateur, champs);
        if (erreur.empty()) {
            // Validation comes before the redirect is prepared, so the page the browser asks for
            // next can already read the change.
            t.valider();
            // The projects page's own forms lead back to it.
            // A trashed project has no page any more.
            const bool vers_projets =
                valeur_formulaire(champs, "retour") == "projets" ||
                valeur_formulaire(champs, "action") == "mettre_a_la_corbeille";
            rediriger(res, vers_projets ? "/app/projects" : adresse);
            return;
        }
    }
    // Reached by a GET or by a refused POST; neither has called valider. The title comes from p as
    // loaded before the action, while the lists are read now, in the same transaction.
    repondre_html(res, erreur.empty() ? 200 : 400,
                  page(p->titre + " — VELK", corps_page_projet(t, *p, adresse, erreur)));
}

} // namespace velk::service_local
