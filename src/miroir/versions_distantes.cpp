/*
 * Finds brought-back files whose content the service still holds as their current version, and
 * gives them back to the cloud. `versions_distantes` drives the work: `candidats_au_nuage` joins
 * the journal's links with the brought-back set and drops what Live may have open, then
 * `identiques` reads the service's rows in batches, indexes them with `index_versions` and
 * compares size, then hash. A failure on the way only shortens the list; no file is given back
 * without an equal size and an equal hash.
 */
#include "miroir/versions_distantes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <system_error>

#include "envois/depot.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "miroir/aides.hpp"
#include "miroir/englobante.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/rapatries.hpp"
#include "socle/fichiers_plateforme.hpp"

namespace velk::miroir {

namespace {

namespace fs = std::filesystem;

// Bounds the identifiers put in one filter: 100 files are read as 40, 40 and 20.
constexpr std::size_t TAILLE_LOT = 40;

std::optional<std::uint64_t> entier_positif(const nlohmann::json& valeur) {
    return velk::json::valeur_entier_positif(valeur);
}

// The project folder of a candidate: the deepest registry folder that holds it, else the
// "root/folder/project" of the first mirror root it lies under with three components or more.
std::optional<fs::path> dossier_projet(const registre::Projets& projets,
                                       const std::vector<EtatMiroir>& etats,
                                       const fs::path& chemin) {
    if (auto entree = entree_englobante(projets, chemin)) {
        return fs::path(entree->first);
    }
    const std::vector<fs::path> parties(chemin.begin(), chemin.end());
    for (const auto& etat : etats) {
        const fs::path racine(etat.racine);
        std::vector<fs::path> parties_racine;
        // A root written with a trailing "/" iterates with an empty last component, which would
        // match nothing in the candidate's path.
        for (const auto& p : racine) {
            if (!p.empty()) {
                parties_racine.push_back(p);
            }
        }
        // Two components name the folder and the project, and the third is something inside it.
        // Under root "/m", "/m/a/b/f.wav" gives "/m/a/b", while "/m/a/f.wav" is passed over. The
        // size test also keeps std::equal and the two indexes below within `parties`.
        if (parties_racine.empty() || parties.size() < parties_racine.size() + 3) {
            continue;
        }
        if (!std::equal(parties_racine.begin(), parties_racine.end(), parties.begin())) {
            continue;
        }
        fs::path dossier = racine;
        dossier /= parties[parties_racine.size()];
        dossier /= parties[parties_racine.size() + 1];
        return dossier;
    }
    return std::nullopt;
}

} // namespace

IndexVersions index_versions(const std::vector<nlohmann::json>& lignes) {
    IndexVersions index;
    for (const auto& ligne : lignes) {
        if (!ligne.is_object()) {
            continue;
        }
        // A "deleted_at" that is present but null still means a live row.
        if (const auto supprime = ligne.find("deleted_at");
            supprime != ligne.end() && !supprime->is_null()) {
            continue;
        }
        std::uint64_t courante = 1;
        if (const auto c = ligne.find("current_version"); c != ligne.end()) {
            courante = entier_positif(*c).value_or(1);
        }
        const auto versions = ligne.find("file_versions");
        if (versions == ligne.end() || !versions->is_array()) {
            continue;
        }
        const nlohmann::json* version = nullptr;
        for (const auto& v : *versions) {
            if (!v.is_object()) {
                continue;
            }
            const auto numero = v.find("version_no");
            // An unreadable number gives an empty optional, which never equals `courante`, so such
            // an entry is passed over without a test of its own.
            if (numero != v.end() && entier_positif(*numero) == courante) {
                version = &v;
                break;
            }
        }
        if (version == nullptr) {
            continue;
        }
        const auto id = ligne.find("id");
        const auto taille = version->find("size_bytes");
        const auto empreinte = version->find("contenu_sha256");
        if (id == ligne.end() || !id->is_string() || taille == version->end() ||
            !entier_positif(*taille) || empreinte == version->end() || !empreinte->is_string()) {
            continue;
        }
        // Assignment, not insertion: if an identifier comes twice, the last usable row wins.
        index[id->get<std::string>()] = {*entier_positif(*taille), empreinte->get<std::string>()};
    }
    return index;
}

std::vector<CandidatNuage> candidats_au_nuage(app::Appli& appli, const live::DocumentLive& live) {
    const auto liens = liens_faits(appli);
    std::unordered_map<std::string, std::string> par_chemin;
    std::vector<std::string> ordre;
    {
        // `rapatries` is a reference into shared state, so it is used only inside this block; what
        // the rest needs is copied out, and the disk is looked at after the lock is released.
        const std::scoped_lock verrou(RAPATRIES.verrou);
        const auto& rapatries = rapatries_sous_verrou(appli);
        for (const auto& [chemin, id] : liens) {
            // Skipped before the insertion, so an empty or "vide" link does not replace an earlier
            // usable link of the same path.
            if (id.empty() || id == "vide" || !rapatries.contains(chemin)) {
                continue;
            }
            // The insertion reports true only for a new path, so a path linked twice keeps its
            // first place but takes its last identifier: (a, 1), (b, 2), (a, 3) gives a with 3,
            // then b with 2.
            if (par_chemin.insert_or_assign(chemin, id).second) {
                ordre.push_back(chemin);
            }
        }
    }
    std::vector<CandidatNuage> candidats;
    // With an unknown set no file can be ruled out as open, so none is offered.
    if (par_chemin.empty() || std::holds_alternative<live::Inconnu>(live)) {
        return candidats;
    }
    const auto* ouvert = std::get_if<live::Ouvert>(&live);
    std::vector<EtatMiroir> etats_miroir;
    registre::Projets projets;
    // The registry and the mirror roots serve only to place files against the open set, so they
    // are not read when no set is open.
    if (ouvert != nullptr) {
        etats_miroir = etats(appli);
        projets = registre::lire(appli)->projets;
    }
    for (const auto& chemin_texte : ordre) {
        const fs::path chemin(chemin_texte);
        if (ouvert != nullptr) {
            const auto dossier = dossier_projet(projets, etats_miroir, chemin);
            // The open set is compared with the candidate's whole project folder, so one open set
            // holds back the samples beside it too.
            if (dossier && live::chemin_sous(fs::path(ouvert->chemin), *dossier)) {
                continue;
            }
        }
        std::error_code erreur;
        // With the error code, a path that cannot be examined counts as absent instead of
        // throwing.
        if (!fs::exists(chemin, erreur)) {
            continue;
        }
        candidats.emplace_back(chemin, par_chemin.at(chemin_texte));
    }
    return candidats;
}

boost::asio::awaitable<std::vector<std::size_t>> identiques(ContexteRest contexte,
                                                            std::vector<AComparer> fichiers) {
    std::vector<std::size_t> resultat;
    for (std::size_t debut = 0; debut < fichiers.size(); debut += TAILLE_LOT) {
        const auto fin = std::min(fichiers.size(), debut + TAILLE_LOT);
        std::vector<std::string> ids;
        for (std::size_t i = debut; i < fin; ++i) {
            ids.push_back(fichiers[i].id);
        }
        auto filtre = filtre_parmi(ids);
        if (!filtre) {
            continue;
        }
        auto lecture =
            lire_table(contexte, "files", {{"select", SELECTION_VERSIONS}, {"id", *filtre}});
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            continue;
        }
        // The index covers this batch alone; identifiers the service did not return are simply not
        // found in it.
        const auto index = index_versions(*lignes);
        for (std::size_t i = debut; i < fin; ++i) {
            const auto version = index.find(fichiers[i].id);
            // Sizes are compared first because that costs nothing, while the hash below reads the
            // whole file.
            if (version == index.end() || version->second.taille != fichiers[i].taille) {
                continue;
            }
            const auto empreinte = depot::empreinte_fichier(fichiers[i].chemin);
            if (empreinte && *empreinte == version->second.empreinte) {
                // `i` counts over the whole list, not the batch: the first file of the second
                // batch is 40.
                resultat.push_back(i);
            }
        }
    }
    co_return resultat;
}

