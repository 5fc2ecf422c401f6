/*
 * Checks that the bridge refuses to open a file when the database gives it an unreadable project
 * identifier. The request goes through the real bridge entry point, and the fake database then
 * shows which paths were asked for.
 */
#include <gtest/gtest.h>

#include "app/entree_pont.hpp"
#include "pont/outils_pont.hpp"
#include "service/base_signee.hpp"

namespace velk::pont {
namespace {

using nlohmann::json;

const std::string FICHIER = "00000000-0000-4000-8000-0000000000f1";

// The bridge of an application signed in to a hosted database on 127.0.0.1.
struct PontFichier : ::testing::Test, essais_service::BaseSignee {
    // Connects the shell's scheme to the application's own handler, so requests take the full
    // route.
    PontFichier() : BaseSignee("cle") {
        essai.coquille.sur_schema(
            "velk-bureau", [this](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
                main::sur_requete_pont(essai.appli, std::move(r), std::move(rep));
            });
    }
    plateforme::ReponseSchema envoyer(std::string chemin) {
        auto r = essais_pont::demande("POST", "velk-bureau://localhost" + chemin,
                                      "https://velk.test", "{}");
        auto f = essai.coquille.injecter_requete(std::move(r));
        // A request left unanswered becomes a test failure after 20 seconds and does not hang the
        // run.
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "pas de réponse";
            return {};
        }
        auto reponse = f.get();
        return reponse ? *reponse : plateforme::ReponseSchema{};
    }
};

TEST_F(PontFichier, UnProjetQuiNEstPasUnIdentifiantNEstNiMarqueNiOuvert) {
    // A path that climbs, a piece of query filter and an empty text: each would be harmful or
    // meaningless in a path or a query built from the project.
    for (const std::string projet : {"../..", "x),id.neq.(y", ""}) {
        base.repondre(
            "GET", "/rest/v1/files", 200,
            json::array({{{"id", FICHIER}, {"name", "Batterie.wav"}, {"project_id", projet}}})
                .dump());
        const auto r = envoyer("/ouvrir/" + FICHIER);
        EXPECT_EQ(r.statut, 409) << projet;
        EXPECT_EQ(json::parse(std::string(r.corps.begin(), r.corps.end())),
                  (json{{"erreur", "Le site a donné pour ce fichier un projet illisible."}}))
            << projet;
    }
    // Only the file's row was read: nothing was brought down.
    for (const auto& q : base.requetes()) {
        EXPECT_EQ(q.chemin, "/rest/v1/files");
    }
}

} // namespace
} // namespace velk::pont
