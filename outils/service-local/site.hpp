#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comptes.hpp"

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// The stand-in site at https://localhost:PORT (sign-in, projects page, sign-in return, public
// key, health, project creation, edit locks, read addresses) and the sign-in service of the
// hosted database under https://REF.localhost:PORT/auth/v1.
namespace velk::service_local {

class Service;
struct Corps;

// The site's page frame around `contenu` (HTML), under the title `titre` (text).
std::string page(const std::string& titre, const std::string& contenu);

struct SessionPage {
    std::optional<Identite> identite; // none: not signed in
};
// Reads the session cookie of a page request and renews it when its token runs short.
SessionPage session_de_page(Service& s, const httplib::Request& req, httplib::Response& res);

std::string valeur_formulaire(const std::vector<std::pair<std::string, std::string>>& paires,
                              const std::string& cle);

// True when the route was served.
bool route_site(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps);
bool route_authentification(Service& s, const httplib::Request& req, httplib::Response& res,
                            Corps& corps);

} // namespace velk::service_local
