// The clone of an opening: another local copy of a project copied into its new place.
//   banc_ouverture --generer DIR N OCTETS   makes DIR with N files of about OCTETS/N bytes each
//                                          (filled, in folders of 100), like a project's sounds
//   banc_ouverture --cloner SOURCE CIBLE    registers SOURCE and its files for a project, then
//                                          clones it into CIBLE; prints the clone's seconds, the
//                                          files and bytes copied
#include "ouvrir/ouverture.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "etat/registre.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/coquille_essai.hpp"

namespace {

using namespace velk;
namespace fs = std::filesystem;

int generer(const fs::path& racine, std::uint64_t nombre, std::uint64_t octets) {
    std::mt19937_64 alea(42);
    std::vector<std::uint64_t> bloc(1 << 17); // 1 MiB
    for (auto& v : bloc) {
        v = alea();
    }
    const auto taille = octets / nombre;
    for (std::uint64_t i = 0; i < nombre; ++i) {
        const auto dossier = racine / ("Pistes " + std::to_string(i / 100));
        fs::create_directories(dossier);
        const auto chemin = dossier / ("prise " + std::to_string(i) + ".wav");
        const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            return 1;
        }
        bloc[0] = i; // no two files alike
        for (std::uint64_t reste = taille; reste > 0;) {
            const auto n = std::min<std::uint64_t>(reste, bloc.size() * sizeof(bloc[0]));
            if (::write(fd, bloc.data(), n) != static_cast<ssize_t>(n)) {
                ::close(fd);
                return 1;
            }
            reste -= n;
        }
        ::close(fd);
    }
    return 0;
}

int cloner(const fs::path& source, const fs::path& cible) {
    plateforme::essai::CoquilleEssai coquille;
    app::Appli appli(coquille, cible.parent_path() / "donnees",
                     app::Reglages::depuis_construction());
    (void)registre::lire(appli);
    registre::lier_dossier(appli, source, "projet");
    for (const auto& e : fs::recursive_directory_iterator(source)) {
        if (e.is_regular_file()) {
            registre::noter_fichier(appli, e.path(), "f-" + e.path().filename().string(), "projet",
                                    1, "", e.file_size(), 0, "site");
        }
    }
    registre::appliquer_en_attente(appli);
    fs::create_directories(cible);
    const auto debut = std::chrono::steady_clock::now();
    const auto bilan = ouvrir::cloner_depuis_ailleurs(appli, "projet", cible);
    const std::chrono::duration<double> duree = std::chrono::steady_clock::now() - debut;
    std::printf("%.6f %llu %llu\n", duree.count(), static_cast<unsigned long long>(bilan.fichiers),
                static_cast<unsigned long long>(bilan.octets));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--generer") == 0) {
        return generer(argv[2], std::stoull(argv[3]), std::stoull(argv[4]));
    }
    if (argc == 4 && std::strcmp(argv[1], "--cloner") == 0) {
        return cloner(argv[2], argv[3]);
    }
    std::fprintf(stderr, "banc_ouverture --generer DIR N OCTETS | --cloner SOURCE CIBLE\n");
    return 2;
}
