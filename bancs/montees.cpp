// Changed files going up, against `sha256sum` of the same files in the same run: a folder of
// files the stand-in service already holds, each touched without a change of content, passes
// through `ouvrir::monter_fichier`, which must find them identical and record them without a
// send. The pass is bound by hashing; prints both times and their ratio.
//
// Arguments: the service's site address and the folder of files. VELK_CA must name the
// service's authority. Run through bancs/montees.sh, which starts the service.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "etat/registre.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/montee.hpp"
#include "plateforme/essai/coquille_essai.hpp"
#include "service_banc.hpp"
#include "socle/runtime.hpp"

namespace {

using velk::bancs::controle;
using velk::bancs::depuis;
using velk::bancs::executer;
using velk::bancs::Horloge;
namespace fs = std::filesystem;

// Sets the files' modification time to `quand`, content untouched.
void toucher(const std::vector<fs::path>& fichiers, std::time_t quand) {
    const timespec temps[2] = {{quand, 0}, {quand, 0}};
    for (const auto& f : fichiers) {
        if (::utimensat(AT_FDCWD, f.c_str(), temps, 0) != 0) {
            throw std::runtime_error("utimensat : " + f.string());
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage : %s SITE DOSSIER\n", argv[0]);
        return 2;
    }
    const std::string site = argv[1];
    const fs::path dossier = argv[2];
    try {
        velk::bancs::AppliBanc banc(site, dossier.parent_path() / "donnees");
        auto& appli = banc.appli;
        auto& coquille = banc.coquille;

        const auto compte = velk::bancs::compte_connecte(site, coquille);
        const std::string projet =
            controle(site, "projets", {{"titre", "Banc"}, {"org", compte["org"]}})["id"];
        std::vector<fs::path> fichiers;
        std::uint64_t octets = 0;
        for (const auto& entree : fs::directory_iterator(dossier)) {
            fichiers.push_back(entree.path());
            octets += entree.file_size();
            controle(site, "fichiers",
                     {{"projet", projet},
                      {"nom", entree.path().filename().string()},
                      {"source", entree.path().string()}});
        }
        // Far enough in the past that no file counts as being written.
        toucher(fichiers, 1'700'000'000);

        velk::socle::Runtime::Options options;
        options.nom = "banc-montees";
        options.fils = 2;
        velk::socle::Runtime runtime(options);
        // A first pass records every file; the measured one finds them all touched.
        const auto premiers =
            executer(runtime, velk::ouvrir::monter_fichier(fichiers, appli, projet, dossier));
        if (premiers != fichiers.size()) {
            throw std::runtime_error(
                fmt::format("premier passage : {} sur {}", premiers, fichiers.size()));
        }

        double t_programme = 1e300;
        double t_sha = 1e300;
        for (int tour = 0; tour < 3; ++tour) {
            toucher(fichiers, 1'700'000'100 + tour);
            auto debut = Horloge::now();
            const auto n =
                executer(runtime, velk::ouvrir::monter_fichier(fichiers, appli, projet, dossier));
            t_programme = std::min(t_programme, depuis(debut));
            if (n != fichiers.size()) {
                throw std::runtime_error(fmt::format("passage : {} sur {}", n, fichiers.size()));
            }
            debut = Horloge::now();
            const auto commande =
                fmt::format("cd '{}' && sha256sum -- * > /dev/null", dossier.string());
            if (std::system(commande.c_str()) != 0) {
                throw std::runtime_error("sha256sum a échoué");
            }
            t_sha = std::min(t_sha, depuis(debut));
        }
        const double mo = static_cast<double>(octets) / 1e6;
        std::printf(
            "%zu fichiers touchés, %.0f Mo, identiques sur le site : monter_fichier %.2f s, "
            "sha256sum %.2f s, rapport %.2f%s\n",
            fichiers.size(), mo, t_programme, t_sha, t_sha / t_programme,
            t_sha / t_programme >= 1.0 ? "" : " (sous l'objectif de 1)");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "banc : %s\n", e.what());
        return 1;
    }
    return 0;
}
