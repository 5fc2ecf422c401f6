// Whether a file is whole the content sent from here under its quick fingerprint.

#include "veille/importation.hpp"

#include <mutex>

#include "envois/depot.hpp"
#include "noyau/appli.hpp"

namespace velk::importation {

bool deja_importe(app::Appli& appli, std::string_view empreinte,
                  const std::filesystem::path& chemin) {
    std::optional<std::string> contenu;
    {
        auto& etat = appli.etat<Importation>();
        std::lock_guard verrou(etat.verrou_imports);
        const auto it = etat.imports.find(std::string(empreinte));
        if (it == etat.imports.end()) {
            return false;
        }
        contenu = it->second.contenu;
    }
    if (!contenu) {
        return false; // recorded before full fingerprints were kept: nothing proves it
    }
    const auto lu = depot::empreinte_fichier(chemin);
    return lu && *lu == *contenu;
}

} // namespace velk::importation
