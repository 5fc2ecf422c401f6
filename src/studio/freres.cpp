/*
 * Moves what a duplicate project holds on the service into the main project of the same outer
 * folder, then sends the emptied duplicate to the trash. A run enters through rattacher_freres,
 * which pairs siblings with their main projects from the registry and drops the pairs already
 * named in the list on disk. Each remaining pair goes through rattacher_frere, which reads files
 * and folders, rebuilds the folders under one root, moves the files in slices and asks for the
 * trash last. An identifier joins the list only once the trash call has succeeded, so the next run
 * takes up an incomplete merge again.
 */
#include "studio/freres.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/texte.hpp"
#include "miroir/creations_distantes.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "studio/studio.hpp"

namespace velk::studio {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view FICHIER_FRERES = "studio-freres.json";

// A missing key, a JSON null, a value of another type and a row that is no object all give
// nothing, so a null parent_id or folder_id reads like an absent one.
std::optional<std::string> texte_de(const Json& ligne, const char* cle) {
    if (const auto v = ligne.find(cle); v != ligne.end() && v->is_string()) {
        return v->get<std::string>();
    }
    return std::nullopt;
}

// The identifiers merged so far; `abime` when a file is there that does not read as such a list.
struct ListeFreres {
    std::vector<std::string> fusionnes;
    bool abime = false;
};

// An absent file gives an empty, undamaged list. Every other case starts out as damaged, and only
// the last return clears that: a failed read, bad JSON or a value that is not an array gives an
// empty list with `abime` set.
ListeFreres lire_liste(const fs::path& chemin) {
    ListeFreres liste;
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue == disque::Lecture::Issue::absent) {
        return liste;
    }
    liste.abime = true;
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return liste;
    }
    const auto valeur = json::lire_strict(lecture.octets);
    if (!valeur || !valeur->is_array()) {
        return liste;
    }
    // Filled apart from `liste`, so that a bad element leaves no half-read list: ["a", 3] gives no
    // identifier at all, not just "a".
    std::vector<std::string> fusionnes;
    for (const auto& element : *valeur) {
        if (!element.is_string()) {
            return liste;
        }
        fusionnes.push_back(element.get<std::string>());
    }
    return {std::move(fusionnes), false};
}

// One call's failure ends the merge of the sibling with that call's text. The call is bound to
// a local before it is awaited (g++ 12 may destroy a temporary of a co_await expression twice).
#define VELK_OU_ECHEC(variable, appel)                                                             \
    auto appel_##variable = (appel);                                                               \
    auto variable = co_await std::move(appel_##variable);                                          \
    if (!variable) {                                                                               \
        co_return Echec(std::move(variable).error());                                              \
    }

} // namespace

// All three fields take part, so the order of the merges does not depend on the order in which the
// registry map is walked.
bool ordre_freres(const Frere& a, const Frere& b) {
    if (a.frere != b.frere) {
        return a.frere < b.frere;
    }
    if (const int c = chemins::comparer(a.chemin, b.chemin); c != 0) {
        return c < 0;
    }
    return a.principal < b.principal;
}

// Each registered folder is judged through its parent: the parent's session folder is looked up,
// then that folder's own link in the same registry. With "Nuit project" holding its session folder
// Nuit (linked to P1) and Stems (linked to P2), Stems gives {P2, path of Stems, P1}, and Nuit
// gives nothing because it is the session folder itself.
std::vector<Frere> trouver_freres(const registre::Projets& projets, const std::string& racine) {
    std::vector<Frere> freres;
    for (const auto& [texte_dossier, projet] : projets) {
        const fs::path dossier(texte_dossier);
        if (!miroir::est_identifiant(projet) || !chemins::commence_par(dossier, racine) ||
            chemins::composants(dossier).size() < 2) {
            continue;
        }
        const auto principal = sous_dossier_de_session(dossier.parent_path());
        if (!principal || chemins::meme_chemin(dossier, *principal)) {
            continue;
        }
        // Compared as paths and not looked up by key, so that spellings which meme_chemin holds
        // equal still match; the price is a scan of the registry for each candidate.
        const auto lien = std::find_if(projets.begin(), projets.end(), [&](const auto& entree) {
            return chemins::meme_chemin(fs::path(entree.first), *principal);
        });
        // Two folders linked to the same project are no duplicate: merging would move the
        // project's files within itself, and a project without files would end in the trash.
        if (lien == projets.end() || lien->second == projet ||
            !miroir::est_identifiant(lien->second)) {
            continue;
        }
        freres.push_back({projet, dossier, lien->second});
    }
    std::sort(freres.begin(), freres.end(), ordre_freres);
    return freres;
}

