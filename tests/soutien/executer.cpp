#include "soutien/executer.hpp"

#include <exception>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velk::soutien::detail {

void executer_vide(boost::asio::awaitable<void> tache, std::chrono::milliseconds limite) {
    namespace asio = boost::asio;
    // Never destroyed: a completion posted from another thread may still be on its way into
    // the context when the task has already ended.
    static asio::io_context& contexte = *new asio::io_context;
    struct Etat {
        bool fini = false;
        std::exception_ptr exception;
        asio::cancellation_signal signal;
    };
    // Shared with the completion, which may come after a deadline has been reported.
    auto etat = std::make_shared<Etat>();
    auto fin = [etat](std::exception_ptr e) {
        etat->fini = true;
        etat->exception = e;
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
}

} // namespace velk::soutien::detail
