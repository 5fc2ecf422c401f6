#pragma once
// The library place of a service project: <root>/<activity>/<its folders>/<its name>, laid out
// like the service's folders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"
#include "suivi/rangement.hpp"

namespace velk::app {
class Appli;
}

namespace velk::bibliotheque {

// One project of the library index.
struct PlaceProjet {
    std::string id;
    std::string nom;                   // the project folder's name, safe and unique in its folder
    std::vector<std::string> dossiers; // between the activity folder and the project folder
    bool operator==(const PlaceProjet&) const = default;
};

// Every project of the tree in identifier order, each with its folder chain ("Sortis" or "En
// cours" and its service folders, or inside its parent project; arranged for a studio and for
// the standard folders) and a name no other project of the same folder has, case and accents
// aside ("{} ({})" numbered from 2, cut so that it keeps within 120 characters). A project whose
// place holds other projects keeps its name.
std::vector<PlaceProjet> index_projets(const rangement::ArbreSite& arbre, bool studio);

// The place of a project of activity `org`; the sentence of the first step that failed.
boost::asio::awaitable<Resultat<std::filesystem::path>>
chemin_du_projet(app::Appli& appli, std::string org, std::string projet);

// The place of a project once the database showed which activity it belongs to (and that the
// user may see it).
boost::asio::awaitable<Resultat<std::filesystem::path>> place_verifiee(app::Appli& appli,
                                                                       std::string projet);

} // namespace velk::bibliotheque

namespace velk::mon_logiciel {

// The first step of the library index: the project `id` of the tree with the name made safe
// for a file name and its folder chain on the site made local (`depose::dossier_canonique`,
// with `studio`). Nothing when the site's chain cannot be built (an identifier the tree lacks,
// a broken parent chain).
std::optional<bibliotheque::PlaceProjet> composer_entree(const rangement::ArbreSite& arbre,
                                                         const std::string& id,
                                                         std::string_view nom, bool studio);

} // namespace velk::mon_logiciel
