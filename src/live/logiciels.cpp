/*
 * Holds a constant table of music programs and finds a row in it from a file name, an extension,
 * an id or a typed name. Input is lower-cased before it is compared, so the words of the compared
 * lists must be lower-case already. Rows are handed out as pointers into the table, valid for the
 * whole run, and nothing here changes after start-up. On top of the lookups, `choisir_logiciel`
 * picks one program from session counts, and `sessions_hors_live` picks one session among several
 * by comparing normalised names.
 */
#include "live/logiciels.hpp"

#include "etat/chemins.hpp"
#include "etat/texte.hpp"
#include "live/ableton.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace velk::logiciels {

namespace {

using V = std::string_view;

// Application, process, template and subfolder lists keep their natural case, as no lookup in this
// file compares them.
constexpr V ABLETON_APPLICATIONS[] = {"Ableton Live"};
constexpr V ABLETON_EDITEUR[] = {"Ableton"};
constexpr V ABLETON_PROCESSUS[] = {"Live"};
// Written in lower case and without the dot, since the lookups compare with the lower-cased text
// that follows the dot: "ALS" or ".als" here would never match.
constexpr V ABLETON_EXTENSIONS[] = {"als"};
// Relative paths, with no leading slash.
constexpr V ABLETON_MODELES[] = {"Music/Ableton/User Library/Templates",
                                 "Documents/Ableton/User Library/Templates"};
// Lower-case, like each list of own folders, because `est_dossier_propre` lowers the name it is
// given. A word longer than 20 bytes would also require raising `DOSSIER_PROPRE_MAX`.
constexpr V ABLETON_PROPRES[] = {"samples", "backup", "ableton project info", "freeze files",
                                 "old versions"};
constexpr V ABLETON_EXTENSIONS_PROPRES[] = {"asd", "alc", "agr", "adg",
                                            "adv", "ams", "alp", "amxd"};

constexpr V FL_APPLICATIONS[] = {"FL Studio"};
constexpr V FL_EDITEUR[] = {"Image-Line", "FL Studio"};
constexpr V FL_PROCESSUS[] = {"FL Studio", "OsxFL", "FL Studio 2024", "FL Studio 21"};
constexpr V FL_EXTENSIONS[] = {"flp"};
constexpr V FL_MODELES[] = {"Documents/Image-Line/FL Studio/Projects/Templates"};
// The same word may stand in several rows, as "backup" does: the test on own folders asks whether
// some row has it, not which one.
constexpr V FL_PROPRES[] = {"backup", "audio"};
constexpr V FL_EXTENSIONS_PROPRES[] = {"nfo", "bak"};

constexpr V LOGIC_APPLICATIONS[] = {"Logic Pro"};
constexpr V LOGIC_PROCESSUS[] = {"Logic Pro", "Logic Pro X"};
constexpr V LOGIC_EXTENSIONS[] = {"logicx"};
constexpr V LOGIC_MODELES[] = {"Music/Audio Music Apps/Project Templates"};
constexpr V LOGIC_PROPRES[] = {"alternatives", "media", "autosave"};
constexpr V LOGIC_EXTENSIONS_PROPRES[] = {"nosync"};

constexpr V PRO_TOOLS_APPLICATIONS[] = {"Pro Tools"};
constexpr V PRO_TOOLS_EDITEUR[] = {"Avid", "Pro Tools"};
constexpr V PRO_TOOLS_PROCESSUS[] = {"Pro Tools"};
constexpr V PRO_TOOLS_EXTENSIONS[] = {"ptx"};
constexpr V PRO_TOOLS_MODELES[] = {"Documents/Pro Tools/Session Templates"};
// Kept apart from the next list, which is lower-case and has other members: "Bounced Files" is
// here only, so `est_dossier_propre` answers false for it.
constexpr V PRO_TOOLS_SOUS_DOSSIERS[] = {"Audio Files", "Bounced Files", "Session File Backups"};
constexpr V PRO_TOOLS_PROPRES[] = {"audio files", "session file backups", "video files",
                                   "rendered files"};
constexpr V PRO_TOOLS_EXTENSIONS_PROPRES[] = {"wfm", "ovw", "pkf", "ptf"};

constexpr V CUBASE_APPLICATIONS[] = {"Cubase"};
constexpr V CUBASE_EDITEUR[] = {"Steinberg"};
constexpr V CUBASE_PROCESSUS[] = {"Cubase 13", "Cubase 12", "Cubase"};
constexpr V CUBASE_EXTENSIONS[] = {"cpr"};
constexpr V CUBASE_MODELES[] = {"Library/Preferences/Cubase 13/Project Templates",
                                "Library/Preferences/Cubase 12/Project Templates"};
constexpr V CUBASE_SOUS_DOSSIERS[] = {"Audio", "Edits", "Images"};
constexpr V CUBASE_PROPRES[] = {"audio", "edits", "images", "freeze", "backup"};
constexpr V CUBASE_EXTENSIONS_PROPRES[] = {"pk", "pkf", "bak", "csh"};

constexpr V STUDIO_ONE_APPLICATIONS[] = {"Studio One"};
constexpr V STUDIO_ONE_EDITEUR[] = {"PreSonus", "Studio One"};
constexpr V STUDIO_ONE_PROCESSUS[] = {"Studio One 6", "Studio One"};
constexpr V STUDIO_ONE_EXTENSIONS[] = {"song"};
constexpr V STUDIO_ONE_MODELES[] = {"Documents/Studio One/Templates"};
constexpr V STUDIO_ONE_SOUS_DOSSIERS[] = {"Media"};
constexpr V STUDIO_ONE_PROPRES[] = {"media", "cache", "history", "backup"};
constexpr V STUDIO_ONE_EXTENSIONS_PROPRES[] = {"peak", "bak"};

constexpr V REAPER_APPLICATIONS[] = {"REAPER"};
constexpr V REAPER_EDITEUR[] = {"REAPER"};
constexpr V REAPER_PROCESSUS[] = {"REAPER"};
constexpr V REAPER_EXTENSIONS[] = {"rpp"};
constexpr V REAPER_MODELES[] = {"Library/Application Support/REAPER/ProjectTemplates"};
constexpr V REAPER_PROPRES[] = {"media", "backups"};
// The longest words here, of 8 bytes, set `EXTENSION_PROPRE_MAX`.
constexpr V REAPER_EXTENSIONS_PROPRES[] = {"reapeaks", "rpp-bak", "rpp-undo"};

constexpr V BITWIG_APPLICATIONS[] = {"Bitwig Studio"};
constexpr V BITWIG_EDITEUR[] = {"Bitwig Studio"};
constexpr V BITWIG_PROCESSUS[] = {"Bitwig Studio"};
constexpr V BITWIG_EXTENSIONS[] = {"bwproject"};
constexpr V BITWIG_MODELES[] = {"Documents/Bitwig Studio/Templates"};
constexpr V BITWIG_PROPRES[] = {"audio", "samples", "cache"};
constexpr V BITWIG_EXTENSIONS_PROPRES[] = {"peak"};

constexpr V GARAGEBAND_APPLICATIONS[] = {"GarageBand"};
constexpr V GARAGEBAND_PROCESSUS[] = {"GarageBand"};
constexpr V GARAGEBAND_EXTENSIONS[] = {"band"};
constexpr V GARAGEBAND_PROPRES[] = {"media", "alternatives"};

// Constant-initialised: safe to read from any static initialiser or thread. Lists left out are
// empty.
constexpr std::array<Logiciel, 9> TABLE = {{
    {.nom = "Ableton Live",
     .id = "ableton",
     .applications = ABLETON_APPLICATIONS,
     .dossiers_editeur = ABLETON_EDITEUR,
     .processus = ABLETON_PROCESSUS,
     .extensions = ABLETON_EXTENSIONS,
     .modeles = ABLETON_MODELES,
     .dossiers_propres = ABLETON_PROPRES,
     .extensions_propres = ABLETON_EXTENSIONS_PROPRES,
     .famille = NiveauLecture::Complete},
    {.nom = "FL Studio",
     .id = "fl-studio",
     .applications = FL_APPLICATIONS,
     .dossiers_editeur = FL_EDITEUR,
     .processus = FL_PROCESSUS,
     .extensions = FL_EXTENSIONS,
     .modeles = FL_MODELES,
     .dossiers_propres = FL_PROPRES,
     .extensions_propres = FL_EXTENSIONS_PROPRES,
     .famille = NiveauLecture::Fermee},
    {.nom = "Logic Pro",
     .id = "logic",
     .applications = LOGIC_APPLICATIONS,
     .processus = LOGIC_PROCESSUS,
     .extensions = LOGIC_EXTENSIONS,
     .modeles = LOGIC_MODELES,
     .dossiers_propres = LOGIC_PROPRES,
     .extensions_propres = LOGIC_EXTENSIONS_PROPRES,
     .famille = NiveauLecture::Fermee},
    {.nom = "Pro Tools",
     .id = "pro-tools",
     .applications = PRO_TOOLS_APPLICATIONS,
     .dossiers_editeur = PRO_TOOLS_EDITEUR,
     .processus = PRO_TOOLS_PROCESSUS,
     .extensions = PRO_TOOLS_EXTENSIONS,
     .modeles = PRO_TOOLS_MODELES,
     .sous_dossiers = PRO_TOOLS_SOUS_DOSSIERS,
     .dossiers_propres = PRO_TOOLS_PROPRES,
     .extensions_propres = PRO_TOOLS_EXTENSIONS_PROPRES,
     .famille = NiveauLecture::Fermee},
    {.nom = "Cubase",
     .id = "cubase",
     .applications = CUBASE_APPLICATIONS,
     .dossiers_editeur = CUBASE_EDITEUR,
     .processus = CUBASE_PROCESSUS,
     .extensions = CUBASE_EXTENSIONS,
     .modeles = CUBASE_MODELES,
     .sous_dossiers = CUBASE_SOUS_DOSSIERS,
     .dossiers_propres = CUBASE_PROPRES,
     .extensions_propres = CUBASE_EXTENSIONS_PROPRES,
     .famille = NiveauLecture::Fermee},
    {.nom = "Studio One",
     .id = "studio-one",
     .applications = STUDIO_ONE_APPLICATIONS,
     .dossiers_editeur = STUDIO_ONE_EDITEUR,
     .processus = STUDIO_ONE_PROCESSUS,
     .extensions = STUDIO_ONE_EXTENSIONS,
     .modeles = STUDIO_ONE_MODELES,
     .sous_dossiers = STUDIO_ONE_SOUS_DOSSIERS,
     .dossiers_propres = STUDIO_ONE_PROPRES,
     .extensions_propres = STUDIO_ONE_EXTENSIONS_PROPRES,
     .famille = NiveauLecture::Fermee},
    {.nom = "Reaper",
     .id = "reaper",
     .applications = REAPER_APPLICATIONS,
     .dossiers_editeur = REAPER_EDITEUR,
     .processus = REAPER_PROCESSUS,
     .extensions = REAPER_EXTENSIONS,
     .modeles = REAPER_MODELES,
     .dossiers_propres = REAPER_PROPRES,
     .extensions_propres = REAPER_EXTENSIONS_PROPRES,
     .famille = NiveauLecture::Partielle},
    {.nom = "Bitwig Studio",
     .id = "bitwig",
     .applications = BITWIG_APPLICATIONS,
     .dossiers_editeur = BITWIG_EDITEUR,
     .processus = BITWIG_PROCESSUS,
     .extensions = BITWIG_EXTENSIONS,
     .modeles = BITWIG_MODELES,
     .dossiers_propres = BITWIG_PROPRES,
     .extensions_propres = BITWIG_EXTENSIONS_PROPRES,
     .famille = NiveauLecture::Fermee},
    {.nom = "GarageBand",
     .id = "garageband",
     .applications = GARAGEBAND_APPLICATIONS,
     .processus = GARAGEBAND_PROCESSUS,
     .extensions = GARAGEBAND_EXTENSIONS,
     .dossiers_propres = GARAGEBAND_PROPRES,
     .famille = NiveauLecture::Fermee},
}};

// The comparison is exact, so `mot` must already be in lower case where the list is.
bool parmi(std::span<const std::string_view> liste, std::string_view mot) {
    return std::find(liste.begin(), liste.end(), mot) != liste.end();
}

// Lower-casing can shrink a text to a third of its bytes at most (the Kelvin sign becomes "k"):
// a longer text can never equal a word of the table, which spares the case mapping.
bool peut_valoir(std::string_view texte, std::size_t mot_le_plus_long) {
    // For a longest word of 9 bytes, texts of 1 to 27 bytes go on to the real comparison; an empty
    // text is refused at once.
    return !texte.empty() && texte.size() <= 3 * mot_le_plus_long;
}

// The longest session extension ("bwproject"), own folder ("ableton project info") and
// working-file extension ("reapeaks").
constexpr std::size_t EXTENSION_MAX = 9;
// Gives a limit of 60 bytes for the raw name. Each of these three maxima must follow its column
// when a longer word is added, or a valid spelling could be refused before it is compared.
constexpr std::size_t DOSSIER_PROPRE_MAX = 20;
constexpr std::size_t EXTENSION_PROPRE_MAX = 8;

// Expects lower-case text. No two rows share a session extension, so the order of the table does
// not matter here; an extension added to two rows would go to the first.
const Logiciel* par_extension_minuscule(std::string_view extension) {
    for (const Logiciel& logiciel : TABLE) {
        if (parmi(logiciel.extensions, extension)) {
            return &logiciel;
        }
    }
    return nullptr;
}

// True when the text, lower-cased, is one of the words of that column in any row.
bool dans_la_colonne(std::string_view texte, std::size_t mot_le_plus_long,
                     std::span<const std::string_view> Logiciel::*colonne) {
    // The length test comes first so that long names cost no allocation. `colonne` points to a
    // member of `Logiciel`, which lets one function serve both the folder and the extension lists.
    if (!peut_valoir(texte, mot_le_plus_long)) {
        return false;
    }
    const std::string minuscule = texte::minuscules(texte);
    return std::any_of(TABLE.begin(), TABLE.end(), [&](const Logiciel& logiciel) {
        return parmi(logiciel.*colonne, minuscule);
    });
}

std::string_view premier_mot(std::string_view texte) {
    // Without a space `find` gives `npos`, and the whole text is the first word.
    return texte.substr(0, texte.find(' '));
}

} // namespace

