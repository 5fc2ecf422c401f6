// The panel window "VELK, ce PC" left open and idle on the GTK shell: the processor time of the
// program and of each WebKit helper process over a stretch of real time, as a share of one core.
//   banc_panneau_repos [--sans-gpu] [--attente] [--page FICHIER] [--secondes N]
// The page is the panel of the asset table, or with --page that file in its place (an earlier
// panel, to compare). Its commands get the answers of a quiet start (signed in, the network
// there, nothing queued); with --attente none is ever answered, so every section waits, as when
// the program is busy. The first 10 s after the page's load are measured apart (the page's start,
// and what a skeleton costs while it may breathe), then the idle stretch from 2 s later. With
// --sans-gpu the data folder holds the marker "affichage-sans-gpu": the window draws without
// hardware help.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/affichage.hpp"
#include "app/barre.hpp"
#include "interface/actifs.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/linux/gtk/coquille_gtk.hpp"

namespace {

using namespace velk;

// Processor time (user and system, clock ticks) of each process, by pid, with its name.
struct Releve {
    std::map<pid_t, std::pair<std::string, long>> temps;
    std::chrono::steady_clock::time_point quand;
};

// The parent and the processor time of a process.
std::optional<std::pair<pid_t, long>> lire_stat(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string ligne;
    if (!std::getline(f, ligne)) {
        return std::nullopt;
    }
    const auto fin = ligne.rfind(')');
    if (fin == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream reste(ligne.substr(fin + 2));
    std::string champ;
    pid_t parent = 0;
    long u = 0;
    long s = 0;
    // Fields from the 3rd: state, ppid, ... utime is the 14th, stime the 15th.
    for (int i = 3; i <= 15; ++i) {
        reste >> champ;
        if (i == 4) {
            parent = static_cast<pid_t>(std::stol(champ));
        } else if (i == 14) {
            u = std::stol(champ);
        } else if (i == 15) {
            s = std::stol(champ);
        }
    }
    return std::pair{parent, u + s};
}

std::string nom_de(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string nom;
    std::getline(f, nom);
    return nom;
}

// The program and every process below it.
Releve relever() {
    std::multimap<pid_t, pid_t> enfants;
    std::map<pid_t, long> temps;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto nom = e.path().filename().string();
        if (nom.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(nom));
        if (auto l = lire_stat(pid)) {
            enfants.emplace(l->first, pid);
            temps[pid] = l->second;
        }
    }
    Releve r;
    r.quand = std::chrono::steady_clock::now();
    std::vector<pid_t> a_voir{::getpid()};
    while (!a_voir.empty()) {
        const pid_t p = a_voir.back();
        a_voir.pop_back();
        r.temps[p] = {p == ::getpid() ? std::string("programme") : nom_de(p), temps[p]};
        auto [debut, fin] = enfants.equal_range(p);
        for (auto i = debut; i != fin; ++i) {
            a_voir.push_back(i->second);
        }
    }
    return r;
}

// "programme 0,3 %, WebKitWebProcess 1,1 %, ... ; total 1,5 % d'un cœur sur 60 s"
std::string dire(const Releve& avant, const Releve& apres) {
    const double secondes = std::chrono::duration<double>(apres.quand - avant.quand).count();
    const double tic = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<std::string, double> par_nom;
    double total = 0;
    for (const auto& [pid, nt] : apres.temps) {
        const auto a = avant.temps.find(pid);
        const long debut = a != avant.temps.end() ? a->second.second : 0;
        const double part = static_cast<double>(nt.second - debut) / tic / secondes * 100.0;
        par_nom[nt.first] += part;
        total += part;
    }
    const auto pourcent = [](double v) {
        char t[32];
        std::snprintf(t, sizeof t, "%.1f", v);
        std::string s = t;
        for (auto& c : s) {
            if (c == '.') {
                c = ',';
            }
        }
        return s + " %";
    };
    std::string texte;
    for (const auto& [nom, part] : par_nom) {
        texte += nom + " " + pourcent(part) + ", ";
    }
    char duree[32];
    std::snprintf(duree, sizeof duree, "%.0f", secondes);
    return texte + "total " + pourcent(total) + " d'un cœur sur " + duree + " s";
}

// The answers of a quiet start, as the panel's page tests give them.
std::string reponse_calme(std::string_view commande) {
    static const std::map<std::string_view, std::string_view> REPONSES = {
        {"etat_reseau", R"({"en_ligne":true,"coupe_depuis":null})"},
        {"etat_session", R"({"connecte":true,"jeton_valide":true,"courriel":"demo@velk.local"})"},
        {"file", "[]"},
        {"nouvelles", "[]"},
        {"veilles", "[]"},
        {"version", R"("1.6.12")"},
        {"place_etat", R"({"libres":0,"liberes":0,"phrase":"0,0 Go libérés, 0,0 Go libres"})"},
        {"liste_projets", "[]"},
        {"activites", "[]"},
    };
    const auto r = REPONSES.find(commande);
    return r != REPONSES.end() ? std::string(r->second) : std::string("null");
}

} // namespace

