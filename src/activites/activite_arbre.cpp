// The activity tree: the followed folder's projects matched with the service's, each with its
// per-file states, then the service's projects that have no folder here.

#include "activites/arbre.hpp"

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/json.hpp"
#include "etat/service.hpp"
#include "etat/texte.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/garde.hpp"
#include "miroir/parcours.hpp"
#include "miroir/rest.hpp"
#include "service/dossier.hpp"
#include "socle/runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_set>

namespace velk::activite {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Bounds the climb through parent folders in `sous_dossier_de`. Parents come from the service's
// rows, so two folders naming each other as parent would otherwise loop forever. Past 32 levels
// the outermost names are dropped, as the climb starts at the file's own folder.
constexpr std::size_t DOSSIERS_MAX = 32;
// The size at which `arbre` reports the listing as bounded (`borne`). Nothing is cut here.
constexpr std::size_t PROJETS_MAX = 1000;

// Falls back to 1 when the number does not read or does not fit. The range test comes before the
// cast: 2147483647 passes, 2147483648 gives 1 instead of a wrapped negative number.
std::int32_t version_courante(const Json& ligne) {
    const auto version = json::entier_positif(ligne, "current_version");
    if (!version ||
        *version > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return 1;
    }
    return static_cast<std::int32_t>(*version);
}

// The version the file's line describes: the current one when the row holds it, else the
// highest (a number that does not read counts as 0, the last of equals wins).
const Json* version_choisie(const Json& ligne, std::int32_t courante) {
    const Json& versions = json::membre(ligne, "file_versions");
    if (!versions.is_array() || versions.empty()) {
        // Without a version, `fichier_du_site` still gives the file, leaving its fingerprint and
        // size at their defaults.
        return nullptr;
    }
    const Json* plus_haute = nullptr;
    std::uint64_t haut = 0;
    for (const Json& v : versions) {
        const auto numero = json::entier_positif(v, "version_no");
        if (numero && *numero == static_cast<std::uint64_t>(courante)) {
            // The pointer aims into the row, so the row must outlive its use.
            return &v;
        }
        const std::uint64_t n = numero.value_or(0);
        // With current version 7 and rows numbered 3, 5, 5 and one unreadable, the second 5 is
        // kept: 5 >= 5 replaces the first, then 0 >= 5 fails.
        if (!plus_haute || n >= haut) {
            plus_haute = &v;
            haut = n;
        }
    }
    return plus_haute;
}

// Climbs from the file's folder to the root, gathering names innermost first, then joins them in
// reverse. A file in "Voix", itself in "Prises", gives "Prises/Voix" when `nom_local` leaves both
// names as they are.
std::optional<std::string> sous_dossier_de(const Json& ligne, const CarteDossiers& dossiers) {
    std::vector<std::string> noms;
    auto courant = json::texte(ligne, "folder_id");
    while (courant && noms.size() < DOSSIERS_MAX) {
        const auto it = dossiers.find(*courant);
        // A folder the map does not hold ends the climb and the names gathered so far stand, so a
        // broken chain gives a shorter path, not an error.
        if (it == dossiers.end()) {
            break;
        }
        noms.push_back(dossier::nom_local(it->second.second));
        courant = it->second.first;
    }
    // Nothing, not an empty text: `separer_chemin` would put a "/" after an empty one.
    if (noms.empty()) {
        return std::nullopt;
    }
    std::string chemin;
    for (auto it = noms.rbegin(); it != noms.rend(); ++it) {
        if (!chemin.empty()) {
            chemin += '/';
        }
        chemin += *it;
    }
    return chemin;
}

// Stable order of the tree's lines: present ones first, then titles in full lower case, bytes
// compared.
void trier_projets(std::vector<ProjetActivite>& projets) {
    // Sorts pairs of lower-cased title and index, so each title is converted once and the projects
    // stay in place while the comparison reads `present` through the index.
    std::vector<std::pair<std::string, std::size_t>> cles;
    cles.reserve(projets.size());
    for (std::size_t i = 0; i < projets.size(); ++i) {
        cles.emplace_back(texte::minuscules(projets[i].titre), i);
    }
    std::stable_sort(cles.begin(), cles.end(), [&](const auto& a, const auto& b) {
        const bool pa = projets[a.second].present;
        const bool pb = projets[b.second].present;
        if (pa != pb) {
            return pa;
        }
        return a.first < b.first;
    });
    std::vector<ProjetActivite> tries;
    tries.reserve(projets.size());
    for (const auto& [cle, i] : cles) {
        // Moving out is allowed only now that the sort is over, since its comparison reads
        // `projets`. Each index occurs once, so no project is moved twice.
        tries.push_back(std::move(projets[i]));
    }
    projets = std::move(tries);
}

// One project folder of this computer: found by the walk of the followed folder, or linked by
// the registry wherever it is.
struct DossierTrouve {
    fs::path chemin;
    std::optional<std::string> artiste;
    std::optional<std::string> lie; // the listed project the registry links it to
};

// The linked folders come first in `dossiers`, in the same order as in `lies`. `dossiers_locaux`
// relies on it when it goes through the first entries alone, and `lies` later tells
// `retirer_projets_inclus` which inner folders to leave out.
struct DossiersLocaux {
    std::vector<DossierTrouve> dossiers;
    std::vector<fs::path> lies; // the folders of `dossiers` the registry links
};

using ProjetsParId = std::unordered_map<std::string_view, const dossier::ProjetSite*>;

// The project folders of the activity here. First every existing folder the registry links to
// one of the listed projects (`par_id`), in the followed folder or anywhere else (the library),
// but one inside another linked to the same project; then the folders the walk of the followed
// folder finds, but those that are or lie in a linked folder: a sub-folder of a linked project is
// that project's. With a search (`recherche`), the listing holds only part of the activity's
// projects: a folder inside a folder linked to any project is left out all the same.
DossiersLocaux dossiers_locaux(const registre::Projets& liens, const ProjetsParId& par_id,
                               const std::optional<std::string>& suivi, bool recherche) {
    std::vector<std::pair<fs::path, std::string>> tries;
    std::vector<fs::path> autres; // linked to a project the listing does not hold
    for (const auto& [texte, id] : liens) {
        const bool liste = par_id.contains(id);
        // Without a search, a link to a project outside the listing is ignored, and the walk may
        // still find its folder as an ordinary one.
        if (!liste && !recherche) {
            continue;
        }
        fs::path chemin(texte);
        std::error_code erreur;
        // The form with an error code does not throw: a linked folder that is gone or cannot be
        // reached is skipped and the others still show.
        if (!fs::is_directory(chemin, erreur)) {
            continue;
        }
        if (liste) {
            tries.emplace_back(std::move(chemin), id);
        } else {
            autres.push_back(std::move(chemin));
        }
    }
    // The check for inner doubles below looks only at folders already kept, so a parent has to
    // come before what it holds.
    std::sort(tries.begin(), tries.end(),
              [](const auto& a, const auto& b) { return chemins::comparer(a.first, b.first) < 0; });
    DossiersLocaux sortie;
    for (auto& [chemin, id] : tries) {
        // Path order puts a folder before the folders inside it.
        const bool double_interieur =
            std::any_of(sortie.dossiers.begin(), sortie.dossiers.end(), [&](const auto& d) {
                // Both conditions count. With /S/A and /S/A/B linked to the same project, only
                // /S/A is kept; with B linked to another project, both are kept and B has its own
                // line.
                return d.lie == id && chemins::commence_par(chemin, d.chemin);
            });
        if (double_interieur) {
            continue;
        }
        // Copied before the next line moves the path away.
        sortie.lies.push_back(chemin);
        sortie.dossiers.push_back({std::move(chemin), std::nullopt, std::move(id)});
    }
    // With no followed folder there is nothing to walk, but the folders linked elsewhere still
    // make up the tree.
    if (!suivi) {
        return sortie;
    }
    // Taken before the walk appends its own finds, so the inner loop compares with linked folders
    // only. The reference it takes into `dossiers` holds because the append comes after that loop.
    const std::size_t nombre_lies = sortie.dossiers.size();
    for (auto& trouve : inventaire::lister_dossiers(fs::path(*suivi))) {
        bool dans_un_lie = false;
        for (std::size_t i = 0; i < nombre_lies; ++i) {
            auto& lie = sortie.dossiers[i];
            // The walk names a folder it went through the artist: not a linked project's.
            if (chemins::meme_chemin(trouve.chemin, lie.chemin) &&
                !std::any_of(sortie.lies.begin(), sortie.lies.end(), [&](const fs::path& l) {
                    return !chemins::meme_chemin(l, lie.chemin) &&
                           chemins::commence_par(lie.chemin, l);
                })) {
                lie.artiste = trouve.artiste;
            }
            dans_un_lie = dans_un_lie || chemins::commence_par(trouve.chemin, lie.chemin);
        }
        // The folder linked to an unlisted project is itself kept, only what lies inside it is
        // left out. If /S/A is such a folder, /S/A stays and /S/A/Prises goes.
        dans_un_lie = dans_un_lie || std::any_of(autres.begin(), autres.end(), [&](const auto& a) {
                          return !chemins::meme_chemin(trouve.chemin, a) &&
                                 chemins::commence_par(trouve.chemin, a);
                      });
        if (!dans_un_lie) {
            // The empty last member means no link: `arbre` then tries the registry's path entry
            // and the name.
            sortie.dossiers.push_back({std::move(trouve.chemin), std::move(trouve.artiste), {}});
        }
    }
    return sortie;
}

// Every file of a project folder as the mirror takes it, sets and sub-folders included.
std::vector<FichierLocal> fichiers_du_projet_local(const fs::path& dossier) {
    std::vector<FichierLocal> locaux;
    for (auto& f : miroir::fichiers_du_dossier(dossier)) {
        FichierLocal l;
        // Reads the file name from `f.chemin`, so it has to run before that path is moved below. A
        // name that is not valid UTF-8 becomes "", as `FichierLocal` requires, and the path still
        // identifies the file.
        l.nom = texte::est_utf8(f.chemin.filename().native()) ? std::move(f.nom) : std::string();
        if (!f.sous_dossiers.empty()) {
            std::string sous;
            for (const auto& nom : f.sous_dossiers) {
                if (!sous.empty()) {
                    sous += '/';
                }
                sous += nom;
            }
            l.sous_dossier = std::move(sous);
        }
        l.chemin = std::move(f.chemin);
        l.taille = f.taille;
        l.modifie = f.modifie;
        locaux.push_back(std::move(l));
    }
    return locaux;
}

// Leaves out the files of the linked folders that lie inside `dossier`: each is a project of its
// own.
void retirer_projets_inclus(std::vector<FichierLocal>& locaux, const fs::path& dossier,
                            const std::vector<fs::path>& lies) {
    std::vector<const fs::path*> inclus;
    for (const auto& lie : lies) {
        // The folder itself is ruled out first: a path begins with itself, and taking it as an
        // inner project would empty the list.
        if (!chemins::meme_chemin(lie, dossier) && chemins::commence_par(lie, dossier)) {
            inclus.push_back(&lie);
        }
    }
    if (inclus.empty()) {
        return;
    }
    // For /S/A with /S/A/B linked, /S/A/x.wav stays and /S/A/B/y.wav is removed, to be listed on
    // B's line.
    std::erase_if(locaux, [&](const FichierLocal& f) {
        return std::any_of(inclus.begin(), inclus.end(), [&](const fs::path* lie) {
            return chemins::commence_par(f.chemin, *lie);
        });
    });
}

// Keeps the key in the JSON with null as its value, so a page can tell "no value" from an empty
// text.
Json valeur_option(const std::optional<std::string>& texte) {
    return texte ? Json(*texte) : Json(nullptr);
}

} // namespace

