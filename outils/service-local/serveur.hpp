#pragma once

namespace httplib {
class Server;
}

// Routes every request by its Host header: the site on localhost and 127.0.0.1, the hosted
// database (REST, functions, sign-in service) on REF.localhost.
namespace velk::service_local {

class Service;

void installer_routes(httplib::Server& serveur, Service& s);

} // namespace velk::service_local
