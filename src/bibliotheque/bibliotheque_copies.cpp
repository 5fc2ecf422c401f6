// Old copies of a project: their own files saved into the project's Backup folder, then the copy
// sent to the trash. Nothing is deleted outright.

#include "bibliotheque/menage.hpp"

#include <system_error>

#include <fmt/format.h>

#include "bibliotheque/bibliotheque.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "ouvrir/descente.hpp"
#include "ouvrir/ouverture.hpp"
#include "service/dossier.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/runtime.hpp"
#include "suivi/rangement.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;

namespace {

// The status is taken without following links, so a symbolic link has no size here, like a folder
// or a missing path. Callers read the empty result as "no plain file to compare with".
std::optional<std::uint64_t> taille_de(const fs::path& chemin) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(chemin, ec))) {
        return std::nullopt;
    }
    const auto taille = fs::file_size(chemin, ec);
    return ec ? std::nullopt : std::optional<std::uint64_t>(taille);
}

// A link whose target is gone still counts as existing, because its name is taken all the same.
bool existe(const fs::path& chemin) {
    std::error_code ec;
    return fs::symlink_status(chemin, ec).type() != fs::file_type::not_found && !ec;
}

// Another registered project folder (any project) lies inside the copy.
bool porte_d_autres_projets(const registre::Registre& registre, const fs::path& copie) {
    for (const auto& [dossier, projet] : registre.projets) {
        const fs::path autre(dossier);
        // The copy is itself a linked folder, so its own entry is passed over and only a different
        // folder below it counts.
        if (!chemins::meme_chemin(autre, copie) && chemins::commence_par(autre, copie)) {
            return true;
        }
    }
    return false;
}

// Moves one file by renaming it. The parent folders come first because the relative path may hold
// subfolders that Backup does not have yet. The work blocks, so the caller hands it to
// `socle::bloquant`.
Resultat<void> ranger_en_backup(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) {
        return Echec(ec.message());
    }
    if (auto fait = plateforme::renommer_sans_remplacer(source, destination); !fait) {
        return Echec(fait.error().message());
    }
    return {};
}

} // namespace

// The registry is looked up by the key of the full path inside `dossier`. The recorded size must
// still match: a file from the site that has since grown or shrunk counts as the user's own.
bool venu_du_site(const registre::Registre& registre, const fs::path& dossier,
                  const fs::path& relatif, std::uint64_t taille) {
    const auto it = registre.fichiers.find(registre::cle_de(dossier / relatif));
    return it != registre.fichiers.end() && it->second.origine == "site" &&
           it->second.taille == taille;
}

// A file needs no saving in two cases: the kept folder has a plain file of the same size at the
// same relative path, or the registry says the site delivered it. Sizes decide, not contents: with
// 1200 bytes on both sides the file is in place, with 1200 against 1300 the registry has the last
// word.
bool deja_en_place(const registre::Registre& registre, const fs::path& copie, const fs::path& cible,
                   const fs::path& relatif, std::uint64_t taille) {
    if (const auto en_place = taille_de(cible / relatif); en_place && *en_place == taille) {
        return true;
    }
    return venu_du_site(registre, copie, relatif, taille);
}

// A link pairs a folder (`first`) with its project (`second`). It matches when it names the same
// project from another folder that still exists; a link to a vanished folder gives false, since
// the error code keeps `is_directory` from throwing.
bool meme_emplacement(std::string_view projet, const fs::path& reference,
                      const std::pair<const std::string, std::string>& lien) {
    if (lien.second != projet) {
        return false;
    }
    const fs::path dossier(lien.first);
    std::error_code ec;
    return !chemins::meme_chemin(dossier, reference) && fs::is_directory(dossier, ec);
}

// Picks a free name and creates nothing. "Samples/kick.wav" goes to "Backup/Samples/kick.wav"; if
// that is taken, to "kick (ancienne copie).wav" beside it. When both are taken it fails, and the
// caller then keeps the whole copy.
Resultat<fs::path> place_en_backup(const fs::path& cible, const fs::path& relatif) {
    fs::path destination = cible / "Backup" / relatif;
    if (!existe(destination)) {
        return destination;
    }
    const auto extension = destination.extension().string();
    const std::string nom = destination.stem().string() + " (ancienne copie)" + extension;
    destination.replace_filename(nom);
    if (existe(destination)) {
        return Echec("déjà en Backup sous ce nom");
    }
    return destination;
}

