/*
 * Answers remote calls made by function name. appeler_fonction looks the name up in a table,
 * requires a signed-in caller, parses the body into a JSON object and runs the function in one
 * transaction. The functions share an Appel: they read arguments through small typed readers,
 * check what the caller may reach, then query or write through the transaction's base. A refusal
 * is a thrown ErreurRest, so it leaves before valider is reached. A function that returns no value
 * gives a 204, and any other result is sent as JSON with a 200.
 */
#include "rpc.hpp"

#include <functional>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base.hpp"
#include "metier.hpp"
#include "outils.hpp"
#include "service.hpp"

namespace velk::service_local {

namespace {

using json = nlohmann::json;

// The context of one call, built on the stack of appeler_fonction. The service, the transaction
// and the arguments are references, so an Appel, or a reference taken from its arguments, must not
// outlive that call.
struct Appel {
    Service& service;
    Transaction& t;
    std::string utilisateur;
    std::string nom;
    const json& args;
};

// nullopt: a function that returns nothing (204).
using Fonction = std::function<std::optional<json>(Appel&)>;

// The defaults, 400 and P0001, serve business refusals. Callers pass 403 with 42501 for access and
// 22P02 for a value of the wrong type. Being noreturn, it lets callers dereference an optional
// right after the check that calls it.
[[noreturn]] void refuser(const std::string& message, int statut = 400,
                          const std::string& code = "P0001") {
    throw ErreurRest{statut, code, message};
}

// Used when a required key is absent: as in PostgREST, the argument names are part of what
// identifies a function, so a missing one reads as an unknown function. The message lists the keys
// received, not the one that lacks: {"p_a":1,"p_b":2} gives "(p_a, p_b)".
[[noreturn]] void arguments_invalides(const Appel& a) {
    std::string noms;
    for (const auto& [cle, _] : a.args.items())
        noms += (noms.empty() ? "" : ", ") + cle;
    throw ErreurRest{
        404, "PGRST202",
        fmt::format("Could not find the function public.{}({}) in the schema cache", a.nom, noms),
        nullptr, "Perhaps you meant to call the function with other arguments."};
}

// Absence and wrong type are told apart: a missing key gives the 404 of arguments_invalides, while
// null or a number gives a 400. An empty string passes, so functions that need a real name check
// for it after trimming.
std::string texte_requis(const Appel& a, const char* cle) {
    if (!a.args.contains(cle))
        arguments_invalides(a);
    if (!a.args[cle].is_string())
        refuser(fmt::format("invalid input syntax for \"{}\"", cle), 400, "22P02");
    return a.args[cle].get<std::string>();
}

// The key must be present but may hold null, which callers use for "no folder" or "no parent".
// Leaving the key out is a 404, so a forgotten argument is not taken for a move to the root.
std::optional<std::string> texte_ou_nul(const Appel& a, const char* cle) {
    if (!a.args.contains(cle))
        arguments_invalides(a);
    if (a.args[cle].is_null())
        return std::nullopt;
    if (!a.args[cle].is_string())
        refuser(fmt::format("invalid input syntax for \"{}\"", cle), 400, "22P02");
    return a.args[cle].get<std::string>();
}

// Unlike texte_ou_nul, a missing key is accepted here and reads the same as null. A value that is
// present but not text is still refused.
std::optional<std::string> texte_facultatif(const Appel& a, const char* cle) {
    if (!a.args.contains(cle) || a.args[cle].is_null())
        return std::nullopt;
    if (!a.args[cle].is_string())
        refuser(fmt::format("invalid input syntax for \"{}\"", cle), 400, "22P02");
    return a.args[cle].get<std::string>();
}

// Numbers written with a fraction are refused even when whole: 12 passes, 12.0 does not, because
// the JSON library keeps it as a floating-point value.
std::int64_t entier_requis(const Appel& a, const char* cle) {
    if (!a.args.contains(cle))
        arguments_invalides(a);
    if (!a.args[cle].is_number_integer())
        refuser(fmt::format("invalid input syntax for type bigint: \"{}\"", a.args[cle].dump()),
                400, "22P02");
    return a.args[cle].get<std::int64_t>();
}

bool booleen_requis(const Appel& a, const char* cle) {
    if (!a.args.contains(cle))
        arguments_invalides(a);
    if (!a.args[cle].is_boolean())
        refuser(fmt::format("invalid input syntax for type boolean: \"{}\"", a.args[cle].dump()),
                400, "22P02");
    return a.args[cle].get<bool>();
}

// Returns a reference into the call's arguments rather than a copy. The elements are not checked,
// so each caller must test their type before reading them.
const json& tableau_requis(const Appel& a, const char* cle) {
    if (!a.args.contains(cle))
        arguments_invalides(a);
    if (!a.args[cle].is_array())
        refuser(fmt::format("\"{}\" : un tableau est attendu", cle), 400, "22P02");
    return a.args[cle];
}

// Gives the empty alternative of Valeur when there is no text. Queries that compare such a value
// use "IS ?", since "= NULL" matches no row in SQL.
Valeur optionnel(const std::optional<std::string>& v) {
    return v ? Valeur(*v) : Valeur(std::monostate{});
}

// The gate for functions that act on a project: it must open for this user and not be marked
// deleted. Both failures give the same 403, so the reply does not tell an unknown project from one
// closed to the caller.
Projet projet_requis(Appel& a, const std::string& id) {
    auto p = projet_ouvert(a.t, a.utilisateur, id);
    if (!p || p->supprime)
        refuser("projet introuvable ou fermé", 403, "42501");
    return *p;
}

// Must come before reads or writes keyed by an activity id taken from the arguments, because the
// queries that follow filter on org_id without checking membership again.
void membre_requis(Appel& a, const std::string& org) {
    if (!est_membre(a.t, a.utilisateur, org))
        refuser("activité introuvable ou fermée", 403, "42501");
}

// Keeps the call as received: the function's name becomes the kind of report and the whole
// argument object is stored as JSON text. It belongs to the call's transaction, so it is committed
// together with the other writes.
void noter_rapport(Appel& a) {
    a.t.base().ecrire("INSERT INTO rapports (sorte, user_id, corps, cree_le) VALUES (?, ?, ?, ?)",
                      {a.nom, a.utilisateur, a.args.dump(), horodatage_maintenant()});
}

using Fichier = FichierOuvert;

// Opens the file for this user, with its project, folder and name as they stand before a change.
// Callers use those values as the "before" side of their events.
Fichier fichier_requis(Appel& a, const std::string& id) {
    auto f = fichier_ouvert(a.t, a.utilisateur, id);
    if (!f)
        refuser("not_found");
    return *f;
}

json ou_nul(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

// --- files and deposits ---------------------------------------------------------------------

std::optional<json> register_file(Appel& a) {
    const auto projet = texte_requis(a, "p_project");
    const auto chemin = texte_requis(a, "p_path");
    const auto nom = texte_requis(a, "p_name");
    const auto taille = entier_requis(a, "p_size");
    const auto p = projet_requis(a, projet);
    auto& b = a.t.base();
    // A registration repeated after a lost reply gives the same file, not a second version.
    if (const auto deja = b.une("SELECT v.file_id, v.version_no FROM file_versions AS v JOIN "
                                "files AS f ON f.id = v.file_id WHERE v.storage_path = ? AND "
                                "f.project_id = ?",
                                {chemin, projet}))
        return json{{"id", texte((*deja)[0])}, {"version", entier((*deja)[1])}};
    // The size and hash come from the record of the stored object, not from the caller. Announcing
    // 1000 bytes for an object of 900 is refused, which catches a wrong or incomplete upload
    // before a version points to it.
    const auto objet = b.une(
        "SELECT octets, sha256 FROM objets WHERE chemin = ? AND project_id = ?", {chemin, projet});
    if (!objet)
        refuser("objet introuvable dans le stockage du projet");
    if (entier((*objet)[0]) != taille)
        refuser(fmt::format("la taille annoncée ({}) n'est pas celle de l'objet ({})", taille,
                            entier((*objet)[0])));
    NouvelleVersion v;
    v.projet = projet;
    v.nom = nom;
    v.dossier = texte_facultatif(a, "p_folder");
    v.chemin = chemin;
    v.octets = taille;
    v.sha256 = texte((*objet)[1]);
    v.empreinte = texte_facultatif(a, "p_empreinte");
    v.genre = texte_facultatif(a, "p_kind").value_or("audio");
    v.fournisseur = texte_facultatif(a, "p_provider").value_or("r2");
    json record;
    // A business error from enregistrer_version is turned into the error form used by this
    // interface, with its "error" text as the message, or "refusé" when that key is absent.
    try {
        record = enregistrer_version(a.t, p, v, a.utilisateur);
    } catch (const ErreurMetier& e) {
        refuser(e.corps.value("error", "refusé"));
    }
    return json{{"id", record["fileId"]}, {"version", record["version"]}};
}

// Tells whether a deposit of this size fits, without reserving anything. No value from place_libre
// means no limit, reported as "libres" null. With 100 bytes free, a deposit of 100 is accepted and
// one of 101 refused.
std::optional<json> depot_autorise(Appel& a) {
    const auto projet = texte_requis(a, "p_projet");
    const auto octets = entier_requis(a, "p_octets");
    const auto p = projet_requis(a, projet);
    const auto libre = place_libre(a.t, p.org);
    // Free space can be below zero, and is then shown as 0: with -50 free, a deposit of 10 gives
    // {"ok": false, "libres": 0}.
    if (libre && octets > *libre)
        return json{{"ok", false}, {"libres", std::max<std::int64_t>(*libre, 0)}};
    return json{{"ok", true}, {"libres", libre ? json(*libre) : json(nullptr)}};
}

// --- folders and projects -------------------------------------------------------------------

std::optional<json> creer_dossier_fichiers(Appel& a) {
    // Both spellings of the project argument are accepted, p_projet first. With neither present,
    // the second reader raises the usual 404.
    const auto projet =
        a.args.contains("p_projet") ? texte_requis(a, "p_projet") : texte_requis(a, "p_project");
    const auto nom = rogner(texte_requis(a, "p_nom"));
    const auto parent = texte_ou_nul(a, "p_parent");
    if (nom.empty())
        refuser("nom de dossier vide");
    const auto p = projet_requis(a, projet);
    auto& b = a.t.base();
    // The parent is looked up within the same project, so a folder cannot be attached under one
    // from another project.
    if (parent &&
        !b.une("SELECT 1 FROM file_folders WHERE id = ? AND project_id = ?", {*parent, projet}))
        refuser("dossier parent introuvable");
    // "parent_id IS ?" also matches when the parent is null, so duplicates at the root are found.
    // With "=", each repeated call at the root would add another folder.
    if (const auto l = b.une("SELECT id FROM file_folders WHERE project_id = ? AND parent_id IS ? "
                             "AND name = ?",
                             {projet, optionnel(parent), nom}))
        return json{{"id", texte((*l)[0])}};
    const auto id = uuid_v4();
    b.ecrire("INSERT INTO file_folders (id, project_id, parent_id, name, created_at) VALUES "
             "(?, ?, ?, ?, ?)",
             {id, projet, optionnel(parent), nom, horodatage_maintenant()});
    noter_evenement(a.t, p, "dossier", id, "cree", nullptr,
                    {{"nom", nom}, {"parentId", ou_nul(parent)}}, a.utilisateur);
    return json{{"id", id}};
}

// Shared by activity folders and personal ones: without an org the folder belongs to the caller.
// It does not check membership, so a caller passing an org must have done that first. As with file
// folders, an existing name under the same parent gives back its id.
json creer_dossier_de_projets(Appel& a, const std::optional<std::string>& org,
                              const std::string& nom_brut,
                              const std::optional<std::string>& parent) {
    const auto nom = rogner(nom_brut);
    if (nom.empty())
        refuser("nom de dossier vide");
    auto& b = a.t.base();
    // The second condition applies the owner test to personal folders alone. In an activity, a
    // folder made by another member is a valid parent; among personal folders, it must be the
    // caller's own.
    if (parent && !b.une("SELECT 1 FROM project_folders WHERE id = ? AND org_id IS ? AND "
                         "(org_id IS NOT NULL OR user_id = ?) AND deleted_at IS NULL",
                         {*parent, optionnel(org), a.utilisateur}))
        refuser("dossier parent introuvable");
    // The same scope rule holds for duplicates: two members asking for "Mix" in one activity get
    // the same folder, while two users each get their own personal "Mix". Deleted folders do not
    // count, so their names can be used again.
    if (const auto l = b.une("SELECT id FROM project_folders WHERE org_id IS ? AND "
                             "(org_id IS NOT NULL OR user_id = ?) AND parent_id IS ? AND name = ? "
                             "AND deleted_at IS NULL",
                             {optionnel(org), a.utilisateur, optionnel(parent), nom}))
        return json{{"id", texte((*l)[0])}};
    const auto id = uuid_v4();
    const auto maintenant = horodatage_maintenant();
    b.ecrire("INSERT INTO project_folders (id, org_id, user_id, parent_id, name, created_at, "
             "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {id, optionnel(org), a.utilisateur, optionnel(parent), nom, maintenant, maintenant});
    return json{{"id", id}};
}

std::optional<json> creer_dossier_activite(Appel& a) {
    const auto org = texte_requis(a, "p_org");
    membre_requis(a, org);
    return creer_dossier_de_projets(a, org, texte_requis(a, "p_name"), texte_ou_nul(a, "p_parent"));
}

std::optional<json> create_folder(Appel& a) {
    return creer_dossier_de_projets(a, std::nullopt, texte_requis(a, "p_name"),
                                    texte_ou_nul(a, "p_parent"));
}

// Lists the caller's personal folders and those of activities where the membership is active. The
// named parameter binds the user once for both uses, and the id breaks ties between equal creation
// times to keep the order stable.
std::optional<json> my_folders(Appel& a) {
    const auto lignes = a.t.base().lire(
        "SELECT f.id, f.name, f.parent_id, f.org_id FROM project_folders AS f WHERE "
        "f.deleted_at IS NULL AND ((f.org_id IS NULL AND f.user_id = :uid) OR f.org_id IN "
        "(SELECT m.org_id FROM organization_members AS m WHERE m.user_id = :uid AND "
        "m.status = 'active')) ORDER BY f.created_at, f.id",
        {}, {{"uid", a.utilisateur}});
    json sortie = json::array();
    for (const auto& l : lignes)
        sortie.push_back({{"id", texte(l[0])},
                          {"name", texte(l[1])},
                          {"parent_id", ou_nul(texte_optionnel(l[2]))},
                          {"org_id", ou_nul(texte_optionnel(l[3]))}});
    return sortie;
}

// A null folder takes the project out of its folder. Otherwise the target must be a live folder of
// the project's own activity, or a personal folder of the caller.
std::optional<json> move_project(Appel& a) {
    const auto p = projet_requis(a, texte_requis(a, "p_project"));
    const auto dossier = texte_ou_nul(a, "p_folder");
    auto& b = a.t.base();
    if (dossier && !b.une("SELECT 1 FROM project_folders WHERE id = ? AND deleted_at IS NULL AND "
                          "(org_id = ? OR (org_id IS NULL AND user_id = ?))",
                          {*dossier, p.org, a.utilisateur}))
        refuser("dossier introuvable dans cette activité");
    // Read before the update, as the event needs the folder the project is leaving. The row is
    // there because projet_requis has just opened the project.
    const auto avant = b.une("SELECT folder_id FROM projects WHERE id = ?", {p.id});
    b.ecrire("UPDATE projects SET folder_id = ?, updated_at = ? WHERE id = ?",
             {optionnel(dossier), horodatage_maintenant(), p.id});
    noter_evenement(a.t, p, "projet", p.id, "deplace",
                    {{"folderId", ou_nul(texte_optionnel((*avant)[0]))}},
                    {{"folderId", ou_nul(dossier)}}, a.utilisateur);
    return std::nullopt;
}

std::optional<json> renommer_projet(Appel& a) {
    const auto p = projet_requis(a, texte_requis(a, "p_project"));
    changer_titre_projet(a.t, p, texte_requis(a, "p_titre"), a.utilisateur);
    return std::nullopt;
}

std::optional<json> trash_project(Appel& a) {
    const auto p = projet_requis(a, texte_requis(a, "p_id"));
    jeter_projet(a.t, p, a.utilisateur);
    return std::nullopt;
}

// Returns the activity's ideas project, creating it on first use. The oldest live one wins, so
// later calls keep answering with the same id. The reply is a bare JSON string, not an object.
std::optional<json> boite_a_idees(Appel& a) {
    const auto org = texte_requis(a, "p_org");
    membre_requis(a, org);
    auto& b = a.t.base();
    if (const auto l = b.une("SELECT id FROM projects WHERE org_id = ? AND idees = 1 AND "
                             "deleted_at IS NULL ORDER BY created_at LIMIT 1",
                             {org}))
        return json(texte((*l)[0]));
    const auto id = uuid_v4();
    const auto maintenant = horodatage_maintenant();
    b.ecrire("INSERT INTO projects (id, slug, org_id, owner_id, title, bac, instrus, idees, "
             "import_auto, created_at, updated_at) VALUES (?, ?, ?, ?, 'Idées', 0, 0, 1, 1, ?, ?)",
             {id, slug(b, "Idées"), org, a.utilisateur, maintenant, maintenant});
    noter_evenement(a.t, Projet{id, org, "Idées", false}, "projet", id, "cree", nullptr,
                    {{"titre", "Idées"}}, a.utilisateur);
    return json(id);
}

// Gives the last change time of each project the caller can open. Entries that are not text or do
// not open are left out instead of failing the call, so results must be matched by "projet", not
// by position: three ids with one unknown give two entries.
std::optional<json> mesures_des_projets(Appel& a) {
    const auto& ids = tableau_requis(a, "p_projets");
    if (ids.size() > 2000)
        refuser("2000 projets au plus");
    json sortie = json::array();
    for (const auto& id : ids) {
        if (!id.is_string())
            continue;
        const auto p = projet_ouvert(a.t, a.utilisateur, id.get<std::string>());
        if (!p)
            continue;
        const auto l = a.t.base().une("SELECT updated_at FROM projects WHERE id = ?", {p->id});
        sortie.push_back({{"projet", p->id}, {"modifie", texte((*l)[0])}});
    }
    return sortie;
}

std::optional<json> bureau_reglages_projets(Appel& a) {
    const auto org = texte_requis(a, "p_org");
    membre_requis(a, org);
    json sortie = json::array();
    for (const auto& l : a.t.base().lire("SELECT id, import_auto, reessayer_demande_le FROM "
                                         "projects WHERE org_id = ? AND deleted_at IS NULL "
                                         "ORDER BY created_at, id",
                                         {org}))
        sortie.push_back({{"projet", texte(l[0])},
                          {"importAuto", entier(l[1]) != 0},
                          {"reessayerDemandeLe", ou_nul(texte_optionnel(l[2]))}});
    // The rows come as the one value of the reply, as the program's RPC client takes it.
    json reponse = json::array();
    // Adds the list as one element, so two projects give [[{...},{...}]] and none gives [[]].
    // Returning the list itself would change the shape the client reads.
    reponse.push_back(std::move(sortie));
    return reponse;
}

// The switch goes through regler_import_projet, which also clears a pending retry request.
std::optional<json> regler_import_auto(Appel& a) {
    const auto p = projet_requis(a, texte_requis(a, "p_projet"));
    regler_import_projet(a.t, p.id, booleen_requis(a, "p_oui"));
    return std::nullopt;
}

// --- files -----------------------------------------------------------------------------------

std::optional<json> renommer_fichier(Appel& a) {
    const auto f = fichier_requis(a, texte_requis(a, "p_file"));
    return changer_nom_fichier(a.t, f, texte_requis(a, "p_nom"), a.utilisateur);
}

// Moves a file within its own project; the caller must already have opened it. A file already in
// the target folder is left alone, with neither a new update time nor an event. Two absent folders
// compare equal, so root to root is also no move.
void deplacer(Appel& a, const Fichier& f, const std::optional<std::string>& dossier) {
    auto& b = a.t.base();
    if (dossier && !b.une("SELECT 1 FROM file_folders WHERE id = ? AND project_id = ?",
                          {*dossier, f.projet.id}))
        refuser("dossier introuvable dans ce projet");
    if (f.dossier == dossier)
        return;
    b.ecrire("UPDATE files SET folder_id = ?, updated_at = ? WHERE id = ?",
             {optionnel(dossier), horodatage_maintenant(), f.id});
    noter_evenement(a.t, f.projet, "fichier", f.id, "deplace", {{"folderId", ou_nul(f.dossier)}},
                    {{"folderId", ou_nul(dossier)}, {"nom", f.nom}}, a.utilisateur);
}

std::optional<json> deplacer_fichier(Appel& a) {
    const auto f = fichier_requis(a, texte_requis(a, "p_file"));
    deplacer(a, f, texte_ou_nul(a, "p_dossier"));
    return std::nullopt;
}

// Moves up to 100 files in the one transaction of the call. A refusal on the fifth file leaves
// before the commit, so the four earlier moves are not confirmed on their own. The caller needs
// access to the target project and to each file.
std::optional<json> deplacer_fichiers(Appel& a) {
    const auto& ids = tableau_requis(a, "p_files");
    const auto projet = texte_requis(a, "p_projet");
    const auto dossier = texte_ou_nul(a, "p_dossier");
    if (ids.size() > 100)
        refuser("100 fichiers au plus");
    const auto cible = projet_requis(a, projet);
    auto& b = a.t.base();
    for (const auto& id : ids) {
        if (!id.is_string())
            refuser("identifiant de fichier invalide", 400, "22P02");
        const auto f = fichier_requis(a, id.get<std::string>());
        if (f.projet.id == projet) {
            deplacer(a, f, dossier);
            continue;
        }
        // Into another project (studio mode's merge of a duplicate into its main project).
        if (dossier && !b.une("SELECT 1 FROM file_folders WHERE id = ? AND project_id = ?",
                              {*dossier, projet}))
            refuser("dossier introuvable dans ce projet");
        // The project and folder change in one statement, because a folder belongs to a project
        // and the old folder would be wrong in the new one. The event goes to the receiving
        // project and keeps the former project and folder.
        b.ecrire("UPDATE files SET project_id = ?, folder_id = ?, updated_at = ? WHERE id = ?",
                 {projet, optionnel(dossier), horodatage_maintenant(), f.id});
        noter_evenement(a.t, cible, "fichier", f.id, "deplace",
                        {{"projectId", f.projet.id}, {"folderId", ou_nul(f.dossier)}},
                        {{"folderId", ou_nul(dossier)}, {"nom", f.nom}}, a.utilisateur);
    }
    return std::nullopt;
}

// Marks the file as deleted and keeps its row, so its versions still have a file to refer to.
std::optional<json> trash_file(Appel& a) {
    const auto f = fichier_requis(a, texte_requis(a, "p_id"));
    a.t.base().ecrire("UPDATE files SET deleted_at = ?, updated_at = ? WHERE id = ?",
                      {horodatage_maintenant(), horodatage_maintenant(), f.id});
    noter_evenement(a.t, f.projet, "fichier", f.id, "supprime", {{"nom", f.nom}}, nullptr,
                    a.utilisateur);
    return std::nullopt;
}

// --- reports, software, studio ---------------------------------------------------------------

std::optional<json> noter_rapport_seul(Appel& a) {
    noter_rapport(a);
    return std::nullopt;
}

// One record of "noter_montee", refused as the database refuses a value that does not cast.
void verifier_etat_montee(const json& l) {
    if (!l.is_object())
        refuser("\"p_lignes\" : un objet par ligne est attendu", 400, "22P02");
    // Checks that the key exists before indexing, since reading a missing key of a const JSON
    // object is undefined in the library. The written return type avoids copying the value.
    const auto champ = [&l](const char* cle) -> const json& {
        if (!l.contains(cle))
            refuser(fmt::format("\"p_lignes\" : « {} » manque", cle), 400, "22P02");
        return l[cle];
    };
    if (!champ("projectId").is_string() || !champ("etat").is_string())
        refuser("\"p_lignes\" : « projectId » et « etat » sont des textes", 400, "22P02");
    // Counters must be whole and not negative, and must fit the signed 64-bit column value they
    // are converted to. So 0 passes, while -1, 2.0 and 9223372036854775808 are refused. The type
    // test comes first, as the conversion relies on it.
    for (const char* cle : {"fichiersMac", "octetsMac", "fichiersMontes", "octetsMontes", "echecs"})
        if (!champ(cle).is_number_unsigned() ||
            champ(cle).get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
            refuser(fmt::format("invalid input syntax for type bigint: \"{}\"", champ(cle).dump()),
                    400, "22P02");
    if (!champ("motifPause").is_null() && !champ("motifPause").is_string())
        refuser("\"p_lignes\" : « motifPause » est un texte ou null", 400, "22P02");
}

// Stores the upload state sent for several projects of one activity. A skipped row gives no error,
// and the report is kept even when no row matched a project.
std::optional<json> noter_montee(Appel& a) {
    const auto org = texte_requis(a, "p_org");
    membre_requis(a, org);
    const auto& lignes = tableau_requis(a, "p_lignes");
    // The rows are checked in a pass of their own, before any write. The loop below can then read
    // their fields without testing the types again.
    for (const auto& l : lignes)
        verifier_etat_montee(l);
    auto& b = a.t.base();
    for (const auto& l : lignes) {
        const auto projet = l["projectId"].get<std::string>();
        // A project of another activity, deleted or unknown is skipped, as the site's join does.
        if (!b.une("SELECT 1 FROM projects WHERE id = ? AND org_id = ? AND deleted_at IS NULL",
                   {projet, org}))
            continue;
        const auto motif = l["motifPause"];
        // A new state takes the place of a row that has the same unique key instead of adding to
        // it, so the counters sent are totals, not increments.
        b.ecrire("INSERT OR REPLACE INTO etats_montee (org_id, project_id, user_id, fichiers_mac, "
                 "octets_mac, fichiers_montes, octets_montes, echecs, etat, motif_pause, "
                 "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {org, projet, a.utilisateur, l["fichiersMac"].get<std::int64_t>(),
                  l["octetsMac"].get<std::int64_t>(), l["fichiersMontes"].get<std::int64_t>(),
                  l["octetsMontes"].get<std::int64_t>(), l["echecs"].get<std::int64_t>(),
                  l["etat"].get<std::string>(),
                  motif.is_null() ? Valeur{} : Valeur(motif.get<std::string>()),
                  horodatage_maintenant()});
    }
    noter_rapport(a);
    return std::nullopt;
}

// The readers are called here for their checks and their results dropped: the project must be open
// to the caller and the list must be an array, which may be empty. The contents are kept by the
// report.
std::optional<json> signaler_non_montes(Appel& a) {
    projet_requis(a, texte_requis(a, "p_projet"));
    tableau_requis(a, "p_fichiers");
    noter_rapport(a);
    return std::nullopt;
}

std::optional<json> noter_erreurs_bureau(Appel& a) {
    texte_requis(a, "p_version");
    texte_requis(a, "p_system");
    tableau_requis(a, "p_lignes");
    noter_rapport(a);
    return std::nullopt;
}

// Parsing is done without exceptions: unreadable text gives a discarded value, which is not an
// array. A missing profile, bad text and JSON of another kind therefore all read as an empty list.
std::optional<json> mes_logiciels(Appel& a) {
    const auto l = a.t.base().une("SELECT logiciels FROM profiles WHERE id = ?", {a.utilisateur});
    auto j = l ? json::parse(texte((*l)[0]), nullptr, false) : json::array();
    return j.is_array() ? j : json::array();
}

// Replaces the whole list, and its order matters, because the first id becomes the preferred one:
// ["a","b"] stores "a", and an empty list clears the preference.
std::optional<json> definir_mes_logiciels(Appel& a) {
    const auto& ids = tableau_requis(a, "p_ids");
    for (const auto& id : ids)
        if (!id.is_string())
            refuser("identifiant de logiciel invalide", 400, "22P02");
    a.t.base().ecrire(
        "UPDATE profiles SET logiciels = ?, logiciel_prefere = ? WHERE id = ?",
        {ids.dump(), ids.empty() ? Valeur{} : Valeur(ids[0].get<std::string>()), a.utilisateur});
    return std::nullopt;
}

// The rows of one of the caller's sets, in their order; another's set reads as empty.
std::optional<json> scene_le_set(Appel& a) {
    const auto set = texte_requis(a, "p_set");
    const auto lignes = a.t.base().lire(
        "SELECT l.id, l.morceau_id, l.titre, l.version_file_id FROM lignes_set AS l JOIN sets AS "
        "s ON s.id = l.set_id WHERE l.set_id = ? AND s.user_id = ? ORDER BY l.rang, l.id",
        {set, a.utilisateur});
    json sortie = json::array();
    for (const auto& l : lignes) {
        const auto version = texte_optionnel(l[3]);
        sortie.push_back({{"id", texte(l[0])},
                          {"morceauId", texte(l[1])},
                          {"titre", texte(l[2])},
                          {"version", version ? json{{"id", *version}} : json(nullptr)}});
    }
    return json{{"lignes", sortie}};
}

// Finds an artist among the studio's contacts by exact name after trimming; the oldest contact
// wins when several share it. "inconnu" comes alone, "nouveau" means a contact with no folder yet,
// and "relie" one that has a folder.
std::optional<json> dossier_artiste_du_studio(Appel& a) {
    const auto studio = texte_requis(a, "p_studio");
    const auto artiste = rogner(texte_requis(a, "p_dossier"));
    membre_requis(a, studio);
    const auto l = a.t.base().une(
        "SELECT id, dossier_id, activite_id FROM contacts WHERE org_id = ? AND name = ? ORDER BY "
        "created_at LIMIT 1",
        {studio, artiste});
    if (!l)
        return json{{"etat", "inconnu"}};
    // The artist's own activity, when the contact has one on the service.
    return json{{"etat", est_nul((*l)[1]) ? "nouveau" : "relie"},
                {"dossierStudio", ou_nul(texte_optionnel((*l)[1]))},
                {"activiteArtiste", ou_nul(texte_optionnel((*l)[2]))},
                {"contact", texte((*l)[0])}};
}

// The artist's project gets a place in the studio: filed in the artist's folder there.
std::optional<json> partager_avec_le_studio(Appel& a) {
    const auto p = projet_requis(a, texte_requis(a, "p_project"));
    const auto studio = texte_requis(a, "p_org_studio");
    membre_requis(a, studio);
    const auto dossier = texte_ou_nul(a, "p_dossier");
    auto& b = a.t.base();
    if (dossier && !b.une("SELECT 1 FROM project_folders WHERE id = ? AND org_id = ? AND "
                          "deleted_at IS NULL",
                          {*dossier, studio}))
        refuser("dossier introuvable chez le studio");
    b.ecrire("UPDATE projects SET folder_id = ?, updated_at = ? WHERE id = ?",
             {optionnel(dossier), horodatage_maintenant(), p.id});
    noter_rapport(a);
    return std::nullopt;
}

// The names a client can call; a function missing here gets a 404, so a new one must be added to
// this table. The map is built once, on first use. A key may differ from the C++ name, as with
// "studio_etat_artiste".
const std::map<std::string, Fonction>& fonctions() {
    static const std::map<std::string, Fonction> f = {
        {"register_file", register_file},
        {"depot_autorise", depot_autorise},
        {"noter_montee", noter_montee},
        {"boite_a_idees", boite_a_idees},
        {"move_project", move_project},
        {"creer_dossier_activite", creer_dossier_activite},
        {"create_folder", create_folder},
        {"creer_dossier_fichiers", creer_dossier_fichiers},
        {"my_folders", my_folders},
        {"signaler_non_montes", signaler_non_montes},
        {"bureau_reglages_projets", bureau_reglages_projets},
        {"regler_import_auto", regler_import_auto},
        {"renommer_fichier", renommer_fichier},
        {"deplacer_fichier", deplacer_fichier},
        {"deplacer_fichiers", deplacer_fichiers},
        {"trash_file", trash_file},
        {"trash_project", trash_project},
        {"renommer_projet", renommer_projet},
        {"mesures_des_projets", mesures_des_projets},
        {"mes_logiciels", mes_logiciels},
        {"definir_mes_logiciels", definir_mes_logiciels},
        {"scene_le_set", scene_le_set},
        {"dossier_artiste_du_studio", dossier_artiste_du_studio},
        {"partager_avec_le_studio", partager_avec_le_studio},
        {"studio_etat_artiste", noter_rapport_seul},
        {"noter_erreurs_bureau", noter_erreurs_bureau},
    };
    return f;
}

} // namespace

// Setting the switch, on or off, also clears the retry request left by demander_reessai. It does
// not check access, so callers must have opened the project first.
void regler_import_projet(Transaction& t, const std::string& projet, bool oui) {
    t.base().ecrire("UPDATE projects SET import_auto = ?, reessayer_demande_le = NULL, "
                    "updated_at = ? WHERE id = ?",
                    {std::int64_t{oui ? 1 : 0}, horodatage_maintenant(), projet});
}

// Leaves the time of the request on the project, where bureau_reglages_projets reports it as
// "reessayerDemandeLe". It stays until regler_import_projet clears it; a second request replaces
// the time. Access is for the caller to check.
void demander_reessai(Transaction& t, const std::string& projet) {
    t.base().ecrire("UPDATE projects SET reessayer_demande_le = ?, updated_at = ? WHERE id = ?",
                    {horodatage_maintenant(), horodatage_maintenant(), projet});
}

// The checks run in a fixed order: name, caller, body, and then the transaction opens. An unknown
// name thus gives a 404 even to an anonymous caller, and a malformed call does not open a
// transaction.
ReponseRest appeler_fonction(Service& s, const Appelant& appelant, const std::string& nom,
                             const std::string& corps) {
    const auto it = fonctions().find(nom);
    if (it == fonctions().end())
        throw ErreurRest{
            404, "PGRST202",
            fmt::format("Could not find the function public.{} in the schema cache", nom)};
    if (!appelant.utilisateur)
        throw ErreurRest{401, "42501", fmt::format("permission denied for function {}", nom)};
    // An empty or blank body counts as an object without arguments. Invalid JSON gives a discarded
    // value, so the one test below refuses it along with arrays, numbers and null.
    auto args = rogner(corps).empty() ? json::object() : json::parse(corps, nullptr, false);
    if (!args.is_object())
        throw ErreurRest{400, "PGRST102", "Empty or invalid json"};
    Transaction t(s.base());
    Appel a{s, t, *appelant.utilisateur, nom, args};
    const auto resultat = it->second(a);
    // Reached when the function returns normally; an exception skips it. A function must therefore
    // throw, not return a value, when its writes are not to be kept.
    t.valider();
    // No value and a JSON null are different: the first gives a 204 with an empty body, the second
    // would give a 200 with the text "null".
    if (!resultat)
        return ReponseRest{204, "", {}};
    return ReponseRest{200, resultat->dump(), {}};
}

} // namespace velk::service_local
