#pragma once
// The slots through which the floors below the disk follower, the tidying and adoption call
// them: the mirror's loop and pass, the download pass, the project download and the opening of a
// project run them without including them.
//
// `main::brancher_suivi` (suivi/brancher_suivi.hpp) fills them once, where the application is
// built: the program's entry, and the tests' and benchmarks' applications. A call made while a
// slot is still empty does nothing, so every application that runs these roads is built through
// one of those. The slots stand on a floor of their own (see src/ETAGES): this header includes
// nothing of suivi/ but the tidying's types below it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "noyau/crochet_appel.hpp"
#include "socle/resultat.hpp"
#include "suivi/rangement_commun.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

struct CrochetsSuivi {
    // `suivi_mac::lancer_fil_suivi`: starts the watch thread of a followed folder.
    CrochetAppel<Resultat<void>(app::Appli&, std::string_view, const std::filesystem::path&)>
        lancer_fil_suivi;
    // `suivi_mac::suivre_bibliotheque`: follows the library and the linked project folders.
    CrochetAppel<void(app::Appli&)> suivre_bibliotheque;
    // `suivi_mac::relier_dossiers_retrouves`: relinks the project folders of a followed folder
    // (only the project's when given) renamed or moved while nobody watched.
    CrochetAppel<boost::asio::awaitable<void>(app::Appli&, std::filesystem::path,
                                              std::optional<std::string>)>
        relier_dossiers_retrouves;
    // `adoption::passe`, with only its failure's sentence: links the folders that already hold
    // the activity's unlinked projects (only the listed ones when given).
    CrochetAppel<boost::asio::awaitable<Resultat<void>>(
        app::Appli&, std::string, std::filesystem::path, std::optional<std::vector<std::string>>)>
        adopter;
    // `rangement::charger_arbre_site`: where the service places the activity's projects.
    CrochetAppel<boost::asio::awaitable<Resultat<rangement::ArbreSite>>(app::Appli&, std::string)>
        charger_arbre_site;
    // `rangement::proposer`: asks the user about the tidying's moves, never waiting.
    CrochetAppel<boost::asio::awaitable<Resultat<void>>(app::Appli&, std::string,
                                                        std::filesystem::path)>
        proposer_rangement;
};

// The slots of this application.
CrochetsSuivi& CROCHETS_SUIVI(app::Appli& appli);

} // namespace velk::main
