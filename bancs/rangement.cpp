// A dry tidying pass over a followed folder of 1,000 project folders and 100,000 files, its site
// tree read from the stand-in service; the pass's best time of five is printed, for
// bancs/rangement.sh to set against `find DIR -type f | wc -l` on the same folder.
//
// Arguments: the service's site address and a work folder (the followed folder goes into
// DIR/suivi). VELK_CA must name the service's authority.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/registre.hpp"
#include "service_banc.hpp"
#include "socle/runtime.hpp"
#include "suivi/rangement_passe.hpp"

namespace {

namespace fs = std::filesystem;
using velk::bancs::controle;

constexpr int PROJETS = 1000;
constexpr int FICHIERS = 100; // per project, the set included

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage : %s SITE DOSSIER\n", argv[0]);
        return 2;
    }
    const std::string site = argv[1];
    const fs::path dossier = argv[2];
    const fs::path suivi = dossier / "suivi";
    try {
        velk::bancs::ProgrammeBanc programme(site, dossier / "donnees", "Projet 0");
        auto& appli = *programme.appli;
        const std::string org = programme.compte["org"];
        for (int i = 0; i < PROJETS; ++i) {
            const std::string id =
                i == 0 ? programme.projet
                       : std::string(controle(
                             site, "projets",
                             {{"titre", fmt::format("Projet {}", i)}, {"org", org}})["id"]);
            // Half of them out of place, the others already where the site puts them.
            const fs::path projet =
                suivi / (i % 2 == 0 ? "Vrac" : "En cours") / fmt::format("Projet {}", i);
            fs::create_directories(projet / "Samples");
            std::ofstream(projet / fmt::format("Projet {}.als", i)) << "set";
            for (int f = 1; f < FICHIERS; ++f) {
                std::ofstream(projet / (f % 3 == 0 ? "Samples" : ".") /
                              fmt::format("son {}.wav", f))
                    << "x";
            }
            velk::registre::lier_dossier(appli, projet, id);
        }

        velk::socle::Runtime::Options options;
        options.nom = "banc-rangement";
        options.fils = 2;
        velk::socle::Runtime runtime(options);
        double meilleur = 1e300;
        std::size_t plan = 0;
        for (int tour = 0; tour < 5; ++tour) {
            const auto debut = velk::bancs::Horloge::now();
            const auto bilan = velk::bancs::executer(
                runtime, velk::rangement::ranger(appli, org, suivi, std::nullopt, true));
            const double t = velk::bancs::depuis(debut);
            if (!bilan) {
                std::fprintf(stderr, "rangement : %s\n", bilan.error().c_str());
                return 1;
            }
            plan = bilan->plan.size();
            meilleur = std::min(meilleur, t);
        }
        std::printf("%.6f %zu\n", meilleur, plan);
    } catch (const std::exception& erreur) {
        std::fprintf(stderr, "%s\n", erreur.what());
        return 1;
    }
    return 0;
}
