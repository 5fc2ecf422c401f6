#include <gtest/gtest.h>

#include "bibliotheque/bibliotheque.hpp"

namespace velk::bibliotheque {
namespace {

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

} // namespace
} // namespace velk::bibliotheque
