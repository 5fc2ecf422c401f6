/*
 * Applies the rules on projects, folders, files and file versions, with all SQL going through the
 * caller's Transaction. Access is decided in projet_ouvert and fichier_ouvert; the functions that
 * take their results do not check rights again. Refusals are thrown before a function's first
 * write, and a change to a project or file is recorded through noter_evenement with its state
 * before and after. For deposits, enregistrer_version asks fichier_cible whether the content lands
 * on an existing file or opens a new one, and version_identique tells whether it is already the
 * current version.
 */
#include "metier.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base.hpp"
#include "outils.hpp"
#include "rest.hpp"
#include "service.hpp"

namespace velk::service_local {

// Finds a project for its owner or for an active member of its organization. None covers both a
// project that does not exist and one the user has no access to. A deleted project is still
// returned, with the last field true, so a caller that must refuse it has to test that field.
std::optional<Projet> projet_ouvert(Transaction& t, const std::string& utilisateur,
                                    const std::string& projet) {
    const auto l = t.base().une(
        "SELECT p.id, p.org_id, p.title, p.deleted_at FROM projects AS p WHERE p.id = ? AND "
        "(p.owner_id = ? OR p.org_id IN (SELECT m.org_id FROM organization_members AS m "
        "WHERE m.user_id = ? AND m.status = 'active'))",
        {projet, utilisateur, utilisateur});
    if (!l)
        return std::nullopt;
    return Projet{texte((*l)[0]), texte((*l)[1]), texte((*l)[2]), !est_nul((*l)[3])};
}

// Reads the file first, then lets projet_ouvert decide on access through its project. Deleted
// files are filtered out here, but a live file of a deleted project still comes back, with that
// state in its project part.
std::optional<FichierOuvert> fichier_ouvert(Transaction& t, const std::string& utilisateur,
                                            const std::string& fichier) {
    const auto l = t.base().une(
        "SELECT id, name, folder_id, project_id FROM files WHERE id = ? AND deleted_at IS NULL",
        {fichier});
    if (!l)
        return std::nullopt;
    const auto p = projet_ouvert(t, utilisateur, texte((*l)[3]));
    if (!p)
        return std::nullopt;
    return FichierOuvert{texte((*l)[0]), texte((*l)[1]), texte_optionnel((*l)[2]), *p};
}

namespace {

// Binds a missing value as SQL NULL; an empty string would be stored as a value of its own.
Valeur ou_rien(const std::optional<std::string>& v) {
    return v ? Valeur(*v) : Valeur(std::monostate{});
}
nlohmann::json json_ou_nul(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

} // namespace

// Creates a project and moves the chosen files into it: those of a folder and its sub-folders,
// plus those listed by id. Sub-folders are recreated under new ids, while files keep their ids and
// change only project and folder, so the versions tied to them by file_id follow. An empty title,
// an unknown folder or file, or an empty choice is refused before the first insert. Returns the
// new project's id.
std::string scinder_projet(Transaction& t, const Projet& p, const std::string& titre,
                           const std::vector<std::string>& fichiers,
                           const std::optional<std::string>& dossier,
                           const std::string& utilisateur) {
    auto& b = t.base();
    const auto nom = rogner(titre);
    if (nom.empty())
        throw ErreurRest{400, "P0001", "titre vide"};
    // The chosen folder's sub-folders, parents first.
    std::vector<std::pair<std::string, std::string>> sous_dossiers; // old folder, old parent
    std::map<std::string, std::optional<std::string>> place;        // old folder -> new folder
    if (dossier) {
        if (!b.une("SELECT 1 FROM file_folders WHERE id = ? AND project_id = ?", {*dossier, p.id}))
            throw ErreurRest{404, "P0002", "Dossier introuvable"};
        // The chosen folder stands for the top of the new project: it maps to none and is not
        // recreated, so files directly inside it end up outside any folder.
        place[*dossier] = std::nullopt;
        // Breadth-first walk over a list that grows while it is read. With A and B under the
        // chosen folder and C under A, round 0 adds A and B, round 1 adds C, rounds 2 and 3 find
        // nothing, and the loop ends.
        for (std::size_t i = 0; i <= sous_dossiers.size(); ++i) {
            // A copy, because emplace_back below can move the list's elements while the parent is
            // still in use.
            const std::string parent = i == 0 ? *dossier : sous_dossiers[i - 1].first;
            // At this stage place holds just the chosen folder, so the contains test stops a loop
            // of parents that leads back to it.
            for (const auto& l : b.lire("SELECT id FROM file_folders WHERE project_id = ? AND "
                                        "parent_id = ? ORDER BY name, id",
                                        {p.id, parent}))
                if (!place.contains(texte(l[0])))
                    sous_dossiers.emplace_back(texte(l[0]), parent);
            if (sous_dossiers.size() > 10'000)
                break;
        }
    }
    struct Choisi {
        std::string id;
        std::string nom;
        std::optional<std::string> dossier;
    };
    std::vector<Choisi> choisis;
    // Ids already taken. The folder pass runs first, so a file that is both in the folder and
    // listed by id is moved once and keeps its place; an id listed twice counts once.
    std::set<std::string> vus;
    if (dossier) {
        std::vector<std::string> anciens{*dossier};
        for (const auto& [id, parent] : sous_dossiers)
            anciens.push_back(id);
        for (const auto& ancien : anciens)
            for (const auto& l : b.lire("SELECT id, name FROM files WHERE project_id = ? AND "
                                        "folder_id = ? AND deleted_at IS NULL ORDER BY id",
                                        {p.id, ancien}))
                if (vus.insert(texte(l[0])).second)
                    choisis.push_back({texte(l[0]), texte(l[1]), ancien});
    }
    for (const auto& id : fichiers) {
        // Tied to the source project: an id from another project gives 404, and the whole split is
        // refused.
        const auto l = b.une("SELECT name, folder_id FROM files WHERE id = ? AND project_id = ? "
                             "AND deleted_at IS NULL",
                             {id, p.id});
        if (!l)
            throw ErreurRest{404, "P0002", "Fichier introuvable"};
        if (vus.insert(id).second)
            choisis.push_back({id, texte((*l)[0]), texte_optionnel((*l)[1])});
    }
    if (choisis.empty())
        throw ErreurRest{400, "P0001", "aucun fichier choisi"};

    const auto maintenant = horodatage_maintenant();
    const auto id = uuid_v4();
    // The new project stays in the source's organization but belongs to the user who splits.
    b.ecrire("INSERT INTO projects (id, slug, org_id, owner_id, title, bac, instrus, idees, "
             "import_auto, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, 0, 0, 1, ?, ?)",
             {id, slug(b, nom), p.org, utilisateur, nom, maintenant, maintenant});
    const Projet nouveau{id, p.org, nom, false};
    noter_evenement(t, nouveau, "projet", id, "cree", nullptr, {{"titre", nom}}, utilisateur);
    // Parents come before their children in the list, so place.at(parent) finds the new id
    // recorded by an earlier turn; in another order it would throw.
    for (const auto& [ancien, parent] : sous_dossiers) {
        const auto l = b.une("SELECT name FROM file_folders WHERE id = ?", {ancien});
        const auto copie = uuid_v4();
        b.ecrire("INSERT INTO file_folders (id, project_id, parent_id, name, created_at) VALUES "
                 "(?, ?, ?, ?, ?)",
                 {copie, id, ou_rien(place.at(parent)), texte((*l)[0]), maintenant});
        place[ancien] = copie;
    }
    for (const auto& f : choisis) {
        // A file chosen by itself goes to the top; one of the chosen folder keeps its place.
        const auto it = f.dossier ? place.find(*f.dossier) : place.end();
        // A file of sub-folder A gets the id of A's copy. One directly in the chosen folder finds
        // none in the map, and one from a folder outside the choice is not in the map; both go to
        // the top.
        const std::optional<std::string> vers =
            it != place.end() ? it->second : std::optional<std::string>{};
        b.ecrire("UPDATE files SET project_id = ?, folder_id = ?, updated_at = ? WHERE id = ?",
                 {id, ou_rien(vers), maintenant, f.id});
        // Recorded under the new project; the old project's id is kept in the before part and
        // shows where the file came from.
        noter_evenement(t, nouveau, "fichier", f.id, "deplace",
                        {{"projectId", p.id}, {"folderId", json_ou_nul(f.dossier)}},
                        {{"folderId", json_ou_nul(vers)}, {"nom", f.nom}}, utilisateur);
    }
    return id;
}

// The slug is left as it was made at creation. The old title in the event comes from p, as loaded
// before the update.
void changer_titre_projet(Transaction& t, const Projet& p, const std::string& titre,
                          const std::string& utilisateur) {
    const auto nouveau = rogner(titre);
    if (nouveau.empty())
        throw ErreurRest{400, "P0001", "titre vide"};
    t.base().ecrire("UPDATE projects SET title = ?, updated_at = ? WHERE id = ?",
                    {nouveau, horodatage_maintenant(), p.id});
    noter_evenement(t, p, "projet", p.id, "renomme", {{"titre", p.titre}}, {{"titre", nouveau}},
                    utilisateur);
}

// Puts the project in a top-level folder of its organization, found by exact name or created on
// the spot. An empty name takes the project out of its folder. Asking again for a name just
// created finds that folder instead of adding a second one.
void ranger_projet_dans(Transaction& t, const Projet& p, const std::string& nom,
                        const std::string& utilisateur) {
    auto& b = t.base();
    const auto dossier_nom = rogner(nom);
    std::optional<std::string> dossier;
    if (!dossier_nom.empty()) {
        if (const auto l = b.une("SELECT id FROM project_folders WHERE org_id = ? AND parent_id "
                                 "IS NULL AND name = ? AND deleted_at IS NULL",
                                 {p.org, dossier_nom})) {
            dossier = texte((*l)[0]);
        } else {
            dossier = uuid_v4();
            const auto maintenant = horodatage_maintenant();
            b.ecrire("INSERT INTO project_folders (id, org_id, user_id, parent_id, name, "
                     "created_at, updated_at) VALUES (?, ?, ?, NULL, ?, ?, ?)",
                     {*dossier, p.org, utilisateur, dossier_nom, maintenant, maintenant});
        }
    }
    // Read before the update, or the event would give the new folder as the old one.
    const auto avant = b.une("SELECT folder_id FROM projects WHERE id = ?", {p.id});
    b.ecrire("UPDATE projects SET folder_id = ?, updated_at = ? WHERE id = ?",
             {ou_rien(dossier), horodatage_maintenant(), p.id});
    noter_evenement(t, p, "projet", p.id, "deplace",
                    {{"folderId", json_ou_nul(texte_optionnel((*avant)[0]))}},
                    {{"folderId", json_ou_nul(dossier)}}, utilisateur);
}

// Stores the date as text, or clears it to NULL when the text is empty.
void regler_date_de_sortie(Transaction& t, const Projet& p, const std::string& date,
                           const std::string& utilisateur) {
    const auto nouvelle = rogner(date);
    // The length is tested first, so indexes 4 and 7 exist when they are read. 2025-03-14 passes;
    // 2025-3-14 and 14/03/2025 do not.
    const bool lisible = nouvelle.size() == 10 && nouvelle[4] == '-' && nouvelle[7] == '-' &&
                         std::all_of(nouvelle.begin(), nouvelle.end(),
                                     [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
    if (!nouvelle.empty() && !lisible)
        throw ErreurRest{400, "P0001", "date de sortie invalide"};
    auto& b = t.base();
    const auto avant = b.une("SELECT release_date FROM projects WHERE id = ?", {p.id});
    const std::optional<std::string> valeur =
        nouvelle.empty() ? std::nullopt : std::optional<std::string>(nouvelle);
    b.ecrire("UPDATE projects SET release_date = ?, updated_at = ? WHERE id = ?",
             {ou_rien(valeur), horodatage_maintenant(), p.id});
    noter_evenement(t, p, "projet", p.id, "sortie",
                    {{"releaseDate", json_ou_nul(texte_optionnel((*avant)[0]))}},
                    {{"releaseDate", json_ou_nul(valeur)}}, utilisateur);
}

namespace {
// In seconds; turned into microseconds where it is used.
constexpr std::int64_t DELAI_ALLER_RETOUR = 60;
}

// Renames a file unless that would undo a rename made within the last 60 seconds; then the name
// stays and the reply says aller_retour true. If a.wav becomes b.wav at 12:00:00, a request for
// a.wav at 12:00:30 leaves b.wav, and the same request at 12:01:30 is applied. The reply carries
// the name the file has after the call, so callers should show that one.
nlohmann::json changer_nom_fichier(Transaction& t, const FichierOuvert& f, const std::string& nom,
                                   const std::string& utilisateur) {
    using json = nlohmann::json;
    const auto nouveau = rogner(nom);
    if (nouveau.empty() || nouveau.find('/') != std::string::npos)
        throw ErreurRest{400, "P0001", "nom de fichier invalide"};
    auto& b = t.base();
    // Comes before the history lookup and writes no event, so a repeated request does not replace
    // the last rename as the one to compare with.
    if (nouveau == f.nom)
        return json{{"id", f.id}, {"nom", f.nom}, {"aller_retour", false}};
    // The highest id is the latest rename, and only that one counts: after a to b to c, going
    // straight back to a is allowed.
    const auto dernier = b.une("SELECT avant, created_at FROM evenements_projet WHERE objet = "
                               "'fichier' AND action = 'renomme' AND objet_id = ? ORDER BY id DESC "
                               "LIMIT 1",
                               {f.id});
    if (dernier) {
        // A before part that can't be parsed gives a non-object, and the rename then goes ahead.
        const auto avant = json::parse(texte((*dernier)[0]), nullptr, false);
        const auto quand = texte((*dernier)[1]);
        // Compared with the event's time as text, which relies on horodatage writing timestamps
        // that sort in time order.
        const auto limite = horodatage(micro_maintenant() - DELAI_ALLER_RETOUR * 1'000'000);
        if (avant.is_object() && avant.value("nom", "") == nouveau && quand >= limite)
            return json{{"id", f.id}, {"nom", f.nom}, {"aller_retour", true}};
    }
    b.ecrire("UPDATE files SET name = ?, updated_at = ? WHERE id = ?",
             {nouveau, horodatage_maintenant(), f.id});
    noter_evenement(t, f.projet, "fichier", f.id, "renomme", {{"nom", f.nom}}, {{"nom", nouveau}},
                    utilisateur);
    return json{{"id", f.id}, {"nom", nouveau}, {"aller_retour", false}};
}

bool est_membre(Transaction& t, const std::string& utilisateur, const std::string& org) {
    return t.base()
        .une("SELECT 1 FROM organization_members WHERE user_id = ? AND org_id = ? AND "
             "status = 'active'",
             {utilisateur, org})
        .has_value();
}

// With several solo organizations the oldest wins, so the answer stays the same when a newer one
// is added.
std::optional<std::string> activite_personnelle(Transaction& t, const std::string& utilisateur) {
    const auto l = t.base().une(
        "SELECT o.id FROM organizations AS o JOIN organization_members AS m ON m.org_id = o.id "
        "WHERE m.user_id = ? AND m.status = 'active' AND o.kind = 'solo' ORDER BY o.created_at "
        "LIMIT 1",
        {utilisateur});
    if (!l)
        return std::nullopt;
    return texte((*l)[0]);
}

// Bytes the organization can still store. None means that no maximum is recorded, which is not the
// same as 0. The result is negative when more is stored than allowed: 1000 allowed and 1200 stored
// gives -200.
std::optional<std::int64_t> place_libre(Transaction& t, const std::string& org) {
    const auto quota =
        t.base().une("SELECT octets_max FROM quotas_stockage WHERE org_id = ?", {org});
    if (!quota || est_nul((*quota)[0]))
        return std::nullopt;
    // Objects of deleted projects count too. COALESCE is for an organization without objects,
    // where SUM gives NULL.
    const auto utilise =
        t.base().une("SELECT COALESCE(SUM(o.octets), 0) FROM objets AS o JOIN projects AS p ON "
                     "p.id = o.project_id WHERE p.org_id = ?",
                     {org});
    return entier((*quota)[0]) - entier((*utilise)[0]);
}

// Stores both states as JSON text. A nullptr is written as the word null and marks the side that
// does not exist, such as before a creation or after a deletion. changer_nom_fichier reads the
// renomme events of files back, so their nom key has to stay.
void noter_evenement(Transaction& t, const Projet& p, const std::string& objet,
                     const std::string& objet_id, const std::string& action,
                     const nlohmann::json& avant, const nlohmann::json& apres,
                     const std::string& utilisateur) {
    t.base().ecrire("INSERT INTO evenements_projet (org_id, project_id, objet, objet_id, action, "
                    "avant, apres, user_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {p.org, p.id, objet, objet_id, action, avant.dump(), apres.dump(), utilisateur,
                     horodatage_maintenant()});
}

namespace {

Valeur optionnel(const std::optional<std::string>& v) {
    return v ? Valeur(*v) : Valeur(std::monostate{});
}

} // namespace

// Picks the file that a new version lands on; none tells the caller to create one. A given file id
// wins over the name and must be a live file of the project. With plusieurs_places set, no search
// by name is made. Otherwise the same name in the same folder matches, the oldest first. A given
// folder must belong to the project even when the file id settles the target.
std::optional<std::string> fichier_cible(Transaction& t, const NouvelleVersion& v) {
    auto& b = t.base();
    if (v.dossier && !b.une("SELECT 1 FROM file_folders WHERE id = ? AND project_id = ?",
                            {*v.dossier, v.projet}))
        throw refus(404, "Dossier introuvable");
    if (v.fichier) {
        if (!b.une("SELECT 1 FROM files WHERE id = ? AND project_id = ? AND deleted_at IS NULL",
                   {*v.fichier, v.projet}))
            throw refus(404, "Fichier introuvable");
        return v.fichier;
    }
    if (v.plusieurs_places)
        return std::nullopt;
    // IS also matches NULL with NULL, so a deposit without a folder finds files at the top; with =
    // it would match no row.
    const auto l = b.une("SELECT id FROM files WHERE project_id = ? AND deleted_at IS NULL AND "
                         "name = ? AND folder_id IS ? ORDER BY created_at, id LIMIT 1",
                         {v.projet, v.nom, optionnel(v.dossier)});
    if (!l)
        return std::nullopt;
    return texte((*l)[0]);
}

// Gives the reply for content that is already the file's current version, marked aEnvoyer false.
// Hash and size must both match. Older versions are not compared, so sending back the content of
// version 1 while version 2 is current gives none.
std::optional<nlohmann::json> version_identique(Transaction& t, const std::string& fichier,
                                                const std::string& sha256, std::int64_t octets) {
    const auto l = t.base().une(
        "SELECT f.current_version, v.contenu_sha256, v.size_bytes, v.storage_path, f.name, "
        "f.folder_id FROM files AS f JOIN file_versions AS v ON v.file_id = f.id AND "
        "v.version_no = f.current_version WHERE f.id = ?",
        {fichier});
    if (!l || texte((*l)[1]) != sha256 || entier((*l)[2]) != octets)
        return std::nullopt;
    return nlohmann::json{
        {"aEnvoyer", false},
        {"fileId", fichier},
        {"version", entier((*l)[0])},
        {"sha256", sha256},
        {"octets", octets},
        {"chemin", texte((*l)[3])},
        {"nom", texte((*l)[4])},
        {"dossierId", est_nul((*l)[5]) ? nlohmann::json(nullptr) : nlohmann::json(texte((*l)[5]))}};
}

// Adds a version to an existing file, or creates the file with its version 1, and marks the
// project as updated. The caller must have the content's path, hash and size ready in v, as they
// are stored as given.
nlohmann::json enregistrer_version(Transaction& t, const Projet& p, const NouvelleVersion& v,
                                   const std::string& utilisateur) {
    auto& b = t.base();
    const auto maintenant = horodatage_maintenant();
    const auto cible = fichier_cible(t, v);
    std::string fichier;
    // Has to agree with the current_version 1 written when the file is created below.
    std::int64_t numero = 1;
    std::optional<std::string> dossier = v.dossier;
    std::string nom = v.nom;
    if (cible) {
        fichier = *cible;
        // Counts from the highest version recorded, not from current_version: after versions 1 to
        // 3 the next is 4, and a file without versions gets 1.
        const auto l = b.une("SELECT COALESCE(MAX(version_no), 0) + 1 FROM file_versions WHERE "
                             "file_id = ?",
                             {fichier});
        numero = entier((*l)[0]);
        // An existing file keeps its own name and folder even if v carries others; the event and
        // the reply then use the stored ones.
        const auto f = b.une("SELECT name, folder_id FROM files WHERE id = ?", {fichier});
        nom = texte((*f)[0]);
        dossier = texte_optionnel((*f)[1]);
        // Must name the same number as the version row inserted below, since version_identique
        // joins on it and would otherwise find no current version.
        b.ecrire("UPDATE files SET current_version = ?, updated_at = ? WHERE id = ?",
                 {numero, maintenant, fichier});
        noter_evenement(t, p, "version", fichier, "cree", nullptr,
                        {{"nom", nom}, {"version", numero}}, utilisateur);
    } else {
        fichier = uuid_v4();
        b.ecrire(
            "INSERT INTO files (id, project_id, folder_id, name, kind, current_version, "
            "created_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?)",
            {fichier, p.id, optionnel(dossier), nom, v.genre, utilisateur, maintenant, maintenant});
        noter_evenement(
            t, p, "fichier", fichier, "cree", nullptr,
            {{"nom", nom}, {"folderId", dossier ? nlohmann::json(*dossier) : nlohmann::json()}},
            utilisateur);
    }
    b.ecrire("INSERT INTO file_versions (id, file_id, version_no, size_bytes, contenu_sha256, "
             "empreinte, storage_path, provider, nature, modifie_le, created_by, created_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {uuid_v4(), fichier, numero, v.octets, v.sha256, optionnel(v.empreinte), v.chemin,
              v.fournisseur, v.nature.empty() ? Valeur{} : Valeur(v.nature),
              v.modifie_le ? Valeur(*v.modifie_le) : Valeur{}, utilisateur, maintenant});
    b.ecrire("UPDATE projects SET updated_at = ? WHERE id = ?", {maintenant, p.id});
    return {{"fileId", fichier},
            {"version", numero},
            {"sha256", v.sha256},
            {"octets", v.octets},
            {"chemin", v.chemin},
            {"nom", nom},
            {"dossierId", dossier ? nlohmann::json(*dossier) : nlohmann::json(nullptr)}};
}

namespace {

// The Latin letters with diacritics of the two-byte UTF-8 range (U+00C0 to U+017F), folded to
// their base letters; the others (and every longer sequence) separate words.
std::string_view lettre_de_base(char32_t c) {
    static constexpr std::string_view LATIN1 = // U+00C0 to U+00FF, one entry each, "" for none
        "a,a,a,a,a,a,ae,c,e,e,e,e,i,i,i,i,d,n,o,o,o,o,o,,o,u,u,u,u,y,,ss,"
        "a,a,a,a,a,a,ae,c,e,e,e,e,i,i,i,i,d,n,o,o,o,o,o,,o,u,u,u,u,y,,y";
    static constexpr std::string_view EXTENSION = // U+0100 to U+017F
        "a,a,a,a,a,a,c,c,c,c,c,c,c,c,d,d,d,d,e,e,e,e,e,e,e,e,e,e,g,g,g,g,g,g,g,g,h,h,h,h,i,i,i,i,"
        "i,i,i,i,i,i,ij,ij,j,j,k,k,k,l,l,l,l,l,l,l,l,l,l,n,n,n,n,n,n,n,n,n,o,o,o,o,o,o,oe,oe,r,r,r,"
        "r,r,r,s,s,s,s,s,s,s,s,t,t,t,t,t,t,u,u,u,u,u,u,u,u,u,u,u,u,w,w,y,y,y,z,z,z,z,z,z,s";
    std::string_view table;
    char32_t rang = 0;
    if (c >= 0xC0 && c <= 0xFF) {
        table = LATIN1;
        rang = c - 0xC0;
    } else if (c >= 0x100 && c <= 0x17F) {
        table = EXTENSION;
        rang = c - 0x100;
    } else {
        return {};
    }
    // Skips as many commas as the rank, so an entry's position stands for its character: U+00E9
    // has rank 0x29, 41, and the entry after 41 commas is e. One comma more or less in a table
    // would shift every letter after it.
    std::size_t debut = 0;
    for (char32_t i = 0; i < rang; ++i) {
        debut = table.find(',', debut);
        if (debut == std::string_view::npos)
            return {};
        ++debut;
    }
    // After the last entry find returns npos; the length then runs past the end and substr cuts it
    // to what is left.
    return table.substr(debut, table.find(',', debut) - debut);
}

} // namespace

// Builds lowercase words of a-z and 0-9 joined by single dashes: "Été à Paris !" gives
// ete-a-paris. A title without a usable character gives projet, so the result is never empty.
std::string slug_du_titre(const std::string& titre) {
    std::string s;
    // An empty argument means a separator. It is written only after a letter or digit, so the slug
    // does not start with a dash and a run of separators gives one.
    const auto ajouter = [&s](std::string_view lettres) {
        if (!lettres.empty()) {
            s += lettres;
        } else if (!s.empty() && s.back() != '-') {
            s += '-';
        }
    };
    for (std::size_t i = 0; i < titre.size(); ++i) {
        const auto c = static_cast<unsigned char>(titre[i]);
        if (c < 0x80) {
            const auto bas = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            const bool garde = (bas >= 'a' && bas <= 'z') || (bas >= '0' && bas <= '9');
            ajouter(garde ? std::string_view(&bas, 1) : std::string_view{});
            continue;
        }
        if ((c >> 5) == 0x6 && i + 1 < titre.size()) {
            const auto suite = static_cast<unsigned char>(titre[i + 1]);
            // Five bits come from the first byte and six from the second: C3 89 gives 0xC0 | 0x09
            // = 0xC9, É, which folds to e.
            ajouter(lettre_de_base((static_cast<char32_t>(c & 0x1F) << 6) | (suite & 0x3F)));
            ++i;
            continue;
        }
        // A longer sequence: its continuation bytes go with it.
        while (i + 1 < titre.size() && (static_cast<unsigned char>(titre[i + 1]) >> 6) == 0x2)
            ++i;
        ajouter({});
    }
    while (!s.empty() && s.back() == '-')
        s.pop_back();
    return s.empty() ? std::string("projet") : s;
}

// Tries the plain slug, then -2, -3 and so on until no live project has it: with mix and mix-2
// taken, the result is mix-3. Deleted projects are not looked at, so their slugs can be used
// again.
std::string slug(Base& b, const std::string& titre) {
    const auto base = slug_du_titre(titre);
    auto s = base;
    for (int n = 2; b.une("SELECT 1 FROM projects WHERE slug = ? AND deleted_at IS NULL", {s}); ++n)
        s = fmt::format("{}-{}", base, n);
    return s;
}

// Marks the project as deleted and leaves its row, folders and files in place. projet_ouvert still
// finds it afterwards, with its deleted field true.
void jeter_projet(Transaction& t, const Projet& p, const std::string& utilisateur) {
    t.base().ecrire("UPDATE projects SET deleted_at = ?, updated_at = ? WHERE id = ?",
                    {horodatage_maintenant(), horodatage_maintenant(), p.id});
    noter_evenement(t, p, "projet", p.id, "supprime", {{"titre", p.titre}}, nullptr, utilisateur);
}

} // namespace velk::service_local
