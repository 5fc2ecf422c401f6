#include "activites/activite.hpp"

#include "etat/chemins.hpp"
#include "etat/json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace velk::activite {

namespace {

// Metadata of files listed folder by folder: each folder is looked up once, and each file by its
// name inside it (links followed, as a stat of the whole path would).
class Metadonnees {
public:
    ~Metadonnees() { fermer(); }

    bool lire(const std::filesystem::path& chemin, struct stat& etat) {
        const std::string& texte = chemin.native();
        const std::size_t barre = texte.rfind('/');
        if (barre == std::string::npos || barre + 1 == texte.size()) {
            return ::stat(texte.c_str(), &etat) == 0;
        }
        const std::string_view parent(texte.data(), barre == 0 ? 1 : barre);
        if (parent != parent_) {
            fermer();
            parent_ = parent;
            fd_ = ::open(parent_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd_ < 0) {
            return ::stat(texte.c_str(), &etat) == 0;
        }
        // The kernel reads the name from a small hot buffer rather than from each path's own
        // heap block: with tens of thousands of paths that is most of the cost of the call.
        const std::size_t longueur = texte.size() - barre - 1;
        if (longueur >= tampon_.size()) {
            return ::fstatat(fd_, texte.c_str() + barre + 1, &etat, 0) == 0;
        }
        std::memcpy(tampon_.data(), texte.data() + barre + 1, longueur + 1);
        return ::fstatat(fd_, tampon_.data(), &etat, 0) == 0;
    }

private:
    void fermer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }
    std::string parent_;
    int fd_ = -1;
    std::array<char, 512> tampon_{};
};

} // namespace

std::vector<FichierLocal> fichiers_avec_date(std::vector<inventaire::AudioTrouve> trouves) {
    std::vector<FichierLocal> sortie;
    sortie.reserve(trouves.size());
    Metadonnees metadonnees;
    for (auto& trouve : trouves) {
        struct stat etat {};
        if (!metadonnees.lire(trouve.chemin, etat) || etat.st_size == 0) {
            continue;
        }
        const auto secondes = etat.st_mtim.tv_sec;
        std::string nom = chemins::nom_fichier(trouve.chemin);
        sortie.push_back({std::move(trouve.chemin), std::move(nom), std::move(trouve.dossier),
                          static_cast<std::uint64_t>(etat.st_size),
                          secondes < 0 ? 0 : static_cast<std::uint64_t>(secondes)});
    }
    return sortie;
}

std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>>
arbre_dossiers(const nlohmann::json& lignes) {
    std::unordered_map<std::string, std::pair<std::optional<std::string>, std::string>> sortie;
    if (!lignes.is_array()) {
        return sortie;
    }
    for (const nlohmann::json& ligne : lignes) {
        if (auto id = json::texte(ligne, "id")) {
            sortie.insert_or_assign(std::move(*id),
                                    std::pair(json::texte(ligne, "parent_id"),
                                              json::texte(ligne, "name").value_or("Dossier")));
        }
    }
    return sortie;
}

} // namespace velk::activite
