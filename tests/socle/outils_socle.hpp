#pragma once
// Small helpers of the socle tests: bounded waits and running a task on a run time.

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"

namespace velk::essais {

using namespace std::chrono_literals;

using soutien::attendre_que;

// Starts a task on `executeur` and gives its future, to be read with a bounded wait.
template <class T>
std::future<T> demarrer(const boost::asio::any_io_executor& executeur,
                        boost::asio::awaitable<T> tache) {
    return boost::asio::co_spawn(executeur, std::move(tache), boost::asio::use_future);
}

template <class T> bool pret(std::future<T>& f, std::chrono::milliseconds limite = 10s) {
    return f.wait_for(limite) == std::future_status::ready;
}

} // namespace velk::essais
