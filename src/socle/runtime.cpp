/*
 * Runs coroutines on an io_context served by named threads and keeps a registry from each context
 * to its Runtime. The constructor starts the threads, waits for their names, then registers; the
 * destructor leaves the registry first, then stops and joins. pool_bloquant_de looks an executor's
 * context up there to choose between that run time's pool and a shared one. Exceptions that escape
 * a handler or a launched task become panic reports.
 */
#include "socle/runtime.hpp"
#include "socle/nom_fil.hpp"

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "socle/faute.hpp"
#include "socle/horloge_interne.hpp"
#include "socle/systeme.hpp"

namespace velk::socle {

namespace asio = boost::asio;

namespace {

// The run times alive, by the context their threads run.
struct Registre {
    std::mutex verrou;
    std::map<const void*, Runtime*> par_contexte;
};
Registre& registre() {
    // Never freed, so a Runtime destroyed during static destruction can still take its entry out.
    static Registre* r = new Registre;
    return *r;
}

// A handler that throws out of run() must not take the worker thread (or the process) with it.
template <class F> void tourner(F&& boucle) {
    static const std::source_location ici = std::source_location::current();
    // A normal return means the context is stopped or out of work, and ends the thread. After an
    // exception the loop enters run() again, so the handlers still queued get served.
    for (;;) {
        try {
            boucle();
            return;
        } catch (...) {
            signaler_panique(std::current_exception(), ici);
        }
    }
}

} // namespace

void nommer_fil(const std::string& nom) {
    plateforme::nommer_fil_courant(nom);
}

void lancer(const asio::any_io_executor& executeur, asio::awaitable<void> tache,
            std::source_location lieu) {
    asio::co_spawn(executeur, std::move(tache), [lieu](std::exception_ptr erreur) {
        if (erreur) {
            signaler_panique(erreur, lieu);
        }
    });
}

namespace {

std::function<std::thread(std::function<void()>)>
demarreur(std::function<std::thread(std::function<void()>)> donne) {
    if (donne) {
        return donne;
    }
    return [](std::function<void()> corps) { return std::thread(std::move(corps)); };
}

} // namespace

Runtime::Runtime(Options options)
    : options_(std::move(options)), travail_(contexte_.get_executor()),
      pool_(PoolBloquant::Options{.nom = options_.nom,
                                  .fils_max = options_.fils_bloquants,
                                  .garde = std::chrono::seconds(10),
                                  .demarrer_fil = demarreur(options_.demarrer_fil)}) {
    // The pool took its own copy of the starter above, so moving the original here leaves the
    // pool's intact.
    options_.demarrer_fil = demarreur(std::move(options_.demarrer_fil));
    // Reserved up front: a started thread must never be dropped by a failed push_back.
    fils_.reserve(options_.fils);
    try {
        for (std::size_t i = 0; i < options_.fils; ++i) {
            demarrer([this] { contexte_.run(); });
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a thread still
        // joinable would end the process.
        arreter();
        throw;
    }
    {
        // Each thread counts itself once named. With 3 threads this waits for nommes_ to reach 3;
        // with none, 0 == 0 holds at once.
        std::unique_lock v(verrou_noms_);
        noms_.wait(v, [this] { return nommes_ == fils_.size(); });
    }
    std::lock_guard v(registre().verrou);
    registre().par_contexte[&contexte_] = this;
}

Runtime::~Runtime() {
    {
        // Taken out before anything stops, so that a new lookup no longer finds a pool about to
        // shut down.
        std::lock_guard v(registre().verrou);
        registre().par_contexte.erase(&contexte_);
    }
    arreter();
}

void Runtime::demarrer(std::function<void()> boucle) {
    fils_.push_back(options_.demarrer_fil([this, boucle = std::move(boucle)] {
        nommer_fil(options_.nom);
        {
            std::lock_guard v(verrou_noms_);
            ++nommes_;
        }
        noms_.notify_all();
        tourner(boucle);
    }));
}

void Runtime::arreter() noexcept {
    // Dropping the guard alone would let run() go on while work remains; stop() makes it return
    // once the current handler ends, so the joins below do not wait for queued tasks.
    travail_.reset();
    contexte_.stop();
    pool_.arreter();
    for (auto& fil : fils_) {
        if (fil.joinable()) {
            fil.join();
        }
    }
    fils_.clear();
}

void Runtime::lancer(asio::awaitable<void> tache, std::source_location lieu) {
    socle::lancer(executeur(), std::move(tache), lieu);
}

PoolBloquant& pool_bloquant_de(const asio::any_io_executor& executeur) {
    const void* contexte = &asio::query(executeur, asio::execution::context);
    {
        std::lock_guard v(registre().verrou);
        auto it = registre().par_contexte.find(contexte);
        if (it != registre().par_contexte.end()) {
            return it->second->pool_bloquant();
        }
    }
    // Never destroyed: a job may still be running when the process exits.
    static auto* commun = new PoolBloquant({.nom = "velk-bloquant",
                                            .fils_max = 4,
                                            .garde = std::chrono::seconds(10),
                                            .demarrer_fil = {}});
    return *commun;
}

namespace horloge::detail {

bool contexte_servi(const void* contexte) {
    std::lock_guard v(registre().verrou);
    return registre().par_contexte.contains(contexte);
}

} // namespace horloge::detail

} // namespace velk::socle
