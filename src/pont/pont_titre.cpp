// The title body shared by the routes that send local files to a project.

#include <nlohmann/json.hpp>

#include "etat/json.hpp"
#include "miroir/rest.hpp"
#include "pont/pont.hpp"
#include "pont/pont_interne.hpp"

namespace velk::pont {

// An empty body counts as an empty object. A field of the wrong type or a malformed project
// identifier is ignored rather than refused, so `{"projet": 3}` fails only when `projet_requis` is
// set.
Resultat<Titre> lire_titre(std::string_view corps, bool projet_requis) {
    const auto valeur = corps.empty() ? nlohmann::json::object() : json::lire_souple(corps);
    if (valeur.is_discarded()) {
        return Echec("Corps illisible.");
    }
    Titre lu;
    if (valeur.is_object()) {
        const auto projet = valeur.find("projet");
        // The type is tested first because get_ref throws on a value that is not a string.
        if (projet != valeur.end() && projet->is_string() &&
            pont::est_identifiant(projet->get_ref<const std::string&>())) {
            lu.projet = projet->get<std::string>();
        }
        const auto titre = valeur.find("titre");
        if (titre != valeur.end() && titre->is_string()) {
            lu.titre =
                miroir::premiers_caracteres(titre->get_ref<const std::string&>(), LONGUEUR_TITRE);
        }
    }
    if (projet_requis && !lu.projet) {
        return Echec("projet : l'identifiant du projet.");
    }
    return lu;
}

} // namespace velk::pont