// Splits at the last "/" and adds the front part to the sub-folder. "Prises/Voix/a.wav" in "Album"
// gives "a.wav" and "Album/Prises/Voix"; without a sub-folder, "Prises/Voix".
std::pair<std::string, std::optional<std::string>>
separer_chemin(std::string nom, std::optional<std::string> sous_dossier) {
    const auto barre = nom.rfind('/');
    // A name ending in "/" stays whole, since cutting it would leave an empty name.
    if (barre == std::string::npos || barre + 1 == nom.size()) {
        return {std::move(nom), std::move(sous_dossier)};
    }
    std::string avant = nom.substr(0, barre);
    std::string apres = nom.substr(barre + 1);
    if (sous_dossier) {
        *sous_dossier += '/';
        *sous_dossier += avant;
    } else {
        sous_dossier = std::move(avant);
    }
    return {std::move(apres), std::move(sous_dossier)};
}

// A row without a text "id" gives nothing, as the file could not be referred to; a missing name
// becomes "Piste".
std::optional<FichierSite> fichier_du_site(const Json& ligne, const CarteDossiers& dossiers) {
    auto id = json::texte(ligne, "id");
    if (!id) {
        return std::nullopt;
    }
    FichierSite f;
    f.id = std::move(*id);
    f.version = version_courante(ligne);
    auto [nom, sous_dossier] = separer_chemin(json::texte(ligne, "name").value_or("Piste"),
                                              sous_dossier_de(ligne, dossiers));
    f.nom = std::move(nom);
    f.sous_dossier = std::move(sous_dossier);
    // The version number stays the row's own even when another version is described. With current
    // version 4 and only 2 and 3 held, `version` is 4 while fingerprint and size are those of 3.
    if (const Json* version = version_choisie(ligne, f.version)) {
        auto empreinte = json::texte(*version, "empreinte");
        // An empty fingerprint counts as none, so it is not stored as if it could be compared.
        if (empreinte && !empreinte->empty()) {
            f.empreinte = std::move(*empreinte);
        }
        f.taille = json::entier_positif(*version, "size_bytes").value_or(0);
    }
    return f;
}

