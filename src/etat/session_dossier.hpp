#pragma once
// The mirror's test of a folder that holds a session, on the state floor: the inventory's walk
// asks it (src/etat/inventaire.cpp).

#include <filesystem>

namespace velk::miroir {

// True when the folder, or a plain sub-folder down to depth 6, holds audio files directly
// (`chemins::est_audio`); false at once beyond depth 6. Session folders are not entered; a folder
// that cannot be listed holds nothing.
bool contient_une_session(const std::filesystem::path& dossier, unsigned profondeur);

} // namespace velk::miroir
