/*
 * Counts free permits and keeps a line of waiters in one state, shared by the Semaphore and the
 * Permis it hands out. An acquisition takes its permits at once when the line is empty and enough
 * are free; otherwise the coroutine suspends behind an entry in the line. Permits given back, or a
 * waiter cancelled, cause the line to be served again from its head. Counts and line change under
 * the lock, while waiters are completed after it is released.
 */
#include "socle/semaphore.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "socle/attente_interne.hpp"
#include "socle/faute.hpp"

namespace velk::socle {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

struct AttenteSemaphore : Attente<error_code, Permis> {
    AttenteSemaphore(Gestionnaire g, const asio::any_io_executor& ex, std::size_t n)
        : Attente(std::move(g), ex), nombre(n) {}
    std::size_t nombre;
};

struct EtatSemaphore {
    explicit EtatSemaphore(std::size_t n) : total(n), disponibles(n) {}
    mutable std::mutex verrou;
    const std::size_t total;
    std::size_t disponibles;
    std::list<std::shared_ptr<AttenteSemaphore>> file;
};

struct AccesPermis {
    static Permis creer(std::shared_ptr<EtatSemaphore> etat, std::size_t nombre) {
        return Permis(std::move(etat), nombre);
    }
};

} // namespace detail

namespace {

using detail::AttenteSemaphore;
using detail::EtatSemaphore;
using Servis = std::vector<std::shared_ptr<AttenteSemaphore>>;

// Under the lock: serves the head of the line for as long as it fits, and no further.
void servir(EtatSemaphore& e, Servis& servis) {
    // Stops at the first request that does not fit. With 3 free and requests for 2, 2 and 1 in
    // line, the first leaves 1 free, the second stays, and the last waits behind it although it
    // would fit.
    while (!e.file.empty() && e.file.front()->nombre <= e.disponibles) {
        e.disponibles -= e.file.front()->nombre;
        servis.push_back(std::move(e.file.front()));
        e.file.pop_front();
    }
}

void livrer(const std::shared_ptr<EtatSemaphore>& etat, Servis& servis) {
    // Must run off the lock: a Permis destroyed on the way gives its permits back through rendre,
    // which locks the same mutex. The permits were already deducted by servir.
    for (auto& attente : servis) {
        attente->terminer(error_code{}, detail::AccesPermis::creer(etat, attente->nombre));
    }
}

void rendre(const std::shared_ptr<EtatSemaphore>& etat, std::size_t nombre) {
    Servis servis;
    {
        std::lock_guard v(etat->verrou);
        etat->disponibles += nombre;
        servir(*etat, servis);
    }
    livrer(etat, servis);
}

std::optional<Permis> essayer(const std::shared_ptr<EtatSemaphore>& etat, std::size_t nombre) {
    std::lock_guard v(etat->verrou);
    // Enough free permits do not suffice: taking them while others wait would overtake the line.
    if (!etat->file.empty() || etat->disponibles < nombre) {
        return std::nullopt;
    }
    etat->disponibles -= nombre;
    return detail::AccesPermis::creer(etat, nombre);
}

void initier(std::shared_ptr<EtatSemaphore> etat, AttenteSemaphore::Gestionnaire gestionnaire,
             const asio::any_io_executor& executeur, std::size_t nombre) {
    auto attente = std::make_shared<AttenteSemaphore>(std::move(gestionnaire), executeur, nombre);
    // Weak pointers, so that the cancellation handler keeps neither the entry nor the state alive;
    // if either is gone, there is nothing left to cancel.
    std::weak_ptr<AttenteSemaphore> faible = attente;
    std::weak_ptr<EtatSemaphore> etat_faible = etat;
    attente->brancher_annulation([faible, etat_faible] {
        auto a = faible.lock();
        auto e = etat_faible.lock();
        if (!a || !e) {
            return;
        }
        Servis servis;
        {
            std::lock_guard v(e->verrou);
            auto it = std::find(e->file.begin(), e->file.end(), a);
            if (it == e->file.end()) {
                return; // already served: its Permis is on its way and goes back by itself
            }
            e->file.erase(it);
            // The head may have been the one holding the others back.
            servir(*e, servis);
        }
        // Nothing was deducted for an entry still in the line, so it completes with an empty
        // Permis that gives nothing back.
        a->terminer(error_code(asio::error::operation_aborted), Permis{});
        livrer(e, servis);
    });
    {
        std::lock_guard v(etat->verrou);
        // Checked again because the lock was free since essayer failed. Permits given back in that
        // gap found no entry to serve, and queuing regardless could leave this waiter in line with
        // enough permits free.
        if (etat->file.empty() && etat->disponibles >= nombre) {
            etat->disponibles -= nombre;
        } else {
            etat->file.push_back(attente);
            return;
        }
    }
    attente->terminer(error_code{}, detail::AccesPermis::creer(etat, nombre));
}

asio::awaitable<Permis> acquerir_dans(std::shared_ptr<EtatSemaphore> etat, std::size_t nombre) {
    // The quick path: no entry is allocated and the coroutine does not suspend here.
    if (auto permis = essayer(etat, nombre)) {
        co_return std::move(*permis);
    }
    auto executeur = co_await asio::this_coro::executor;
    // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto initiation = [etat, executeur, nombre](auto gestionnaire) {
        initier(etat, AttenteSemaphore::Gestionnaire(std::move(gestionnaire)), executeur, nombre);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(error_code, Permis)>(std::move(initiation),
                                                                      asio::use_awaitable);
}

} // namespace

