// The activities the user follows on this computer, and their JSON forms for the pages and the
// local bridge.

#include "activites/activite.hpp"

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "noyau/appli.hpp"

namespace velk::activite {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Gives a complete JSON string, quotes included: a"b becomes "a\"b". Invalid UTF-8 is replaced
// instead of throwing.
std::string chaine(std::string_view texte) {
    return Json(std::string(texte)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

// Appends to `sortie` without clearing it. The keys are written by hand to keep this order, which
// a `Json` object would sort by name.
void ecrire_fiche(const ActiviteSuivie& a, std::string& sortie) {
    sortie += "{\"org\":";
    sortie += chaine(a.org);
    sortie += ",\"nom\":";
    sortie += chaine(a.nom);
    sortie += ",\"genre\":";
    sortie += chaine(a.genre);
    sortie += ",\"genre_lisible\":";
    sortie += chaine(a.genre_lisible);
    sortie += ",\"role\":";
    sortie += chaine(a.role);
    sortie += ",\"dossier\":";
    sortie += a.dossier ? chaine(chemins::texte_de(fs::path(*a.dossier))) : std::string("null");
    sortie += '}';
}

// The same fields as a value; text that is not UTF-8 stays as it is until the caller dumps it,
// which then needs an error handler.
Json valeur_fiche(const ActiviteSuivie& a) {
    return Json{
        {"org", a.org},
        {"nom", a.nom},
        {"genre", a.genre},
        {"genre_lisible", a.genre_lisible},
        {"role", a.role},
        {"dossier", a.dossier ? Json(chemins::texte_de(fs::path(*a.dossier))) : Json(nullptr)}};
}

Json valeurs_fiches(std::vector<ActiviteSuivie> activites) {
    // Explicitly an array, so that no activity gives [] and not null.
    Json liste = Json::array();
    for (const auto& a : activites) {
        liste.push_back(valeur_fiche(a));
    }
    return liste;
}

} // namespace velk::activite
