// The mirror journal at full size, one step per process so that each one's peak memory is its own
// (used by journaux.sh):
//   banc_journaux ecrire FICHIER N [LONGUEUR] [--repetes]
//       writes N records whose paths are about LONGUEUR bytes long (default 60); with --repetes,
//       every second line repeats an earlier one exactly
//   banc_journaux charger DOSSIER
//       loads DOSSIER/miroir-faits.jsonl through the program's cache and indexes the latest
//       record of each path; prints "secondes records chemins"
//   banc_journaux compacter FICHIER
//       compacts the file in place; prints "secondes octets_avant octets_apres pic_kio"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"

#include "mesures.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

using namespace velk;
namespace fs = std::filesystem;

double secondes_depuis(std::chrono::steady_clock::time_point debut) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
}

miroir::Fait fait_numero(std::uint64_t i, std::size_t longueur) {
    std::string chemin = "/home/moi/Musique/En cours/Projet " + std::to_string(i % 997) +
                         "/Samples/prise-" + std::to_string(i);
    if (chemin.size() < longueur) {
        chemin.insert(chemin.rfind('/'), std::string(longueur - chemin.size(), 'p'));
    }
    chemin += ".wav";
    return {chemin, 1'000'000 + i * 37, 1'700'000'000 + i,
            "3f2b8c1e-5d4a-4e2f-9a7b-" + std::to_string(100'000'000'000 + i)};
}

int ecrire(const fs::path& fichier, std::uint64_t nombre, std::size_t longueur, bool repetes) {
    std::ofstream sortie(fichier, std::ios::binary | std::ios::trunc);
    std::mt19937_64 hasard(42);
    std::uint64_t distincts = 0;
    for (std::uint64_t n = 0; n < nombre; ++n) {
        if (repetes && n % 2 == 1) {
            sortie << miroir::ligne_fait(fait_numero(hasard() % distincts, longueur));
        } else {
            sortie << miroir::ligne_fait(fait_numero(distincts++, longueur));
        }
    }
    return sortie ? 0 : 1;
}

int charger(const fs::path& dossier) {
    app::Appli appli(dossier);
    const auto debut = std::chrono::steady_clock::now();
    const miroir::ListeFaits faits = miroir::lire_faits(appli);
    std::unordered_map<std::string_view, const miroir::Fait*> derniers;
    derniers.reserve(faits->size());
    for (const miroir::Fait& fait : *faits) {
        derniers.insert_or_assign(fait.chemin, &fait);
    }
    const double duree = secondes_depuis(debut);
    std::printf("%.6f %zu %zu\n", duree, faits->size(), derniers.size());
    return 0;
}

int compacter(const fs::path& fichier) {
    const auto avant = fs::file_size(fichier);
    const auto debut = std::chrono::steady_clock::now();
    const auto laisse = miroir::compacter_faits(fichier);
    const double duree = secondes_depuis(debut);
    if (!laisse) {
        std::fprintf(stderr, "compaction abandonnée\n");
        return 1;
    }
    std::printf("%.6f %ju %ju %ld\n", duree, static_cast<std::uintmax_t>(avant),
                static_cast<std::uintmax_t>(fs::file_size(fichier)), bancs::pic_memoire_kio());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "ecrire" && argc >= 4) {
        const std::size_t longueur =
            argc >= 5 && argv[4][0] != '-' ? std::strtoull(argv[4], nullptr, 10) : 60;
        const bool repetes = std::string_view(argv[argc - 1]) == "--repetes";
        return ecrire(argv[2], std::strtoull(argv[3], nullptr, 10), longueur, repetes);
    }
    if (mode == "charger" && argc == 3) {
        return charger(argv[2]);
    }
    if (mode == "compacter" && argc == 3) {
        return compacter(argv[2]);
    }
    std::fprintf(stderr, "usage : banc_journaux ecrire FICHIER N [LONGUEUR] [--repetes] | "
                         "charger DOSSIER | compacter FICHIER\n");
    return 2;
}
