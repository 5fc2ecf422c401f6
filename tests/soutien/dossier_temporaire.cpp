/*
 * Gives each test its own folder, with helpers to write, read and copy files. The constructor
 * creates the folder under a unique name and the destructor removes it without reporting errors.
 * `copier_en_marche` walks a tree that may be changing, so it treats a vanished entry as normal
 * and throws on other copy errors.
 */
#include "soutien/dossier_temporaire.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velk::soutien {

DossierTemporaire::DossierTemporaire() {
    std::string modele = (std::filesystem::temp_directory_path() / "velk-essai-XXXXXX").string();
    // mkdtemp replaces the X's inside `modele` itself, so the string holds the real path
    // afterwards.
    if (mkdtemp(modele.data()) == nullptr) {
        throw std::runtime_error("mkdtemp");
    }
    chemin_ = modele;
}

DossierTemporaire::~DossierTemporaire() {
    std::error_code ec;
    // Tests may leave read-only folders behind; give the rights back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             chemin_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The rights come back before the iterator steps into the folder. Symbolic links are
        // skipped, since changing permissions through one would alter its target, perhaps outside
        // this folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(chemin_, ec);
}

std::filesystem::path DossierTemporaire::ecrire(const std::filesystem::path& relatif,
                                                const std::string& contenu) const {
    auto cible = chemin_ / relatif;
    std::filesystem::create_directories(cible.parent_path());
    // Binary mode keeps the bytes as given, and an existing file is replaced. The stream closes on
    // return, so the caller finds the content on disk.
    std::ofstream f(cible, std::ios::binary | std::ios::trunc);
    f << contenu;
    return cible;
}

std::string DossierTemporaire::lire(const std::filesystem::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened inserts nothing, so a missing file and an empty one both give
    // "".
    s << f.rdbuf();
    return s.str();
}

// `sauf` is compared with the path relative to `de`: "journal.txt" leaves out the one at the top,
// while "sub/journal.txt" is still copied.
void DossierTemporaire::copier_en_marche(const std::filesystem::path& de,
                                         const std::filesystem::path& vers,
                                         const std::filesystem::path& sauf) {
    namespace fs = std::filesystem;
    fs::create_directories(vers);
    std::error_code ec;
    fs::recursive_directory_iterator it(de, ec);
    if (ec) {
        throw std::system_error(ec, de.string());
    }
    const auto parti = [](const std::error_code& e) {
        return e == std::errc::no_such_file_or_directory;
    };
    for (const fs::recursive_directory_iterator fin; it != fin; it.increment(ec)) {
        if (ec) {
            if (parti(ec)) {
                ec.clear();
                continue;
            }
            throw std::system_error(ec, de.string());
        }
        const auto relatif = it->path().lexically_relative(de);
        std::error_code e;
        // symlink_status does not follow links, so a link counts as neither folder nor regular
        // file and is not copied.
        const auto etat = it->symlink_status(e);
        if (e) {
            if (parti(e)) {
                continue;
            }
            throw std::system_error(e, it->path().string());
        }
        if (fs::is_directory(etat)) {
            fs::create_directories(vers / relatif);
        } else if (fs::is_regular_file(etat) && (sauf.empty() || relatif != sauf)) {
            // The file may vanish between the status check and this copy; that case is ignored
            // like the earlier ones.
            fs::copy_file(it->path(), vers / relatif, fs::copy_options::overwrite_existing, e);
            if (e && !parti(e)) {
                throw std::system_error(e, it->path().string());
            }
        }
    }
}

} // namespace velk::soutien
