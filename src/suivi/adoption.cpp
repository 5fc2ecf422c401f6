#include "suivi/adoption.hpp"

namespace velk::adoption {

bool est_fichier_systeme(std::string_view nom) {
    return nom == ".DS_Store" || nom == ".localized" || nom == "Icon\r" || nom.starts_with("._");
}

} // namespace velk::adoption
