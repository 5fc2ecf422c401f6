/*
 * Serves table requests written in PostgREST's query language by turning them into SQL and turning
 * the resulting rows back into JSON. A request is first parsed into a tree of Niveau, with the
 * root table at the top and one child for each embedded resource, and column names are checked
 * against the schema during parsing. The SQL half then walks that tree, building the statement
 * text and, in step with it, the list of values for its ? marks, so the two must grow in the same
 * order. Writes pick their target rowids first, change those rows, and check that inserted or
 * updated rows are still visible to the caller. Errors travel as ErreurRest exceptions, and
 * traiter_table commits its transaction only after a handler returns normally.
 */
#include "rest.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>
#include <httplib.h>

#include "base.hpp"
#include "outils.hpp"
#include "schema.hpp"
#include "service.hpp"

namespace velk::service_local {

// Each inner brace pair starts with a string, so nlohmann builds a JSON object here and not an
// array of arrays.
nlohmann::json ErreurRest::corps() const {
    return {{"code", code}, {"details", details}, {"hint", hint}, {"message", message}};
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// A null `details` is kept as JSON null, so the error body has the same four keys whether or not
// there is a text to quote.
[[noreturn]] void erreur_syntaxe(const std::string& message, nlohmann::json details = nullptr) {
    throw ErreurRest{400, "PGRST100", message, std::move(details)};
}

// ---------------------------------------------------------------------------------------------
// Parsing

// Splits at the commas that stand outside parentheses and double quotes.
std::vector<std::string> decouper(std::string_view texte) {
    // Example: a,b(c,d),"e,f" gives three pieces: a, then b(c,d), then "e,f" with its quotes still
    // on. Empty text gives one empty piece, not zero pieces, so callers that accept an empty list
    // must test for it before calling.
    std::vector<std::string> morceaux;
    int profondeur = 0;
    bool guillemets = false;
    std::string courant;
    for (std::size_t i = 0; i < texte.size(); ++i) {
        const char c = texte[i];
        // Inside quotes nothing but the closing quote counts. A backslash pulls in the next
        // character at once, so an escaped quote does not end the string; both characters are kept
        // because sans_guillemets removes the escapes later.
        if (guillemets) {
            courant += c;
            if (c == '\\' && i + 1 < texte.size())
                courant += texte[++i];
            else if (c == '"')
                guillemets = false;
            continue;
        }
        if (c == '"')
            guillemets = true;
        else if (c == '(')
            ++profondeur;
        else if (c == ')')
            --profondeur;
        if (c == ',' && profondeur == 0) {
            morceaux.push_back(courant);
            courant.clear();
        } else {
            courant += c;
        }
        // The depth is tested after each character because the final test alone would accept ")(",
        // which ends at depth 0.
        if (profondeur < 0)
            erreur_syntaxe("parenthèse fermante en trop", std::string(texte));
    }
    if (profondeur != 0 || guillemets)
        erreur_syntaxe("parenthèses ou guillemets non fermés", std::string(texte));
    morceaux.push_back(courant);
    return morceaux;
}

// A list value as PostgREST writes it: "a", or "a,b" between double quotes with \" and \\.
std::string sans_guillemets(std::string_view v) {
    // Text without a quote at both ends is returned unchanged. Otherwise the outer quotes go and
    // each escape is reduced to the character it protects: "a\"b" becomes a"b.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string s;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            // The bound keeps the skip from landing on the closing quote: a backslash just before
            // that quote is copied as an ordinary character.
            if (v[i] == '\\' && i + 2 < v.size())
                ++i;
            s += v[i];
        }
        return s;
    }
    return std::string(v);
}

struct Champ;

// `tout` and `champs` can both be set: "*,files(id)" asks for all the table's own columns plus one
// embedded resource.
struct Selection {
    bool tout = false;
    std::vector<Champ> champs;
};

struct Condition;

struct Tri {
    std::string colonne;
    bool descendant = false;
    // Left empty when the request says nothing about NULLs; ordre_sql then derives the placement
    // from the direction.
    std::optional<bool> nuls_d_abord;
};

// What is asked of one table: the root of the request or one embedded resource. The conditions are
// combined with AND. An empty `limite` means no limit, which is different from a limit of 0.
struct Niveau {
    const Table* table = nullptr;
    Selection selection;
    std::vector<Condition> conditions;
    std::vector<Tri> tris;
    std::optional<std::int64_t> limite;
    std::optional<std::int64_t> decalage;
};

struct Champ {
    // The key in the JSON output. It is the alias when one was given, and it is also the name by
    // which filters address an embedded resource.
    std::string sortie;
    std::string colonne; // a plain column when `relation` is null
    // Points into the parent table's `relations` in the schema, without owning it, so the schema
    // must outlive the request.
    const Relation* relation = nullptr;
    // Held by pointer because a level contains fields that contain levels. Copies of a Champ share
    // the same Niveau.
    std::shared_ptr<Niveau> sous;
    bool interieur = false; // "!inner": a row without a matching embedded row is left out
};

// Either a leaf, which uses colonne, operateur and valeur (or liste for "in"), or an and/or node,
// which uses only enfants. `non` applies to both kinds and negates the finished expression.
struct Condition {
    enum Sorte { feuille, et, ou } sorte = feuille;
    bool non = false;
    std::string colonne;
    std::string operateur;
    std::string valeur;
    std::vector<std::string> liste;
    std::vector<Condition> enfants;
};

// Column names are joined into the SQL text, as they cannot be bound to a ? mark. This lookup
// limits them to names in the schema, so a name from the request must pass through it, or through
// verifier_colonnes, before it reaches a statement.
const Colonne& colonne_ou_erreur(const Table& t, std::string_view nom) {
    if (const auto* c = t.colonne(nom))
        return *c;
    throw ErreurRest{400, "42703", fmt::format("column {}.{} does not exist", t.nom, nom)};
}

