#pragma once
// The mirror journal "miroir-faits.jsonl": one record per file known to be on the service, with
// the size and time it had then. Records are only ever appended; the latest record of a path says
// what the service holds for it. Read through one process-wide cache kept in step with the
// program's own appends, and compacted (exact repeats dropped) once it grows too large.

#include "socle/resultat.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

struct Fait {
    std::string chemin;        // the local file's full path, its key (`registre::cle_de`)
    std::uint64_t taille = 0;  // its size when it was put on the service
    std::uint64_t modifie = 0; // its last write then, whole Unix seconds
    std::string fichier;       // the service file's identifier; "" or "vide" for none
    bool operator==(const Fait&) const = default;
};

// The record a rename leaves at the old path: what the mirror knew there went with the file, so
// a file made at the old name afterwards is a new file, never a version of the renamed one.
inline Fait fait_delie(std::string chemin) {
    return Fait{std::move(chemin), 0, 0, {}};
}
inline bool est_delie(const Fait& fait) {
    return fait.fichier.empty() && fait.taille == 0 && fait.modifie == 0;
}

inline constexpr std::string_view FICHIER_FAITS = "miroir-faits.jsonl";
inline constexpr std::string_view FICHIER_FAITS_COMPACT = "miroir-faits.compact.jsonl";
// The journal is compacted when it is larger than this.
inline constexpr std::uint64_t SEUIL_COMPACTION_FAITS = 209'715'200;

// One line of the journal (without its line feed): a JSON object with "chemin", "taille",
// "modifie" and an optional "fichier" in any order, other keys ignored, or an array of 3 or 4
// values in that order. A path's bytes that are not UTF-8 are written with the escapes
// of `chemins::texte_fidele` and read back to the same bytes; older journals hold none. Sizes and
// times are non-negative 64-bit integers; a repeated key, a wrong type or trailing text refuses the
// line (with the reader's complaint, never shown).
Resultat<Fait> lire_ligne_fait(std::string_view ligne);
// The compact object, keys in the order "chemin", "taille", "modifie", "fichier", and a line
// feed.
std::string ligne_fait(const Fait& fait);

// The readable records of a journal's text, in order: lines end at a line feed (a carriage
// return before it is dropped), and every unreadable line, invalid UTF-8 included, is skipped.
std::vector<Fait> lire_texte_faits(std::string_view texte);

// The list handed to readers: shared, never changed once handed out, never null.
using ListeFaits = std::shared_ptr<const std::vector<Fait>>;

// The journal's records, from the cache while the file's size and time are those it was loaded
// or last appended at; read again otherwise. Empty without a data folder or a readable file.
ListeFaits lire_faits(app::Appli& appli);
// Appends the records in order, one write per line; stops at the first failed write. Nothing
// happens without a data folder or when the file cannot be opened.
void ecrire_faits(app::Appli& appli, const std::vector<Fait>& faits);
// Appends one record for the path.
void noter_fait(app::Appli& appli, const std::filesystem::path& chemin, std::uint64_t taille,
                std::uint64_t modifie, std::string_view fichier);
// After a local rename or move of a file or folder: the latest record of every path that is the
// old one or lies under it (whole components) is appended again under the new path, so moved
// files still count as uploaded, and each old path then gets the unlinking record (`fait_delie`);
// the deposit records of the old paths are forgotten too. Nothing is written when no record lies
// there.
void renommer_faits(app::Appli& appli, const std::filesystem::path& ancien,
                    const std::filesystem::path& nouveau);

// After a file or folder left the service's side for good (the user deleted it here and the
// service took the deletion): every path there that still links a file gets the unlinking
// record, and its deposit records are forgotten, so that a file put back there later is new.
void delier_faits(app::Appli& appli, const std::filesystem::path& chemin);

// Rewrites the journal without its exact repeats: each distinct line stays where its last
// occurrence stood, and lines that are not valid UTF-8 are dropped. Two sequential readings; per
// distinct line only its length, a 64-bit digest and the number of its last occurrence are held,
// never its text. The result goes to "miroir-faits.compact.jsonl" beside it, flushed to the disk,
// then renamed over the journal; nothing is rewritten when no line would be dropped. Gives the
// size the journal is left at, or nothing when the compaction gave up (the journal unchanged).
// Callers hold the journal lock (`lire_faits` does).
std::optional<std::uint64_t> compacter_faits(const std::filesystem::path& journal);

// Test and benchmark seam: the size above which the journal is compacted (0 restores the
// default).
void regler_seuil_compaction_faits(std::uint64_t seuil);

} // namespace velk::miroir
