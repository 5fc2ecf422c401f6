// Projects counted per music program, and the name helpers of the music-software table.
//   banc_logiciels --generer DIR   makes the tree of logiciels.sh: 2,000 project folders of 50
//                                  files (100,000 files) under DIR/projets, their registry in
//                                  DIR/donnees/dossier.json and their list in DIR/dossiers.txt
//   banc_logiciels --compter DIR   counts the registry's projects per program, as the program
//                                  does (latest session of each project folder)
//   banc_logiciels [benchmark flags] in-process figures
#include "live/logiciels.hpp"
#include "etat/registre.hpp"
#include "noyau/appli.hpp"
#include "veille/importation.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace velk;
namespace fs = std::filesystem;

// generer creates this many projects and compter expects the same total back, so a tree made
// before a change to this number has to be generated again.
constexpr int PROJETS = 2'000;

// O_TRUNC lets a second run over the same tree rewrite each file to the same four bytes. The
// parent folder must already exist, since open creates only the file.
void fichier(const fs::path& chemin) {
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, "RIFF", 4);
        ::close(fd);
    }
}

void fichiers(const fs::path& dossier, std::string_view prefixe, int nombre, std::string_view ext) {
    // Creates missing parents and accepts an existing folder, so projet can call this several
    // times on one folder with different prefixes.
    fs::create_directories(dossier);
    for (int i = 0; i < nombre; ++i) {
        fichier(dossier / fmt::format("{} {:02}.{}", prefixe, i, ext));
    }
}

// One project folder of 50 files: its sessions, sounds at every depth, and the program's own
// folders (which the count does not enter and find walks all the same).
void projet(const fs::path& dossier, int numero) {
    static constexpr std::array<std::string_view, 4> SESSIONS = {"als", "flp", "rpp", "song"};
    // The program follows the project number: 0 gives als, 5 gives flp (5 % 4 = 1). Over 2,000
    // projects each extension gets 500.
    const std::string_view session = SESSIONS[numero % SESSIONS.size()];
    fichiers(dossier, "Morceau", 1, session);
    fichiers(dossier / "Versions", "Morceau ancien", 1, session);
    fichiers(dossier, "Prise", 6, "wav");
    fichiers(dossier, "Prise", 2, "asd");
    // Relies on the calls above having created the folder.
    fichier(dossier / "notes.txt");
    fichiers(dossier / "Samples/Imported", "Son", 10, "wav");
    // These are als whatever the project's own session is, so a count that entered Backup could
    // take an flp project for an als one.
    fichiers(dossier / "Backup", "Morceau [2024-01-01 120000]", 5, "als");
    fichiers(dossier / "Prises/Jour 1", "Voix", 10, "wav");
    fichiers(dossier / "Prises/Jour 2", "Guitare", 9, "wav");
    fichiers(dossier / "Stems/Mix/Final", "Stem", 3, "wav");
    fichiers(dossier / "Stems/Mix/Final/Profond", "Stem", 2, "wav");
}

// The registry keys and the list both hold paths built on DIR as given, so a tree that is moved,
// or made from a relative path and read from elsewhere, no longer matches them.
void generer(const fs::path& racine) {
    fs::create_directories(racine);
    registre::Registre contenu;
    std::ofstream liste(racine / "dossiers.txt");
    for (int p = 0; p < PROJETS; ++p) {
        // A hundred projects per artist: p = 1234 lands in "Artiste 12/Projet 1234 é". The accent
        // puts non-ASCII bytes in every project path.
        const fs::path dossier = racine / "projets" / fmt::format("Artiste {:02}", p / 100) /
                                 fmt::format("Projet {:04} é", p);
        projet(dossier, p);
        contenu.projets.emplace(dossier.string(), fmt::format("projet-{}", p));
        liste << dossier.string() << '\n';
    }
    // The stream below does not create folders, so this has to come first.
    fs::create_directories(racine / "donnees");
    std::ofstream(racine / "donnees" / "dossier.json") << registre::encoder(contenu);
}

// Needs the tree left by generer. The exit code checks only the sum over programs; the split
// between them is printed for the caller to compare.
int compter(const fs::path& racine) {
    app::Appli appli(racine / "donnees");
    std::uint64_t total = 0;
    for (const auto& [id, nombre] : logiciels::compter_par_logiciel(appli)) {
        std::printf("%s %llu\n", id.c_str(), static_cast<unsigned long long>(nombre));
        total += nombre;
    }
    return total == PROJETS ? 0 : 1;
}

void NormaliserTexte(benchmark::State& etat) {
    const std::string noms[] = {"Mon Titre v3 (2) [velk:8]", "Été 2024 — Démo", "Beat_final_mix 12",
                                "İstanbul Ærø v1.2"};
    for (auto _ : etat) {
        for (const auto& nom : noms) {
            benchmark::DoNotOptimize(logiciels::normaliser_texte(nom));
        }
    }
    // Counts names rather than passes, so the reported rate is per name: 10 iterations over 4
    // names give 40 items.
    etat.SetItemsProcessed(static_cast<std::int64_t>(etat.iterations() * std::size(noms)));
}
BENCHMARK(NormaliserTexte);

void CleDeTitre(benchmark::State& etat) {
    const std::string noms[] = {"Chanson (backup).als", "Mix final [v2].als", "Démo_backup12.als",
                                "Nuit   Project", "kick 808.wav"};
    for (auto _ : etat) {
        for (const auto& nom : noms) {
            benchmark::DoNotOptimize(importation::cle_de_titre(nom));
        }
    }
    etat.SetItemsProcessed(static_cast<std::int64_t>(etat.iterations() * std::size(noms)));
}
BENCHMARK(CleDeTitre);

void ParExtension(benchmark::State& etat) {
    // Covers an upper-case extension, a name with no dot and a name that is nothing but an
    // extension.
    const std::string noms[] = {"Prise 01.wav", "Morceau.als", "Mix.BWPROJECT", "notes", ".als"};
    for (auto _ : etat) {
        for (const auto& nom : noms) {
            benchmark::DoNotOptimize(logiciels::par_extension_du_nom(nom));
        }
    }
    etat.SetItemsProcessed(static_cast<std::int64_t>(etat.iterations() * std::size(noms)));
}
BENCHMARK(ParExtension);

void SessionRecente(benchmark::State& etat) {
    // The process id keeps simultaneous runs apart. The library may call this function several
    // times while it settles the iteration count, so each call builds the folder and removes it
    // again, outside the timed loop.
    const fs::path dossier = fs::temp_directory_path() / fmt::format("velk-banc-{}", ::getpid());
    projet(dossier, 0);
    for (auto _ : etat) {
        benchmark::DoNotOptimize(logiciels::session_recente(dossier));
    }
    // With an error code, a failed removal does not throw and end the run.
    std::error_code ec;
    fs::remove_all(dossier, ec);
}
BENCHMARK(SessionRecente);

} // namespace

int main(int argc, char** argv) {
    // Both modes need exactly one folder after the flag; any other command line goes on to the
    // benchmark library.
    if (argc == 3 && std::strcmp(argv[1], "--generer") == 0) {
        generer(argv[2]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--compter") == 0) {
        return compter(argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
