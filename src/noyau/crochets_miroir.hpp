#pragma once
// The slots through which code below the mirror and the opening starts their work: the mirror's
// switch-on when an activity follows a folder, its catch-up after a setting, and the upload of a
// filed export. Those subsystems sit above their callers, so the callers reach them here; the
// program fills each slot once, right after it builds the application and before the shell runs
// (app/crochets_miroir.hpp), and the tests' application does the same. A call made while a slot
// is still empty does nothing, and its caller says so in the journal.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "noyau/crochets_barre.hpp"

namespace velk::app {
class Appli;
}

namespace velk::main {

// A slot filled at most once whose callable gives a result. Reading it takes no lock, as for
// `Crochet`.
template <class R, class... A> class CrochetAppel {
public:
    using Fonction = std::function<R(A...)>;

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
    // The callable's result; nothing, and nothing called, while the slot is empty.
    std::optional<R> appeler(A... a) const {
        const Fonction* f = fonction_.load(std::memory_order_acquire);
        if (f == nullptr) {
            return std::nullopt;
        }
        return (*f)(std::forward<A>(a)...);
    }

private:
    std::atomic<Fonction*> fonction_{nullptr};
};

// `miroir::activer` for this application: the activity, the folder it now follows.
struct ActiverMiroir : Crochet<std::string_view, const std::filesystem::path&> {};
// `miroir::rattraper` for this application: the number of files handed to the uploads.
struct RattraperMiroir
    : CrochetAppel<boost::asio::awaitable<std::uint64_t>, std::optional<std::vector<std::string>>> {
};
// `ouvrir::monter_fichier` for this application: the files, their project and its folder; the
// number of files the service holds as they are.
struct MonterFichiers
    : CrochetAppel<boost::asio::awaitable<std::uint64_t>, std::vector<std::filesystem::path>,
                   std::string, std::filesystem::path> {};

// The slots of this application.
ActiverMiroir& ACTIVER_MIROIR(app::Appli& appli);
RattraperMiroir& RATTRAPER_MIROIR(app::Appli& appli);
MonterFichiers& MONTER_FICHIERS(app::Appli& appli);

} // namespace velk::main
