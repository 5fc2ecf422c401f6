// The main window on the GTK shell, showing a small page of the program's own.
//   banc_affichage [--sans-gpu] [--peint]
// Prints one line: the time from the process's start and from main() to the first finished
// load, then the resident and proportional memory (kB) of the program and of each WebKit helper
// process it started, read once the page has settled. With --sans-gpu the data folder holds the
// marker "affichage-sans-gpu", so the window draws without hardware acceleration.
//
// With --peint the window is the program's main window as it starts: its opening page from the
// asset table, the hook script, the bridge behind the scheme. The line then gives, from the
// window's creation, the first finished load and the page's paint signal reaching the bridge
// (what stops the display watchdog), and the run ends there.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/affichage.hpp"
#include "app/entree_pont.hpp"
#include "app/fenetre_principale.hpp"
#include "interface/actifs.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/linux/gtk/coquille_gtk.hpp"

namespace {

using namespace velk;
using horloge = std::chrono::steady_clock;

constexpr const char* PAGE = R"(<!doctype html><html><head><meta charset="utf-8">
<title>VELK</title><style>body{background:#0b0a08;color:#e8743b;font:32px sans-serif}</style>
</head><body><h1>VELK</h1><p>Une petite page du programme.</p></body></html>)";

struct Memoire {
    long rss = 0;
    long pss = 0;
};

Memoire memoire_de(pid_t pid) {
    Memoire m;
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string ligne;
    while (std::getline(f, ligne)) {
        std::istringstream mots(ligne);
        std::string cle;
        long valeur = 0;
        mots >> cle >> valeur;
        if (cle == "Rss:") {
            m.rss = valeur;
        } else if (cle == "Pss:") {
            m.pss = valeur;
        }
    }
    return m;
}

std::string nom_de(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string nom;
    std::getline(f, nom);
    return nom;
}

// Every process below `racine` (the helpers, and what a sandbox puts between them).
std::vector<pid_t> descendants(pid_t racine) {
    std::multimap<pid_t, pid_t> enfants;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto nom = e.path().filename().string();
        if (nom.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream f(e.path() / "stat");
        std::string ligne;
        std::getline(f, ligne);
        const auto fin = ligne.rfind(')');
        if (fin == std::string::npos) {
            continue;
        }
        std::istringstream reste(ligne.substr(fin + 2));
        char etat = 0;
        pid_t parent = 0;
        reste >> etat >> parent;
        enfants.emplace(parent, static_cast<pid_t>(std::stol(nom)));
    }
    std::vector<pid_t> r;
    std::vector<pid_t> a_voir{racine};
    while (!a_voir.empty()) {
        const pid_t p = a_voir.back();
        a_voir.pop_back();
        auto [debut, fin] = enfants.equal_range(p);
        for (auto i = debut; i != fin; ++i) {
            r.push_back(i->second);
            a_voir.push_back(i->second);
        }
    }
    return r;
}

// Milliseconds since the process started (its start time in clock ticks since boot).
double ms_depuis_le_lancement() {
    std::ifstream f("/proc/self/stat");
    std::string ligne;
    std::getline(f, ligne);
    std::istringstream reste(ligne.substr(ligne.rfind(')') + 2));
    std::string champ;
    for (int i = 3; i <= 22; ++i) {
        reste >> champ;
    }
    const double debut = std::stod(champ) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream u("/proc/uptime");
    double maintenant = 0;
    u >> maintenant;
    return (maintenant - debut) * 1000.0;
}

} // namespace

