#pragma once
// A pool of threads for blocking work whose threads come and go with the work: a thread is
// started when a job finds none free (up to the pool's maximum), and one left without work for
// a while ends. An idle program holds none of them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace velk::socle {

class PoolBloquant : public boost::asio::execution_context {
public:
    struct Options {
        std::string nom; // every thread's name (the system keeps 15 bytes)
        std::size_t fils_max = 1;
        // How long a thread without work waits for more before it ends. Real time: the pool's
        // own housekeeping, which no hand-moved clock of a test should see as a sleeper.
        std::chrono::steady_clock::duration garde = std::chrono::seconds(10);
        // Starts one thread; a seam for tests of a refused thread. Default: std::thread.
        std::function<std::thread(std::function<void()>)> demarrer_fil;
    };

    class executor_type {
    public:
        explicit executor_type(PoolBloquant& pool) noexcept : pool_(&pool) {}

        PoolBloquant& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
        static constexpr boost::asio::execution::blocking_t::never_t
        query(boost::asio::execution::blocking_t) noexcept {
            return boost::asio::execution::blocking.never;
        }
        template <class F> void execute(F&& f) const {
            pool_->poster(std::move_only_function<void()>(std::forward<F>(f)));
        }
        friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
            return a.pool_ == b.pool_;
        }
        friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
            return a.pool_ != b.pool_;
        }

    private:
        PoolBloquant* pool_;
    };

    explicit PoolBloquant(Options options);
    // Drops the jobs not started, waits for those running and joins every thread.
    ~PoolBloquant();
    PoolBloquant(const PoolBloquant&) = delete;
    PoolBloquant& operator=(const PoolBloquant&) = delete;

    executor_type get_executor() noexcept { return executor_type(*this); }

    // Queues `travail` and returns at once; a thread is started for it when none is free and
    // the pool is below its maximum. An exception that escapes a job gives one panic line.
    // Throws what starting a thread threw when the pool has no thread at all to run it.
    void poster(std::move_only_function<void()> travail);

    // As the destructor; later jobs are dropped.
    void arreter() noexcept;

    const std::string& nom() const { return options_.nom; }
    std::size_t fils_max() const { return options_.fils_max; }
    // Threads alive right now.
    std::size_t fils() const;

private:
    void boucle(std::list<std::thread>::iterator place);
    void joindre_finis(std::unique_lock<std::mutex>& verrou);

    Options options_;
    mutable std::mutex verrou_;
    std::condition_variable travail_;
    std::list<std::move_only_function<void()>> file_;
    std::list<std::thread> fils_;
    // Threads that ended for want of work, joined by the next job or by the end of the pool.
    std::vector<std::thread> finis_;
    std::size_t libres_ = 0;
    bool arret_ = false;
};

} // namespace velk::socle
