/*
 * Describes in one list the tables served over REST, and derives from it both the SQL that creates
 * them and the condition limiting which rows a caller sees. The list is built on the first call of
 * tables_rest; table_rest, the defaults and creer_schema read that same copy. Visibility is plain
 * SQL text with two open places: visibilite fills in "{t}", while ":uid" stays a parameter to bind
 * when the query runs. A column added to the list therefore reaches new databases through CREATE
 * TABLE and existing ones through ALTER TABLE.
 */
#include "schema.hpp"

#include "base.hpp"
#include "outils.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velk::service_local {

namespace {

// With :uid NULL the comparison on user_id is not true for any row, so an anonymous caller gets an
// empty set. The inner alias m keeps this subquery apart from the outer row, which matters where
// organization_members is itself the table being filtered.
const std::string MES_ORGS =
    "(SELECT m.org_id FROM organization_members AS m WHERE m.user_id = :uid AND "
    "m.status = 'active')";
// Built from MES_ORGS, as FICHIERS_VUS is built from this one, so the three constants must keep
// this order: they are initialised from top to bottom.
const std::string PROJETS_VUS =
    "(SELECT p.id FROM projects AS p WHERE p.org_id IN " + MES_ORGS + " OR p.owner_id = :uid)";
const std::string FICHIERS_VUS =
    "(SELECT f.id FROM files AS f WHERE f.project_id IN " + PROJETS_VUS + ")";

Colonne T(const char* nom) {
    return {nom, Genre::texte};
}
Colonne E(const char* nom) {
    return {nom, Genre::entier};
}
// Stored as INTEGER, with 0 and 1 as the values that valeur_par_defaut supplies.
Colonne B(const char* nom) {
    return {nom, Genre::booleen};
}
Colonne J(const char* nom) {
    return {nom, Genre::json};
}

// The entries are filled by position: name, columns, key, unique sets, visibility, write flag,
// relations. Reordering the fields of Table means reordering every entry here.
std::vector<Table> construire() {
    std::vector<Table> t;
    t.push_back({"organizations",
                 {T("id"), T("name"), T("kind"), T("created_at")},
                 {"id"},
                 {},
                 "{t}.id IN " + MES_ORGS,
                 false,
                 {}});
    // The second half of the condition shows callers their own membership row even when its status
    // is not 'active', a case that MES_ORGS leaves out.
    t.push_back({"organization_members",
                 {T("id"), T("org_id"), T("user_id"), T("role"), T("status"), T("created_at")},
                 {"id"},
                 {{"org_id", "user_id"}},
                 "{t}.org_id IN " + MES_ORGS + " OR {t}.user_id = :uid",
                 false,
                 {{"organizations", "org_id", "id", false, "organization_members_org_id_fkey"},
                  {"profiles", "user_id", "id", false, "organization_members_user_id_fkey"}}});
    t.push_back(
        {"profiles",
         {T("id"), T("email"), T("nom"), T("logiciel_prefere"), J("logiciels"), T("created_at")},
         {"id"},
         {},
         "{t}.id = :uid",
         true,
         {}});
    // A folder with an org_id follows that organization's membership alone; user_id counts only
    // when org_id is NULL. The relation to projects runs backwards, from the folder's id to their
    // folder_id, so it embeds an array.
    t.push_back({"project_folders",
                 {T("id"), T("org_id"), T("user_id"), T("parent_id"), T("name"), T("created_at"),
                  T("updated_at"), T("deleted_at")},
                 {"id"},
                 {},
                 "({t}.org_id IS NOT NULL AND {t}.org_id IN " + MES_ORGS +
                     ") OR ({t}.org_id IS NULL AND {t}.user_id = :uid)",
                 true,
                 {{"projects", "id", "folder_id", true, "projects_folder_id_fkey"},
                  {"organizations", "org_id", "id", false, "project_folders_org_id_fkey"}}});
    // The condition is the one inside PROJETS_VUS. Change both together, or files and folders
    // would follow a different rule from the project that holds them. The owner keeps sight of a
    // project without being a member of its organization.
    t.push_back(
        {"projects",
         {T("id"), T("slug"), T("org_id"), T("owner_id"), T("title"), T("folder_id"),
          T("parent_id"), T("release_date"), B("bac"), B("instrus"), B("idees"), B("import_auto"),
          T("reessayer_demande_le"), T("created_at"), T("updated_at"), T("deleted_at")},
         {"id"},
         {},
         "{t}.org_id IN " + MES_ORGS + " OR {t}.owner_id = :uid",
         true,
         {{"organizations", "org_id", "id", false, "projects_org_id_fkey"},
          {"project_folders", "folder_id", "id", false, "projects_folder_id_fkey"},
          {"files", "id", "project_id", true, "files_project_id_fkey"},
          {"file_folders", "id", "project_id", true, "file_folders_project_id_fkey"}}});
    t.push_back({"file_folders",
                 {T("id"), T("project_id"), T("parent_id"), T("name"), T("created_at")},
                 {"id"},
                 {},
                 "{t}.project_id IN " + PROJETS_VUS,
                 true,
                 {{"projects", "project_id", "id", false, "file_folders_project_id_fkey"}}});
    // deleted_at plays no part in the condition: a file marked as deleted still passes it, so
    // leaving such rows out is up to the query.
    t.push_back(
        {"files",
         {T("id"), T("project_id"), T("folder_id"), T("name"), T("nom_disque"), T("kind"),
          E("current_version"), T("created_by"), T("created_at"), T("updated_at"), T("deleted_at")},
         {"id"},
         {},
         "{t}.project_id IN " + PROJETS_VUS,
         true,
         {{"file_versions", "id", "file_id", true, "file_versions_file_id_fkey"},
          {"projects", "project_id", "id", false, "files_project_id_fkey"},
          {"file_folders", "folder_id", "id", false, "files_folder_id_fkey"}}});
    // The unique pair stops two rows from claiming the same version number of one file. Visibility
    // goes through three nested subqueries: file, project, organization.
    t.push_back({"file_versions",
                 {T("id"), T("file_id"), E("version_no"), E("size_bytes"), T("contenu_sha256"),
                  T("empreinte"), T("storage_path"), T("provider"), T("nature"), E("modifie_le"),
                  T("created_by"), T("created_at")},
                 {"id"},
                 {{"file_id", "version_no"}},
                 "{t}.file_id IN " + FICHIERS_VUS,
                 false,
                 {{"files", "file_id", "id", false, "file_versions_file_id_fkey"}}});
    // The integer id makes this the one table here whose key the database numbers itself. An event
    // without an org_id is not visible to anyone, since NULL IN (...) is not true.
    t.push_back({"evenements_projet",
                 {E("id"), T("org_id"), T("project_id"), T("objet"), T("objet_id"), T("action"),
                  J("avant"), J("apres"), T("user_id"), T("created_at")},
                 {"id"},
                 {},
                 "{t}.org_id IN " + MES_ORGS,
                 false,
                 {}});
    t.push_back({"bookings",
                 {T("id"), T("project_id"), T("starts_at"), T("annulee_le"), T("created_at")},
                 {"id"},
                 {},
                 "{t}.project_id IN " + PROJETS_VUS,
                 true,
                 {}});
    t.push_back({"booking_projects",
                 {T("id"), T("booking_id"), T("project_id")},
                 {"id"},
                 {},
                 "{t}.project_id IN " + PROJETS_VUS,
                 true,
                 {{"bookings", "booking_id", "id", false, "booking_projects_booking_id_fkey"}}});
    // The row has no user column: whoever sees the file sees its entry too.
    t.push_back({"sessions_en_etoile",
                 {T("id"), T("cle"), T("sorte"), T("file_id"), T("created_at")},
                 {"id"},
                 {},
                 "{t}.file_id IN " + FICHIERS_VUS,
                 true,
                 {{"files", "file_id", "id", false, "sessions_en_etoile_file_id_fkey"}}});
    t.push_back(
        {"contacts",
         {T("id"), T("org_id"), T("dossier_id"), T("name"), T("activite_id"), T("created_at")},
         {"id"},
         {},
         "{t}.org_id IN " + MES_ORGS,
         true,
         {}});
    // The pair is the key, so a contact appears at most once per project, with one role. There is
    // no id column for valeur_par_defaut to fill.
    t.push_back({"project_contacts",
                 {T("project_id"), T("contact_id"), T("role"), T("created_at")},
                 {"project_id", "contact_id"},
                 {},
                 "{t}.project_id IN " + PROJETS_VUS,
                 true,
                 {{"contacts", "contact_id", "id", false, "project_contacts_contact_id_fkey"}}});
    t.push_back({"notifications",
                 {T("id"), T("user_id"), T("type"), T("title"), T("body"), T("link"),
                  T("created_at"), T("read_at")},
                 {"id"},
                 {},
                 "{t}.user_id = :uid",
                 true,
                 {}});
    // The latest upload state each computer reported for a project ("noter_montee").
    t.push_back({"etats_montee",
                 {T("org_id"), T("project_id"), T("user_id"), E("fichiers_mac"), E("octets_mac"),
                  E("fichiers_montes"), E("octets_montes"), E("echecs"), T("etat"),
                  T("motif_pause"), T("updated_at")},
                 {"org_id", "project_id"},
                 {},
                 "{t}.org_id IN " + MES_ORGS,
                 false,
                 {}});
    // The key is org_id itself, which allows one quota row per organization.
    t.push_back({"quotas_stockage",
                 {T("org_id"), E("octets_max")},
                 {"org_id"},
                 {},
                 "{t}.org_id IN " + MES_ORGS,
                 false,
                 {}});
    return t;
}

// Used for both CREATE TABLE and ALTER TABLE, so a column has the same type in a new database and
// in an upgraded one. The default branch covers texte and json, JSON being kept as its text.
std::string type_sql(Genre g) {
    switch (g) {
    case Genre::entier:
    case Genre::booleen:
        return "INTEGER";
    default:
        return "TEXT";
    }
}

// Gives "org_id, user_id" for those two names and an empty string for an empty list.
std::string joindre(const std::vector<std::string>& noms) {
    std::string s;
    for (const auto& n : noms)
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

// These tables are absent from tables_rest, so table_rest does not find them. The indexes at the
// end name tables that creer_schema generates, hence this script runs after that part. It also
// runs before missing columns are added: an index on a new column of a served table would fail on
// an older database. IF NOT EXISTS leaves an existing table as it is, so a column added here does
// not reach older databases either.
const char* const SCHEMA_INTERNE = R"(
CREATE TABLE IF NOT EXISTS utilisateurs (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  sel TEXT NOT NULL, hache TEXT NOT NULL, nom TEXT, metadonnees TEXT, cree_le TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS jetons_rafraichissement (empreinte TEXT PRIMARY KEY, user_id TEXT NOT NULL,
  session_id TEXT NOT NULL, expire INTEGER NOT NULL, revoque INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS codes_connexion (empreinte TEXT PRIMARY KEY, user_id TEXT NOT NULL,
  expire INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS objets (chemin TEXT PRIMARY KEY, project_id TEXT NOT NULL, user_id TEXT,
  octets INTEGER NOT NULL, sha256 TEXT NOT NULL, fichier TEXT NOT NULL, type TEXT, cree_le TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS envois (id TEXT PRIMARY KEY, sorte TEXT NOT NULL, project_id TEXT NOT NULL,
  user_id TEXT NOT NULL, chemin TEXT, nom TEXT NOT NULL, type TEXT, octets INTEGER NOT NULL,
  taille_morceau INTEGER NOT NULL, sha256 TEXT, nature TEXT, file_id TEXT, dossier_id TEXT,
  modifie_le INTEGER, plusieurs_places INTEGER NOT NULL DEFAULT 0, fichier TEXT NOT NULL,
  expire INTEGER NOT NULL, cree_le TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS morceaux (envoi_id TEXT NOT NULL, numero INTEGER NOT NULL,
  octets INTEGER NOT NULL, PRIMARY KEY (envoi_id, numero));
CREATE TABLE IF NOT EXISTS verrous (project_id TEXT PRIMARY KEY, user_id TEXT NOT NULL,
  appareil TEXT NOT NULL, logiciel TEXT NOT NULL, depuis TEXT NOT NULL, expire INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS rapports (id INTEGER PRIMARY KEY AUTOINCREMENT, sorte TEXT NOT NULL,
  user_id TEXT, corps TEXT NOT NULL, cree_le TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sets (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, titre TEXT NOT NULL,
  cree_le TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS lignes_set (id TEXT PRIMARY KEY, set_id TEXT NOT NULL, rang INTEGER NOT NULL,
  morceau_id TEXT NOT NULL, titre TEXT NOT NULL, version_file_id TEXT);
CREATE INDEX IF NOT EXISTS projects_org ON projects(org_id);
CREATE INDEX IF NOT EXISTS files_projet ON files(project_id);
CREATE INDEX IF NOT EXISTS versions_fichier ON file_versions(file_id);
CREATE INDEX IF NOT EXISTS membres_utilisateur ON organization_members(user_id);
CREATE INDEX IF NOT EXISTS dossiers_projet ON file_folders(project_id);
CREATE INDEX IF NOT EXISTS evenements_org ON evenements_projet(org_id, id);
CREATE INDEX IF NOT EXISTS objets_projet ON objets(project_id);
)";

} // namespace

// The match is exact, case included. The pointer leads into this table's own vector and lasts as
// long as that vector is unchanged; nullptr means the name is unknown.
const Colonne* Table::colonne(std::string_view n) const {
    for (const auto& c : colonnes)
        if (c.nom == n)
            return &c;
    return nullptr;
}

// True for evenements_projet, whose single key is an integer; false for organizations (text key)
// and project_contacts (two key columns). The middle test guards against a key name missing from
// the columns.
bool Table::cle_auto() const {
    return cle.size() == 1 && colonne(cle[0]) && colonne(cle[0])->genre == Genre::entier;
}

// The local static is built once, even if several threads arrive together, and is not changed
// afterwards. Pointers handed out by table_rest and colonne can therefore be kept.
const std::vector<Table>& tables_rest() {
    static const std::vector<Table> tables = construire();
    return tables;
}

const Table* table_rest(std::string_view nom) {
    for (const auto& t : tables_rest())
        if (t.nom == nom)
            return &t;
    return nullptr;
}

// Values a row gets when the request leaves them out, as the table's defaults would.
std::optional<Valeur> valeur_par_defaut(const Table& t, const Colonne& c) {
    // An integer key is left out so that the database numbers it; a text id gets a fresh UUID.
    if (c.nom == "id" && !t.cle_auto() && t.cle.size() == 1 && t.cle[0] == "id")
        return uuid_v4();
    if (c.nom == "created_at" || c.nom == "updated_at")
        return horodatage_maintenant();
    // From here on the column name alone decides, whatever the table: a new table reusing one of
    // these names inherits the same default.
    if (c.nom == "import_auto")
        return std::int64_t{1};
    if (c.nom == "bac" || c.nom == "instrus" || c.nom == "idees")
        return std::int64_t{0};
    if (c.nom == "current_version")
        return std::int64_t{1};
    // No default exists for this column, which the caller must tell apart from a value.
    return std::nullopt;
}

// For profiles and the alias "a" the result is "(a.id = :uid)". The outer parentheses are needed
// because several conditions contain OR, and an AND added beside them would otherwise bind to one
// half only.
std::string visibilite(const Table& table, std::string_view alias) {
    std::string sortie;
    const std::string& v = table.visibilite;
    for (std::size_t i = 0; i < v.size();) {
        // Near the end of the text compare sees fewer than three characters and reports a
        // difference, so it does not read past the end.
        if (v.compare(i, 3, "{t}") == 0) {
            sortie += alias;
            i += 3;
        } else {
            sortie += v[i++];
        }
    }
    return "(" + sortie + ")";
}

// Can be run at each start: existing tables are kept and only missing pieces are added.
void creer_schema(Base& base) {
    std::string ddl;
    for (const auto& t : tables_rest()) {
        std::vector<std::string> elements;
        for (const auto& c : t.colonnes) {
            // SQLite accepts AUTOINCREMENT only on a column declared exactly INTEGER PRIMARY KEY,
            // so this key is declared with its column and the table-level PRIMARY KEY below is
            // skipped.
            if (t.cle_auto() && c.nom == t.cle[0])
                elements.push_back(c.nom + " INTEGER PRIMARY KEY AUTOINCREMENT");
            else
                elements.push_back(c.nom + " " + type_sql(c.genre));
        }
        // Table constraints must follow the columns in SQLite. For project_contacts this adds
        // "PRIMARY KEY (project_id, contact_id)".
        if (!t.cle_auto())
            elements.push_back("PRIMARY KEY (" + joindre(t.cle) + ")");
        for (const auto& u : t.uniques)
            elements.push_back("UNIQUE (" + joindre(u) + ")");
        ddl += fmt::format("CREATE TABLE IF NOT EXISTS {} ({});\n", t.nom, joindre(elements));
    }
    ddl += SCHEMA_INTERNE;
    base.executer_script(ddl);
    // A data folder made by an older build lacks the columns added since.
    for (const auto& t : tables_rest()) {
        // Reads the columns the table really has. On a new database they are all there and nothing
        // is altered.
        const auto presentes =
            base.lire(fmt::format("SELECT name FROM pragma_table_info('{}')", t.nom), {});
        for (const auto& c : t.colonnes) {
            const bool la = std::any_of(presentes.begin(), presentes.end(),
                                        [&](const auto& l) { return texte(l[0]) == c.nom; });
            // The column arrives without default or constraint, so rows already present hold NULL
            // in it. A change to a key or unique set is not applied here: it takes effect only
            // when the table is first created.
            if (!la)
                base.executer_script(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", t.nom, c.nom,
                                                 type_sql(c.genre)));
        }
    }
}

} // namespace velk::service_local
