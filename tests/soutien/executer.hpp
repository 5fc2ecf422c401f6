#pragma once
// Runs one coroutine to its end, with a deadline: a test that would otherwise hang fails instead.

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace velk::soutien {

namespace detail {

// Runs `tache` on the tests' own context until it ends or `limite` passes (then cancels it, gives
// it a moment to unwind, and throws); rethrows what the task threw.
void executer_vide(boost::asio::awaitable<void> tache, std::chrono::milliseconds limite);

// The task's value goes into `valeur`, shared with a task that may outlive a deadline.
template <class T>
boost::asio::awaitable<void> garder(boost::asio::awaitable<T> tache,
                                    std::shared_ptr<std::optional<T>> valeur) {
    valeur->emplace(co_await std::move(tache));
}

} // namespace detail

template <class T>
T executer(boost::asio::awaitable<T> tache,
           std::chrono::milliseconds limite = std::chrono::seconds(60)) {
    if constexpr (std::is_void_v<T>) {
        detail::executer_vide(std::move(tache), limite);
    } else {
        // Only the task's own type is compiled here; the context and its loop are compiled once.
        auto valeur = std::make_shared<std::optional<T>>();
        detail::executer_vide(detail::garder(std::move(tache), valeur), limite);
        return std::move(**valeur);
    }
}

} // namespace velk::soutien
