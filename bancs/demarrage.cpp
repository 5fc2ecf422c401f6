// The program's start on the headless shell, as `velk-bureau --sans-fenetre` runs it, with a
// large data folder or an empty one.
//   banc_demarrage --generer DIR    makes DIR/maison/VELK with 2,000 project folders of 50 files
//                                   each (100,000 files), every folder and file registered with
//                                   its size and time in DIR/donnees/dossier.json, and 200 of the
//                                   projects linked in DIR/donnees/bibliotheque-liens.json
//   banc_demarrage --demarrer DIR [--secondes N]
//                                   runs the program's entry over DIR/donnees with HOME at
//                                   DIR/maison (an empty or missing folder gives the empty start),
//                                   signed in, the service at an address that answers nothing;
//                                   prints the set-up hook's time to its return, then the longest
//                                   wait of a 10 ms tick on the shell's loop over the N seconds
//                                   (30 by default) after it, when it came and the number of ticks
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/entree.hpp"
#include "app/entree_plateforme.hpp"
#include "app/preparer.hpp"
#include "bibliotheque/racine.hpp"
#include "etat/registre.hpp"
#include "mesures.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/coquille_essai.hpp"

namespace {

using namespace velk;
namespace fs = std::filesystem;
using Horloge = std::chrono::steady_clock;

constexpr int PROJETS = 2'000;
constexpr int SOUS_DOSSIERS = 5;
constexpr int FICHIERS_PAR_SOUS_DOSSIER = 10;
constexpr int LIENS = 200;

// The session the site's page leaves in the web view's cookies: its token valid for a day, so
// the start's tasks that wait for a sign-in go on (and their requests fail at once).
plateforme::Cookie cookie_de_session() {
    const auto maintenant = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const nlohmann::json revendications = {{"exp", maintenant + 86'400}, {"sub", "banc"}};
    const std::string jeton = velk::bancs::base64_url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              velk::bancs::base64_url(revendications.dump()) + ".signature";
    const nlohmann::json session = {{"access_token", jeton},
                                    {"user", {{"id", "banc"}, {"email", "banc@velk.test"}}}};
    plateforme::Cookie c;
    c.nom = "sb-banc-auth-token";
    c.valeur = "base64-" + velk::bancs::base64_url(session.dump());
    c.domaine = "localhost";
    return c;
}

// An empreinte as long as a real one (SHA-256 in hex), distinct for each file.
std::string empreinte_de(int projet, int fichier) {
    return fmt::format("{:08x}{:056x}", projet, fichier);
}

int generer(const fs::path& racine) {
    const fs::path velk = racine / "maison" / "VELK";
    registre::Registre r;
    nlohmann::json liens = nlohmann::json::object();
    for (int p = 0; p < PROJETS; ++p) {
        const std::string id = fmt::format("p{}", p);
        const fs::path projet =
            velk / fmt::format("Activité {}", p % 20) / fmt::format("Projet {:04}", p);
        r.projets[registre::cle_de(projet)] = id;
        // One project in ten is linked in the library, spread over the activities.
        if (p % (PROJETS / LIENS) == 0) {
            liens[id] = projet.string();
        }
        for (int d = 0; d < SOUS_DOSSIERS; ++d) {
            const fs::path dossier = d == 0 ? projet : projet / fmt::format("Samples {}", d);
            fs::create_directories(dossier);
            for (int f = 0; f < FICHIERS_PAR_SOUS_DOSSIER; ++f) {
                const int n = d * FICHIERS_PAR_SOUS_DOSSIER + f;
                const fs::path fichier = dossier / fmt::format("prise {}.wav", f);
                const std::string contenu(static_cast<std::size_t>(12 + (n * 37) % 200), 'a');
                const int fd =
                    ::open(fichier.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                struct stat etat {};
                if (fd < 0 ||
                    ::write(fd, contenu.data(), contenu.size()) !=
                        static_cast<ssize_t>(contenu.size()) ||
                    ::fstat(fd, &etat) != 0) {
                    std::perror(fichier.c_str());
                    return 1;
                }
                ::close(fd);
                r.fichiers[registre::cle_de(fichier)] = {fmt::format("f{}-{}", p, n),
                                                         id,
                                                         1,
                                                         empreinte_de(p, n),
                                                         contenu.size(),
                                                         static_cast<std::uint64_t>(etat.st_mtime),
                                                         n % 3 == 0 ? "poste" : "site"};
            }
        }
    }
    fs::create_directories(racine / "donnees");
    std::ofstream(racine / "donnees" / "dossier.json", std::ios::binary) << registre::encoder(r);
    std::ofstream(racine / "donnees" / bibliotheque::FICHIER_LIENS, std::ios::binary)
        << liens.dump(2);
    std::printf("%zu %zu %zu\n", r.projets.size(), r.fichiers.size(), liens.size());
    return 0;
}

// A 10 ms tick on the shell's loop: every 10 ms a task is queued with its time, and the longest
// wait between queuing and running is kept (with when it came, from the hook's return).
class Tic {
public:
    Tic(plateforme::Coquille& coquille, std::chrono::seconds duree)
        : coquille_(coquille), duree_(duree), fil_([this] { battre(); }) {}
    ~Tic() {
        if (fil_.joinable()) {
            fil_.join();
        }
    }
    Tic(const Tic&) = delete;
    Tic& operator=(const Tic&) = delete;

    void attendre() {
        if (fil_.joinable()) {
            fil_.join();
        }
    }
    double pire_attente() const {
        std::lock_guard v(verrou_);
        return pire_;
    }
    double pire_quand() const {
        std::lock_guard v(verrou_);
        return quand_;
    }
    // When the worst-served tick was queued, on the monotonic clock (as `perf record -k
    // CLOCK_MONOTONIC` dates its samples).
    double pire_pose_monotone() const {
        std::lock_guard v(verrou_);
        return pose_pire_;
    }
    long tics() const {
        std::lock_guard v(verrou_);
        return tics_;
    }

private:
    void battre() {
        const auto debut = Horloge::now();
        auto prochain = debut;
        while (Horloge::now() - debut < duree_) {
            poser(debut, nullptr);
            prochain += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(prochain);
        }
        // A last tick, awaited: a stall at the very end is seen too.
        auto fait = std::make_shared<std::promise<void>>();
        auto fin = fait->get_future();
        poser(debut, fait);
        (void)fin.wait_for(std::chrono::seconds(10));
        coquille_.quitter(0);
    }

    void poser(Horloge::time_point debut, std::shared_ptr<std::promise<void>> fait) {
        const auto pose = Horloge::now();
        coquille_.executer_sur_boucle([this, pose, debut, fait = std::move(fait)] {
            const double attente = std::chrono::duration<double>(Horloge::now() - pose).count();
            {
                std::lock_guard v(verrou_);
                ++tics_;
                if (attente > pire_) {
                    pire_ = attente;
                    quand_ = std::chrono::duration<double>(pose - debut).count();
                    pose_pire_ = std::chrono::duration<double>(pose.time_since_epoch()).count();
                }
            }
            if (fait) {
                fait->set_value();
            }
        });
    }

    plateforme::Coquille& coquille_;
    std::chrono::seconds duree_;
    mutable std::mutex verrou_;
    double pire_ = 0;
    double quand_ = 0;
    double pose_pire_ = 0;
    long tics_ = 0;
    std::thread fil_;
};

int demarrer(const fs::path& racine, int secondes) {
    // Nothing of this run reaches the user's own folders.
    fs::create_directories(racine / "maison");
    ::setenv("HOME", (racine / "maison").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (racine / "maison/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (racine / "maison/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (racine / "maison/.cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (racine / "maison/.local/state").c_str(), 1);

    // Port 1 of this computer answers nothing: every request of the start fails at once.
    auto reglages = app::Reglages::depuis_construction();
    reglages.adresse_site = "https://localhost:1";
    reglages.domaine_base = "localhost:1";
    reglages.autorite_supplementaire.clear();
    reglages.studio_org.clear();

    main::Plateforme plateforme;
    plateforme.dossier_donnees = racine / "donnees";
    plateforme.creer_coquille = main::fabrique_sans_fenetre(plateforme.dossier_donnees);
    plateforme.erreurs = [](std::string_view ligne) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(ligne.size()), ligne.data());
    };
    double crochet = -1;
    std::unique_ptr<Tic> tic;
    plateforme.preparer = [&](app::Appli& appli) -> Resultat<void> {
        if (auto* essai = dynamic_cast<plateforme::essai::CoquilleEssai*>(&appli.coquille())) {
            essai->ajouter_cookie(cookie_de_session());
        }
        const auto debut = Horloge::now();
        auto pret = main::preparer(appli);
        crochet = std::chrono::duration<double>(Horloge::now() - debut).count();
        if (pret) {
            tic = std::make_unique<Tic>(appli.coquille(), std::chrono::seconds(secondes));
        }
        return pret;
    };
    const int code =
        main::executer({"velk-bureau", "--sans-fenetre"}, std::move(plateforme), reglages);
    if (tic) {
        tic->attendre();
        std::printf("%.6f %.6f %.3f %ld\n", crochet, tic->pire_attente(), tic->pire_quand(),
                    tic->tics());
        std::fprintf(stderr, "pire attente : tic posé à %.6f s (horloge monotone)\n",
                     tic->pire_pose_monotone());
    }
    std::fflush(nullptr);
    // As the program's entry: the tasks and threads still running hold the application.
    std::_Exit(code);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--generer") == 0) {
        return generer(argv[2]);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--demarrer") == 0) {
        int secondes = 30;
        if (argc == 5 && std::strcmp(argv[3], "--secondes") == 0) {
            secondes = std::atoi(argv[4]);
        }
        return demarrer(argv[2], secondes);
    }
    std::fprintf(stderr, "banc_demarrage --generer DIR | --demarrer DIR [--secondes N]\n");
    return 2;
}
