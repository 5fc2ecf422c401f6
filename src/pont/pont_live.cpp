// The two playback routes: the site loads one of its sets for the Live link, and sends
// transport orders to the Live session the program follows.

#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "live/ableton.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "pont/pont.hpp"
#include "pont/pont_interne.hpp"
#include "rendus/rendu.hpp"
#include "service/dossier.hpp"

namespace velk::pont {

namespace {

using Json = nlohmann::json;
using plateforme::ReponseSchema;
using plateforme::RequeteSchema;

// Loads one of the site's sets for the Live link and passes transport orders on to it. A set load
// goes in stages: the service lists the rows, malformed identifiers are taken out, fingerprints
// and project ids are read by file, starred sessions by piece, and the joined rows replace the
// list `ableton` holds. That replacement comes after the last step that can refuse, so a 502 on
// the way leaves the earlier list in place. The joins go through small maps built from the rows
// read, which skip incomplete rows instead of failing.
constexpr std::string_view PHRASE_SET = "Le set";
constexpr std::string_view CORPS_ILLISIBLE =
    "Corps illisible : { action, morceau?, position_s? } attendu.";

// "in.(…)" of the identifiers, duplicates kept.
std::string parmi(const std::vector<std::string>& identifiants) {
    // Without a filter from the helper the fallback is an empty list, which matches no row;
    // leaving the condition out would select the whole table.
    return miroir::filtre_parmi(identifiants).value_or("in.()");
}

// The newest version's fingerprint of each file; on equal numbers the first row read stays.
std::unordered_map<std::string, std::string> empreintes(const std::vector<Json>& lignes) {
    // Keeps the version number beside the fingerprint only while rows are compared. Rows numbered
    // 3, 5, 5 for one file leave the fingerprint of the first 5, since only a strictly greater
    // number replaces.
    std::unordered_map<std::string, std::pair<std::int64_t, std::string>> plus_recentes;
    for (const auto& ligne : lignes) {
        auto fichier = json::texte(ligne, "file_id");
        auto empreinte = json::texte(ligne, "empreinte");
        if (!fichier || !empreinte) {
            continue;
        }
        const auto& numero = json::membre(ligne, "version_no");
        std::int64_t version = 0;
        // The JSON library stores parsed non-negative integers as unsigned, so 9223372036854775808
        // passes for an integer but does not fit an int64. Such a number, a fraction or a text
        // leaves the version at 0, and the row still competes with that value.
        if (numero.is_number_integer() &&
            (numero.is_number_unsigned()
                 ? numero.get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 : true)) {
            version = numero.get<std::int64_t>();
        }
        const auto [place, nouveau] =
            plus_recentes.try_emplace(*fichier, version, std::move(*empreinte));
        // try_emplace leaves its arguments alone when the key already exists, so `empreinte` still
        // holds its text and can be moved here. Plain emplace would not guarantee that.
        if (!nouveau && version > place->second.first) {
            place->second = {version, std::move(*empreinte)};
        }
    }
    std::unordered_map<std::string, std::string> resultat;
    for (auto& [fichier, valeur] : plus_recentes) {
        resultat.emplace(fichier, std::move(valeur.second));
    }
    return resultat;
}

// Maps one text column to another, skipping rows that lack either. On a repeated key the last row
// wins, unlike in `empreintes`, where the version number decides.
std::unordered_map<std::string, std::string>
associer(const std::vector<Json>& lignes, std::string_view cle, std::string_view valeur) {
    std::unordered_map<std::string, std::string> resultat;
    for (const auto& ligne : lignes) {
        auto k = json::texte(ligne, cle);
        auto v = json::texte(ligne, valeur);
        if (k && v) {
            resultat.insert_or_assign(std::move(*k), std::move(*v));
        }
    }
    return resultat;
}

// An absent key and a key without an entry both give nothing. The value is copied out, so two rows
// naming the same file can each get it.
template <class Map>
std::optional<std::string> chercher(const Map& map, const std::optional<std::string>& cle) {
    if (!cle) {
        return std::nullopt;
    }
    const auto place = map.find(*cle);
    return place == map.end() ? std::nullopt : std::optional<std::string>(place->second);
}

} // namespace

std::vector<rendu::LigneMorceau> collecter_fichiers(const Json& lignes) {
    std::vector<rendu::LigneMorceau> fichiers;
    // Iterating a JSON object would walk its values, so anything but an array stops here. In the
    // loop, a row the reader refuses is dropped without an error: three rows with one unreadable
    // give two.
    if (!lignes.is_array()) {
        return fichiers;
    }
    for (const auto& ligne : lignes) {
        if (auto fichier = rendu::lire_morceau(ligne)) {
            fichiers.push_back(std::move(*fichier));
        }
    }
    return fichiers;
}

boost::asio::awaitable<ReponseSchema> route_set_live(app::Appli& appli, RequeteSchema,
                                                     std::string set) {
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return refuser(appli, 502, contexte.error(), true);
    }
    std::string procedure = "scene_le_set";
    Json corps = {{"p_set", set}};
    auto reponse = co_await miroir::rpc(*contexte, std::move(procedure), std::move(corps));
    if (!reponse) {
        co_return refuser(appli, 502, reponse.error(), true);
    }