std::string_view texte_niveau(NiveauLecture niveau) {
    switch (niveau) {
    case NiveauLecture::Complete:
        return "Complete";
    case NiveauLecture::Partielle:
        return "Partielle";
    case NiveauLecture::Fermee:
        // Leaves the switch for the final return, which also catches a value outside the
        // enumeration. A new level needs its own case, or it would be written as "Fermee".
        break;
    }
    return "Fermee";
}

std::span<const Logiciel> table() {
    return TABLE;
}

const Logiciel* par_extension_du_nom(std::string_view nom) {
    const std::size_t point = nom.rfind('.');
    // A name whose only dot comes first, such as ".als", is a hidden file without an extension.
    // "Demo.ALS" has its last dot at 4, giving "ALS", then "als", and so the first row. "Demo."
    // leaves an empty extension, which the next test refuses.
    if (point == std::string_view::npos || point == 0) {
        return nullptr;
    }
    const std::string_view extension = nom.substr(point + 1);
    if (!peut_valoir(extension, EXTENSION_MAX)) {
        return nullptr;
    }
    return par_extension_minuscule(texte::minuscules(extension));
}

const Logiciel* par_extension(const std::filesystem::path& chemin) {
    const auto parties = chemins::composants(chemin);
    // Only the last component is judged, so "x.als/notes.txt" depends on "txt". The root and ".."
    // name no file.
    if (parties.empty() || parties.back() == "/" || parties.back() == "..") {
        return nullptr;
    }
    return par_extension_du_nom(parties.back());
}

