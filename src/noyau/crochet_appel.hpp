#pragma once
// `main::CrochetAppel`: a slot that gives back what its callable returns, for a lower floor that
// calls a higher one through the application handle (`main::Crochet` in noyau/crochets_barre.hpp
// is this slot for a callable without a result).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velk::main {

template <class Signature> class CrochetAppel;

// A slot filled at most once, whose call gives the callable's result. Reading it takes no lock:
// the callable is published through an atomic pointer and never changes or goes away before the
// slot does.
template <class R, class... A> class CrochetAppel<R(A...)> {
public:
    using Fonction = std::function<R(A...)>;
    // What a call gives: the result, or nothing (false for a slot without result) when the slot
    // is still empty and nothing was called.
    using Issue = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;

    CrochetAppel() = default;
    CrochetAppel(const CrochetAppel&) = delete;
    CrochetAppel& operator=(const CrochetAppel&) = delete;
    ~CrochetAppel() { delete fonction_.load(); }

    // False, and the first callable kept, when the slot is already filled (or `f` is empty).
    bool remplir(Fonction f) {
        if (!f) {
            return false;
        }
        auto nouvelle = std::make_unique<Fonction>(std::move(f));
        Fonction* attendue = nullptr;
        if (!fonction_.compare_exchange_strong(attendue, nouvelle.get(),
                                               std::memory_order_acq_rel)) {
            return false;
        }
        (void)nouvelle.release();
        return true;
    }
    bool rempli() const { return fonction_.load(std::memory_order_acquire) != nullptr; }
    Issue appeler(A... a) const {
        const Fonction* f = fonction_.load(std::memory_order_acquire);
        if constexpr (std::is_void_v<R>) {
            if (f == nullptr) {
                return false;
            }
            (*f)(std::forward<A>(a)...);
            return true;
        } else {
            if (f == nullptr) {
                return std::nullopt;
            }
            return (*f)(std::forward<A>(a)...);
        }
    }

private:
    std::atomic<Fonction*> fonction_{nullptr};
};

} // namespace velk::main
