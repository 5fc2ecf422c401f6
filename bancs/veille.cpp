// The folder watcher on a large tree.
//   banc_veille --preparer DOSSIER N F   DOSSIER/arbre with N folders (100 per group), and
//       DOSSIER/source with F small WAV files laid out in the same folders, to be copied in
//   banc_veille --guetter DOSSIER F      watches DOSSIER/arbre as the program does (one watched
//       folder, the system's watcher, rounds of 300 ms); prints "veilles T" once the watch is
//       established, "recents T" once F files are in `recents` (T: wall seconds since 1970), then
//       "base K", its peak resident memory in KiB before the watch, "memoire K", its peak
//       resident memory in KiB, then "privee K" and "pss K", its private and proportional
//       resident memory in KiB at the end, and "file N", the most events seen waiting in the
//       queue between the system's watcher and the rounds
// Files are read and written with the C library's streams: C++'s file streams would touch pages
// of the C++ library that the watcher never uses, and count them in its memory before the watch.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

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

fs::path dossier_numero(const fs::path& base, std::size_t i) {
    return base / fmt::format("g{:03}", i / 100) / fmt::format("d{:05}", i);
}

// A valid WAV of one second of 8 kHz 8-bit silence.
std::string wav() {
    const std::uint32_t donnees = 8000;
    std::string s = "RIFF";
    auto u32 = [&s](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    auto u16 = [&s](std::uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    };
    u32(36 + donnees);
    s += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(8000);
    u16(1);
    u16(8);
    s += "data";
    u32(donnees);
    s += std::string(donnees, static_cast<char>(0x80));
    return s;
}

int preparer(const fs::path& dossier, std::size_t n, std::size_t f) {
    for (std::size_t i = 0; i < n; ++i) {
        fs::create_directories(dossier_numero(dossier / "arbre", i));
    }
    const auto contenu = wav();
    for (std::size_t i = 0; i < f; ++i) {
        const auto d = dossier_numero(dossier / "source", i * n / f);
        fs::create_directories(d);
        const auto chemin = d / fmt::format("son-{:05}.wav", i);
        std::FILE* sortie = std::fopen(chemin.c_str(), "wb");
        if (sortie == nullptr) {
            std::fprintf(stderr, "%s : %s\n", chemin.c_str(), std::strerror(errno));
            return 1;
        }
        const bool ecrit = std::fwrite(contenu.data(), 1, contenu.size(), sortie) == contenu.size();
        if (std::fclose(sortie) != 0 || !ecrit) {
            std::fprintf(stderr, "%s : écriture impossible\n", chemin.c_str());
            return 1;
        }
    }
    return 0;
}

long memoire_max() {
    std::FILE* statut = std::fopen("/proc/self/status", "r");
    if (statut == nullptr) {
        return -1;
    }
    long kio = -1;
    char ligne[256];
    while (std::fgets(ligne, sizeof ligne, statut) != nullptr) {
        if (std::sscanf(ligne, "VmHWM: %ld", &kio) == 1) {
            break;
        }
    }
    std::fclose(statut);
    return kio;
}

// A figure in KiB of /proc/self/smaps_rollup, -1 when it cannot be read.
long releve(const char* champ) {
    std::FILE* releves = std::fopen("/proc/self/smaps_rollup", "r");
    if (releves == nullptr) {
        return -1;
    }
    long kio = -1;
    const std::size_t n = std::strlen(champ);
    char ligne[256];
    while (std::fgets(ligne, sizeof ligne, releves) != nullptr) {
        if (std::strncmp(ligne, champ, n) == 0 && ligne[n] == ':' &&
            std::sscanf(ligne + n + 1, "%ld", &kio) == 1) {
            break;
        }
    }
    std::fclose(releves);
    return kio;
}

// The whole file, empty when it cannot be read.
std::string lire(const fs::path& chemin) {
    std::string texte;
    std::FILE* f = std::fopen(chemin.c_str(), "rb");
    if (f == nullptr) {
        return texte;
    }
    char morceau[4096];
    std::size_t n = 0;
    while ((n = std::fread(morceau, 1, sizeof morceau, f)) > 0) {
        texte.append(morceau, n);
    }
    std::fclose(f);
    return texte;
}

int guetter(const fs::path& dossier, std::size_t attendus) {
    fs::create_directories(dossier / "donnees");
    app::Appli appli(dossier / "donnees");
    if (!veille::ajouter(appli, dossier / "arbre", "projet-banc", "Banc", false)) {
        return 1;
    }
    auto file = std::make_shared<plateforme::FileVeille>();
    auto veilleur = plateforme::creer_veilleur(file);
    if (!veilleur) {
        std::fprintf(stderr, "%s\n", veilleur.error().message.c_str());
        return 1;
    }
    veille::Guet guet(appli, std::move(*veilleur), file, [](app::Appli&) {});
    const long base = memoire_max();
    std::atomic<bool> fini{false};
    std::thread tours([&] {
        while (!fini) {
            guet.tour();
        }
    });
    auto& etat = appli.etat<veille::Veilles>();
    // The first round establishes the watch, then walks the tree (the files already there).
    const auto dans_le_journal = [&] {
        return lire(dossier / "donnees" / "journal.txt").find("veille active sur") !=
               std::string::npos;
    };
    while (!dans_le_journal()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("veilles %.6f\n", mur());
    std::fflush(stdout);
    // The longest the queue between the system's watcher and the rounds was seen to grow: the
    // events it holds are memory the copy adds.
    std::size_t file_max = 0;
    for (;;) {
        file_max = std::max(file_max, file->taille());
        std::size_t n = 0;
        {
            std::lock_guard verrou(etat.verrou_recents);
            n = etat.recents.size();
        }
        if (n >= attendus) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("recents %.6f\n", mur());
    fini = true;
    tours.join();
    std::printf("base %ld\nmemoire %ld\n", base, memoire_max());
    std::printf("file %zu\n", file_max);
    std::printf("privee %ld\npss %ld\n", releve("Private_Clean") + releve("Private_Dirty"),
                releve("Pss"));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--preparer") == 0) {
        return preparer(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
    }
    if (argc == 4 && std::strcmp(argv[1], "--guetter") == 0) {
        return guetter(argv[2], std::stoul(argv[3]));
    }
    std::fprintf(stderr, "usage : banc_veille --preparer DOSSIER N F | --guetter DOSSIER F\n");
    return 2;
}
