// The bridge's route table, and the bodies of its version, upload-queue and render routes.

#include <utility>

#include "envois/envois.hpp"
#include "noyau/appli.hpp"
#include "noyau/crochets_barre.hpp"
#include "pont/pont.hpp"
#include "pont/pont_interne.hpp"
#include "pont/pont_ouvrir.hpp"

namespace velk::pont {

namespace {

using nlohmann::json;
using plateforme::ReponseSchema;
using plateforme::RequeteSchema;

// The bridge's own protocol number, which the site reads to know what the program serves.
constexpr int PROTOCOLE_PONT = 10;

// Both the program version and the bridge protocol number are given, so that the site can test the
// protocol without deducing it from the version.
boost::asio::awaitable<ReponseSchema> version(app::Appli& appli, RequeteSchema, std::string) {
    co_return repondre(appli, 200,
                       json{{"application", appli.reglages().version}, {"pont", PROTOCOLE_PONT}},
                       true);
}

// The snapshot arrives as JSON text and is parsed again so that repondre can send it with the
// usual headers. Parsing is told not to throw: bad text gives a discarded value, answered with a
// bare 500.
boost::asio::awaitable<ReponseSchema> file_envois(app::Appli& appli, RequeteSchema, std::string) {
    const auto instantane =
        envois::instantane(envois::toutes_les_taches(appli), envois::SUSPENDUS.load());
    auto valeur = json::parse(instantane, nullptr, false);
    if (valeur.is_discarded()) {
        co_return ReponseSchema{500, {}, {}};
    }
    co_return repondre(appli, 200, valeur, true);
}

// Shared by pause and reprise. The flag is changed first, then the tray text is refreshed from it.
// The reply repeats the state that was asked for, not the flag read again, so it can differ from
// the tray when two requests cross.
ReponseSchema suspendre(app::Appli& appli, bool suspendu) {
    envois::suspendre(appli, suspendu);
    // The tray reads the flag as it now stands: a resume racing this pause wins if it came last.
    (void)main::TEXTE_PAUSE(appli).appeler(envois::SUSPENDUS.load());
    return repondre(appli, 200, json{{"suspendu", suspendu}}, true);
}

boost::asio::awaitable<ReponseSchema> pause(app::Appli& appli, RequeteSchema, std::string) {
    co_return suspendre(appli, true);
}

boost::asio::awaitable<ReponseSchema> reprise(app::Appli& appli, RequeteSchema, std::string) {
    co_return suspendre(appli, false);
}

// `tache` is the identifier taken from the path, whose shape trouver has already checked. A task
// that can no longer be retried gives a 404 with its own sentence, distinct from the one for an
// unknown path.
boost::asio::awaitable<ReponseSchema> reessayer(app::Appli& appli, RequeteSchema,
                                                std::string tache) {
    if (!envois::reessayer(appli, tache)) {
        co_return refuser(appli, 404, "Cet envoi n'est plus dans la file.", true);
    }
    co_return repondre(appli, 200, json{{"etat", "attente"}, {"id", tache}}, true);
}

// Serves both the GET and the POST rows of "rendus". Keeping these rows lets the site receive this
// explanation instead of the unknown-route sentence.
boost::asio::awaitable<ReponseSchema> rendus(app::Appli& appli, RequeteSchema, std::string) {
    co_return refuser(appli, 404, "Les rendus automatiques sont mis de côté.", true);
}

} // namespace

// The table is built on the first call and not changed afterwards, so the row pointers that
// trouver returns stay valid. Each row has at most one PLACE_IDENTIFIANT, and trouver keeps a
// single identifier: with two in a row, the first would be lost. A path open to both methods needs
// two rows, as "reglages" has. traiter consults the table after the origin check, so the bodies do
// not repeat it.
std::span<const Route> routes() {
    static const std::vector<Route> table = {
        {Methode::get, {"version"}, &version},
        {Methode::get, {"activites"}, &route_activites},
        {Methode::get, {"etat", PLACE_IDENTIFIANT}, &route_etat_projet},
        {Methode::get, {"envois"}, &file_envois},
        {Methode::get, {"reglages"}, &route_reglages},
        {Methode::get, {"maj"}, &route_maj},
        {Methode::get, {"en-attente"}, &route_en_attente},
        {Methode::get, {"logiciels"}, &route_logiciels},
        {Methode::post, {"envois", "pause"}, &pause},
        {Methode::post, {"envois", "reprise"}, &reprise},
        {Methode::post, {"envois", "reessayer", PLACE_IDENTIFIANT}, &reessayer},
        {Methode::post, {"reglages"}, &route_ecrire_reglages},
        {Methode::post, {"maj", "installer"}, &route_installer_maj},
        {Methode::post, {"en-attente", PLACE_IDENTIFIANT}, &route_relancer_en_attente},
        {Methode::post, {"choisir-dossier"}, &route_choisir_dossier},
        {Methode::post, {"importer", PLACE_IDENTIFIANT}, &route_importer},
        {Methode::post, {"depots", PLACE_IDENTIFIANT, "envoyer"}, &route_envoyer_depot},
        {Methode::get, {"finder", PLACE_IDENTIFIANT}, &route_finder},
        {Methode::get, {"rendus"}, &rendus},
        {Methode::post, {"rendus", PLACE_IDENTIFIANT}, &rendus},
        {Methode::post, {"ouvrir", PLACE_IDENTIFIANT}, &route_ouvrir_fichier},
        {Methode::post, {"ouvrir-projet", PLACE_IDENTIFIANT}, &route_ouvrir_projet},
        {Methode::post, {"creer-projet-ableton", PLACE_IDENTIFIANT}, &route_creer_projet_ableton},
        {Methode::post, {"creer-projet", PLACE_IDENTIFIANT}, &route_creer_projet},
        {Methode::get, {"live", "set", PLACE_IDENTIFIANT}, &route_set_live},
        {Methode::post, {"live", "commande"}, &route_commande_live},
        {Methode::post, {"navigateur"}, &ouvrir_navigateur},
    };
    return table;
}

} // namespace velk::pont
