// The project list against a service that ignores "offset": the same full page comes back for
// every request, and the list must still end.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alertes/session_essai.hpp"
#include "commandes/projets_page.hpp"
#include "soutien/serveur_brut.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::main {
namespace {

TEST(ProjetsPage, UnServiceQuiIgnoreLOffsetNeFaitPasBoucler) {
    nlohmann::json page = nlohmann::json::array();
    // Exactly one full page: a shorter one would end the list by itself and never reach the
    // repeated-page check.
    for (std::size_t i = 0; i < PROJETS_PAR_PAGE; ++i) {
        page.push_back(
            {{"id", fmt::format("p{}", i)}, {"title", "T"}, {"project_folders", nullptr}});
    }
    // The body is fixed here, so the reply can't depend on the offset asked.
    soutien::ServeurBrut serveur(200, "application/json", page.dump(),
                                 alertes::certificat_reference());
    alertes::Banc banc(1, std::string(alertes::UTILISATEUR),
                       fmt::format("localhost:{}", serveur.port()));
    const auto liste = alertes::attendre_tache(banc.runtime, lister_projets_page(banc.essai.appli));
    ASSERT_TRUE(liste) << liste.error();
    EXPECT_EQ(liste->size(), PROJETS_PAR_PAGE);
    const auto tetes = serveur.tetes();
    // The first request reads the 1000 projects, the second brings back the same ones and ends the
    // list; its rows are not added to the result.
    ASSERT_EQ(tetes.size(), 2u);
    // The trailing space closes the request target, so an offset such as 10000 would not match.
    EXPECT_NE(tetes[1].find("&offset=1000 "), std::string::npos) << tetes[1];
    EXPECT_EQ(soutien::occurrences(banc.essai.journal(),
                                   "liste des projets : le service renvoie une page déjà lue, la "
                                   "liste s'arrête à 1000 projets"),
              1u)
        << banc.essai.journal();
}

} // namespace
} // namespace velk::main
