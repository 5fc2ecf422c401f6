#include "ouvrir/ouvrir_modeles.hpp"

#include "envois/depot_sessions.hpp"
#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace velk::ouvrir {

namespace {

namespace fs = std::filesystem;

using Resultat = std::expected<void, std::error_code>;
// (device, inode) of the folders from the copy's source down to the one being copied.
using Chemin = std::vector<std::pair<dev_t, ino_t>>;

std::error_code erreur_systeme() {
    return {errno, std::system_category()};
}

Resultat copier(const fs::path& source, const fs::path& cible, Chemin& chemin) {
    struct stat etat {};
    if (::stat(source.c_str(), &etat) != 0 || !S_ISDIR(etat.st_mode)) {
        std::error_code ec;
        fs::copy_file(source, cible, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            return std::unexpected(ec);
        }
        return {};
    }
    const std::pair identite{etat.st_dev, etat.st_ino};
    // Links are followed, so a link to a folder above would lead down without end.
    if (std::find(chemin.begin(), chemin.end(), identite) != chemin.end()) {
        return {};
    }
    std::error_code ec;
    fs::create_directories(cible, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    DIR* flux = ::opendir(source.c_str());
    if (flux == nullptr) {
        return std::unexpected(erreur_systeme());
    }
    struct Fermeture {
        DIR* flux;
        ~Fermeture() { ::closedir(flux); }
    } fermeture{flux};
    chemin.push_back(identite);
    while (const dirent* entree = ::readdir(flux)) {
        const std::string_view nom = entree->d_name;
        if (nom == "." || nom == "..") {
            continue;
        }
        if (auto r = copier(source / nom, cible / nom, chemin); !r) {
            return r;
        }
    }
    chemin.pop_back();
    return {};
}

} // namespace

std::vector<fs::path> modeles_du_logiciel(const logiciels::Logiciel& logiciel,
                                          const fs::path& base) {
    std::vector<fs::path> modeles;
    for (const std::string_view dossier : logiciel.modeles) {
        auto listage = inventaire::Listage::ouvrir(base / dossier);
        if (!listage) {
            continue;
        }
        while (auto modele = depot::parcourir_sessions(*listage, logiciel)) {
            modeles.push_back(std::move(*modele));
        }
    }
    std::sort(modeles.begin(), modeles.end(),
              [](const fs::path& a, const fs::path& b) { return chemins::comparer(a, b) < 0; });
    return modeles;
}

std::optional<fs::path> modele_choisi(const logiciels::Logiciel& logiciel, const fs::path& base,
                                      std::string_view nom) {
    const std::string_view voulu = texte::rogner(nom);
    auto modeles = modeles_du_logiciel(logiciel, base);
    for (auto& modele : modeles) {
        if (voulu.empty() || chemins::texte_de(modele.filename()) == voulu) {
            return std::move(modele);
        }
    }
    return std::nullopt;
}

Resultat copier_arbre(const fs::path& source, const fs::path& cible) {
    Chemin chemin;
    return copier(source, cible, chemin);
}

Resultat creer_dossiers_du_logiciel(std::span<const std::string_view> noms,
                                    const fs::path& dossier) {
    for (const std::string_view nom : noms) {
        std::error_code ec;
        fs::create_directories(dossier / nom, ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }
    return {};
}

} // namespace velk::ouvrir