const Relation& relation_ou_erreur(const Table& t, const std::string& cible,
                                   const std::string& indice) {
    // The first relation to the target that fits wins. When two foreign keys lead to the same
    // table, the hint picks one, either by constraint name or by local column; without a hint, the
    // order of `relations` decides.
    for (const auto& r : t.relations)
        if (r.cible == cible && (indice.empty() || indice == r.contrainte || indice == r.locale))
            return r;
    throw ErreurRest{400, "PGRST200",
                     fmt::format("Could not find a relationship between '{}' and '{}' in the "
                                 "schema cache",
                                 t.nom, cible),
                     nullptr,
                     "Perhaps you meant a relationship named in the table's foreign keys."};
}

Selection lire_selection(const Table& t, std::string_view texte);

Champ lire_champ(const Table& t, std::string item) {
    item = rogner(item);
    Champ c;
    // Parses one select item: "col", "alias:col", "col::type", or "alias:table!hint!inner(...)"
    // for an embedded resource.
    const auto parenthese = item.find('(');
    auto deux_points = item.find(':');
    // In "id::text" the first colon belongs to the cast and is not an alias separator.
    if (deux_points != std::string::npos && item.compare(deux_points, 2, "::") == 0)
        deux_points = std::string::npos;
    std::string alias;
    // A colon after the parenthesis belongs to a nested item. In "files(n:name)" the alias n is
    // left for the recursive call to read.
    if (deux_points != std::string::npos &&
        (parenthese == std::string::npos || deux_points < parenthese)) {
        alias = item.substr(0, deux_points);
        item = item.substr(deux_points + 1);
    }
    // Searched again because removing the alias has shifted the positions in `item`.
    const auto ouvre = item.find('(');
    if (ouvre == std::string::npos) {
        // A cast such as id::text changes nothing here: values keep their JSON type.
        auto nom = item.substr(0, item.find("::"));
        colonne_ou_erreur(t, nom);
        c.colonne = nom;
        c.sortie = alias.empty() ? nom : alias;
        return c;
    }
    if (item.back() != ')')
        erreur_syntaxe("sélection mal formée", item);
    auto tete = item.substr(0, ouvre);
    const auto interieur = item.substr(ouvre + 1, item.size() - ouvre - 2);
    std::string indice;
    if (const auto bang = tete.find('!'); bang != std::string::npos) {
        indice = tete.substr(bang + 1);
        tete = tete.substr(0, bang);
        // The join kind comes last: "files!inner" or "files!files_project_id_fkey!inner".
        for (const std::string_view genre : {"inner", "left"}) {
            const std::string suffixe = "!" + std::string(genre);
            // "files!inner" leaves the hint "inner", which is emptied.
            // "files!files_project_id_fkey!inner" leaves "files_project_id_fkey!inner", from which
            // the six characters of "!inner" are cut, so the constraint name remains for
            // relation_ou_erreur.
            if (indice == genre || indice.ends_with(suffixe)) {
                c.interieur = genre == "inner";
                indice.resize(indice == genre ? 0 : indice.size() - suffixe.size());
                break;
            }
        }
    }
    c.relation = &relation_ou_erreur(t, tete, indice);
    c.sortie = alias.empty() ? tete : alias;
    c.sous = std::make_shared<Niveau>();
    // The next line dereferences this pointer, so the target of each relation in the schema must
    // be a table that table_rest knows.
    c.sous->table = table_rest(c.relation->cible);
    c.sous->selection = lire_selection(*c.sous->table, interieur);
    return c;
}

Selection lire_selection(const Table& t, std::string_view texte) {
    Selection s;
    // Blank text selects all columns. This covers a request without a select parameter as well as
    // an embedding with nothing between its parentheses.
    if (rogner(texte).empty()) {
        s.tout = true;
        return s;
    }
    for (const auto& item : decouper(texte)) {
        if (rogner(item) == "*")
            s.tout = true;
        else
            s.champs.push_back(lire_champ(t, item));
    }
    return s;
}

// An operator added here also needs a branch or an entry in the map in sql_condition, whose lookup
// with at() throws for a name it does not have.
const std::vector<std::string> OPERATEURS = {"eq",  "neq",  "gt",    "gte", "lt",
                                             "lte", "like", "ilike", "is",  "in"};

// "op.value" or "not.op.value", for one column.
Condition lire_operation(const Table& t, const std::string& colonne, std::string_view expr,
                         bool dans_liste) {
    Condition c;
    c.colonne = colonne;
    // Called for its exception alone: an unknown column is reported while parsing, before the
    // query runs.
    colonne_ou_erreur(t, colonne);
    if (expr.starts_with("not.")) {
        c.non = true;
        expr.remove_prefix(4);
    }
    // Only the first dot separates, so the value may hold dots itself: "eq.a.b" compares with
    // "a.b".
    const auto point = expr.find('.');
    if (point == std::string_view::npos)
        erreur_syntaxe("opérateur manquant", std::string(expr));
    c.operateur = std::string(expr.substr(0, point));
    if (std::find(OPERATEURS.begin(), OPERATEURS.end(), c.operateur) == OPERATEURS.end())
        erreur_syntaxe(fmt::format("opérateur inconnu : {}", c.operateur));
    const auto valeur = expr.substr(point + 1);
    if (c.operateur == "in") {
        if (valeur.size() < 2 || valeur.front() != '(' || valeur.back() != ')')
            erreur_syntaxe("in attend une liste entre parenthèses", std::string(valeur));
        const auto interieur = valeur.substr(1, valeur.size() - 2);
        // decouper would return one empty piece for "in.()", which would then be searched for as
        // an empty string. Skipping it leaves the list empty, and sql_condition turns that into a
        // condition that matches no row.
        if (!rogner(interieur).empty())
            for (const auto& e : decouper(interieur))
                c.liste.push_back(sans_guillemets(e));
    } else {
        // Within or=(...) a value may be quoted to protect its commas and parentheses, so the
        // quotes are syntax there. In a plain col=eq."x" pair nothing has to be protected and the
        // quotes are part of the value.
        c.valeur = dans_liste ? sans_guillemets(valeur) : std::string(valeur);
    }
    return c;
}

Condition lire_logique(const Table& t, Condition::Sorte sorte, std::string_view texte);

