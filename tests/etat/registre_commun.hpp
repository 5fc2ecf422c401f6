#pragma once
// What the registry's tests share: a data folder with its application, bounded waits, and a
// gate that holds the writer thread where a test wants it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "etat/registre.hpp"
#include "etat/registre_essai.hpp"
#include "noyau/appli.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::registre_essais {

namespace fs = std::filesystem;

using soutien::attendre_que;

// Holds whoever calls `passer` until the test opens it (or a bounded deadline passes, so that a
// failing test cannot hang).
class Porte {
public:
    void passer() {
        std::unique_lock verrou(verrou_);
        ++arrivees_;
        signal_.notify_all();
        signal_.wait_for(verrou, std::chrono::seconds(20), [this] { return ouverte_; });
    }
    void ouvrir() {
        std::lock_guard verrou(verrou_);
        ouverte_ = true;
        signal_.notify_all();
    }
    int arrivees() {
        std::lock_guard verrou(verrou_);
        return arrivees_;
    }

private:
    std::mutex verrou_;
    std::condition_variable signal_;
    bool ouverte_ = false;
    int arrivees_ = 0;
};

// A data folder and its application, its registry's pauses taken out unless a test sets them.
struct Poste {
    explicit Poste(registre::essai::Reglages reglages = {}) {
        if (!reglages.pause_lecture) {
            reglages.pause_lecture = [](std::chrono::milliseconds) {};
        }
        if (!reglages.pause_ecrivain) {
            reglages.pause_ecrivain = [] {};
        }
        registre::essai::regler(appli, std::move(reglages));
    }

    fs::path fichier() const { return dossier / "dossier.json"; }
    std::string contenu() const { return soutien::DossierTemporaire::lire(fichier()); }
    std::string journal() const {
        return soutien::DossierTemporaire::lire(dossier / "journal.txt");
    }
    // How many journal lines hold `texte`.
    int lignes(std::string_view texte) const {
        const std::string tout = journal();
        int n = 0;
        for (auto i = tout.find(texte); i != std::string::npos; i = tout.find(texte, i + 1)) {
            ++n;
        }
        return n;
    }
    registre::essai::Compteurs compteurs() { return registre::essai::compteurs(appli); }
    // The writer is idle: back waiting for a wake-up with none in the channel.
    bool au_repos(std::uint64_t attentes) {
        const auto c = compteurs();
        return c.attentes >= attentes && !c.message;
    }

    soutien::DossierTemporaire dossier;
    app::Appli appli{dossier.chemin()};
};

inline registre::Fiche fiche(std::string fichier, std::uint32_t version = 1) {
    return registre::Fiche{std::move(fichier), "p1", version, "", 10, 20, "poste"};
}

} // namespace velk::registre_essais
