#pragma once
// What of the disk follower must outlive an exit: the paths of the batches not yet replayed to
// their end (open, held, queued or being replayed), kept in "suivi-lots.json" in the data folder
// and sorted again at the next start; and the registry put on disk at once after a replay's
// change, before the mirror journal follows it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "socle/horloge.hpp"

namespace velk::app {
class Appli;
}

namespace velk::suivi_mac {

// "suivi-lots.json" in the data folder, without creating it; nothing without a data folder.
std::optional<std::filesystem::path> chemin_lots_sauves(app::Appli& appli);

// The paths an earlier run left unreplayed under `racine` (its open batch and its queued ones),
// those under `racine` only, each once. They count as the open batch of `racine` from now on:
// the file keeps them until that batch is saved again or handed over.
std::vector<std::filesystem::path> reprendre_lots(app::Appli& appli,
                                                  const std::filesystem::path& racine);

// The open batch of one watch thread, saved when it opens and then, while it grows (held or
// not), at most once per 5 s: never once per event.
class LotOuvertSauve {
public:
    LotOuvertSauve(app::Appli& appli, std::string org, std::filesystem::path racine);
    // The batch as it stands (its paths only ever grow until it is handed over).
    void tenir(const std::vector<std::filesystem::path>& chemins);
    // The batch was handed over: when nothing queued it in the file, it leaves the file.
    void fermer();

private:
    app::Appli& appli_;
    std::string org_;
    std::filesystem::path racine_;
    std::size_t sauves_ = 0;
    socle::horloge::Instant quand_{};
};

// A closed batch of `racine` joins its queue in the file, in place of its open batch; the number
// names it for `lot_rejoue`.
std::uint64_t lot_confie(app::Appli& appli, const std::string& org,
                         const std::filesystem::path& racine,
                         const std::vector<std::filesystem::path>& chemins);

// Paths a replay put back for `racine`'s next batch, in the file at once: an exit before the
// watch thread takes them loses nothing. They stay there until the thread saves its open batch
// with them, or hands over a batch that holds them; the next start takes them back otherwise.
void lot_reporte(app::Appli& appli, const std::filesystem::path& racine,
                 const std::vector<std::filesystem::path>& chemins);

// The batch's replay went to its end: it leaves the file.
void lot_rejoue(app::Appli& appli, const std::filesystem::path& racine, std::uint64_t numero);

// Puts the registry on disk now, on the blocking pool. The mirror journal is written at once: a
// replay's registry change must reach the disk before the journal's, so that after any exit the
// registry, the mirror journal and the service agree (at worst the service is ahead, and the
// next start replays the same change again, which changes nothing there).
boost::asio::awaitable<void> ecrire_registre_maintenant(app::Appli& appli);

// Test seam: called with the path once a replay's service call went through and before the
// registry's change; true ends the replay there, as an exit would. Empty: no seam.
void couper_rejeu_pour_essai(std::function<bool(const std::filesystem::path&)> coupe);
bool rejeu_coupe(const std::filesystem::path& chemin);

} // namespace velk::suivi_mac