Condition lire_element_logique(const Table& t, std::string item) {
    item = rogner(item);
    bool non = false;
    // Handles only a negated group. A negated leaf has the form "col.not.eq.3", and its "not." is
    // read by lire_operation.
    if (item.starts_with("not.and(") || item.starts_with("not.or(")) {
        non = true;
        item = item.substr(4);
    }
    if (item.starts_with("and(") || item.starts_with("or(")) {
        const bool et = item.starts_with("and(");
        // Only the word is cut off: "and(a.eq.1,b.eq.2)" becomes "(a.eq.1,b.eq.2)", with the
        // parentheses lire_logique requires.
        const auto interieur = item.substr(et ? 3 : 2);
        auto c = lire_logique(t, et ? Condition::et : Condition::ou, interieur);
        c.non = non;
        return c;
    }
    const auto point = item.find('.');
    if (point == std::string::npos)
        erreur_syntaxe("condition mal formée", item);
    return lire_operation(t, item.substr(0, point), std::string_view(item).substr(point + 1), true);
}

Condition lire_logique(const Table& t, Condition::Sorte sorte, std::string_view texte) {
    if (texte.size() < 2 || texte.front() != '(' || texte.back() != ')')
        erreur_syntaxe("une liste entre parenthèses est attendue", std::string(texte));
    Condition c;
    c.sorte = sorte;
    // Each child may itself be a group, so this recurses through lire_element_logique. An empty
    // "()" is refused there, because decouper yields one empty item that has no dot.
    for (const auto& item : decouper(texte.substr(1, texte.size() - 2)))
        c.enfants.push_back(lire_element_logique(t, item));
    return c;
}

std::vector<Tri> lire_tri(const Table& t, std::string_view texte) {
    std::vector<Tri> tris;
    for (const auto& item : decouper(texte)) {
        std::vector<std::string> parties;
        std::size_t debut = 0;
        const auto s = rogner(item);
        while (true) {
            const auto point = s.find('.', debut);
            // On the last part `point` is npos, and substr cuts the oversized length at the end of
            // the string. "nom.desc.nullslast" gives nom, desc and nullslast.
            parties.push_back(s.substr(debut, point - debut));
            if (point == std::string::npos)
                break;
            debut = point + 1;
        }
        Tri tri;
        tri.colonne = parties[0];
        colonne_ou_erreur(t, tri.colonne);
        // Modifiers are accepted in any order, and a later one overrides an earlier one of the
        // same kind.
        for (std::size_t i = 1; i < parties.size(); ++i) {
            if (parties[i] == "asc")
                tri.descendant = false;
            else if (parties[i] == "desc")
                tri.descendant = true;
            else if (parties[i] == "nullsfirst")
                tri.nuls_d_abord = true;
            else if (parties[i] == "nullslast")
                tri.nuls_d_abord = false;
            else
                erreur_syntaxe(fmt::format("ordre inconnu : {}", parties[i]));
        }
        tris.push_back(tri);
    }
    return tris;
}

std::int64_t lire_entier_positif(const std::string& texte, const char* quoi) {
    std::int64_t v = 0;
    const auto [p, ec] = std::from_chars(texte.data(), texte.data() + texte.size(), v);
    // Zero is accepted. The pointer test refuses trailing text such as "10x", and a number too
    // large for 64 bits arrives here through `ec`.
    if (ec != std::errc() || p != texte.data() + texte.size() || v < 0)
        erreur_syntaxe(fmt::format("{} : un entier positif est attendu", quoi), texte);
    return v;
}

// Matches on the output name, so an aliased resource is found by its alias only. The returned
// pointer still belongs to the Champ, and changes made through it are changes to the request tree.
Niveau* niveau_embarque(Niveau& n, const std::string& nom) {
    for (auto& c : n.selection.champs)
        if (c.relation && c.sortie == nom)
            return c.sous.get();
    return nullptr;
}

// Applies one query pair to the level it names: "col", or "embed.col" for an embedded resource.
void appliquer_parametre(Niveau& n, const std::string& cle, const std::string& valeur) {
    // Each call uses up one segment of the key: "files.versions.limit" goes to the level of files,
    // then to versions, and there the key is just "limit".
    if (const auto point = cle.find('.'); point != std::string::npos && cle.rfind("not.", 0) != 0) {
        auto* sous = niveau_embarque(n, cle.substr(0, point));
        if (!sous)
            erreur_syntaxe(fmt::format("« {} » ne désigne pas une ressource embarquée", cle));
        appliquer_parametre(*sous, cle.substr(point + 1), valeur);
        return;
    }
    // A second order, limit or offset for the same level replaces the first, whereas conditions
    // add up: age=gte.18 with age=lt.65 keeps the rows that meet both.
    if (cle == "order")
        n.tris = lire_tri(*n.table, valeur);
    else if (cle == "limit")
        n.limite = lire_entier_positif(valeur, "limit");
    else if (cle == "offset")
        n.decalage = lire_entier_positif(valeur, "offset");
    else if (cle == "or")
        n.conditions.push_back(lire_logique(*n.table, Condition::ou, valeur));
    else if (cle == "and")
        n.conditions.push_back(lire_logique(*n.table, Condition::et, valeur));
    else
        n.conditions.push_back(lire_operation(*n.table, cle, valeur, false));
}

// These keys are not filters. Without this list appliquer_parametre would take them for column
// names and refuse the request.
const std::vector<std::string> PARAMETRES_RESERVES = {"select", "columns", "on_conflict"};

Niveau lire_requete(const Table& t, const Params& params) {
    Niveau n;
    n.table = &t;
    std::string select;
    // Two passes are needed because a key such as "files.name" can only be applied once the
    // selection has created the level for files, and the pairs may come in another order. If
    // select is repeated, the last one counts.
    for (const auto& [cle, valeur] : params)
        if (cle == "select")
            select = valeur;
    n.selection = lire_selection(t, select);
    for (const auto& [cle, valeur] : params)
        if (std::find(PARAMETRES_RESERVES.begin(), PARAMETRES_RESERVES.end(), cle) ==
            PARAMETRES_RESERVES.end())
            appliquer_parametre(n, cle, valeur);
    return n;
}

// ---------------------------------------------------------------------------------------------
// SQL

