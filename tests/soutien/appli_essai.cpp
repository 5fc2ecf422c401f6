#include "soutien/appli_essai.hpp"

#include "bibliotheque/brancher_bibliotheque.hpp"
#include "etat/journal.hpp"
#include "miroir/brancher_miroir.hpp"

namespace velk::soutien {

namespace {

plateforme::ReglagesCoquille reglages_coquille(const OptionsAppliEssai& options) {
    plateforme::ReglagesCoquille r;
    r.arguments = options.arguments;
    return r;
}

} // namespace

AppliEssai::AppliEssai(OptionsAppliEssai options)
    : coquille(reglages_coquille(options), std::move(options.coquille)),
      appli(coquille, dossier.chemin(), std::move(options.reglages), options.arguments) {
    journal::noter_substitutions(appli);
    // As at the program's entry.
    main::brancher_bibliotheque(appli);
    main::brancher_miroir(appli);
}

std::string AppliEssai::journal() const {
    return DossierTemporaire::lire(dossier / "journal.txt");
}

} // namespace velk::soutien
