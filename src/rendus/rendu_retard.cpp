// The late renders list: for every registry folder inside a mirror root, its newest session
// against the newest audio export found for it (in the root's "En cours" export folders and in
// the project folder itself). Reads only; nothing is kept between calls.

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "miroir/etat_miroir.hpp"
#include "rendus/rendu.hpp"

namespace velk::rendu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Below the project folder, a file directly in it is at level 1; nothing deeper than this.
constexpr unsigned NIVEAU_MAX = 4;

constexpr std::array<std::string_view, 5> DOSSIERS_SANS_EXPORT = {
    "freeze files", "freeze", "fades", "audio files", "session file backups"};

std::uint64_t positif(std::int64_t secondes) {
    return secondes < 0 ? 0 : static_cast<std::uint64_t>(secondes);
}

// A folder the walk of a project folder does not enter.
bool dossier_ecarte(std::string_view nom_brut) {
    const std::string nom = texte::minuscules(texte::utf8_lossy(nom_brut));
    return logiciels::est_dossier_propre(nom) ||
           std::find(DOSSIERS_SANS_EXPORT.begin(), DOSSIERS_SANS_EXPORT.end(), nom) !=
               DOSSIERS_SANS_EXPORT.end() ||
           (nom.size() >= 9 && nom.starts_with("_exports "));
}

void garder_le_plus_recent(std::optional<std::int64_t>& dernier, std::int64_t quand) {
    if (!dernier || quand > *dernier) {
        dernier = quand;
    }
}

void parcourir_projet(const fs::path& dossier, unsigned niveau,
                      std::optional<std::int64_t>& dernier) {
    auto listage = inventaire::Listage::ouvrir(dossier);
    if (!listage) {
        return;
    }
    while (auto entree = listage->suivant()) {
        if (entree->genre == inventaire::Genre::dossier) {
            if (niveau < NIVEAU_MAX && !dossier_ecarte(entree->nom)) {
                parcourir_projet(listage->chemin_de(*entree), niveau + 1, dernier);
            }
            continue;
        }
        if (entree->genre == inventaire::Genre::lien || !chemins::est_audio_nom(entree->nom) ||
            entree->nom.starts_with("VELK Rendu")) {
            continue;
        }
        if (const auto quand = modifie_le(listage->chemin_de(*entree))) {
            garder_le_plus_recent(dernier, positif(*quand));
        }
    }
}

// The newest audio export of the project folder `projet` under the mirror root `racine`.
std::optional<std::int64_t> dernier_export(const fs::path& racine, const fs::path& projet) {
    std::optional<std::int64_t> dernier;
    const std::string nom =
        projet.has_filename() ? texte::utf8_lossy(projet.filename().string()) : std::string();
    if (auto en_cours = inventaire::Listage::ouvrir(racine / "En cours")) {
        while (auto dossier = parcourir_hors_exports(*en_cours, nom)) {
            auto listage = inventaire::Listage::ouvrir(*dossier);
            if (!listage) {
                continue;
            }
            while (auto chemin = entree_suivante(*listage)) {
                if (!chemins::est_audio(*chemin)) {
                    continue;
                }
                if (const auto quand = modifie_le(*chemin)) {
                    garder_le_plus_recent(dernier, positif(*quand));
                }
            }
        }
    }
    // The project folder's own name passes the same test as the folders below it.
    if (!dossier_ecarte(projet.filename().string())) {
        parcourir_projet(projet, 1, dernier);
    }
    return dernier;
}

} // namespace

json rendus_en_retard(app::Appli& appli) {
    const auto registre = registre::lire(appli);
    const auto etats = miroir::etats(appli);
    json retards = json::array();
    for (const auto& etat : etats) {
        const fs::path racine(etat.racine);
        for (const auto& [dossier_texte, projet_id] : registre->projets) {
            const fs::path dossier(dossier_texte);
            if (!est_dedans(dossier, racine)) {
                continue;
            }
            std::optional<fs::path> session = set_le_plus_recent(dossier);
            if (!session) {
                if (auto recente = logiciels::session_recente(dossier)) {
                    session = std::move(recente->chemin);
                }
            }
            if (!session) {
                continue;
            }
            const auto modifie = modifie_le(*session);
            if (!modifie) {
                continue;
            }
            const std::uint64_t s = positif(*modifie);
            const auto e = dernier_export(racine, dossier_du_projet(*session));
            if (e && static_cast<std::uint64_t>(*e) >= s) {
                continue;
            }
            const auto* logiciel = logiciels::par_extension(*session);
            json retard = {
                {"projectId", projet_id},
                {"als", texte::utf8_lossy(session->string())},
                {"logiciel", logiciel ? json(std::string(logiciel->nom)) : json(nullptr)},
                {"lecture", logiciel ? json(std::string(logiciels::texte_niveau(logiciel->famille)))
                                     : json(nullptr)},
                {"sessionModifieeLe", s},
                {"dernierExportLe", e ? json(static_cast<std::uint64_t>(*e)) : json(nullptr)},
            };
            retards.push_back(std::move(retard));
        }
    }
    return retards;
}

} // namespace velk::rendu
