#pragma once
// One file of an artist's project on its way to the service, and studio mode's per-file job.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::studio {

// Built by the studio pass for one file it puts on the service.
struct FichierAMonter {
    std::string chemin;           // full path, its bytes (shown through `chemins::texte_de`)
    std::string titre;            // title of the project the file belongs to
    std::uint32_t profondeur = 0; // folder levels above the file's own that bound the twin search
    std::string nom;              // the name it is sent under
    std::string nature;           // "session", "piste", "visuel" or "autre"
    bool rapatrie = false;        // brought back from a cloud drive
    std::optional<std::string> dossier;    // service folder
    std::optional<std::string> fichier_id; // service file of which this is a new version
};

struct IssueEnvoi {
    Resultat<std::string> issue; // the service file's identifier (possibly empty), or a sentence
    bool session_relancee = false;
};

// The upload as a new version or a new file; after a session that expired during the transfers,
// 45 s for the page to renew it and one more run.
boost::asio::awaitable<IssueEnvoi> envoyer_avec_session(std::string projet, app::Appli& appli,
                                                        FichierAMonter fichier,
                                                        std::optional<std::string> dossier,
                                                        std::optional<std::string> fichier_id);

} // namespace velk::studio