boost::asio::awaitable<std::uint64_t> versions_distantes(app::Appli& appli, ContexteRest contexte) {
    // Without a way to give files back, finding them would only cost requests and hashing.
    if (!plateforme::nuage_rendable()) {
        co_return 0;
    }
    // Identifiers come from the journal: only a service identifier goes into the filter.
    std::vector<AComparer> candidats;
    for (auto& [chemin, id] : candidats_au_nuage(appli, live::document_en_cours())) {
        std::error_code erreur;
        // The file may have gone since the candidates were listed; the error then drops it. The
        // size is read before `chemin` is moved away.
        const auto taille = fs::file_size(chemin, erreur);
        if (est_identifiant(id) && !erreur) {
            candidats.push_back({std::move(chemin), taille, std::move(id)});
        }
    }
    // `candidats` is passed by copy because the places that come back index this list, which is
    // read again below.
    auto comparaison = identiques(contexte, candidats);
    const auto egaux = co_await std::move(comparaison);
    std::uint64_t rendus = 0;
    for (const auto i : egaux) {
        // Only files the platform really gave back are counted, so the total can be lower than the
        // number found identical.
        if (plateforme::rendre_au_nuage(candidats[i].chemin)) {
            ++rendus;
        }
    }
    if (rendus > 0) {
        journal::noter(appli, fmt::format("miroir : {} fichier(s) déjà montés et identiques sur "
                                          "le site, rendus au nuage",
                                          rendus));
    }
    co_return rendus;
}

} // namespace velk::miroir
