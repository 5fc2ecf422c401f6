// The service tree of a project, read from the hosted database in three paged reads, and the
// lists of an activity's projects and project folders.

#include "ouvrir/descente.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/json.hpp"

namespace velk::descente {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// A chain of folders longer than this, or one that loops, stops here.
constexpr std::size_t DOSSIERS_MAX = 65;

// What the tree needs of one "file_folders" row. `parent` is a key into the same map of folders;
// without a readable "parent_id" it stays empty and the folder counts as a top one.
struct DossierLu {
    std::string nom;
    std::optional<std::string> parent;
};

// The range is checked before the cast, so the narrowing cannot overflow: 2147483648 gives 1, as
// does a missing or unreadable number, while 7 stays 7.
std::int32_t version_courante(const Json& ligne) {
    const auto version = json::entier_positif(ligne, "current_version");
    if (!version ||
        *version > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return 1;
    }
    return static_cast<std::int32_t>(*version);
}

// Climbs from the file's own folder through the parents, then reverses the names so that the top
// one comes first: a file in "Kicks", itself in "Drums", collects Kicks, Drums and returns Drums,
// Kicks. A file without a folder gives an empty list.
std::vector<std::string> chaine_de_dossiers(const std::unordered_map<std::string, DossierLu>& carte,
                                            std::optional<std::string> courant) {
    std::vector<std::string> noms;
    while (courant) {
        const auto it = carte.find(*courant);
        // A parent that is not in the map ends the climb but keeps the names already found, so the
        // file gets a shorter path instead of being dropped.
        if (it == carte.end()) {
            break;
        }
        noms.push_back(it->second.nom);
        // This is what ends a loop such as A in B in A. The test follows the push, so at most 65
        // names come back, those nearest the file; the ones above are cut.
        if (noms.size() == DOSSIERS_MAX) {
            break;
        }
        courant = it->second.parent;
    }
    std::reverse(noms.begin(), noms.end());
    return noms;
}

// Joins the three reads in memory. Folders and disk names are indexed by identifier first, then
// each file row gives one record, in the order of the rows. A file row without an identifier or a
// name is left out.
ArbreDistant construire_arbre(const std::string& projet, const std::vector<Json>& dossiers,
                              const std::vector<Json>& noms_disque,
                              const std::vector<Json>& fichiers) {
    std::unordered_map<std::string, DossierLu> carte;
    for (const auto& ligne : dossiers) {
        auto id = json::texte(ligne, "id");
        auto nom = json::texte(ligne, "name");
        if (id && nom) {
            // If an identifier came twice, the later row would win.
            carte.insert_or_assign(std::move(*id),
                                   DossierLu{std::move(*nom), json::texte(ligne, "parent_id")});
        }
    }
    std::unordered_map<std::string, std::string> disque;
    for (const auto& ligne : noms_disque) {
        auto id = json::texte(ligne, "id");
        auto nom = json::texte(ligne, "nom_disque");
        if (id && nom) {
            disque.insert_or_assign(std::move(*id), std::move(*nom));
        }
    }
    ArbreDistant arbre;
    arbre.reserve(fichiers.size());
    for (const auto& ligne : fichiers) {
        auto id = json::texte(ligne, "id");
        auto nom = json::texte(ligne, "name");
        if (!id || !nom) {
            continue;
        }
        FichierDistant f;
        f.projet = projet;
        f.version = version_courante(ligne);
        // When the row carries no list of versions, or none matches, the size stays 0 and the hash
        // "", which readers of the record take as unknown.
        if (const auto& versions = json::membre(ligne, "file_versions"); versions.is_array()) {
            for (const auto& v : versions) {
                // A version row without a readable number compares as empty and never matches.
                // With "current_version" 3 and rows 1, 2 and 3, only the size and hash of row 3
                // are taken.
                if (json::entier_positif(v, "version_no") ==
                    static_cast<std::uint64_t>(f.version)) {
                    f.taille = json::entier_positif(v, "size_bytes").value_or(0);
                    f.empreinte = json::texte(v, "contenu_sha256").value_or("");
                    break;
                }
            }
        }
        f.dossiers = chaine_de_dossiers(carte, json::texte(ligne, "folder_id"));
        // Sounds keep the name they had on the disk they came from; other files take the
        // service's name.
        const auto sur_disque = disque.find(*id);
        // Both names must pass the audio test: a sound whose recorded disk name is not one of a
        // sound falls back to the service's name.
        f.nom = sur_disque != disque.end() && chemins::est_audio_nom(*nom) &&
                        chemins::est_audio_nom(sur_disque->second)
                    ? sur_disque->second
                    : std::move(*nom);
        // The identifier is moved out last, because the disk name lookup above still reads it.
        f.id = std::move(*id);
        arbre.push_back(std::move(f));
    }
    return arbre;
}

} // namespace

asio::awaitable<Resultat<std::vector<Json>>> lire_pages(app::Appli& appli, dossier::AccesBase acces,
                                                        miroir::Paires paires, std::string table) {
    // An Asio awaitable starts only when awaited, so nothing is read until the next statement.
    auto lecture = dossier::lire_toutes_les_pages(appli, std::move(acces), std::move(table),
                                                  std::move(paires));
    co_return co_await std::move(lecture);
}

