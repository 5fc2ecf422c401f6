// POST /creer-projet-ableton/{projet} and POST /creer-projet/{projet}: a project of the site made
// here from a template; the creation's answer goes back to the site as it is.

#include <nlohmann/json.hpp>

#include "etat/json.hpp"
#include "miroir/rest.hpp"
#include "pont/pont.hpp"
#include "pont/pont_ouvrir.hpp"

namespace velk::pont {

namespace asio = boost::asio;

namespace {

// Caps the title and the template name that lire_creation takes from the body; the software's name
// is passed on at its full length.
constexpr std::size_t LONGUEUR_CHAMP = 200;

} // namespace

// Never refuses: an unreadable body gives a request with empty fields, and a missing field becomes
// empty text, so what to do with an empty value is left to creer_projet.
DemandeCreation lire_creation(std::string_view corps) {
    const auto valeur = json::lire_souple(corps);
    if (valeur.is_discarded()) {
        return {};
    }
    return {
        miroir::premiers_caracteres(json::texte(valeur, "titre").value_or(""), LONGUEUR_CHAMP),
        json::texte(valeur, "logiciel").value_or(""),
        miroir::premiers_caracteres(json::texte(valeur, "modele").value_or(""), LONGUEUR_CHAMP)};
}

// Shared by both creation routes. A failure keeps its code and message in the JSON body instead of
// going through refuser, so the site can tell one cause from another.
plateforme::ReponseSchema
reponse_creation(const app::Appli& appli,
                 const std::expected<ouvrir::ReponseCreation, ouvrir::EchecCreation>& issue) {
    if (!issue) {
        // The range is tested on the error's own value, before the cast to int: 409 stays 409,
        // while 0 or 1000 becomes 500.
        const int statut = issue.error().statut >= 100 && issue.error().statut <= 999
                               ? static_cast<int>(issue.error().statut)
                               : 500;
        return repondre(
            appli, statut,
            nlohmann::json{{"code", issue.error().code}, {"erreur", issue.error().message}}, true);
    }
    // json_creation gives text and repondre takes a JSON value, hence the parse; text that isn't
    // valid JSON would throw here.
    return repondre(appli, 200, nlohmann::json::parse(ouvrir::json_creation(*issue)), true);
}

asio::awaitable<plateforme::ReponseSchema>
route_creer_projet_ableton(app::Appli& appli, plateforme::RequeteSchema requete,
                           std::string projet) {
    auto lu = lire_titre(requete.corps, false);
    if (!lu) {
        co_return refuser(appli, 400, lu.error(), true);
    }
    // The software is fixed and the template left empty, so this route reads only a title from the
    // body. The title is moved out of lu, which must not be read for it afterwards.
    auto creation =
        ouvrir::creer_projet(appli, std::move(projet), std::move(lu->titre), "Ableton Live", "");
    const auto issue = co_await std::move(creation);
    co_return reponse_creation(appli, issue);
}

asio::awaitable<plateforme::ReponseSchema>
route_creer_projet(app::Appli& appli, plateforme::RequeteSchema requete, std::string projet) {
    auto demande = lire_creation(requete.corps);
    auto creation = ouvrir::creer_projet(appli, std::move(projet), std::move(demande.titre),
                                         std::move(demande.logiciel), std::move(demande.modele));
    const auto issue = co_await std::move(creation);
    co_return reponse_creation(appli, issue);
}

} // namespace velk::pont
