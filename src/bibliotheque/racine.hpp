#pragma once
// The library's root and the two files that record which project lives in which folder here:
// its links and the folders waiting to be moved into it. Lower subsystems (the deposits, the
// followers, the mirror) read and write them through this header alone.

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

namespace velk::bibliotheque {

// Project identifier, as the service gives it, to the folder that holds the project here (the
// path's bytes: bibliotheque-liens.json and integrer.json keep those that are not UTF-8 by the
// escapes of `chemins::texte_fidele`).
using LiensBibliotheque = std::map<std::string, std::string>;
// Project identifier to a folder outside the library, to be moved into the project's place once
// Live has closed it.
using Integrations = std::map<std::string, std::string>;

inline constexpr std::string_view FICHIER_LIENS = "bibliotheque-liens.json";
inline constexpr std::string_view FICHIER_INTEGRATIONS = "integrer.json";

// Held for one read, change and write of either file, by every writer of them (never across a
// co_await or a journal line). Readers take no lock: writes replace the file by a rename.
inline std::mutex VERROU_FICHIERS;

// <home>/VELK; nothing without a home folder. Creates nothing.
std::optional<std::filesystem::path> racine();

// The links whose folder exists as a folder (links followed). A missing or damaged file, or no
// data folder, gives no link; the file is never changed here.
LiensBibliotheque lire_liens(app::Appli& appli);
// The project's linked folder, when it has one that exists.
std::optional<std::filesystem::path> dossier_lie(app::Appli& appli, const std::string& projet);

// Records (or replaces) the project's link, logs the outcome, and on success gives the folder
// and the project folders below it their marker. A damaged links file is never rewritten.
void relier(app::Appli& appli, const std::string& projet, const std::filesystem::path& dossier);
// Removes the project's link (the file is rewritten even when it had none). Logs nothing.
Resultat<void> delier(app::Appli& appli, const std::string& projet);
// Records that `dossier` is to become the project's library folder, unless it already lies in
// the library root; logs the outcome.
void inscrire_integration(app::Appli& appli, const std::string& projet,
                          const std::filesystem::path& dossier);
// integrer.json as it is; a missing, unreadable or damaged file (or no data folder) reads empty.
Integrations lire_integrations(app::Appli& appli);
// Under the library lock, removes from integrer.json each project still mapped to the folder
// handled (a newer folder recorded meanwhile stays). A file that cannot be read is not written:
// "{} illisible, rien n'est récrit ({})".
Resultat<void> retirer_integrations(app::Appli& appli, const Integrations& faites);

} // namespace velk::bibliotheque
