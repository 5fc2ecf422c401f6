#pragma once
// The download pass: an activity's service projects brought into the folder it follows here.
// Missing folders and files are made, files the service changed replace their unchanged local
// copy, and a file the user changes while its new version comes down keeps the user's bytes:
// the service's version lands beside it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::descente {

struct ComptesDescente {
    std::uint64_t dossiers = 0; // folders of the plan
    std::uint64_t fichiers = 0; // files written
    std::uint64_t octets = 0;   // bytes written
    bool operator==(const ComptesDescente&) const = default;
};

// Download passes running now.
inline std::atomic<std::size_t> DESCENTES_EN_COURS{0};

// One pass over activity `activite` into `suivi`, limited to `projets` when given. Files come
// down one at a time; a download that fails is listed and retried at the next pass, three in a
// row stop the pass. While it writes, the watcher of local changes is held back.
boost::asio::awaitable<Resultat<ComptesDescente>>
descendre(app::Appli& appli, std::string activite, std::filesystem::path suivi,
          std::optional<std::vector<std::string>> projets = std::nullopt);

// Test seam: called with the destination once a file of the pass is down: for a file to update
// before the destination is looked at again, so that a test can change it in between; for a new
// file once it is in place (activite::avant_pose_pour_essai acts before the move). Empty:
// nothing.
void apres_telechargement_pour_essai(std::function<void(const std::filesystem::path&)> appel);

} // namespace velk::descente
