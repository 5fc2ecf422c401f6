#include "soutien/dossier_temporaire.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velk::soutien {

DossierTemporaire::DossierTemporaire() {
    std::string modele = (std::filesystem::temp_directory_path() / "velk-essai-XXXXXX").string();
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
    std::ofstream f(cible, std::ios::binary | std::ios::trunc);
    f << contenu;
    return cible;
}

std::string DossierTemporaire::lire(const std::filesystem::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace velk::soutien
