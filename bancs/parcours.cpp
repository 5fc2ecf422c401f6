// Walk of a mirrored root.
//   banc_parcours --generer DIR   makes the tree of parcours.sh (100,000 files in 5,000 folders,
//                                 each song folder a project holding its set)
//   banc_parcours --parcours DIR  walks DIR as a mirror pass does; prints the files found in
//                                 projects and the loose ones
//   banc_parcours [benchmark flags] in-process figures
#include "miroir/parcours.hpp"
#include "miroir/journal_live.hpp"
#include "miroir/raisons.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "arbre_banc.hpp"

namespace {

using namespace velk;

void CompterErreur(benchmark::State& etat) {
    miroir::ErreursDeSuite erreurs;
    const std::string textes[] = {
        "Refusé par le site (503). Le stockage est occupé, nouvel essai dans 30 s.",
        "Lecture impossible : Input/output error (os error 5)"};
    std::size_t i = 0;
    for (auto _ : etat) {
        miroir::compter_erreur(erreurs, textes[i++ % 2]);
        benchmark::DoNotOptimize(erreurs.nombre);
    }
}
BENCHMARK(CompterErreur);

void LigneLogLive(benchmark::State& etat) {
    const std::string ligne =
        "2024-03-05T14:07:09.123456: info: Loading document \"/home/x/Musique/Set.als\"";
    for (auto _ : etat) {
        benchmark::DoNotOptimize(miroir::ligne_log_live(ligne));
    }
}
BENCHMARK(LigneLogLive);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--generer") == 0) {
        banc::generer_arbre(argv[2], true);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--parcours") == 0) {
        const auto parcours = miroir::parcourir(argv[2], {}, {});
        std::printf("%zu %zu\n", parcours.fichiers.size(), parcours.hors_projet.size());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
