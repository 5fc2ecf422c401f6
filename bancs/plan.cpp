// Reading a folder into an import plan.
//   banc_plan --generer DIR   makes the tree of plan.sh: 20 artists of 20 projects, 10 sounds in
//                             each (4,000 files in 400 project folders), sparse 8 MB files whose
//                             first and last 256 KiB differ from one file to the next
//   banc_plan --lire DIR      one reading into a plan in a fresh process (nothing cached); the
//                             first exclusion line on standard error
//   banc_plan --relire DIR    one reading, then the best of five more in the same process (the
//                             fingerprints cached): prints that second reading's seconds
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "noyau/appli.hpp"
#include "veille/importation.hpp"

namespace {

using namespace velk;

constexpr int ARTISTES = 20;
constexpr int PROJETS = 20;
constexpr int SONS = 10;
constexpr off_t TAILLE = 8'000'000;

// Only a few KiB at each end are written: the rest is a hole, read as zeros by every tool.
bool ecrire_son(const std::filesystem::path& chemin, int numero) {
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    std::string marque(4096, '\0');
    std::snprintf(marque.data(), marque.size(), "RIFF son numéro %d", numero);
    const bool ok =
        ::ftruncate(fd, TAILLE) == 0 &&
        ::pwrite(fd, marque.data(), marque.size(), 0) == static_cast<ssize_t>(marque.size()) &&
        ::pwrite(fd, marque.data(), marque.size(), TAILLE - 8192) ==
            static_cast<ssize_t>(marque.size());
    ::close(fd);
    return ok;
}

int generer(const std::filesystem::path& racine) {
    int numero = 0;
    for (int a = 0; a < ARTISTES; ++a) {
        for (int p = 0; p < PROJETS; ++p) {
            const auto dossier = racine / ("Artiste " + std::to_string(a)) /
                                 ("Projet " + std::to_string(a) + "-" + std::to_string(p));
            std::filesystem::create_directories(dossier);
            for (int s = 0; s < SONS; ++s) {
                if (!ecrire_son(dossier / ("prise " + std::to_string(s) + ".wav"), numero++)) {
                    std::perror("banc_plan");
                    return 1;
                }
            }
        }
    }
    return 0;
}

importation::PlanImport lire(app::Appli& appli, const std::filesystem::path& racine) {
    const std::vector<service::ProjetDuSite> projets = {{"p1", "Projet 3-4"}};
    return importation::lire_dossier(appli, racine, projets);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "banc_plan --generer|--lire|--relire DOSSIER\n");
        return 2;
    }
    const std::filesystem::path racine = argv[2];
    if (std::strcmp(argv[1], "--generer") == 0) {
        return generer(racine);
    }
    app::Appli appli(std::nullopt);
    if (std::strcmp(argv[1], "--lire") == 0) {
        const auto plan = lire(appli, racine);
        std::printf("%zu lots, %llu sons\n", plan.lots.size(),
                    static_cast<unsigned long long>(plan.total_fichiers));
        // A reading cut short says why first among its exclusions (a folder as large as "/").
        if (!plan.exclusions.empty()) {
            std::fprintf(stderr, "%s\n", plan.exclusions.front().c_str());
        }
        return 0;
    }
    if (std::strcmp(argv[1], "--relire") == 0) {
        const auto premier = lire(appli, racine);
        double meilleur = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto debut = std::chrono::steady_clock::now();
            const auto plan = lire(appli, racine);
            const std::chrono::duration<double> duree = std::chrono::steady_clock::now() - debut;
            meilleur = std::min(meilleur, duree.count());
            if (plan.total_fichiers != premier.total_fichiers) {
                std::fprintf(stderr, "les deux lectures diffèrent\n");
                return 1;
            }
        }
        std::printf("%.6f\n", meilleur);
        return 0;
    }
    return 2;
}