Permis::Permis(std::shared_ptr<detail::EtatSemaphore> etat, std::size_t nombre)
    : etat_(std::move(etat)), nombre_(nombre) {}

// The source drops to 0 permits, so the same permits are never counted as held by two objects.
Permis::Permis(Permis&& autre) noexcept
    : etat_(std::move(autre.etat_)), nombre_(std::exchange(autre.nombre_, 0)) {}

Permis& Permis::operator=(Permis&& autre) noexcept {
    // Without this test, moving a Permis onto itself would give its permits back and leave it
    // empty.
    if (this != &autre) {
        liberer();
        etat_ = std::move(autre.etat_);
        nombre_ = std::exchange(autre.nombre_, 0);
    }
    return *this;
}

Permis::~Permis() {
    liberer();
}

void Permis::liberer() {
    // Clearing both fields afterwards makes a second call do nothing, so the destructor after an
    // explicit liberer does not return the permits twice.
    if (etat_ && nombre_ > 0) {
        rendre(etat_, nombre_);
    }
    etat_.reset();
    nombre_ = 0;
}

// The state is shared so that a Permis outliving the Semaphore can still give its permits back.
Semaphore::Semaphore(std::size_t permis) : etat_(std::make_shared<detail::EtatSemaphore>(permis)) {
    if (permis == 0) {
        throw Faute("sémaphore sans permis");
    }
}

asio::awaitable<Permis> Semaphore::acquerir(std::size_t nombre) const {
    // This function is not itself a coroutine, so the Faute is thrown at the call rather than at
    // the co_await. With a total of 4, both 0 and 5 are refused.
    if (nombre == 0 || nombre > etat_->total) {
        throw Faute("nombre de permis demandé hors limites");
    }
    return acquerir_dans(etat_, nombre);
}

std::optional<Permis> Semaphore::essayer_acquerir(std::size_t nombre) const {
    if (nombre == 0 || nombre > etat_->total) {
        throw Faute("nombre de permis demandé hors limites");
    }
    return essayer(etat_, nombre);
}

std::size_t Semaphore::total() const {
    // Read without the lock because total is const.
    return etat_->total;
}

std::size_t Semaphore::disponibles() const {
    // A snapshot: another thread may change the count as soon as the lock is released.
    std::lock_guard v(etat_->verrou);
    return etat_->disponibles;
}

std::size_t Semaphore::en_attente() const {
    std::lock_guard v(etat_->verrou);
    return etat_->file.size();
}

} // namespace velk::socle
