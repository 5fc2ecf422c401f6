#pragma once
// The slots through which the floors below the library call it: the opening and the creation
// of a project ask for the project's library place and rewrite the library tree; a deposit of a
// project folder uploads its files.
//
// `main::brancher_bibliotheque` (bibliotheque/brancher_bibliotheque.hpp) fills them once, where
// the application is built: the program's entry, and the tests' and benchmarks' applications.
// A call made while a slot is still empty does nothing; each caller says so in its own terms
// (a refusal, a journal line). The slots stand on a floor of their own (see src/ETAGES): this
// header includes nothing of the library.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "noyau/crochet_appel.hpp"
#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

struct CrochetsBibliotheque {
    // `bibliotheque::chemin_du_projet`: the place of a project of activity `org`.
    CrochetAppel<boost::asio::awaitable<Resultat<std::filesystem::path>>(app::Appli&, std::string,
                                                                         std::string)>
        chemin_du_projet;
    // `bibliotheque::place_verifiee`: the place of a project once the database showed its
    // activity.
    CrochetAppel<boost::asio::awaitable<Resultat<std::filesystem::path>>(app::Appli&, std::string)>
        place_verifiee;
    // `bibliotheque::ecrire_arbre`: bibliotheque.json rebuilt from the service.
    CrochetAppel<boost::asio::awaitable<void>(app::Appli&)> ecrire_arbre;
    // `bibliotheque::monter_dossier`: every file of a project folder handed to the upload.
    CrochetAppel<boost::asio::awaitable<void>(std::filesystem::path, app::Appli&, std::string)>
        monter_dossier;
};

// The slots of this application.
CrochetsBibliotheque& CROCHETS_BIBLIOTHEQUE(app::Appli& appli);

// The sentence of a call made while the library's slot is still empty.
inline constexpr const char* BIBLIOTHEQUE_NON_BRANCHEE =
    "la bibliothèque n'est pas encore prête dans ce lancement";

} // namespace velk::main
