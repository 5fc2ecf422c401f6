#pragma once
// One mirror pass over one activity: the whole mirrored folder counted, the service's tree read
// once, then each remaining file placed and handed to an upload job, four at a time.

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

#include <exception>
#include <source_location>
#include <string>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// How many jobs of a pass run at once, and the run of identical errors that stops it.
inline constexpr std::size_t JOBS_DE_PASSE = 4;
inline constexpr std::uint32_t ERREURS_DE_SUITE_MAX = 20;
// Free space a cloud-only file needs beyond its own size before it is brought down.
inline constexpr std::uint64_t MARGE_PLACE = 15'000'000'000;

// Success, or the French sentence of an early stop: no mirror state, a root the activity does
// not follow here, a failed read of the service, a pause, a run of identical errors or a session
// that could not be renewed.
boost::asio::awaitable<Resultat<void>> passe(app::Appli& appli, std::string org);

// The end of one upload job of a pass: a job its pass stopped (cancelled) ends without a word;
// any other exception that escaped it is the journal's "panique" line, placed where the job was
// started when the exception names no place of its own.
void fin_de_job(std::exception_ptr erreur, const std::source_location& lieu);

} // namespace velk::miroir
