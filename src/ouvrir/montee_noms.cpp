// What the upload of changed files decides before it sends anything: which files to compare,
// the name of a copy, the tidy name of a variant-named Live set and the rename itself.

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot_noms.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "miroir/faits.hpp"
#include "miroir/lignes.hpp"
#include "miroir/rest.hpp"
#include "ouvrir/montee.hpp"
#include "rendus/rendu_variante.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/systeme.hpp"

namespace velk::ouvrir {

namespace fs = std::filesystem;

// The test is purely lexical: the disk is not read and links are not resolved, so both paths must
// be spelled from the same root.
std::optional<fs::path> chemin_dans_projet(const fs::path& chemin, const fs::path& dossier) {
    if (!chemins::commence_par(chemin, dossier)) {
        return std::nullopt;
    }
    auto relatif = chemin.lexically_relative(dossier);
    // A path equal to the folder itself yields "." here, which names no file inside the project
    // and is refused like an outside path.
    if (relatif.empty() || relatif == ".") {
        return std::nullopt;
    }
    return relatif;
}

bool chemin_existe(const fs::path& chemin) {
    // Links are not followed, so a link whose target is gone still counts as occupying its name.
    return plateforme::examiner(chemin, plateforme::Liens::non_suivis).has_value();
}

bool fichier_a_monter(const registre::Registre& registre, app::Appli& appli,
                      const fs::path& chemin) {
    const auto fiche = plateforme::examiner(chemin);
    if (!fiche || fiche->taille == 0) {
        return false;
    }
    if (depot::fichier_a_ignorer(texte::utf8_lossy(chemin.filename().native()))) {
        return false;
    }
    const auto taille = fiche->taille;
    // A time below zero becomes 0 before the cast; otherwise -1 would wrap to
    // 18446744073709551615.
    const auto modifie =
        fiche->modifie < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(fiche->modifie);
    // A registry entry settles the question alone, even when the mirror has a record too; the
    // mirror is asked only when there is no entry.
    if (const auto it = registre.fichiers.find(registre::cle_de(chemin));
        it != registre.fichiers.end()) {
        return it->second.taille != taille || it->second.modifie != modifie;
    }
    if (const auto fait = miroir::fait_du_chemin(appli, chemin)) {
        return fait->taille != taille || fait->modifie != modifie;
    }
    // Neither source knows the path, so the file counts as new.
    return true;
}

std::string nom_de_copie(std::string_view nom, std::string_view poste, const std::tm& quand) {
    const auto point = nom.rfind('.');
    // Only the last dot splits the name, and a leading dot does not: "a.b.als" gives "a.b" and
    // ".als", while ".notes" stays whole as the stem.
    const bool avec_extension = point != std::string_view::npos && point != 0;
    const auto tige = avec_extension ? nom.substr(0, point) : nom;
    const auto extension = avec_extension ? nom.substr(point) : std::string_view();
    // tm_mon counts from 0, hence the +1. "Set.als" on "Studio" with tm_mday 5, tm_mon 2, 14:07
    // gives "Set (copie Studio 05-03 14h07).als".
    return fmt::format("{} (copie {} {:02}-{:02} {:02}h{:02}){}", tige, poste, quand.tm_mday,
                       quand.tm_mon + 1, quand.tm_hour, quand.tm_min, extension);
}

std::optional<fs::path> set_a_renommer(const fs::path& chemin, const fs::path& dossier) {
    const auto relatif = chemin_dans_projet(chemin, dossier);
    // One component means directly in the folder: "Set.als" counts 1, "Backup/Set.als" counts 2
    // and is left alone.
    if (!relatif || std::distance(relatif->begin(), relatif->end()) != 1) {
        return std::nullopt;
    }
    const std::string nom = chemins::nom_fichier(chemin);
    // The length test comes first and keeps the later size() - 4 from wrapping. The extension is
    // matched in lower case, so ".ALS" passes too.
    if (nom.size() < 4 || !texte::minuscules(nom).ends_with(".als") ||
        !rendu::nom_de_variante(chemin)) {
        return std::nullopt;
    }
    const std::string_view tige = std::string_view(nom).substr(0, nom.size() - 4);
    const std::string nom_projet = chemins::nom_fichier(dossier);
    // Both names go through the same key before comparing, so they need not match byte for byte.
    if (!nom_projet.empty() && texte::cle_nom(nom_projet) == texte::cle_nom(tige)) {
        return std::nullopt;
    }
    if (nom.find("(dépôt ") != std::string::npos) {
        return std::nullopt;
    }
    const std::string nouvelle_tige = depot::mots_du_nom(tige);
    // Only the numbers of parentheses are compared: "Set (v2" has one against none and is refused.
    if (nouvelle_tige.empty() ||
        std::ranges::count(nouvelle_tige, '(') != std::ranges::count(nouvelle_tige, ')')) {
        return std::nullopt;
    }
    auto nouveau = chemin.parent_path() / (nouvelle_tige + ".als");
    // This also covers a name that is already tidy: the new path is then the file itself, which
    // exists, so no rename is proposed.
    if (chemin_existe(nouveau)) {
        return std::nullopt;
    }
    return nouveau;
}

// The service is asked first, then the disk, then the local records. The paths are taken by value
// because the coroutine suspends; appli and contexte are references and must outlive it.
boost::asio::awaitable<fs::path> renommer_distant(fs::path nouveau, app::Appli& appli,
                                                  const miroir::ContexteRest& contexte,
                                                  fs::path ancien) {
    // The inner block drops the registry snapshot before the network wait, keeping only the id. An
    // entry with an empty id falls through to the mirror record; with no id at all, the rename
    // stays local.
    std::optional<std::string> id;
    {
        const auto instantane = registre::lire(appli);
        if (const auto it = instantane->fichiers.find(registre::cle_de(ancien));
            it != instantane->fichiers.end() && !it->second.fichier.empty()) {
            id = it->second.fichier;
        } else if (auto fait = miroir::fait_du_chemin(appli, ancien)) {
            id = std::move(fait->fichier);
        }
    }
    const std::string nouveau_nom = chemins::nom_fichier(nouveau);
    const std::string ancien_nom = chemins::nom_fichier(ancien);
    if (id) {
        auto appel = miroir::rpc(contexte, "renommer_fichier",
                                 nlohmann::json{{"p_file", *id}, {"p_nom", nouveau_nom}});
        const auto reponse = co_await std::move(appel);
        // A failed call is only noted and the disk rename still goes ahead, whereas an
        // "aller_retour" reply of true stops here with the file under its old name.
        if (!reponse) {
            journal::noter(appli, fmt::format("ouvrir : « {} » renommé sur le Mac, pas sur le "
                                              "site ({})",
                                              nouveau_nom, reponse.error()));
        } else if (reponse->is_object() && reponse->contains("aller_retour") &&
                   (*reponse)["aller_retour"] == true) {
            journal::noter(appli, fmt::format("ouvrir : « {} » gardé, le site refuse "
                                              "l'aller-retour de nom",
                                              ancien_nom));
            co_return ancien;
        }
    }
    // A file that appeared at the new path meanwhile is kept: the rename is refused instead.
    if (const auto fait = plateforme::renommer_sans_remplacer(ancien, nouveau); !fait) {
        journal::noter(appli, fmt::format("ouvrir : « {} » non renommé ({})",
                                          chemins::texte_de(ancien), fait.error().message()));
        co_return ancien;
    }
    // The records move only once the disk rename has succeeded, since they are looked up by path
    // and must match where the file really lies.
    registre::deplacer(appli, ancien, nouveau);
    miroir::renommer_faits(appli, ancien, nouveau);
    journal::noter(appli,
                   fmt::format("ouvrir : session « {} » renommée « {} »", ancien_nom, nouveau_nom));
    co_return nouveau;
}

} // namespace velk::ouvrir
