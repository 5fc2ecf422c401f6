#pragma once
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// The stand-in site's project page, /app/projects/{slug}: the project's title and live files,
// with a form to rename the project and one to rename each file, as the real site has them.
namespace velk::service_local {

class Service;
struct Corps;

// GET shows the page; POST renames (fields "action" = "renommer_projet" with "titre", or
// "renommer_fichier" with "fichier" and "nom") then sends back to the page, or shows the page
// again with the refusal.
void page_projet(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps,
                 const std::string& slug);

} // namespace velk::service_local
