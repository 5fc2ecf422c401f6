#pragma once
// Where service projects and their files go on this computer: the path plan that openings and
// the download pass carry out. Pure: the disk is read only through the lookups given (and the
// emptiness test of known folders).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "etat/registre.hpp"
#include "ouvrir/descente.hpp"

namespace velk::descente {

// One service project to place.
struct ProjetADescendre {
    std::string id;
    std::string titre;
    std::optional<std::string> dossier; // the service folder that holds it
    // Where the tidying places it under the followed folder ("En cours" or "Sortis", then its
    // service folders), when the site's tree could be read: a new folder goes there.
    std::optional<std::vector<std::string>> place = std::nullopt;
    bool operator==(const ProjetADescendre&) const = default;
};

struct PlanDescente {
    std::vector<std::filesystem::path> dossiers_a_creer;
    std::vector<FichierADescendre> a_ecrire;
    std::vector<std::pair<std::filesystem::path, std::string>> projets_places; // folder, project
    std::vector<FichierADescendre> a_mettre_a_jour;
    std::vector<FichierADescendre> conflits; // destination: the side copy
    bool operator==(const PlanDescente&) const = default;
};

// Size and whole seconds since 1970 (0 before) of a file on disk.
struct EtatDisque {
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
};

struct Recherches {
    // The path's own metadata can be read (a final link is not followed).
    std::function<bool(const std::filesystem::path&)> existe;
    // The registry's record for exactly that path.
    std::function<std::optional<registre::Fiche>(const std::filesystem::path&)> fiche;
    // Size and modification time, links followed; nothing when unreadable.
    std::function<std::optional<EtatDisque>(const std::filesystem::path&)> disque;
};

// The lookups over the real disk and a registry snapshot.
Recherches recherches_reelles(registre::Instantane registre);

// Plans the projects under `racine`. `connus` maps folder texts to projects (folders outside the
// root that exist keep their project out of the plan); `presents` holds the service files
// already on disk somewhere in their project. A destination that exists is replaced only when
// the registry shows it unchanged since the program wrote an older version of the same file;
// changed locally, the service's version goes beside it, labelled `etiquette`.
PlanDescente planifier(const std::filesystem::path& racine,
                       const std::vector<ProjetADescendre>& projets, const ArbreDistant& arbre,
                       const registre::Projets& connus, const Recherches& recherches,
                       const std::unordered_set<std::string>& presents, std::string_view etiquette);

// The destination of a service file in its project folder: its folders, then every "/" piece
// of its name, each made a safe name.
std::filesystem::path destination_du_fichier(const std::filesystem::path& projet,
                                             const FichierDistant& fichier);

} // namespace velk::descente
