#pragma once
// An application over the headless shell and a fresh temporary data folder, in one line:
//
//     soutien::AppliEssai essai;
//     journal::noter(essai.appli, "...");
//     essai.coquille.notifications();

#include <string>
#include <vector>

#include "app/appli.hpp"
#include "plateforme/essai/coquille_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::soutien {

struct OptionsAppliEssai {
    // This launch's argument list, the program path first.
    std::vector<std::string> arguments{"velk-bureau"};
    plateforme::essai::OptionsEssai coquille;
    app::Reglages reglages = app::Reglages::depuis_construction();
};

class AppliEssai {
public:
    explicit AppliEssai(OptionsAppliEssai options = {});
    AppliEssai(const AppliEssai&) = delete;
    AppliEssai& operator=(const AppliEssai&) = delete;

    operator app::Appli&() { return appli; }
    // The data folder (it exists).
    const std::filesystem::path& donnees() const { return dossier.chemin(); }
    // journal.txt as it stands.
    std::string journal() const;

    // Declared in this order: the shell outlives the application, the folder outlives both.
    DossierTemporaire dossier;
    plateforme::essai::CoquilleEssai coquille;
    app::Appli appli;
};

} // namespace velk::soutien
