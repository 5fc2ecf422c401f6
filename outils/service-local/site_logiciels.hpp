#pragma once

#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// The stand-in site's "Mes logiciels" page, /app/software: the music software the user says
// they work with (the list the program reads to choose one), and what the program finds on this
// computer, with each software's templates.
namespace velk::service_local {

class Service;
struct Corps;

inline constexpr const char* CHEMIN_MES_LOGICIELS = "/app/software";

// GET shows the page; POST with the field "logiciel" (an identifier, or empty for none) makes it
// the user's software, then sends back to the page.
void page_mes_logiciels(Service& s, const httplib::Request& req, httplib::Response& res,
                        Corps& corps);

// The line of the Bureau VELK page that shows the profile's preferred software, as the site's
// profile does: "Logiciel préféré sur le site : {name}", or "aucun" when the profile holds none.
std::string ligne_logiciel_prefere(Service& s, const std::string& utilisateur);

} // namespace velk::service_local
