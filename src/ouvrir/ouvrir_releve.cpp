// The record of openings, "ouvertures.json": when each project was last opened here.

#include <mutex>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/json.hpp"
#include "etat/temps.hpp"
#include "ouvrir/ouvrir.hpp"

namespace velk::ouvrir {

namespace {

constexpr std::string_view FICHIER = "ouvertures.json";
constexpr std::uint64_t INTERVALLE = 600;

struct Lu {
    Ouvertures ouvertures;
    bool endommage = false; // there, but unreadable or not in the record's form
};

std::optional<Ouvertures> decoder(std::string_view octets) {
    const auto valeur = json::lire_souple(octets);
    if (!valeur.is_object()) {
        return std::nullopt;
    }
    Ouvertures ouvertures;
    for (const auto& [projet, moment] : valeur.items()) {
        const auto secondes = json::valeur_entier_positif(moment);
        if (!secondes) {
            return std::nullopt;
        }
        ouvertures[projet] = *secondes;
    }
    return ouvertures;
}

Lu lire(const std::filesystem::path& chemin) {
    const auto lecture = disque::lire_fichier(chemin);
    switch (lecture.issue) {
    case disque::Lecture::Issue::absent:
        return {};
    case disque::Lecture::Issue::illisible:
        return {{}, true};
    case disque::Lecture::Issue::lu:
        break;
    }
    if (auto ouvertures = decoder(lecture.octets)) {
        return {std::move(*ouvertures), false};
    }
    return {{}, true};
}

// The bridge and the lock task record openings at the same moments: each recording reads,
// changes one entry and writes the whole file, so two at once would lose one of them.
std::mutex& verrou_releve() {
    static std::mutex verrou;
    return verrou;
}

} // namespace

Ouvertures lire_ouvertures(app::Appli& appli) {
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER);
    if (!chemin) {
        return {};
    }
    return lire(*chemin).ouvertures;
}

void noter_ouverture(app::Appli& appli, std::string_view projet) {
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER);
    if (!chemin) {
        return;
    }
    std::lock_guard verrou(verrou_releve());
    const std::uint64_t maintenant = temps::maintenant();
    auto [ouvertures, endommage] = lire(*chemin);
    const std::string cle(projet);
    if (const auto it = ouvertures.find(cle); it != ouvertures.end()) {
        const std::uint64_t ecart = maintenant > it->second ? maintenant - it->second : 0;
        if (ecart < INTERVALLE) {
            return;
        }
    }
    ouvertures[cle] = maintenant;
    // A damaged file is replaced only once its content is safe elsewhere.
    if (endommage && !disque::garder_illisible(appli, *chemin)) {
        return;
    }
    nlohmann::json objet = nlohmann::json::object();
    for (const auto& [p, moment] : ouvertures) {
        objet[p] = moment;
    }
    // No data folder (gone meanwhile): nothing is created, not even by a journal line.
    std::error_code ec;
    if (!std::filesystem::is_directory(chemin->parent_path(), ec)) {
        return;
    }
    // A failed write is not the caller's concern: the journal says it, the next opening records
    // again.
    disque::ecrire_suivi(appli, "ouvrir", *chemin,
                         objet.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace velk::ouvrir
