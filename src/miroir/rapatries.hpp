#pragma once
// The brought-back journal, "rapatries.jsonl" in the data folder: the paths of the files the
// upload jobs recorded as brought back from a cloud drive, one {"chemin": text} line each,
// appended once per path and never cut (lines written before the escapes of
// `chemins::texte_fidele` hold U+FFFD for invalid UTF-8). The process keeps the set in memory
// once read.

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

inline constexpr const char* FICHIER_RAPATRIES = "rapatries.jsonl";

// The process-wide set of brought-back paths, by their bytes (the journal writes those that are
// not UTF-8 with those escapes, undone on reading). It only grows. `source` is the journal it was
// read from: a set read from another data folder is read again (one program has one data folder;
// tests have many).
struct EnsembleRapatries {
    std::mutex verrou;
    bool charge = false;
    std::filesystem::path source;
    std::unordered_set<std::string> chemins;
};
inline EnsembleRapatries RAPATRIES;

// Reads "rapatries.jsonl" line by line (a carriage return before a line feed is dropped): a line
// that is not UTF-8, not JSON, or whose value has no "chemin" text is skipped alone. No data
// folder, a missing or unreadable file: the empty set.
std::unordered_set<std::string> lire_rapatries(app::Appli& appli);

// To be called with `RAPATRIES.verrou` held: the set, read first when not loaded yet.
const std::unordered_set<std::string>& rapatries_sous_verrou(app::Appli& appli);

// Whether the path's bytes are in the set.
bool est_rapatrie(app::Appli& appli, const std::filesystem::path& chemin);

// Adds the path's bytes to the set and, when it was not there, appends its line to the journal
// in one write. Failures are silent.
void noter_rapatrie(app::Appli& appli, const std::filesystem::path& chemin);

// Forgets the loaded set, as a restart of the program does; the next use reads the journal.
void oublier_rapatries();

} // namespace velk::miroir
