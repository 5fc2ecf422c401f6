/*
 * Moves a folder on disk without overwriting anything, then makes the program's records follow.
 * The move first passes the refusals, the check of the target and the check of the source, and
 * only then creates folders and renames. Once it has succeeded, the registry, the mirror's facts
 * and the undo journal are updated in that order; a failed move touches none of them. Undo lines
 * go to one file of the data folder, which trashed folders share.
 */
#include "suivi/rangement.hpp"

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/inventaire.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/ouverture.hpp"
#include "plateforme/entree_disque.hpp"
#include "socle/appel_essai.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "suivi/rangement_retenue.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <system_error>

namespace fs = std::filesystem;

namespace velk::rangement {

namespace {

// The hook lives in a function static, built at first use. It is called after the checks and just
// before the rename, so a test can change the disk between the two.
socle::AppelEssai<const fs::path&>& avant_deplacement() {
    static socle::AppelEssai<const fs::path&> appel;
    return appel;
}

} // namespace

void avant_deplacement_pour_essai(std::function<void(const fs::path&)> appel) {
    avant_deplacement().poser(std::move(appel));
}

std::optional<fs::path> chemin_annuler(app::Appli& appli) {
    const auto& donnees = appli.dossier_donnees();
    if (!donnees) {
        return std::nullopt;
    }
    return *donnees / "rangement-annuler.jsonl";
}

// The first reason that applies gives the sentence, and no value means the move may go on. The
// walk of the disk comes last because the two flags cost nothing to test.
std::optional<std::string> refus_de_deplacer(const fs::path& chemin, bool ouvert_dans_un_logiciel,
                                             bool en_ouverture) {
    const std::string texte = chemins::texte_de(chemin);
    if (ouvert_dans_un_logiciel) {
        return fmt::format("« {} » est ouvert dans un logiciel : rien ne bouge", texte);
    }
    if (en_ouverture) {
        return fmt::format("« {} » est en cours d'ouverture : rien ne bouge", texte);
    }
    if (a_un_dossier_illisible(chemin)) {
        return fmt::format(
            "« {} » a des fichiers pas entièrement téléchargés d'iCloud : rien ne bouge", texte);
    }
    return std::nullopt;
}

bool a_un_dossier_illisible(const fs::path& chemin) {
    std::error_code ec;
    // The status is read without following links, so a link to a folder, like a plain file or a
    // missing path, is not walked and gives false.
    if (!fs::is_directory(fs::symlink_status(chemin, ec))) {
        return false;
    }
    std::vector<fs::path> pile{chemin};
    while (!pile.empty()) {
        const fs::path courant = std::move(pile.back());
        pile.pop_back();
        auto listage = inventaire::Listage::ouvrir(courant);
        if (!listage) {
            // One folder that cannot be listed, at any depth, is enough to hold the whole move
            // back.
            return true;
        }
        while (auto entree = listage->suivant()) {
            if (entree->genre == inventaire::Genre::dossier) {
                pile.push_back(listage->chemin_de(*entree));
            }
        }
    }
    return false;
}

bool place_prise(const fs::path& source, const fs::path& cible) {
    std::error_code ec;
    (void)fs::symlink_status(cible, ec);
    // The link itself is examined, not what it points to, so a broken link still takes the place.
    // An error counts as free, and the rename later refuses an existing target by itself.
    if (ec) {
        return false;
    }
    // Both paths are put in the same form, so that going from "/s/Mix" to "/s/mix" is seen as one
    // item respelt and not as a place already taken.
    const std::string a = texte::minuscules(texte::composer(chemins::texte_de(source)));
    const std::string b = texte::minuscules(texte::composer(chemins::texte_de(cible)));
    if (a == b) {
        // The same item spelt otherwise: taken only when the exact new name is already there.
        return chemins::retrouver_entree(cible);
    }
    return true;
}

Resultat<void> deplacer_dossier(app::Appli& appli, const fs::path& source, const fs::path& cible,
                                const OuvertDans& ouvert) {
    // The caller's test is used when one is given; otherwise Live is asked directly.
    const bool dans_un_logiciel = ouvert ? ouvert(source) : live::ouvert_dans(source);
    if (auto refus = refus_de_deplacer(source, dans_un_logiciel,
                                       ouvrir::touche_une_ouverture(appli, source))) {
        return Echec(std::move(*refus));
    }
    if (place_prise(source, cible)) {
        return Echec(
            fmt::format("« {} » existe déjà : rien n'est écrasé", chemins::texte_de(cible)));
    }
    // Nothing is made for a source that is gone: its target's folders would be built for
    // nothing, on a disk that may not even be there.
    if (const auto source_la = plateforme::examiner_entree(source); !source_la) {
        const auto& erreur = source_la.error();
        // These two errors mean the source is gone. Any other, such as a denied access, proves
        // nothing about it and gets a sentence with its cause.
        if (erreur == std::errc::no_such_file_or_directory ||
            erreur == std::errc::not_a_directory) {
            return Echec(
                fmt::format("« {} » n'est plus là : rien ne bouge", chemins::texte_de(source)));
        }
        return Echec(fmt::format("« {} » n'a pas pu être examiné ({}) : rien ne bouge",
                                 chemins::texte_de(source), erreur.message()));
    }
    // The two places stay out of the sort of local changes until the registry has followed.
    const RetenueDe tenue_source(source);
    const RetenueDe tenue_cible(cible);
    std::error_code ec;
    if (cible.has_parent_path()) {
        // Folders already there are not an error for this call, so only a real failure stops the
        // move.
        fs::create_directories(cible.parent_path(), ec);
        if (ec) {
            return Echec(ec.message());
        }
    }
    avant_deplacement().appeler(cible);
    if (auto fait = plateforme::renommer_sans_remplacer(source, cible); !fait) {
        // A change of letter case only, on a file system that folds it: the name found is the
        // item itself, so a plain rename overwrites nothing.
        if (fait.error() != std::errc::file_exists ||
            !texte::meme_nom(chemins::texte_fidele(source.native()),
                             chemins::texte_fidele(cible.native())) ||
            !fs::equivalent(source, cible, ec)) {
            // The plain rename below needs all three: an existing target, matching names and a
            // single item behind both paths. If the comparison of the items itself fails, the move
            // is refused too, with the first rename's message.
            return Echec(fait.error().message());
        }
        fs::rename(source, cible, ec);
        if (ec) {
            return Echec(ec.message());
        }
    }
    return {};
}

Resultat<void> deplacer_et_noter(app::Appli& appli, const fs::path& source, const fs::path& cible,
                                 const OuvertDans& ouvert) {
    // Returning here keeps the registry, the facts and the undo journal on the old place when
    // nothing moved.
    if (auto fait = deplacer_dossier(appli, source, cible, ouvert); !fait) {
        return fait;
    }
    registre::deplacer(appli, source, cible);
    miroir::renommer_faits(appli, source, cible);
    noter_geste(appli, Geste{.de = source, .vers = cible, .corbeille = {}});
    return {};
}

void noter_geste(app::Appli& appli, const Geste& geste) {
    const auto chemin = chemin_annuler(appli);
    if (!chemin) {
        return;
    }
    // One object per line: a trashing has the key "corbeille" alone, a move has "de" and "vers".
    // The dump has no indentation and escapes line breaks, so a name cannot split a line; bytes
    // that are not valid UTF-8 are replaced where the default would throw.
    nlohmann::json ligne = nlohmann::json::object();
    if (!geste.corbeille.empty()) {
        ligne["corbeille"] = chemins::texte_fidele(geste.corbeille.native());
    } else {
        // The paths' bytes kept whole, so that undoing moves these very files back.
        ligne["de"] = chemins::texte_fidele(geste.de.native());
        ligne["vers"] = chemins::texte_fidele(geste.vers.native());
    }
    // A gesture not recorded can no longer be undone: the journal says so.
    disque::suivre_ecriture(
        appli, "rangement", *chemin,
        disque::ajouter(
            *chemin, ligne.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"));
}

} // namespace velk::rangement
