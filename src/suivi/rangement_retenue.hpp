#pragma once
// The holds on the watcher of local changes while the program itself moves the user's folders.
// Each move holds the two places it touches: the sort of local changes leaves the paths at,
// under or above them while the move runs and for ten seconds after, so that the program's own
// move does not come back as the user's before the registry follows it. The tidying and adoption
// also hold the watcher's batches (`suivi_mac::reporter_controle`) while one of them runs.

#include <cstddef>
#include <filesystem>

namespace velk::rangement {

// Holds `chemin` for the sort while alive and for ten seconds after.
class RetenueDe {
public:
    explicit RetenueDe(std::filesystem::path chemin);
    ~RetenueDe();
    RetenueDe(const RetenueDe&) = delete;
    RetenueDe& operator=(const RetenueDe&) = delete;

private:
    std::filesystem::path chemin_;
};

// The tidying's and adoption's hold of the watcher's batches: set for an hour when the first of
// these holds begins, brought back to ten seconds when the last one ends (an early return or an
// exception too), so that one caller's end does not free the batches while another still moves.
class Retenue {
public:
    Retenue();
    ~Retenue();
    Retenue(const Retenue&) = delete;
    Retenue& operator=(const Retenue&) = delete;
};

// True when a hold covers `chemin`: a held path is `chemin`, lies under it or above it, and its
// hold is alive or ended less than ten seconds ago.
bool chemin_retenu(const std::filesystem::path& chemin);

} // namespace velk::rangement
