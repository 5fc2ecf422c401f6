#include "app/entree_pont.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    // A slow route: the reply comes an hour later; every other one at once, naming its path.
    TraitementPont traiter =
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
    EXPECT_EQ(lente.wait_for(0s), std::future_status::timeout);

    manuelle.avancer(3600s);
    ASSERT_EQ(lente.wait_for(20s), std::future_status::ready);
    const auto reponse = lente.get();
    ASSERT_TRUE(reponse);
    EXPECT_EQ(reponse->corps, "velk-bureau://localhost/lente");
}

TEST(Pont, SansSesRoutesLePontRefuseCommeUneDemandeInconnue) {
    soutien::AppliEssai essai;
    essai.coquille.sur_schema("velk-bureau",
                              [&essai](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
                                  sur_requete_pont(essai.appli, std::move(r), std::move(rep));
                              });
    auto futur = essai.coquille.injecter_requete(requete("velk-bureau://localhost/version"));
    ASSERT_EQ(futur.wait_for(20s), std::future_status::ready);
    const auto reponse = futur.get();
    ASSERT_TRUE(reponse);
    EXPECT_EQ(reponse->statut, 404);
    EXPECT_EQ(reponse->corps, "{\"erreur\":\"Le pont VELK ne connaît pas cette demande.\"}");
    const std::vector<plateforme::Entete> attendues = {
        {"Cache-Control", "no-store"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Origin", essai.appli.reglages().adresse_site},
        {"Access-Control-Allow-Methods", "GET, POST"},
        {"Access-Control-Allow-Headers", "Content-Type"},
        {"Access-Control-Max-Age", "600"},
        {"Content-Type", "application/json; charset=utf-8"},
    };
    ASSERT_EQ(reponse->entetes.size(), attendues.size());
    for (std::size_t i = 0; i < attendues.size(); ++i) {
        EXPECT_EQ(reponse->entetes[i].nom, attendues[i].nom);
        EXPECT_EQ(reponse->entetes[i].valeur, attendues[i].valeur);
    }
}

} // namespace
} // namespace velk::main
