// The report of files not uploaded and the readable reasons of its items.

#include "miroir/non_montes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "envois/depot.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "miroir/aides.hpp"
#include "miroir/englobante.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/journaux.hpp"
#include "miroir/lignes_jsonl.hpp"
#include "miroir/raisons.hpp"
#include "miroir/rattrapage.hpp"
#include "miroir/rest.hpp"
#include "service/session.hpp"
#include "veille/reglages.hpp"

namespace velk::miroir {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool contient(std::string_view texte, std::string_view motif) {
    return texte.find(motif) != std::string_view::npos;
}

// The reason of a file that failed with `erreur`: the first test that applies wins.
std::string raison_de_l_echec(std::string_view erreur) {
    if (session::est_session_expiree(erreur)) {
        return "Session du bureau expirée";
    }
    if (depot::projet_refuse(erreur)) {
        // The service's own words, quoted after the refusal's first sentence.
        std::string r = raison_courte(erreur);
        // The service's words start after the first `. "`. For `Projet refusé. "Dossier fermé"`,
        // three characters go with the text before them and the closing quote is stripped, which
        // leaves `Dossier fermé`. Without a quotation the shortened text is returned whole.
        constexpr std::string_view citation = ". \"";
        if (const auto p = r.find(citation); p != std::string::npos) {
            r.erase(0, p + citation.size());
            while (r.ends_with('"')) {
                r.pop_back();
            }
        }
        return r;
    }
    // Matching is done on a lowercase copy, so "iCloud" and "Quota" are found by the patterns
    // below. `erreur_passagere` and the split at the colon still get the original text.
    const std::string bas = texte::minuscules(erreur);
    if (contient(bas, "409") || contient(bas, "expiré chez le stockage")) {
        return "Envoi en morceaux expiré";
    }
    // Tested before the passing failures, so an error that fits both is reported with its precise
    // cause and not as a site that did not answer.
    if (contient(bas, "réserve") || contient(bas, "quota") || contient(bas, "413")) {
        return "Fichier trop gros pour la réserve";
    }
    if (depot::erreur_passagere(erreur) || contient(bas, "500") || contient(bas, "502") ||
        contient(bas, "503") || contient(bas, "524")) {
        return "Le site n'a pas répondu, nouvel essai prévu";
    }
    if (contient(bas, "icloud")) {
        return "Dans iCloud, pas encore rapatrié";
    }
    if (const auto parties = couper_au_deux_points(erreur);
        parties && (parties->first == "Lecture impossible" ||
                    parties->first == "Le fichier a changé pendant l'envoi")) {
        return parties->first + ".";
    }
    // The request trace is cut off first, so it does not use up the 120 characters meant for the
    // message.
    return premiers_caracteres(raison_courte(erreur), 120);
}

// The path below the project folder (folder components matched as the registry matches them),
// or the whole path when it lies elsewhere.
std::string chemin_du_rapport(const fs::path& chemin, const fs::path& dossier) {
    if (!chemins::relatif(dossier, chemin)) {
        return chemins::normaliser(chemin);
    }
    // The folder is removed by counting components and not by cutting text, because its spelling
    // may differ from the one inside the file's path. A folder of 3 components and a file path of
    // 5 leave the last 2, such as "Audio/prise.wav".
    const auto du_dossier = chemins::composants(dossier).size();
    const auto du_chemin = chemins::composants(chemin);
    fs::path dessous;
    for (std::size_t i = du_dossier; i < du_chemin.size(); ++i) {
        dessous /= fs::path(std::string(du_chemin[i]));
    }
    return chemins::normaliser(dessous);
}

// This JSON is both the body sent to the service and the text of the signature, so a change in
// path, attempts, size or reason makes a list count as new. Adding a field here makes every
// non-empty list differ from its stored signature once.
json en_json(const std::vector<NonMonte>& liste) {
    json sortie = json::array();
    for (const auto& item : liste) {
        sortie.push_back({{"chemin", item.chemin},
                          {"essais", item.essais},
                          {"octets", item.octets},
                          {"raison", item.raison}});
    }
    return sortie;
}

// One project's share of the report: `dossier` is the folder its paths are shown relative to,
// `fichiers` the files still to be uploaded.
struct GroupeRapport {
    fs::path dossier;
    std::vector<FichierNonMonte> fichiers;
};

// The signatures last sent, and whether the file held something that could not be read.
struct Signatures {
    std::map<std::string, std::string> projets;
    bool abime = false;
};

Signatures lire_signatures(const fs::path& chemin) {
    Signatures lues;
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue == disque::Lecture::Issue::absent) {
        return lues;
    }
    // Set before the checks and cleared only at the very end, so that each early return reports
    // damage. An absent file left earlier and is not damage, just a first report.
    lues.abime = true;
    if (lecture.issue != disque::Lecture::Issue::lu || !texte::est_utf8(lecture.octets)) {
        return lues;
    }
    const json valeur = velk::json::lire_souple(lecture.octets);
    if (!valeur.is_object()) {
        return lues;
    }
    // Filled apart from `lues`, so one value that is not a string discards the whole map and no
    // partial one is returned.
    std::map<std::string, std::string> projets;
    for (const auto& [projet, signature_lue] : valeur.items()) {
        if (!signature_lue.is_string()) {
            return lues;
        }
        projets.emplace(projet, signature_lue.get<std::string>());
    }
    lues.projets = std::move(projets);
    lues.abime = false;
    return lues;
}

} // namespace

