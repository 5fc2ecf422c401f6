#pragma once
// Async semaphore and mutex, strictly first come, first served.
//
// A waiter may ask for several permits at once; while it waits at the head of the line, every
// later waiter waits too, even one that the free permits would satisfy, so that a large request
// is never starved by a stream of small ones. A waiter that is cancelled leaves the line.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace velk::socle {

namespace detail {
struct EtatSemaphore;
struct AccesPermis;
} // namespace detail

// Permits held; given back when the Permis goes away (or by liberer), whatever ends the holder.
class Permis {
public:
    Permis() = default;
    Permis(Permis&& autre) noexcept;
    Permis& operator=(Permis&& autre) noexcept;
    ~Permis();

    void liberer();
    std::size_t nombre() const { return nombre_; }
    explicit operator bool() const { return nombre_ > 0; }

private:
    friend struct detail::AccesPermis;
    Permis(std::shared_ptr<detail::EtatSemaphore> etat, std::size_t nombre);

    std::shared_ptr<detail::EtatSemaphore> etat_;
    std::size_t nombre_ = 0;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permis);

    // `nombre` from 1 to the total; anything else is a programming fault (a request larger than
    // the total could never be served and would block the line for ever).
    boost::asio::awaitable<Permis> acquerir(std::size_t nombre = 1) const;
    // Succeeds only when nobody waits and enough permits are free.
    std::optional<Permis> essayer_acquerir(std::size_t nombre = 1) const;

    std::size_t total() const;
    std::size_t disponibles() const;
    std::size_t en_attente() const;

private:
    std::shared_ptr<detail::EtatSemaphore> etat_;
};

// An async mutex: one holder at a time, waiters served in arrival order.
class MutexAsync {
public:
    boost::asio::awaitable<Permis> verrouiller() const { return semaphore_.acquerir(1); }
    std::optional<Permis> essayer_verrouiller() const { return semaphore_.essayer_acquerir(1); }
    std::size_t en_attente() const { return semaphore_.en_attente(); }

private:
    Semaphore semaphore_{1};
};

} // namespace velk::socle
