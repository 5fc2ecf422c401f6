// Mirror states and their files in the data folder.

#include "miroir/etat_miroir.hpp"
#include "miroir/sous_dossier.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"
#include "socle/jalons.hpp"
#include "socle/systeme.hpp"
#include "studio/studio_config.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view FICHIER_COMMUN = "miroir.json";
constexpr std::string_view FICHIER_A_BLANC = "miroir-a-blanc.json";
constexpr std::string_view PREFIXE = "miroir-";
constexpr std::string_view SUFFIXE = ".json";

bool nom_simple(std::string_view nom) {
    return !nom.empty() && nom != "." && nom != ".." &&
           nom.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Several tasks save the same activity's state (the pass, its jobs, the settings, the disk
// follower): their writes of one file must not interleave through the shared temporary name.
std::mutex& verrou_du_fichier(const fs::path& chemin) {
    static std::mutex garde;
    static std::map<std::string, std::unique_ptr<std::mutex>> verrous;
    std::lock_guard verrou(garde);
    auto& place = verrous[chemin.native()];
    if (!place) {
        place = std::make_unique<std::mutex>();
    }
    return *place;
}

// A read, change and save of one activity's state is one step for every other writer of that
// activity: a pause or a new root stored meanwhile is never written over with an older copy.
struct VerrousActivites {
    std::mutex garde;
    std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> verrous;

    std::mutex& de(std::string_view org) {
        std::lock_guard verrou(garde);
        auto place = verrous.find(org);
        if (place == verrous.end()) {
            place = verrous.emplace(std::string(org), std::make_unique<std::mutex>()).first;
        }
        return *place->second;
    }
};

std::optional<std::vector<std::string>> textes(const Json& valeur) {
    if (!valeur.is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> liste;
    liste.reserve(valeur.size());
    for (const auto& element : valeur) {
        if (!element.is_string()) {
            return std::nullopt;
        }
        liste.push_back(element.get<std::string>());
    }
    return liste;
}

std::optional<EtatMiroir> depuis_json(const Json& valeur) {
    if (!valeur.is_object()) {
        return std::nullopt;
    }
    const auto org = valeur.find("org");
    const auto racine = valeur.find("racine");
    const auto actif = valeur.find("actif");
    if (org == valeur.end() || !org->is_string() || racine == valeur.end() ||
        !racine->is_string() || actif == valeur.end() || !actif->is_boolean()) {
        return std::nullopt;
    }
    EtatMiroir etat;
    etat.org = org->get<std::string>();
    // The root's bytes that are not UTF-8 come back from the escapes of `chemins::texte_fidele`.
    etat.racine = chemins::octets_fideles(racine->get_ref<const std::string&>());
    etat.actif = actif->get<bool>();

    if (const auto a = valeur.find("arrete"); a != valeur.end() && !a->is_null()) {
        if (!a->is_string()) {
            return std::nullopt;
        }
        etat.arrete = a->get<std::string>();
    }
    for (auto [cle, champ] :
         {std::pair{"fichiers_total", &etat.fichiers_total},
          std::pair{"octets_total", &etat.octets_total},
          std::pair{"fichiers_faits", &etat.fichiers_faits},
          std::pair{"octets_faits", &etat.octets_faits}, std::pair{"echecs", &etat.echecs}}) {
        if (const auto v = valeur.find(cle); v != valeur.end()) {
            auto nombre = json::lire_u64(*v);
            if (!nombre) {
                return std::nullopt;
            }
            *champ = *nombre;
        }
    }
    if (const auto v = valeur.find("passe"); v != valeur.end()) {
        auto nombre = json::lire_u64(*v);
        if (!nombre || *nombre > 255) {
            return std::nullopt;
        }
        etat.passe = static_cast<std::uint8_t>(*nombre);
    }
    for (auto [cle, champ] :
         {std::pair{"ranges_ailleurs", &etat.ranges_ailleurs},
          std::pair{"hors_projet", &etat.hors_projet}, std::pair{"vides", &etat.vides}}) {
        if (const auto v = valeur.find(cle); v != valeur.end()) {
            auto liste = textes(*v);
            if (!liste) {
                return std::nullopt;
            }
            *champ = std::move(*liste);
        }
    }
    if (const auto v = valeur.find("maj"); v != valeur.end()) {
        if (!v->is_string()) {
            return std::nullopt;
        }
        etat.maj = v->get<std::string>();
    }
    return etat;
}

std::string encoder(const EtatMiroir& e) {
    nlohmann::ordered_json valeur;
    valeur["org"] = e.org;
    valeur["racine"] = chemins::texte_fidele(e.racine);
    valeur["actif"] = e.actif;
    valeur["arrete"] = e.arrete ? nlohmann::ordered_json(*e.arrete) : nullptr;
    valeur["fichiers_total"] = e.fichiers_total;
    valeur["octets_total"] = e.octets_total;
    valeur["fichiers_faits"] = e.fichiers_faits;
    valeur["octets_faits"] = e.octets_faits;
    valeur["passe"] = e.passe;
    valeur["echecs"] = e.echecs;
    valeur["ranges_ailleurs"] = e.ranges_ailleurs;
    valeur["hors_projet"] = e.hors_projet;
    valeur["vides"] = e.vides;
    valeur["maj"] = e.maj;
    return valeur.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<EtatMiroir> depuis_texte(std::string_view texte) {
    auto valeur = json::lire_strict(texte);
    if (!valeur) {
        return std::nullopt;
    }
    return depuis_json(*valeur);
}

// The temporary of one save, removed when the save ends: after a rename there is none left to
// remove, after a failure it is worth nothing.
struct RetraitTemporaire {
    const fs::path& temporaire;
    ~RetraitTemporaire() { std::remove(temporaire.c_str()); }
};

} // namespace

std::optional<fs::path> chemin_donnees(app::Appli& appli, std::string_view nom) {
    const auto& dossier = appli.dossier_donnees();
    if (!dossier || !nom_simple(nom)) {
        return std::nullopt;
    }
    std::error_code ignore;
    fs::create_directories(*dossier, ignore);
    return *dossier / std::string(nom);
}

std::optional<EtatMiroir> lire_etat(const fs::path& chemin) {
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return std::nullopt;
    }
    return depuis_texte(lecture.octets);
}

void ecrire_etat(const fs::path& chemin, const EtatMiroir& etat) {
    const std::string octets = encoder(etat);
    fs::path temporaire = chemin;
    temporaire += fmt::format(".{}", plateforme::numero_processus());

    std::lock_guard verrou(verrou_du_fichier(chemin));
    // Results ignored, as the state's saves are; only no temporary is left behind. Removed under
    // the lock, where no other save of this file can be writing it.
    const RetraitTemporaire retrait{temporaire};
    plateforme::Ouverture remplacement;
    remplacement.acces = plateforme::Ouverture::Acces::ecriture;
    remplacement.creer = true;
    remplacement.tronquer = true;
    remplacement.droits = 0600;
    auto fd = plateforme::Descripteur::ouvrir(temporaire, remplacement);
    if (!fd) {
        return;
    }
    // Flushed before the rename: a crash must not leave an empty state over a good one.
    const bool ecrit = fd->ecrire(octets) && fd->synchroniser();
    const bool ferme = fd->fermer().has_value();
    if (!ecrit || !ferme) {
        return;
    }
    socle::jalon("miroir:etat_avant_renommage");
    std::error_code ignore;
    fs::rename(temporaire, chemin, ignore);
}

std::vector<EtatMiroir> etats(app::Appli& appli) {
    std::map<std::string, EtatMiroir> par_org;
    const auto commun = chemin_donnees(appli, FICHIER_COMMUN);
    if (!commun) {
        return {};
    }
    if (auto etat = lire_etat(*commun)) {
        auto cle = etat->org;
        par_org.insert_or_assign(std::move(cle), std::move(*etat));
    }
    std::error_code erreur;
    fs::directory_iterator liste(commun->parent_path(), erreur);
    if (!erreur) {
        for (auto it = liste; it != fs::directory_iterator(); it.increment(erreur)) {
            if (erreur) {
                break;
            }
            const std::string nom = it->path().filename().string();
            if (!nom.starts_with(PREFIXE) || !nom.ends_with(SUFFIXE) || nom == FICHIER_A_BLANC) {
                continue;
            }
            if (auto etat = lire_etat(it->path())) {
                auto cle = etat->org;
                par_org.insert_or_assign(std::move(cle), std::move(*etat));
            }
        }
    }
    // Studio mode uploads its synced root itself, whether it is on or not.
    const auto studio = studio::lire_config(appli);
    const auto racine_studio =
        studio ? std::optional<std::string_view>(studio->racine) : std::nullopt;
    std::vector<EtatMiroir> resultat;
    resultat.reserve(par_org.size());
    for (auto& [org, etat] : par_org) {
        if (!org.empty() && !est_dans(etat.racine, racine_studio)) {
            resultat.push_back(std::move(etat));
        }
    }
    return resultat;
}

std::optional<EtatMiroir> etat_de_l_activite(app::Appli& appli, std::string_view org) {
    for (auto& etat : etats(appli)) {
        if (etat.org == org) {
            return std::move(etat);
        }
    }
    return std::nullopt;
}

void enregistrer_etat(app::Appli& appli, const EtatMiroir& etat) {
    if (const auto commun = chemin_donnees(appli, FICHIER_COMMUN)) {
        // A state that has not changed is not written again (a pass with nothing to do).
        if (const auto present = lire_etat(*commun);
            present && present->org == etat.org && !(*present == etat)) {
            ecrire_etat(*commun, etat);
        }
    }
    if (const auto propre = chemin_donnees(appli, fmt::format("miroir-{}.json", etat.org))) {
        // A file that is there but does not read as a state (damaged, or unreadable) is kept
        // aside before this save replaces it; while it cannot be, it is left as it is.
        const auto lecture = disque::lire_fichier(*propre);
        const bool abime =
            lecture.issue == disque::Lecture::Issue::illisible ||
            (lecture.issue == disque::Lecture::Issue::lu && !depuis_texte(lecture.octets));
        if (abime && !disque::garder_illisible(appli, *propre)) {
            return;
        }
        if (lecture.issue == disque::Lecture::Issue::lu) {
            if (const auto stocke = depuis_texte(lecture.octets); stocke && *stocke == etat) {
                return;
            }
        }
        ecrire_etat(*propre, etat);
    }
}

std::optional<EtatMiroir> modifier_etat(app::Appli& appli, std::string_view org,
                                        const std::function<void(EtatMiroir&)>& changer) {
    std::lock_guard verrou(appli.etat<VerrousActivites>().de(org));
    auto etat = etat_de_l_activite(appli, org);
    if (etat) {
        changer(*etat);
        enregistrer_etat(appli, *etat);
    }
    return etat;
}

EtatMiroir creer_ou_modifier_etat(app::Appli& appli, std::string_view org,
                                  const std::function<void(EtatMiroir&)>& changer) {
    std::lock_guard verrou(appli.etat<VerrousActivites>().de(org));
    auto etat = etat_de_l_activite(appli, org).value_or(EtatMiroir{});
    etat.org = std::string(org);
    changer(etat);
    enregistrer_etat(appli, etat);
    return etat;
}

void enregistrer_de_passe(app::Appli& appli, EtatMiroir& tenu) {
    std::lock_guard verrou(appli.etat<VerrousActivites>().de(tenu.org));
    EtatMiroir a_ecrire = tenu;
    // The pass and its jobs own the counters and lists; whether the mirror runs and on which
    // folder belong to the user, who may have changed them while the pass was running.
    if (const auto stocke = etat_de_l_activite(appli, tenu.org);
        stocke && (!stocke->actif || stocke->racine != tenu.racine)) {
        a_ecrire.actif = tenu.actif = stocke->actif;
        a_ecrire.racine = tenu.racine = stocke->racine;
    }
    enregistrer_etat(appli, a_ecrire);
}

} // namespace velk::miroir