int main(int argc, char** argv) {
    const auto debut_main = horloge::now();
    bool sans_gpu = false;
    bool peint = false;
    for (int i = 1; i < argc; ++i) {
        sans_gpu = sans_gpu || std::strcmp(argv[i], "--sans-gpu") == 0;
        peint = peint || std::strcmp(argv[i], "--peint") == 0;
    }
    std::string modele = (std::filesystem::temp_directory_path() / "velk-banc-XXXXXX").string();
    if (::mkdtemp(modele.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dossier = modele;
    // GTK, Mesa and WebKit write their caches under these: the run's own folder.
    ::setenv("XDG_CACHE_HOME", (dossier / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dossier / "donnees").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dossier / "config").c_str(), 1);
    std::filesystem::create_directories(dossier / "app");
    if (sans_gpu) {
        std::ofstream(dossier / "app" / affichage::MARQUEUR_SANS_GPU);
    }

    std::atomic<bool> chargee{false};
    plateforme::gtk::OptionsGtk options;
    options.dossiers = plateforme::DossiersVueWeb{dossier / "vue-web", dossier / "cache/vue-web",
                                                  dossier / "vue-web/cookies.sqlite"};
    options.fichier_etats_fenetres = dossier / "etats.json";
    auto coquille = plateforme::gtk::creer_coquille({}, std::move(options));
    auto reglages = app::Reglages::depuis_construction();
    // No site answers: the opening page stays, as on a start without the network.
    reglages.adresse_site = "https://127.0.0.1:1";
    app::Appli appli(*coquille, dossier / "app", reglages);
    coquille->sur_ressources(
        [peint](std::string_view chemin) -> std::optional<plateforme::Ressource> {
            if (peint) {
                auto octets = actifs::chercher(chemin);
                if (!octets) {
                    return std::nullopt;
                }
                return plateforme::Ressource{std::string(actifs::type_contenu(chemin)),
                                             std::string(octets->begin(), octets->end())};
            }
            if (chemin == "/ouverture.html") {
                return plateforme::Ressource{"text/html", PAGE};
            }
            return std::nullopt;
        });
    horloge::time_point creation;
    std::atomic<bool> peinte{false};
    double ms_chargement = 0;
    double ms_peint = 0;
    const auto depuis_creation = [&] {
        return std::chrono::duration<double, std::milli>(horloge::now() - creation).count();
    };
    const auto finir_si_complet = [&] {
        if (chargee.load() && peinte.load()) {
            coquille->quitter(0);
        }
    };
    if (peint) {
        coquille->sur_schema("velk-bureau",
                             [&](plateforme::RequeteSchema q, plateforme::Repondeur r) {
                                 if (q.adresse.ends_with("/peint") && !peinte.load()) {
                                     ms_peint = depuis_creation();
                                     peinte.store(true);
                                     finir_si_complet();
                                 }
                                 main::sur_requete_pont(appli, std::move(q), std::move(r));
                             });
    }

    double ms_lancement = 0;
    double ms_main = 0;
    std::thread mesure;
    Memoire programme;
    std::vector<std::pair<std::string, Memoire>> aides;
    const auto fin = coquille->executer([&]() -> Resultat<void> {
        auto r = main::reglages_fenetre_principale(appli);
        r.sur_chargement = [&](const plateforme::ChargementPage& c) {
            if (c.etape != plateforme::ChargementPage::Etape::fin || chargee.exchange(true)) {
                return;
            }
            ms_lancement = ms_depuis_le_lancement();
            ms_main =
                std::chrono::duration<double, std::milli>(horloge::now() - debut_main).count();
            ms_chargement = depuis_creation();
            if (peint) {
                finir_si_complet();
                return;
            }
            // The page is drawn and the helpers are done starting a moment after the load ends.
            mesure = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                programme = memoire_de(::getpid());
                for (pid_t p : descendants(::getpid())) {
                    aides.emplace_back(nom_de(p), memoire_de(p));
                }
                coquille->quitter(0);
            });
        };
        if (peint) {
            // Past the watchdog's wait, no paint is not coming.
            mesure = std::thread([&] {
                for (int i = 0; i < 300 && !peinte.load(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                if (!peinte.load()) {
                    coquille->quitter(2);
                }
            });
        }
        creation = horloge::now();
        return coquille->creer_fenetre(r);
    });
    if (mesure.joinable()) {
        mesure.join();
    }
    std::error_code ec;
    std::filesystem::remove_all(dossier, ec);
    if (peint) {
        if (fin.code != 0 || !chargee || !peinte) {
            std::fprintf(stderr, "la fenêtre n'a %s (code %d)\n",
                         peinte ? "rien chargé" : "envoyé aucun signal de peinture", fin.code);
            return 1;
        }
        std::printf("%s : création → premier chargement %.0f ms, création → peint %.0f ms\n",
                    sans_gpu ? "sans GPU" : "avec GPU", ms_chargement, ms_peint);
        return 0;
    }
    if (fin.code != 0 || !chargee) {
        std::fprintf(stderr, "la fenêtre n'a rien chargé (code %d%s%s)\n", fin.code,
                     fin.echec_preparation ? " : " : "",
                     fin.echec_preparation ? fin.echec_preparation->c_str() : "");
        return 1;
    }
    long rss = programme.rss;
    long pss = programme.pss;
    std::printf("%s premier chargement %.0f ms depuis le lancement, %.0f ms depuis main ; "
                "programme RSS %ld kB PSS %ld kB",
                sans_gpu ? "sans GPU" : "avec GPU", ms_lancement, ms_main, programme.rss,
                programme.pss);
    for (const auto& [nom, m] : aides) {
        std::printf(" ; %s RSS %ld kB PSS %ld kB", nom.c_str(), m.rss, m.pss);
        rss += m.rss;
        pss += m.pss;
    }
    std::printf(" ; total RSS %ld kB PSS %ld kB\n", rss, pss);
    return 0;
}