// The parameters are taken by value because they are used after suspensions, when a caller's
// temporaries may be gone. The order of the calls matters: folders exist before files are moved
// into them, and the trash waits for a fresh read that shows no live file.
asio::awaitable<Resultat<Rattachement>> rattacher_frere(miroir::ContexteRest contexte,
                                                        std::string frere, std::string principal,
                                                        std::string nom) {
    auto filtre_frere = miroir::filtre_egal(frere);
    if (!filtre_frere) {
        co_return Echec(filtre_frere.error());
    }
    auto filtre_principal = miroir::filtre_egal(principal);
    if (!filtre_principal) {
        co_return Echec(filtre_principal.error());
    }

    // The set of files to move is fixed here. A file added to the duplicate later is not moved,
    // but the read before the trash call sees it.
    VELK_OU_ECHEC(fichiers, miroir::lire_table_entiere(contexte, "files",
                                                       {{"select", "id,folder_id"},
                                                        {"project_id", *filtre_frere},
                                                        {"deleted_at", "is.null"}}));
    VELK_OU_ECHEC(dossiers, miroir::lire_table_entiere(
                                contexte, "file_folders",
                                {{"select", "id,parent_id,name"}, {"project_id", *filtre_frere}}));

    // The root is searched by name before one is created, so that a merge repeated after a failure
    // goes on in the root made earlier.
    VELK_OU_ECHEC(racines, miroir::lire_table(contexte, "file_folders",
                                              {{"select", "id"},
                                               {"project_id", *filtre_principal},
                                               {"parent_id", "is.null"},
                                               {"name", "eq." + nom}}));
    std::string racine;
    if (auto trouvee = racines->empty() ? std::nullopt : texte_de(racines->front(), "id")) {
        racine = std::move(*trouvee);
    } else {
        VELK_OU_ECHEC(creee, miroir::creer_dossier_distant(contexte, principal, nom, std::nullopt));
        racine = std::move(*creee);
    }

    // A folder waits for its parent; one whose parent never comes is dropped after the last pass
    // and its files go to the root.
    std::unordered_map<std::string, std::string> correspondance;
    std::vector<Json> en_attente = std::move(*dossiers);
    // A new folder can serve as parent within the same pass, so rows listed parent first need one
    // pass. Listed as C (in B), B (in A), A, they need three: the first creates A, the second B,
    // the third C. The bound also ends the loop for a missing parent or a cycle, which would
    // otherwise wait for ever.
    for (int passe = 0; passe < PASSES_DE_DOSSIERS && !en_attente.empty(); ++passe) {
        std::vector<Json> suivante;
        for (auto& ligne : en_attente) {
            const auto id = texte_de(ligne, "id");
            const auto nom_dossier = texte_de(ligne, "name");
            // Such a row cannot be rebuilt and is not kept waiting; its children never find their
            // parent and are dropped in turn.
            if (!id || !nom_dossier) {
                continue;
            }
            std::optional<std::string> parent;
            if (const auto parent_id = texte_de(ligne, "parent_id"); !parent_id) {
                parent = racine;
            } else if (const auto it = correspondance.find(*parent_id);
                       it != correspondance.end()) {
                parent = it->second;
            } else {
                suivante.push_back(std::move(ligne));
                continue;
            }
            VELK_OU_ECHEC(nouveau,
                          miroir::creer_dossier_distant(contexte, principal, *nom_dossier, parent));
            // Maps the duplicate's folder identifier to the new one; both the waiting children and
            // the grouping of files below look it up here.
            correspondance.emplace(*id, std::move(*nouveau));
        }
        en_attente = std::move(suivante);
    }

    // Groups in the order their first file was read, each keeping its files' order.
    std::vector<std::pair<std::string, std::vector<std::string>>> groupes;
    std::unordered_map<std::string, std::size_t> rang_du_groupe;
    for (const auto& ligne : *fichiers) {
        const auto id = texte_de(ligne, "id");
        if (!id) {
            continue;
        }
        // The root remains the target for a file without a folder and for one whose folder was not
        // rebuilt.
        std::string cible = racine;
        if (const auto dossier = texte_de(ligne, "folder_id")) {
            if (const auto it = correspondance.find(*dossier); it != correspondance.end()) {
                cible = it->second;
            }
        }
        // The current size is the index the next group will get, and emplace ignores it when the
        // target is already known. A new group must therefore be appended at once, before the next
        // target is met.
        const auto [rang, nouveau] = rang_du_groupe.emplace(cible, groupes.size());
        if (nouveau) {
            groupes.emplace_back(cible, std::vector<std::string>{});
        }
        groupes[rang->second].second.push_back(*id);
    }

    Rattachement fait;
    for (const auto& [cible, ids] : groupes) {
        // With 250 files for one folder, three calls go out: 0 to 99, 100 to 199 and 200 to 249. A
        // slice never mixes targets, since p_dossier holds for the whole call.
        for (std::size_t debut = 0; debut < ids.size(); debut += FICHIERS_PAR_DEPLACEMENT) {
            const auto fin = std::min(ids.size(), debut + FICHIERS_PAR_DEPLACEMENT);
            Json tranche = Json::array();
            for (auto i = debut; i < fin; ++i) {
                tranche.push_back(ids[i]);
            }
            Json corps = {
                {"p_files", std::move(tranche)}, {"p_projet", principal}, {"p_dossier", cible}};
            VELK_OU_ECHEC(deplace, miroir::rpc(contexte, "deplacer_fichiers", std::move(corps)));
            // Added after the call has succeeded; it counts the identifiers sent, not a number
            // answered by the service.
            fait.deplaces += fin - debut;
        }
    }

    VELK_OU_ECHEC(restants, miroir::lire_table(contexte, "files",
                                               {{"select", "id"},
                                                {"project_id", *filtre_frere},
                                                {"deleted_at", "is.null"},
                                                {"limit", "1"}}));
    if (!restants->empty()) {
        co_return fait; // another task added files meanwhile: the duplicate stays out of the trash
    }
    VELK_OU_ECHEC(corbeille, miroir::rpc(contexte, "trash_project", Json{{"p_id", frere}}));
    fait.a_la_corbeille = true;
    co_return fait;
}

