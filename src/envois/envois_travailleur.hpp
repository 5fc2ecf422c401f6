#pragma once
// The upload worker: the one background task that empties the queue.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::envois {

// Files up to this size go in one request, larger ones in chunks (envois/envois_morceaux.hpp).
inline constexpr std::uint64_t TAILLE_ENVOI_SIMPLE_MAX = 25'165'823;

// What the worker keeps while it runs: the storage-busy waits granted to each entry.
struct EtatTravailleur {
    std::unordered_map<std::string, std::uint32_t> attentes_stockage;
};

// The one task that empties the queue; never returns. Started once by the set-up hook.
boost::asio::awaitable<void> travailleur(app::Appli& appli);
// One cycle of it, pauses included.
boost::asio::awaitable<void> cycle(app::Appli& appli, std::shared_ptr<EtatTravailleur> etat);

} // namespace velk::envois
