#pragma once
// The walk of a project folder that openings share: folders entered without following links.

#include <filesystem>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace velk::ouvrir {

// Calls `f(chemin, nom, metadonnees)` for every entry below `dossier` that is not a folder (links
// included, read without following them). Folders that cannot be listed and entries that cannot
// be read are passed over.
template <class F> void parcourir_sans_liens(const std::filesystem::path& dossier, F&& f) {
    std::vector<std::filesystem::path> pile{dossier};
    while (!pile.empty()) {
        const std::filesystem::path courant = std::move(pile.back());
        pile.pop_back();
        DIR* flux = ::opendir(courant.c_str());
        if (flux == nullptr) {
            continue;
        }
        while (const dirent* entree = ::readdir(flux)) {
            const std::string_view nom = entree->d_name;
            if (nom == "." || nom == "..") {
                continue;
            }
            struct stat s {};
            if (::fstatat(::dirfd(flux), entree->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            if (S_ISDIR(s.st_mode)) {
                pile.push_back(courant / nom);
            } else {
                f(courant / nom, nom, s);
            }
        }
        ::closedir(flux);
    }
}

} // namespace velk::ouvrir
