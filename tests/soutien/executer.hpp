#pragma once
// Runs one coroutine to its end, with a deadline: a test that would otherwise hang fails instead.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velk::soutien {

template <class T>
T executer(boost::asio::awaitable<T> tache,
           std::chrono::milliseconds limite = std::chrono::seconds(60)) {
    namespace asio = boost::asio;
    // Never destroyed: a completion posted from another thread may still be on its way into
    // the context when the task has already ended.
    static asio::io_context& contexte = *new asio::io_context;
    struct Etat {
        bool fini = false;
        std::exception_ptr exception;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> valeur;
        asio::cancellation_signal signal;
    };
    // Shared with the completion, which may come after a deadline has been reported.
    auto etat = std::make_shared<Etat>();
    auto fin = [etat](std::exception_ptr e, auto... v) {
        etat->fini = true;
        etat->exception = e;
        if (!e) {
            if constexpr (std::is_void_v<T>) {
                etat->valeur.emplace(true);
            } else {
                etat->valeur.emplace(std::move(v)...);
            }
        }
    };
    contexte.restart();
    asio::co_spawn(contexte, std::move(tache),
                   asio::bind_cancellation_slot(etat->signal.slot(), std::move(fin)));
    auto echeance = std::chrono::steady_clock::now() + limite;
    while (!etat->fini && contexte.run_one_until(echeance) > 0) {
    }
    if (!etat->fini) {
        // Cancel, give the task a moment to unwind, then report the hang.
        etat->signal.emit(asio::cancellation_type::all);
        contexte.restart();
        echeance = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!etat->fini && contexte.run_one_until(echeance) > 0) {
        }
        throw std::runtime_error("la tâche n'a pas fini dans le temps imparti");
    }
    if (etat->exception) {
        std::rethrow_exception(etat->exception);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*etat->valeur);
    }
}

} // namespace velk::soutien
