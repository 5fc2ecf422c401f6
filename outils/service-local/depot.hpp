#pragma once
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// The deposit routes of the site ("/api/depot/{projet}" with "/init", "/morceau", "/fin"), the
// chunked upload of the queue ("/api/depot-morceaux") and the storage addresses it signs.
namespace velk::service_local {

class Service;
struct Corps;

void route_depot(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps,
                 const std::string& projet, const std::string& suite);
void route_depot_morceaux(Service& s, const httplib::Request& req, httplib::Response& res,
                          Corps& corps);
void route_stockage_morceau(Service& s, const httplib::Request& req, httplib::Response& res,
                            Corps& corps, const std::string& envoi, const std::string& numero);
void route_stockage_objet(Service& s, const httplib::Request& req, httplib::Response& res,
                          const std::string& chemin);

// Removes the uploads left open past their expiry, with their partial files.
void purger_envois(Service& s);

} // namespace velk::service_local
