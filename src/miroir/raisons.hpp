#pragma once
// Error texts of the mirror: the same-error record of a pass and the short forms of a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::miroir {

// The same-error record of one pass, shared with its jobs.
struct ErreursDeSuite {
    std::string texte;        // signature of the last error
    std::uint32_t nombre = 0; // consecutive errors with that signature
    // The last error as its signature took it, digits kept: what the pause sentence shows, so
    // that "« Projet 8 »" is not shown as "« Projet  »".
    std::string lisible;
};

// Counts one error: its part before the first " : ", with the ASCII digits dropped unless it
// holds "(4" or "(5" (the status of a refusal), cut after 60 characters, is its signature.
void compter_erreur(ErreursDeSuite& erreurs, std::string_view texte);

// --- Error texts ---

// The text cut before the earliest of " [POST ", " [PUT " and " : error " (the whole text when
// none occurs, "" when it begins with one).
std::string raison_courte(std::string_view texte);

// The texts before and after the first " : ", or nothing when it has none.
std::optional<std::pair<std::string, std::string>> couper_au_deux_points(std::string_view texte);

} // namespace velk::miroir