Valeur valeur_typee(const Colonne& c, const std::string& texte) {
    // Converts text from a filter to the type in which the column is stored, so that numbers are
    // compared as numbers. Booleans are stored as the integers 0 and 1.
    switch (c.genre) {
    case Genre::entier: {
        std::int64_t v = 0;
        const auto [p, ec] = std::from_chars(texte.data(), texte.data() + texte.size(), v);
        // Overflow, empty text and trailing characters all end here; "12a" stops the conversion
        // before the end of the text.
        if (ec != std::errc() || p != texte.data() + texte.size())
            throw ErreurRest{400, "22P02",
                             fmt::format("invalid input syntax for type bigint: \"{}\"", texte)};
        return v;
    }
    case Genre::booleen:
        if (texte == "true" || texte == "t" || texte == "1")
            return std::int64_t{1};
        if (texte == "false" || texte == "f" || texte == "0")
            return std::int64_t{0};
        throw ErreurRest{400, "22P02",
                         fmt::format("invalid input syntax for type boolean: \"{}\"", texte)};
    default:
        return texte;
    }
}

std::string motif_glob(const std::string& v) {
    // Rewrites a LIKE pattern for SQLite's GLOB. "a_b%" becomes "a?b*", while characters special
    // only to GLOB are put in a bracket class so that they match themselves: "[" becomes "[[]" and
    // "?" becomes "[?]".
    std::string s;
    for (char c : v) {
        if (c == '*' || c == '%')
            s += '*';
        else if (c == '_')
            s += '?';
        else if (c == '[')
            s += "[[]";
        else if (c == '?')
            s += "[?]";
        else
            s += c;
    }
    return s;
}

std::string motif_like(const std::string& v) {
    // PostgREST lets * stand for % in patterns, which avoids percent-encoding in URLs.
    std::string s = v;
    std::replace(s.begin(), s.end(), '*', '%');
    return s;
}

