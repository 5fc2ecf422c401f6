#pragma once
// Async run times: an io_context run by named threads, with a pool for blocking work whose
// threads are started as the work needs them; the task wrapper; and the helper that runs
// blocking work off a run time's workers.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "socle/pool_bloquant.hpp"

namespace velk::socle {

// Starts a task on `executeur` and returns at once; nobody waits for it. An exception that
// escapes the task gives one panic line, placed at `lieu` unless a Faute names its own place.
void lancer(const boost::asio::any_io_executor& executeur, boost::asio::awaitable<void> tache,
            std::source_location lieu = std::source_location::current());

class Runtime {
public:
    struct Options {
        std::string nom;                // every thread's name (the system keeps 15 bytes)
        std::size_t fils = 1;           // threads running the tasks
        std::size_t fils_bloquants = 1; // at most this many threads in the blocking pool
        // Starts one thread; a seam for tests of a refused thread. Default: std::thread.
        std::function<std::thread(std::function<void()>)> demarrer_fil;
    };

    // Starts the task threads; the blocking pool starts its own when work comes. Throws what
    // starting a thread threw (std::system_error); nothing is left running then.
    explicit Runtime(Options options);
    // Stops the tasks where they are and joins every thread.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const std::string& nom() const { return options_.nom; }
    boost::asio::any_io_executor executeur() { return contexte_.get_executor(); }
    boost::asio::io_context& contexte() { return contexte_; }
    PoolBloquant& pool_bloquant() { return pool_; }

    void lancer(boost::asio::awaitable<void> tache,
                std::source_location lieu = std::source_location::current());

private:
    void arreter() noexcept;
    void demarrer(std::function<void()> boucle);

    Options options_;
    boost::asio::io_context contexte_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> travail_;
    PoolBloquant pool_;
    std::vector<std::thread> fils_;
    // Every thread has its name by the time the constructor returns.
    std::mutex verrou_noms_;
    std::condition_variable noms_;
    std::size_t nommes_ = 0;
};

// The blocking pool of the run time that runs `executeur`; for any other executor (a test's own
// io_context), one shared pool of the process.
PoolBloquant& pool_bloquant_de(const boost::asio::any_io_executor& executeur);

// Runs `fn` on `pool` and resumes the caller on its own executor with fn's value; an exception
// of fn is thrown here. The caller's worker thread stays free meanwhile.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> bloquant(PoolBloquant& pool, F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<R>, "blocking work hands back a value, not a reference");
    auto retour = co_await asio::this_coro::executor;
    co_await asio::post(asio::bind_executor(pool.get_executor(), asio::use_awaitable));
    std::exception_ptr erreur;
    if constexpr (std::is_void_v<R>) {
        try {
            fn();
        } catch (...) {
            erreur = std::current_exception();
        }
        co_await asio::post(asio::bind_executor(retour, asio::use_awaitable));
        if (erreur) {
            std::rethrow_exception(erreur);
        }
    } else {
        std::optional<R> valeur;
        try {
            valeur.emplace(fn());
        } catch (...) {
            erreur = std::current_exception();
        }
        co_await asio::post(asio::bind_executor(retour, asio::use_awaitable));
        if (erreur) {
            std::rethrow_exception(erreur);
        }
        co_return std::move(*valeur);
    }
}

// The same, on the blocking pool of the caller's own run time.
template <class F> boost::asio::awaitable<std::invoke_result_t<F&>> bloquant(F fn) {
    auto executeur = co_await boost::asio::this_coro::executor;
    co_return co_await bloquant(pool_bloquant_de(executeur), std::move(fn));
}

} // namespace velk::socle
