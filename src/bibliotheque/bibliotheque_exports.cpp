// Dated export folders of "En cours" sent to the trash once every sound of them is on the site.

#include "bibliotheque/menage.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/activite.hpp"
#include "envois/depot.hpp"
#include "envois/envois.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "miroir/noms_ignores.hpp"
#include "miroir/rest.hpp"
#include "service/dossier.hpp"
#include "socle/runtime.hpp"
#include "suivi/rangement.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;

// Accepts the prefix (9 characters) followed by a ten-character date, hence 19 in all. Only the
// shape counts, four digits, two and two with dashes between: a month of 13 would pass.
bool nom_d_exports(std::string_view nom) {
    constexpr std::string_view DEBUT = "_Exports ";
    if (nom.size() != 19 || !nom.starts_with(DEBUT)) {
        return false;
    }
    const std::string_view date = nom.substr(DEBUT.size());
    for (std::size_t i = 0; i < date.size(); ++i) {
        // Indexes 4 and 7 of the date hold the dashes; the others must be ASCII digits.
        const bool tiret = i == 4 || i == 7;
        if (tiret ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) {
            return false;
        }
    }
    return true;
}

// Gives nothing for a row that is not an object or whose `file_id` is not text, instead of letting
// the JSON library throw.
std::optional<std::string> lire_file_id(const nlohmann::json& ligne) {
    if (!ligne.is_object()) {
        return std::nullopt;
    }
    const auto id = ligne.find("file_id");
    if (id == ligne.end() || !id->is_string()) {
        return std::nullopt;
    }
    return id->get<std::string>();
}

namespace {

// The sounds of an export folder, in walk order: plain files, not hidden, not skipped by the
// mirror. An entry that cannot be read is passed over, its path put into `illisibles`.
void sons_sous(const fs::path& dossier, std::vector<fs::path>& sons,
               std::vector<fs::path>& illisibles) {
    std::error_code ec;
    // A folder that cannot be opened is reported as unreadable. If it looked empty instead, the
    // caller would take its sounds as accounted for.
    fs::directory_iterator it(dossier, ec);
    if (ec) {
        illisibles.push_back(dossier);
        return;
    }
    // The iterator is advanced by hand with an error code, because the increment of a range-based
    // loop throws.
    for (const fs::directory_iterator fin; it != fin;) {
        const fs::path chemin = it->path();
        std::error_code ec_entree;
        // Links are not followed: one is neither a folder nor a plain file here, so it is not
        // entered and not listed. This also keeps the recursion from going round in circles.
        const auto etat = fs::symlink_status(chemin, ec_entree);
        if (ec_entree) {
            illisibles.push_back(chemin);
        } else if (fs::is_directory(etat)) {
            sons_sous(chemin, sons, illisibles);
        } else if (fs::is_regular_file(etat)) {
            const std::string nom = chemins::nom_fichier(chemin);
            if (!nom.empty() && !nom.starts_with('.') && !miroir::nom_a_ignorer(nom)) {
                sons.push_back(chemin);
            }
        }
        it.increment(ec);
        // A listing that breaks off midway makes the folder unreadable too, since the sounds found
        // so far may not be all of them.
        if (ec) {
            illisibles.push_back(dossier);
            return;
        }
    }
}

// Whether an upload of the file waits or runs: until it is done, the file is not on the site.
bool envoi_en_suspens(app::Appli& appli, const fs::path& son) {
    // A finished or failed task does not count: the first has nothing left to send, and the second
    // is settled by asking the site.
    return std::ranges::any_of(envois::toutes_les_taches(appli), [&](const envois::Tache& tache) {
        return tache.etat != envois::EtatTache::fait && tache.etat != envois::EtatTache::echec &&
               chemins::meme_chemin(fs::path(tache.chemin), son);
    });
}

// On the site: a live file of the same name holds a version with the sound's size and content.
boost::asio::awaitable<bool> sur_le_site(app::Appli& appli, const dossier::AccesBase& acces,
                                         const fs::path& son) {
    // Checks run from cheap to costly: pending uploads, size, fingerprint, then two requests. Each
    // failure on the way answers false, which keeps the export folder on disk.
    if (envoi_en_suspens(appli, son)) {
        co_return false;
    }
    std::error_code ec;
    const auto taille = fs::file_size(son, ec);
    if (ec) {
        co_return false;
    }
    // Hashing reads the file, so it goes through `socle::bloquant`; the lambda holds its own copy
    // of the path.
    auto calcul = [son] { return depot::empreinte_fichier(son); };
    const auto empreinte = co_await socle::bloquant(std::move(calcul));
    if (!empreinte || empreinte->empty()) {
        co_return false;
    }
    // The site filters by size, and the fingerprints are compared here. A version with no recorded
    // fingerprint proves nothing and is skipped.
    miroir::Paires versions = {{"select", "file_id,contenu_sha256"},
                               {"size_bytes", fmt::format("eq.{}", taille)}};
    auto lignes = co_await dossier::requete_get(appli, acces, "file_versions", std::move(versions));
    if (!lignes) {
        co_return false;
    }
    std::string ids;
    for (const auto& ligne : *lignes) {
        const auto contenu = json::texte(ligne, "contenu_sha256");
        if (!contenu || *contenu != *empreinte) {
            continue;
        }
        if (auto id = lire_file_id(ligne)) {
            ids += (ids.empty() ? "" : ",") + *id;
        }
    }
    // No matching version means there is no file to look up, so the second request is not sent
    // with an empty list.
    if (ids.empty()) {
        co_return false;
    }
    // A version can belong to a file that was deleted on the site, so only files with a null
    // `deleted_at` are asked for. The same content under another name does not count either: both
    // names go through `cle_nom` before they are compared.
    miroir::Paires fichiers = {
        {"select", "name"}, {"id", fmt::format("in.({})", ids)}, {"deleted_at", "is.null"}};
    auto noms = co_await dossier::requete_get(appli, acces, "files", std::move(fichiers));
    if (!noms) {
        co_return false;
    }
    const std::string cle = texte::cle_nom(chemins::nom_fichier(son));
    for (const auto& ligne : *noms) {
        if (ligne.is_object() && ligne.contains("name") && ligne["name"].is_string() &&
            texte::cle_nom(ligne["name"].get<std::string>()) == cle) {
            co_return true;
        }
    }
    co_return false;
}

} // namespace

