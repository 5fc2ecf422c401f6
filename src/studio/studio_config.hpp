#pragma once
// Studio mode's state file "studio-artists.json": on a floor of its own, since the status bar and
// the mirror read it as well as studio mode's passes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::studio {

// Studio mode's state file, placed by an operator: where the artists' folders lie, whether passes
// run, and the running totals. The other subsystems read `racine` whatever `actif` says.
struct ConfigStudio {
    std::string racine;
    bool actif = false;
    std::vector<std::string> seulement; // a trial run over these artist folders only
    std::uint64_t octets_montes = 0;
    std::uint64_t fichiers_montes = 0;
    std::uint64_t projets_crees = 0;
    std::uint64_t erreurs = 0;
    std::uint64_t lots = 0;
    std::optional<std::uint64_t> depuis; // Unix seconds
    bool sans_attendre = false;
    bool operator==(const ConfigStudio&) const = default;
};

// "studio-artists.json" in the data folder, which is not created; nothing without one.
std::optional<std::filesystem::path> chemin_config(app::Appli& appli);

// The state file read strictly: nothing (and no journal line) when it is missing or cannot be
// read, is not one JSON object followed by white space only, repeats a key, lacks `racine` or
// `actif`, or holds a value of the wrong type. Unknown keys are skipped; a null `depuis` is none.
std::optional<ConfigStudio> lire_config(app::Appli& appli);

// The ten keys in their order, two-space indent, one name of `seulement` per line, a missing
// `depuis` as null.
std::string texte_config(const ConfigStudio& config);

// Saves a pass's copy. The operator may edit the file while a pass runs: when the stored file
// reads, its `racine`, `seulement`, `depuis` and `sans_attendre` are written as stored, and
// `actif` stays false once either side set it false (the operator switching studio mode off, or
// the pass at a trial end or the volume cap); only the counters come from `config`. A stored file
// that cannot be read is kept aside before it is replaced. A failed write is said once in the
// journal (the pass's copy carries the totals to the next save). A file removed since the pass
// read it stays removed: nothing is written, the journal says once that studio mode stops, and
// the answer is false; the pass then ends. False as well without a data folder.
bool ecrire_config(app::Appli& appli, const ConfigStudio& config);

} // namespace velk::studio
