#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

// Request and reply helpers shared by the routes.
namespace velk::service_local {

class Service;
struct Identite;

struct Corps {
    const httplib::ContentReader* lecteur = nullptr; // null: a request without a body
    bool lu = false;
};

void repondre_json(httplib::Response& res, int statut, const nlohmann::json& j);
void repondre_html(httplib::Response& res, int statut, const std::string& html);
void rediriger(httplib::Response& res, const std::string& adresse);

// The whole body as text, refused past `limite` bytes (413).
std::string lire_corps(Corps& corps, std::size_t limite = 16u << 20);
// The body as a JSON object, else 400 {"error": "Corps illisible."}.
nlohmann::json lire_objet(Corps& corps);

// The caller of a site route, or a 401 refusal whose text says why.
Identite exiger_identite(Service& s, const httplib::Request& req);

// An unsigned decimal header, or none.
std::optional<std::uint64_t> entete_entier(const httplib::Request& req, const char* nom);

} // namespace velk::service_local
