/*
 * Builds the headless shell from the launch options, then the application on top of it, and only
 * then notes the settings overrides and wires up the finished application.
 */
#include "soutien/appli_essai.hpp"

#include "app/brancher.hpp"
#include "etat/journal.hpp"

namespace velk::soutien {

namespace {

plateforme::ReglagesCoquille reglages_coquille(const OptionsAppliEssai& options) {
    plateforme::ReglagesCoquille r;
    r.arguments = options.arguments;
    return r;
}

} // namespace

// `arguments` is copied for the shell, not moved, because `appli` reads it afterwards.
AppliEssai::AppliEssai(OptionsAppliEssai options)
    : coquille(reglages_coquille(options), std::move(options.coquille)),
      appli(coquille, dossier.chemin(), std::move(options.reglages), options.arguments) {
    journal::noter_substitutions(appli);
    // As at the program's entry.
    main::brancher(appli);
}

std::string AppliEssai::journal() const {
    return DossierTemporaire::lire(dossier / "journal.txt");
}

} // namespace velk::soutien
