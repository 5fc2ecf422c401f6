/*
 * Reduces a folder name to a comparison key, ignoring outer white space.
 */
#include "miroir/cle_de_nom.hpp"

#include "etat/texte.hpp"

namespace velk::miroir {

std::string cle_de_nom(std::string_view nom) {
    return texte::cle_nom(texte::rogner(nom));
}

} // namespace velk::miroir