    // Only identifiers in the service's form go into a filter: any other counts as absent.
    auto lignes = collecter_fichiers(json::membre(*reponse, "lignes"));
    // A malformed piece identifier costs the whole row, whereas a malformed version below costs
    // only the version: that piece stays in the set, without fingerprint or project.
    std::erase_if(lignes, [](const rendu::LigneMorceau& ligne) {
        return !miroir::est_identifiant(ligne.morceau_id);
    });
    for (auto& ligne : lignes) {
        if (ligne.version && !miroir::est_identifiant(*ligne.version)) {
            ligne.version.reset();
        }
    }
    // The two lists are not parallel: five rows of which two have a version give two and five
    // entries. Results are joined back by identifier, not by position.
    std::vector<std::string> versions;
    std::vector<std::string> morceaux;
    for (const auto& ligne : lignes) {
        if (ligne.version) {
            versions.push_back(*ligne.version);
        }
        morceaux.push_back(ligne.morceau_id);
    }

    std::unordered_map<std::string, std::string> par_version;
    std::unordered_map<std::string, std::string> projets;
    // With no version in the set both maps stay empty and the pieces are still loaded. Otherwise
    // both reads must succeed, since either failure ends the request.
    if (!versions.empty()) {
        std::string phrase(PHRASE_SET);
        auto acces = co_await dossier::session_et_cle(appli, std::move(phrase));
        if (!acces) {
            co_return refuser(appli, 502, acces.error(), true);
        }
        std::string table = "file_versions";
        // `version` is compared with file_id, so it carries a file identifier, not a version
        // number. Several rows can come back for one file, and `empreintes` reduces them to one.
        miroir::Paires paires = {{"select", "file_id,version_no,empreinte"},
                                 {"file_id", parmi(versions)}};
        auto lues = co_await dossier::lire_toutes_les_pages(appli, *acces, std::move(table),
                                                            std::move(paires));
        if (!lues) {
            co_return refuser(appli, 502, lues.error(), true);
        }
        par_version = empreintes(*lues);

        std::string phrase_projets(PHRASE_SET);
        auto acces_projets = co_await dossier::session_et_cle(appli, std::move(phrase_projets));
        if (!acces_projets) {
            co_return refuser(appli, 502, acces_projets.error(), true);
        }
        std::string table_fichiers = "files";
        // The same identifiers, matched this time against the files' own id, lead to the project
        // each file belongs to.
        miroir::Paires paires_fichiers = {{"select", "id,project_id"}, {"id", parmi(versions)}};
        auto fichiers = co_await dossier::lire_toutes_les_pages(
            appli, *acces_projets, std::move(table_fichiers), std::move(paires_fichiers));
        if (!fichiers) {
            co_return refuser(appli, 502, fichiers.error(), true);
        }
        projets = associer(*fichiers, "id", "project_id");
    }

    // Without starred sessions the set still loads.
    std::unordered_map<std::string, std::string> etoiles;
    if (!morceaux.empty()) {
        std::string phrase(PHRASE_SET);
        if (auto acces = co_await dossier::session_et_cle(appli, std::move(phrase))) {
            std::string table = "sessions_en_etoile";
            miroir::Paires paires = {
                {"select", "cle,file_id"}, {"sorte", "eq.live"}, {"cle", parmi(morceaux)}};
            auto lues =
                co_await dossier::requete_get(appli, *acces, std::move(table), std::move(paires));
            if (lues) {
                etoiles = associer(*lues, "cle", "file_id");
            }
        }
    }

    std::vector<ableton::MorceauSet> liste;
    std::size_t avec_version = 0;
    for (auto& ligne : lignes) {
        // Members of a braced list are initialised left to right. `morceau_id` is copied, not
        // moved, because the star lookup at the end of the same list still reads it.
        ableton::MorceauSet m{std::move(ligne.id),
                              ligne.morceau_id,
                              std::move(ligne.titre),
                              chercher(par_version, ligne.version),
                              chercher(projets, ligne.version),
                              chercher(etoiles, ligne.morceau_id)};
        // An empty fingerprint counts as none, so the piece is neither passed on with a blank one
        // nor counted in the logged number of pieces with a version.
        if (m.empreinte && m.empreinte->empty()) {
            m.empreinte.reset();
        }
        avec_version += m.empreinte ? 1 : 0;
        liste.push_back(std::move(m));
    }
    // Taken before the list is moved away, because the log line and the reply need it afterwards.
    const std::size_t nombre = liste.size();
    ableton::remplacer_morceaux_du_set(std::move(liste));
    journal::noter(appli, fmt::format("ableton : set {} lu, {} morceaux dont {} avec une version "
                                      "live",
                                      set, nombre, avec_version));
    co_return repondre(appli, 200, Json{{"morceaux", nombre}}, true);
}

boost::asio::awaitable<ReponseSchema> route_commande_live(app::Appli& appli, RequeteSchema requete,
                                                          std::string) {
    // An unreadable body gets the fixed sentence, while an order `commander` turns down keeps its
    // own message. Both end in 409.
    auto commande = erreur_commande(ableton::lire_commande(requete.corps));
    if (!commande) {
        co_return refuser(appli, 409, commande.error(), true);
    }
    if (auto envoye = ableton::commander(std::move(*commande)); !envoye) {
        co_return refuser(appli, 409, envoye.error(), true);
    }
    // 202 rather than 200: the reply says the order was accepted, not that Live has carried it
    // out.
    co_return repondre(appli, 202, Json{{"ok", true}}, true);
}

Resultat<ableton::Commande> erreur_commande(Resultat<ableton::Commande> lue) {
    if (!lue) {
        return Echec(std::string(CORPS_ILLISIBLE));
    }
    return lue;
}

} // namespace velk::pont
