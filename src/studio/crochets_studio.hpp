#pragma once
// The slot through which studio mode's per-file job takes the mirror's road of one file to the
// service, which sits above studio mode (the mirror drives it).
//
// `main::brancher_miroir` (miroir/brancher_miroir.hpp) fills it once, where the application is
// built: the program's entry, and the tests' and benchmarks' applications. A call made while it
// is still empty uploads nothing and ends the job with `main::MIROIR_NON_BRANCHE`.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "noyau/crochet_appel.hpp"
#include "socle/resultat.hpp"
#include "studio/montee_studio.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

struct CrochetsStudio {
    // `miroir::envoyer_version_ou_neuf`: as a new version of the service file, else once more as
    // a new file; the service file's identifier or the sentence the job ends with.
    CrochetAppel<boost::asio::awaitable<Resultat<std::string>>(
        std::string, app::Appli&, studio::FichierAMonter, std::optional<std::string>,
        std::optional<std::string>)>
        envoyer_version_ou_neuf;
};

// The slots of this application.
CrochetsStudio& CROCHETS_STUDIO(app::Appli& appli);

// The sentence of a call made while the slot is still empty.
inline constexpr const char* MIROIR_NON_BRANCHE =
    "l'envoi des fichiers n'est pas encore prêt dans ce lancement";

} // namespace velk::main
