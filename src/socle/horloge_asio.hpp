#pragma once
// The clock's waits for coroutines, and time limits built on them. Every timer of a task goes
// through here (never a bare steady_timer), so that hand-moved time drives it too.

#include <array>
#include <exception>
#include <optional>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "socle/horloge.hpp"

namespace velk::socle::horloge {

// Cancellable (an operation_aborted system_error then ends the wait), like any Asio timer.
boost::asio::awaitable<void> dormir(Duree duree);
boost::asio::awaitable<void> dormir_jusqu_a(Instant echeance);

// Runs `operation` against a time limit: its value, or nothing when the time ran out first (the
// operation is then cancelled). An exception of the operation comes through at once. Asio's
// `||` operator waits for the first success instead, so an operation that fails early would
// be reported only when the limit expires.
//
// A value that the operation produces at the very instant the limit expires is lost with the
// cancelled operation; for a channel use Canal::recevoir_avant, which loses nothing.
template <class T>
boost::asio::awaitable<std::optional<T>> dans_le_delai(Duree delai,
                                                       boost::asio::awaitable<T> operation);
boost::asio::awaitable<bool> dans_le_delai(Duree delai, boost::asio::awaitable<void> operation);

template <class T>
boost::asio::awaitable<std::optional<T>> dans_le_delai(Duree delai,
                                                       boost::asio::awaitable<T> operation) {
    namespace asio = boost::asio;
    auto executeur = co_await asio::this_coro::executor;
    auto [ordre, erreur, valeur, erreur_minuteur] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executeur, std::move(operation), asio::deferred),
            asio::co_spawn(executeur, dormir(delai), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (ordre[0] == 0) {
        if (erreur) {
            std::rethrow_exception(erreur);
        }
        co_return std::optional<T>(std::move(valeur));
    }
    // The timer only fails when this task itself is being cancelled.
    if (erreur_minuteur) {
        std::rethrow_exception(erreur_minuteur);
    }
    co_return std::nullopt;
}

} // namespace velk::socle::horloge