#undef VELK_OU_ECHEC

asio::awaitable<void> rattacher_freres(app::Appli& appli) {
    const auto config = lire_config(appli);
    if (!config) {
        co_return;
    }
    const auto chemin = chemins::fichier_donnees_sans_creer(appli, FICHIER_FRERES);
    if (!chemin) {
        co_return;
    }
    auto liste = lire_liste(*chemin);
    const registre::Projets projets = registre::lire(appli)->projets;

    auto freres = trouver_freres(projets, config->racine);
    // After a damaged list `fusionnes` is empty, so every sibling found counts as not merged yet.
    // Filtering before the REST context is requested spares that step when nothing is left.
    std::erase_if(freres, [&](const Frere& f) {
        return std::find(liste.fusionnes.begin(), liste.fusionnes.end(), f.frere) !=
               liste.fusionnes.end();
    });
    if (freres.empty()) {
        co_return;
    }
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return;
    }

    for (const auto& f : freres) {
        const auto parties = chemins::composants(f.chemin);
        // The bytes of a folder name need not be valid UTF-8, while the name goes into requests
        // and the journal as text.
        const std::string nom = parties.empty() || parties.back() == "/"
                                    ? std::string()
                                    : texte::utf8_lossy(parties.back());
        auto etape = rattacher_frere(*contexte, f.frere, f.principal, nom);
        auto issue = co_await std::move(etape);
        if (!issue) {
            journal::noter(appli, fmt::format("studio : « {} » pas rattaché ({}) ; on réessaiera",
                                              nom, issue.error()));
            // One sibling's failure does not stop the others, and as it stays out of the list the
            // next run finds it again.
            continue;
        }
        if (!issue->a_la_corbeille) {
            journal::noter(appli,
                           fmt::format("studio : « {} » garde des fichiers après le déplacement ; "
                                       "on réessaiera",
                                       nom));
            continue;
        }
        journal::noter(appli,
                       fmt::format("studio : « {} » rattaché à son projet principal ({} fichier(s) "
                                   "déplacés sur le site), sa fiche est à la corbeille de VELK "
                                   "(restaurable)",
                                   nom, issue->deplaces));
        // The whole list is written again after each merge, so a run stopped midway keeps the
        // merges it has finished.
        liste.fusionnes.push_back(f.frere);
        // A list that could not be read is kept aside once before it is replaced.
        if (liste.abime) {
            // If the damaged file cannot be set aside it is not overwritten. The identifier stays
            // in memory, and a later merge of this run tries both steps again.
            if (!disque::garder_illisible(appli, *chemin)) {
                continue;
            }
            // Cleared so that the next merge does not set aside the good list written just below.
            liste.abime = false;
        }
        // A failed write is said once; the merge then runs again at the next start.
        (void)disque::ecrire_suivi(appli, "studio", *chemin, Json(liste.fusionnes).dump());
    }
}

} // namespace velk::studio
