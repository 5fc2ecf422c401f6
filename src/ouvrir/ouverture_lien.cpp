/*
 * Decides from the registry map alone, without looking at the disk, whether a project may use a
 * folder. An existing link settles the answer either way, and the caller's `accepte_libre` counts
 * only when there is none.
 */
#include "ouvrir/ouverture.hpp"

#include <fmt/format.h>

#include "etat/chemins.hpp"

namespace velk::ouvrir {

Resultat<void> dossier_deja_lie(const std::filesystem::path& dossier, std::string_view projet,
                                const registre::Projets& projets, bool accepte_libre) {
    const auto texte = chemins::texte_de(dossier);
    if (const auto it = projets.find(registre::cle_de(dossier)); it != projets.end()) {
        if (it->second == projet) {
            return {};
        }
        return Echec(fmt::format(
            "« {} » est déjà le dossier d'un autre projet : rien n'est créé à côté.", texte));
    }
    if (accepte_libre) {
        return {};
    }
    return Echec(fmt::format(
        "« {} » existe déjà et n'est relié à aucun projet : rien n'est écrit dedans ni à côté.",
        texte));
}

} // namespace velk::ouvrir
