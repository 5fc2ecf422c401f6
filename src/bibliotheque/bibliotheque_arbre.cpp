/*
 * Rebuilds one JSON file that describes the activities and their projects, then runs an outside
 * tool. Each pass, under a single lock held to its end, follows the service's names, gathers
 * project links from the links file and the registry, loads each activity's tree, and joins links
 * and measures to its projects. An activity that cannot be loaded falls back to its object in the
 * previous file, while a failed listing or write ends the pass before the tool starts. The tool's
 * last text is kept for the life of the process, so that only a change reaches the journal.
 */
#include "bibliotheque/arbre.hpp"

#include "activites/activite.hpp"
#include "bibliotheque/bibliotheque_place.hpp"
#include "bibliotheque/fichiers.hpp"
#include "bibliotheque/racine.hpp"
#include "bibliotheque/suivi_noms.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/noms.hpp"
#include "etat/paquet.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/ouvrir.hpp"
#include "socle/runtime.hpp"
#include "socle/semaphore.hpp"
#include "suivi/rangement.hpp"
#include "suivi/rangement_arbre.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>

namespace fs = std::filesystem;
using nlohmann::json;

namespace velk::bibliotheque {

namespace {

constexpr std::string_view PAS_ECRIT = "fichiers : arbre des activités pas écrit ({})";

// Writers run one at a time: project creation may start one while the extension task's runs,
// and both write the same temporary file.
socle::MutexAsync& verrou_des_ecritures() {
    static socle::MutexAsync verrou;
    return verrou;
}

// The tool's last journalled text, shared by successive passes and guarded by its own mutex.
struct DerniersEmplacements {
    std::mutex verrou;
    std::string texte;
};
DerniersEmplacements& derniers_emplacements() {
    static DerniersEmplacements derniers;
    return derniers;
}

// The links file, completed from the registry's folders: the one holding the open Live set
// first, then those in the library root, the non-empty ones, and last the path's bytes.
LiensBibliotheque liens_complets(app::Appli& appli) {
    // The links file has the last word: the registry only adds projects that the file does not
    // name.
    LiensBibliotheque liens = lire_liens(appli);
    const auto document = live::document_en_cours();
    // `ouvert` points into `document`, which must therefore stay alive as long as the loop below
    // uses it; it is null when no set is open.
    const auto* ouvert = std::get_if<live::Ouvert>(&document);
    const auto racine_bibliotheque = racine();
    using Rang = std::tuple<bool, bool, bool, std::string>;
    std::vector<std::pair<Rang, std::string>> candidats;
    const auto registre = registre::lire(appli);
    for (const auto& [chemin, projet] : registre->projets) {
        if (!fichiers::hors_corbeille(chemin)) {
            continue;
        }
        const fs::path dossier(chemin);
        const bool tient_le_set = ouvert && live::chemin_sous(fs::path(ouvert->chemin), dossier);
        const bool dans_la_racine =
            racine_bibliotheque && chemins::commence_par(dossier, *racine_bibliotheque);
        // False sorts before true, so the first two tests are negated to put the preferred folders
        // in front. A folder holding the open set, (false, true, false, "/x"), comes before one
        // that is only in the root, (true, false, false, "/a"). The path settles ties and makes
        // the order repeatable.
        Rang rang{!tient_le_set, !dans_la_racine, ouvrir::dossier_vide(dossier), chemin};
        candidats.emplace_back(std::move(rang), projet);
    }
    std::ranges::sort(candidats, {}, &std::pair<Rang, std::string>::first);
    for (const auto& [rang, projet] : candidats) {
        if (liens.contains(projet)) {
            continue;
        }
        const auto& chemin = std::get<3>(rang);
        std::error_code ec;
        // A candidate that is no longer a folder is passed over without taking the project's
        // place, so the next one in rank gets its turn. The first that exists wins, as later ones
        // stop at the test above. The error code form keeps an unreadable path from throwing.
        if (fs::is_directory(fs::path(chemin), ec)) {
            liens.emplace(projet, chemin);
        }
    }
    return liens;
}

// The "modifie" text of each project the service measures, asked by batches; a batch that fails
// only leaves its projects unmeasured.
boost::asio::awaitable<std::map<std::string, std::string>>
mesures(app::Appli& appli, const std::vector<PlaceProjet>& index) {
    std::map<std::string, std::string> modifies;
    auto contexte = co_await miroir::contexte_rest(appli);
    // Without a service context the map stays empty and each project is written with a null
    // "modifie"; the tree itself is still written.
    if (!contexte) {
        co_return modifies;
    }
    // With 4500 projects the batches cover indices 0 to 1999, 2000 to 3999 and 4000 to 4499; the
    // bound in the inner loop cuts the last one short.
    for (std::size_t debut = 0; debut < index.size(); debut += MESURES_PAR_LOT) {
        json lot = json::array();
        for (std::size_t i = debut; i < std::min(index.size(), debut + MESURES_PAR_LOT); ++i) {
            lot.push_back(index[i].id);
        }
        json corps = json::object();
        corps["p_projets"] = std::move(lot);
        auto reponse = co_await miroir::rpc_reponse_entiere(
            *contexte, std::string("mesures_des_projets"), std::move(corps));
        if (!reponse || !reponse->is_array()) {
            continue;
        }
        for (const auto& element : *reponse) {
            if (!element.is_object()) {
                continue;
            }
            const auto projet = element.find("projet");
            const auto modifie = element.find("modifie");
            // The types are checked before `get`, which would throw on anything but a string; a
            // malformed element costs only its own project's measure.
            if (projet != element.end() && projet->is_string() && modifie != element.end() &&
                modifie->is_string()) {
                modifies[projet->get<std::string>()] = modifie->get<std::string>();
            }
        }
    }
    co_return modifies;
}

// The previous file's object for the activity, when it has one.
std::optional<json> objet_precedent(const std::string& precedent, const std::string& org) {
    // Parsing with exceptions off turns text that is not JSON, including the empty text of a first
    // run, into a discarded value, which is not an object and so gives no previous object.
    const json lu = json::parse(precedent, nullptr, false);
    if (!lu.is_object()) {
        return std::nullopt;
    }
    const auto activites = lu.find("activites");
    if (activites == lu.end() || !activites->is_array()) {
        return std::nullopt;
    }
    for (const auto& objet : *activites) {
        if (objet.is_object()) {
            const auto o = objet.find("org");
            if (o != objet.end() && o->is_string() && o->get<std::string>() == org) {
                return objet;
            }
        }
    }
    return std::nullopt;
}

std::string statut(const plateforme::SortieCommande& sortie) {
    if (sortie.code) {
        return std::to_string(*sortie.code);
    }
    return fmt::format("signal {}", sortie.signal);
}

// Gives the caller an awaitable that ends at once, for when there is nowhere to write.
boost::asio::awaitable<void> rien() {
    co_return;
}

// The paths are taken by value because the coroutine outlives the call that creates it; `appli` is
// only referenced and must live until the end.
boost::asio::awaitable<void> ecrire(app::Appli& appli, fs::path paquet, fs::path conteneur) {
    // Held until the coroutine ends, across each wait and the tool's run, so a second writer can
    // neither replace the file under the tool nor read it halfway through this pass.
    const auto permis = co_await verrou_des_ecritures().verrouiller();
    co_await suivre_les_noms(appli);
    const auto liens = liens_complets(appli);
    const fs::path cible = conteneur / FICHIER_ARBRE;
    std::string precedent;
    // Read before anything is written, since the write below replaces the file these fallback
    // objects come from.
    if (auto lecture = disque::lire_fichier(cible); lecture.issue == disque::Lecture::Issue::lu) {
        precedent = std::move(lecture.octets);
    }

    auto activites = co_await activite::lister(appli);
    if (!activites) {
        journal::noter(appli, fmt::format(PAS_ECRIT, activites.error()));
        co_return;
    }
    json liste = json::array();
    for (const auto& activite : *activites) {
        auto arbre = co_await rangement::charger_arbre_site(appli, activite.org);
        if (!arbre) {
            journal::noter(appli,
                           fmt::format("fichiers : « {} » pas relue, arbre précédent gardé ({})",
                                       activite.nom, arbre.error()));
            // An activity absent from the previous file as well is simply left out of the new one.
            if (auto ancien = objet_precedent(precedent, activite.org)) {
                liste.push_back(std::move(*ancien));
            }
            continue;
        }
        const bool studio = activite.genre == "studio";
        const auto index = index_projets(*arbre, studio);
        const auto modifies = co_await mesures(appli, index);
        json projets = json::array();
        for (const auto& place : index) {
            json objet = json::object();
            objet["id"] = place.id;
            const auto lien = liens.find(place.id);
            // Both branches are made `json` so that the conditional has one type; a project
            // without a link keeps the member, set to null.
            objet["lien"] = lien != liens.end() ? json(lien->second) : json(nullptr);
            const auto modifie = modifies.find(place.id);
            objet["modifie"] = modifie != modifies.end() ? json(modifie->second) : json(nullptr);
            objet["place"] = place.dossiers;
            objet["titre"] = place.nom;
            projets.push_back(std::move(objet));
        }
        liste.push_back(json{{"nom", activite.nom},
                             {"org", activite.org},
                             {"projets", std::move(projets)},
                             {"studio", studio}});
    }
    // One line, members in byte order of their names (the object's own order), UTF-8 as is.
    const std::string octets =
        json{{"activites", std::move(liste)}}.dump(-1, ' ', false, json::error_handler_t::replace);
    // The tool is started only once the new file is in place; a failed write ends the pass here.
    if (auto ecrit = disque::ecrire_atomique(cible, octets); !ecrit) {
        journal::noter(appli, fmt::format(PAS_ECRIT, ecrit.error().message()));
        co_return;
    }

    const fs::path outil = paquet / OUTIL_EMPLACEMENTS;
    // The job copies both paths, so it does not depend on this coroutine's variables while it runs
    // elsewhere.
    auto lancement = socle::bloquant(
        [outil, paquet] { return fichiers::lancer_outil_activites(outil, paquet); });
    auto sortie = co_await std::move(lancement);
    if (!sortie) {
        journal::noter(appli, fmt::format("fichiers : l'outil de l'emplacement n'a pas pu tourner "
                                          "({})",
                                          sortie.error().message()));
        co_return;
    }
    std::string texte(texte::rogner(texte::utf8_lossy(sortie->sortie)));
    // `code` is empty when a signal ended the tool, and an empty optional differs from 0, so that
    // case is reported as a failure too, with the signal's number.
    if (sortie->code != 0) {
        texte = fmt::format("{} (l'outil a échoué : {})", texte, statut(*sortie));
    }
    auto& derniers = derniers_emplacements();
    // Taken after the last wait of the pass: a standard mutex must be released by the thread that
    // locked it, and a coroutine may resume on another one.
    std::lock_guard verrou(derniers.verrou);
    if (texte != derniers.texte) {
        journal::noter(appli, fmt::format("fichiers : emplacements du Finder : {}", texte));
        derniers.texte = std::move(texte);
    }
}

} // namespace

boost::asio::awaitable<void> ecrire_arbre(app::Appli& appli) {
    return ecrire_arbre(appli,
                        LieuxArbre{fichiers::paquet_application(), fichiers::conteneur_groupe()});
}

boost::asio::awaitable<void> ecrire_arbre(app::Appli& appli, LieuxArbre lieux) {
    if (!lieux.paquet || !lieux.conteneur) {
        return rien();
    }
    // The test above guarantees that both optionals hold a path, so they can be dereferenced and
    // moved out.
    return ecrire(appli, std::move(*lieux.paquet), std::move(*lieux.conteneur));
}

} // namespace velk::bibliotheque
