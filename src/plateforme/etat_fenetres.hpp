#pragma once
// The saved size and place of the windows whose state the shell keeps (".window-state.json").

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace velk::plateforme {

struct EtatFenetre {
    double largeur = 0;
    double hauteur = 0;
    // Where the display server lets the program know and set it (not on Wayland).
    std::optional<double> x;
    std::optional<double> y;
    bool maximisee = false;
    bool operator==(const EtatFenetre&) const = default;
};

inline constexpr const char* FICHIER_ETATS_FENETRES = ".window-state.json";

// By window label. A missing or unreadable file, or an entry that is not a usable state (no
// positive size), gives nothing for it.
std::map<std::string, EtatFenetre> lire_etats_fenetres(const std::filesystem::path& fichier);

// Writes one window's state, keeping the others'.
std::expected<void, std::error_code> enregistrer_etat_fenetre(const std::filesystem::path& fichier,
                                                              const std::string& etiquette,
                                                              const EtatFenetre& etat);

} // namespace velk::plateforme