std::string sql_condition(const Table& t, const Condition& c, const std::string& alias,
                          std::vector<Valeur>& valeurs) {
    std::string sql;
    // Children add their values to `valeurs` in the order in which their text is joined, which
    // keeps each ? mark matched to its value.
    if (c.sorte != Condition::feuille) {
        std::vector<std::string> parties;
        for (const auto& e : c.enfants)
            parties.push_back(sql_condition(t, e, alias, valeurs));
        if (parties.empty())
            sql = c.sorte == Condition::et ? "1" : "0";
        else {
            for (std::size_t i = 0; i < parties.size(); ++i)
                sql += (i ? (c.sorte == Condition::et ? " AND " : " OR ") : "") + parties[i];
        }
        // The parentheses keep an OR group whole when where_sql joins it to other conditions with
        // AND.
        sql = "(" + sql + ")";
    } else {
        const auto& col = colonne_ou_erreur(t, c.colonne);
        const auto ref = alias + "." + col.nom;
        const auto& op = c.operateur;
        if (op == "is") {
            if (c.valeur == "null")
                sql = ref + " IS NULL";
            else if (c.valeur == "not_null")
                sql = ref + " IS NOT NULL";
            else if (c.valeur == "true")
                sql = ref + " = 1";
            else if (c.valeur == "false")
                sql = ref + " = 0";
            else
                erreur_syntaxe(fmt::format("is attend null, true ou false : {}", c.valeur));
        } else if (op == "in") {
            // An empty list matches nothing, so "in.()" selects no row and "not.in.()" selects
            // them all.
            if (c.liste.empty()) {
                sql = "0";
            } else {
                sql = ref + " IN (";
                for (std::size_t i = 0; i < c.liste.size(); ++i) {
                    sql += i ? ", ?" : "?";
                    valeurs.push_back(valeur_typee(col, c.liste[i]));
                }
                sql += ")";
            }
        } else if (op == "like") {
            // GLOB is case-sensitive like Postgres's LIKE, whereas SQLite's own LIKE ignores ASCII
            // case by default.
            sql = ref + " GLOB ?";
            valeurs.emplace_back(motif_glob(c.valeur));
        } else if (op == "ilike") {
            // Both sides go through the same function, so that column and pattern are compared in
            // the same form.
            sql = "velk_minuscules(" + ref + ") LIKE velk_minuscules(?) ESCAPE '\\'";
            valeurs.emplace_back(motif_like(c.valeur));
        } else {
            static const std::map<std::string, std::string> SQL = {
                {"eq", "="}, {"neq", "<>"}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
            sql = ref + " " + SQL.at(op) + " ?";
            valeurs.push_back(valeur_typee(col, c.valeur));
        }
        sql = "(" + sql + ")";
    }
    // SQL's three-valued logic applies: with "not.eq.3" a row whose column is NULL gives NULL, not
    // true, and is left out.
    return c.non ? "(NOT " + sql + ")" : sql;
}

std::string liste_colonnes(const Table& t, const std::string& alias) {
    // The rowid comes first and shifts the columns by one, which is why readers of a Ligne use
    // index i + 1 or indice_colonne.
    std::string s = alias + ".rowid";
    for (const auto& c : t.colonnes)
        s += ", " + alias + "." + c.nom;
    return s;
}

nlohmann::ordered_json valeur_json(const Colonne& c, const Valeur& v) {
    if (est_nul(v))
        return nullptr;
    switch (c.genre) {
    case Genre::entier:
        return entier(v);
    case Genre::booleen:
        return entier(v) != 0;
    case Genre::json: {
        // Parsed without exceptions: stored text that is not valid JSON is returned as a plain
        // string and does not make the whole response fail.
        auto j = nlohmann::ordered_json::parse(texte(v), nullptr, false);
        return j.is_discarded() ? nlohmann::ordered_json(texte(v)) : j;
    }
    default:
        return texte(v);
    }
}

// What the query functions share during one request. `nommes` carries the caller's id as "uid",
// null for an anonymous caller, and accompanies the queries that contain a condition from
// visibilite.
struct Contexte {
    Base& base;
    Nommes nommes;
};

struct Lignes {
    std::vector<Ligne> lignes; // rowid first, then the table's columns in order
};

std::string ordre_sql(const Niveau& n, const std::string& alias) {
    std::string s;
    // The direction and NULL placement are always written out, as SQLite's default treats NULL as
    // the smallest value. order=nom.desc gives "t.nom DESC NULLS FIRST, t.rowid".
    for (const auto& tri : n.tris) {
        // Postgres puts NULLs last in ascending order and first in descending order.
        const bool nuls_d_abord = tri.nuls_d_abord.value_or(tri.descendant);
        s += (s.empty() ? "" : ", ") + alias + "." + tri.colonne +
             (tri.descendant ? " DESC" : " ASC") + (nuls_d_abord ? " NULLS FIRST" : " NULLS LAST");
    }
    // The rowid settles ties, so that pages fetched with limit and offset have a definite order
    // even when the sort columns hold equal values.
    s += (s.empty() ? "" : ", ") + alias + ".rowid";
    return " ORDER BY " + s;
}

std::string where_sql(const Niveau& n, const std::string& alias,
                      const std::vector<std::string>& en_plus, std::vector<Valeur>& valeurs) {
    // Starting with the visibility condition means that each level, embedded ones included, is
    // restricted to the rows the caller may see, and that whatever follows can simply be added
    // with AND.
    std::string w = visibilite(*n.table, alias);
    // These come before the request's own conditions, so values for their ? marks must already be
    // at the front of `valeurs` when this is called.
    for (const auto& e : en_plus)
        w += " AND " + e;
    for (const auto& c : n.conditions)
        w += " AND " + sql_condition(*n.table, c, alias, valeurs);
    // An inner embedding keeps the row only when one visible embedded row passes the embedded
    // resource's own filters (as PostgREST does): the same test as a subquery, so that limits
    // and counts apply to the rows that remain.
    std::size_t rang = 0;
    for (const auto& champ : n.selection.champs) {
        if (!champ.relation || !champ.interieur)
            continue;
        const auto& r = *champ.relation;
        // Nested aliases grow from the parent's: t, then t_0 and t_1, then t_0_0. They stay
        // distinct even when a table is embedded in itself.
        const auto sous = alias + "_" + std::to_string(rang++);
        w += " AND EXISTS (SELECT 1 FROM " + champ.sous->table->nom + " AS " + sous +
             where_sql(*champ.sous, sous,
                       {"(" + sous + "." + r.distante + " = " + alias + "." + r.locale + ")"},
                       valeurs) +
             ")";
    }
    return " WHERE " + w;
}

std::vector<Ligne> selectionner(Contexte& ctx, const Niveau& n,
                                const std::vector<std::string>& en_plus,
                                std::vector<Valeur> valeurs, bool paginer) {
    const std::string alias = "t";
    // `valeurs` comes in holding the values for `en_plus`. where_sql then appends those of the
    // conditions, and the limit and offset go last, as in the text.
    auto sql = "SELECT " + liste_colonnes(*n.table, alias) + " FROM " + n.table->nom + " AS " +
               alias + where_sql(n, alias, en_plus, valeurs) + ordre_sql(n, alias);
    // This tests whether a value is present, not whether it is non-zero, so limit=0 does reach the
    // SQL and returns no row.
    if (paginer && (n.limite || n.decalage)) {
        sql += " LIMIT ? OFFSET ?";
        // SQLite needs a LIMIT before OFFSET, and a negative limit means no limit.
        valeurs.emplace_back(n.limite ? *n.limite : std::int64_t{-1});
        valeurs.emplace_back(n.decalage.value_or(0));
    }
    return ctx.base.lire(sql, valeurs, ctx.nommes);
}

std::int64_t compter(Contexte& ctx, const Niveau& n) {
    // Uses the same WHERE clause as selectionner but no limit or offset, so this is the total over
    // all pages.
    std::vector<Valeur> valeurs;
    const auto sql =
        "SELECT COUNT(*) FROM " + n.table->nom + " AS t" + where_sql(n, "t", {}, valeurs);
    return entier(ctx.base.une(sql, valeurs, ctx.nommes)->at(0));
}

std::size_t indice_colonne(const Table& t, const std::string& nom) {
    for (std::size_t i = 0; i < t.colonnes.size(); ++i)
        if (t.colonnes[i].nom == nom)
            return i + 1; // after the rowid
    throw std::logic_error("colonne absente du schéma : " + nom);
}

nlohmann::ordered_json objet_de_ligne(Contexte& ctx, const Niveau& n, const Ligne& l);

nlohmann::ordered_json embarquer(Contexte& ctx, const Niveau& parent, const Champ& champ,
                                 const Ligne& l) {
    const auto& r = *champ.relation;
    const auto& v = l[indice_colonne(*parent.table, r.locale)];
    // A NULL link cannot match a row, so the query is skipped. The result keeps its shape: an
    // empty array for a to-many relation, null for a to-one relation.
    if (est_nul(v))
        return r.plusieurs ? nlohmann::ordered_json::array() : nlohmann::ordered_json(nullptr);
    // Runs one query per parent row and embedded resource. The embedded filters apply here too, so
    // without "!inner" a parent remains in the result with null or an empty array. Limit and
    // offset count per parent, and only for a to-many relation.
    const auto lignes =
        selectionner(ctx, *champ.sous, {"(t." + r.distante + " = ?)"}, {v}, r.plusieurs);
    if (!r.plusieurs)
        return lignes.empty() ? nlohmann::ordered_json(nullptr)
                              : objet_de_ligne(ctx, *champ.sous, lignes.front());
    auto tableau = nlohmann::ordered_json::array();
    for (const auto& sl : lignes)
        tableau.push_back(objet_de_ligne(ctx, *champ.sous, sl));
    return tableau;
}

nlohmann::ordered_json objet_de_ligne(Contexte& ctx, const Niveau& n, const Ligne& l) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (n.selection.tout)
        for (std::size_t i = 0; i < n.table->colonnes.size(); ++i)
            o[n.table->colonnes[i].nom] = valeur_json(n.table->colonnes[i], l[i + 1]);
    // Assigning by key means that a column named both by "*" and on its own, as in "*,id", appears
    // only once. Embedded fields recurse through embarquer, which calls this function again for
    // each embedded row.
    for (const auto& c : n.selection.champs) {
        if (c.relation)
            o[c.sortie] = embarquer(ctx, n, c, l);
        else
            o[c.sortie] =
                valeur_json(*n.table->colonne(c.colonne), l[indice_colonne(*n.table, c.colonne)]);
    }
    return o;
}

