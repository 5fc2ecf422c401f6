/*
 * Seeds and inspects the service's data over HTTP, for tests and benchmarks. The route function
 * picks a branch by path and method, reads a JSON object from the body and, for the longer jobs,
 * hands it to a helper that checks the fields, runs its SQL in a Transaction and returns JSON for
 * the reply. Code that writes rows calls valider last, so a refusal thrown midway leaves the
 * transaction unvalidated. The generic row code relies on the definitions given by table_rest,
 * which drive its column lists, type checks and defaults.
 */
#include "controle.hpp"
#include "temps_reel.hpp"

#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <httplib.h>

#include "base.hpp"
#include "comptes.hpp"
#include "http.hpp"
#include "metier.hpp"
#include "non_montes.hpp"
#include "outils.hpp"
#include "schema.hpp"
#include "service.hpp"
#include "stockage.hpp"

namespace velk::service_local {

namespace {

using json = nlohmann::json;

// Turns one JSON value into what the database stores for its column, or refuses with 400. Kinds
// are not converted into one another: an integer column takes 3 but not 3.0 or "3", and a boolean
// column takes true but not 1.
Valeur valeur_de(const Colonne& c, const json& v) {
    // Null is handled before the switch, so it is accepted for every kind, JSON columns included,
    // where it stays a null and does not become the text null.
    if (v.is_null())
        return std::monostate{};
    switch (c.genre) {
    case Genre::entier:
        if (v.is_number_integer())
            return v.get<std::int64_t>();
        break;
    case Genre::booleen:
        if (v.is_boolean())
            return std::int64_t{v.get<bool>() ? 1 : 0};
        break;
    case Genre::json:
        // JSON columns take any type and keep it as text, so the string abc is stored with its
        // quotes and ligne_json can parse it back.
        return v.dump();
    case Genre::texte:
        if (v.is_string())
            return v.get<std::string>();
        break;
    }
    throw refus(400, fmt::format("« {} » : valeur d'un autre type ({}).", c.nom, v.dump()));
}

// Rebuilds the JSON object of a row, the inverse of valeur_de. Values are matched to columns by
// position alone, so the row must come from a SELECT made with colonnes_sql on the same table.
json ligne_json(const Table& t, const Ligne& l) {
    json o = json::object();
    for (std::size_t i = 0; i < t.colonnes.size(); ++i) {
        const auto& c = t.colonnes[i];
        const auto& v = l[i];
        // Nulls go first, since the branches below read an integer or a text. In the JSON branch,
        // text that does not parse gives a discarded value instead of a throw.
        if (est_nul(v))
            o[c.nom] = nullptr;
        else if (c.genre == Genre::entier)
            o[c.nom] = entier(v);
        else if (c.genre == Genre::booleen)
            o[c.nom] = entier(v) != 0;
        else if (c.genre == Genre::json)
            o[c.nom] = json::parse(texte(v), nullptr, false);
        else
            o[c.nom] = texte(v);
    }
    return o;
}

// Joins the column names in the order of the table's definition, the order ligne_json counts on:
// columns id and name give "id, name".
std::string colonnes_sql(const Table& t) {
    std::string s;
    for (const auto& c : t.colonnes)
        s += (s.empty() ? "" : ", ") + c.nom;
    return s;
}

// Returns a whole table, rows in rowid order. A table name cannot be bound as an SQL parameter, so
// the query takes it from the definition found, and a name without one ends in 404 before any SQL
// is built.
json lire_table(Service& s, const std::string& nom) {
    const auto* t = table_rest(nom);
    if (!t)
        throw refus(404, "Table inconnue.");
    Transaction tr(s.base());
    json sortie = json::array();
    for (const auto& l :
         tr.base().lire("SELECT " + colonnes_sql(*t) + " FROM " + t->nom + " ORDER BY rowid"))
        sortie.push_back(ligne_json(*t, l));
    return sortie;
}

json objets(Service& s) {
    Transaction t(s.base());
    json sortie = json::array();
    for (const auto& l : t.base().lire("SELECT chemin, project_id, octets, sha256, fichier, "
                                       "cree_le FROM objets ORDER BY cree_le, chemin")) {
        const auto fichier = s.dossier_objets() / texte(l[4]);
        sortie.push_back({{"chemin", texte(l[0])},
                          {"projet", texte(l[1])},
                          {"octets", entier(l[2])},
                          {"sha256", texte(l[3])},
                          {"fichier", fichier.string()},
                          {"cree_le", texte(l[5])}});
    }
    return sortie;
}

// Creates an organization with its members and, if asked, its quota, and returns its id. All the
// rows go in under one transaction, so a malformed member in the middle of the list refuses the
// whole request.
json creer_activite(Service& s, const json& j) {
    if (!j.contains("nom") || !j["nom"].is_string())
        throw refus(400, "« nom » manque.");
    Transaction t(s.base());
    const auto id =
        j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : uuid_v4();
    const auto maintenant = horodatage_maintenant();
    t.base().ecrire(
        "INSERT INTO organizations (id, name, kind, created_at) VALUES (?, ?, ?, ?)",
        {id, j["nom"].get<std::string>(), j.value("genre", std::string("artiste")), maintenant});
    // Without "membres" the loop runs over an empty array. A member needs only its user: the role
    // falls back to membre and the status to active.
    for (const auto& m : j.value("membres", json::array())) {
        if (!m.is_object() || !m.contains("utilisateur") || !m["utilisateur"].is_string())
            throw refus(400, "Chaque membre : {\"utilisateur\", \"role\"}.");
        t.base().ecrire("INSERT INTO organization_members (id, org_id, user_id, role, status, "
                        "created_at) VALUES (?, ?, ?, ?, ?, ?)",
                        {uuid_v4(), id, m["utilisateur"].get<std::string>(),
                         m.value("role", std::string("membre")),
                         m.value("statut", std::string("active")), maintenant});
    }
    // The quota is written only when it is an integer. OR REPLACE lets it take the place of a
    // quota row that conflicts with it, which can happen since the id may come from the caller.
    if (j.contains("quota_octets") && j["quota_octets"].is_number_integer())
        t.base().ecrire("INSERT OR REPLACE INTO quotas_stockage (org_id, octets_max) VALUES (?, ?)",
                        {id, j["quota_octets"].get<std::int64_t>()});
    t.valider();
    return {{"id", id}};
}

json creer_projet(Service& s, const json& j) {
    if (!j.contains("titre") || !j["titre"].is_string() || !j.contains("org") ||
        !j["org"].is_string())
        throw refus(400, "« titre » et « org » sont attendus.");
    const auto titre = j["titre"].get<std::string>();
    const auto org = j["org"].get<std::string>();
    Transaction t(s.base());
    if (!t.base().une("SELECT 1 FROM organizations WHERE id = ?", {org}))
        throw refus(404, "Activité inconnue.");
    const auto id = uuid_v4();
    const auto maintenant = horodatage_maintenant();
    const auto proprietaire = j.contains("proprietaire") && j["proprietaire"].is_string()
                                  ? Valeur(j["proprietaire"].get<std::string>())
                                  : Valeur{};
    t.base().ecrire("INSERT INTO projects (id, slug, org_id, owner_id, title, bac, instrus, idees, "
                    "import_auto, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, 0, 0, 1, ?, ?)",
                    {id, slug(t.base(), titre), org, proprietaire, titre, maintenant, maintenant});
    noter_evenement(t, Projet{id, org, titre, false}, "projet", id, "cree", nullptr,
                    {{"titre", titre}}, texte(proprietaire));
    t.valider();
    return {{"id", id}};
}

// Hands a project's lock to another computer, as if it had taken it there: the computer that held
// it learns so at its next renewal.
json donner_verrou(Service& s, const json& j) {
    for (const auto* cle : {"projet", "appareil", "logiciel"})
        if (!j.contains(cle) || !j[cle].is_string())
            throw refus(400, "« projet », « appareil » et « logiciel » sont attendus.");
    // Another user by default: the lock route tells computers apart by their user.
    const auto utilisateur = j.value("utilisateur", std::string("autre-poste"));
    const auto depuis = j.value("depuis", horodatage_maintenant());
    Transaction t(s.base());
    if (!t.base().une("SELECT 1 FROM projects WHERE id = ?", {j["projet"].get<std::string>()}))
        throw refus(404, "Projet introuvable.");
    // OR REPLACE takes the row over from the current holder without asking whether its lock has
    // expired. The expiry is counted from now, not from "depuis": a lock said to be held since
    // yesterday still lasts DUREE_VERROU from this call.
    t.base().ecrire("INSERT OR REPLACE INTO verrous (project_id, user_id, appareil, logiciel, "
                    "depuis, expire) VALUES (?, ?, ?, ?, ?, ?)",
                    {j["projet"].get<std::string>(), utilisateur, j["appareil"].get<std::string>(),
                     j["logiciel"].get<std::string>(), depuis, maintenant_unix() + DUREE_VERROU});
    t.valider();
    return {{"projet", j["projet"]}, {"par", j["appareil"]}, {"depuis", depuis}};
}

// The locks the service holds now, expired ones left out.
json verrous(Service& s) {
    Transaction t(s.base());
    // The comparison is strict: a lock whose expire is 1000 is still listed at 999 and gone at
    // 1000. Expired rows are skipped, not deleted.
    const auto lignes = t.base().lire(
        "SELECT project_id, user_id, appareil, logiciel, depuis FROM verrous WHERE expire > ? "
        "ORDER BY project_id",
        {maintenant_unix()});
    json sortie = json::array();
    for (const auto& l : lignes)
        sortie.push_back({{"projet", texte(l[0])},
                          {"utilisateur", texte(l[1])},
                          {"appareil", texte(l[2])},
                          {"logiciel", texte(l[3])},
                          {"depuis", texte(l[4])}});
    return sortie;
}

// A stored file version put in place without a deposit: the bytes of "contenu", or the file at
// "source" on this computer (linked into the storage when it can be, so that a benchmark's large
// file takes no second copy of disk space). A new file, or a new version of "fichier".
json poser_fichier(Service& s, const json& j) {
    namespace fs = std::filesystem;
    if (!j.contains("projet") || !j["projet"].is_string() || !j.contains("nom") ||
        !j["nom"].is_string())
        throw refus(400, "« projet » et « nom » sont attendus.");
    const bool a_contenu = j.contains("contenu") && j["contenu"].is_string();
    const bool a_source = j.contains("source") && j["source"].is_string();
    // Equal flags mean that both or neither was given, and either case is refused. A field of the
    // wrong type counts as not given, so a number in "contenu" beside a valid "source" passes.
    if (a_contenu == a_source)
        throw refus(400, "« contenu » ou « source » est attendu, pas les deux.");
    const auto texte_ou_rien = [&](const char* cle) -> std::optional<std::string> {
        if (j.contains(cle) && j[cle].is_string())
            return j[cle].get<std::string>();
        return std::nullopt;
    };
    Transaction t(s.base());
    const auto l = t.base().une("SELECT org_id, title, owner_id FROM projects WHERE id = ?",
                                {j["projet"].get<std::string>()});
    if (!l)
        throw refus(404, "Projet inconnu.");
    const Projet p{j["projet"].get<std::string>(), texte((*l)[0]), texte((*l)[1]), false};
    const auto fichier = nouveau_fichier_objet(s);
    Recu recu;
    if (a_contenu) {
        const auto contenu = j["contenu"].get<std::string>();
        std::ofstream(fichier, std::ios::binary) << contenu;
        recu = Recu{contenu.size(), sha256(contenu)};
    } else {
        const fs::path source = j["source"].get<std::string>();
        std::error_code e;
        // A hard link shares the source's bytes and cannot cross file systems; when it fails, the
        // copy takes over. Each call sets e afresh, so the second test reports the outcome of the
        // copy alone.
        fs::create_hard_link(source, fichier, e);
        if (e)
            fs::copy_file(source, fichier, e);
        if (e)
            throw refus(400, "« source » ne se lit pas : " + e.message());
        const auto empreinte = sha256_fichier(fichier);
        if (!empreinte)
            throw refus(400, "« source » ne se lit pas.");
        recu = Recu{fs::file_size(fichier), *empreinte};
    }
    const auto nom = j["nom"].get<std::string>();
    const auto chemin = nouveau_chemin(p.id, nom);
    // The object is recorded before the version because the version refers to it by chemin; both
    // carry the same size and hash, taken from recu.
    enregistrer_objet(t, chemin, p.id, texte((*l)[2]), recu, fichier, "application/octet-stream");
    NouvelleVersion v;
    v.projet = p.id;
    v.nom = nom;
    v.dossier = texte_ou_rien("dossier");
    v.fichier = texte_ou_rien("fichier");
    v.chemin = chemin;
    v.octets = static_cast<std::int64_t>(recu.octets);
    v.sha256 = recu.sha256;
    v.nature = "piste";
    auto version = enregistrer_version(t, p, v, texte((*l)[2]));
    t.valider();
    return version;
}

} // namespace

json inserer_lignes(Service& s, const std::string& nom, const json& lignes) {
    const auto* t = table_rest(nom);
    if (!t)
        throw refus(404, "Table inconnue.");
    if (!lignes.is_array())
        throw refus(400, "« lignes » : un tableau d'objets est attendu.");
    Transaction tr(s.base());
    json sortie = json::array();
    for (const auto& ligne : lignes) {
        if (!ligne.is_object())
            throw refus(400, "« lignes » : un tableau d'objets est attendu.");
        std::vector<std::string> colonnes;
        std::vector<Valeur> valeurs;
        // The loop goes over the table's columns, not the row's keys, so only names from the
        // definition reach the SQL. A key present with null stays null: the default serves only
        // when the key is absent, and a column with neither is left out of the INSERT.
        for (const auto& c : t->colonnes) {
            if (ligne.contains(c.nom)) {
                colonnes.push_back(c.nom);
                valeurs.push_back(valeur_de(c, ligne[c.nom]));
            } else if (auto defaut = valeur_par_defaut(*t, c)) {
                colonnes.push_back(c.nom);
                valeurs.push_back(std::move(*defaut));
            }
        }
        for (const auto& [cle, _] : ligne.items())
            if (!t->colonne(cle))
                throw refus(400, fmt::format("Colonne inconnue : {}.", cle));
        std::string sql = "INSERT INTO " + t->nom + " (";
        std::string marques;
        // Names and placeholders grow together: for id and name, sql ends in "(id, name" and
        // marques is "?, ?", matching valeurs one for one.
        for (std::size_t i = 0; i < colonnes.size(); ++i) {
            sql += (i ? ", " : "") + colonnes[i];
            marques += i ? ", ?" : "?";
        }
        try {
            tr.base().ecrire(sql + ") VALUES (" + marques + ")", valeurs);
        } catch (const ErreurBase& e) {
            throw refus(409, e.what());
        }
        // The row is read again by its rowid so that the answer includes what the database filled
        // in itself. dernier_rowid must be called before the next insert changes it.
        const auto l =
            tr.base().une("SELECT " + colonnes_sql(*t) + " FROM " + t->nom + " WHERE rowid = ?",
                          {tr.base().dernier_rowid()});
        sortie.push_back(ligne_json(*t, *l));
    }
    tr.valider();
    return sortie;
}

// Returns false only for paths outside /_controle/, so that the caller can go on to other routes;
// true means that an answer has been written. Refusals leave by exception, through refus.
bool route_controle(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps) {
    const auto& p = req.path;
    if (!p.starts_with("/_controle/"))
        return false;
    // With the control routes off, the path is still claimed: a 404 is written and true returned,
    // so the caller sees the request as answered.
    if (!s.reglages().controle) {
        repondre_json(res, 404, {{"error", "Route inconnue."}});
        return true;
    }
    const auto& m = req.method;
    if (p == "/_controle/utilisateurs" && m == "POST") {
        const auto j = lire_objet(corps);
        NouvelUtilisateur u;
        u.email = j.value("email", "");
        u.mot_de_passe = j.value("mot_de_passe", "");
        u.nom = j.value("nom", "");
        if (j.contains("metadonnees") && j["metadonnees"].is_object())
            u.metadonnees = j["metadonnees"];
        Transaction t(s.base());
        const auto cree = creer_utilisateur(t, u);
        t.valider();
        repondre_json(res, 201, cree);
    } else if (p == "/_controle/activites" && m == "POST") {
        repondre_json(res, 201, creer_activite(s, lire_objet(corps)));
    } else if (p == "/_controle/projets" && m == "POST") {
        repondre_json(res, 201, creer_projet(s, lire_objet(corps)));
    } else if (p == "/_controle/ranger" && m == "POST") {
        // What the projects page's folder form does, for the tests: {"projet", "dossier"}.
        const auto j = lire_objet(corps);
        if (!j.contains("projet") || !j["projet"].is_string() || !j.contains("dossier") ||
            !j["dossier"].is_string())
            throw refus(400, "« projet » et « dossier » sont attendus.");
        Transaction t(s.base());
        const auto l = t.base().une("SELECT org_id, title FROM projects WHERE id = ?",
                                    {j["projet"].get<std::string>()});
        if (!l)
            throw refus(404, "Projet inconnu.");
        ranger_projet_dans(t, Projet{j["projet"], texte((*l)[0]), texte((*l)[1]), false},
                           j["dossier"], "controle");
        t.valider();
        repondre_json(res, 200, json::object());
    } else if (p == "/_controle/lignes" && m == "POST") {
        const auto j = lire_objet(corps);
        repondre_json(res, 201,
                      inserer_lignes(s, j.value("table", ""), j.value("lignes", json::array())));
    } else if (p.starts_with("/_controle/lignes/") && m == "GET") {
        // 18 is the length of "/_controle/lignes/", so "/_controle/lignes/projects" reads the
        // table projects. A name that is not known is refused in lire_table.
        repondre_json(res, 200, lire_table(s, p.substr(18)));
    } else if (p == "/_controle/notifications" && m == "POST") {
        const auto j = lire_objet(corps);
        if (!j.contains("utilisateur") || !j["utilisateur"].is_string())
            throw refus(400, "« utilisateur » manque.");
        repondre_json(res, 201,
                      inserer_notification(s, j["utilisateur"].get<std::string>(),
                                           j.value("titre", "Notification"), j.value("corps", ""),
                                           j.value("type", "essai"), j.value("lien", "")));
    } else if (p == "/_controle/fichiers" && m == "POST") {
        repondre_json(res, 201, poser_fichier(s, lire_objet(corps)));
    } else if (p == "/_controle/objets" && m == "GET") {
        repondre_json(res, 200, objets(s));
    } else if (p == "/_controle/rapports" && m == "GET") {
        Transaction t(s.base());
        repondre_json(res, 200, rapports_recus(t.base(), req.get_param_value("sorte")));
    } else if (p == "/_controle/jetons" && m == "POST") {
        const auto j = lire_objet(corps);
        if (!j.contains("utilisateur") || !j["utilisateur"].is_string())
            throw refus(400, "« utilisateur » manque.");
        std::optional<std::int64_t> duree;
        if (j.contains("duree") && j["duree"].is_number_integer())
            duree = j["duree"].get<std::int64_t>();
        Transaction t(s.base());
        const auto session = emettre_session(s, t, j["utilisateur"].get<std::string>(), duree);
        t.valider();
        httplib::Request vide;
        json cookies = json::array();
        // Only the name and value of each cookie are kept: "a=b; Path=/" becomes "a=b". Without a
        // semicolon find gives npos and substr keeps the whole text.
        for (const auto& c : cookies_de_session(s, session.json, vide))
            cookies.push_back(c.substr(0, c.find(';')));
        repondre_json(res, 201,
                      {{"access_token", session.jeton},
                       {"session", json::parse(session.json.dump())},
                       {"cookies", cookies}});
    } else if (p == "/_controle/reglages" && m == "POST") {
        const auto j = lire_objet(corps);
        if (j.contains("duree_jeton")) {
            if (!j["duree_jeton"].is_number_integer())
                throw refus(400, "« duree_jeton » : un entier est attendu.");
            s.duree_jeton = j["duree_jeton"].get<std::int64_t>();
        }
        repondre_json(res, 200, {{"duree_jeton", s.duree_jeton.load()}});
    } else if (p == "/_controle/verrous" && m == "POST") {
        repondre_json(res, 200, donner_verrou(s, lire_objet(corps)));
    } else if (p == "/_controle/verrous" && m == "GET") {
        repondre_json(res, 200, verrous(s));
    } else if (p == "/_controle/brut" && m == "PUT") {
        // For the benchmarks: a body of any size stored and hashed as the storage does with the
        // chunks of a deposit, then read again and hashed as the deposit's finish does, and
        // dropped; a peer tool's single upload thus meets the same work of the service.
        if (!corps.lecteur)
            throw refus(400, "Corps vide.");
        const auto fichier = nouveau_fichier_objet(s);
        // The body is marked as read before reading starts, so the mark holds even if the transfer
        // breaks off.
        corps.lu = true;
        const auto recu =
            recevoir(s, req, *corps.lecteur, fichier, 0, std::numeric_limits<std::uint64_t>::max());
        const auto relu = recu ? sha256_fichier(fichier) : std::nullopt;
        std::error_code ec;
        // The file is removed before the outcome is tested, so that a failed upload is cleaned up
        // too. The error_code overload keeps a failed removal from throwing.
        std::filesystem::remove(fichier, ec);
        if (!recu || !relu || *relu != recu->sha256)
            throw refus(400, "Envoi interrompu.");
        repondre_json(res, 200, {{"octets", recu->octets}, {"sha256", recu->sha256}});
    } else if (p == "/_controle/pannes") {
        if (m == "PUT" || m == "POST") {
            try {
                s.pannes().regler(lire_objet(corps));
            } catch (const std::invalid_argument& e) {
                throw refus(400, e.what());
            }
        } else if (m == "DELETE") {
            s.pannes().effacer();
        }
        repondre_json(res, 200, s.pannes().etat());
    } else {
        // Also reached by a known path with the wrong method, such as GET on /_controle/projets,
        // which thus gets 404 and not 405.
        repondre_json(res, 404, {{"error", "Route de contrôle inconnue."}});
    }
    return true;
}

} // namespace velk::service_local
