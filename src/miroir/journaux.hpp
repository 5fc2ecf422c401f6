#pragma once
// The mirror's other small files of the data folder: the failure journal "miroir-echecs.jsonl",
// the space pass's running total "place-liberee.json" (read with `miroir::place_liberee`), and the
// present time as decimal text that the failure lines and the state saves carry. Also the order
// of a pass's files, which rests on the brought-back set.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "miroir/parcours.hpp"

namespace velk::app {
class Appli;
}

namespace velk::miroir {

inline constexpr std::string_view FICHIER_ECHECS = "miroir-echecs.jsonl";

// One line of the failure journal: a file the mirror could not place or upload.
struct EchecMiroir {
    std::string chemin;  // the file's full path, `chemins::texte_fidele` of its bytes
    bool icloud = false; // the walked file's `nuage`
    std::string projet;  // its upload-state line's key, "{dossier}/{projet}"
    std::string quand;   // `maintenant_texte` of the failure
    std::string raison;  // the error text, masked, at most 300 characters
    std::uint64_t taille = 0;
    bool operator==(const EchecMiroir&) const = default;
};

// The compact object, keys in byte order ("chemin", "icloud", "projet", "quand", "raison",
// "taille"; "quand" a JSON string), followed by a line feed.
std::string ligne_echec(const EchecMiroir& echec);

// Appends one failure line for the walked file. The reason quotes service replies: the journal's
// masking of signatures and tokens is applied before the cut at 300 characters. No lock: each
// line is one write to a file opened for appending. Failures are silent; nothing without a data
// folder (which is not created).
void noter_echec(app::Appli& appli, const FichierMiroir& fichier, std::string_view erreur);

// Adds the bytes just freed to the total of "place-liberee.json" (`place_liberee`, or 0), and
// replaces the file atomically; a failed write is dropped.
void ajouter_place_liberee(app::Appli& appli, std::uint64_t octets);

// The walked files in the order a pass takes them (`cle_d_ordre` over the brought-back set, with
// the file's folder below the root: "{dossier}/{projet}" and its sub-folders); files with equal
// keys keep the walk's order. The set's lock is held for the whole sort.
std::vector<FichierMiroir> trier_fichiers(app::Appli& appli, std::vector<FichierMiroir> fichiers);

// Whole seconds since 1970 in decimal digits, "0" while the clock is earlier.
std::string maintenant_texte();

} // namespace velk::miroir
