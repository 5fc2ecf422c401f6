// The panel's storage box: the saver's state, built on the blocking pool, and its settings.

#include "commandes/commandes_interne.hpp"

#include "bibliotheque/stockage.hpp"
#include "bibliotheque/stockage_passe.hpp"
#include "etat/journal.hpp"
#include "socle/runtime.hpp"

namespace velk::commandes {

namespace asio = boost::asio;

asio::awaitable<ReponseCommande> stockage_etat(Appel appel) {
    app::Appli* appli = appel.appli;
    // A job that throws comes back here as the exception, which the dispatcher answers with its
    // text (and its panic line in the journal).
    auto construire = [appli] { return json_reponse(stockage::etat(*appli)); };
    auto texte = co_await socle::bloquant(std::move(construire));
    co_return texte;
}

asio::awaitable<ReponseCommande> stockage_passer(Appel appel) {
    // The row refuses the site's window before the body runs; the pass writes its own lines.
    const stockage::Bilan bilan = co_await stockage::passer(appel.app(), true);
    nlohmann::json reponse = {{"projets", bilan.projets}, {"octets", bilan.octets}};
    co_return reponse.dump();
}

Resultat<void> controler_reglages(const nlohmann::json& valeur) {
    if (auto lu = stockage::reglages_de(valeur); !lu) {
        return Echec(std::move(lu.error()));
    }
    return {};
}

ReponseCommande stockage_regler(Appel& appel) {
    // The argument passed its check before the window was looked at.
    auto lu = stockage::reglages_de(appel.valeur("reglages"));
    if (!lu) {
        return std::unexpected(std::move(lu.error()));
    }
    const auto reglages = stockage::borner(*lu);
    if (auto ecrit = stockage::ecrire_reglages(appel.app(), reglages); !ecrit) {
        return std::unexpected(std::move(ecrit.error()));
    }
    journal::noter(appel.app(), "stockage : réglages " + stockage::texte_reglages(reglages));
    nlohmann::ordered_json reponse;
    reponse["actif"] = reglages.actif;
    reponse["delai_jours"] = reglages.delai_jours;
    reponse["limite_go"] = reglages.limite_go;
    reponse["derniers"] = reglages.derniers;
    return reponse.dump();
}

} // namespace velk::commandes
