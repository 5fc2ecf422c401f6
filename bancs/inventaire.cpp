// Folder inventory and name keys.
//   banc_inventaire --generer DIR   makes the tree of inventaire.sh (100,000 files, 5,000 folders)
//   banc_inventaire --taille DIR      bytes of every regular file below DIR (the size walk of
//                                     session folders)
//   banc_inventaire --inventaire DIR  walks the tree as the inventory does (audio files and
//                                     session folders)
//   banc_inventaire --arbre DIR       the same, then the size and date of each audio file, as the
//                                     activity view lists them (both used by inventaire.sh)
//   banc_inventaire [benchmark flags] in-process figures
#include "etat/inventaire.hpp"
#include "activites/activite.hpp"
#include "etat/texte.hpp"

#include "arbre_banc.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

using namespace velk;

// A temporary folder of its own (the test support is not built with the release preset).
class Temporaire {
public:
    Temporaire() {
        std::string modele = (std::filesystem::temp_directory_path() / "velk-banc-XXXXXX").string();
        if (::mkdtemp(modele.data()) != nullptr) {
            chemin_ = modele;
        }
    }
    ~Temporaire() {
        std::error_code ec;
        std::filesystem::remove_all(chemin_, ec);
    }
    Temporaire(const Temporaire&) = delete;
    Temporaire& operator=(const Temporaire&) = delete;
    std::filesystem::path operator/(const std::string& nom) const { return chemin_ / nom; }
    const std::filesystem::path& chemin() const { return chemin_; }

private:
    std::filesystem::path chemin_;
};

// The inventory's walk, then (with `dates`) the size and date of each audio file found.
std::size_t lister(const std::filesystem::path& racine, bool dates) {
    std::vector<inventaire::AudioTrouve> audios;
    std::vector<inventaire::DossierSession> sessions;
    inventaire::parcourir_sessions(racine, racine, 0, audios, sessions);
    return dates ? activite::fichiers_avec_date(std::move(audios)).size() : audios.size();
}

void CleNom(benchmark::State& etat) {
    const std::string noms[] = {"Ma Chanson (démo) v2", "L'Œuvre_(démo).als", "kick 808.wav",
                                "Été -- 2024", "İstanbul Ærø"};
    for (auto _ : etat) {
        for (const auto& nom : noms) {
            benchmark::DoNotOptimize(texte::cle_nom(nom));
        }
    }
    etat.SetItemsProcessed(static_cast<std::int64_t>(etat.iterations() * std::size(noms)));
}
BENCHMARK(CleNom);

void ClasserDossier(benchmark::State& etat) {
    Temporaire tmp;
    for (int i = 0; i < 200; ++i) {
        std::ofstream(tmp / ("prise " + std::to_string(i) + (i % 2 ? ".wav" : ".txt"))) << "x";
    }
    for (auto _ : etat) {
        benchmark::DoNotOptimize(inventaire::classer_dossier(tmp.chemin()));
    }
}
BENCHMARK(ClasserDossier);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--generer") == 0) {
        banc::generer_arbre(argv[2]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--arbre") == 0) {
        std::printf("%zu\n", lister(argv[2], true));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--taille") == 0) {
        std::printf("%llu\n", static_cast<unsigned long long>(inventaire::taille_dossier(argv[2])));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--inventaire") == 0) {
        std::printf("%zu\n", lister(argv[2], false));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
