#include "socle/canal.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "socle/attente_interne.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::socle::detail {

namespace asio = boost::asio;
using boost::system::error_code;

using Signal = Attente<error_code>;
using Liste = std::list<std::shared_ptr<Signal>>;

struct BaseCanal::Salles {
    Liste lecteurs;
    Liste ecrivains;
};

namespace {

// Drops the waiters of an execution context that is being destroyed, as the context does for
// its own pending operations. A waiter left in its channel's list would keep its task's frame
// alive, and the frame holds the channel: neither would ever be freed. Destroying the waiter
// destroys the task, whose unwinding the context's own shutdown then drops.
class ServiceCanal final : public asio::execution_context::service {
public:
    using key_type = ServiceCanal;
    static inline asio::execution_context::id id;
    explicit ServiceCanal(asio::execution_context& contexte) : service(contexte) {}

    // `liste` belongs to `canal` and is only read while the channel is held.
    void noter(const std::shared_ptr<BaseCanal>& canal, Liste& liste,
               const std::shared_ptr<Signal>& attente) {
        std::lock_guard v(verrou_);
        // Waiters that completed or were cancelled are gone by now: the registry holds about
        // as many entries as there are waits under way.
        std::erase_if(inscrits_, [](const Inscrit& i) { return i.attente.expired(); });
        inscrits_.push_back(Inscrit{canal, &liste, attente});
    }

    void shutdown() override {
        std::vector<Inscrit> inscrits;
        {
            std::lock_guard v(verrou_);
            inscrits.swap(inscrits_);
        }
        std::vector<std::shared_ptr<Signal>> retires;
        for (const auto& i : inscrits) {
            auto canal = i.canal.lock();
            auto attente = i.attente.lock();
            if (!canal || !attente) {
                continue;
            }
            std::lock_guard v(canal->verrou);
            auto it = std::find(i.liste->begin(), i.liste->end(), attente);
            if (it != i.liste->end()) {
                retires.push_back(std::move(*it));
                i.liste->erase(it);
            }
        }
        // Destroyed outside every lock: a task's frame may hold the last handle on its channel.
        retires.clear();
    }

private:
    struct Inscrit {
        std::weak_ptr<BaseCanal> canal;
        Liste* liste;
        std::weak_ptr<Signal> attente;
    };
    std::mutex verrou_;
    std::vector<Inscrit> inscrits_;
};

// Every waiter is woken and checks again for itself; channels here have few waiters, and no
// signal can then be stranded on a waiter that left.
void signaler(std::mutex& verrou, Liste& liste) {
    Liste reveilles;
    {
        std::lock_guard v(verrou);
        reveilles.swap(liste);
    }
    for (auto& attente : reveilles) {
        attente->terminer(error_code{});
    }
}

void inscrire(const std::shared_ptr<BaseCanal>& canal, Liste& liste, bool lecture,
              Signal::Gestionnaire gestionnaire, const asio::any_io_executor& executeur) {
    auto attente = std::make_shared<Signal>(std::move(gestionnaire), executeur);
    std::weak_ptr<Signal> faible = attente;
    std::weak_ptr<BaseCanal> canal_faible = canal;
    attente->brancher_annulation([faible, canal_faible, &liste] {
        auto a = faible.lock();
        auto c = canal_faible.lock();
        if (!a || !c) {
            return;
        }
        {
            std::lock_guard v(c->verrou);
            auto it = std::find(liste.begin(), liste.end(), a);
            if (it == liste.end()) {
                return;
            }
            liste.erase(it);
        }
        a->terminer(error_code(asio::error::operation_aborted));
    });
    auto& service =
        asio::use_service<ServiceCanal>(asio::query(executeur, asio::execution::context));
    bool en_liste = false;
    {
        std::lock_guard v(canal->verrou);
        if (!(lecture ? canal->lisible() : canal->inscriptible())) {
            liste.push_back(attente);
            en_liste = true;
        }
    }
    if (en_liste) {
        // A signal that comes before this has taken it off the list already: the context's
        // shutdown only ever takes what is still there.
        service.noter(canal, liste, attente);
        return;
    }
    attente->terminer(error_code{});
}

} // namespace

asio::awaitable<void> BaseCanal::attendre(std::shared_ptr<BaseCanal> canal, bool lecture) {
    auto& liste = lecture ? canal->salles_->lecteurs : canal->salles_->ecrivains;
    auto executeur = co_await asio::this_coro::executor;
    // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto initiation = [canal, &liste, lecture, executeur](auto gestionnaire) {
        inscrire(canal, liste, lecture, Signal::Gestionnaire(std::move(gestionnaire)), executeur);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        std::move(initiation), asio::use_awaitable);
    // Signalled, but cancelled in the meantime (a time limit that won the race): take nothing.
    auto etat = co_await asio::this_coro::cancellation_state;
    if (etat.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

BaseCanal::BaseCanal() : salles_(std::make_unique<Salles>()) {}

BaseCanal::~BaseCanal() = default;

asio::awaitable<void> BaseCanal::attendre_lecture(std::shared_ptr<BaseCanal> canal) {
    return attendre(std::move(canal), true);
}

asio::awaitable<void> BaseCanal::attendre_ecriture(std::shared_ptr<BaseCanal> canal) {
    return attendre(std::move(canal), false);
}

asio::awaitable<bool> BaseCanal::attendre_lecture_jusqu_a(std::shared_ptr<BaseCanal> canal,
                                                          horloge::Instant echeance) {
    auto reste = echeance - horloge::maintenant();
    co_return co_await horloge::dans_le_delai(reste, attendre_lecture(std::move(canal)));
}

void BaseCanal::signaler_lecteurs() {
    signaler(verrou, salles_->lecteurs);
}

void BaseCanal::signaler_ecrivains() {
    signaler(verrou, salles_->ecrivains);
}

} // namespace velk::socle::detail