nlohmann::ordered_json tableau(Contexte& ctx, const Niveau& n, const std::vector<Ligne>& lignes) {
    auto t = nlohmann::ordered_json::array();
    for (const auto& l : lignes)
        t.push_back(objet_de_ligne(ctx, n, l));
    return t;
}

std::vector<Ligne> lignes_par_rowid(Contexte& ctx, const Niveau& n,
                                    const std::vector<std::int64_t>& rowids) {
    // Reads rows back by rowid, in the order given and without the request's filters or the
    // visibility condition. Callers must therefore pass rowids already chosen by selectionner or
    // checked by verifier_visible. Rowids that no longer exist are skipped.
    std::vector<Ligne> sortie;
    for (const auto id : rowids) {
        auto l = ctx.base.une("SELECT " + liste_colonnes(*n.table, "t") + " FROM " + n.table->nom +
                                  " AS t WHERE t.rowid = ?",
                              {id});
        if (l)
            sortie.push_back(std::move(*l));
    }
    return sortie;
}

// ---------------------------------------------------------------------------------------------
// Requests

struct Preferences {
    // Without "return=representation" writes answer with an empty body.
    std::string retour = "minimal";
    bool compte = false;
    std::string resolution;
};

Preferences lire_preferences(const httplib::Request& req) {
    Preferences p;
    const auto n = req.get_header_value_count("Prefer");
    // The header may be repeated and may hold several comma-separated preferences; when one is
    // given twice, the last wins.
    for (std::size_t k = 0; k < n; ++k)
        for (const auto& jeton : decouper(req.get_header_value("Prefer", k))) {
            const auto j = rogner(jeton);
            // The numbers below are prefix lengths: "return=" has 7 characters and "resolution="
            // has 11.
            if (j.starts_with("return="))
                p.retour = j.substr(7);
            else if (j == "count=exact" || j == "count=planned" || j == "count=estimated")
                p.compte = true;
            else if (j.starts_with("resolution="))
                p.resolution = j.substr(11);
        }
    return p;
}

Params parametres(const httplib::Request& req) {
    Params p;
    for (const auto& [cle, valeur] : req.params)
        p.emplace_back(cle, valeur);
    return p;
}

bool objet_unique_demande(const httplib::Request& req) {
    return req.get_header_value("Accept").find("application/vnd.pgrst.object+json") !=
           std::string::npos;
}

ReponseRest repondre_json(int statut, const nlohmann::ordered_json& lignes,
                          const httplib::Request& req) {
    ReponseRest r;
    r.statut = statut;
    // The single-object form requires exactly one row. On a write this exception is thrown before
    // the commit in traiter_table, so the change is not committed either.
    if (objet_unique_demande(req)) {
        if (lignes.size() != 1)
            throw ErreurRest{406, "PGRST116",
                             "JSON object requested, multiple (or no) rows returned",
                             fmt::format("The result contains {} rows", lignes.size())};
        r.corps = lignes[0].dump();
    } else {
        r.corps = lignes.dump();
    }
    return r;
}

[[noreturn]] void refus_droits(const Appelant& a, const std::string& message) {
    // 401 tells an anonymous caller to sign in; 403 tells a known user that access is refused.
    throw ErreurRest{a.utilisateur ? 403 : 401, "42501", message};
}

void verifier_visible(Contexte& ctx, const Table& t, std::int64_t rowid, const Appelant& a) {
    // Run after a write, inside the same transaction, to see whether the row as it now stands
    // satisfies the visibility condition. The exception keeps traiter_table from reaching its
    // commit.
    const auto sql = "SELECT 1 FROM " + t.nom + " AS t WHERE t.rowid = ? AND " + visibilite(t, "t");
    if (!ctx.base.une(sql, {rowid}, ctx.nommes))
        refus_droits(
            a, fmt::format("new row violates row-level security policy for table \"{}\"", t.nom));
}

Valeur valeur_depuis_json(const Colonne& c, const nlohmann::json& v) {
    // Comes before the switch, so a JSON null becomes SQL NULL for every kind of column, including
    // JSON columns, where it would otherwise be stored as the text "null".
    if (v.is_null())
        return std::monostate{};
    switch (c.genre) {
    case Genre::entier:
        // A number with a fraction part, even 3.0, is not an integer to nlohmann and is refused. A
        // string such as "42" is accepted through valeur_typee.
        if (v.is_number_integer())
            return v.get<std::int64_t>();
        if (v.is_string())
            return valeur_typee(c, v.get<std::string>());
        break;
    case Genre::booleen:
        if (v.is_boolean())
            return std::int64_t{v.get<bool>() ? 1 : 0};
        if (v.is_string())
            return valeur_typee(c, v.get<std::string>());
        break;
    case Genre::json:
        // Stores the serialised text, quotes included for a string, so that valeur_json can parse
        // it back to the same value.
        return v.dump();
    case Genre::texte:
        if (v.is_string())
            return v.get<std::string>();
        if (v.is_number() || v.is_boolean())
            return v.dump();
        break;
    }
    throw ErreurRest{400, "22P02",
                     fmt::format("invalid input syntax for column \"{}\": {}", c.nom, v.dump())};
}

void verifier_colonnes(const Table& t, const nlohmann::json& objet) {
    // The keys of the body become column names in the SQL text of modifier, so this must run
    // before that text is built.
    for (const auto& [cle, _] : objet.items())
        if (!t.colonne(cle))
            throw ErreurRest{400, "PGRST204",
                             fmt::format("Could not find the '{}' column of '{}' in the schema "
                                         "cache",
                                         cle, t.nom)};
}

nlohmann::json lire_corps(const std::string& corps) {
    // Parsing without exceptions gives a discarded value for an empty or malformed body, which
    // becomes a 400 answer.
    auto j = nlohmann::json::parse(corps, nullptr, false);
    if (j.is_discarded())
        throw ErreurRest{400, "PGRST102", "Empty or invalid json"};
    return j;
}

