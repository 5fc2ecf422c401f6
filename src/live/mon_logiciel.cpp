// The music software the user declared on the service, and the guess sent when there is none.

#include "live/mon_logiciel.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "live/logiciels.hpp"
#include "miroir/rest.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"

namespace velk::mon_logiciel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto PREMIERE_ATTENTE = 300s;
constexpr std::int64_t SECONDES_DE_SESSION = 300;

// Only a text that is not empty is a choice: a missing member, null and any other type are not.
bool a_choisi(const nlohmann::json& profil) {
    if (!profil.is_object()) {
        return false;
    }
    const auto membre = profil.find("logiciel_prefere");
    return membre != profil.end() && membre->is_string() &&
           !membre->get_ref<const std::string&>().empty();
}

} // namespace

asio::awaitable<const logiciels::Logiciel*> lire_mes_logiciels(app::Appli& appli) {
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return nullptr;
    }
    // Named before the call: temporaries inside a co_await are not safe with this compiler.
    auto corps = nlohmann::json::object();
    std::string procedure = "mes_logiciels";
    const auto reponse = co_await miroir::rpc_reponse_entiere(
        std::move(*contexte), std::move(procedure), std::move(corps));
    if (!reponse || !reponse->is_array() || reponse->empty() || !reponse->front().is_string()) {
        co_return nullptr;
    }
    co_return logiciels::par_id(reponse->front().get_ref<const std::string&>());
}

namespace {

// The install folders are listed after the wait, off the task's thread, unless given.
asio::awaitable<void> deviner(app::Appli& appli, std::optional<std::vector<fs::path>> donnes) {
    co_await socle::horloge::dormir(PREMIERE_ATTENTE);

    const auto session = co_await main::session_valide(appli, SECONDES_DE_SESSION);
    if (!session || !session->utilisateur) {
        co_return;
    }
    auto filtre = miroir::filtre_egal(*session->utilisateur);
    if (!filtre) {
        co_return;
    }
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return;
    }
    std::string table = "profiles";
    miroir::Paires paires = {{"select", "logiciel_prefere"}, {"id", std::move(*filtre)}};
    const auto profils =
        co_await miroir::lire_table(std::move(*contexte), std::move(table), std::move(paires));
    if (!profils || profils->empty() || a_choisi(profils->front())) {
        co_return;
    }

    // Walks of the registry's folders and of the install folders: off the task's thread.
    const auto* choisi = co_await socle::bloquant([&appli, &donnes] {
        const auto comptes = logiciels::compter_par_logiciel(appli);
        const auto candidats = donnes ? std::move(*donnes) : logiciels::dossiers_d_installation();
        const auto installes = logiciels::logiciels_installes(candidats);
        return logiciels::choisir_logiciel(comptes, installes);
    });
    if (choisi == nullptr) {
        co_return;
    }

    auto frais = co_await miroir::contexte_rest(appli);
    if (!frais) {
        co_return;
    }
    std::string procedure = "definir_mes_logiciels";
    auto corps = nlohmann::json{{"p_ids", nlohmann::json::array({std::string(choisi->id)})}};
    const auto envoi =
        co_await miroir::rpc(std::move(*frais), std::move(procedure), std::move(corps));
    if (!envoi) {
        co_return;
    }
    journal::noter(appli, fmt::format("mon logiciel : rien de choisi sur le site, « {} » deviné "
                                      "et envoyé",
                                      choisi->nom));

    const auto marqueur = chemins::fichier_donnees(appli, MARQUEUR_ENVOI);
    if (!marqueur) {
        co_return;
    }
    const auto octets = nlohmann::json{{"logiciel", std::string(choisi->id)}}.dump();
    co_await socle::bloquant([&marqueur, &octets] {
        // Nothing reads the marker: a failed write only loses a trace.
        (void)disque::ecrire_en_place(*marqueur, octets);
    });
}

} // namespace

asio::awaitable<void> deviner_et_envoyer(app::Appli& appli) {
    co_await deviner(appli, std::nullopt);
}

asio::awaitable<void> deviner_et_envoyer(app::Appli& appli, std::vector<fs::path> candidats) {
    co_await deviner(appli, std::move(candidats));
}

} // namespace velk::mon_logiciel
