// Replies of the upload routes, and the attachment of a stored file to its project.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "envois/envois.hpp"
#include "envois/envois_interne.hpp"
#include "envois/envois_reponses.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "socle/runtime.hpp"
#include "veille/importation_etat.hpp"

namespace velk::envois {

namespace asio = boost::asio;
using nlohmann::json;

namespace interne {

// Turns HTTP outcomes into either a value or an EchecEnvoi, whose kind tells the worker's cycle
// whether to try again, give up or wait. A request that got no reply goes through sans_reponse. A
// reply is sorted by status, with retry_after passing the server's delay on to depot::delai_503.
// Once the bytes are stored, rattacher registers them with the project, then writes the file's
// identifier into the queue entry under the queue's lock. The finished event that cycle emits
// reads the identifier from there, so this step has to end before the entry is marked done.
std::optional<std::string_view> retry_after(const socle::http::Reponse& reponse) {
    const auto valeur = reponse.entetes.valeur("retry-after");
    if (!valeur) {
        return std::nullopt;
    }
    for (const char c : *valeur) {
        // Tab and 0x20 to 0x7E pass. One byte outside that range, such as 0x7F or the 0xC3 that
        // starts a UTF-8 "é", makes the whole header count as absent.
        const auto o = static_cast<unsigned char>(c);
        if (o != '\t' && (o < 0x20 || o > 0x7E)) {
            return std::nullopt;
        }
    }
    return valeur;
}

EchecEnvoi sans_reponse(app::Appli& appli, const socle::http::ErreurHttp& erreur) {
    return EchecEnvoi::a_reprendre(reseau::noter(appli, erreur));
}

} // namespace interne

std::string type_mime(const std::filesystem::path& chemin) {
    constexpr std::string_view DEFAUT = "application/octet-stream";
    // filename() returns a temporary, so the name is copied here; a reference to its native()
    // string would dangle after this line.
    const auto nom = chemin.filename().native();
    const auto point = nom.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".wav" gets the default, while
    // "prise.2.WAV" is cut at its last dot and ends up as "wav".
    if (point == std::string::npos || point == 0) {
        return std::string(DEFAUT);
    }
    std::string extension = nom.substr(point + 1);
    if (chemins::texte_de(extension) != extension) {
        return std::string(DEFAUT); // not valid Unicode
    }
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which bytes above 0x7F would be where char is signed.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<std::string_view, std::string_view> TABLE[] = {
        {"wav", "audio/wav"},   {"aif", "audio/aiff"},  {"aiff", "audio/aiff"},
        {"aifc", "audio/aiff"}, {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},
        {"alac", "audio/mp4"},  {"aac", "audio/aac"},   {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},   {"opus", "audio/opus"}, {"flac", "audio/flac"},
        {"caf", "audio/x-caf"},
    };
    for (const auto& [ext, type] : TABLE) {
        if (extension == ext) {
            return std::string(type);
        }
    }
    return std::string(DEFAUT);
}

// The detail of the error goes to the journal only; callers put the returned sentence in the
// message of an EchecEnvoi. The description must come without a final full stop, since one is
// added.
std::string noter_echec(app::Appli& appli, std::string_view description, std::string_view erreur) {
    journal::noter(appli, fmt::format("envoi : {} : {}", description, erreur));
    return fmt::format("{}.", description);
}

std::string reponse_illisible(app::Appli& appli, std::string_view erreur) {
    return noter_echec(appli, "Réponse illisible", erreur);
}

// The strings and the body are taken by value because the coroutine outlives the call expression
// while suspended; appli is a reference and must stay alive until the end.
asio::awaitable<IssueEnvoi<json>> lire_reponse(app::Appli& appli, std::string adresse,
                                               std::string jeton, json corps) {
    socle::http::Requete requete;
    requete.methode = "POST";
    requete.adresse = std::move(adresse);
    requete.entetes.ajouter("Authorization", "Bearer " + jeton);
    requete.entetes.ajouter("Content-Type", "application/json");
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw out of the coroutine.
    requete.corps = corps.dump(-1, ' ', false, json::error_handler_t::replace);
    const auto issue = co_await main::client_http().envoyer(std::move(requete));
    // Comes before the test on issue so that the network state hears of successes and failures
    // alike.
    reseau::constater(appli, issue);
    if (!issue) {
        co_return std::unexpected(interne::sans_reponse(appli, issue.error()));
    }
    // Handled ahead of the switch because a wait does not use up one of the entry's tries in
    // cycle, unlike a_reprendre. The dereference relies on delai_503 giving a value for 503 even
    // when retry_after gives none.
    if (issue->statut == 503) {
        co_return std::unexpected(
            EchecEnvoi::attendre(*depot::delai_503(503, interne::retry_after(*issue))));
    }
    if (issue->reussie()) {
        try {
            // The throwing parse makes a successful status with an empty or malformed body a
            // failure to retry, since callers need the JSON value.
            co_return json::parse(issue->corps);
        } catch (const json::exception& e) {
            co_return std::unexpected(EchecEnvoi::a_reprendre(reponse_illisible(appli, e.what())));
        }
    }
    const auto resume = depot::resume_reponse(issue->corps);
    // The choice of kind matters: abandon puts the entry in echec at once, whereas a_reprendre
    // sends it back to the queue until its third failed try.
    switch (issue->statut) {
    case 400:
        co_return std::unexpected(
            EchecEnvoi::abandon(fmt::format("Dépôt refusé par le site. {}", resume)));
    // Nothing is renewed here; a further try asks session_valide for a session at the start of its
    // cycle.
    case 401:
        co_return std::unexpected(
            EchecEnvoi::a_reprendre("Session expirée, renouvelée, l'envoi reprend."));
    case 403:
        co_return std::unexpected(
            EchecEnvoi::abandon("Projet interdit. Reconnecte-toi dans la fenêtre VELK."));
    case 413:
        co_return std::unexpected(
            EchecEnvoi::abandon(fmt::format("Espace de stockage plein. {}", resume)));
    default:
        co_return std::unexpected(EchecEnvoi::a_reprendre(fmt::format(
            "Le site a répondu {}. {}", miroir::statut_lisible(issue->statut), resume)));
    }
}

// A reply that is not an object, a missing key and a value that is not text end in the same
// failure. An empty string counts as found and is returned.
IssueEnvoi<std::string> champ_texte(const json& reponse, std::string_view cle) {
    if (reponse.is_object()) {
        const auto it = reponse.find(cle);
        if (it != reponse.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return std::unexpected(
        EchecEnvoi::a_reprendre(fmt::format("Le site n'a pas renvoyé « {} ».", cle)));
}

// Called by tenter once the object is stored. The entry received is a copy, so changes meant to
// last have to be made in the queue itself.
asio::awaitable<IssueEnvoi<void>> rattacher(app::Appli& appli, Tache tache,
                                            session::Session session, std::string cle,
                                            std::string chemin_stockage, std::uint64_t taille) {
    socle::http::Requete requete;
    requete.methode = "POST";
    requete.adresse = config::adresse_rest(appli, session.reference) + "/rpc/register_file";
    requete.entetes.ajouter("apikey", std::move(cle));
    requete.entetes.ajouter("Authorization", "Bearer " + session.jeton);
    requete.entetes.ajouter("Content-Type", "application/json");
    // Folder and fingerprint are sent as explicit nulls when the entry has none, so the call
    // carries the same eight parameters each time.
    const json fiche = {
        {"p_project", tache.projet},
        {"p_name", tache.nom},
        {"p_kind", "audio"},
        {"p_path", chemin_stockage},
        {"p_size", taille},
        {"p_provider", "r2"},
        {"p_folder", tache.dossier_id ? json(*tache.dossier_id) : json(nullptr)},
        {"p_empreinte", tache.empreinte ? json(*tache.empreinte) : json(nullptr)},
    };
    requete.corps = fiche.dump(-1, ' ', false, json::error_handler_t::replace);
    const auto issue = co_await main::client_http().envoyer(std::move(requete));
    reseau::constater(appli, issue);
    if (!issue) {
        co_return std::unexpected(interne::sans_reponse(appli, issue.error()));
    }
    // The stored path is not kept in the entry on this failure, so a retry runs tenter again from
    // its first step, sending included.
    if (!issue->reussie()) {
        co_return std::unexpected(EchecEnvoi::a_reprendre(fmt::format(
            "Le fichier est arrivé mais n'a pas pu être rattaché au projet ({}). {}",
            miroir::statut_lisible(issue->statut), depot::resume_reponse(issue->corps))));
    }
    // Only an object names the file: an array, another value or a body that is not JSON leave
    // the identifier empty.
    const json reponse = json::parse(issue->corps, nullptr, false);
    // A missing identifier is not a failure: the function still succeeds, but the entry gets
    // neither fichier_id nor chemin_r2 and no import is noted.
    const std::string fichier_id = velk::json::texte(reponse, "id").value_or("");
    journal::noter(appli, fmt::format("« {} » enregistré : {} (fichier {})", tache.nom,
                                      chemin_stockage, fichier_id));
    if (!fichier_id.empty()) {
        {
            // The inner block frees the mutex before the co_await below; held across a suspension,
            // it would block the queue and might be unlocked from another thread. The entry is
            // looked up by id because it may have left the queue during the upload, in which case
            // nothing is written.
            auto& file = appli.etat<File>();
            std::lock_guard verrou(file.verrou);
            auto it = std::find_if(file.taches.begin(), file.taches.end(),
                                   [&](const Tache& t) { return t.id == tache.id; });
            if (it != file.taches.end()) {
                it->fichier_id = fichier_id;
                it->chemin_r2 = chemin_stockage;
            }
        }
        // After the queue lock: a later reading of the same folder marks this content as sent.
        // Its full fingerprint is what says so: read now, the send having checked that the
        // file stayed as it was measured.
        if (tache.empreinte) {
            // Reading the whole file is handed to socle::bloquant to keep it off the coroutine's
            // own thread. The closure owns a copy of the path. A file that cannot be read gives
            // nullopt, and the import is still noted, without the full fingerprint.
            auto calcul = socle::bloquant([chemin = tache.chemin] {
                auto contenu = depot::empreinte_fichier(chemin);
                return contenu ? std::optional(std::move(*contenu)) : std::nullopt;
            });
            auto contenu = co_await std::move(calcul);
            importation::noter_import(appli, *tache.empreinte, fichier_id, std::move(contenu));
        }
    }
    co_return IssueEnvoi<void>();
}

} // namespace velk::envois
