#include "socle/verrous_cles.hpp"

#include <mutex>
#include <unordered_map>

namespace velk::socle {

struct VerrousCles::Etat {
    std::mutex verrou;
    std::unordered_map<std::string, std::shared_ptr<const MutexAsync>> entrees;
};

VerrousCles::VerrousCles() : etat_(std::make_shared<Etat>()) {}

VerrousCles::Garde& VerrousCles::Garde::operator=(Garde&& autre) noexcept {
    if (this != &autre) {
        relacher();
        etat_ = std::move(autre.etat_);
        cle_ = std::move(autre.cle_);
        mutex_ = std::move(autre.mutex_);
        permis_ = std::move(autre.permis_);
    }
    return *this;
}

VerrousCles::Garde::~Garde() {
    relacher();
}

void VerrousCles::Garde::relacher() {
    if (!mutex_) {
        return;
    }
    permis_.liberer();
    mutex_.reset();
    std::lock_guard verrou(etat_->verrou);
    // Only the map's own handle left: nobody holds the key nor waits for it.
    if (const auto it = etat_->entrees.find(cle_);
        it != etat_->entrees.end() && it->second.use_count() == 1) {
        etat_->entrees.erase(it);
    }
}

boost::asio::awaitable<VerrousCles::Garde> VerrousCles::prendre(std::string cle) const {
    std::shared_ptr<const MutexAsync> mutex;
    {
        std::lock_guard verrou(etat_->verrou);
        auto& entree = etat_->entrees[cle];
        if (!entree) {
            entree = std::make_shared<const MutexAsync>();
        }
        mutex = entree;
    }
    // Built before the wait, so that a cancelled waiter's entry is forgotten on the way out.
    Garde garde(etat_, std::move(cle), mutex);
    garde.permis_ = co_await mutex->verrouiller();
    co_return garde;
}

std::size_t VerrousCles::en_usage() const {
    std::lock_guard verrou(etat_->verrou);
    return etat_->entrees.size();
}

} // namespace velk::socle
