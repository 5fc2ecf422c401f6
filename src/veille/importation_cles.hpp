#pragma once
// The title keys by which names on the disk and project titles are matched: the import plan, the
// uploads, the renders and the mirror compare names through them.

#include <filesystem>
#include <string>
#include <string_view>

namespace velk::importation {

// The title key by which a file or folder name and a project title are compared: blanks
// collapsed, accents composed, and for a session file name its extension, a trailing " [...]"
// label, a backup ending or a "_02"-style number dropped; then a final " project" or " projet".
// "Chanson (backup).als" gives "Chanson", "Nuit Projet" gives "Nuit", "Chanson.wav" stays.
std::string cle_de_titre(std::string_view nom);
// The same key without the blanks and status marks (U+2705, U+2714, U+FE0F, U+1F504) that end
// it, keyed again: "Nuit ✅" and "Nuit" match. A key made only of them stays as it is.
std::string cle_de_titre_nue(std::string_view titre);
// The title key of the path's last component; "" without one.
std::string cle_du_fichier(const std::filesystem::path& chemin);

} // namespace velk::importation
