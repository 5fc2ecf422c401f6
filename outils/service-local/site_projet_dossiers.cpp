// The project page's file and folder gestures and their journal events.

#include "site_projet_dossiers.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base.hpp"
#include "http.hpp"
#include "metier.hpp"
#include "outils.hpp"
#include "site.hpp"

namespace velk::service_local {

using nlohmann::json;

namespace {

// An absent value becomes monostate, which is bound as SQL NULL; a file or folder at the top of
// the project is stored that way.
Valeur ou_null(const std::optional<std::string>& v) {
    return v ? Valeur(*v) : Valeur(std::monostate{});
}
json json_ou_nul(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}
// The forms send an empty field for the top of the project, and here that becomes an absent value,
// so that an empty string is not looked up or stored as a folder id.
std::optional<std::string> non_vide(const std::string& v) {
    return v.empty() ? std::nullopt : std::optional(v);
}

// The project's folder with that id: its parent and name.
std::optional<std::pair<std::optional<std::string>, std::string>>
dossier_du_projet(Transaction& t, const Projet& p, const std::string& id) {
    // The project is part of the condition, so the id of a folder in another project gives
    // nothing, just like an unknown id.
    const auto l = t.base().une(
        "SELECT parent_id, name FROM file_folders WHERE id = ? AND project_id = ?", {id, p.id});
    if (!l)
        return std::nullopt;
    return std::pair{texte_optionnel((*l)[0]), texte((*l)[1])};
}

// Looks only among the folders with the same parent: "Notes" may exist once at the top and once
// more inside another folder.
bool nom_pris(Transaction& t, const Projet& p, const std::optional<std::string>& parent,
              const std::string& nom) {
    // The parent is compared with IS because "= NULL" is not true for any row in SQL; with "=",
    // duplicates at the top of the project would go unnoticed.
    return t.base()
        .une("SELECT 1 FROM file_folders WHERE project_id = ? AND parent_id IS ? AND name = ?",
             {p.id, ou_null(parent), nom})
        .has_value();
}

} // namespace

// Each branch makes its checks first, then writes the row and notes its event in the caller's
// transaction, so a refusal leaves nothing half done. Nothing is committed here.
std::string agir_sur_les_dossiers(Transaction& t, const Projet& p, const std::string& utilisateur,
                                  const std::string& action,
                                  const std::vector<std::pair<std::string, std::string>>& champs,
                                  bool& connue) {
    // Set before any branch runs, so refusals and gestures that change nothing also count as
    // known; only the fall-through at the end takes it back.
    connue = true;
    auto& b = t.base();
    if (action == "deplacer_fichier" || action == "jeter_fichier") {
        const auto f = fichier_ouvert(t, utilisateur, valeur_formulaire(champs, "fichier"));
        // The lookup goes by user and not by project, so the file found may sit in another
        // project; comparing the ids keeps the gesture to the project of this page.
        if (!f || f->projet.id != p.id)
            return "Ce fichier n'est plus dans le projet.";
        if (action == "jeter_fichier") {
            // The row stays and only gains a deletion time; formulaires_des_dossiers lists the
            // files where that column is still NULL.
            b.ecrire("UPDATE files SET deleted_at = ?, updated_at = ? WHERE id = ?",
                     {horodatage_maintenant(), horodatage_maintenant(), f->id});
            noter_evenement(t, p, "fichier", f->id, "supprime", {{"nom", f->nom}}, nullptr,
                            utilisateur);
            return {};
        }
        const auto dossier = non_vide(valeur_formulaire(champs, "dossier"));
        // Only a named folder is checked. An absent one means the top of the project, which needs
        // no row.
        if (dossier && !dossier_du_projet(t, p, *dossier))
            return "Ce dossier n'est plus dans le projet.";
        // A move to the folder the file is already in, or from the top to the top, succeeds
        // without touching updated_at or adding an event.
        if (f->dossier == dossier)
            return {};
        b.ecrire("UPDATE files SET folder_id = ?, updated_at = ? WHERE id = ?",
                 {ou_null(dossier), horodatage_maintenant(), f->id});
        // f was read before the update, so f->dossier is still the old folder and gives the
        // "before" side of the event.
        noter_evenement(t, p, "fichier", f->id, "deplace", {{"folderId", json_ou_nul(f->dossier)}},
                        {{"folderId", json_ou_nul(dossier)}, {"nom", f->nom}}, utilisateur);
        return {};
    }
    if (action == "creer_dossier") {
        const auto nom = rogner(valeur_formulaire(champs, "nom"));
        const auto parent = non_vide(valeur_formulaire(champs, "parent"));
        // Paths are shown with "/" between the names, so a folder called "a/b" would look the same
        // as a folder b inside a.
        if (nom.empty() || nom.find('/') != std::string::npos)
            return "Nom de dossier invalide : il ne peut être ni vide ni contenir « / ».";
        if (parent && !dossier_du_projet(t, p, *parent))
            return "Ce dossier n'est plus dans le projet.";
        if (nom_pris(t, p, parent, nom))
            return "Ce dossier existe déjà.";
        // Made here and not by the database, since both the new row and its event need the same
        // id.
        const auto id = uuid_v4();
        b.ecrire("INSERT INTO file_folders (id, project_id, parent_id, name, created_at) VALUES "
                 "(?, ?, ?, ?, ?)",
                 {id, p.id, ou_null(parent), nom, horodatage_maintenant()});
        noter_evenement(t, p, "dossier", id, "cree", nullptr,
                        {{"nom", nom}, {"parentId", json_ou_nul(parent)}}, utilisateur);
        return {};
    }
    if (action == "renommer_dossier") {
        const auto id = valeur_formulaire(champs, "dossier");
        const auto nom = rogner(valeur_formulaire(champs, "nom"));
        // The folder is looked up before the name is judged, so a folder that is gone is reported
        // as such even when the new name is invalid too.
        const auto dossier = dossier_du_projet(t, p, id);
        if (!dossier)
            return "Ce dossier n'est plus dans le projet.";
        if (nom.empty() || nom.find('/') != std::string::npos)
            return "Nom de dossier invalide : il ne peut être ni vide ni contenir « / ».";
        // Must come before nom_pris: the folder's own row would match its unchanged name, and the
        // rename would be refused as a duplicate.
        if (nom == dossier->second)
            return {};
        if (nom_pris(t, p, dossier->first, nom))
            return "Ce dossier existe déjà.";
        // Subfolders and files point to the folder by id, so changing this one row is enough; the
        // paths are rebuilt from the names on each display.
        b.ecrire("UPDATE file_folders SET name = ? WHERE id = ?", {nom, id});
        noter_evenement(t, p, "dossier", id, "renomme",
                        {{"nom", dossier->second}, {"parentId", json_ou_nul(dossier->first)}},
                        {{"nom", nom}, {"parentId", json_ou_nul(dossier->first)}}, utilisateur);
        return {};
    }
    if (action == "jeter_projet") {
        // Only the project's row is marked; its files and folders are left as they are.
        b.ecrire("UPDATE projects SET deleted_at = ?, updated_at = ? WHERE id = ?",
                 {horodatage_maintenant(), horodatage_maintenant(), p.id});
        noter_evenement(t, p, "projet", p.id, "supprime", {{"titre", p.titre}}, nullptr,
                        utilisateur);
        return {};
    }
    // The empty text returned here looks like success, so a caller has to read connue before the
    // result.
    connue = false;
    return {};
}

// Works in three passes: folder paths, then the choice list built from them, then the two lists of
// forms. The choice list is made once and reused in each file's form and in the new-folder form.
std::string formulaires_des_dossiers(Transaction& t, const Projet& p, const std::string& action) {
    std::map<std::string, std::pair<std::string, std::string>> dossiers; // id -> (parent, name)
    for (const auto& l :
         t.base().lire("SELECT id, parent_id, name FROM file_folders WHERE project_id = ?", {p.id}))
        dossiers[texte(l[0])] = {texte(l[1]), texte(l[2])};
    // Climbs from a folder to the top, putting each parent's name in front: for "Mix" inside
    // "Album", c is first "Mix", then "Album/Mix". An empty parent ends the climb, and so does an
    // id not in the map.
    const auto chemin = [&dossiers](std::string id) {
        std::string c;
        // The bound of 64 steps ends the climb even if parents formed a loop; a deeper folder
        // would show only its last 64 names.
        for (int garde = 0; !id.empty() && garde < 64; ++garde) {
            const auto it = dossiers.find(id);
            if (it == dossiers.end())
                break;
            c = it->second.second + (c.empty() ? "" : "/" + c);
            id = it->second.first;
        }
        return c;
    };
    std::vector<std::pair<std::string, std::string>> choix; // path, id
    for (const auto& [id, d] : dossiers)
        choix.emplace_back(chemin(id), id);
    // Sorting by path puts a folder before its subfolders, as "Album" is a prefix of "Album/Mix";
    // equal paths are ordered by id, so the order is stable from one display to the next.
    std::sort(choix.begin(), choix.end());
    // The empty value is what non_vide turns back into "no folder" when the form is sent.
    std::string options = R"(<option value="">(en haut du projet)</option>)";
    for (const auto& [c, id] : choix)
        options +=
            fmt::format(R"(<option value="{}">{}</option>)", echapper_html(id), echapper_html(c));

    std::string fichiers;
    for (const auto& l : t.base().lire("SELECT id, name FROM files WHERE project_id = ? AND "
                                       "deleted_at IS NULL ORDER BY name, id",
                                       {p.id}))
        fichiers +=
            fmt::format(R"(<li class="geste-fichier">{1} <form method="post" action="{0}">)"
                        R"(<input type="hidden" name="action" value="deplacer_fichier">)"
                        R"(<input type="hidden" name="fichier" value="{2}">)"
                        R"(<select name="dossier" aria-label="Dossier de {1}">{3}</select> )"
                        R"(<button type="submit">Déplacer</button></form> )"
                        R"(<form method="post" action="{0}">)"
                        R"(<input type="hidden" name="action" value="jeter_fichier">)"
                        R"(<input type="hidden" name="fichier" value="{2}">)"
                        R"(<button type="submit">Mettre à la corbeille</button></form></li>)"
                        "\n",
                        action, echapper_html(texte(l[1])), echapper_html(texte(l[0])), options);

    // The line shows the full path, but the input holds the folder's own name only: a path sent
    // back as the name would be refused for its "/".
    std::string liste;
    for (const auto& [c, id] : choix)
        liste += fmt::format(
            R"(<li class="dossier-du-projet">{1} <form method="post" action="{0}">)"
            R"(<input type="hidden" name="action" value="renommer_dossier">)"
            R"(<input type="hidden" name="dossier" value="{2}">)"
            R"(<input name="nom" value="{3}" aria-label="Nouveau nom de {1}"> )"
            R"(<button type="submit">Renommer le dossier</button></form></li>)"
            "\n",
            action, echapper_html(c), echapper_html(id), echapper_html(dossiers[id].second));
    // The lists and options are inserted as finished HTML, their names and ids escaped when they
    // were built; escaping them again here would show the tags as text.
    return fmt::format(R"(<section id="dossiers">
<h2>Dossiers</h2>
<ul>
{1}</ul>
<form method="post" action="{0}">
<input type="hidden" name="action" value="creer_dossier">
<label>Nouveau dossier <input name="nom" required></label>
<label>Dans <select name="parent">{2}</select></label>
<button type="submit">Créer le dossier</button>
</form>
<ul>
{3}</ul>
<form method="post" action="{0}">
<input type="hidden" name="action" value="jeter_projet">
<input type="hidden" name="retour" value="projets">
<button type="submit" id="jeter-projet">Mettre le projet à la corbeille</button>
</form>
</section>
)",
                       action, liste, options, fichiers);
}

} // namespace velk::service_local