// The reads run one after another and the first failure ends the function, so a caller never
// receives a tree built from only some of them.
asio::awaitable<Resultat<ArbreDistant>>
arbre_distant(app::Appli& appli, dossier::AccesBase acces, std::string projet,
              std::optional<std::pair<std::string, std::string>> filtre) {
    auto egal = miroir::filtre_egal(projet);
    if (!egal) {
        co_return Echec(std::move(egal.error()));
    }
    // Works on its own copy of the conditions. `filtre` is captured by reference, which holds
    // across the awaits because it lives in this coroutine's frame.
    auto avec_filtre = [&](miroir::Paires paires) {
        if (filtre) {
            paires.push_back(*filtre);
        }
        return paires;
    };

    // `acces` is copied, not moved, since the two later reads need it too.
    auto lecture_dossiers = lire_pages(
        appli, acces, {{"select", "id,parent_id,name"}, {"project_id", *egal}}, "file_folders");
    auto dossiers = co_await std::move(lecture_dossiers);
    if (!dossiers) {
        co_return Echec(std::move(dossiers.error()));
    }
    // This read does not exclude deleted files. Their names do no harm: the join looks up only the
    // identifiers of the live rows read next.
    auto lecture_noms = lire_pages(
        appli, acces,
        avec_filtre(
            {{"select", "id,nom_disque"}, {"project_id", *egal}, {"nom_disque", "not.is.null"}}),
        "files");
    auto noms = co_await std::move(lecture_noms);
    if (!noms) {
        co_return Echec(std::move(noms.error()));
    }
    // The versions come nested in each file row, which spares a separate read per file.
    auto lecture_fichiers =
        lire_pages(appli, acces,
                   avec_filtre({{"select", "id,name,folder_id,current_version,"
                                           "file_versions(version_no,size_bytes,contenu_sha256)"},
                                {"project_id", *egal},
                                {"deleted_at", "is.null"}}),
                   "files");
    auto fichiers = co_await std::move(lecture_fichiers);
    if (!fichiers) {
        co_return Echec(std::move(fichiers.error()));
    }
    co_return construire_arbre(projet, *dossiers, *noms, *fichiers);
}

asio::awaitable<Resultat<ArbreDistant>>
arbres_distants(app::Appli& appli, dossier::AccesBase acces, std::string projet,
                std::optional<std::vector<std::string>> fichiers) {
    std::optional<std::pair<std::string, std::string>> filtre;
    // No list means no filter, hence the whole project. A list that is present but empty still
    // goes through `filtre_parmi` and is not taken for "everything".
    if (fichiers) {
        auto parmi = miroir::filtre_parmi(*fichiers);
        if (!parmi) {
            co_return Echec(std::move(parmi.error()));
        }
        filtre.emplace("id", std::move(*parmi));
    }
    auto lecture = arbre_distant(appli, std::move(acces), std::move(projet), std::move(filtre));
    co_return co_await std::move(lecture);
}

asio::awaitable<Resultat<std::unordered_map<std::string, std::string>>>
lire_dossiers_projets(app::Appli& appli, dossier::AccesBase acces) {
    // A failed read is returned as an error, not as an empty map, so that it cannot pass for an
    // activity without folders.
    auto lecture =
        lire_pages(appli, std::move(acces), {{"select", "id,name"}, {"deleted_at", "is.null"}},
                   "project_folders");
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    std::unordered_map<std::string, std::string> dossiers;
    for (const auto& ligne : *lignes) {
        auto id = json::texte(ligne, "id");
        auto nom = json::texte(ligne, "name");
        if (id && nom) {
            dossiers.insert_or_assign(std::move(*id), std::move(*nom));
        }
    }
    co_return dossiers;
}

asio::awaitable<Resultat<std::vector<service::ProjetDuSiteRange>>>
lire_projets_activite(app::Appli& appli, dossier::AccesBase acces, std::string org,
                      std::unordered_map<std::string, std::string> dossiers) {
    // The filter is built before the read, so a refused `org` ends here without querying the
    // table.
    auto egal = miroir::filtre_egal(org);
    if (!egal) {
        co_return Echec(std::move(egal.error()));
    }
    auto lecture =
        lire_pages(appli, std::move(acces),
                   {{"select", "id,title,folder_id"}, {"org_id", *egal}, {"deleted_at", "is.null"}},
                   "projects");
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    co_return collecter_fichiers(dossiers, *lignes);
}

std::vector<service::ProjetDuSiteRange>
collecter_fichiers(const std::unordered_map<std::string, std::string>& dossiers,
                   const std::vector<nlohmann::json>& lignes) {
    std::vector<service::ProjetDuSiteRange> projets;
    for (const auto& ligne : lignes) {
        // A row that gives no project is skipped without an error, so the result can be shorter
        // than `lignes`.
        if (auto projet = service::ligne_id_titre_dossier(dossiers, ligne)) {
            projets.push_back(std::move(*projet));
        }
    }
    return projets;
}

} // namespace velk::descente