int main(int argc, char** argv) {
    bool sans_gpu = false;
    bool attente = false;
    std::optional<std::string> page;
    int secondes = 60;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sans-gpu") == 0) {
            sans_gpu = true;
        } else if (std::strcmp(argv[i], "--attente") == 0) {
            attente = true;
        } else if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
            std::ifstream f(argv[++i], std::ios::binary);
            page = std::string(std::istreambuf_iterator<char>(f), {});
        } else if (std::strcmp(argv[i], "--secondes") == 0 && i + 1 < argc) {
            secondes = std::atoi(argv[++i]);
        }
    }
    std::string modele = (std::filesystem::temp_directory_path() / "velk-banc-XXXXXX").string();
    if (::mkdtemp(modele.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dossier = modele;
    ::setenv("XDG_CACHE_HOME", (dossier / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dossier / "donnees").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dossier / "config").c_str(), 1);
    std::filesystem::create_directories(dossier / "app");
    if (sans_gpu) {
        std::ofstream(dossier / "app" / affichage::MARQUEUR_SANS_GPU);
    }

    plateforme::gtk::OptionsGtk options;
    options.dossiers = plateforme::DossiersVueWeb{dossier / "vue-web", dossier / "cache/vue-web",
                                                  dossier / "vue-web/cookies.sqlite"};
    options.fichier_etats_fenetres = dossier / "etats.json";
    auto coquille = plateforme::gtk::creer_coquille({}, std::move(options));
    auto reglages = app::Reglages::depuis_construction();
    reglages.adresse_site = "https://127.0.0.1:1";
    app::Appli appli(*coquille, dossier / "app", reglages);
    coquille->sur_ressources(
        [&page](std::string_view chemin) -> std::optional<plateforme::Ressource> {
            if (page && chemin == "/index.html") {
                return plateforme::Ressource{"text/html", *page};
            }
            auto octets = actifs::chercher(chemin);
            if (!octets) {
                return std::nullopt;
            }
            return plateforme::Ressource{std::string(actifs::type_contenu(chemin)),
                                         std::string(octets->begin(), octets->end())};
        });
    // Calls left waiting are kept: a reply that goes away unanswered rejects its call.
    std::mutex verrou;
    std::vector<plateforme::RepondeurCommande> en_attente;
    coquille->sur_commande(
        [&](plateforme::Invocation invocation, plateforme::RepondeurCommande repondeur) {
            if (attente) {
                std::lock_guard v(verrou);
                en_attente.push_back(std::move(repondeur));
                return;
            }
            repondeur.resoudre(reponse_calme(invocation.commande));
        },
        [](const plateforme::Invocation&) { return true; });

    std::atomic<bool> chargee{false};
    std::thread mesure;
    std::vector<std::string> lignes;
    const auto fin = coquille->executer([&]() -> Resultat<void> {
        auto r = main::reglages_fenetre_envois();
        r.sur_chargement = [&](const plateforme::ChargementPage& c) {
            if (c.etape != plateforme::ChargementPage::Etape::fin || chargee.exchange(true)) {
                return;
            }
            mesure = std::thread([&] {
                // The first seconds hold the page's start (layout, fonts, the script engine's
                // warming) and, while sections wait, their skeletons: measured apart.
                const auto debut = relever();
                std::this_thread::sleep_for(std::chrono::seconds(10));
                lignes.push_back("10 premières secondes : " + dire(debut, relever()));
                std::this_thread::sleep_for(std::chrono::seconds(2));
                const auto avant = relever();
                std::this_thread::sleep_for(std::chrono::seconds(secondes));
                lignes.push_back("au repos : " + dire(avant, relever()));
                coquille->quitter(0);
            });
        };
        return coquille->creer_fenetre(r);
    });
    if (mesure.joinable()) {
        mesure.join();
    }
    std::error_code ec;
    std::filesystem::remove_all(dossier, ec);
    if (fin.code != 0 || !chargee) {
        std::fprintf(stderr, "la fenêtre n'a rien chargé (code %d)\n", fin.code);
        return 1;
    }
    const char* mode = attente ? "sections en attente" : "réponses de départ";
    for (const auto& l : lignes) {
        std::printf("%s%s, %s : %s\n", page ? "page donnée" : "panneau",
                    sans_gpu ? " sans GPU" : "", mode, l.c_str());
    }
    return 0;
}
