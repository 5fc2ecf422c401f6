#pragma once
// One suspended async operation of the socle primitives (semaphore, channel): its handler, the
// executor to complete it on, and its cancellation hook. Completed exactly once, by whoever
// takes it off its owner's queue under the owner's lock.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace velk::socle::detail {

template <class... Args> struct Attente : std::enable_shared_from_this<Attente<Args...>> {
    using Gestionnaire = boost::asio::any_completion_handler<void(Args...)>;

    Attente(Gestionnaire g, const boost::asio::any_io_executor& ex)
        : annulation(boost::asio::get_associated_cancellation_slot(g)),
          // A pending wait keeps its context running, as a pending I/O operation does.
          executeur(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {
        gestionnaire.emplace(std::move(g));
    }

    // Hooks `sur_annulation` (called on the task's side when it is cancelled); do it before the
    // wait becomes visible to other threads.
    template <class F> void brancher_annulation(F sur_annulation) {
        if (annulation.is_connected()) {
            annulation.assign([f = std::move(sur_annulation)](boost::asio::cancellation_type t) {
                if (t != boost::asio::cancellation_type::none) {
                    f();
                }
            });
        }
    }

    // Completes the operation on its executor. Values left undelivered (the context went away
    // before running it) are destroyed with the posted function, so a Permis still goes back.
    template <class... A> void terminer(A... valeurs) {
        auto soi = this->shared_from_this();
        boost::asio::post(executeur, [soi, ... v = std::move(valeurs)]() mutable {
            if (soi->annulation.is_connected()) {
                soi->annulation.clear();
            }
            Gestionnaire g(std::move(*soi->gestionnaire));
            soi->gestionnaire.reset();
            std::move(g)(std::move(v)...);
        });
    }

    boost::asio::cancellation_slot annulation;
    boost::asio::any_io_executor executeur;
    std::optional<Gestionnaire> gestionnaire;
};

} // namespace velk::socle::detail
