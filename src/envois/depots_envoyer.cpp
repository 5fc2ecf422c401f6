// A remembered deposit sent by the site to the project the user chose.

#include "envois/depots.hpp"

#include <algorithm>
#include <utility>

#include "envois/envois.hpp"

namespace velk::depots {

Resultat<std::uint64_t> envoyer(app::Appli& appli, std::string_view depot, std::string projet,
                                std::string titre) {
    std::vector<std::filesystem::path> fichiers;
    {
        auto& liste = EN_ATTENTE();
        std::lock_guard verrou(liste.verrou);
        const auto trouve =
            std::find_if(liste.depots.begin(), liste.depots.end(),
                         [depot](const DepotEnAttente& d) { return d.id == depot; });
        if (trouve == liste.depots.end()) {
            return Echec(std::string(DEPOT_INCONNU));
        }
        fichiers = std::move(trouve->fichiers);
        liste.depots.erase(trouve);
    }
    // The queue's lock is taken only now, with the list's lock released.
    return envois::ajouter(appli, fichiers, std::move(projet), std::move(titre));
}

} // namespace velk::depots
