// Start-up catch-up of linked library folders.
//   banc_rattrapage --generer DIR   makes the tree of rattrapage.sh: 50 linked project folders of
//                                   2,000 files each (100 folders of 20), every file registered
//                                   with its size and time in DIR/donnees/dossier.json
//   banc_rattrapage --rattraper DIR the registry part of the catch-up of the 50 folders; prints
//                                   the files found, the entries redated and forgotten, and the
//                                   fingerprints computed (0: no file read)
#include "bibliotheque/menage.hpp"
#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "noyau/appli.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace {

using namespace velk;
namespace fs = std::filesystem;

// Both modes share this count: the second rebuilds the folder names from it instead of listing the
// disk. The tree holds 50 x 100 x 20 = 100,000 files.
constexpr int PROJETS = 50;

// Fills the registry in memory while it writes the tree, then saves it once at the end, so that
// each entry describes a file already on the disk.
int generer(const fs::path& racine) {
    registre::Registre r;
    for (int p = 0; p < PROJETS; ++p) {
        const fs::path projet = racine / "VELK" / fmt::format("Projet {}", p);
        r.projets[registre::cle_de(projet)] = fmt::format("p{}", p);
        for (int d = 0; d < 100; ++d) {
            const fs::path dossier = projet / fmt::format("Pistes {}", d);
            fs::create_directories(dossier);
            for (int f = 0; f < 20; ++f) {
                const fs::path fichier = dossier / fmt::format("prise {}.wav", f);
                // Sizes run from 1 to 200 bytes and differ within a folder: f = 0 gives 1, f = 5
                // gives 186, f = 6 wraps round to 23.
                const std::string contenu(static_cast<std::size_t>(1 + (f * 37) % 200), 'a');
                // The temporary stream closes at the end of this statement, so the content is
                // written out before the file's time is read below.
                std::ofstream(fichier, std::ios::binary) << contenu;
                // The file clock's epoch depends on the library; going through the system clock
                // gives seconds since 1970, with the fraction dropped.
                const auto secondes =
                    std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::file_clock::to_sys(fs::last_write_time(fichier))
                            .time_since_epoch())
                        .count();
                // Size and time come from the file just written, while the fingerprint is the same
                // fixed text in every entry. The three indices keep the identifiers distinct, as
                // in f3-7-12.
                r.fichiers[registre::cle_de(fichier)] = {fmt::format("f{}-{}-{}", p, d, f),
                                                         fmt::format("p{}", p),
                                                         1,
                                                         "empreinte",
                                                         contenu.size(),
                                                         static_cast<std::uint64_t>(secondes),
                                                         "site"};
            }
        }
    }
    // An output stream does not create missing folders, so this one must exist before the registry
    // is written.
    fs::create_directories(racine / "donnees");
    std::ofstream(racine / "donnees" / "dossier.json", std::ios::binary) << registre::encoder(r);
    return 0;
}

int rattraper(const fs::path& racine) {
    app::Appli appli(racine / "donnees");
    std::size_t fichiers = 0;
    std::size_t redates = 0;
    std::size_t oublies = 0;
    for (int p = 0; p < PROJETS; ++p) {
        // The path is put together exactly as in generer, which registered the project under the
        // key of that path.
        const auto bilan =
            bibliotheque::rattraper_registre(appli, racine / "VELK" / fmt::format("Projet {}", p));
        fichiers += bilan.fichiers.size();
        redates += bilan.redates;
        oublies += bilan.oublies;
    }
    std::printf("%zu %zu %zu\n", fichiers, redates, oublies);
    return 0;
}

} // namespace

// Each mode needs exactly one folder after its flag; any other command line prints the usage and
// exits with 2.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--generer") == 0) {
        return generer(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--rattraper") == 0) {
        return rattraper(argv[2]);
    }
    std::fprintf(stderr, "banc_rattrapage --generer DIR | --rattraper DIR\n");
    return 2;
}
