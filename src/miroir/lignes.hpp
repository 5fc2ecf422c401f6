#pragma once
// The upload-state lines of the mirror pass in progress (`etat_montee::PASSE`): one line per
// project folder of the activity, keyed "{folders above it}/{its name}", opened by the pass once
// it has walked the root and updated by the pass and its jobs as files reach the service. The
// upload-state report sends the lines that changed.
//
// Every operation takes the table's lock for its own time only. An update for a key the table
// does not hold, or made before any pass opened the table, changes nothing.

#include <nlohmann/json_fwd.hpp>

#include "etat/service.hpp"
#include "miroir/aides.hpp"
#include "miroir/faits.hpp"
#include "miroir/parcours.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velk::app {
class Appli;
}
namespace velk::registre {
struct Registre;
}

namespace velk::miroir {

// One walked file as the opening counts it.
struct EntreeLigne {
    std::string cle;          // its line key
    std::uint64_t taille = 0; // bytes
    bool deja = false;        // already on the service, as the mirror journal says
    bool operator==(const EntreeLigne&) const = default;
};

// The line key of a walked file: its folders above the project, "/", the project folder's name.
std::string cle_de_ligne(const FichierMiroir& fichier);

// Opens the table for the activity, one line per key, "fini" when all its files are already
// there; every line counts as changed. The changed lines of the previous table the report has not
// taken yet are handed to it first, so that none of them is lost.
void ouvrir_lignes(std::string_view org, const std::vector<EntreeLigne>& entrees);

// The line keys of the walked files, each once.
std::unordered_set<std::string> cles_des_lignes(const std::vector<FichierMiroir>& fichiers);

// Gives each line without a project its service project: the one the registry links to its
// folder (`racine`, then the key's two halves), when that project is one of `projets`; else the
// project titled like the folder, or "{name} ({top folder})" when `comptes` (name key of the
// half after the first "/" -> number of line keys with it) says two keys share the name.
void rattacher_projets(const std::filesystem::path& racine, const registre::Registre& registre,
                       const std::vector<service::ProjetDuSite>& projets,
                       const std::unordered_map<std::string, std::uint64_t>& comptes);

// One more file of the line is on the service; the line is finished once all are and none failed.
void ligne_un_fichier_fait(std::string_view cle, std::uint64_t taille);
// One more file of the line failed; its state stays.
void ligne_un_echec(std::string_view cle);

// When the table is the activity's: every unfinished line pauses with the reason the text names
// (`barre::raison_arret`), or with none. A line already paused for that reason is left alone.
void lignes_en_pause(std::string_view org, std::string_view texte);

// The latest mirror-journal record of the path (its text, invalid UTF-8 replaced), or nothing
// when it has none or that record names no service file ("" or "vide").
std::optional<Fait> fait_du_chemin(app::Appli& appli, const std::filesystem::path& chemin);

// --- Collectors of the pass ---

// The (id, title) pairs of the rows whose "id" and "title" are both texts.
std::vector<service::ProjetDuSite> lignes_id_titre(const std::vector<nlohmann::json>& lignes);

// One entry per walked file, in order; `deja` when the journal index holds its path text with
// exactly its size and time.
std::vector<EntreeLigne> entrees_de_montee(const std::vector<FichierMiroir>& fichiers,
                                           const IndexFaits& index);

} // namespace velk::miroir
