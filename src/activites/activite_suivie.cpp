// The activities the user follows on this computer, and their JSON forms for the pages and the
// local bridge.

#include "activites/activite.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"

namespace velk::activite {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view FICHIER_SUIVIS = "activites.json";

std::string chaine(std::string_view texte) {
    return Json(std::string(texte)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::map<std::string, std::string> lire_dossiers_suivis(app::Appli& appli) {
    std::map<std::string, std::string> suivis;
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER_SUIVIS);
    if (!chemin) {
        return suivis;
    }
    std::ifstream flux(*chemin, std::ios::binary);
    if (!flux) {
        return suivis;
    }
    const std::string texte{std::istreambuf_iterator<char>(flux), std::istreambuf_iterator<char>()};
    const Json valeur = json::lire_souple(texte);
    if (!valeur.is_object()) {
        return suivis;
    }
    for (const auto& [org, dossier] : valeur.items()) {
        // A file that is not a map of texts is not ours to half-read.
        if (!dossier.is_string()) {
            return {};
        }
        // A folder's bytes that are not UTF-8 come back from the escapes of
        // `chemins::texte_fidele`; a file written before them reads as it stands.
        suivis[org] = chemins::octets_fideles(dossier.get_ref<const std::string&>());
    }
    return suivis;
}

std::optional<fs::path> dossier_suivi(app::Appli& appli, std::string_view org) {
    const auto suivis = lire_dossiers_suivis(appli);
    const auto trouve = suivis.find(std::string(org));
    if (trouve == suivis.end()) {
        return std::nullopt;
    }
    return fs::path(trouve->second);
}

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
    Json liste = Json::array();
    for (const auto& a : activites) {
        liste.push_back(valeur_fiche(a));
    }
    return liste;
}

} // namespace velk::activite
