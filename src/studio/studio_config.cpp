// Studio mode's state file: the strict reader and the writer.

#include "studio/studio_config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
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
    // The root's bytes that are not UTF-8 come back from the escapes of `chemins::texte_fidele`.
    config.racine = chemins::octets_fideles(racine->get_ref<const std::string&>());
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

std::optional<ConfigStudio> depuis_octets(const std::string& octets) {
    const auto valeur = json::lire_strict(octets);
    if (!valeur) {
        return std::nullopt;
    }
    return depuis_json(*valeur);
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
    return depuis_octets(lecture.octets);
}

std::string texte_config(const ConfigStudio& config) {
    nlohmann::ordered_json objet;
    objet["racine"] = chemins::texte_fidele(config.racine);
    objet["actif"] = config.actif;
    objet["seulement"] = config.seulement;
    objet["octets_montes"] = config.octets_montes;
    objet["fichiers_montes"] = config.fichiers_montes;
    objet["projets_crees"] = config.projets_crees;
    objet["erreurs"] = config.erreurs;
    objet["lots"] = config.lots;
    objet["depuis"] = config.depuis ? nlohmann::ordered_json(*config.depuis) : nullptr;
    objet["sans_attendre"] = config.sans_attendre;
    return objet.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool ecrire_config(app::Appli& appli, const ConfigStudio& config) {
    const auto chemin = chemin_config(appli);
    if (!chemin) {
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(chemin->parent_path(), ec)) {
        return false; // the data folder is never created here
    }
    ConfigStudio a_ecrire = config;
    const auto lecture = disque::lire_fichier(*chemin);
    std::optional<ConfigStudio> stocke;
    if (lecture.issue == disque::Lecture::Issue::lu) {
        stocke = depuis_octets(lecture.octets);
    }
    if (stocke) {
        // The operator's fields as they stand now: an edit made during a pass outlives it.
        a_ecrire.racine = std::move(stocke->racine);
        a_ecrire.actif = stocke->actif && config.actif;
        a_ecrire.seulement = std::move(stocke->seulement);
        a_ecrire.depuis = stocke->depuis;
        a_ecrire.sans_attendre = stocke->sans_attendre;
    } else if (lecture.issue == disque::Lecture::Issue::absent) {
        // The operator removed it: writing the pass's copy back would switch studio mode on again.
        journal::noter(appli, fmt::format("studio : « {} » retiré pendant le passage, le mode "
                                          "studio s'arrête",
                                          FICHIER));
        return false;
    } else if (!disque::garder_illisible(appli, *chemin)) {
        return true; // a damaged file that could not be kept aside is left alone
    }
    // A failed write leaves the previous file (the journal says it once); the pass's copy
    // carries the totals to the next.
    (void)disque::ecrire_suivi(appli, "studio", *chemin, texte_config(a_ecrire));
    return true;
}

} // namespace velk::studio