// Groups the failure lines by path. The number of readable lines becomes the attempt count, and
// the last line gives the reason: three failures of one file yield 3 attempts and the third text.
EchecsPrecedents lire_texte_echecs(std::string_view octets) {
    EchecsPrecedents echecs;
    // A torn or damaged line costs its own reason only.
    for (const auto ligne : lignes_lisibles(octets)) {
        const json valeur = velk::json::lire_souple(ligne);
        auto chemin = velk::json::texte(valeur, "chemin");
        auto raison = velk::json::texte(valeur, "raison");
        if (!chemin || !raison) {
            continue;
        }
        auto& echec = echecs[chemins::octets_fideles(*chemin)];
        // Lines of older writers may quote a reply unmasked; the reason goes to the site.
        echec.raison = journal::caviarder(*raison);
        ++echec.essais;
    }
    return echecs;
}

// Without a data folder or a readable file the map is empty, and `motif_lisible` then describes
// the files as not uploaded yet instead of failed.
EchecsPrecedents lire_echecs(app::Appli& appli) {
    const auto chemin = chemin_donnees(appli, FICHIER_ECHECS);
    if (!chemin) {
        return {};
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return {};
    }
    return lire_texte_echecs(lecture.octets);
}

// Empty files are left out of the report. A project with automatic import off gets that reason
// even if the file also has recorded failures, since nothing will be retried while it is off; its
// attempts are then not filled in.
std::optional<NonMonte> motif_lisible(const FichierNonMonte& fichier, bool import_auto,
                                      const EchecsPrecedents& echecs, const fs::path& dossier) {
    if (fichier.taille == 0) {
        return std::nullopt;
    }
    NonMonte item;
    item.chemin = chemin_du_rapport(fichier.chemin, dossier);
    item.octets = fichier.taille;
    // The lookup compares native path bytes, which is why `lire_texte_echecs` passes its keys
    // through `octets_fideles`.
    const auto echec = echecs.find(fichier.chemin.native());
    if (!import_auto) {
        item.raison = "Importation automatique coupée pour ce projet";
    } else if (echec == echecs.end()) {
        item.raison = fichier.nuage ? "Dans iCloud, montée au prochain passage"
                                    : "Pas encore monté, montée au prochain passage";
    } else {
        item.essais = echec->second.essais;
        item.raison = raison_de_l_echec(echec->second.raison);
    }
    return item;
}

