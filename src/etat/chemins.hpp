#pragma once
// Paths: the data folder and its state files, the home folder, and the path and name helpers
// shared by every subsystem.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::chemins {

// --- Data folder and home folder ---

// Path of a state file in the data folder, after creating the folder; nothing without one,
// when the folder cannot be created, or when `nom` is not a plain file name.
std::optional<std::filesystem::path> fichier_donnees(app::Appli& appli, std::string_view nom);

// Creates the data folder (and its missing parents) when it is not there; the folder itself is
// made the user's alone (0700). With `fermer`, a folder already there that others may enter is
// closed to them (the start does it once). False when it is not a folder afterwards.
bool creer_dossier_donnees(const std::filesystem::path& dossier, bool fermer = false);

// The same path without creating anything; nothing without a data folder.
std::optional<std::filesystem::path> fichier_donnees_sans_creer(app::Appli& appli,
                                                                std::string_view nom);

// This computer's data folder for the program: $XDG_DATA_HOME/<identifiant> when that variable
// holds an absolute path, else <home>/.local/share/<identifiant>; nothing without a home folder.
// The entry point hands it to the Appli.
std::optional<std::filesystem::path> dossier_donnees_plateforme(std::string_view identifiant);

// The user's home folder: HOME when it is set and not empty, else the password database's entry
// for this user; nothing when neither gives one. An empty HOME must never yield a relative path.
std::optional<std::filesystem::path> dossier_personnel();

// Bytes available to the user on the volume of the home folder ("/" without a home folder or
// with one that is not valid text); 0 when the system cannot tell.
std::uint64_t place_libre();

// --- Path and name helpers ---
//
// POSIX path rules: only "/" separates components; a path may begin with the root "/"; "."
// survives only as the first component of a relative path; repeated separators and a trailing one
// give no empty component. Components compare byte for byte. None of these reports an error.

// The components of a path under the rules above, as views into `chemin`'s text ("/" for the
// root).
std::vector<std::string_view> composants(const std::filesystem::path& chemin);
// Path order: component by component, bytes within a component (<0, 0, >0).
int comparer(const std::filesystem::path& a, const std::filesystem::path& b);
bool meme_chemin(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `chemin` is `base` or lies below it, by whole components.
bool commence_par(const std::filesystem::path& chemin, const std::filesystem::path& base);

// The path as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string texte_de(const std::filesystem::path& chemin);

// The bytes of a path (or any text) written so that a state file keeps them whole: valid UTF-8
// stays as it is, and each byte that is not part of a valid UTF-8 sequence, or is a NUL, becomes
// U+0000 followed by its two lower-case hexadecimal digits (in JSON "caf\u0000e9.wav" for the
// Latin-1 name "caf\xE9.wav"). No name on the disk holds a NUL, so such a text never stands for
// a real UTF-8 name, and files written before these escapes never hold one.
std::string texte_fidele(std::string_view octets);
// The bytes back from `texte_fidele`'s text: each U+0000 followed by two hexadecimal digits
// becomes that byte; a text without U+0000 is its own bytes.
std::string octets_fideles(std::string_view texte);

// `chemin` written with `dossier`'s own letters for the folder's part (components matching
// exactly or after `texte::sans_accents`); nothing when it does not lie in the folder.
std::optional<std::filesystem::path> relatif(const std::filesystem::path& dossier,
                                             const std::filesystem::path& chemin);
// True when `chemin` is `base` or lies below it and is an existing folder (links followed).
bool relatif_a(const std::filesystem::path& base, const std::filesystem::path& chemin);
// The component texts joined by "/" ("/a/b" gives "//a/b": the root is a component).
std::string normaliser(const std::filesystem::path& chemin);
// The last component when it is a name; "" when there is none or it is not valid UTF-8.
std::string nom_fichier(const std::filesystem::path& chemin);
// What follows the file name's last "." (not its first character), ASCII letters lower-cased;
// nothing without a name, without such a dot, or when it is not valid UTF-8.
std::optional<std::string> extension_minuscule(const std::filesystem::path& chemin);
// The same on a name already split off its path (walks test every entry's name).
std::optional<std::string> extension_du_nom(std::string_view nom);

// Size and last-write time of a file (links followed). `modifie` counts 100-nanosecond intervals
// since 1601-01-01 UTC, the unit `temps::secondes_unix` converts.
struct DateFichier {
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
};
std::optional<DateFichier> date_modification(const std::filesystem::path& chemin);

// The short audio list: wav, aif, aiff, flac, mp3, m4a, aac, ogg, opus.
bool est_audio(const std::filesystem::path& chemin);
bool est_audio_nom(std::string_view nom);

// True when the parent folder holds an entry whose name equals the last component exactly,
// letter case included, once both are composed (`texte::composer`).
bool retrouver_entree(const std::filesystem::path& chemin);

} // namespace velk::chemins
