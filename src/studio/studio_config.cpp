// Reading studio mode's state file.

#include "studio/studio.hpp"

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/json.hpp"

namespace velk::studio {

namespace {

constexpr std::string_view FICHIER = "studio-artists.json";

using Json = nlohmann::json;

std::optional<ConfigStudio> depuis_json(const Json& valeur) {
    if (!valeur.is_object()) {
        return std::nullopt;
    }
    const auto racine = valeur.find("racine");
    const auto actif = valeur.find("actif");
    if (racine == valeur.end() || !racine->is_string() || actif == valeur.end() ||
        !actif->is_boolean()) {
        return std::nullopt;
    }
    ConfigStudio config;
    config.racine = racine->get<std::string>();
    config.actif = actif->get<bool>();
    if (const auto v = valeur.find("seulement"); v != valeur.end()) {
        if (!v->is_array()) {
            return std::nullopt;
        }
        for (const auto& nom : *v) {
            if (!nom.is_string()) {
                return std::nullopt;
            }
            config.seulement.push_back(nom.get<std::string>());
        }
    }
    for (auto [cle, champ] :
         {std::pair{"octets_montes", &config.octets_montes},
          std::pair{"fichiers_montes", &config.fichiers_montes},
          std::pair{"projets_crees", &config.projets_crees}, std::pair{"erreurs", &config.erreurs},
          std::pair{"lots", &config.lots}}) {
        if (const auto v = valeur.find(cle); v != valeur.end()) {
            auto nombre = json::lire_u64(*v);
            if (!nombre) {
                return std::nullopt;
            }
            *champ = *nombre;
        }
    }
    if (const auto v = valeur.find("depuis"); v != valeur.end() && !v->is_null()) {
        auto nombre = json::lire_u64(*v);
        if (!nombre) {
            return std::nullopt;
        }
        config.depuis = *nombre;
    }
    if (const auto v = valeur.find("sans_attendre"); v != valeur.end()) {
        if (!v->is_boolean()) {
            return std::nullopt;
        }
        config.sans_attendre = v->get<bool>();
    }
    return config;
}

} // namespace

std::optional<std::filesystem::path> chemin_config(app::Appli& appli) {
    return chemins::fichier_donnees_sans_creer(appli, FICHIER);
}

std::optional<ConfigStudio> lire_config(app::Appli& appli) {
    const auto chemin = chemin_config(appli);
    if (!chemin) {
        return std::nullopt;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return std::nullopt;
    }
    const auto valeur = json::lire_strict(lecture.octets);
    if (!valeur) {
        return std::nullopt;
    }
    return depuis_json(*valeur);
}

} // namespace velk::studio
