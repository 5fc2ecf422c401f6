#pragma once
// Async locks named by a key (a path, an identifier), made on first use and forgotten once
// nobody holds or awaits them, so that a run touching millions of keys keeps only the busy ones.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "socle/semaphore.hpp"

namespace velk::socle {

class VerrousCles {
    struct Etat;

public:
    // Held until it goes away; waiters of the same key are served in arrival order.
    class Garde {
    public:
        Garde(Garde&& autre) noexcept = default;
        Garde& operator=(Garde&& autre) noexcept;
        ~Garde();
        Garde(const Garde&) = delete;
        Garde& operator=(const Garde&) = delete;

    private:
        friend class VerrousCles;
        Garde(std::shared_ptr<Etat> etat, std::string cle, std::shared_ptr<const MutexAsync> mutex)
            : etat_(std::move(etat)), cle_(std::move(cle)), mutex_(std::move(mutex)) {}
        void relacher();

        std::shared_ptr<Etat> etat_;
        std::string cle_;
        std::shared_ptr<const MutexAsync> mutex_;
        Permis permis_;
    };

    VerrousCles();

    // Waits for the key's lock; a cancelled waiter leaves the line and keeps nothing.
    boost::asio::awaitable<Garde> prendre(std::string cle) const;
    // Keys held or awaited right now.
    std::size_t en_usage() const;

private:
    std::shared_ptr<Etat> etat_;
};

} // namespace velk::socle
