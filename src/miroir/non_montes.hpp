#pragma once
// What the service is told of the files of linked projects that are still not on it: the
// readable reason of each file, the failures read back from the mirror's failure journal, and
// the report sent project by project through "signaler_non_montes", which repeats a list only
// when it changed or a retry was asked.

#include <boost/asio/awaitable.hpp>

#include "miroir/parcours.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

inline constexpr std::string_view FICHIER_NON_MONTES = "non-montes-signales.json";

// A path's failures in "miroir-echecs.jsonl": the reason of its last line and how many lines
// it has. The map is keyed by the path's bytes (the line's escapes undone).
struct EchecPrecedent {
    std::string raison;
    std::uint32_t essais = 0;
    bool operator==(const EchecPrecedent&) const = default;
};
using EchecsPrecedents = std::unordered_map<std::string, EchecPrecedent>;

// The failure journal's text, line by line (a carriage return before a line feed dropped): a
// line that is not UTF-8, not JSON, or lacks a text "chemin" or "raison" is skipped alone.
EchecsPrecedents lire_texte_echecs(std::string_view octets);
// The same over the file of the data folder; empty without one or when it cannot be read.
EchecsPrecedents lire_echecs(app::Appli& appli);

// One file of a project still to report.
struct FichierNonMonte {
    std::filesystem::path chemin;
    std::uint64_t taille = 0;
    bool nuage = false; // still only a cloud copy
};

// One item of a project's report; its JSON keys are the field names, in this (byte) order.
struct NonMonte {
    std::string chemin; // relative to the project folder, "/" between components
    std::uint32_t essais = 0;
    std::uint64_t octets = 0;
    std::string raison; // readable, in French
    bool operator==(const NonMonte&) const = default;
};

// The item of one file, or nothing for an empty file. The reason comes from the project's
// automatic import, then from the file's last failure; a file outside `dossier` keeps its whole
// path.
std::optional<NonMonte> motif_lisible(const FichierNonMonte& fichier, bool import_auto,
                                      const EchecsPrecedents& echecs,
                                      const std::filesystem::path& dossier);

// The list as compact JSON text: equal lists give equal signatures.
std::string signature(const std::vector<NonMonte>& liste);

// Tells the service, for every linked project under the root (only the listed ones when a list
// is given), which of the walked files it does not hold, and remembers what it sent. Sends
// nothing without a data folder or a session; a refused call is sent again next time.
boost::asio::awaitable<void> rapport_non_montes(app::Appli& appli,
                                                std::vector<FichierMiroir> fichiers,
                                                std::filesystem::path racine,
                                                std::optional<std::vector<std::string>> projets);

} // namespace velk::miroir
