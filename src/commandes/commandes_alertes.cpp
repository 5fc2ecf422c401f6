// The panel's list of the recent notifications.

#include "alertes/alertes.hpp"
#include "commandes/commandes_interne.hpp"

namespace velk::commandes {

ReponseCommande nouvelles(Appel& appel) {
    return alertes::json_nouvelles(alertes::recentes(appel.app()));
}

} // namespace velk::commandes
