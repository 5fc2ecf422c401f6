#include "commandes/projets_page.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "miroir/pages_lues.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"

namespace velk::main {

namespace asio = boost::asio;

namespace {

// A token with no more than this left is no session for the list.
constexpr std::int64_t SECONDES_SESSION = 30;
// A hundred thousand projects: the list never reads more.
constexpr std::size_t PAGES_MAX = 100;

// The key refused with a 401 is forgotten, in memory and in config.json, so that the next one
// is fetched from the site.
void oublier_cle(app::Appli& appli) {
    {
        auto& cle = appli.etat<config::Cle>();
        std::lock_guard verrou(cle.verrou);
        cle.paire.reset();
    }
    if (const auto chemin = config::chemin_config(appli)) {
        std::error_code erreur;
        std::filesystem::remove(*chemin, erreur);
        // The list goes on whatever happens; a file that stays is said in the journal.
        (void)disque::suivre_ecriture(appli, "config", *chemin, erreur);
    }
}

} // namespace

asio::awaitable<socle::http::ResultatHttp> page_projets(app::Appli& appli,
                                                        const session::Session& session,
                                                        std::string offset, std::string cle) {
    const miroir::Paires paires{
        {"select", "id,title,project_folders!projects_folder_id_fkey(name)"},
        {"deleted_at", "is.null"},
        {"order", "updated_at.desc,id"},
        {"limit", std::to_string(PROJETS_PAR_PAGE)},
        {"offset", std::move(offset)},
    };
    socle::http::Requete requete;
    requete.methode = "GET";
    requete.adresse =
        miroir::avec_requete(config::adresse_rest(appli, session.reference) + "/projects", paires);
    requete.entetes.ajouter("apikey", std::move(cle));
    requete.entetes.ajouter("Authorization", "Bearer " + session.jeton);
    auto client = client_http();
    auto envoi = client.envoyer(std::move(requete));
    co_return co_await std::move(envoi);
}

asio::awaitable<Resultat<std::vector<ProjetListe>>> lister_projets_page(app::Appli& appli) {
    if (!reseau::en_ligne(appli)) {
        co_return Echec(std::string(PROJETS_SANS_RESEAU));
    }
    auto session = co_await session_valide(appli, SECONDES_SESSION);
    if (!session) {
        co_return Echec(std::string(PROJETS_SANS_SESSION));
    }
    auto cle = co_await config::obtenir_cle(appli, session->reference);
    if (!cle) {
        co_return Echec(std::move(cle.error()));
    }

    nlohmann::json lignes = nlohmann::json::array();
    miroir::PagesLues pages(PAGES_MAX);
    for (;;) {
        const std::string offset = std::to_string(lignes.size());
        auto envoi = page_projets(appli, *session, offset, *cle);
        auto issue = co_await std::move(envoi);
        reseau::constater(appli, issue);
        if (!issue) {
            co_return Echec(std::string(PROJETS_SANS_RESEAU));
        }
        if (issue->statut == 401) {
            oublier_cle(appli);
            cle = co_await config::obtenir_cle(appli, session->reference);
            if (!cle) {
                co_return Echec(std::move(cle.error()));
            }
            // One renewal per page: whatever this answer says goes on below.
            auto renvoi = page_projets(appli, *session, offset, *cle);
            issue = co_await std::move(renvoi);
            if (!issue) {
                co_return Echec(std::string(PROJETS_SANS_RESEAU));
            }
        }
        if (!issue->reussie()) {
            co_return Echec(std::string(PROJETS_BASE_INJOIGNABLE));
        }
        auto page = nlohmann::json::parse(issue->corps, nullptr, false);
        if (!page.is_array()) {
            co_return Echec(std::string(PROJETS_BASE_INJOIGNABLE));
        }
        if (auto refus = pages.prendre(page)) {
            // What was read is shown; the journal says why the list stops there.
            journal::noter(appli, fmt::format("liste des projets : {}, la liste s'arrête à {} "
                                              "projets",
                                              *refus, lignes.size()));
            break;
        }
        const auto recues = page.size();
        for (auto& ligne : page) {
            lignes.push_back(std::move(ligne));
        }
        if (recues < PROJETS_PAR_PAGE) {
            break;
        }
    }
    co_return lignes_dossiers_projet(lignes);
}

} // namespace velk::main
