#pragma once
// The library place of a service project: <root>/<activity>/<its folders>/<its name>, laid out
// like the service's folders.

#include <filesystem>
#include <string>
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
