#pragma once
#include <string>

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

// True when the route was served.
bool route_site(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps);
bool route_authentification(Service& s, const httplib::Request& req, httplib::Response& res,
                            Corps& corps);

} // namespace velk::service_local
