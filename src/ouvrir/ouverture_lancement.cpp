// Starting the music software on a session, opening one file with its default application, and
// the tests that other parts make around openings.

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "live/logiciels.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/ouverture.hpp"
#include "ouvrir/ouvrir.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/processus.hpp"
#include "socle/systeme.hpp"

namespace velk::ouvrir {

namespace fs = std::filesystem;

namespace {

// Entries are lower-case and without the dot, as `extension_en_minuscules` gives them. The array
// size must match the list: a larger one would add empty entries, which would match a name ending
// in a dot.
constexpr std::array<std::string_view, 53> EXTENSIONS_PROGRAMMES = {
    "app",     "command",  "sh",    "pkg",          "mpkg",   "dmg",    "tool",        "terminal",
    "bash",    "zsh",      "csh",   "ksh",          "fish",   "scpt",   "applescript", "workflow",
    "action",  "exe",      "bat",   "cmd",          "msi",    "jar",    "run",         "bin",
    "osax",    "prefpane", "kext",  "dylib",        "so",     "plugin", "webloc",      "inetloc",
    "fileloc", "scptd",    "saver", "mobileconfig", "bundle", "appex",  "qlgenerator", "mdimporter",
    "url",     "jnlp",     "py",    "pl",           "rb",     "php",    "js",          "ps1",
    "vbs",     "lnk",      "scr",   "reg",          "desktop"};
// Packages and installers of this platform's own.
constexpr std::array<std::string_view, 6> EXTENSIONS_PAQUETS = {
    "appimage", "deb", "rpm", "snap", "flatpak", "flatpakref"};

// "Set.ALS" gives "als" and "a.tar.gz" gives "gz". A name whose only dot comes first, such as
// ".profile", has no extension, while "nom." has an empty one, which is not the same as none.
std::optional<std::string> extension_en_minuscules(const fs::path& chemin) {
    const auto nom = chemin.filename().string();
    const auto point = nom.rfind('.');
    if (point == std::string::npos || point == 0) {
        return std::nullopt;
    }
    return texte::minuscules(nom.substr(point + 1));
}

// One execute bit is enough, whether for the owner, the group or the others; a folder is refused
// by the file test even though its execute bits are usually set.
bool executable_regulier(const fs::path& chemin) {
    const auto s = plateforme::examiner(chemin);
    return s && s->fichier() && (s->droits & 0111U) != 0;
}

// An executable file that the system would run: a binary, or a script naming its interpreter.
bool programme_executable(const fs::path& chemin) {
    if (!executable_regulier(chemin)) {
        return false;
    }
    const auto fd = plateforme::Descripteur::ouvrir(chemin);
    if (!fd) {
        return false;
    }
    // A file shorter than four bytes gives a shorter view and a failed read an empty one, so
    // neither compares against bytes that were not read.
    std::array<char, 4> debut{};
    const auto lu = fd->lire(debut.data(), debut.size());
    const std::string_view tete(debut.data(), lu ? *lu : 0);
    // The literal is cut in two because E is a hexadecimal digit: written in one piece, the escape
    // would swallow it.
    return tete.starts_with("\x7f"
                            "ELF") ||
           tete.starts_with("#!");
}

// Maps the desktop's failure to the codes of the header. A kind without its own code gives 0,
// which callers still read as a failure since it is not above 32.
int code_de(const plateforme::EchecOuverture& echec) {
    using G = plateforme::EchecOuverture::Genre;
    switch (echec.genre) {
    case G::aucune_application:
        return SHELL_SANS_APPLICATION;
    case G::introuvable:
        return SHELL_INTROUVABLE;
    case G::refuse:
        return SHELL_REFUSE;
    case G::autre:
        break;
    }
    return 0;
}

// `programme` may be the executable itself, returned as it is whatever its name. Otherwise it is
// searched as a folder, which needs the names in `ligne`; without them nothing is found.
std::optional<fs::path> trouver_dans(const fs::path& programme, const logiciels::Logiciel* ligne) {
    if (executable_regulier(programme)) {
        return programme;
    }
    if (ligne == nullptr) {
        return std::nullopt;
    }
    std::vector<fs::path> niveau{programme};
    // Goes level by level: pass 0 lists `programme` itself and pass 3 the folders three levels
    // below it. A match nearer the top therefore wins over a deeper one.
    for (int profondeur = 0; profondeur < 4 && !niveau.empty(); ++profondeur) {
        std::vector<fs::path> suivant;
        for (const auto& dossier : niveau) {
            std::error_code erreur;
            std::vector<fs::path> entrees;
            // A listing error ends this folder only, and the entries read before it are still
            // tried. A `programme` that is not a folder simply lists nothing.
            for (fs::directory_iterator it(dossier, erreur), fin; !erreur && it != fin;
                 it.increment(erreur)) {
                entrees.push_back(it->path());
            }
            // The order of a directory listing is unspecified; sorting makes the same folder give
            // the same executable each time.
            std::ranges::sort(entrees, [](const fs::path& a, const fs::path& b) {
                return chemins::comparer(a, b) < 0;
            });
            for (const auto& entree : entrees) {
                std::error_code e;
                // This test follows links, so a link to a parent folder is entered too; the depth
                // limit is what ends such a loop.
                if (fs::is_directory(entree, e)) {
                    suivant.push_back(entree);
                    continue;
                }
                if (!executable_regulier(entree)) {
                    continue;
                }
                const auto nom = texte::minuscules(entree.filename().string());
                // A prefix match without regard to case, so that a version in the file name does
                // not matter: an application name "abc" accepts "ABC 12".
                for (const auto application : ligne->applications) {
                    if (nom.starts_with(texte::minuscules(application))) {
                        return entree;
                    }
                }
            }
        }
        niveau = std::move(suivant);
    }
    return std::nullopt;
}

} // namespace

// Both ways of starting end in one scale of codes, so callers only compare with 32 and can log the
// number.
int executer_shell(app::Appli& appli, const fs::path& fichier,
                   const std::optional<std::string>& argument) {
    if (!argument) {
        const auto ouvert = appli.coquille().ouvrir_chemin(fichier);
        return ouvert ? SHELL_REUSSI : code_de(ouvert.error());
    }
    const auto lance = plateforme::lancer_programme(fichier.string(), {*argument});
    // Only this branch knows the process it started, hence the only one that can note it;
    // `argument` is taken as the path of the session being opened.
    if (lance) {
        // The folder counts as open while that program runs.
        live::noter_lancement(*lance, fs::path(*argument));
        return SHELL_REUSSI;
    }
    // These are errno values from the failed start; one that is neither a missing file nor a
    // refusal becomes 0.
    const int e = lance.error().value();
    return e == ENOENT ? SHELL_INTROUVABLE : e == EACCES || e == EPERM ? SHELL_REFUSE : 0;
}

// The default application is tried before any search on disk, so `programme` matters only once
// that has failed. Success at either step returns at once.
Resultat<void> lancer_dans_logiciel(app::Appli& appli, const fs::path& programme,
                                    const fs::path& session) {
    const int premier = executer_shell(appli, session);
    if (premier > 32) {
        return {};
    }
    journal::noter(appli, fmt::format("ouvrir : ShellExecute « {} » refusé (code {})",
                                      chemins::texte_de(session), premier));
    // Null when the extension belongs to no known program: `trouver_dans` then accepts only an
    // executable given directly, and the message falls back to a general name.
    const auto* ligne = logiciels::par_extension(session);
    if (const auto executable = trouver_dans(programme, ligne)) {
        const int code = executer_shell(appli, *executable, session.string());
        if (code > 32) {
            return {};
        }
        journal::noter(appli, fmt::format("ouvrir : ShellExecute « {} » refusé (code {})",
                                          chemins::texte_de(*executable), code));
    }
    const std::string nom = ligne != nullptr ? std::string(ligne->nom) : "ton logiciel";
    // The code shown is that of the first attempt; the code of the second is only in the journal.
    return Echec(fmt::format("Le PC n'a pas pu ouvrir la session dans {} (code {}). Ouvre-la une "
                             "fois depuis {}, puis réessaie.",
                             nom, premier, nom));
}

bool est_programme(const fs::path& chemin) {
    const auto extension = extension_en_minuscules(chemin);
    return extension &&
           std::ranges::find(EXTENSIONS_PROGRAMMES, *extension) != EXTENSIONS_PROGRAMMES.end();
}

bool refuse_par_son_nom(const fs::path& chemin) {
    const auto extension = extension_en_minuscules(chemin);
    return est_programme(chemin) ||
           (extension &&
            std::ranges::find(EXTENSIONS_PAQUETS, *extension) != EXTENSIONS_PAQUETS.end());
}

// The tests go from the name to the content, so a file is read only when its name has not already
// refused it. A folder passes only without an extension: "Sons" can be opened, "Sons.v2" is taken
// for a bundle.
Resultat<void> ouvrir_fichier(app::Appli& appli, const fs::path& fichier) {
    std::error_code erreur;
    const auto extension = extension_en_minuscules(fichier);
    if (refuse_par_son_nom(fichier) || (fs::is_directory(fichier, erreur) && extension) ||
        programme_executable(fichier)) {
        return Echec(std::string("VELK n'ouvre pas les programmes ni les installateurs."));
    }
    if (const auto ouvert = appli.coquille().ouvrir_chemin(fichier); !ouvert) {
        // The system's own message goes to the journal, while the user gets a short sentence
        // without its details.
        journal::noter(appli, fmt::format("ouvrir : {}", ouvert.error().message));
        return Echec(std::string("Le PC n'a pas pu l'ouvrir."));
    }
    return {};
}

bool touche_une_ouverture(app::Appli& appli, const fs::path& chemin) {
    std::vector<std::string> projets;
    {
        // The list is copied inside this block so that the lock is released before the registry is
        // read and the paths compared.
        auto& o = ouvertures_en_cours();
        std::lock_guard verrou(o.verrou);
        projets = o.projets;
    }
    // Spares reading the registry in the case where nothing is being opened.
    if (projets.empty()) {
        return false;
    }
    const auto registre = registre::lire(appli);
    for (const auto& [dossier, projet] : registre->projets) {
        // Both directions count. While /m/p is being opened, /m touches it because it holds it,
        // and /m/p/a.wav because it lies inside; /m/q does not.
        if (std::ranges::find(projets, projet) != projets.end() &&
            (chemins::commence_par(dossier, chemin) || chemins::commence_par(chemin, dossier))) {
            return true;
        }
    }
    return false;
}

} // namespace velk::ouvrir
