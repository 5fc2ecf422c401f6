#include "service/attente_coquille.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk::service {

namespace asio = boost::asio;

namespace {

// `demande` is given the callback to hand to the shell. A second call of that callback is
// ignored; when the shell drops it unanswered, the task stays suspended, as with any operation
// that never completes.
template <class R, class Demande> asio::awaitable<R> attendre_reponse(Demande demande) {
    // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto initiation = [demande = std::move(demande)](auto gestionnaire) mutable {
        using Gestionnaire = decltype(gestionnaire);
        auto travail = asio::prefer(asio::get_associated_executor(gestionnaire),
                                    asio::execution::outstanding_work.tracked);
        auto place = std::make_shared<std::optional<Gestionnaire>>(std::move(gestionnaire));
        demande([place, travail](R reponse) {
            // Only the posted function holds the tracked executor: once it has run, the task's
            // side may end its context, and the shell's thread must not touch it after.
            auto porte = asio::prefer(travail, asio::execution::outstanding_work.untracked);
            asio::post(porte, [place, garde = travail, reponse = std::move(reponse)]() mutable {
                if (!place->has_value()) {
                    return;
                }
                Gestionnaire g(std::move(**place));
                place->reset();
                std::move(g)(std::move(reponse));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        std::move(initiation), asio::use_awaitable);
}

} // namespace

asio::awaitable<Resultat<std::vector<plateforme::Cookie>>>
lire_cookies(plateforme::Coquille& coquille, std::string etiquette,
             std::optional<std::string> adresse) {
    using R = Resultat<std::vector<plateforme::Cookie>>;
    auto demande = [&coquille, etiquette = std::move(etiquette),
                    adresse = std::move(adresse)](auto rappel) mutable {
        coquille.lire_cookies(etiquette, std::move(adresse), std::move(rappel));
    };
    co_return co_await attendre_reponse<R>(std::move(demande));
}

asio::awaitable<Resultat<void>> poser_cookie(plateforme::Coquille& coquille, std::string etiquette,
                                             plateforme::Cookie cookie) {
    auto demande = [&coquille, etiquette = std::move(etiquette),
                    cookie = std::move(cookie)](auto rappel) mutable {
        coquille.poser_cookie(etiquette, std::move(cookie), std::move(rappel));
    };
    co_return co_await attendre_reponse<Resultat<void>>(std::move(demande));
}

asio::awaitable<Resultat<void>> notifier(plateforme::Coquille& coquille,
                                         plateforme::Notification notification) {
    using R = Resultat<void>;
    auto demande = [&coquille, n = std::move(notification)](auto rappel) mutable {
        // One answer only: the refusal now, or the outcome later (a second call is ignored).
        // The callback is let go once it has answered: the shell may keep the notification,
        // and the callback holds the task's executor, which must not outlive its context.
        using Rappel = decltype(rappel);
        auto place = std::make_shared<std::optional<Rappel>>(std::move(rappel));
        auto repondre = [place](R reponse) {
            if (!place->has_value()) {
                return;
            }
            Rappel r(std::move(**place));
            place->reset();
            r(std::move(reponse));
        };
        n.issue = [repondre](std::optional<std::string> echec) {
            repondre(echec ? R(Echec(std::move(*echec))) : R{});
        };
        if (auto acceptee = coquille.notifier(n); !acceptee) {
            repondre(R(Echec(acceptee.error())));
        }
    };
    co_return co_await attendre_reponse<R>(std::move(demande));
}

} // namespace velk::service
