#include "site_projet.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include "base.hpp"
#include "http.hpp"
#include "metier.hpp"
#include "outils.hpp"
#include "rest.hpp"
#include "service.hpp"
#include "site.hpp"

namespace velk::service_local {

namespace {

// The project of that address when the user may see it: the list page's rule (owner, or
// active member of its activity), deleted projects left out.
std::optional<Projet> projet_de_la_page(Transaction& t, const std::string& utilisateur,
                                        const std::string& slug) {
    const auto l = t.base().une(
        "SELECT p.id FROM projects AS p WHERE p.slug = :slug AND p.deleted_at IS NULL AND "
        "(p.owner_id = :uid OR p.org_id IN (SELECT m.org_id FROM organization_members AS m "
        "WHERE m.user_id = :uid AND m.status = 'active')) ORDER BY p.updated_at DESC, p.id "
        "LIMIT 1",
        {}, {{"slug", slug}, {"uid", utilisateur}});
    if (!l)
        return std::nullopt;
    return projet_ouvert(t, utilisateur, texte((*l)[0]));
}

// The page body: title, refusal if any, the project's rename form, then its live files with
// one rename form each.
std::string corps_page_projet(Transaction& t, const Projet& p, const std::string& adresse,
                              const std::string& erreur) {
    const auto action = echapper_html(adresse);
    std::string fichiers;
    for (const auto& l : t.base().lire("SELECT id, name FROM files WHERE project_id = ? AND "
                                       "deleted_at IS NULL ORDER BY name, id",
                                       {p.id}))
        fichiers +=
            fmt::format(R"(<tr><td class="fichier">{1}</td><td><form method="post" action="{0}">)"
                        R"(<input type="hidden" name="action" value="renommer_fichier">)"
                        R"(<input type="hidden" name="fichier" value="{2}">)"
                        R"(<input name="nom" value="{1}" aria-label="Nouveau nom"> )"
                        R"(<button type="submit">Renommer</button></form></td></tr>)"
                        "\n",
                        action, echapper_html(texte(l[1])), echapper_html(texte(l[0])));
    return fmt::format(
        R"(<h1>{1}</h1>
<p><a href="/app/projects">Tes projets</a></p>
{2}<form method="post" action="{0}">
<input type="hidden" name="action" value="renommer_projet">
<label>Titre du projet <input name="titre" value="{1}" required></label>
<button type="submit">Renommer le projet</button>
</form>
<h2>Fichiers</h2>
{3}
)",
        action, echapper_html(p.titre),
        erreur.empty() ? std::string() : R"(<p class="erreur">)" + echapper_html(erreur) + "</p>\n",
        fichiers.empty() ? std::string("<p>Aucun fichier pour l'instant.</p>")
                         : "<table>\n" + fichiers + "</table>");
}

// Makes the rename the form asks for; gives the refusal to show, empty when it was made.
std::string renommer(Transaction& t, const Projet& p, const std::string& utilisateur,
                     const std::vector<std::pair<std::string, std::string>>& champs) {
    const auto action = valeur_formulaire(champs, "action");
    if (action == "renommer_projet") {
        try {
            changer_titre_projet(t, p, valeur_formulaire(champs, "titre"), utilisateur);
        } catch (const ErreurRest&) {
            return "Le titre du projet ne peut pas être vide.";
        }
        return {};
    }
    if (action == "renommer_fichier") {
        const auto f = fichier_ouvert(t, utilisateur, valeur_formulaire(champs, "fichier"));
        if (!f || f->projet.id != p.id)
            return "Ce fichier n'est plus dans le projet.";
        try {
            if (changer_nom_fichier(t, *f, valeur_formulaire(champs, "nom"), utilisateur)
                    .value("aller_retour", false))
                return "Ce fichier vient de quitter ce nom : réessaie dans une minute.";
        } catch (const ErreurRest&) {
            return "Nom de fichier invalide : il ne peut être ni vide ni contenir « / ».";
        }
        return {};
    }
    return "Action inconnue.";
}

} // namespace

void page_projet(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps,
                 const std::string& slug) {
    const auto session = session_de_page(s, req, res);
    if (!session.identite) {
        rediriger(res, "/login?suite=" + pourcent_encoder(req.path));
        return;
    }
    const auto& utilisateur = session.identite->utilisateur;
    const auto adresse = "/app/projects/" + pourcent_encoder(slug);
    std::vector<std::pair<std::string, std::string>> champs;
    if (req.method == "POST")
        champs = lire_formulaire(lire_corps(corps, 64 * 1024));
    std::string erreur;
    Transaction t(s.base());
    auto p = projet_de_la_page(t, utilisateur, slug);
    if (!p) {
        repondre_html(res, 404,
                      page("Projet introuvable — VELK",
                           R"(<h1>Projet introuvable</h1>
<p><a href="/app/projects">Tes projets</a></p>)"));
        return;
    }
    if (req.method == "POST") {
        erreur = renommer(t, *p, utilisateur, champs);
        if (erreur.empty()) {
            t.valider();
            rediriger(res, adresse);
            return;
        }
    }
    repondre_html(res, erreur.empty() ? 200 : 400,
                  page(p->titre + " — VELK", corps_page_projet(t, *p, adresse, erreur)));
}

} // namespace velk::service_local
