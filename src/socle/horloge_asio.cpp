/*
 * Suspends a coroutine until an instant: on a steady_timer in real time, or as a DormeurTache in
 * the clock's map of sleepers while a Manuelle is active. The sleeper owns the completion handler,
 * and whoever takes it out of the map, be it an advance, a cancellation, the end of the Manuelle
 * or the shutdown of the context, decides what becomes of it. Completion runs on the task's
 * executor, and an advance waits, within a limit, for the task to suspend again. dans_le_delai
 * builds a time limit from the same sleep.
 */
#include "socle/horloge_asio.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "socle/horloge_interne.hpp"

namespace velk::socle::horloge {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using namespace std::chrono_literals;

// How long `avancer` waits for a woken task to reach its next suspension.
constexpr auto CALME_TACHE = 10s;

using Gestionnaire = asio::any_completion_handler<void(error_code)>;

// Drops the hand-moved sleepers of an execution context that is being destroyed, as the
// context does for its own timers: nothing may be posted to it afterwards.
class ServiceHorloge final : public asio::execution_context::service {
public:
    using key_type = ServiceHorloge;
    static inline asio::execution_context::id id;
    explicit ServiceHorloge(asio::execution_context& contexte) : service(contexte) {}
    void shutdown() override { detail::retirer_contexte(&context()).clear(); }
};

void attendre_en_temps_reel(Gestionnaire gestionnaire, const asio::any_io_executor& executeur,
                            Instant echeance) {
    // The handler carries the timer; destroyed at the end of this function, it would cancel its
    // own wait.
    auto minuteur = std::make_shared<asio::steady_timer>(executeur, detail::reel(echeance));
    minuteur->async_wait(asio::consign(std::move(gestionnaire), minuteur));
}

struct DormeurTache final : detail::Dormeur, std::enable_shared_from_this<DormeurTache> {
    std::optional<Gestionnaire> gestionnaire;
    asio::any_io_executor executeur; // keeps the context busy, as a pending timer does
    asio::execution_context* contexte_execution = nullptr;
    asio::io_context* io = nullptr; // when the task runs straight on an io_context
    asio::cancellation_slot annulation;
    Instant echeance{};
    detail::Cle cle{};

    const void* contexte() const override { return contexte_execution; }

    // On the task's executor.
    void terminer(error_code erreur) {
        if (annulation.is_connected()) {
            annulation.clear();
        }
        // Moved out and emptied before the call, because the handler can be used once and the call
        // may run the coroutine on to its next suspension.
        Gestionnaire g(std::move(*gestionnaire));
        gestionnaire.reset();
        std::move(g)(erreur);
    }