bool extension_connue(std::string_view texte) {
    // Takes the extension alone: with its dot, ".als" is not known.
    return peut_valoir(texte, EXTENSION_MAX) &&
           par_extension_minuscule(texte::minuscules(texte)) != nullptr;
}

bool est_dossier_propre(std::string_view nom) {
    // Asks about all rows at once: "Samples" is an own folder whichever program the surrounding
    // project belongs to.
    return dans_la_colonne(nom, DOSSIER_PROPRE_MAX, &Logiciel::dossiers_propres);
}

bool est_extension_propre(std::string_view texte) {
    return dans_la_colonne(texte, EXTENSION_PROPRE_MAX, &Logiciel::extensions_propres);
}

const Logiciel* par_id(std::string_view texte) {
    // Surrounding blanks and case are forgiven, but the id must then match in full; empty text
    // finds nothing, as no row has an empty id.
    const std::string cle = texte::minuscules(texte::rogner(texte));
    for (const Logiciel& logiciel : TABLE) {
        if (logiciel.id == cle) {
            return &logiciel;
        }
    }
    return nullptr;
}

const Logiciel* par_nom(std::string_view texte) {
    const std::string cle = texte::minuscules(texte::rogner(texte));
    for (const Logiciel& logiciel : TABLE) {
        const std::string nom = texte::minuscules(logiciel.nom);
        // Accepts the id, the full name, or leading whole words of the name. "studio" fits "studio
        // one" because a space follows at index 6, while "stud" is refused since an "i" follows at
        // index 4. When a text fits several rows, the first in table order wins, so moving rows
        // can change the answer. Empty text fits none.
        if (cle == logiciel.id || cle == nom ||
            (nom.size() > cle.size() && nom.starts_with(cle) && nom[cle.size()] == ' ') ||
            premier_mot(nom) == cle) {
            return &logiciel;
        }
    }
    return nullptr;
}

