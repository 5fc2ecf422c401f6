// Watching a folder for an import from the panel, on the GTK shell: how long the shell's loop
// (the thread that draws every window) is held while the folder's existing files are counted.
//   banc_surveiller [--fichiers N]
// Builds a tree of N audio files (100,000 by default: 100 artists, 10 projects each), walks it
// once to warm the file system's caches, then watches it twice in one run: first the walk run
// inline on the loop thread (a synchronous command body), then the command `surveiller_import`
// as the dispatcher serves it (a task whose walk runs on the blocking pool). A 10 ms tick posted
// to the loop records the longest gap between two ticks during each; one line per run, then the
// ratio.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commandes/commandes_interne.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/linux/gtk/coquille_gtk.hpp"
#include "socle/runtime.hpp"
#include "veille/veille.hpp"

namespace {

using namespace velk;
namespace fs = std::filesystem;
using horloge = std::chrono::steady_clock;

double ms(horloge::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The gaps between the ticks the loop ran, measured over one stretch.
class Pouls {
public:
    explicit Pouls(plateforme::Coquille& coquille) : coquille_(coquille) {
        fil_ = std::thread([this] {
            while (!fin_.load()) {
                coquille_.executer_sur_boucle([this] { battre(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~Pouls() {
        fin_ = true;
        fil_.join();
    }
    // A new stretch, from a tick the loop has run: a hold that begins before the first tick of
    // the stretch would otherwise go unseen.
    void remettre() {
        {
            std::lock_guard verrou(verrou_);
            plus_long_ = {};
            dernier_.reset();
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard verrou(verrou_);
            if (dernier_) {
                return;
            }
        }
    }
    double plus_long_ms() {
        std::lock_guard verrou(verrou_);
        return ms(plus_long_);
    }

private:
    void battre() {
        const auto maintenant = horloge::now();
        std::lock_guard verrou(verrou_);
        if (dernier_) {
            plus_long_ = std::max(plus_long_, maintenant - *dernier_);
        }
        dernier_ = maintenant;
    }

    plateforme::Coquille& coquille_;
    std::atomic<bool> fin_{false};
    std::thread fil_;
    std::mutex verrou_;
    std::optional<horloge::time_point> dernier_;
    horloge::duration plus_long_{};
};

void oublier(app::Appli& appli) {
    for (const auto& v : veille::liste(appli)) {
        veille::retirer(appli, v.id);
    }
    auto& etat = appli.etat<veille::Veilles>();
    std::lock_guard verrou(etat.verrou_vus);
    etat.vus.clear();
}

std::size_t vus(app::Appli& appli) {
    auto& etat = appli.etat<veille::Veilles>();
    std::lock_guard verrou(etat.verrou_vus);
    return etat.vus.size();
}

} // namespace

int main(int argc, char** argv) {
    std::size_t nombre = 100'000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--fichiers") == 0) {
            nombre = std::strtoul(argv[i + 1], nullptr, 10);
        }
    }
    std::string modele = (fs::temp_directory_path() / "velk-banc-XXXXXX").string();
    if (::mkdtemp(modele.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dossier = modele;
    ::setenv("XDG_CACHE_HOME", (dossier / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dossier / "donnees").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dossier / "config").c_str(), 1);
    fs::create_directories(dossier / "app");

    const fs::path arbre = dossier / "Sons";
    const std::size_t par_projet = 100;
    for (std::size_t i = 0; i < nombre; ++i) {
        const auto projet = i / par_projet;
        const auto lieu =
            arbre / fmt::format("Artiste {}", projet / 10) / fmt::format("Projet {}", projet);
        if (i % par_projet == 0) {
            fs::create_directories(lieu);
        }
        std::ofstream(lieu / fmt::format("piste {}.wav", i));
    }
    std::size_t comptes = 0;
    for (const auto& e : fs::recursive_directory_iterator(arbre)) {
        comptes += e.is_regular_file() ? 1 : 0;
    }

    plateforme::gtk::OptionsGtk options;
    options.dossiers = plateforme::DossiersVueWeb{dossier / "vue-web", dossier / "cache/vue-web",
                                                  dossier / "vue-web/cookies.sqlite"};
    options.fichier_etats_fenetres = dossier / "etats.json";
    auto coquille = plateforme::gtk::creer_coquille({}, std::move(options));
    app::Appli appli(*coquille, dossier / "app", app::Reglages::depuis_construction());
    socle::Runtime::Options o;
    o.nom = "banc-commandes";
    o.fils = 2;
    o.fils_bloquants = 1;
    socle::Runtime runtime(o);
    const commandes::Lanceur lanceur = [&runtime](boost::asio::awaitable<void> tache) {
        runtime.lancer(std::move(tache));
    };

    double en_ligne_ms = 0;
    double en_ligne_duree = 0;
    double tache_ms = 0;
    double tache_duree = 0;
    std::size_t vus_en_ligne = 0;
    std::size_t vus_tache = 0;
    std::string reponse;
    std::thread conduite;
    const auto fin = coquille->executer([&]() -> Resultat<void> {
        conduite = std::thread([&] {
            Pouls pouls(*coquille);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));

            // The walk where a synchronous body would run it: on the loop.
            pouls.remettre();
            std::promise<void> fait;
            const auto debut = horloge::now();
            coquille->executer_sur_boucle([&] {
                (void)veille::ajouter(appli, arbre, "", "banc", true);
                fait.set_value();
            });
            fait.get_future().wait();
            en_ligne_duree = ms(horloge::now() - debut);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            en_ligne_ms = pouls.plus_long_ms();
            vus_en_ligne = vus(appli);
            oublier(appli);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));

            // The command as the dispatcher serves it, called on the loop like a page's call.
            pouls.remettre();
            std::promise<std::optional<plateforme::ReponseCommande>> repondu;
            const plateforme::RepondeurCommande repondeur(
                [&](std::optional<plateforme::ReponseCommande> r) { repondu.set_value(r); });
            const plateforme::Invocation invocation{
                "envois", plateforme::adresse_interne("index.html"), "surveiller_import",
                nlohmann::json{{"dossier", arbre.string()}, {"projet", ""}, {"titre", "banc"}}
                    .dump()};
            const auto debut_tache = horloge::now();
            coquille->executer_sur_boucle(
                [&] { (void)commandes::distribuer(appli, invocation, repondeur, lanceur); });
            const auto r = repondu.get_future().get();
            tache_duree = ms(horloge::now() - debut_tache);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            tache_ms = pouls.plus_long_ms();
            vus_tache = vus(appli);
            reponse = r ? (*r ? **r : r->error()) : "sans réponse";
            coquille->quitter(0);
        });
        return {};
    });
    if (conduite.joinable()) {
        conduite.join();
    }
    std::error_code ec;
    fs::remove_all(dossier, ec);
    if (fin.code != 0 || reponse != "null" || vus_en_ligne != comptes || vus_tache != comptes) {
        std::fprintf(stderr, "banc raté (code %d, réponse %s, %zu et %zu vus sur %zu)\n", fin.code,
                     reponse.c_str(), vus_en_ligne, vus_tache, comptes);
        return 1;
    }
    std::printf("surveiller_import sur %zu fichiers, marche sur la boucle : %.0f ms, plus long "
                "écart de la boucle %.1f ms\n",
                comptes, en_ligne_duree, en_ligne_ms);
    std::printf("surveiller_import sur %zu fichiers, tâche (marche au pool bloquant) : %.0f ms, "
                "plus long écart de la boucle %.1f ms\n",
                comptes, tache_duree, tache_ms);
    std::printf("rapport des écarts (tâche / sur la boucle) : %.3f ; cible : écart de la tâche "
                "sous 100 ms\n",
                tache_ms / en_ligne_ms);
    return tache_ms < 100.0 ? 0 : 2;
}
