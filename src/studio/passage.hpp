#pragma once
// Studio mode at work: the pass over the artists' folders, with its project step, and the loop
// that runs it every ten minutes after a one-time control of the studio's folders.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"
#include "studio/studio_collecte.hpp"

namespace velk::app {
class Appli;
}
namespace velk::miroir {
struct ContexteRest;
}

namespace velk::studio {

// What the service knows of one artist. Values that are not texts, and identifiers that are not
// UUIDs, count as absent.
struct ReponseArtiste {
    std::optional<std::string> etat;
    std::optional<std::string> activite_artiste;
    std::optional<std::string> dossier_studio;
    std::optional<std::string> contact;
    bool operator==(const ReponseArtiste&) const = default;
};

// (artist name, state) for which "rien ne monte" was last written, for the program's run.
struct EtatsSignales {
    std::mutex verrou;
    std::vector<std::pair<std::string, std::string>> etats;
};
EtatsSignales& etats_signales(app::Appli& appli);

// Project folders refused because the program makes such folders itself (exports, renders, its
// trash), each said once in the program's run.
struct DossiersRefuses {
    std::mutex verrou;
    std::unordered_set<std::string> cles;
};
DossiersRefuses& dossiers_refuses(app::Appli& appli);

// Set at the end of every complete pass: from then on, artists with nothing new are skipped.
struct PassageCompletFait {
    std::atomic<bool> fait{false};
};
std::atomic<bool>& passage_complet_fait(app::Appli& appli);

inline constexpr std::string_view SANS_IDENTIFIANT = "identifiant du studio non réglé";
inline constexpr std::uint64_t PLAFOND_OCTETS = 666'000'000'000;

// One pass over the artists of `racine`; success, or the text that ended it.
boost::asio::awaitable<Resultat<void>> passage(app::Appli& appli);

// Goes on once uploads are not suspended, looking again every 60 s while they are.
boost::asio::awaitable<void> attendre_feu_vert(bool sans_attendre);

// The project folders under an artist folder, in path order: folders that hold a session file,
// or the session folder of an outer "... project" folder; links are followed, no folder is
// entered twice, and Backup, Samples, Ableton Project Info, hidden folders and the packages of
// Logic and GarageBand are never walked.
std::vector<std::filesystem::path> projets_de_l_artiste(const std::filesystem::path& artiste);

// An artist the studio does not know yet becomes its client: its top-level folder of that name
// (made when missing) and the contact filed in it.
boost::asio::awaitable<Resultat<ReponseArtiste>>
nouveau_client(miroir::ContexteRest contexte, std::string studio, std::string nom);

// The task of studio mode: 60 s, the folder control once (when a state file is there), 180 s,
// then a pass every 600 s while `actif` is true. Never returns; `tours` bounds the turns for
// the tests.
boost::asio::awaitable<void> boucle(app::Appli& appli);
boost::asio::awaitable<void> boucle(app::Appli& appli, std::size_t tours);

// Says in the journal which of the studio's projects are filed outside the studio's folders.
boost::asio::awaitable<void> controler_dossiers(app::Appli& appli);

// The rows, in order, filed in a folder that is not one of the studio's.
std::vector<ProjetStudio> projets_hors_studio(const std::vector<ProjetStudio>& projets,
                                              const std::unordered_set<std::string>& dossiers);

} // namespace velk::studio