std::string normaliser_texte(std::string_view texte) {
    std::string hors_crochets;
    hors_crochets.reserve(texte.size());
    // Depth rather than a flag, so that nested brackets close properly: "Nuit [v2 [x]] fin" leaves
    // "Nuit " and " fin". A bracket that is never closed drops all the text after it.
    int profondeur = 0;
    // Brackets are ASCII, and no byte of a multi-byte UTF-8 sequence is: a byte walk is enough.
    for (const char c : texte) {
        if (c == '[') {
            ++profondeur;
        } else if (c == ']') {
            // A stray "]" is dropped and the depth stays at 0; at -1, the text after it would be
            // lost.
            profondeur = std::max(profondeur - 1, 0);
        } else if (profondeur == 0) {
            hors_crochets += c;
        }
    }
    const std::string cle = texte::cle_nom(hors_crochets);
    std::string sortie;
    sortie.reserve(cle.size());
    for (const std::string_view mot : ableton::nettoyer_nom(cle)) {
        // The space goes before each word but the first, so the result has none added at its ends.
        // Callers compare these texts whole or split them at spaces.
        if (!sortie.empty()) {
            sortie += ' ';
        }
        sortie += mot;
    }
    return sortie;
}

const Logiciel* choisir_logiciel(const Comptes& comptes,
                                 std::span<const Logiciel* const> installes) {
    // Rows are matched by id, not by address, and null entries in `installes` are passed over.
    const auto installe = [&](const Logiciel& logiciel) {
        return std::any_of(installes.begin(), installes.end(), [&](const Logiciel* autre) {
            return autre != nullptr && autre->id == logiciel.id;
        });
    };
    const Logiciel* choisi = nullptr;
    std::uint64_t compte_choisi = 0;
    bool choisi_installe = false;
    for (const Logiciel& logiciel : TABLE) {
        const auto trouve = comptes.find(logiciel.id);
        // A count of zero is the same as no entry, so such a row cannot be chosen by count.
        if (trouve == comptes.end() || trouve->second == 0) {
            continue;
        }
        const bool present = installe(logiciel);
        // On equal counts an installed row wins; on equal presence too, the later row.
        if (choisi == nullptr || trouve->second > compte_choisi ||
            (trouve->second == compte_choisi && (present || !choisi_installe))) {
            // Suppose three rows count 3 each and only the second is installed: the second
            // replaces the first, and the third fails both sides of the tie test. A row with 5
            // that is not installed still beats an installed one with 3.
            choisi = &logiciel;
            compte_choisi = trouve->second;
            choisi_installe = present;
        }
    }
    if (choisi != nullptr) {
        return choisi;
    }
    // Reached when no row has a count. The caller's order decides, and the result is null if the
    // list is empty or its first entry is null.
    return installes.empty() ? nullptr : installes.front();
}

