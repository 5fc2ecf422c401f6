// Fingerprints: the whole-content SHA-256 of deposits and the quick fingerprint of the registry.
//   banc_empreinte --fichier PATH   prints the whole-content SHA-256 of PATH (used by empreinte.sh)
//   banc_empreinte [benchmark flags] in-process figures
#include "etat/empreinte.hpp"
#include "envois/depot.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

using namespace velk;

// A temporary folder of its own (the test support is not built with the release preset).
class Temporaire {
public:
    Temporaire() {
        // mkdtemp replaces the six X's inside this string's own buffer, hence a modifiable
        // std::string rather than a literal; the folder's real name is in modele only after the
        // call succeeds.
        std::string modele = (std::filesystem::temp_directory_path() / "velk-banc-XXXXXX").string();
        if (::mkdtemp(modele.data()) != nullptr) {
            chemin_ = modele;
        }
    }
    ~Temporaire() {
        // The error_code overload reports a failed removal through ec instead of throwing, which
        // inside a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(chemin_, ec);
    }
    // A copy would share the path, and whichever of the two died first would delete the folder
    // under the other.
    Temporaire(const Temporaire&) = delete;
    Temporaire& operator=(const Temporaire&) = delete;
    std::filesystem::path operator/(const std::string& nom) const { return chemin_ / nom; }
    const std::filesystem::path& chemin() const { return chemin_; }

private:
    std::filesystem::path chemin_;
};

void ecrire_fichier(const std::filesystem::path& chemin, std::size_t taille) {
    std::string contenu(taille, '\0');
    for (std::size_t i = 0; i < taille; ++i) {
        // The cast keeps the low byte: i = 1 gives 131, i = 2 gives 262 - 256 = 6. As 131 is odd,
        // the pattern runs through all 256 byte values before it repeats.
        contenu[i] = static_cast<char>(i * 131);
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a benchmark opens the file.
    std::ofstream(chemin, std::ios::binary) << contenu;
}

void EmpreinteFichierEntier(benchmark::State& etat) {
    Temporaire tmp;
    const auto taille = static_cast<std::size_t>(etat.range(0));
    ecrire_fichier(tmp / "f", taille);
    for (auto _ : etat) {
        benchmark::DoNotOptimize(depot::empreinte_fichier(tmp / "f"));
    }
    etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * taille));
}
// The arguments are file sizes in bytes, 1 MiB and 64 MiB, read back through range(0).
BENCHMARK(EmpreinteFichierEntier)->Arg(1 << 20)->Arg(64 << 20);

void EmpreinteRapideSansCache(benchmark::State& etat) {
    Temporaire tmp;
    ecrire_fichier(tmp / "f", 8 << 20);
    for (auto _ : etat) {
        // Built inside the loop so that no iteration finds an entry left by the one before; the
        // timing therefore includes making and destroying the cache.
        empreinte::Cache cache;
        benchmark::DoNotOptimize(empreinte::calculer(tmp / "f", 8 << 20, cache));
    }
}
BENCHMARK(EmpreinteRapideSansCache);

void EmpreinteRapideEnCache(benchmark::State& etat) {
    Temporaire tmp;
    ecrire_fichier(tmp / "f", 8 << 20);
    // Declared outside the loop, unlike in the benchmark above: only the first iteration starts
    // from an empty cache.
    empreinte::Cache cache;
    for (auto _ : etat) {
        benchmark::DoNotOptimize(empreinte::calculer(tmp / "f", 8 << 20, cache));
    }
}
BENCHMARK(EmpreinteRapideEnCache);

} // namespace

int main(int argc, char** argv) {
    // Tested before the benchmark library sees the arguments. Errors go to stderr, so stdout
    // carries nothing but the fingerprint for the calling script.
    if (argc == 3 && std::strcmp(argv[1], "--fichier") == 0) {
        const auto empreinte = velk::depot::empreinte_fichier(argv[2]);
        if (!empreinte) {
            std::fprintf(stderr, "%s\n", empreinte.error().c_str());
            return 1;
        }
        std::printf("%s\n", empreinte->c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
