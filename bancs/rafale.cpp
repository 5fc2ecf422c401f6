// The folder watcher under a burst of changes.
//   banc_rafale --preparer DOSSIER F      DOSSIER/arbre with F small WAV files in 20 folders
//   banc_rafale --rafale DOSSIER F R      R rounds over the F files, each appending one byte (a
//       modification and a close after writing each), then creates DOSSIER/arbre/fin.wav; prints
//       "debut T" and "fin T" (T: wall seconds since 1970)
//   banc_rafale --guetter DOSSIER [--lent] watches DOSSIER/arbre as the program does (one watched
//       folder, the system's watcher, its bounded queue, the rounds of the folder watcher); prints
//       "veilles T" once the watch is established and the folder walked, "pris T" once the
//       watcher has taken the burst's last change (fin.wav noted), then "file N", the most events
//       its queue held at once, and "memoire K", its peak resident memory in KiB. With --lent the
//       rounds take nothing from the queue until the burst has ended: the slowest consumer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "mesures.hpp"
#include "noyau/appli.hpp"
#include "veille/guet.hpp"
#include "veille/veille.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;

double mur() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

fs::path fichier_numero(const fs::path& arbre, std::size_t i) {
    return arbre / fmt::format("d{:02}", i % 20) / fmt::format("prise-{:05}.wav", i);
}

int preparer(const fs::path& dossier, std::size_t f) {
    const std::string entete = "RIFF\x24\x00\x00\x00WAVEfmt ";
    for (std::size_t i = 0; i < f; ++i) {
        const auto chemin = fichier_numero(dossier / "arbre", i);
        fs::create_directories(chemin.parent_path());
        std::ofstream(chemin, std::ios::binary) << entete << std::string(1'000, '\x80');
    }
    return 0;
}

int rafale(const fs::path& dossier, std::size_t f, std::size_t r) {
    const auto arbre = dossier / "arbre";
    std::printf("debut %.6f\n", mur());
    std::fflush(stdout);
    for (std::size_t tour = 0; tour < r; ++tour) {
        for (std::size_t i = 0; i < f; ++i) {
            std::ofstream(fichier_numero(arbre, i), std::ios::binary | std::ios::app) << '\x80';
        }
    }
    std::ofstream(arbre / "fin.wav", std::ios::binary) << "fin";
    std::printf("fin %.6f\n", mur());
    return 0;
}

int guetter(const fs::path& dossier, bool lent) {
    fs::create_directories(dossier / "donnees");
    app::Appli appli(dossier / "donnees");
    const auto arbre = dossier / "arbre";
    if (!veille::ajouter(appli, arbre, "projet-banc", "Banc", false)) {
        return 1;
    }
    auto file = std::make_shared<plateforme::FileVeille>();
    auto veilleur = plateforme::creer_veilleur(file);
    if (!veilleur) {
        std::fprintf(stderr, "%s\n", veilleur.error().message.c_str());
        return 1;
    }
    veille::Guet guet(appli, std::move(*veilleur), file, [](app::Appli&) {});
    std::atomic<bool> fini{false};
    std::atomic<bool> marche{false};
    std::thread tours([&] {
        while (!fini) {
            guet.tour();
            // Held back once the watch is up, until the burst's last file is on the disk.
            while (lent && marche && !fini && !fs::exists(arbre / "fin.wav")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    std::atomic<std::size_t> plus_longue{0};
    std::thread mesure([&] {
        while (!fini) {
            plus_longue = std::max(plus_longue.load(), file->taille());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    auto& etat = appli.etat<veille::Veilles>();
    const auto noter_vu = [&](const fs::path& chemin) {
        std::lock_guard verrou(etat.verrou_recents);
        return etat.recents.contains(chemin.string());
    };
    // The first round establishes the watch, then walks the tree (its files join `recents`).
    while (!noter_vu(fichier_numero(arbre, 0))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    marche = true;
    std::printf("veilles %.6f\n", mur());
    std::fflush(stdout);
    while (!noter_vu(arbre / "fin.wav")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("pris %.6f\n", mur());
    fini = true;
    tours.join();
    mesure.join();
    std::printf("file %zu\n", plus_longue.load());
    std::printf("memoire %ld\n", bancs::pic_memoire_kio());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--preparer") == 0) {
        return preparer(argv[2], std::stoul(argv[3]));
    }
    if (argc == 5 && std::strcmp(argv[1], "--rafale") == 0) {
        return rafale(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
    }
    if ((argc == 3 || (argc == 4 && std::strcmp(argv[3], "--lent") == 0)) &&
        std::strcmp(argv[1], "--guetter") == 0) {
        return guetter(argv[2], argc == 4);
    }
    std::fprintf(stderr, "usage : banc_rafale --preparer DOSSIER F | --rafale DOSSIER F R | "
                         "--guetter DOSSIER [--lent]\n");
    return 2;
}
