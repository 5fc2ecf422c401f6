/*
 * Writes the user's desktop entries, one for autostart and one for URL schemes, and adds folders
 * to the GTK bookmarks. Both entries are built in memory by the same function, with a command line
 * quoted by valeur_exec, and reach the disk only if the file there differs. The autostart state is
 * read back from the entry itself, so no separate flag has to be kept in step with it. Failures
 * come back as error codes or nullopt.
 */
#include "plateforme/entrees_bureau.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <glib.h>

#include "etat/disque.hpp"
#include "plateforme/dossiers.hpp"

namespace velk::plateforme {

namespace {

namespace fs = std::filesystem;

std::error_code erreur(std::errc e) {
    return std::make_error_code(e);
}

// The identifier becomes the stem of a file name, so a slash, which could lead out of the folder,
// is refused.
bool nom_valide(const std::string& identifiant) {
    return !identifiant.empty() && identifiant.find('/') == std::string::npos &&
           identifiant != "." && identifiant != "..";
}

std::optional<fs::path> fichier_sous(const std::optional<fs::path>& impose, DossierConnu genre,
                                     const char* sous_dossier, const std::string& identifiant) {
    if (!nom_valide(identifiant)) {
        return std::nullopt;
    }
    // An imposed folder stands in for the XDG base folder; the subfolder is still appended to it.
    auto base = impose ? impose : dossier_connu(genre);
    if (!base) {
        return std::nullopt;
    }
    return *base / sous_dossier / (identifiant + ".desktop");
}

// A string value of a desktop entry: the general escapes, on one line.
std::string valeur_texte(std::string_view texte) {
    std::string r;
    for (char c : texte) {
        switch (c) {
        case '\\':
            r += "\\\\";
            break;
        case '\n':
            r += "\\n";
            break;
        case '\r':
            r += "\\r";
            break;
        case '\t':
            r += "\\t";
            break;
        default:
            r += c;
        }
    }
    return r;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string lire(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::expected<void, std::error_code> ecrire_si_change(const fs::path& chemin,
                                                      const std::string& contenu) {
    std::error_code ec;
    // An identical file is left untouched, so repeated calls keep its modification time. An error
    // from this check is not reported: the code falls through to the write, and the folder
    // creation sets ec afresh.
    if (fs::is_regular_file(chemin, ec) && lire(chemin) == contenu) {
        return {};
    }
    fs::create_directories(chemin.parent_path(), ec);
    if (ec) {
        return std::unexpected(ec);
    }
    return disque::ecrire_atomique(chemin, contenu);
}

std::optional<std::string> entree(const ReglagesEntrees& reglages, bool avec_adresse,
                                  const std::vector<std::string>& schemas, bool demarrage) {
    // The environment settings go into the autostart entry alone; the scheme handler's command
    // starts directly with the program.
    auto exec = demarrage ? valeur_exec(reglages.executable, avec_adresse, reglages.environnement)
                          : valeur_exec(reglages.executable, avec_adresse);
    if (!exec) {
        return std::nullopt;
    }
    std::string c = "[Desktop Entry]\nType=Application\n";
    c += fmt::format("Name={}\n", valeur_texte(reglages.nom));
    c += fmt::format("Exec={}\n", *exec);
    c += fmt::format("Icon={}\n", valeur_texte(reglages.identifiant));
    c += "Terminal=false\n";
    if (!schemas.empty()) {
        c += "MimeType=";
        for (const auto& s : schemas) {
            c += fmt::format("x-scheme-handler/{};", valeur_texte(s));
        }
        c += "\n";
    }
    if (demarrage) {
        c += "X-GNOME-Autostart-enabled=true\n";
    }
    return c;
}

} // namespace

std::optional<std::string> valeur_exec(const fs::path& executable, bool avec_adresse) {
    return valeur_exec(executable, avec_adresse, {});
}

// Three layers are applied in an order that matters: quotes and backslashes for the argument,
// doubled "%" against field codes, then the general string escapes, which a reader of the entry
// undoes first. So /opt/a$b is quoted as "/opt/a\$b" and written as "/opt/a\\$b", with two
// backslashes. With an environment, the command becomes env, the settings, then the program.
std::optional<std::string>
valeur_exec(const fs::path& executable, bool avec_adresse,
            const std::vector<std::pair<std::string, std::string>>& environnement) {
    const std::string& brut = executable.native();
    if (brut.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    if (!environnement.empty()) {
        // env takes every leading word holding a "=" as a setting, the program path included.
        if (brut.find('=') != std::string::npos) {
            return std::nullopt;
        }
        arguments.emplace_back("env");
        for (const auto& [nom, valeur] : environnement) {
            // env splits a setting at its first "=", so a name holding one would set a different
            // variable.
            if (nom.empty() || nom.find_first_of("=\n\r") != std::string::npos) {
                return std::nullopt;
            }
            arguments.push_back(nom + "=" + valeur);
        }
    }
    arguments.push_back(brut);

    constexpr std::string_view reserves = " \t\"'\\><~|&;$*?#()`";
    std::string exec;
    for (const auto& texte : arguments) {
        // Line breaks are refused here for the program path and for the environment values, which
        // the loop above does not check.
        if (texte.find_first_of("\n\r") != std::string::npos) {
            return std::nullopt;
        }
        std::string argument;
        if (texte.find_first_of(reserves) != std::string::npos) {
            argument = "\"";
            for (char c : texte) {
                if (c == '"' || c == '`' || c == '$' || c == '\\') {
                    argument += '\\';
                }
                argument += c;
            }
            argument += '"';
        } else {
            argument = texte;
        }
        if (!exec.empty()) {
            exec += ' ';
        }
        // A lone "%" would be read as a field code.
        for (char c : argument) {
            exec += c;
            if (c == '%') {
                exec += '%';
            }
        }
    }
    exec = valeur_texte(exec);
    // Added after the doubling of "%", so that it remains a field code, which the launcher
    // replaces with the address being opened.
    if (avec_adresse) {
        exec += " %u";
    }
    return exec;
}

// Unset and empty variables are left out; the pairs have the form that valeur_exec takes as its
// environment.
std::vector<std::pair<std::string, std::string>> reglages_du_lancement() {
    std::vector<std::pair<std::string, std::string>> r;
    for (const auto nom : VARIABLES_REGLAGES) {
        const std::string cle(nom);
        if (const char* v = std::getenv(cle.c_str()); v != nullptr && *v != '\0') {
            r.emplace_back(cle, v);
        }
    }
    return r;
}

std::optional<fs::path> fichier_demarrage_auto(const ReglagesEntrees& reglages) {
    return fichier_sous(reglages.dossier_configuration, DossierConnu::configuration, "autostart",
                        reglages.identifiant);
}

std::optional<fs::path> fichier_liens_profonds(const ReglagesEntrees& reglages) {
    return fichier_sous(reglages.dossier_donnees, DossierConnu::donnees, "applications",
                        reglages.identifiant);
}

std::expected<void, std::error_code> regler_demarrage_auto(const ReglagesEntrees& reglages,
                                                           bool actif) {
    auto chemin = fichier_demarrage_auto(reglages);
    if (!chemin) {
        return std::unexpected(erreur(std::errc::no_such_file_or_directory));
    }
    // fs::remove does not treat a missing file as an error, so switching off twice succeeds.
    if (!actif) {
        std::error_code ec;
        fs::remove(*chemin, ec);
        if (ec) {
            return std::unexpected(ec);
        }
        return {};
    }
    auto contenu = entree(reglages, false, {}, true);
    if (!contenu) {
        return std::unexpected(erreur(std::errc::invalid_argument));
    }
    return ecrire_si_change(*chemin, *contenu);
}

// A missing file means off. A present one means on, unless its main group holds Hidden=true or
// X-GNOME-Autostart-enabled=false, by which desktop tools can disable an entry without deleting
// it.
bool demarrage_auto_actif(const ReglagesEntrees& reglages) {
    auto chemin = fichier_demarrage_auto(reglages);
    std::error_code ec;
    if (!chemin || !fs::is_regular_file(*chemin, ec)) {
        return false;
    }
    std::istringstream lignes(lire(*chemin));
    std::string ligne;
    bool groupe_principal = false;
    while (std::getline(lignes, ligne)) {
        if (!ligne.empty() && ligne.back() == '\r') {
            ligne.pop_back();
        }
        if (ligne.starts_with('[')) {
            // Keys count only inside the main group: the same key under another header, such as an
            // action's, is skipped.
            groupe_principal = ligne == "[Desktop Entry]";
            continue;
        }
        if (!groupe_principal) {
            continue;
        }
        auto egal = ligne.find('=');
        if (egal == std::string::npos) {
            continue;
        }
        auto cle = ligne.substr(0, egal);
        auto valeur = ligne.substr(egal + 1);
        // Spaces around the "=" are not part of the key or value: "Hidden = true" is read as
        // "Hidden" and "true".
        while (!cle.empty() && cle.back() == ' ') {
            cle.pop_back();
        }
        while (!valeur.empty() && valeur.front() == ' ') {
            valeur.erase(0, 1);
        }
        if ((cle == "Hidden" && valeur == "true") ||
            (cle == "X-GNOME-Autostart-enabled" && valeur == "false")) {
            return false;
        }
    }
    return true;
}

// Gives true when a bookmark was added and false when the folder was already there, in which case
// nothing is written.
std::expected<bool, std::error_code> epingler_dossier(const fs::path& dossier,
                                                      const std::optional<fs::path>& fichier) {
    auto signets = fichier;
    if (!signets) {
        auto config = dossier_connu(DossierConnu::configuration);
        if (!config) {
            return std::unexpected(erreur(std::errc::no_such_file_or_directory));
        }
        signets = *config / "gtk-3.0" / "bookmarks";
    }
    gchar* brut = g_filename_to_uri(fs::absolute(dossier).c_str(), nullptr, nullptr);
    if (brut == nullptr) {
        return std::unexpected(erreur(std::errc::invalid_argument));
    }
    const std::string uri(brut);
    g_free(brut);
    // A bookmarks file that is there but cannot be read is left alone: rewriting it from nothing
    // would lose the user's other bookmarks.
    auto lecture = disque::lire_fichier(*signets);
    if (lecture.issue == disque::Lecture::Issue::illisible) {
        return std::unexpected(lecture.erreur);
    }
    std::string contenu = std::move(lecture.octets);
    std::istringstream lignes(contenu);
    std::string ligne;
    while (std::getline(lignes, ligne)) {
        // A line is the address, then optionally a space and a label.
        if (ligne.substr(0, ligne.find(' ')) == uri) {
            return false;
        }
    }
    // Without this, a last line lacking its line break would run into the new address and spoil
    // both bookmarks.
    if (!contenu.empty() && contenu.back() != '\n') {
        contenu += '\n';
    }
    contenu += uri + "\n";
    std::error_code ec;
    fs::create_directories(signets->parent_path(), ec);
    if (ec) {
        return std::unexpected(ec);
    }
    auto r = disque::ecrire_atomique(*signets, contenu);
    if (!r) {
        return std::unexpected(r.error());
    }
    return true;
}

std::expected<void, std::error_code>
declarer_liens_profonds(const ReglagesEntrees& reglages, const std::vector<std::string>& schemas) {
    auto chemin = fichier_liens_profonds(reglages);
    if (!chemin) {
        return std::unexpected(erreur(std::errc::no_such_file_or_directory));
    }
    // A ";" ends an item of the MimeType list, so a scheme "a;b" would be split into two items; it
    // is refused before anything is written.
    for (const auto& s : schemas) {
        if (s.empty() || s.find_first_of(";\n\r ") != std::string::npos) {
            return std::unexpected(erreur(std::errc::invalid_argument));
        }
    }
    auto contenu = entree(reglages, true, schemas, false);
    if (!contenu) {
        return std::unexpected(erreur(std::errc::invalid_argument));
    }
    return ecrire_si_change(*chemin, *contenu);
}

} // namespace velk::plateforme
