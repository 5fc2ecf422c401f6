// The pages' project list against the stand-in service, signed in as the demo account.

#include <gtest/gtest.h>

#include <algorithm>

#include "commandes/projets_page.hpp"
#include "programme_local.hpp"
#include "soutien/executer.hpp"

namespace velk::essais {
namespace {

// Lists the projects as the pages do and checks identifiers, folders and titles. Each id must have
// 36 characters, the length of a UUID in text form, and dossier stays empty because nothing here
// links a project to a folder on this machine.
TEST(ProjetsPageServiceLocal, LeCompteDemoVoitSesTroisProjets) {
    soutien::DossierTemporaire dossier;
    ServiceLocal service(dossier.chemin() / "donnees", {"--controle", "--demo"});
    auto essai = appli_sur(service);
    ASSERT_NO_FATAL_FAILURE(connecter_demo(service, *essai));

    const auto liste = soutien::executer(main::lister_projets_page(essai->appli));
    ASSERT_TRUE(liste) << liste.error() << "\n" << essai->journal();
    std::vector<std::string> titres;
    for (const auto& p : *liste) {
        EXPECT_EQ(p.id.size(), 36U) << p.titre;
        EXPECT_EQ(p.dossier, std::nullopt) << p.titre;
        titres.push_back(p.titre);
    }
    // The titles are sorted first, so the test sets no rule on the order of the list.
    std::ranges::sort(titres);
    EXPECT_EQ(titres, (std::vector<std::string>{"EP Brume", "Live au Trabendo", "Maquette été"}));
}

} // namespace
} // namespace velk::essais
