// The folders the user follows on this computer: reading and writing activites.json.

#include "activites/dossiers_suivis.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/erreurs.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"

namespace velk::activite {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view FICHIER_SUIVIS = "activites.json";

struct VerrouSuivis {
    std::mutex verrou;
};

// Whether the bytes on disk are a map that `lire_dossiers_suivis` reads as it is. A missing
// file counts as readable: there is nothing to lose. One that is there but cannot be read does
// not: its folders would be lost as surely as a damaged file's.
bool lisible(const fs::path& chemin) {
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return lecture.issue == disque::Lecture::Issue::absent;
    }
    const Json valeur = json::lire_souple(lecture.octets);
    if (!valeur.is_object()) {
        return false;
    }
    for (const auto& dossier : valeur) {
        if (!dossier.is_string()) {
            return false;
        }
    }
    return true;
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

std::mutex& verrou_dossiers_suivis(app::Appli& appli) {
    return appli.etat<VerrouSuivis>().verrou;
}

Resultat<void> ecrire_dossiers_suivis(app::Appli& appli,
                                      const std::map<std::string, std::string>& suivis) {
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER_SUIVIS);
    if (!chemin) {
        return Echec("Dossier des données introuvable.");
    }
    std::error_code erreur;
    fs::create_directories(chemin->parent_path(), erreur);
    if (erreur) {
        return Echec(erreurs::disque(appli, erreur));
    }
    // A damaged file reads as no followed folder at all: writing over it would lose them all.
    if (!lisible(*chemin) && !disque::garder_illisible(appli, *chemin)) {
        return Echec(std::string("L'écriture sur le disque a échoué."));
    }
    Json valeur = Json::object();
    for (const auto& [org, dossier] : suivis) {
        valeur[org] = chemins::texte_fidele(dossier); // the folder is found again by its bytes
    }
    const std::string octets = valeur.dump(2, ' ', false, Json::error_handler_t::replace);
    if (auto ecrit = disque::ecrire_atomique(*chemin, octets); !ecrit) {
        return Echec(erreurs::disque(appli, ecrit.error()));
    }
    return {};
}

} // namespace velk::activite