// Works in two stages: the candidates come from the registry alone, then each is checked, emptied
// of its own files and trashed. A copy that fails a check is left and the loop goes on to the
// next. `projet` and `cible` are taken by value so that they outlive the suspensions of the
// coroutine.
boost::asio::awaitable<void> retirer_anciennes_copies(app::Appli& appli, std::string projet,
                                                      fs::path cible, bool rattrapage) {
    const auto registre = registre::lire(appli);
    std::vector<fs::path> copies;
    for (const auto& lien : registre->projets) {
        // A linked folder inside `cible` is not a candidate: trashing it would take away part of
        // the folder being kept.
        if (meme_emplacement(projet, cible, lien) &&
            !chemins::commence_par(fs::path(lien.first), cible)) {
            copies.emplace_back(lien.first);
        }
    }
    // Leaving here spares the session and the remote listing when there is nothing to remove.
    if (copies.empty()) {
        co_return;
    }
    auto acces = co_await dossier::session_et_cle(appli, "La bibliothèque");
    if (!acces) {
        co_return;
    }
    auto lecture = descente::arbres_distants(appli, *acces, projet);
    auto arbre = co_await std::move(lecture);
    if (!arbre) {
        co_return;
    }
    for (const auto& copie : copies) {
        const std::string texte = chemins::texte_de(copie);
        if (porte_d_autres_projets(*registre, copie) || live::ouvert_dans(copie) ||
            ouvrir::touche_une_ouverture(appli, copie)) {
            journal::noter(appli, fmt::format("bibliothèque : ancienne copie « {} » gardée "
                                              "(ouverte, ou porte d'autres projets)",
                                              texte));
            continue;
        }
        // A file the walk could not reach would go to the trash with the copy, unsaved.
        std::vector<fs::path> illisibles;
        const auto garder_illisible = [&] {
            journal::noter(appli, fmt::format("bibliothèque : ancienne copie « {} » gardée, « {} » "
                                              "n'a pas pu être lu",
                                              texte, chemins::texte_de(copie / illisibles[0])));
        };
        // The catch-up pass is stricter: a single file that did not come from the site at its
        // recorded size leaves the copy alone, without a journal line. Such files are not moved to
        // Backup in this mode.
        if (rattrapage) {
            const auto inconnus = lister_sons(
                copie,
                [&](const fs::path& relatif, std::uint64_t taille) {
                    return venu_du_site(*registre, copie, relatif, taille);
                },
                {}, &illisibles);
            if (!illisibles.empty()) {
                garder_illisible();
                continue;
            }
            if (!inconnus.empty()) {
                continue;
            }
        }
        // What remains are the files found neither in the kept folder nor among those delivered by
        // the site. They are the ones to save before the copy goes.
        const auto propres = lister_sons(
            copie,
            [&](const fs::path& relatif, std::uint64_t taille) {
                return deja_en_place(*registre, copie, cible, relatif, taille);
            },
            *arbre, &illisibles);
        if (!illisibles.empty()) {
            garder_illisible();
            continue;
        }
        std::optional<std::string> echec;
        for (const auto& [relatif, taille] : propres) {
            auto destination = place_en_backup(cible, relatif);
            // A refused name becomes a failed `range`, so that it and a failed move go through the
            // same test below.
            Resultat<void> range = destination ? Resultat<void>{} : Echec(destination.error());
            if (destination) {
                const fs::path source = copie / relatif;
                const fs::path vers = *destination;
                auto travail = [source, vers] { return ranger_en_backup(source, vers); };
                auto rangement_backup = socle::bloquant(std::move(travail));
                range = co_await std::move(rangement_backup);
            }
            // The first failure stops the moves and keeps the copy. Files already moved stay in
            // Backup and are no longer in the copy, so a later pass only has the rest to deal
            // with.
            if (!range) {
                echec = fmt::format("« {} » : {}", chemins::texte_de(relatif), range.error());
                break;
            }
        }
        if (echec) {
            journal::noter(appli, fmt::format("bibliothèque : ancienne copie « {} » gardée, {}",
                                              texte, *echec));
            continue;
        }
        // The registry forgets the folder before it moves. If the trash refuses it, the link is
        // put back, since later passes find copies through these links only.
        registre::oublier_sous(appli, copie);
        if (auto jete = rangement::vers_la_corbeille(copie); !jete) {
            registre::lier_dossier(appli, copie, projet);
            journal::noter(appli, fmt::format("bibliothèque : {}", jete.error()));
            continue;
        }
        journal::noter(appli, fmt::format("bibliothèque : ancienne copie « {} » à la Corbeille "
                                          "({} fichier(s) en propre gardés dans Backup)",
                                          texte, propres.size()));
    }
}

} // namespace velk::bibliotheque
