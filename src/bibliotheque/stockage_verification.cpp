// The careful look at a project folder before it leaves this computer: its walk, its files'
// fingerprints, the look again just before the move, and the service's current versions.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "bibliotheque/stockage_passe.hpp"
#include "envois/depot.hpp"
#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "miroir/rest.hpp"
#include "plateforme/entree_disque.hpp"

namespace velk::stockage {

namespace fs = std::filesystem;
using plateforme::EntreeDisque;

namespace {

constexpr std::string_view DOSSIER_LIVE = "Ableton Project Info";
// The parentheses ask for each file's versions nested in its own row, so one read gives both the
// current version number and the versions among which lire_versions looks it up.
constexpr std::string_view SELECTION_VERSIONS =
    "id,current_version,deleted_at,file_versions(version_no,size_bytes,contenu_sha256)";

std::string lecture_du_dossier(const std::error_code& erreur) {
    return fmt::format("lecture du dossier : {}", erreur.message());
}

// Compares whole path components with exact case, at any depth, so a name that merely contains
// this text does not match.
bool dans_le_dossier_live(const fs::path& chemin) {
    return std::ranges::any_of(chemins::composants(chemin),
                               [](std::string_view c) { return c == DOSSIER_LIVE; });
}

// Stops at the maximum instead of wrapping round to a small total. The room left, UINT64_MAX - a,
// is compared first because a + b would already have wrapped.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Depth first, in the order the system lists each folder; `visite` gets every entry that is not
// a folder with what lstat says of it. A folder that cannot be listed fails the walk.
using Visite = std::function<Resultat<void>(const fs::path&,
                                            const std::expected<EntreeDisque, std::error_code>&)>;

Resultat<void> parcourir(const fs::path& dossier, const Visite& visite) {
    std::error_code erreur;
    fs::directory_iterator entrees(dossier, erreur);
    if (erreur) {
        return Echec(lecture_du_dossier(erreur));
    }
    // A failed increment makes the iterator equal to the end, so the loop stops as if the folder
    // were finished; the check after the loop is what tells that failure from a complete listing.
    for (; entrees != fs::directory_iterator(); entrees.increment(erreur)) {
        if (erreur) {
            return Echec(lecture_du_dossier(erreur));
        }
        const fs::path chemin = entrees->path();
        const auto entree = plateforme::examiner_entree(chemin);
        // An entry that could not be examined is not handled here: visite receives the error and
        // decides what it means.
        if (entree && entree->genre == EntreeDisque::Genre::dossier) {
            if (auto dedans = parcourir(chemin, visite); !dedans) {
                return dedans;
            }
            continue;
        }
        if (auto vu = visite(chemin, entree); !vu) {
            return vu;
        }
    }
    if (erreur) {
        return Echec(lecture_du_dossier(erreur));
    }
    return {};
}

} // namespace

// Each batch runs from debut up to fin, excluded: 95 identifiers by 40 give 0 to 40, 40 to 80 and
// 80 to 95, min cutting the last one short. An empty list gives no batch, hence no request. taille
// must be above zero, as debut advances by it.
std::vector<std::vector<std::string>> lots(const std::vector<std::string>& identifiants,
                                           std::size_t taille) {
    std::vector<std::vector<std::string>> sortie;
    for (std::size_t debut = 0; debut < identifiants.size(); debut += taille) {
        const auto fin = std::min(identifiants.size(), debut + taille);
        sortie.emplace_back(identifiants.begin() + static_cast<std::ptrdiff_t>(debut),
                            identifiants.begin() + static_cast<std::ptrdiff_t>(fin));
    }
    return sortie;
}

void lire_versions(const std::vector<nlohmann::json>& lignes,
                   std::map<std::string, EntreeFichier>& carte) {
    for (const auto& ligne : lignes) {
        if (!json::membre(ligne, "deleted_at").is_null()) {
            continue;
        }
        const std::uint64_t voulue = json::entier_positif(ligne, "current_version").value_or(1);
        const auto& versions = json::membre(ligne, "file_versions");
        if (!versions.is_array()) {
            continue;
        }
        // An entry without a readable "version_no" gives an empty optional, which never equals
        // voulue.
        const auto version = std::ranges::find_if(versions, [voulue](const nlohmann::json& v) {
            return json::entier_positif(v, "version_no") == voulue;
        });
        if (version == versions.end()) {
            continue;
        }
        auto id = json::texte(ligne, "id");
        const auto taille = json::entier_positif(*version, "size_bytes");
        auto empreinte = json::texte(*version, "contenu_sha256");
        // A row lacking any of the three is left out of the map, so a later lookup of that file
        // finds no reference to match.
        if (!id || !taille || !empreinte) {
            continue;
        }
        // The first member, cle, stays empty because the map's key already holds the identifier.
        carte.insert_or_assign(std::move(*id), EntreeFichier{{}, *taille, std::move(*empreinte)});
    }
}

Resultat<Examen> examiner(const fs::path& dossier, const Identifiant& identifiant,
                          const OptionsExamen& options) {
    Examen examen;
    auto fait =
        parcourir(dossier, [&](const fs::path& chemin, const auto& entree) -> Resultat<void> {
            if (!entree) {
                return Echec(options.erreur_brute ? entree.error().message()
                                                  : lecture_du_dossier(entree.error()));
            }
            if (entree->genre == EntreeDisque::Genre::lien) {
                if (options.refuser_liens) {
                    return Echec(std::string("un raccourci dedans"));
                }
                return {};
            }
            if (entree->genre != EntreeDisque::Genre::fichier) {
                // A pipe or a device is nothing the service can hold, and reading it may never end.
                return Echec(std::string("un fichier n'est pas identique sur VELK"));
            }
            examen.octets = plus(examen.octets, entree->taille);
            const std::string nom = chemins::nom_fichier(chemin);
            if (options.systeme && options.systeme(nom)) {
                return {};
            }
            // The bound is included: with seuil at 1000, a file modified at 1000 sets touche and
            // one modified at 999 does not. The walk goes on either way and leaves the decision to
            // the caller.
            if (options.seuil && entree->modifie >= *options.seuil &&
                !dans_le_dossier_live(chemin)) {
                examen.touche = true;
            }
            auto empreinte = depot::empreinte_fichier(chemin);
            if (!empreinte) {
                if (!options.empreinte_vide_si_echec) {
                    return Echec(std::move(empreinte.error()));
                }
                // memes_fichiers refuses an empty fingerprint, so the walk can finish while this
                // file still counts as different.
                empreinte = std::string();
            }
            // Both lists get one entry per compared file. The size and times recorded were read
            // before the fingerprint, so a change made while the file was being read shows up in
            // verifier_encore.
            examen.releves.push_back({chemin, entree->taille, entree->modifie, entree->nanos});
            examen.comparaisons.push_back(
                {identifiant(chemin), entree->taille, std::move(*empreinte)});
            return {};
        });
    if (!fait) {
        return Echec(std::move(fait.error()));
    }
    return examen;
}

// Works in two steps: the recorded files are examined again, then the folder is walked for
// newcomers. It needs the same dossier and options as examiner: paths are compared as text, and a
// file passed over there as a system file must be passed over here too.
Resultat<void> verifier_encore(const fs::path& dossier, const Examen& examen,
                               const OptionsExamen& options) {
    std::set<std::string> connus;
    for (const auto& releve : examen.releves) {
        const auto entree = plateforme::examiner_entree(releve.chemin);
        if (!entree || entree->genre != EntreeDisque::Genre::fichier) {
            return Echec(std::string("un fichier a disparu pendant la vérification"));
        }
        // Contents are not read again: an unchanged size and modification time stand for unchanged
        // contents.
        if (entree->taille != releve.taille || entree->modifie != releve.modifie ||
            entree->nanos != releve.nanos) {
            return Echec(std::string("un fichier a changé pendant la vérification"));
        }
        connus.insert(releve.chemin.native());
    }
    // A file that came after the first walk was never compared: it would leave unseen.
    return parcourir(dossier, [&](const fs::path& chemin, const auto& entree) -> Resultat<void> {
        if (!entree) {
            return Echec(options.erreur_brute ? entree.error().message()
                                              : lecture_du_dossier(entree.error()));
        }
        if (entree->genre == EntreeDisque::Genre::lien) {
            return options.refuser_liens ? Echec(std::string("un raccourci dedans"))
                                         : Resultat<void>{};
        }
        if ((options.systeme && options.systeme(chemins::nom_fichier(chemin))) ||
            connus.contains(chemin.native())) {
            return {};
        }
        return Echec(std::string("un fichier a changé pendant la vérification"));
    });
}

// The context and identifiers are taken by value because the coroutine suspends at each read and
// keeps its own copies until it ends.
boost::asio::awaitable<Resultat<std::map<std::string, EntreeFichier>>>
versions_du_service(miroir::ContexteRest contexte, std::vector<std::string> identifiants,
                    bool garder_echecs) {
    std::map<std::string, EntreeFichier> carte;
    // Identifiers that are not the service's own never go into a filter; their files then have
    // no version here, so they never count as identical.
    std::erase_if(identifiants, [](const std::string& id) { return !miroir::est_identifiant(id); });
    for (const auto& lot : lots(identifiants)) {
        auto filtre = miroir::filtre_parmi(lot);
        if (!filtre) {
            // Fails whatever garder_echecs says: that flag covers failed reads only.
            co_return Echec(std::move(filtre.error()));
        }
        miroir::Paires paires{{"select", std::string(SELECTION_VERSIONS)},
                              {"id", std::move(*filtre)}};
        std::string table = "files";
        auto lignes = co_await miroir::lire_table(contexte, std::move(table), std::move(paires));
        if (!lignes) {
            if (garder_echecs) {
                // The files of this batch stay absent from carte, so they count as not identical,
                // never as matching.
                continue;
            }
            co_return Echec(std::move(lignes.error()));
        }
        lire_versions(*lignes, carte);
    }
    co_return carte;
}

} // namespace velk::stockage
