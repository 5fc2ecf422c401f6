/*
 * Hands a path to the system's trash and, when it is refused, builds an error sentence from the
 * path and the platform's error code.
 */
#include "suivi/rangement_commun.hpp"

#include "etat/chemins.hpp"
#include "plateforme/corbeille.hpp"

#include <fmt/format.h>

namespace velk::rangement {

Resultat<void> vers_la_corbeille(const std::filesystem::path& chemin) {
    if (auto jete = plateforme::corbeille_systeme().jeter(chemin); !jete) {
        return Echec(fmt::format("« {} » n'a pas pu aller à la Corbeille ({})",
                                 chemins::texte_de(chemin), jete.error().code));
    }
    return {};
}

} // namespace velk::rangement
