#pragma once
// A process value created once, on first use.
//
// Concurrent first users wait for the one creation and then share its value. When the creation
// throws, nothing is kept: the exception goes to the user who ran it, those who were waiting
// try in turn, and so does the next user.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "socle/faute.hpp"

namespace velk::socle {

template <class T> class Une {
public:
    using Fabrique = std::function<std::unique_ptr<T>()>;

    explicit Une(Fabrique fabrique) : fabrique_(std::move(fabrique)) {}
    Une(const Une&) = delete;
    Une& operator=(const Une&) = delete;

    T& obtenir() {
        std::unique_lock v(verrou_);
        cv_.wait(v, [this] { return !en_creation_; });
        if (valeur_) {
            return *valeur_;
        }
        en_creation_ = true;
        v.unlock();
        std::unique_ptr<T> cree;
        try {
            cree = fabrique_();
            if (!cree) {
                throw Faute("valeur unique créée vide");
            }
        } catch (...) {
            v.lock();
            en_creation_ = false;
            v.unlock();
            cv_.notify_all();
            throw;
        }
        v.lock();
        valeur_ = std::move(cree);
        en_creation_ = false;
        T& resultat = *valeur_;
        v.unlock();
        cv_.notify_all();
        return resultat;
    }

    // The value when it exists, without creating it.
    T* si_cree() {
        std::lock_guard v(verrou_);
        return en_creation_ ? nullptr : valeur_.get();
    }

private:
    Fabrique fabrique_;
    std::mutex verrou_;
    std::condition_variable cv_;
    bool en_creation_ = false;
    std::unique_ptr<T> valeur_;
};

} // namespace velk::socle
