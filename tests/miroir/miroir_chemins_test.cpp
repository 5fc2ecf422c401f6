/*
 * Checks that repeated calls to premier_descendant sharing one cursor return, in list order, the
 * paths below a folder, skipping the folder itself and a neighbour with the same prefix.
 */
#include <gtest/gtest.h>

#include "miroir/sous_dossier.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;

TEST(PremierDescendant, PasseLeDossierEtSonVoisinDeMemePrefixe) {
    const std::vector<fs::path> chemins = {"/r/Projet",  "/r/Projet 2/a.wav", "/r/Projet/a.wav",
                                           "/r/Projet/", "/r/Projet/b/c.wav", "/r/autre"};
    std::size_t suivant = 0;
    std::vector<fs::path> trouves;
    while (const fs::path* p = premier_descendant(chemins, "/r/Projet/", suivant)) {
        trouves.push_back(*p);
    }
    EXPECT_EQ(trouves, (std::vector<fs::path>{"/r/Projet/a.wav", "/r/Projet/b/c.wav"}));
    // The exhausted cursor equals the list's size, so a further call returns null.
    EXPECT_EQ(suivant, chemins.size());
    EXPECT_EQ(premier_descendant(chemins, "/r/Projet", suivant), nullptr);
}

} // namespace
} // namespace velk::miroir
