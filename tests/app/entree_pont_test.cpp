/*
 * Checks through the test shell that requests on the velk-bureau scheme are answered independently
 * of one another, and that without a handler of the test's own they reach the bridge's routes.
 * Each test registers sur_requete_pont for the scheme, injects requests and reads the replies from
 * futures. The first test passes in a coroutine that sleeps on a manual clock, so its slow reply
 * stays pending until the test moves time forward.
 */
#include "app/entree_pont.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "socle/horloge_asio.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::main {
namespace {

using namespace std::chrono_literals;

plateforme::RequeteSchema requete(std::string adresse) {
    plateforme::RequeteSchema r;
    r.methode = "GET";
    r.adresse = std::move(adresse);
    r.entetes = {{"Origin", "https://velk.fr"}};
    r.fenetre = "principale";
    return r;
}

TEST(Pont, UneDemandeLenteNeRetientPasLesAutres) {
    // Declared before the application and so destroyed after it. The 3600 s sleep ends when
    // avancer is called, not after a real hour.
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    // A slow route: the reply comes an hour later; every other one at once, naming its path.
    pont::Traitement traiter =
        [](app::Appli&,
           plateforme::RequeteSchema r) -> boost::asio::awaitable<plateforme::ReponseSchema> {
        if (r.adresse.ends_with("lente")) {
            co_await socle::horloge::dormir(3600s);
        }
        co_return plateforme::ReponseSchema{200, {{"X-Chemin", r.adresse}}, r.adresse};
    };
    essai.coquille.sur_schema(
        "velk-bureau", [&essai, traiter](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
            sur_requete_pont(essai.appli, std::move(r), std::move(rep), traiter);
        });

    auto lente = essai.coquille.injecter_requete(requete("velk-bureau://localhost/lente"));
    // The slow request must already be asleep when the quick ones go out. Otherwise they could all
    // be answered before it started, and the test would show nothing about waiting.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    std::vector<std::future<std::optional<plateforme::ReponseSchema>>> rapides;
    for (int i = 0; i < 8; ++i) {
        rapides.push_back(essai.coquille.injecter_requete(
            requete("velk-bureau://localhost/rapide/" + std::to_string(i))));
    }
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(rapides[i].wait_for(20s), std::future_status::ready);
        const auto reponse = rapides[i].get();
        ASSERT_TRUE(reponse);
        // Each answer is its own request's, unchanged.
        EXPECT_EQ(reponse->corps, "velk-bureau://localhost/rapide/" + std::to_string(i));
        EXPECT_EQ(reponse->entetes.size(), 1U);
    }
    // A wait of 0 s only polls: after eight quick replies, the slow one must still be pending.
    EXPECT_EQ(lente.wait_for(0s), std::future_status::timeout);

    manuelle.avancer(3600s);
    ASSERT_EQ(lente.wait_for(20s), std::future_status::ready);
    const auto reponse = lente.get();
    ASSERT_TRUE(reponse);
    EXPECT_EQ(reponse->corps, "velk-bureau://localhost/lente");
}

TEST(Pont, ParDefautLesDemandesVontAuPont) {
    soutien::OptionsAppliEssai options;
    options.reglages.adresse_site = "https://velk.fr";
    soutien::AppliEssai essai(options);
    essai.coquille.sur_schema("velk-bureau",
                              [&essai](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
                                  sur_requete_pont(essai.appli, std::move(r), std::move(rep));
                              });
    auto futur = essai.coquille.injecter_requete(requete("velk-bureau://localhost/version"));
    ASSERT_EQ(futur.wait_for(20s), std::future_status::ready);
    const auto reponse = futur.get();
    ASSERT_TRUE(reponse);
    EXPECT_EQ(reponse->statut, 200);
    EXPECT_EQ(reponse->corps, R"({"application":"1.6.12","pont":10})");
}

} // namespace
} // namespace velk::main
