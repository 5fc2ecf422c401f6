#include "socle/pool_bloquant.hpp"

#include <exception>
#include <source_location>

#include "socle/faute.hpp"
#include "socle/nom_fil.hpp"

namespace velk::socle {

PoolBloquant::PoolBloquant(Options options) : options_(std::move(options)) {
    if (options_.fils_max == 0) {
        options_.fils_max = 1;
    }
    if (!options_.demarrer_fil) {
        options_.demarrer_fil = [](std::function<void()> corps) {
            return std::thread(std::move(corps));
        };
    }
}

PoolBloquant::~PoolBloquant() {
    arreter();
}

std::size_t PoolBloquant::fils() const {
    std::lock_guard v(verrou_);
    return fils_.size();
}

void PoolBloquant::joindre_finis(std::unique_lock<std::mutex>& verrou) {
    if (finis_.empty()) {
        return;
    }
    std::vector<std::thread> finis;
    finis.swap(finis_);
    verrou.unlock();
    // Each has left its last lock and is only returning.
    for (auto& f : finis) {
        f.join();
    }
    verrou.lock();
}

void PoolBloquant::poster(std::move_only_function<void()> travail) {
    std::unique_lock v(verrou_);
    joindre_finis(v);
    if (arret_) {
        return;
    }
    file_.push_back(std::move(travail));
    if (file_.size() <= libres_) {
        travail_.notify_one();
        return;
    }
    if (fils_.size() >= options_.fils_max) {
        return; // the next thread to finish its job takes it
    }
    auto place = fils_.emplace(fils_.end());
    try {
        // Under the lock: the new thread touches its place only once it holds the lock.
        *place = options_.demarrer_fil([this, place] { boucle(place); });
    } catch (...) {
        fils_.erase(place);
        if (fils_.empty()) {
            // Nobody would ever run it.
            file_.pop_back();
            throw;
        }
    }
}

void PoolBloquant::boucle(std::list<std::thread>::iterator place) {
    static const std::source_location ici = std::source_location::current();
    nommer_fil(options_.nom);
    std::unique_lock v(verrou_);
    while (!arret_) {
        if (!file_.empty()) {
            auto travail = std::move(file_.front());
            file_.pop_front();
            v.unlock();
            try {
                travail();
            } catch (...) {
                signaler_panique(std::current_exception(), ici);
            }
            // Destroyed before the lock is taken again: a job's state may post more work.
            travail = nullptr;
            v.lock();
            continue;
        }
        ++libres_;
        const bool reveille =
            travail_.wait_for(v, options_.garde, [this] { return arret_ || !file_.empty(); });
        --libres_;
        if (!reveille) {
            // No work for a while: this thread ends, and the next job starts another.
            finis_.push_back(std::move(*place));
            fils_.erase(place);
            return;
        }
    }
}

void PoolBloquant::arreter() noexcept {
    std::list<std::thread> fils;
    std::vector<std::thread> finis;
    std::list<std::move_only_function<void()>> file;
    {
        std::lock_guard v(verrou_);
        arret_ = true;
        fils.swap(fils_);
        finis.swap(finis_);
        file.swap(file_);
    }
    travail_.notify_all();
    for (auto& f : fils) {
        if (f.joinable()) {
            f.join();
        }
    }
    for (auto& f : finis) {
        f.join();
    }
    // The jobs never started go here, off the lock.
}

} // namespace velk::socle