// Keeps the rows' order. The result may be shorter than the input, as rows without an identifier
// drop out.
std::vector<FichierSite> collecter_fichiers(const std::vector<Json>& lignes,
                                            const CarteDossiers& dossiers) {
    std::vector<FichierSite> fichiers;
    fichiers.reserve(lignes.size());
    for (const auto& ligne : lignes) {
        if (auto f = fichier_du_site(ligne, dossiers)) {
            fichiers.push_back(std::move(*f));
        }
    }
    return fichiers;
}

// Takes the access and the identifier by value, so they live in the coroutine's frame across its
// suspensions; `appli` is a reference and must outlive the call.
asio::awaitable<Resultat<std::vector<FichierSite>>>
fichiers_du_projet(app::Appli& appli, dossier::AccesBase acces, std::string projet) {
    auto egal = miroir::filtre_egal(projet);
    if (!egal) {
        co_return Echec(std::move(egal.error()));
    }
    auto lecture_dossiers = dossier::lire_toutes_les_pages(
        appli, acces, "file_folders", {{"select", "id,parent_id,name"}, {"project_id", *egal}});
    auto lignes_dossiers = co_await std::move(lecture_dossiers);
    if (!lignes_dossiers) {
        co_return Echec(std::move(lignes_dossiers.error()));
    }
    // The folders are read before the files because each file's sub-folder is built from this map.
    const auto carte = arbre_dossiers(Json(std::move(*lignes_dossiers)));

    auto lecture_fichiers = dossier::lire_toutes_les_pages(
        appli, acces, "files",
        {{"select",
          "id,name,folder_id,current_version,file_versions(version_no,empreinte,size_bytes)"},
         {"project_id", *egal},
         {"deleted_at", "is.null"}});
    auto lignes_fichiers = co_await std::move(lecture_fichiers);
    if (!lignes_fichiers) {
        co_return Echec(std::move(lignes_fichiers.error()));
    }
    co_return collecter_fichiers(*lignes_fichiers, carte);
}

