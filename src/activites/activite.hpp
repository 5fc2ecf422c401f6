#pragma once
// Activities: the file lists and folder tree of the activity view, the activities the user
// follows with their folders on this computer, and their JSON forms.

#include "etat/inventaire.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::activite {

struct FichierDate {
    std::filesystem::path chemin;
    std::string nom; // "" when it has none
    std::optional<std::string> dossier;
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0; // unix seconds, 0 before 1970
    bool operator==(const FichierDate&) const = default;
};

// The existing, non-empty files among the found audio files (links followed), with their dates.
// Consumes the list.
std::vector<FichierDate> fichiers_avec_date(std::vector<inventaire::AudioTrouve> trouves);

// Folder identifier to (parent identifier, name) from rows of file_folders. Rows without a text
// "id" are left out; the name is "Dossier" unless a text; the later of two equal "id" wins.
std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>>
arbre_dossiers(const nlohmann::json& lignes);

// --- Followed activities ---

// One activity of the user as the pages see it.
struct ActiviteSuivie {
    std::string org;
    std::string nom;
    std::string genre;
    std::string genre_lisible;
    std::string role;
    std::optional<std::string> dossier; // the folder that follows it on this computer
    bool operator==(const ActiviteSuivie&) const = default;
};

// activites.json: activity identifier to its followed folder as the user chose it. Empty when
// the file is missing or unreadable, is not such an object, or there is no data folder.
std::map<std::string, std::string> lire_dossiers_suivis(app::Appli& appli);
// The folder activity `org` follows, read afresh from the file; nothing when it has none.
std::optional<std::filesystem::path> dossier_suivi(app::Appli& appli, std::string_view org);

// Appends the compact object {"org","nom","genre","genre_lisible","role","dossier"} in that
// order, "dossier" null without a folder.
void ecrire_fiche(const ActiviteSuivie& activite, std::string& sortie);
// The same members as a JSON value (written in key order).
nlohmann::json valeur_fiche(const ActiviteSuivie& activite);
// An array of `valeur_fiche`, in the list's order.
nlohmann::json valeurs_fiches(std::vector<ActiviteSuivie> activites);

} // namespace velk::activite
