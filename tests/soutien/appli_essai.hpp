#pragma once
// An application over the headless shell and a fresh temporary data folder, in one line:
//
//     soutien::AppliEssai essai;
//     journal::noter(essai.appli, "...");
//     essai.coquille.notifications();

#include <string>
#include <vector>

#include "noyau/appli.hpp"
#include "plateforme/essai/coquille_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::soutien {

struct OptionsAppliEssai {
    // This launch's argument list, the program path first.
    std::vector<std::string> arguments{"velk-bureau"};
    plateforme::essai::OptionsEssai coquille;
    app::Reglages reglages = reglages_essai();

    // The built-in settings, without the authority that the test support itself names in
    // VELK_CA: that one is no setting of a launch, and the journal says nothing of it.
    static app::Reglages reglages_essai() {
        auto r = app::Reglages::depuis_construction();
        r.autorite_supplementaire.clear();
        return r;
    }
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