bool hors_version_live(std::span<const std::filesystem::path> sessions, std::size_t index) {
    // An index past the end answers true, so true alone does not prove that the session exists.
    if (index >= sessions.size()) {
        return true;
    }
    const std::filesystem::path& session = sessions[index];
    const std::filesystem::path tige = session.stem();
    // A path without a file name has an empty stem; its whole text is used instead.
    const std::string nom = chemins::texte_de(tige.empty() ? session : tige);
    const std::string normalise = normaliser_texte(nom);
    std::string_view reste = normalise;
    // Looks for "live" as a whole word: "nuit live 2" contains it, "alive" does not. Text in
    // brackets was removed by the normalisation, so "[live]" does not count.
    while (!reste.empty()) {
        const std::size_t espace = reste.find(' ');
        if (reste.substr(0, espace) == "live") {
            return false;
        }
        // When no space is left, the word just tested was the last one, and emptying `reste` ends
        // the loop.
        reste = espace == std::string_view::npos ? std::string_view{} : reste.substr(espace + 1);
    }
    return true;
}

std::optional<std::size_t> sessions_hors_live(std::string_view nom,
                                              std::span<const std::filesystem::path> sessions) {
    // A lone session is taken whatever its name, even with the word "live" in it. The 0 is its
    // index, not a failure.
    if (sessions.size() == 1) {
        return 0;
    }
    std::vector<std::size_t> gardees;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (hors_version_live(sessions, i)) {
            gardees.push_back(i);
        }
    }
    // Covers both an empty list and one where each name has the word "live": there is nothing to
    // choose from.
    if (gardees.empty()) {
        return std::nullopt;
    }
    // An empty project name is not compared, or it would equal any session whose own name
    // normalises to nothing.
    if (const std::string projet = normaliser_texte(nom); !projet.empty()) {
        for (const std::size_t i : gardees) {
            const std::filesystem::path tige = sessions[i].stem();
            // With project "nuit" and sessions normalised to "nuit live", "nuit" and "nuit b",
            // indexes 1 and 2 were kept and 1 is returned. Indexes are kept in ascending order, so
            // the first of several equal names wins. The name is built as in `hors_version_live`,
            // and the two must stay alike.
            if (normaliser_texte(chemins::texte_de(tige.empty() ? sessions[i] : tige)) == projet) {
                return i;
            }
        }
    }
    // No name matched the project, yet a single remaining session leaves no doubt. With two or
    // more, nothing is returned rather than a guess.
    if (gardees.size() == 1) {
        return gardees.front();
    }
    return std::nullopt;
}

} // namespace velk::logiciels
