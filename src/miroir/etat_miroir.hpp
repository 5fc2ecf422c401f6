#pragma once
// The mirror state of each activity, kept in the data folder: reading, writing and changing it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

// The mirror state of one activity, kept in "miroir-{org}.json" (and in "miroir.json" when that
// file holds the same activity). Fields in the order of the file's keys.
struct EtatMiroir {
    std::string org;                   // the activity; the key of the state
    std::string racine;                // the mirrored folder, as text
    bool actif = false;                // the mirror of this activity is to run
    std::optional<std::string> arrete; // why the last pass stopped
    std::uint64_t fichiers_total = 0;
    std::uint64_t octets_total = 0;
    std::uint64_t fichiers_faits = 0;
    std::uint64_t octets_faits = 0;
    std::uint8_t passe = 0; // group of the file the pass took last: 1, 2 or 3
    std::uint64_t echecs = 0;
    std::vector<std::string> ranges_ailleurs;
    std::vector<std::string> hors_projet;
    std::vector<std::string> vides; // kept as read
    std::string maj;                // Unix seconds of the last change, as decimal text
    bool operator==(const EtatMiroir&) const = default;
};

// The data folder joined with a file name, after trying to create the folder (a failure to
// create it is not the caller's concern). Nothing without a data folder, and nothing for a name
// that is not one plain file name: activity identifiers come from outside.
std::optional<std::filesystem::path> chemin_donnees(app::Appli& appli, std::string_view nom);

// One state file, read strictly: nothing when it is missing or unreadable, holds more than one
// JSON object, repeats a key, lacks `org`, `racine` or `actif`, or has a value of the wrong type.
// Unknown keys are skipped (and lost at the next save).
std::optional<EtatMiroir> lire_etat(const std::filesystem::path& chemin);
// Writes one state file through "<name>.<pid>" and a rename, one writer per file at a time.
// Failures are dropped.
void ecrire_etat(const std::filesystem::path& chemin, const EtatMiroir& etat);

// Every state of the data folder ("miroir.json", then the "miroir-*.json" files but
// "miroir-a-blanc.json"; the `org` inside a file is its key, the file listed last wins), in the
// byte order of `org`, without the states whose `org` is empty and those whose root lies in
// studio mode's root (`studio::lire_config`, whether studio mode is on or not).
std::vector<EtatMiroir> etats(app::Appli& appli);
// The state of `etats` whose `org` is exactly `org`.
std::optional<EtatMiroir> etat_de_l_activite(app::Appli& appli, std::string_view org);
// Saves the state in its activity's file, and in "miroir.json" when that file reads as the same
// activity. No result: a save that fails is dropped.
void enregistrer_etat(app::Appli& appli, const EtatMiroir& etat);

// Reads the activity's stored state, lets `changer` change it and saves it, as one step for every
// other writer of the activity (a lock per activity, held for the file work only). Nothing is
// changed when no state is stored; gives the state as saved.
std::optional<EtatMiroir> modifier_etat(app::Appli& appli, std::string_view org,
                                        const std::function<void(EtatMiroir&)>& changer);

// The same, from a new state of the activity (every field at its default) when none is stored.
EtatMiroir creer_ou_modifier_etat(app::Appli& appli, std::string_view org,
                                  const std::function<void(EtatMiroir&)>& changer);

// The save of a pass or of one of its jobs, from the copy `tenu` they hold. When the stored state
// has been paused (`actif` false) or moved to another root since, its `actif` and `racine` are
// kept, the rest is written from `tenu`, and `tenu` takes those two values, so that the pass sees
// the change at its next check.
void enregistrer_de_passe(app::Appli& appli, EtatMiroir& tenu);

} // namespace velk::miroir
