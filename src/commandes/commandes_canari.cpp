// The sentence of the last disk and service comparison, for the panel's "Contrôle de la nuit".

#include "commandes/commandes_interne.hpp"
#include "suivi/canari.hpp"

namespace velk::commandes {

ReponseCommande canari_phrase(Appel& appel) {
    const auto bilan = canari::lire_bilan(appel.app());
    if (!bilan) {
        return std::string(NUL);
    }
    return json_reponse(canari::pas_pu_se_faire(*bilan));
}

} // namespace velk::commandes
