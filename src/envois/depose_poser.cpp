#include "envois/depose.hpp"

#include "envois/depose_interne.hpp"
#include "envois/depot.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/noms.hpp"
#include "etat/temps.hpp"
#include "socle/appel_essai.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "suivi/rangement_commun.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

namespace velk::depose {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t DUREE_REMIS = 604'800; // 7 days

socle::AppelEssai<const fs::path&>& seam() {
    static socle::AppelEssai<const fs::path&> appel;
    return appel;
}

Echec existe_deja(const fs::path& chemin) {
    return Echec(fmt::format("« {} » existe déjà", chemins::texte_de(chemin)));
}
Echec echec_systeme(const fs::path& chemin, const std::error_code& ec) {
    return Echec(fmt::format("« {} » : {}", chemins::texte_de(chemin), ec.message()));
}

// The entry itself, a link not followed: a dangling link still takes the name.
bool present(const fs::path& chemin) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(chemin, ec));
}

// Moves a dropped file to a free name; a file that appeared there since the caller looked is
// never replaced.
Resultat<void> deplacer(const fs::path& source, const fs::path& cible) {
    interne::avant_placement(cible);
    if (auto fait = plateforme::renommer_sans_remplacer(source, cible); !fait) {
        if (fait.error() == std::errc::file_exists) {
            return existe_deja(cible);
        }
        return echec_systeme(cible, fait.error());
    }
    return {};
}

struct Placement {
    const fs::path& dossier;
    const Enfants& enfants;
    Remises& remises;
    // Merging into a project on this computer: the drop's label, else nothing.
    std::optional<std::string_view> etiquette;
    std::size_t fichiers = 0;
    std::set<std::string_view> vus;
};

// A file whose place is taken, merged into a project: the dropped copy goes to the trash when
// the project holds its content, otherwise it takes the drop's dated name. True when it was
// placed.
Resultat<bool> fusionner_fichier(Placement& p, const PoseLue& pose, const fs::path& source,
                                 const fs::path& destination) {
    const auto empreinte_source = depot::empreinte_fichier(source);
    if (!empreinte_source) {
        return Echec(empreinte_source.error());
    }
    const auto empreinte_destination = depot::empreinte_fichier(destination);
    if (!empreinte_destination) {
        return Echec(empreinte_destination.error());
    }
    if (*empreinte_source == *empreinte_destination ||
        jumeau_dans_le_dossier(source, *empreinte_source, destination)) {
        // Already in the project: the copy is of no use. Should the trash refuse it, the copy
        // stays in the drop folder, which loses nothing.
        (void)rangement::vers_la_corbeille(source);
        return false;
    }
    // The name comes from another program: made safe like every name placed.
    const fs::path datee = destination.parent_path() /
                           fs::path(noms::chemin_sur(nom_de_depot(pose.nom, *p.etiquette)));
    if (present(datee)) {
        return existe_deja(datee);
    }
    if (auto fait = deplacer(source, datee); !fait) {
        return Echec(fait.error());
    }
    return true;
}

Resultat<void> placer(Placement& p, const PoseLue& pose, const fs::path& destination) {
    // A parent chain that loops back is placed once.
    if (!p.vus.insert(pose.identifiant).second) {
        return {};
    }
    const auto source = interne::contenu(p.dossier, pose);
    // A content that is a link, a pipe or a device is no content: it stays where it is, and so
    // does its pose.
    if (!pose.dossier && source && present(*source) &&
        !interne::contenu_regulier(p.dossier, pose)) {
        return {};
    }
    if (pose.dossier) {
        std::error_code ec;
        fs::create_directories(destination, ec);
        if (ec) {
            return echec_systeme(destination, ec);
        }
    } else if (source && present(*source)) {
        if (present(destination)) {
            if (!p.etiquette) {
                return existe_deja(destination);
            }
            auto place = fusionner_fichier(p, pose, *source, destination);
            if (!place) {
                return Echec(std::move(place.error()));
            }
            p.fichiers += *place ? 1 : 0;
        } else {
            if (const fs::path parent = destination.parent_path(); !parent.empty()) {
                std::error_code ec;
                fs::create_directories(parent, ec);
                if (ec) {
                    return Echec(ec.message());
                }
            }
            if (auto fait = deplacer(*source, destination); !fait) {
                return fait;
            }
            ++p.fichiers;
        }
    }
    if (const auto it = p.enfants.find(pose.identifiant); it != p.enfants.end()) {
        for (const auto& enfant : it->second) {
            if (auto fait = placer(p, enfant, destination / fs::path(noms::chemin_sur(enfant.nom)));
                !fait) {
                return fait;
            }
        }
    }
    Remis remis{destination.native(), std::nullopt, temps::maintenant()};
    if (!p.etiquette) {
        if (const auto it = p.remises.find(pose.identifiant); it != p.remises.end()) {
            remis.projet = it->second.projet;
        }
    }
    p.remises[pose.identifiant] = std::move(remis);
    if (source) {
        std::error_code ec;
        fs::path fichier_pose = *source;
        fichier_pose += ".json";
        fs::remove(fichier_pose, ec);
    }
    return {};
}

} // namespace

