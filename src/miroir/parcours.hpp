#pragma once
// The local walk of a mirrored root: its project folders and their files.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace velk::miroir {

// A folder's path relative to the mirrored root, each component lower-cased without accents
// (`texte::sans_accents`): folders whose names differ only so share one key.
using CleDossier = std::vector<std::string>;
using ClesDossiers = std::set<CleDossier>;

// One file of a project folder under the root, in walk order. Texts are taken from names with
// invalid UTF-8 replaced by U+FFFD; `chemin` keeps the bytes on disk.
struct FichierMiroir {
    std::filesystem::path chemin;
    std::string dossier; // the folders between the root and the project folder, "/" between them
    std::string projet;  // the project folder's name
    std::vector<std::string> sous_dossiers; // the folders between the project folder and the file
    std::string nom;
    std::string nature;        // `depot::nature_fichier` of the path inside the project folder
    std::uint64_t taille = 0;  // never 0: empty files are not listed
    std::uint64_t modifie = 0; // last write, whole Unix seconds (0 before 1970)
    bool nuage = false;        // the content is still only with a cloud service
    bool operator==(const FichierMiroir&) const = default;
};

struct Parcours {
    std::vector<FichierMiroir> fichiers;
    std::vector<std::filesystem::path> hors_projet; // loose files: in no project folder
};

// Walks the root for its project folders and their files. A folder directly under the root is
// never a project; deeper, a folder is one when its key is in `projets`, is walked into when it
// is in `au_dessus` or is a music program's working folder, and else is one when it directly
// holds a session file. Entries are taken in the byte order of their names; skipped names are
// left out. Links to folders are followed between projects and never inside one; only regular
// files are listed (an empty one only outside projects, and a dangling link there too); a folder
// already on the way down is not entered again. What cannot be read is left out silently.
Parcours parcourir(const std::filesystem::path& racine, const ClesDossiers& projets,
                   const ClesDossiers& au_dessus);

// Every file of one project folder as `parcourir` takes a project's: links inside never
// followed, skipped names left out, empty files too. `dossier` and `projet` are left empty.
std::vector<FichierMiroir> fichiers_du_dossier(const std::filesystem::path& dossier);

} // namespace velk::miroir
