#pragma once
// A walk of a folder tree that follows no symbolic link: every entry below the folder, each with
// what one lstat tells of it. For measuring folders, where one metadata read per file is the
// whole cost.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace velk::plateforme {

enum class GenreArbre : std::uint8_t { fichier, dossier, lien, autre };

struct EntreeArbre {
    std::string_view chemin; // the entry's whole path, the walked folder's text first
    std::string_view nom;    // its last component
    GenreArbre genre = GenreArbre::autre;
    // Whether the metadata below could be read (an entry that vanished after the listing, or one
    // that cannot be examined, has none).
    bool lue = false;
    std::uint64_t taille = 0;
    std::int64_t modifie = 0; // last modification, whole seconds since 1970 (negative before)
};

using VisiteArbre = std::function<void(const EntreeArbre&)>;

// Visits the folder itself, then every entry at every depth below it, a folder before what it
// holds; the order within a folder is the system's. A folder that cannot be listed is visited
// but gives nothing below it; the walk goes on. A link, the walked folder included, is visited
// as a link and never followed. A walked path that is not a folder is visited alone; a missing
// one gives no visit.
void parcourir_arbre(const std::filesystem::path& racine, const VisiteArbre& visite);

// Test seam: called with each entry's path after its folder listed it and before its metadata
// is read, so that a test can remove it in between. Empty: nothing is called.
void pendant_parcours_pour_essai(std::function<void(const std::filesystem::path&)> crochet);

} // namespace velk::plateforme