// Runs in a fixed order: the service's listing, the registry, the folders here, the projects left
// over, the mirror's reasons, then the sort. A failed service read returns at once, before
// `registre::fusionner`, so the links and file records gathered in `copie` are dropped.
asio::awaitable<Resultat<ArbreActivite>> arbre(app::Appli& appli, std::string org,
                                               std::optional<std::string> recherche,
                                               std::optional<std::string> projet) {
    auto lecture_activites = lister(appli);
    auto activites = co_await std::move(lecture_activites);
    if (!activites) {
        co_return Echec(std::move(activites.error()));
    }
    const auto trouvee = std::find_if(activites->begin(), activites->end(),
                                      [&](const ActiviteSuivie& a) { return a.org == org; });
    if (trouvee == activites->end()) {
        co_return Echec(std::string(ACTIVITE_INCONNUE));
    }
    ArbreActivite sortie;
    sortie.activite = std::move(*trouvee);

    auto obtenir_acces = dossier::session_et_cle(appli, "Tes dossiers s'afficheront");
    auto acces = co_await std::move(obtenir_acces);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }

    // Not narrowed to `projet`: folder names are matched against every listed title first, and the
    // restriction comes later. File counts are asked for here only when no single project is
    // wanted.
    auto lecture_projets =
        dossier::lister_projets(appli, *acces, org, std::nullopt, recherche, !projet.has_value());
    auto service = co_await std::move(lecture_projets);
    if (!service) {
        co_return Echec(std::move(service.error()));
    }
    sortie.borne = service->size() >= PROJETS_MAX;
    if (projet) {
        // The first listing came without file counts: the restricted project's comes alone.
        auto lecture_compte =
            dossier::lister_projets(appli, *acces, org, *projet, std::nullopt, true);
        auto compte = co_await std::move(lecture_compte);
        if (!compte) {
            co_return Echec(std::move(compte.error()));
        }
        const std::size_t nombre = compte->empty() ? 0 : compte->front().nb_fichiers;
        for (auto& p : *service) {
            if (p.id == *projet) {
                p.nb_fichiers = nombre;
            }
        }
    }

    // `par_id` holds views and pointers into `service`, so that list must not grow, shrink or be
    // reordered until the function ends.
    std::vector<service::ProjetDuSite> paires;
    paires.reserve(service->size());
    ProjetsParId par_id;
    for (const auto& p : *service) {
        paires.push_back({p.id, p.titre});
        par_id.emplace(p.id, &p);
    }

    // The records the mirror and the queue have noted but not yet applied are facts too.
    registre::appliquer_en_attente(appli);
    // `vu` stays as it was read while `copie` takes this pass's findings; `registre::fusionner`
    // gets both at the end.
    const registre::Instantane vu = registre::lire(appli);
    registre::Registre copie;
    copie.projets = vu->projets;
    copie.fichiers = vu->fichiers;
    std::set<std::string> vus;
    std::vector<ProjetActivite> lignes;

    // A search whose key comes out empty filters no folder by name, yet `dossiers_locaux` is still
    // told that the listing may be partial.
    std::optional<std::string> cle;
    if (recherche) {
        cle = texte::cle_nom(*recherche);
        if (cle->empty()) {
            cle.reset();
        }
    }
    // Walks, metadata and fingerprints go to the blocking pool, one step at a time.
    auto marche = [&copie, &par_id, &sortie, cherche = recherche.has_value()] {
        return dossiers_locaux(copie.projets, par_id, sortie.activite.dossier, cherche);
    };
    // The work captures local variables by reference. That holds because the coroutine waits here
    // and touches none of them until the result is back.
    auto lecture_dossiers = socle::bloquant(std::move(marche));
    auto trouves = co_await std::move(lecture_dossiers);
    const auto postee = [&appli](std::string_view e) { return empreinte_postee(appli, e); };
    for (auto& trouve : trouves.dossiers) {
        const std::string nom = chemins::nom_fichier(trouve.chemin);
        if (cle && texte::cle_nom(nom).find(*cle) == std::string::npos) {
            continue;
        }
        const std::string texte_dossier = registre::cle_de(trouve.chemin);
        // The project is sought in order of certainty: the link found with the folder, the
        // registry's entry for this path if its project is listed, then a match by name.
        std::optional<std::string> id = trouve.lie;
        if (id) {
            // Linked: the registry's link holds.
        } else if (const auto it = copie.projets.find(texte_dossier);
                   it != copie.projets.end() && par_id.contains(it->second)) {
            id = it->second;
        } else if (const auto* p = texte::trouver_par_nom(nom, paires)) {
            id = p->id;
        }
        // An empty `id` differs from any given project, so folders of no project are left out too
        // when the tree is restricted to one.
        if (projet && id != projet) {
            continue;
        }
        ProjetActivite ligne;
        // A linked project's files are those the mirror takes, sets and all; a folder of no
        // project shows its sounds. A project linked inside it keeps its own files.
        auto lire_local = [&trouve, &ligne, &trouves, avec_projet = id.has_value()] {
            ligne.garde = miroir::est_garde_sur_le_mac(trouve.chemin);
            auto locaux = avec_projet ? fichiers_du_projet_local(trouve.chemin)
                                      : fichiers_locaux(trouve.chemin);
            retirer_projets_inclus(locaux, trouve.chemin, trouves.lies);
            return locaux;
        };
        auto lecture_locale = socle::bloquant(std::move(lire_local));
        auto locaux = co_await std::move(lecture_locale);
        ligne.titre = nom;
        ligne.artiste = std::move(trouve.artiste);
        ligne.chemin = chemins::texte_de(trouve.chemin);
        ligne.present = true;
        if (id) {
            // A match made by name is recorded as a link here, and `vus` keeps the project from
            // getting a second line in the loop over the service's projects.
            copie.projets.insert_or_assign(texte_dossier, *id);
            vus.insert(*id);
            auto lecture_site = fichiers_du_projet(appli, *acces, *id);
            auto site = co_await std::move(lecture_site);
            if (!site) {
                co_return Echec(std::move(site.error()));
            }
            auto comparer = [&] {
                return etats_des_fichiers(*id, locaux, *site, copie.fichiers, empreinte_locale,
                                          postee);
            };
            auto comparaison = socle::bloquant(std::move(comparer));
            auto etats = co_await std::move(comparaison);
            // Added once the comparison is over, since it reads `copie.fichiers` on another
            // thread. The folders handled next are compared with these records included.
            for (auto& [chemin, fiche] : etats.nouvelles) {
                copie.fichiers.insert_or_assign(std::move(chemin), std::move(fiche));
            }
            ligne.fichiers = std::move(etats.lignes);
            ligne.id = id;
            // `at` finds its entry: each way of setting `id` above gives a project of this same
            // listing.
            ligne.slug = par_id.at(*id)->slug;
            // Counts the lines that carry a service file. Five lines of which two exist only on
            // this computer give 3.
            ligne.pistes_site = static_cast<std::uint64_t>(
                std::count_if(ligne.fichiers.begin(), ligne.fichiers.end(),
                              [](const FichierActivite& f) { return f.fichier.has_value(); }));
        } else {
            ligne.fichiers = lignes_a_envoyer(locaux);
        }
        ligne.comptes = compter_par_etat(ligne.fichiers);
        lignes.push_back(std::move(ligne));
    }

    // Computed over the whole listing, before any project is skipped, so `at` below has a name for
    // each one.
    const auto noms_locaux = dossier::chemins_des_dossiers(*service);
    for (const auto& p : *service) {
        if (vus.contains(p.id) || (projet && p.id != *projet)) {
            continue;
        }
        ProjetActivite ligne;
        ligne.titre = p.titre;
        ligne.id = p.id;
        ligne.slug = p.slug;
        ligne.pistes_site = p.nb_fichiers;
        // The path is given even when the folder does not exist, with `present` telling which;
        // without a followed folder there is no path to give.
        if (sortie.activite.dossier) {
            const fs::path chemin = fs::path(*sortie.activite.dossier) / noms_locaux.at(p.id);
            std::error_code erreur;
            ligne.present = fs::is_directory(chemin, erreur);
            ligne.chemin = chemins::texte_de(chemin);
        }
        lignes.push_back(std::move(ligne));
    }

    // The files the mirror's last pass found in no project folder do not go up by themselves:
    // each says so, on the panel and in the site's state of the project.
    if (const auto miroir = miroir::etat_de_l_activite(appli, org);
        miroir && !miroir->hors_projet.empty()) {
        const std::unordered_set<std::string> seuls(miroir->hors_projet.begin(),
                                                    miroir->hors_projet.end());
        for (auto& ligne : lignes) {
            for (auto& f : ligne.fichiers) {
                if (!f.fichier && f.chemin && seuls.contains(*f.chemin)) {
                    // Only the texts change. `etat` stays as it was, so the counts made earlier
                    // still agree with the lines.
                    f.raison = std::string(RAISON_HORS_PROJET);
                    f.etat_lisible = std::string(RAISON_HORS_PROJET);
                }
            }
        }
    }

    trier_projets(lignes);
    // Last use of `copie`, which is moved away, and reached only when the service reads succeeded.
    registre::fusionner(appli, vu, std::move(copie));
    sortie.projets = std::move(lignes);
    co_return sortie;
}

