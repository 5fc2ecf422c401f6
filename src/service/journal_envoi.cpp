// The sender of the error-report queue.

#include "service/journal_envoi.hpp"

#include <chrono>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/journal_erreurs.hpp"
#include "etat/json.hpp"
#include "miroir/rest_appels.hpp"
#include "noyau/appli.hpp"
#include "service/contexte_rest.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::journal {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// What the service's report table calls this build's system.
constexpr std::string_view SYSTEME = "linux";

} // namespace

std::optional<std::string> lire_ligne(std::string_view ligne) {
    const Json valeur = json::lire_souple(ligne);
    if (!valeur.is_object()) {
        return std::nullopt;
    }
    const auto texte = valeur.find("ligne");
    if (texte == valeur.end() || !texte->is_string()) {
        return std::nullopt;
    }
    return texte->get<std::string>();
}

bool meme_ligne(CompteLignes& compte, std::string_view ligne) {
    if (compte.empty()) {
        return true;
    }
    const auto trouve = compte.find(std::string(ligne));
    if (trouve == compte.end() || trouve->second == 0) {
        return true;
    }
    --trouve->second;
    return false;
}

asio::awaitable<IssueEnvoi> envoyer_une_fois(app::Appli& appli) {
    const auto chemin = chemin_erreurs(appli);
    if (!chemin) {
        co_return IssueEnvoi::sans_dossier;
    }
    std::vector<std::string> instantane;
    {
        std::lock_guard verrou(verrou_erreurs());
        instantane = lire_file_erreurs(*chemin).value_or(std::vector<std::string>{});
    }
    Json textes = Json::array();
    for (const auto& ligne : instantane) {
        if (auto texte = lire_ligne(ligne)) {
            textes.push_back(std::move(*texte));
        }
    }
    if (textes.empty()) {
        co_return IssueEnvoi::rien;
    }

    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return IssueEnvoi::sans_contexte;
    }
    const Json parametres = {{"p_version", appli.reglages().version},
                             {"p_system", SYSTEME},
                             {"p_lignes", std::move(textes)}};
    const auto reponse =
        co_await miroir::rpc(std::move(*contexte), "noter_erreurs_bureau", parametres);
    if (!reponse) {
        co_return IssueEnvoi::refuse;
    }

    // Lines queued while the request ran were not in the snapshot: they stay for the next pass.
    CompteLignes compte;
    for (const auto& ligne : instantane) {
        ++compte[ligne];
    }
    std::expected<void, std::error_code> ecrit;
    {
        std::lock_guard verrou(verrou_erreurs());
        auto actuelles = lire_file_erreurs(*chemin);
        if (!actuelles) {
            // Unreadable since the snapshot: left for the next addition to set aside.
            co_return IssueEnvoi::envoye;
        }
        std::vector<std::string> gardees;
        for (auto& ligne : *actuelles) {
            if (meme_ligne(compte, ligne)) {
                gardees.push_back(std::move(ligne));
            }
        }
        ecrit = ecrire_file_erreurs(*chemin, gardees);
    }
    // Not rewritten: the lines sent stay and go again with the next pass. Said outside the lock,
    // since the journal's line is itself queued.
    disque::suivre_ecriture(appli, "journal", *chemin, ecrit);
    co_return IssueEnvoi::envoye;
}

asio::awaitable<void> envoyer_erreurs(app::Appli& appli) {
    for (;;) {
        co_await socle::horloge::dormir(20s);
        (void)co_await envoyer_une_fois(appli);
        co_await socle::horloge::dormir(280s);
    }
}

} // namespace velk::journal
