/*
 * Checks the rules that work on names and paths as plain text, without creating a file: noting the
 * start of a path, telling a main set from its variants, comparing paths by key and recognising
 * trash or cloud folders.
 */
#include <gtest/gtest.h>

#include "bibliotheque/bibliotheque.hpp"
#include "bibliotheque/fichiers.hpp"

namespace velk::bibliotheque {
namespace {

// The number says how many leading names to note: 2 gives "en cours" and "Nuits", 0 gives the
// empty path, and the set absorbs the repeat.
TEST(CheminsDeNoms, LesPremiersNomsNotesUneFois) {
    std::set<CheminDeNoms> notes;
    const CheminDeNoms chemin = {"en cours", "Nuits", "Démo"};
    noter_chemin_de_noms(notes, chemin, 2);
    noter_chemin_de_noms(notes, chemin, 2);
    noter_chemin_de_noms(notes, chemin, 3);
    noter_chemin_de_noms(notes, chemin, 0);
    EXPECT_EQ(notes,
              (std::set<CheminDeNoms>{{}, {"en cours", "Nuits"}, {"en cours", "Nuits", "Démo"}}));
}

TEST(SetsPrincipaux, LesVariantesEtLesVersionsDeScene) {
    const std::pair<const char*, bool> cas[] = {
        {"Nuits.als", true},
        {"Nuits live.als", false},
        {"Nuits OLD.als", false},
        {"Nuits reels.als", false},
        {"Nuits reel.als", false},
        {"Nuits (plugins à jour).als", false},
        {"Nuits 2024-05-01.als", false},
        {"Nuits (2).als", false},
        {"Nuits (rendu).als", false},
        {"Olive.als", true},
        // A capital extension stays in the last word, which is then "als".
        {"Nuits live.ALS", true},
    };
    // Whole words count, not endings: "Nuits live" is a variant, while "Olive" is a set of its
    // own.
    for (const auto& [nom, attendu] : cas) {
        EXPECT_EQ(est_un_set(nom), attendu) << nom;
    }
}

TEST(SetsPrincipaux, CleDeCheminEtCorbeilles) {
    // Case is ignored, and a hyphen equals a space.
    EXPECT_EQ(cle_chemin("/home/u/VELK/Mon-Projet"), cle_chemin("/home/u/velk/mon projet"));
    EXPECT_EQ(cle_chemin("a\\b"), cle_chemin("a/b"));
    EXPECT_NE(cle_chemin("/a/Nouveau"), cle_chemin("/a/Nouveau !x"));
    EXPECT_TRUE(fichiers::hors_corbeille("/home/u/VELK/Song"));
    EXPECT_FALSE(fichiers::hors_corbeille("/home/u/.Trash/Song"));
    EXPECT_FALSE(fichiers::hors_corbeille("/home/u/Library/CloudStorage/Song"));
    EXPECT_FALSE(fichiers::hors_corbeille("/home/u/VELK/_Corbeille VELK/Song"));
}

} // namespace
} // namespace velk::bibliotheque
