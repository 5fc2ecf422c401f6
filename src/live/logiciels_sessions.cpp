// Session files of project folders, and the projects of the registry counted per program.

#include "live/logiciels.hpp"

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/noms_fabriques.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "ouvrir/descente_fiches.hpp"

#include <utility>

namespace velk::logiciels {

namespace {

// Folders at depths 0 to 3 are read.
constexpr unsigned PROFONDEUR_MAX = 3;

// Looks at the name alone, so a file named like an own folder is skipped as well. The last test
// matches anywhere in the name: "Titre (plugins à jour).als" is skipped although its extension is
// a session's.
bool a_sauter(std::string_view nom) {
    return nom.starts_with('.') || est_dossier_propre(nom) || rendu::nom_fabrique(nom) ||
           nom.find(" (plugins à jour)") != std::string_view::npos;
}

} // namespace

// Works on names only and reads no disk. Every folder on a file's way is tested, because the files
// inside a package rarely carry a session extension themselves.
bool contient_une_session(const std::vector<descente::FichierDistant>& fichiers) {
    for (const auto& fichier : fichiers) {
        for (const auto& dossier : fichier.dossiers) {
            if (par_extension_du_nom(dossier) != nullptr) {
                return true;
            }
        }
        if (par_extension_du_nom(fichier.nom) != nullptr) {
            return true;
        }
    }
    return false;
}

std::vector<SessionTrouvee> sessions_du_dossier(const std::filesystem::path& dossier) {
    std::vector<SessionTrouvee> trouvees;
    // An explicit stack of folders still to read, each with its depth. A folder is listed to its
    // end before any subfolder is taken, and the subfolder pushed last is read first; this fixes
    // the discovery order that session_recente uses between equal dates.
    std::vector<std::pair<std::filesystem::path, unsigned>> pile;
    pile.emplace_back(dossier, 0);
    while (!pile.empty()) {
        auto [courant, profondeur] = std::move(pile.back());
        pile.pop_back();
        auto listage = inventaire::Listage::ouvrir(courant);
        if (!listage) {
            continue;
        }
        // Declared outside the loop because nom may point into it until the end of the turn. The
        // replaced text only serves the name tests; paths are built from the entry itself.
        std::string remplace;
        while (auto entree = listage->suivant()) {
            std::string_view nom = entree->nom;
            if (!texte::est_utf8(nom)) {
                remplace = texte::utf8_lossy(nom);
                nom = remplace;
            }
            if (a_sauter(nom)) {
                continue;
            }
            // A folder named like a session (a package) is that session and is not entered.
            if (const Logiciel* logiciel = par_extension_du_nom(nom)) {
                auto chemin = listage->chemin_de(*entree);
                // An entry whose date cannot be read is left out, yet the loop still moves on
                // without entering it.
                if (const auto date = chemins::date_modification(chemin)) {
                    trouvees.push_back({std::move(chemin), date->modifie, logiciel});
                }
                continue;
            }
            // With the project at depth 0, a/b/c is read at depth 3, but a/b/c/d is never pushed.
            if (profondeur < PROFONDEUR_MAX && listage->mene_a_un_dossier(*entree)) {
                pile.emplace_back(listage->chemin_de(*entree), profondeur + 1);
            }
        }
    }
    return trouvees;
}

std::optional<SessionRecente> session_recente(const std::filesystem::path& dossier) {
    auto sessions = sessions_du_dossier(dossier);
    SessionTrouvee* recente = nullptr;
    for (auto& session : sessions) {
        // With dates 5, 9 and 9 the third session wins, since an equal date replaces the one held.
        if (recente == nullptr || session.modifie >= recente->modifie) {
            recente = &session;
        }
    }
    if (recente == nullptr) {
        return std::nullopt;
    }
    return SessionRecente{std::move(recente->chemin), recente->logiciel};
}

Comptes compter_par_logiciel(app::Appli& appli) {
    const registre::Instantane registre = registre::lire(appli);
    Comptes comptes;
    for (const auto& [dossier, projet] : registre->projets) {
        // A project counts once at most, for its latest session only; one without any session adds
        // nothing, so a row without projects has no entry.
        if (const auto session = session_recente(std::filesystem::path(dossier))) {
            ++comptes[std::string(session->logiciel->id)];
        }
    }
    return comptes;
}

} // namespace velk::logiciels
