#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// The test control route under /_controle, served only with --controle: seeds accounts,
// activities, projects and rows, mints tokens, switches failures on and off, and reads back
// what was stored.
namespace velk::service_local {

class Service;
struct Corps;

bool route_controle(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps);

// Rows written bypassing row visibility, with the same name and type checks as the REST
// interface; used by the control route and the demo.
nlohmann::json inserer_lignes(Service& s, const std::string& table, const nlohmann::json& lignes);

} // namespace velk::service_local
