#pragma once
// Projects asked of the service and not yet recorded where they belong (the registry, a drop
// folder's "remis.json"), and dropped files sent whose local step (the trash, the move home) is
// not done yet. The intent is on disk before the service is asked, so that a program
// cut between the service's answer and its own record finds, at its next start, the project it
// made instead of making a second one. Kept in the data folder's "creations-en-cours.json",
// one entry per caller's key; an entry goes once its caller has recorded the project for good.

#include "socle/resultat.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::app {
class Appli;
}
namespace velk::miroir {
struct ContexteRest;
}

namespace velk::creations {

inline constexpr std::string_view FICHIER = "creations-en-cours.json";

struct Creation {
    std::string org;                    // the activity the project is made in
    std::string titre;                  // the title asked for
    std::optional<std::string> projet;  // once the service answered
    std::optional<std::string> dossier; // a service folder the project goes into, when any
    std::uint64_t quand = 0;            // Unix seconds of the intent
    // For a file sent into a project (`projet`): the fingerprint of the content that went up.
    std::optional<std::string> empreinte;
    bool operator==(const Creation&) const = default;
};

// The entry of `cle`, when there is one (an unreadable file holds none).
std::optional<Creation> lire(app::Appli& appli, std::string_view cle);
// Puts the entry on disk (replacing the one of that key); the failure's sentence when the file
// could not be written, and then the caller must not ask the service.
Resultat<void> noter(app::Appli& appli, const std::string& cle, const Creation& creation);
// Removes the entry; a failed write is said once in the journal.
void oublier(app::Appli& appli, std::string_view cle);

struct ProjetObtenu {
    std::string projet;
    bool repris = false; // the project of an earlier, cut creation
};

// The project of `titre` in `org` for `cle`: the one an entry already names; else, after a cut
// creation, the live project of the recorded title in the recorded activity; else a new one,
// made once its intent is on disk. The entry then names the project (with `dossier`), and stays
// until the caller's `oublier`. A creation the service refuses because the title is taken keeps
// no entry.
boost::asio::awaitable<Resultat<ProjetObtenu>>
creer_projet(app::Appli& appli, miroir::ContexteRest contexte, std::string cle, std::string titre,
             std::string org, std::optional<std::string> dossier);

} // namespace velk::creations
