#pragma once
// Seam for tests: while a Remplacements is installed, the system functions of the platform layer
// that it fills answer from it instead of the system. Production code never installs one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plateforme/corbeille.hpp"
#include "plateforme/processus.hpp"
#include "plateforme/veilleur.hpp"

namespace velk::plateforme {

struct Remplacements {
    std::function<bool(const std::filesystem::path&)> ouvert_en_ecriture;
    std::function<std::vector<Processus>()> lister_processus;
    std::function<std::expected<SortieCommande, std::error_code>(const Commande&)>
        executer_commande;
    std::function<std::expected<int, std::error_code>(const std::string&,
                                                      const std::vector<std::string>&)>
        lancer_programme;
    std::function<std::uint64_t(const std::filesystem::path&)> espace_libre;
    std::function<bool(const std::filesystem::path&)> seulement_en_ligne;
    std::function<bool(const std::filesystem::path&)> rendre_au_nuage;
    FabriqueVeilleur creer_veilleur;
    std::shared_ptr<Corbeille> corbeille;
    std::function<std::optional<std::filesystem::path>(std::string_view)>
        application_pour_extension;
    std::function<std::optional<std::vector<std::string>>()> noms_de_processus;
    std::function<std::vector<std::filesystem::path>()> fichiers_ouverts_ailleurs;
    // Whether the program may write in a folder (the updater's test of its own folder).
    std::function<bool(const std::filesystem::path&)> dossier_inscriptible;
    // An error `examiner_entree` gives for that path instead of asking the system (nothing: the
    // system answers). Root examines everything, so a refusal is only seen through this.
    std::function<std::optional<std::error_code>(const std::filesystem::path&)> refus_examen;
};

// The installed replacements, or nothing.
std::shared_ptr<const Remplacements> remplacements_actifs();

// Installs replacements for its lifetime, and puts back what was there before.
class PoseRemplacements {
public:
    explicit PoseRemplacements(Remplacements remplacements);
    ~PoseRemplacements();
    PoseRemplacements(const PoseRemplacements&) = delete;
    PoseRemplacements& operator=(const PoseRemplacements&) = delete;

private:
    std::shared_ptr<const Remplacements> precedents_;
};

} // namespace velk::plateforme
