// The panel's update commands: the version on offer, and its install button.

#include <nlohmann/json.hpp>

#include "alertes/maj.hpp"
#include "commandes/commandes_interne.hpp"

namespace velk::commandes {

ReponseCommande maj_disponible(Appel& appel) {
    const auto version = maj::version_offerte(appel.app());
    return json_reponse(version ? nlohmann::json(*version) : nlohmann::json());
}

boost::asio::awaitable<ReponseCommande> maj_installer(Appel appel) {
    // On success the shell is restarting the program: the reply no longer matters.
    auto issue = co_await maj::installer_depuis_le_panneau(appel.app());
    if (!issue) {
        co_return std::unexpected(issue.error());
    }
    co_return std::string(NUL);
}

} // namespace velk::commandes
