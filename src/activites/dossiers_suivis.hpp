#pragma once
// The folders the user follows on this computer, one per activity (activites.json): on a floor
// of their own below the session and the uploads, which look a followed folder up.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::activite {

// activites.json: activity identifier to its followed folder as the user chose it (its bytes,
// those that are not UTF-8 kept by the escapes of `chemins::texte_fidele`). Empty when the file
// is missing or unreadable, is not such an object, or there is no data folder.
std::map<std::string, std::string> lire_dossiers_suivis(app::Appli& appli);
// The folder activity `org` follows, read afresh from the file; nothing when it has none.
std::optional<std::filesystem::path> dossier_suivi(app::Appli& appli, std::string_view org);

// Held by whoever reads activites.json, changes the map and writes it back, so that two such
// changes at once (two forget requests, a forget and a new followed folder) lose neither.
std::mutex& verrou_dossiers_suivis(app::Appli& appli);

// Writes the whole map to activites.json (pretty, two-space indent, atomically). Fails with
// "Dossier des données introuvable." without a data folder, else with the text of
// `erreurs::disque`. A file there that did not read as such a map is kept aside first, and
// is left in place when that cannot be done.
Resultat<void> ecrire_dossiers_suivis(app::Appli& appli,
                                      const std::map<std::string, std::string>& suivis);

} // namespace velk::activite
