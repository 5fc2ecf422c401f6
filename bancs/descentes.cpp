// Downloads from the stand-in service against curl, in the same run: one large file through the
// download with resume (`descente::telecharger_fichier`) against `curl -o` of the same signed
// address, then many small files through the project download (`ouvrir::descendre_fichiers`,
// six at a time) against `curl --parallel --parallel-max 6`. Prints the throughputs, their
// ratios, and the peak memory of the process after a small and after the large file (it must
// not grow with the file's size).
//
// Arguments: the service's site address, the large file, the small file, the folder of small
// files, and the folder where downloads go. VELK_CA must name the service's authority. Run
// through bancs/descentes.sh, which starts the service.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/lecture_reprise.hpp"
#include "etat/registre.hpp"
#include "interface/acces.hpp"
#include "mesures.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/descente.hpp"
#include "ouvrir/ouvrir.hpp"
#include "plateforme/remplacements.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "service_banc.hpp"
#include "socle/runtime.hpp"

namespace {

using nlohmann::json;
using Horloge = std::chrono::steady_clock;
namespace fs = std::filesystem;

double depuis(Horloge::time_point debut) {
    return std::chrono::duration<double>(Horloge::now() - debut).count();
}

template <class T> T executer(velk::socle::Runtime& runtime, boost::asio::awaitable<T> tache) {
    return boost::asio::co_spawn(runtime.executeur(), std::move(tache), boost::asio::use_future)
        .get();
}

using velk::bancs::controle;

bool curl(const std::string& arguments) {
    const auto commande = fmt::format("curl -s -f --no-progress-meter --cacert '{}' {}",
                                      std::getenv("VELK_CA"), arguments);
    return std::system(commande.c_str()) == 0;
}

struct Pose {
    std::string fichier;
    std::uint64_t octets = 0;
    std::string sha256;
};

Pose poser(const std::string& site, const std::string& projet, const fs::path& source) {
    const auto r = controle(
        site, "fichiers",
        {{"projet", projet}, {"nom", source.filename().string()}, {"source", source.string()}});
    return {r["fileId"], r["octets"], r["sha256"]};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage : %s SITE GROS PETIT DOSSIER_PETITS RECU\n", argv[0]);
        return 2;
    }
    const std::string site = argv[1];
    const fs::path gros = argv[2];
    const fs::path petit = argv[3];
    const fs::path petits = argv[4];
    const fs::path recu = argv[5];
    try {
        velk::bancs::ProgrammeBanc programme(site, recu.parent_path() / "donnees", "Banc");
        auto& appli = *programme.appli;
        const auto& projet = programme.projet;
        const auto pose_gros = poser(site, projet, gros);
        const auto pose_petit = poser(site, projet, petit);
        std::vector<velk::descente::FichierADescendre> liste;
        std::unordered_map<std::string, std::int32_t> versions;
        std::uint64_t octets_petits = 0;
        for (const auto& entree : fs::directory_iterator(petits)) {
            const auto p = poser(site, projet, entree.path());
            liste.push_back(
                {p.fichier, recu / "programme" / entree.path().filename(), p.octets, p.sha256});
            versions[p.fichier] = 1;
            octets_petits += p.octets;
        }

        velk::socle::Runtime::Options options;
        options.nom = "banc-descentes";
        options.fils = 2;
        velk::socle::Runtime runtime(options);
        const auto jeton = executer(runtime, velk::main::session_valide(appli, 30));
        if (!jeton) {
            std::fprintf(stderr, "pas de session\n");
            return 1;
        }
        const auto adresse = [&](const std::string& fichier) {
            auto a = executer(runtime, velk::activite::adresse_de_lecture(appli, *jeton, fichier));
            if (!a) {
                throw std::runtime_error(a.error());
            }
            return *a;
        };
        const auto par_le_programme = [&](const Pose& pose, const fs::path& destination) {
            const auto debut = Horloge::now();
            const auto r = executer(runtime, velk::descente::telecharger_fichier(
                                                 appli, *jeton, pose.fichier, destination));
            const double t = depuis(debut);
            if (!r || *r != pose.octets) {
                throw std::runtime_error(r ? "taille fausse" : r.error());
            }
            return t;
        };

        // A small download first: the peak memory it leaves is the reference for the large one.
        par_le_programme(pose_petit, recu / "petit.wav");
        fs::remove(recu / "petit.wav");
        const long pic_petit = velk::bancs::pic_memoire_kio();

        // Three times each, alternating, and the best time of each: the first read of the stored
        // object pays for the disk.
        double t_curl = 1e300;
        double t_programme = 1e300;
        for (int tour = 0; tour < 3; ++tour) {
            velk::bancs::vider_disque(recu);
            const auto debut = Horloge::now();
            if (!curl(fmt::format("-o '{}' '{}'", (recu / "curl.wav").string(),
                                  adresse(pose_gros.fichier)))) {
                throw std::runtime_error("curl -o a échoué");
            }
            t_curl = std::min(t_curl, depuis(debut));
            fs::remove(recu / "curl.wav");
            velk::bancs::vider_disque(recu);
            t_programme = std::min(t_programme, par_le_programme(pose_gros, recu / "gros.wav"));
            fs::remove(recu / "gros.wav");
        }
        const long pic_grand = velk::bancs::pic_memoire_kio();
        const double mio = static_cast<double>(pose_gros.octets) / (1024.0 * 1024.0);
        std::printf("descente de %.0f Mio : programme %.0f Mio/s, curl -o %.0f Mio/s, rapport "
                    "%.2f%s\n",
                    mio, mio / t_programme, mio / t_curl, t_curl / t_programme,
                    t_curl / t_programme >= 0.9 ? "" : " (sous l'objectif de 0,9)");
        std::printf(
            "pic de mémoire du processus : %ld Kio après %.0f Mio, %ld Kio après %.0f Mio\n",
            pic_petit, static_cast<double>(pose_petit.octets) / (1024.0 * 1024.0), pic_grand, mio);

        // Many small files, six at a time on both sides.
        {
            std::ofstream config(recu / "curl.config");
            fs::create_directories(recu / "curl");
            for (const auto& f : liste) {
                config << "url = \"" << adresse(f.fichier) << "\"\n"
                       << "output = \"" << (recu / "curl" / f.destination.filename()).string()
                       << "\"\n";
            }
        }
        // The disk is shared with whatever else runs here: the free-space floor, which the tests
        // cover, must not decide whether this measure takes place.
        velk::plateforme::Remplacements place;
        place.espace_libre = [](const fs::path&) {
            return std::numeric_limits<std::uint64_t>::max();
        };
        const velk::plateforme::PoseRemplacements pose_place(std::move(place));
        // Three times each, alternating, and the best time of each, as for the large file: one
        // pass of either is at the mercy of what else the machine does at that moment.
        double t_curl_petits = 1e300;
        double t_petits = 1e300;
        for (int tour = 0; tour < 3; ++tour) {
            velk::bancs::vider_disque(recu);
            auto debut = Horloge::now();
            if (!curl(fmt::format("--parallel --parallel-max 6 -K '{}'",
                                  (recu / "curl.config").string()))) {
                throw std::runtime_error("curl --parallel a échoué");
            }
            t_curl_petits = std::min(t_curl_petits, depuis(debut));
            fs::remove_all(recu / "curl");
            fs::create_directories(recu / "curl");
            velk::bancs::vider_disque(recu);
            debut = Horloge::now();
            const auto r = executer(runtime, velk::ouvrir::descendre_fichiers(
                                                 liste, appli, projet, projet, versions, true));
            t_petits = std::min(t_petits, depuis(debut));
            if (!r) {
                throw std::runtime_error(r.error());
            }
            fs::remove_all(recu / "programme");
        }
        const double mo = static_cast<double>(octets_petits) / 1e6;
        std::printf("%zu fichiers, %.0f Mo : descente du projet %.0f Mo/s, curl --parallel %.0f "
                    "Mo/s, rapport %.2f%s\n",
                    liste.size(), mo, mo / t_petits, mo / t_curl_petits, t_curl_petits / t_petits,
                    t_curl_petits / t_petits >= 0.95 ? "" : " (sous l'objectif de 0,95)");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "banc : %s\n", e.what());
        return 1;
    }
    return 0;
}