    void reveiller(bool fin) override {
        auto soi = shared_from_this();
        // Posted, since the Manuelle may end on another thread and the slot and handler belong to
        // the task's executor. The old slot handler is cleared so that the timer can install its
        // own.
        if (fin) {
            asio::post(executeur, [soi] {
                if (soi->annulation.is_connected()) {
                    soi->annulation.clear();
                }
                Gestionnaire g(std::move(*soi->gestionnaire));
                soi->gestionnaire.reset();
                attendre_en_temps_reel(std::move(g), soi->executeur, soi->echeance);
            });
            return;
        }
        auto fait = std::make_shared<std::atomic<bool>>(false);
        // Runs inline when advancing from a thread of the task's own context.
        asio::dispatch(executeur, [soi, fait] {
            // Returns when the task suspends again or ends, so fait must be set after it: set
            // earlier, time could move on before the task's next sleep is in the map.
            soi->terminer({});
            *fait = true;
            detail::notifier_calme();
        });
        auto est_fait = [fait] { return fait->load(); };
        if (est_fait()) {
            return;
        }
        if (io == nullptr || detail::contexte_servi(contexte_execution)) {
            detail::attendre_calme(est_fait, CALME_TACHE);
            return;
        }
        // A context that the test drives by hand: nobody else may be running it, so run it here.
        auto limite = std::chrono::steady_clock::now() + CALME_TACHE;
        while (!est_fait() && std::chrono::steady_clock::now() < limite) {
            // poll_one does nothing on a stopped context, and an io_context stops once it runs out
            // of work. Handlers run one at a time so that the loop ends soon after the task has
            // been woken.
            if (io->stopped()) {
                io->restart();
            }
            if (io->poll_one() == 0) {
                detail::attendre_calme(est_fait, 1ms);
            }
        }
    }
};

void initier(Gestionnaire gestionnaire, const asio::any_io_executor& executeur, Instant echeance) {
    auto dormeur = std::make_shared<DormeurTache>();
    dormeur->annulation = asio::get_associated_cancellation_slot(gestionnaire);
    dormeur->executeur = asio::prefer(executeur, asio::execution::outstanding_work.tracked);
    dormeur->contexte_execution = &asio::query(executeur, asio::execution::context);
    if (const auto* io = executeur.target<asio::io_context::executor_type>()) {
        dormeur->io = &io->context();
    }
    // Creates the service on first use, so that its shutdown can drop this sleeper.
    asio::use_service<ServiceHorloge>(*dormeur->contexte_execution);
    dormeur->echeance = echeance;
    dormeur->gestionnaire.emplace(std::move(gestionnaire));
    // Hooked before the sleeper becomes visible to `avancer` on another thread.
    if (dormeur->annulation.is_connected()) {
        // Weak, as the slot would otherwise keep alive the sleeper and the handler it owns. If
        // retirer returns false, the sleeper has already been taken and must not be completed
        // twice.
        std::weak_ptr<DormeurTache> faible = dormeur;
        dormeur->annulation.assign([faible](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) {
                return;
            }
            auto d = faible.lock();
            if (d && detail::retirer(d->cle)) {
                asio::post(d->executeur, [d] { d->terminer(asio::error::operation_aborted); });
            }
        });
    }
    switch (detail::inscrire(dormeur, echeance, dormeur->cle)) {
    case detail::Inscription::inscrit:
        return;
    case detail::Inscription::echu:
        // Posted because a handler must not run inside the function that starts its operation.
        asio::post(dormeur->executeur, [dormeur] { dormeur->terminer({}); });
        return;
    case detail::Inscription::reel: {
        // The Manuelle ended after dormir_jusqu_a looked; the wait goes to a real timer, with the
        // slot freed for it.
        if (dormeur->annulation.is_connected()) {
            dormeur->annulation.clear();
        }
        Gestionnaire g(std::move(*dormeur->gestionnaire));
        dormeur->gestionnaire.reset();
        attendre_en_temps_reel(std::move(g), dormeur->executeur, echeance);
        return;
    }
    }
}

} // namespace

asio::awaitable<void> dormir(Duree duree) {
    co_await dormir_jusqu_a(detail::plus(maintenant(), duree));
}

asio::awaitable<void> dormir_jusqu_a(Instant echeance) {
    auto executeur = co_await asio::this_coro::executor;
    if (!detail::manuelle_active()) {
        asio::steady_timer minuteur(executeur, detail::reel(echeance));
        co_await minuteur.async_wait(asio::use_awaitable);
        co_return;
    }
    // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto initiation = [executeur, echeance](auto gestionnaire) {
        initier(Gestionnaire(std::move(gestionnaire)), executeur, echeance);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        std::move(initiation), asio::use_awaitable);
}

asio::awaitable<bool> dans_le_delai(Duree delai, asio::awaitable<void> operation) {
    auto executeur = co_await asio::this_coro::executor;
    // ordre gives the order of completion, 0 being the operation and 1 the sleep. With a delay of
    // 5 s, an operation that succeeds at 2 s gives true and one still running at 5 s gives false.
    // wait_for_one cancels the loser, but the group resumes only when both have finished, so an
    // operation slow to cancel holds up the answer.
    auto [ordre, erreur, erreur_minuteur] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executeur, std::move(operation), asio::deferred),
            asio::co_spawn(executeur, dormir(delai), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (ordre[0] == 0) {
        if (erreur) {
            std::rethrow_exception(erreur);
        }
        co_return true;
    }
    if (erreur_minuteur) {
        std::rethrow_exception(erreur_minuteur);
    }
    co_return false;
}

} // namespace velk::socle::horloge
