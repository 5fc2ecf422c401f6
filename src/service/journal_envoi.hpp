#pragma once
// The sender of the error-report queue: every 300 s, the queued failure lines go to the
// service, and only the lines it accepted leave the queue file.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::journal {

// The text of a queue line's "ligne" member; nothing for a line that is not JSON or whose
// "ligne" is missing or not a text.
std::optional<std::string> lire_ligne(std::string_view ligne);

// Raw line text to the number of its copies the service has accepted and that are still to be
// dropped from the file.
using CompteLignes = std::unordered_map<std::string, std::size_t>;
// False (drop it) when the count still owes a copy of exactly this line, which it then uses up.
bool meme_ligne(CompteLignes& compte, std::string_view ligne);

enum class IssueEnvoi {
    sans_dossier,  // no data folder
    rien,          // no line with a text to send: no request
    sans_contexte, // no valid session or no key: the lines stay
    refuse,        // the request failed or the service refused it: the lines stay
    envoye,        // accepted: the lines sent are gone, those added meanwhile stay
};

// One pass of the sender. Never holds the queue lock across the request.
boost::asio::awaitable<IssueEnvoi> envoyer_une_fois(app::Appli& appli);

// Forever: 20 s, a pass, 280 s, and again. Started once by the set-up hook.
boost::asio::awaitable<void> envoyer_erreurs(app::Appli& appli);

} // namespace velk::journal
