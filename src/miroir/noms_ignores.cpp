/*
 * Tests whole names, prefixes and suffixes with case counted, then leaves the rest to the list of
 * names the program makes.
 */
#include "miroir/noms_ignores.hpp"

#include "etat/noms_fabriques.hpp"

namespace velk::miroir {

bool nom_a_ignorer(std::string_view nom) {
    return nom == ".DS_Store" || nom.starts_with("._") || nom == ".localized" || nom == "Icon\r" ||
           nom.starts_with("AbletonTmp-") || nom.ends_with(".velkpart") ||
           nom.ends_with(".velknouveau") || rendu::nom_fabrique(nom);
}

} // namespace velk::miroir
