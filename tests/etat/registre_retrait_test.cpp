// Registry changes of the tidying: exact project folders removed, and the merge's choice of
// project-folder entries.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "etat/registre.hpp"
#include "etat/registre_retrait.hpp"
#include "registre_commun.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace registre_essais;

// The neighbouring keys tell an exact removal from a looser one: a match on the text "/s/A" would
// also take "/s/A/B" and "/s/AB", and a match on the folder would take "/s/A/B" and the entry of
// "/s/A/a.wav".
TEST(RegistreRetrait, RetireLesDossiersExactsEtGardeLesFichiers) {
    Poste poste;
    registre::lire(poste.appli);
    registre::lier_dossier(poste.appli, "/s/A", "p1");
    registre::lier_dossier(poste.appli, "/s/A/B", "p2");
    registre::lier_dossier(poste.appli, "/s/AB", "p3");
    registre::noter_fichier(poste.appli, "/s/A/a.wav", "f1", "p1", 1, "", 1, 1, "poste");
    registre::appliquer_en_attente(poste.appli);

    // "/s/absent" has no entry; asking for its removal must not disturb the rest.
    registre::retirer_projets(poste.appli, std::set<std::string>{"/s/A", "/s/absent"});
    const auto lu = registre::lire(poste.appli);
    EXPECT_EQ(lu->projets.count("/s/A"), 0U);
    EXPECT_EQ(lu->projets.count("/s/A/B"), 1U); // nothing under it
    EXPECT_EQ(lu->projets.count("/s/AB"), 1U);
    EXPECT_EQ(lu->fichiers.count("/s/A/a.wav"), 1U);
}

TEST(RegistreRetrait, EntreeAFusionner) {
    const registre::Projets cible{{"/s/Song", "p1"}};
    // Existence is a function passed in, so the cases need no folder on disk: here only "/s/Parti"
    // is gone.
    const auto existe = [](const fs::path& p) { return p != fs::path("/s/Parti"); };
    EXPECT_FALSE(registre::entree_a_fusionner("/s/Song", "p1", cible, existe)); // unchanged
    EXPECT_TRUE(registre::entree_a_fusionner("/s/Song", "p2", cible, existe));
    EXPECT_TRUE(registre::entree_a_fusionner("/s/Demo", "p3", cible, existe));
    EXPECT_FALSE(registre::entree_a_fusionner("/s/Parti", "p4", cible, existe)); // deleted since
    // This path exists for existe and is not in cible, so only its "_Exports 2024" parent can
    // explain the refusal.
    EXPECT_FALSE(
        registre::entree_a_fusionner("/s/_Exports 2024/Demo", "p5", cible, existe)); // made here
}

} // namespace
} // namespace velk
