#pragma once
// The codes of the reasons why the mirror stopped or paused, read from the texts it writes: on a
// floor of their own, since the mirror's upload-state lines name them as the tray does.

#include <optional>
#include <string_view>

namespace velk::barre {

// Why a mirror stopped, as the tray and the upload-state lines name it.
enum class RaisonArret {
    place_mac,      // not enough free disk space
    reconnexion,    // the user must sign in again
    reserve_pleine, // the service's storage is full
    suspendu,       // paused
};

// "place_mac", "reconnexion", "reserve_pleine" or "suspendu".
std::string_view nom(RaisonArret raison);

// The code of a stop or pause reason the mirror wrote, from words in its lower-cased text; none
// when the text names none of them.
std::optional<RaisonArret> raison_arret(std::string_view raison);

} // namespace velk::barre
