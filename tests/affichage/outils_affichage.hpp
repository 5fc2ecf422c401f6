#pragma once
// What the display tests share: a GTK shell over temporary folders, a run of its loop that ends
// when the scenario says so or at a deadline, the reports pages send back, and screenshots.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/entree_pont.hpp"
#include "interface/acces.hpp"
#include "interface/actifs.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/linux/gtk/coquille_gtk.hpp"
#include "plateforme/processus.hpp"
#include "soutien/chemins_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::essais_affichage {

// WebKit, Mesa and GStreamer write caches of their own under XDG_CACHE_HOME: a folder of this
// run's, set before anything starts GTK.
inline const bool CACHE_PRIVE = [] {
    char modele[] = "/tmp/velk-affichage-XXXXXX";
    if (const char* d = mkdtemp(modele)) {
        ::setenv("XDG_CACHE_HOME", (std::string(d) + "/cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (std::string(d) + "/donnees").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (std::string(d) + "/config").c_str(), 1);
    }
    return true;
}();

inline plateforme::gtk::OptionsGtk options_dans(const soutien::DossierTemporaire& dossier) {
    plateforme::gtk::OptionsGtk o;
    o.dossiers = plateforme::DossiersVueWeb{dossier / "donnees/vue-web", dossier / "cache/vue-web",
                                            dossier / "donnees/vue-web/cookies.sqlite"};
    o.fichier_etats_fenetres = dossier / "donnees/.window-state.json";
    return o;
}

// The program's access rules for a site at `origine`, as the entry point gives them.
inline plateforme::ControleAcces controle_pour(const std::string& origine) {
    auto regles = std::make_shared<acces::Regles>(*acces::regles_programme(origine));
    return [regles](const plateforme::Invocation& i) {
        acces::Appel appel;
        appel.fenetre = i.fenetre;
        appel.genre = acces::genre_de_page(i.adresse_page);
        appel.adresse = i.adresse_page;
        appel.identifiant = i.commande;
        return acces::decider(*regles, appel).has_value();
    };
}

// The program's own pages, as the entry point serves them.
inline std::optional<plateforme::Ressource> actif(std::string_view chemin) {
    auto octets = actifs::chercher(chemin);
    if (!octets) {
        return std::nullopt;
    }
    return plateforme::Ressource{std::string(actifs::type_contenu(chemin)),
                                 std::string(octets->begin(), octets->end())};
}

// The entry's wiring of the bridge (one task per request) and of the access rules for a site at
// `origine`; the page commands themselves are refused.
inline void brancher_pont(plateforme::Coquille& coquille, app::Appli& appli,
                          const std::string& origine) {
    coquille.sur_schema("velk-bureau",
                        [&appli](plateforme::RequeteSchema q, plateforme::Repondeur r) {
                            main::sur_requete_pont(appli, std::move(q), std::move(r));
                        });
    coquille.sur_commande(
        [](plateforme::Invocation, plateforme::RepondeurCommande r) { r.rejeter("aucune"); },
        controle_pour(origine));
}

// Reports that pages send (as JSON objects with a "quoi"), kept by kind; the run ends once all
// the awaited kinds are in.
class Rapports {
public:
    explicit Rapports(std::vector<std::string> attendus) : attendus_(std::move(attendus)) {}

    void noter(const nlohmann::json& rapport) {
        std::lock_guard v(m_);
        const auto quoi = rapport.value("quoi", std::string("?"));
        recus_[quoi].push_back(rapport);
        cv_.notify_all();
    }
    bool complet() const {
        std::lock_guard v(m_);
        for (const auto& a : attendus_) {
            if (!recus_.contains(a)) {
                return false;
            }
        }
        return true;
    }
    std::optional<nlohmann::json> premier(const std::string& quoi) const {
        std::lock_guard v(m_);
        auto it = recus_.find(quoi);
        if (it == recus_.end() || it->second.empty()) {
            return std::nullopt;
        }
        return it->second.front();
    }
    std::vector<std::string> manquants() const {
        std::lock_guard v(m_);
        std::vector<std::string> r;
        for (const auto& a : attendus_) {
            if (!recus_.contains(a)) {
                r.push_back(a);
            }
        }
        return r;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> attendus_;
    std::map<std::string, std::vector<nlohmann::json>> recus_;
};

// Runs the shell's loop until `fini` holds (checked every 50 ms, from another thread) or
// `limite` passes. Gives the run's end; `a_temps` says whether the scenario finished in time.
struct Issue {
    plateforme::FinExecution fin;
    bool a_temps = false;
};

inline Issue tourner(plateforme::Coquille& coquille, std::function<Resultat<void>()> preparer,
                     std::function<bool()> fini, std::chrono::seconds limite) {
    std::atomic<bool> arret{false};
    std::atomic<bool> a_temps{false};
    std::thread garde([&] {
        const auto echeance = std::chrono::steady_clock::now() + limite;
        std::optional<int> code;
        // Asked again until the loop ends: a request made before the loop runs is not kept.
        while (!arret.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!code && fini()) {
                a_temps.store(true);
                code = 0;
            } else if (!code && std::chrono::steady_clock::now() >= echeance) {
                code = 99;
            }
            if (code) {
                coquille.quitter(*code);
            }
        }
    });
    Issue issue;
    issue.fin = coquille.executer(std::move(preparer));
    arret.store(true);
    garde.join();
    issue.a_temps = a_temps.load();
    return issue;
}

// The build folder, from the program's path the test support knows.
inline std::filesystem::path dossier_captures() {
    auto d = std::filesystem::path(VELK_EXECUTABLE).parent_path().parent_path() / "captures";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
}

// A screenshot of the whole display; true when the file was written.
inline bool capturer(const std::string& nom) {
    plateforme::Commande c;
    c.programme = "import";
    c.arguments = {"-window", "root", (dossier_captures() / nom).string()};
    c.limite = std::chrono::seconds(30);
    auto r = plateforme::executer_commande(c);
    std::error_code ec;
    return r && r->code == 0 && std::filesystem::file_size(dossier_captures() / nom, ec) > 0;
}

// The number of colours in an image; 0 when it cannot be read.
inline int couleurs(const std::filesystem::path& image) {
    plateforme::Commande c;
    c.programme = "convert";
    c.arguments = {image.string(), "-format", "%k", "info:"};
    c.limite = std::chrono::seconds(30);
    auto r = plateforme::executer_commande(c);
    return r && r->code == 0 ? std::atoi(r->sortie.c_str()) : 0;
}

// A screenshot once the window shows more than its background: a composited view may put its
// first frame on screen a moment after the page has drawn it. Bounded by `limite`.
inline bool capturer_peinte(const std::string& nom,
                            std::chrono::seconds limite = std::chrono::seconds(30)) {
    const auto echeance = std::chrono::steady_clock::now() + limite;
    do {
        if (capturer(nom) && couleurs(dossier_captures() / nom) > 3) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < echeance);
    return false;
}

// A screenshot once the screen shows `couleur` somewhere: the view puts its frames on screen
// apart from the page's script, and a loaded machine may keep an older frame there for seconds.
// Bounded by `limite`; true when such a screenshot was written.
inline bool capturer_avec(const std::string& nom, const std::string& couleur,
                          std::chrono::seconds limite = std::chrono::seconds(60)) {
    const auto echeance = std::chrono::steady_clock::now() + limite;
    const auto image = dossier_captures() / nom;
    do {
        if (capturer(nom)) {
            plateforme::Commande c;
            c.programme = "convert";
            c.arguments = {image.string(), "-fill",   "black", "+opaque", couleur,      "-fill",
                           "white",        "-opaque", couleur, "-format", "%[fx:mean]", "info:"};
            c.limite = std::chrono::seconds(30);
            auto r = plateforme::executer_commande(c);
            if (r && r->code == 0 && std::atof(r->sortie.c_str()) > 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } while (std::chrono::steady_clock::now() < echeance);
    return false;
}

} // namespace velk::essais_affichage
