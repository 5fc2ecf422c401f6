#pragma once
// New project folders: a music program's templates found, chosen and copied, and its own
// subfolders made. (Apart from ouvrir.hpp, which pulls the async run time in.)

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

namespace velk::logiciels {
struct Logiciel;
}

namespace velk::ouvrir {

// The templates of `logiciel`, files or folders of its session extension in its template folders
// under `base` (the home folder; an empty base reads them from the current folder), sorted
// component by component, bytes within a name. Unreadable folders give fewer templates.
std::vector<std::filesystem::path> modeles_du_logiciel(const logiciels::Logiciel& logiciel,
                                                       const std::filesystem::path& base);

// The template `nom` designates: with `nom` trimmed, the first template whose file name is
// exactly it (extension and letter case included), or the first template for an empty name.
std::optional<std::filesystem::path> modele_choisi(const logiciels::Logiciel& logiciel,
                                                   const std::filesystem::path& base,
                                                   std::string_view nom);

// Copies a file, or a folder tree (links followed), onto `cible`: files of the same name are
// overwritten, other files of the target are kept. A folder already on the way down (a link
// back to it) is not entered again. The first system error stops the copy and is given back;
// what was copied stays.
std::expected<void, std::error_code> copier_arbre(const std::filesystem::path& source,
                                                  const std::filesystem::path& cible);

// Makes each folder of `noms` in `dossier`, with its missing parents; an existing folder is no
// failure. The first system error stops and is given back.
std::expected<void, std::error_code>
creer_dossiers_du_logiciel(std::span<const std::string_view> noms,
                           const std::filesystem::path& dossier);

} // namespace velk::ouvrir
