#pragma once
// The slots through which the floors below the disk follower, the tidying and adoption call
// them: the mirror's loop and pass, the download pass, the project download and the opening of a
// project run them without including them.
//
// `main::brancher_suivi` (suivi/brancher_suivi.hpp) fills them once, where the application is
// built: the program's entry, and the tests' and benchmarks' applications. A call made while a
// slot is still empty does nothing, so every application that runs these roads is built through
// one of those. The slots stand on a floor of their own (see src/ETAGES): this header includes
// nothing of suivi/ but the tidying's types below it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"
#include "suivi/rangement_commun.hpp"

namespace velk::app {
class Appli;
}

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

struct CrochetsSuivi {
    // `suivi_mac::lancer_fil_suivi`: starts the watch thread of a followed folder.
    CrochetAppel<Resultat<void>(app::Appli&, std::string_view, const std::filesystem::path&)>
        lancer_fil_suivi;
    // `suivi_mac::suivre_bibliotheque`: follows the library and the linked project folders.
    CrochetAppel<void(app::Appli&)> suivre_bibliotheque;
    // `suivi_mac::relier_dossiers_retrouves`: relinks the project folders of a followed folder
    // (only the project's when given) renamed or moved while nobody watched.
    CrochetAppel<boost::asio::awaitable<void>(app::Appli&, std::filesystem::path,
                                              std::optional<std::string>)>
        relier_dossiers_retrouves;
    // `adoption::passe`, with only its failure's sentence: links the folders that already hold
    // the activity's unlinked projects (only the listed ones when given).
    CrochetAppel<boost::asio::awaitable<Resultat<void>>(
        app::Appli&, std::string, std::filesystem::path, std::optional<std::vector<std::string>>)>
        adopter;
    // `rangement::charger_arbre_site`: where the service places the activity's projects.
    CrochetAppel<boost::asio::awaitable<Resultat<rangement::ArbreSite>>(app::Appli&, std::string)>
        charger_arbre_site;
    // `rangement::proposer`: asks the user about the tidying's moves, never waiting.
    CrochetAppel<boost::asio::awaitable<Resultat<void>>(app::Appli&, std::string,
                                                        std::filesystem::path)>
        proposer_rangement;
};

// The slots of this application.
CrochetsSuivi& CROCHETS_SUIVI(app::Appli& appli);

} // namespace velk::main