void interne::avant_placement(const fs::path& cible) {
    seam().appeler(cible);
}

Resultat<void> poser(const fs::path& dossier, const PoseLue& pose, const fs::path& destination,
                     const Enfants& enfants, Remises& remises) {
    Placement p{dossier, enfants, remises, std::nullopt, 0, {}};
    return placer(p, pose, destination);
}

Resultat<std::size_t> poser_sans_ecraser(const fs::path& dossier, const PoseLue& pose,
                                         const fs::path& destination, const Enfants& enfants,
                                         Remises& remises, std::string_view etiquette) {
    Placement p{dossier, enfants, remises, etiquette, 0, {}};
    if (auto fait = placer(p, pose, destination); !fait) {
        return Echec(std::move(fait.error()));
    }
    return p.fichiers;
}

bool jumeau_dans_le_dossier(const fs::path& source, std::string_view empreinte,
                            const fs::path& destination) {
    std::error_code ec;
    const auto taille = fs::file_size(source, ec);
    if (ec) {
        return false;
    }
    const fs::path parent = destination.parent_path();
    if (parent.empty()) {
        return false;
    }
    fs::directory_iterator it(parent, ec);
    if (ec) {
        return false;
    }
    for (const fs::directory_iterator fin; it != fin; it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::path& chemin = it->path();
        std::error_code ec_entree;
        // Regular files only (links followed): hashing a pipe would never end.
        if (chemins::meme_chemin(chemin, destination) || !it->is_regular_file(ec_entree) ||
            it->file_size(ec_entree) != taille || ec_entree) {
            continue;
        }
        if (const auto autre = depot::empreinte_fichier(chemin); autre && *autre == empreinte) {
            return true;
        }
    }
    return false;
}

std::string nom_de_depot(std::string_view nom, std::string_view etiquette) {
    const std::size_t point = nom.rfind('.');
    if (point != std::string_view::npos && point != 0 && point + 1 < nom.size() &&
        nom.find(' ', point) == std::string_view::npos) {
        return fmt::format("{} (dépôt {}).{}", nom.substr(0, point), etiquette,
                           nom.substr(point + 1));
    }
    return fmt::format("{} (dépôt {})", nom, etiquette);
}

std::expected<void, std::error_code> ecrire_remis(const fs::path& dossier, Remises& remises) {
    const std::uint64_t maintenant = temps::maintenant();
    const std::uint64_t limite = maintenant >= DUREE_REMIS ? maintenant - DUREE_REMIS : 0;
    std::erase_if(remises, [limite](const auto& entree) { return entree.second.quand <= limite; });
    auto objet = nlohmann::ordered_json::object();
    for (const auto& [identifiant, remis] : remises) {
        nlohmann::ordered_json valeur;
        // The place keeps its bytes (escapes undone by `lire_remis`): it is found again by them.
        valeur["chemin"] = chemins::texte_fidele(remis.chemin);
        valeur["projet"] = remis.projet ? nlohmann::ordered_json(*remis.projet) : nullptr;
        valeur["quand"] = remis.quand;
        objet[identifiant] = std::move(valeur);
    }
    // The extension reads this file: a crash must leave the old one or the new one, whole.
    return disque::ecrire_atomique(
        dossier / fs::path(FICHIER_REMIS),
        objet.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void avant_placement_pour_essai(std::function<void(const fs::path&)> appel) {
    seam().poser(std::move(appel));
}

} // namespace velk::depose
