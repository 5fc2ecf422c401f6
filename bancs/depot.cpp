// One file through the per-file upload road of the mirror and studio jobs to the stand-in
// service (fingerprint, then the deposit in chunks) against `sha256sum` then `curl -T` of the same
// file to the same server, in the same run; prints the ratio and the process's peak memory after
// a small and after the large file (it must not grow with the file's size).
//
// Arguments: the service's site address, the large file, the small file. VELK_CA must name the
// service's authority. Run through bancs/depot.sh, which starts the service.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "envois/depot.hpp"
#include "mesures.hpp"
#include "miroir/montee_fichier.hpp"
#include "service_banc.hpp"
#include "socle/runtime.hpp"

namespace {

using Horloge = std::chrono::steady_clock;
namespace fs = std::filesystem;

double depuis(Horloge::time_point debut) {
    return std::chrono::duration<double>(Horloge::now() - debut).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage : %s SITE GROS PETIT\n", argv[0]);
        return 2;
    }
    const std::string site = argv[1];
    const fs::path gros = argv[2];
    const fs::path petit = argv[3];
    const fs::path dossier = gros.parent_path();
    try {
        velk::bancs::ProgrammeBanc programme(site, dossier / "donnees", "Banc");
        auto& appli = *programme.appli;
        const auto& projet = programme.projet;

        velk::socle::Runtime::Options options;
        options.nom = "banc-depot";
        options.fils = 2;
        velk::socle::Runtime runtime(options);
        // Each run takes a path of its own (a link to the same content), so that neither the path's
        // lock nor the service knows it yet and the whole file goes up every time.
        int numero = 0;
        const auto par_la_route = [&](const fs::path& source) {
            const auto chemin = dossier / fmt::format("{}-{}{}", source.stem().string(), ++numero,
                                                      source.extension().string());
            fs::create_hard_link(source, chemin);
            velk::miroir::MonteeFichier montee;
            montee.chemin = chemin;
            montee.nom = chemin.filename().string();
            montee.nature = "piste";
            montee.projet = projet;
            montee.titre = "Banc";
            const auto debut = Horloge::now();
            const auto r = boost::asio::co_spawn(runtime.executeur(),
                                                 velk::miroir::monter_par_depot(appli, montee),
                                                 boost::asio::use_future)
                               .get();
            const double t = depuis(debut);
            fs::remove(chemin);
            if (!r) {
                throw std::runtime_error(r.error());
            }
            return t;
        };
        const auto par_les_outils = [&] {
            const auto commande =
                fmt::format("sha256sum '{}' > /dev/null && curl -s -f -o /dev/null --cacert '{}' "
                            "-T '{}' '{}/_controle/brut'",
                            gros.string(), std::getenv("VELK_CA"), gros.string(), site);
            const auto debut = Horloge::now();
            if (std::system(commande.c_str()) != 0) {
                throw std::runtime_error("sha256sum puis curl -T ont échoué");
            }
            return depuis(debut);
        };

        par_la_route(petit);
        const long pic_petit = velk::bancs::pic_memoire_kio();
        double t_outils = 1e300;
        double t_route = 1e300;
        const int tours = std::getenv("TOURS") ? std::max(1, std::atoi(std::getenv("TOURS"))) : 3;
        for (int tour = 0; tour < tours; ++tour) {
            velk::bancs::vider_disque(dossier);
            t_outils = std::min(t_outils, par_les_outils());
            velk::bancs::vider_disque(dossier);
            t_route = std::min(t_route, par_la_route(gros));
        }
        // The fingerprint alone on both sides, to tell the hashing from the transfer.
        double t_empreinte = 1e300;
        double t_sha256sum = 1e300;
        for (int tour = 0; tour < tours; ++tour) {
            auto debut = Horloge::now();
            if (!velk::depot::empreinte_fichier(gros)) {
                throw std::runtime_error("empreinte illisible");
            }
            t_empreinte = std::min(t_empreinte, depuis(debut));
            debut = Horloge::now();
            const auto commande = fmt::format("sha256sum '{}' > /dev/null", gros.string());
            if (std::system(commande.c_str()) != 0) {
                throw std::runtime_error("sha256sum a échoué");
            }
            t_sha256sum = std::min(t_sha256sum, depuis(debut));
        }
        const long pic_grand = velk::bancs::pic_memoire_kio();
        const double mio = static_cast<double>(fs::file_size(gros)) / (1024.0 * 1024.0);
        std::printf("dépôt de %.0f Mio : route %.0f Mio/s, sha256sum puis curl -T %.0f Mio/s, "
                    "rapport %.2f%s\n",
                    mio, mio / t_route, mio / t_outils, t_outils / t_route,
                    t_outils / t_route >= 0.9 ? "" : " (sous l'objectif de 0,9)");
        const double transfert_route = t_route - t_empreinte;
        const double transfert_curl = t_outils - t_sha256sum;
        const double rapport_transfert = transfert_curl / transfert_route;
        std::printf("dont l'empreinte : programme %.1f s, sha256sum %.1f s ; le transfert : route "
                    "%.2f s, curl -T %.2f s, rapport %.2f (objectif 0,95 : %s)\n",
                    t_empreinte, t_sha256sum, transfert_route, transfert_curl, rapport_transfert,
                    rapport_transfert >= 0.95 ? "atteint" : "manqué");
        std::printf(
            "pic de mémoire du processus : %ld Kio après %.0f Mio, %ld Kio après %.0f Mio\n",
            pic_petit, static_cast<double>(fs::file_size(petit)) / (1024.0 * 1024.0), pic_grand,
            mio);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "banc : %s\n", e.what());
        return 1;
    }
    return 0;
}
