// Music programs installed on this PC: install folders named after their makers, else the
// desktop's association of their session extensions.

#include "live/logiciels.hpp"

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "plateforme/associations.hpp"
#include "socle/systeme.hpp"

#include <algorithm>
#include <cstdlib>

namespace velk::logiciels {

namespace {

namespace fs = std::filesystem;

// Keeps an unset variable (no value) apart from one set to an empty text. The value is copied
// because the pointer from getenv belongs to the environment and may not outlive a later change to
// it.
std::optional<std::string> variable(const char* nom) {
    const char* valeur = std::getenv(nom);
    if (valeur == nullptr) {
        return std::nullopt;
    }
    return std::string(valeur);
}

// The account name of the system comes first and USER is only the fallback; an empty name from
// either counts as no name, which leaves the per-user Wine folder out of the search.
std::optional<std::string> login_du_systeme() {
    if (auto compte = plateforme::compte_systeme(); compte && !compte->nom.empty()) {
        return compte->nom;
    }
    // Wine falls back on the same variable when the password database has no entry.
    auto utilisateur = variable("USER");
    if (utilisateur && !utilisateur->empty()) {
        return utilisateur;
    }
    return std::nullopt;
}

// Only a value starting with "/" passes. "~/data" is refused too, since no shell expands it here
// and it would be read relative to the current directory.
std::optional<fs::path> absolu(const std::optional<std::string>& valeur) {
    if (!valeur || valeur->empty() || valeur->front() != '/') {
        return std::nullopt;
    }
    return fs::path(*valeur);
}

// Maker names and folder names are compared lower-cased, with "-" and "_" read as blanks:
// /opt/bitwig-studio is an install of Bitwig Studio.
std::string forme_comparable(std::string_view nom) {
    // Both sides of the comparison must go through this function: "Bitwig-Studio_5" becomes
    // "bitwig studio 5", which then begins with "bitwig studio".
    std::string forme = texte::minuscules(nom);
    std::replace_if(
        forme.begin(), forme.end(), [](char c) { return c == '-' || c == '_'; }, ' ');
    return forme;
}

} // namespace

Environnement Environnement::du_processus() {
    return Environnement{chemins::dossier_personnel(), variable("XDG_DATA_HOME"),
                         variable("WINEPREFIX"), login_du_systeme()};
}

// The order of the list matters: trouver_executable returns the first match, so an install under
// /opt wins over one under the Wine prefix. Without a home folder the entries built from it are
// left out, and the fixed ones remain.
std::vector<fs::path> dossiers_d_installation(const Environnement& environnement) {
    const auto& maison = environnement.maison;
    std::vector<fs::path> candidats;
    candidats.emplace_back("/opt");
    if (maison) {
        candidats.push_back(*maison / "opt");
    }
    candidats.emplace_back("/usr/local");
    // A refused value falls back to the home default, exactly like an unset one; the Wine prefix
    // below follows the same rule.
    if (auto donnees = absolu(environnement.donnees)) {
        candidats.push_back(std::move(*donnees));
    } else if (maison) {
        candidats.push_back(*maison / ".local/share");
    }
    std::optional<fs::path> prefixe = absolu(environnement.prefixe_wine);
    if (!prefixe && maison) {
        prefixe = *maison / ".wine";
    }
    if (prefixe) {
        const fs::path c = *prefixe / "drive_c";
        candidats.push_back(c / "Program Files");
        candidats.push_back(c / "Program Files (x86)");
        candidats.push_back(c / "ProgramData");
        // An empty login would give "users/AppData/Local/Programs", a path that belongs to no
        // user.
        if (environnement.login && !environnement.login->empty()) {
            candidats.push_back(c / "users" / *environnement.login / "AppData/Local/Programs");
        }
    }
    // The error_code overload keeps a missing or unreadable folder from throwing; it answers false
    // and the folder is dropped. Links to folders are followed and kept.
    std::erase_if(candidats, [](const fs::path& dossier) {
        std::error_code ec;
        return !fs::is_directory(dossier, ec);
    });
    return candidats;
}

std::vector<fs::path> dossiers_d_installation() {
    return dossiers_d_installation(Environnement::du_processus());
}

// Works in two steps: the install folders by maker name, then the system's file associations. A
// row without maker names goes straight to the second step.
std::optional<fs::path> trouver_executable(const Logiciel& logiciel,
                                           std::span<const fs::path> candidats) {
    std::vector<std::string> editeurs;
    for (const std::string_view editeur : logiciel.dossiers_editeur) {
        editeurs.push_back(forme_comparable(editeur));
    }
    if (!editeurs.empty()) {
        // Candidates form the outer loop, so the order of the folders decides between two matches,
        // not the order of the maker names. A candidate that cannot be listed is passed over and
        // the search goes on.
        for (const fs::path& candidat : candidats) {
            auto listage = inventaire::Listage::ouvrir(candidat);
            if (!listage) {
                continue;
            }
            while (auto entree = listage->suivant()) {
                if (!listage->mene_a_un_dossier(*entree)) {
                    continue;
                }
                const std::string nom = forme_comparable(texte::utf8_lossy(entree->nom));
                // Only the beginning has to match, so version numbers after the maker name do not
                // matter.
                if (std::any_of(editeurs.begin(), editeurs.end(), [&](const std::string& editeur) {
                        return nom.starts_with(editeur);
                    })) {
                    // The result is the install folder itself, not a program file inside it; the
                    // second step returns an application instead.
                    return listage->chemin_de(*entree);
                }
            }
        }
    }
    // The first extension with a usable association decides, in the order of the row.
    for (const std::string_view extension : logiciel.extensions) {
        auto application = plateforme::application_pour_extension(extension);
        if (!application || application->empty()) {
            continue;
        }
        // The other platform's program chooser answers for every type: it shows nothing.
        if (texte::minuscules(chemins::texte_de(*application)).ends_with("openwith.exe")) {
            continue;
        }
        return application;
    }
    return std::nullopt;
}

bool est_installe(std::span<const fs::path> candidats, const Logiciel& logiciel) {
    return trouver_executable(logiciel, candidats).has_value();
}

// The pointers refer to rows of the constant table, so they stay valid after the call. Each row
// lists the candidates again.
std::vector<const Logiciel*> logiciels_installes(std::span<const fs::path> candidats) {
    std::vector<const Logiciel*> installes;
    for (const Logiciel& logiciel : table()) {
        if (est_installe(candidats, logiciel)) {
            installes.push_back(&logiciel);
        }
    }
    return installes;
}

std::vector<const Logiciel*> logiciels_installes() {
    // Built once here and kept in a local, because the span passed on does not own the folders.
    const auto candidats = dossiers_d_installation();
    return logiciels_installes(candidats);
}

} // namespace velk::logiciels
