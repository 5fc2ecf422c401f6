#pragma once
// State files: every one is written atomically, and a damaged one is kept aside, never lost.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velk::app {
class Appli;
}

namespace velk::disque {

// Writes the bytes to "<cible>.ecriture", flushed to the disk; gives that temporary path.
std::expected<std::filesystem::path, std::error_code>
ecrire_temporaire(const std::filesystem::path& cible, std::string_view octets);

// Temporary write then rename over the target (one writer per target at a time). On failure the
// target is as it was and no temporary file is left behind.
std::expected<void, std::error_code> ecrire_atomique(const std::filesystem::path& cible,
                                                     std::string_view octets);

// Opens the file for appending, creating it; the caller closes the descriptor. O_RDWR, so that a
// torn last line can be read through the same descriptor.
std::expected<int, std::error_code> ouvrir_ajout(const std::filesystem::path& chemin);
// Appends the bytes to the file, creating it.
std::expected<void, std::error_code> ajouter(const std::filesystem::path& chemin,
                                             std::string_view octets);

// A plain write of a marker whose content nobody reads: created or truncated (0600), then
// written whole. A failure can leave part of the bytes.
std::expected<void, std::error_code> ecrire_en_place(const std::filesystem::path& cible,
                                                     std::string_view octets);

// A state file that cannot be written. The owner keeps its state in memory and writes it again
// at its next change; meanwhile the journal says it once: the first failure of a file writes
// "{domaine} : écriture de « {chemin} » impossible : {raison}", later ones say nothing until a
// write of that file succeeds again. True when this call wrote that line (the owner may then
// also tell the user, once).
bool suivre_ecriture(app::Appli& appli, std::string_view domaine,
                     const std::filesystem::path& chemin,
                     const std::expected<void, std::error_code>& issue);
// The same for a change made by other means (a removal): an empty code is a success.
bool suivre_ecriture(app::Appli& appli, std::string_view domaine,
                     const std::filesystem::path& chemin, std::error_code erreur);
// `ecrire_atomique`, its outcome followed by `suivre_ecriture`; true when the file was written.
bool ecrire_suivi(app::Appli& appli, std::string_view domaine, const std::filesystem::path& cible,
                  std::string_view octets);

// What reading a whole state file gave. Only a file that does not exist is `absent`: one that is
// there but cannot be read (access refused, an input error, a folder in its place) is
// `illisible`, and its owner must treat it as a damaged file, never as a missing one.
struct Lecture {
    enum class Issue { absent, illisible, lu };
    Issue issue = Issue::absent;
    std::string octets;     // when lu
    std::error_code erreur; // when illisible
};
Lecture lire_fichier(const std::filesystem::path& chemin);

// Test seam: a file for which `refus` gives an error cannot be read by `lire_fichier` (nor kept
// aside), as if access were denied (tests run as root, where permissions deny nothing). Empty:
// no refusal.
void refuser_lecture_pour_essai(
    std::function<std::optional<std::error_code>(const std::filesystem::path&)> refus);

// Test seam: a file for which `refus` gives an error cannot be written by `ecrire_temporaire`,
// `ecrire_atomique` or `ouvrir_ajout`, as in a read-only or full folder (tests run as root, where
// permissions deny nothing). Empty: no refusal.
void refuser_ecriture_pour_essai(
    std::function<std::optional<std::error_code>(const std::filesystem::path&)> refus);

// Before an owner first writes over a state file it could not read, the damaged file is copied
// to "<name>.illisible" and the journal says so. The file itself stays in place (readers that
// protect a damaged file keep seeing it). A missing, empty or blank file keeps nothing. A copy
// with the same bytes already kept is enough; a different older copy is never replaced: the new
// one goes to the first free name of "<name>.illisible", "<name>.illisible.2" ... ".20", and
// only once all twenty are taken does the last one give way to the newest damage.
// True when the content is safe (kept now, kept before, or nothing to keep); false when it could
// not be copied, and the owner should then leave the file alone.
bool garder_illisible(app::Appli& appli, const std::filesystem::path& chemin);

} // namespace velk::disque
