// What the adoption pass shares with the folder moves, and its list of projects set aside.

#include "suivi/adoption.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/inventaire.hpp"
#include "noyau/appli.hpp"

namespace fs = std::filesystem;

namespace velk::adoption {

namespace {

// Two passes (one per activity, or the download pass beside the journal follower) may add at
// the same time: the read and the write of the list stand under one lock, so that neither
// loses the other's identifiers.
std::mutex& verrou_ignores() {
    static std::mutex verrou;
    return verrou;
}

// The identifiers, or nothing when the bytes are not a JSON array of texts.
std::optional<std::set<std::string>> decoder_ignores(std::string_view octets) {
    const auto valeur = nlohmann::json::parse(octets, nullptr, false);
    if (!valeur.is_array()) {
        return std::nullopt;
    }
    std::set<std::string> ids;
    for (const auto& element : valeur) {
        if (!element.is_string()) {
            return std::nullopt;
        }
        ids.insert(element.get<std::string>());
    }
    return ids;
}

} // namespace

bool est_fichier_systeme(std::string_view nom) {
    return nom == ".DS_Store" || nom == ".localized" || nom == "Icon\r" || nom.starts_with("._");
}

std::optional<fs::path> chemin_ignores(const std::optional<fs::path>& donnees) {
    if (!donnees) {
        return std::nullopt;
    }
    return *donnees / "adoption-ignorees.json";
}

std::set<std::string> lire_ignores(const std::optional<fs::path>& donnees) {
    const auto chemin = chemin_ignores(donnees);
    if (!chemin) {
        return {};
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return {};
    }
    return decoder_ignores(lecture.octets).value_or(std::set<std::string>{});
}

void ajouter_ignores(app::Appli& appli, const std::vector<std::string>& projets) {
    const auto chemin = chemin_ignores(appli.dossier_donnees());
    if (!chemin || projets.empty()) {
        return;
    }
    std::lock_guard verrou(verrou_ignores());
    const auto lecture = disque::lire_fichier(*chemin);
    std::optional<std::set<std::string>> lus;
    if (lecture.issue == disque::Lecture::Issue::lu) {
        lus = decoder_ignores(lecture.octets);
    }
    std::set<std::string> ids = lus.value_or(std::set<std::string>{});
    const auto avant = ids.size();
    ids.insert(projets.begin(), projets.end());
    if (ids.size() == avant) {
        return;
    }
    // A torn or foreign file reads as empty and is written whole again: its bytes are kept
    // aside first, so that nothing of it is lost for good.
    if (lecture.issue != disque::Lecture::Issue::absent && !lus &&
        !disque::garder_illisible(appli, *chemin)) {
        return;
    }
    // std::set orders by bytes: the array comes out sorted.
    const nlohmann::json tableau(ids);
    disque::ecrire_suivi(appli, "adoption", *chemin,
                         tableau.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<fs::path> entrees_utiles(inventaire::Listage& listage) {
    while (auto entree = listage.suivant()) {
        if (!est_fichier_systeme(entree->nom)) {
            return listage.chemin_de(*entree);
        }
    }
    return std::nullopt;
}

} // namespace velk::adoption