ReponseRest inserer(Contexte& ctx, const Appelant& a, const Table& t, const Niveau& n,
                    const httplib::Request& req, const std::string& corps) {
    const auto prefs = lire_preferences(req);
    auto j = lire_corps(corps);
    // A single object is treated as a list of one, so both forms share the loop below. An empty
    // array inserts nothing and still answers 201.
    if (j.is_object())
        j = nlohmann::json::array({j});
    if (!j.is_array())
        throw ErreurRest{400, "PGRST102", "All object keys must match"};

    // Conflicts are detected on the primary key unless on_conflict names other columns.
    std::vector<std::string> conflit = t.cle;
    for (const auto& [cle, valeur] : req.params)
        if (cle == "on_conflict") {
            conflit.clear();
            for (const auto& c : decouper(valeur)) {
                colonne_ou_erreur(t, rogner(c));
                conflit.push_back(rogner(c));
            }
        }

    std::vector<std::int64_t> rowids;
    for (const auto& objet : j) {
        if (!objet.is_object())
            throw ErreurRest{400, "PGRST102", "All object keys must match"};
        verifier_colonnes(t, objet);
        std::vector<std::string> colonnes;
        std::vector<Valeur> valeurs;
        std::map<std::string, Valeur> par_nom;
        for (const auto& c : t.colonnes) {
            // An empty optional leaves the column out of the INSERT, while an optional holding
            // NULL inserts NULL. An automatic key that the body does not give gets no default and
            // is left out.
            std::optional<Valeur> v;
            if (objet.contains(c.nom))
                v = valeur_depuis_json(c, objet[c.nom]);
            else if (!(t.cle_auto() && c.nom == t.cle[0]))
                v = valeur_par_defaut(t, c);
            if (!v)
                continue;
            colonnes.push_back(c.nom);
            valeurs.push_back(*v);
            par_nom[c.nom] = *v;
        }
        std::string sql = "INSERT INTO " + t.nom + " (";
        std::string marques;
        for (std::size_t i = 0; i < colonnes.size(); ++i) {
            sql += (i ? ", " : "") + colonnes[i];
            marques += i ? ", ?" : "?";
        }
        sql += ") VALUES (" + marques + ")";
        std::string cible_conflit;
        for (const auto& c : conflit)
            cible_conflit += (cible_conflit.empty() ? "" : ", ") + c;
        if (prefs.resolution == "ignore-duplicates") {
            sql += " ON CONFLICT (" + cible_conflit + ") DO NOTHING";
        } else if (prefs.resolution == "merge-duplicates") {
            std::string maj;
            // Only columns outside the conflict key are updated; "excluded" is SQLite's name for
            // the row that could not be inserted. If nothing remains to be set, DO NOTHING is
            // used, because DO UPDATE needs at least one assignment.
            for (const auto& c : colonnes)
                if (std::find(conflit.begin(), conflit.end(), c) == conflit.end())
                    maj += (maj.empty() ? "" : ", ") + c + " = excluded." + c;
            sql += " ON CONFLICT (" + cible_conflit + ") " +
                   (maj.empty() ? std::string("DO NOTHING") : "DO UPDATE SET " + maj);
        }
        std::int64_t changes = 0;
        try {
            changes = ctx.base.ecrire(sql, valeurs);
        } catch (const ErreurBase& e) {
            // Only uniqueness failures become a 409; other database errors pass through unchanged.
            if (e.unicite())
                throw ErreurRest{409, "23505",
                                 fmt::format("duplicate key value violates unique constraint "
                                             "\"{}_pkey\"",
                                             t.nom)};
            throw;
        }
        // DO NOTHING left the existing row alone, so there is no rowid to check or return. Of
        // three objects with one ignored duplicate, the answer lists two.
        if (changes == 0)
            continue;
        std::int64_t rowid = ctx.base.dernier_rowid();
        if (prefs.resolution == "merge-duplicates") {
            // An upsert that updated gives no fresh rowid: find the row by its conflict key.
            std::string w;
            std::vector<Valeur> cle;
            for (const auto& c : conflit) {
                w += (w.empty() ? "" : " AND ") + c + " = ?";
                cle.push_back(par_nom.count(c) ? par_nom[c] : Valeur{});
            }
            if (auto l = ctx.base.une("SELECT rowid FROM " + t.nom + " WHERE " + w, cle))
                rowid = entier((*l)[0]);
        }
        verifier_visible(ctx, t, rowid, a);
        rowids.push_back(rowid);
    }
    // The Niveau serves only to shape the returned rows, through its selection.
    if (prefs.retour != "representation")
        return ReponseRest{201, "", {}};
    return repondre_json(201, tableau(ctx, n, lignes_par_rowid(ctx, n, rowids)), req);
}

std::vector<std::int64_t> rowids_vises(Contexte& ctx, const Niveau& n) {
    std::vector<std::int64_t> ids;
    // Goes through selectionner with paging on, so the visibility condition, the filters, limit
    // and offset all decide which rows a PATCH or DELETE touches.
    for (const auto& l : selectionner(ctx, n, {}, {}, true))
        ids.push_back(entier(l[0]));
    return ids;
}

