#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
}

// The subset of the hosted database's REST syntax (PostgREST) that the program uses: select with
// embedded relations, column filters (eq, neq, gt, gte, lt, lte, like, ilike, is, in, not.),
// or=(...) and and=(...), order, limit and offset, with Content-Range on replies; inserts with
// Prefer return= and resolution=, updates and deletes. Every name is checked against the schema and
// every value is bound.
namespace velk::service_local {

class Service;
class Transaction;

struct Appelant {
    std::optional<std::string> utilisateur; // none: the anonymous key
};

struct ReponseRest {
    int statut = 200;
    std::string corps;
    std::vector<std::pair<std::string, std::string>> entetes;
};

// The PostgREST error body, {"code", "details", "hint", "message"}.
struct ErreurRest {
    int statut;
    std::string code;
    std::string message;
    nlohmann::json details = nullptr;
    nlohmann::json hint = nullptr;
    nlohmann::json corps() const;
};

ReponseRest traiter_table(Service& s, const Appelant& appelant, const httplib::Request& req,
                          const std::string& table, const std::string& corps);

// Rows read as the caller sees them, for the functions that answer with table rows.
nlohmann::ordered_json lire_lignes(Transaction& t, const Appelant& appelant,
                                   const std::string& table,
                                   const std::vector<std::pair<std::string, std::string>>& params);

} // namespace velk::service_local