std::string json_arbre(const ArbreActivite& arbre) {
    // Created as an array so that an empty tree is written [] and not null; `comptes` is created
    // as an object for the same reason.
    nlohmann::ordered_json projets = nlohmann::ordered_json::array();
    for (const auto& p : arbre.projets) {
        nlohmann::ordered_json fichiers = nlohmann::ordered_json::array();
        for (const auto& f : p.fichiers) {
            nlohmann::ordered_json l;
            l["nom"] = f.nom;
            l["sous_dossier"] = valeur_option(f.sous_dossier);
            l["chemin"] = valeur_option(f.chemin);
            l["fichier"] = valeur_option(f.fichier);
            l["taille"] = f.taille;
            l["etat"] = nom_etat(f.etat);
            l["etat_lisible"] = f.etat_lisible;
            // Unlike the optional members above, this key is absent when there is no reason.
            if (f.raison) {
                l["raison"] = *f.raison;
            }
            fichiers.push_back(std::move(l));
        }
        nlohmann::ordered_json comptes = nlohmann::ordered_json::object();
        for (const auto& [etat, nombre] : p.comptes) {
            comptes[etat] = nombre;
        }
        nlohmann::ordered_json l;
        l["id"] = valeur_option(p.id);
        l["slug"] = valeur_option(p.slug);
        l["titre"] = p.titre;
        l["artiste"] = valeur_option(p.artiste);
        l["chemin"] = valeur_option(p.chemin);
        l["present"] = p.present;
        l["garde"] = p.garde;
        l["pistes_site"] = p.pistes_site;
        l["fichiers"] = std::move(fichiers);
        l["comptes"] = std::move(comptes);
        projets.push_back(std::move(l));
    }
    // The outer object is put together by hand because `ecrire_fiche` appends text:
    // {"activite":{...},"projets":[...],"borne":false}.
    std::string sortie = "{\"activite\":";
    ecrire_fiche(arbre.activite, sortie);
    sortie += ",\"projets\":";
    // By default `dump` throws on text that is not valid UTF-8, and a folder's name here can be
    // any bytes. This mode writes the replacement character instead, so one odd name does not lose
    // the whole tree.
    sortie += projets.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    sortie += ",\"borne\":";
    sortie += arbre.borne ? "true" : "false";
    sortie += '}';
    return sortie;
}

} // namespace velk::activite
