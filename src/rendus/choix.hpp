#pragma once
// The render choices (rendus-choix.json): projects taken out of the render queue, sessions
// chosen or refused one by one, and whether live versions are rendered like the others. Held
// once per application, changed one choice at a time.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::choix {

inline constexpr std::string_view FICHIER_CHOIX = "rendus-choix.json";
inline constexpr std::string_view DOSSIER_INTROUVABLE = "dossier de l'application introuvable";
inline constexpr std::string_view PAS_MIS_DE_COTE =
    "Les choix de rendu n'ont pas pu être mis de côté : rien n'est écrit.";

struct ChoixRendus {
    bool rendre_live = false;
    std::set<std::string> projets_exclus; // project keys unticked, in byte order
    std::map<std::string, bool> sessions; // session key -> render it or not, in byte order
    bool recopie_en_base = false;         // kept as read
    bool operator==(const ChoixRendus&) const = default;
};

// The text of rendus-choix.json: strict JSON (no repeated key), every key optional, unknown keys
// skipped; nothing when anything is wrong.
std::optional<ChoixRendus> lire_texte(std::string_view texte);
// The pretty form stored in the file: two-space indent, keys in declared order.
std::string json_des_choix(const ChoixRendus& choix);

// A copy of the application's choices, read from the file on first use (the defaults when it is
// missing or cannot be read).
ChoixRendus lire_choix(app::Appli& appli);
// The data folder's rendus-choix.json; nothing without a data folder. Creates nothing.
std::optional<std::filesystem::path> fichier_choix(app::Appli& appli);

// One change of the choices, as one step against every other change: a fresh copy, `changement`
// applied to it, the file written atomically, then the held choices replaced. On failure (no
// data folder, a damaged file that could not be kept aside, the write or the rename) the held
// choices and the file stay as they were, and the error says why.
Resultat<void> changer_choix(app::Appli& appli,
                             const std::function<void(ChoixRendus&)>& changement);
// One box of the renders page: `genre` exactly "projet" unticks (`rendre` false) or ticks a
// project; any other genre sets the session's choice.
Resultat<void> ecrire_choix(app::Appli& appli, std::string_view genre, std::string_view cle,
                            bool rendre);

// The choice key of a path, as the renders page sends it back and the choices store it: every
// component (invalid characters replaced, accents dropped, case kept) joined with "/", the root
// written "\": /home/a/Set.als gives "\/home/a/Set.als".
std::string cle_de_chemin(const std::filesystem::path& chemin);

// True when the name names a live version: "live" as a word of its comparison key, not inside
// another word.
bool mentionne_live(std::string_view texte);

} // namespace velk::choix
