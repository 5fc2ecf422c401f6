// POST /navigateur: a video the site's own player will not play (it already plays it) goes to
// the system's browser; nothing else may leave that way.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "pont/navigation.hpp"
#include "pont/pont.hpp"
#include "pont/pont_interne.hpp"

namespace velk::pont {

Resultat<std::string> lire_navigation(app::Appli& appli, std::string_view corps) {
    const auto valeur = nlohmann::json::parse(corps, nullptr, false);
    if (valeur.is_discarded()) {
        return Echec("Corps illisible : un objet JSON est attendu.");
    }
    const auto url = valeur.is_object() ? valeur.find("url") : valeur.end();
    if (url == valeur.end() || !url->is_string()) {
        return Echec("url : l'adresse d'une vidéo YouTube.");
    }
    const auto lue = boost::urls::parse_uri(url->get_ref<const std::string&>());
    if (!lue) {
        return Echec("url : l'adresse d'une vidéo YouTube.");
    }
    // Scheme and host in lower case; the rest as sent: a full normalisation would decode "%26"
    // into "&" in the query and change what the address asks for.
    boost::urls::url adresse(*lue);
    adresse.normalize_scheme();
    adresse.normalize_authority();
    std::string texte(adresse.buffer());
    if (!main::video_de_lien(main::reglages_navigation(appli), texte)) {
        return Echec("Seule une vidéo YouTube peut partir dans le navigateur.");
    }
    return texte;
}

boost::asio::awaitable<plateforme::ReponseSchema>
ouvrir_navigateur(app::Appli& appli, plateforme::RequeteSchema requete, std::string) {
    auto url = lire_navigation(appli, requete.corps);
    if (!url) {
        co_return refuser(appli, 400, url.error(), true);
    }
    journal::noter(appli,
                   fmt::format("navigation : {} part dans le navigateur (le lecteur du site la "
                               "joue déjà)",
                               main::adresse_pour_journal(*url)));
    const auto ouvert = appli.coquille().ouvrir_adresse(*url);
    if (!ouvert) {
        co_return refuser(
            appli, 500,
            fmt::format("Le navigateur n'a pas pu s'ouvrir : {}", ouvert.error().message), true);
    }
    co_return repondre(appli, 204, std::nullopt, true);
}

} // namespace velk::pont