// Waits for the sign-in, then goes through the "En cours" folder of each activity that has a local
// folder. An export folder goes to the trash only when it is closed, fully readable and each of
// its listed sounds is confirmed by `sur_le_site`. A folder that fails one of these is kept and
// the pass continues.
boost::asio::awaitable<void> jeter_exports_envoyes(app::Appli& appli) {
    co_await attendre_connexion(appli);
    auto activites = co_await activite::lister(appli);
    if (!activites) {
        co_return;
    }
    auto acces = co_await dossier::session_et_cle(appli, "La bibliothèque");
    if (!acces) {
        co_return;
    }
    // What the other programs hold open, looked at once for the whole pass.
    const live::EtatLive etat = live::etat_live();
    for (const auto& activite : *activites) {
        if (!activite.dossier) {
            continue;
        }
        const fs::path en_cours = fs::path(*activite.dossier) / "En cours";
        std::error_code ec;
        fs::directory_iterator it(en_cours, ec);
        if (ec) {
            continue;
        }
        // The listing is completed before anything is trashed, so that no folder disappears from
        // under the iterator.
        std::vector<fs::path> exports;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code ec_entree;
            // `is_directory` follows links, so a link to a folder has to be ruled out separately.
            if (it->is_directory(ec_entree) && !it->is_symlink(ec_entree) &&
                nom_d_exports(chemins::nom_fichier(it->path()))) {
                exports.push_back(it->path());
            }
        }
        for (const auto& dossier_exports : exports) {
            // This first look uses the state taken at the start of the pass and spares the walk
            // and the requests for a folder already in use.
            if (live::ouvert_dans(etat, dossier_exports)) {
                continue;
            }
            const std::string texte = chemins::texte_de(dossier_exports);
            std::vector<fs::path> sons;
            std::vector<fs::path> illisibles;
            sons_sous(dossier_exports, sons, illisibles);
            if (!illisibles.empty()) {
                journal::noter(appli, fmt::format("bibliothèque : « {} » gardé, « {} » n'a pas pu "
                                                  "être lu",
                                                  texte, chemins::texte_de(illisibles[0])));
                continue;
            }
            // The loop does not stop at the first missing sound, so the journal can name them all.
            // With no sound listed, nothing is missing and the folder goes to the trash; hidden
            // files and names the mirror ignores do not hold it back.
            std::vector<std::string> absents;
            for (const auto& son : sons) {
                if (!co_await sur_le_site(appli, *acces, son)) {
                    absents.push_back(chemins::nom_fichier(son));
                }
            }
            if (!absents.empty()) {
                std::string liste;
                for (const auto& nom : absents) {
                    liste += (liste.empty() ? "" : ", ") + nom;
                }
                journal::noter(appli,
                               fmt::format("bibliothèque : « {} » gardé, {} son(s) absent(s) du "
                                           "site : {}",
                                           texte, absents.size(), liste));
                continue;
            }
            // The site was asked sound by sound: a program may have taken the folder since.
            if (live::ouvert_dans(dossier_exports)) {
                continue;
            }
            // If the trash refuses the folder, it simply stays: a later pass finds it again by
            // listing the disk, not through the registry.
            registre::oublier_sous(appli, dossier_exports);
            if (auto jete = rangement::vers_la_corbeille(dossier_exports); !jete) {
                journal::noter(appli, fmt::format("bibliothèque : {}", jete.error()));
                continue;
            }
            journal::noter(appli, fmt::format("bibliothèque : « {} » à la Corbeille (tous ses "
                                              "sons sont sur le site)",
                                              texte));
        }
    }
}

} // namespace velk::bibliotheque
