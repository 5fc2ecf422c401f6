#pragma once
// Wall-clock seconds since 1970, and Windows file times turned into them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::temps {

// Now, in whole seconds since 1970-01-01 UTC; 0 while the clock reads an earlier moment.
std::uint64_t maintenant();

// The same rule for a given instant (rounded down; 0 before 1970).
std::uint64_t secondes_depuis_1970(std::chrono::system_clock::time_point instant);

// A Windows file time (100 ns units since 1601, as its two 32-bit halves) in whole seconds
// since 1970; 0 for anything earlier.
std::uint64_t secondes_unix(std::uint32_t bas, std::uint32_t haut);

// --- Calendar dates ---

// A date and time of the proleptic Gregorian calendar, to the minute.
struct DateCivile {
    std::int64_t annee;
    unsigned mois, jour, heure, minute;
    bool operator==(const DateCivile&) const = default;
};

// The date at UTC of a count of seconds since 1970 (negative before).
DateCivile date_civile(std::int64_t secondes);
// The count of seconds since 1970 of a date read at UTC.
std::int64_t secondes_de(const DateCivile& date);

// An RFC 3339 date-time as it is written, and its offset in seconds east of UTC.
struct MomentEcrit {
    DateCivile ecrite; // seconds and fractions dropped
    std::int64_t decalage;
};
// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; "t" or a blank may stand for "T". Nothing for any
// other form or an impossible date.
std::optional<MomentEcrit> lire_rfc3339(std::string_view texte);

// This computer's offset from UTC now, in seconds east; nothing when the system cannot tell.
std::optional<std::int64_t> decalage_local_actuel();

} // namespace velk::temps