// File names may hold bytes that are not UTF-8. With the default handler `dump` would throw on
// them; here they are replaced.
std::string signature(const std::vector<NonMonte>& liste) {
    return en_json(liste).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Groups the files still to be uploaded by project, then sends a project's list only when it
// differs from the one last accepted or when the project is due for a retry. Accepted lists are
// remembered by signature in the data folder, so an unchanged situation costs no call.
boost::asio::awaitable<void> rapport_non_montes(app::Appli& appli,
                                                std::vector<FichierMiroir> fichiers,
                                                fs::path racine,
                                                std::optional<std::vector<std::string>> projets) {
    // --- Gathering ---
    const auto registre = registre::lire(appli);
    const auto journal = index_faits(appli);
    const auto index_registre = index_du_registre(*registre);
    const auto echecs = lire_echecs(appli);

    // Every linked project under the root has its list, even an empty one; of two folders of
    // one project, the first in path order stays.
    std::map<std::string, std::string> dossiers_lies(registre->projets.begin(),
                                                     registre->projets.end());
    std::map<std::string, GroupeRapport> groupes;
    for (const auto& [dossier, projet] : dossiers_lies) {
        if (chemins::relatif(racine, fs::path(dossier))) {
            groupes.try_emplace(projet, GroupeRapport{fs::path(dossier), {}});
        }
    }
    for (const auto& fichier : fichiers) {
        if (!a_monter(journal, index_registre, fichier)) {
            continue;
        }
        const auto englobante = entree_englobante(registre->projets, fichier.chemin);
        if (!englobante) {
            continue;
        }
        // Creates the group when the project had no folder under the root. A file from a second
        // folder of the same project joins the existing group, and its path is then shown whole if
        // it lies outside the folder kept there.
        auto& groupe =
            groupes.try_emplace(englobante->second, GroupeRapport{fs::path(englobante->first), {}})
                .first->second;
        groupe.fichiers.push_back({fichier.chemin, fichier.taille, fichier.nuage});
    }

    // Checked before any request: without a place to store signatures, the same lists would be
    // sent again at each report.
    const auto chemin_signatures = chemin_donnees(appli, FICHIER_NON_MONTES);
    if (!chemin_signatures) {
        co_return;
    }
    auto signatures = lire_signatures(*chemin_signatures);
    const auto a_reessayer = reglages::projets_a_reessayer();
    auto construction = contexte_rest(appli);
    const auto contexte = co_await std::move(construction);
    if (!contexte) {
        co_return;
    }

    // --- Sending ---
    std::size_t envoyes = 0;
    for (const auto& [projet, groupe] : groupes) {
        if (projets && std::ranges::find(*projets, projet) == projets->end()) {
            continue;
        }
        const bool import = reglages::import_auto(projet);
        std::vector<NonMonte> liste;
        for (const auto& fichier : groupe.fichiers) {
            if (auto item = motif_lisible(fichier, import, echecs, groupe.dossier)) {
                liste.push_back(std::move(*item));
            }
        }
        // The signature depends on order, so the list is sorted by path; otherwise the same files
        // found in another order would look like a new list.
        std::ranges::stable_sort(liste, {}, &NonMonte::chemin);
        auto signee = signature(liste);
        // A project seen for the first time has no signature, so even its empty list "[]" is sent
        // once. Later empty lists match and are skipped, unless the project is marked for a retry.
        const auto connue = signatures.projets.find(projet);
        if (connue != signatures.projets.end() && connue->second == signee &&
            std::ranges::find(a_reessayer, projet) == a_reessayer.end()) {
            continue;
        }
        json corps = {{"p_fichiers", en_json(liste)}, {"p_projet", projet}};
        auto appel = rpc(*contexte, "signaler_non_montes", std::move(corps));
        const auto reponse = co_await std::move(appel);
        // The old signature stays after a failed call, so the next report sees a difference and
        // sends the list again. The other projects still get their turn.
        if (!reponse) {
            continue;
        }
        // Recorded only once the service has replied. Projects passed over in this report keep the
        // signature they had.
        signatures.projets.insert_or_assign(projet, std::move(signee));
        ++envoyes;
    }

    // --- End ---
    // A damaged file is kept aside before it is replaced; when it cannot be, it stays.
    if (!signatures.abime || disque::garder_illisible(appli, *chemin_signatures)) {
        // Not written: the next report sends the lists again, which costs calls, not data.
        disque::ecrire_suivi(
            appli, "non montés", *chemin_signatures,
            json(signatures.projets).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (envoyes > 0) {
        journal::noter(
            appli, fmt::format("non montés : liste envoyée au site pour {} projet(s)", envoyes));
    }
}

} // namespace velk::miroir
