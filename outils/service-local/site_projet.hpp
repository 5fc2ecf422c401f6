#pragma once
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// The stand-in site's project page, /app/projects/{slug}: the project's title and live files,
// with a form to rename the project and one to rename each file, its automatic-import switch and
// its "Réessayer les envois" button, as the real site has them.
namespace velk::service_local {

class Service;
struct Corps;

// GET shows the page; POST acts (fields "action" = "renommer_projet" with "titre",
// "renommer_fichier" with "fichier" and "nom", "regler_import_auto" with "oui" = "1" or nothing,
// "reessayer_envois", or "nouveau_projet_avec" with "titre", the ticked "fichier" fields and a
// "dossier", which make a new project of these files) then sends back to the page, or shows the
// page again with the refusal.
void page_projet(Service& s, const httplib::Request& req, httplib::Response& res, Corps& corps,
                 const std::string& slug);

} // namespace velk::service_local