ReponseRest modifier(Contexte& ctx, const Appelant& a, const Table& t, const Niveau& n,
                     const httplib::Request& req, const std::string& corps) {
    const auto prefs = lire_preferences(req);
    const auto j = lire_corps(corps);
    if (!j.is_object())
        throw ErreurRest{400, "PGRST102", "A JSON object is expected for an update"};
    verifier_colonnes(t, j);
    std::string ensemble;
    std::vector<Valeur> valeurs;
    // The assignments and their values are built in the same loop, so their order agrees.
    for (const auto& [cle, v] : j.items()) {
        ensemble += (ensemble.empty() ? "" : ", ") + cle + " = ?";
        valeurs.push_back(valeur_depuis_json(*t.colonne(cle), v));
    }
    // The modification time is set here unless the body provides one. Because of this an empty
    // object still touches the rows of a table that has this column.
    if (t.colonne("updated_at") && !j.contains("updated_at")) {
        ensemble += std::string(ensemble.empty() ? "" : ", ") + "updated_at = ?";
        valeurs.emplace_back(horodatage_maintenant());
    }
    // The rowids are fixed before the first UPDATE. With status=eq.open and a body that sets
    // status to closed, the rows no longer match the filter afterwards, yet they can still be
    // checked and returned by rowid.
    const auto ids = rowids_vises(ctx, n);
    if (!ensemble.empty())
        for (const auto id : ids) {
            // A fresh copy for each row, since the rowid is appended as the last value to match
            // "WHERE rowid = ?".
            auto v = valeurs;
            v.emplace_back(id);
            try {
                ctx.base.ecrire("UPDATE " + t.nom + " SET " + ensemble + " WHERE rowid = ?", v);
            } catch (const ErreurBase& e) {
                if (e.unicite())
                    throw ErreurRest{409, "23505",
                                     "duplicate key value violates unique constraint"};
                throw;
            }
            verifier_visible(ctx, t, id, a);
        }
    if (prefs.retour != "representation")
        return ReponseRest{204, "", {}};
    return repondre_json(200, tableau(ctx, n, lignes_par_rowid(ctx, n, ids)), req);
}

ReponseRest supprimer(Contexte& ctx, const Table& t, const Niveau& n, const httplib::Request& req) {
    const auto prefs = lire_preferences(req);
    const auto ids = rowids_vises(ctx, n);
    nlohmann::ordered_json avant;
    // The rows, with their embedded resources, must be turned into JSON before the DELETE, as they
    // cannot be read back afterwards.
    if (prefs.retour == "representation")
        avant = tableau(ctx, n, lignes_par_rowid(ctx, n, ids));
    for (const auto id : ids)
        ctx.base.ecrire("DELETE FROM " + t.nom + " WHERE rowid = ?", {id});
    if (prefs.retour != "representation")
        return ReponseRest{204, "", {}};
    return repondre_json(200, avant, req);
}

ReponseRest lire(Contexte& ctx, Niveau& n, const httplib::Request& req) {
    const auto prefs = lire_preferences(req);
    const auto lignes = selectionner(ctx, n, {}, {}, true);
    std::optional<std::int64_t> total;
    if (prefs.compte)
        total = compter(ctx, n);
    const auto debut = n.decalage.value_or(0);
    const auto total_texte = total ? std::to_string(*total) : std::string("*");
    if (total && lignes.empty() && debut > 0 && debut >= *total)
        throw ErreurRest{416, "PGRST103", "Requested range not satisfiable",
                         fmt::format("An offset of {} was requested, but there are only {} rows.",
                                     debut, *total)};
    auto r = repondre_json(200, tableau(ctx, n, lignes), req);
    // Both bounds are inclusive and start at 0: 10 rows from offset 20 out of 45 give "20-29/45".
    // The total is "*" when no count was asked for.
    const auto intervalle =
        lignes.empty()
            ? "*/" + total_texte
            : fmt::format("{}-{}/{}", debut, debut + static_cast<std::int64_t>(lignes.size()) - 1,
                          total_texte);
    r.entetes.emplace_back("Content-Range", intervalle);
    // Fewer rows than the total means a partial answer, hence 206. Without a count the status
    // stays 200.
    if (total && static_cast<std::int64_t>(lignes.size()) < *total)
        r.statut = 206;
    return r;
}

} // namespace

ReponseRest traiter_table(Service& s, const Appelant& appelant, const httplib::Request& req,
                          const std::string& nom_table, const std::string& corps) {
    const auto* t = table_rest(nom_table);
    if (!t)
        throw ErreurRest{404, "42P01",
                         fmt::format("relation \"public.{}\" does not exist", nom_table)};
    auto params = parametres(req);
    // One transaction covers choosing the rows, writing them, checking visibility and reading the
    // result.
    Transaction tr(s.base());
    Contexte ctx{
        s.base(),
        {{"uid", appelant.utilisateur ? Valeur(*appelant.utilisateur) : Valeur(std::monostate{})}}};
    ReponseRest r;
    if (req.method == "GET" || req.method == "HEAD") {
        // HEAD runs the full query so that status and headers, Content-Range included, equal those
        // of GET; only the body is dropped.
        auto n = lire_requete(*t, params);
        r = lire(ctx, n, req);
        if (req.method == "HEAD")
            r.corps.clear();
    } else {
        // Write rights are checked before the query is parsed, so a refused caller gets the rights
        // error even if the parameters are malformed. The table must accept writes, and the caller
        // must be signed in.
        if (!t->ecriture)
            refus_droits(appelant, fmt::format("permission denied for table {}", t->nom));
        if (!appelant.utilisateur)
            refus_droits(appelant, fmt::format("permission denied for table {}", t->nom));
        auto n = lire_requete(*t, params);
        if (req.method == "POST")
            r = inserer(ctx, appelant, *t, n, req, corps);
        else if (req.method == "PATCH")
            r = modifier(ctx, appelant, *t, n, req, corps);
        else if (req.method == "DELETE")
            r = supprimer(ctx, *t, n, req);
        else
            throw ErreurRest{405, "PGRST117", "Unsupported HTTP method"};
    }
    // Reached only when nothing has thrown, so one refused row in a batch leaves the whole batch
    // uncommitted.
    tr.valider();
    return r;
}

nlohmann::ordered_json lire_lignes(Transaction& t, const Appelant& appelant,
                                   const std::string& nom_table, const Params& params) {
    const auto* table = table_rest(nom_table);
    // An unknown table is a std::logic_error here, not the 404 that traiter_table gives; bad
    // parameters still raise ErreurRest.
    if (!table)
        throw std::logic_error("table inconnue : " + nom_table);
    // Reads through the caller's transaction, so it sees that transaction's own pending changes;
    // committing is left to the caller.
    Contexte ctx{
        t.base(),
        {{"uid", appelant.utilisateur ? Valeur(*appelant.utilisateur) : Valeur(std::monostate{})}}};
    auto n = lire_requete(*table, params);
    return tableau(ctx, n, selectionner(ctx, n, {}, {}, true));
}

} // namespace velk::service_local
