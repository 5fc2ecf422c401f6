// Studio mode's per-file job.

#include "studio/montee_studio.hpp"

#include <chrono>

#include "etat/journal.hpp"
#include "service/session.hpp"
#include "socle/horloge_asio.hpp"
#include "studio/crochets_studio.hpp"

namespace velk::studio {

using namespace std::chrono_literals;

// Makes one attempt and, only when its error tells of an expired session, a second and last one.
// `session_relancee` says that this happened, whether or not the second attempt succeeded, and
// envoyer_lot then renews its REST context.
boost::asio::awaitable<IssueEnvoi> envoyer_avec_session(std::string projet, app::Appli& appli,
                                                        FichierAMonter fichier,
                                                        std::optional<std::string> dossier,
                                                        std::optional<std::string> fichier_id) {
    const auto& envoyer = main::CROCHETS_STUDIO(appli).envoyer_version_ou_neuf;
    // Arguments are passed without a move because the second attempt needs them again; that one
    // may move them.
    auto premier = envoyer.appeler(projet, appli, fichier, dossier, fichier_id);
    if (!premier) {
        co_return IssueEnvoi{Echec(std::string(main::MIROIR_NON_BRANCHE)), false};
    }
    auto issue = co_await std::move(*premier);
    // Expiry is recognised by the error text or as a 401 refusal; success and every other failure
    // go back at once.
    if (issue || (issue.error().find("session a expiré") == std::string::npos &&
                  !session::est_refus_401(issue.error()))) {
        co_return IssueEnvoi{std::move(issue), false};
    }
    journal::noter(appli, "studio : session expirée pendant un envoi, attente du renouvellement "
                          "puis nouvel essai");
    // The page of the main window renews the token meanwhile.
    co_await socle::horloge::dormir(45s);
    auto second = envoyer.appeler(std::move(projet), appli, std::move(fichier), std::move(dossier),
                                  std::move(fichier_id));
    if (!second) {
        // Still true here, since the session did expire during the first attempt.
        co_return IssueEnvoi{Echec(std::string(main::MIROIR_NON_BRANCHE)), true};
    }
    // Awaited apart: g++ 12 destroys a value awaited inside an aggregate's braces twice.
    auto issue_relancee = co_await std::move(*second);
    co_return IssueEnvoi{std::move(issue_relancee), true};
}

} // namespace velk::studio
