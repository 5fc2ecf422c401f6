// Sorting the batch of a folder moved inside a followed folder.
//   banc_suivi_mac --preparer DOSSIER   a followed folder whose project holds 20,000 files of
//       64 KiB in "ANCIEN", a registry of 100,000 files that knows them there, then "ANCIEN"
//       renamed "NOUVEAU" on the disk
//   banc_suivi_mac --trier DOSSIER      sorts the batch of that move (the two folders' paths) and
//       prints the pairs, the deletions and the new files found
#include "suivi/suivi_mac.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "noyau/appli.hpp"
#include "plateforme/entree_disque.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;

constexpr std::size_t FICHIERS_DEPLACES = 20'000;
constexpr std::size_t FICHIERS_REGISTRE = 100'000;
constexpr std::size_t TAILLE = 64 * 1024;

fs::path projet(const fs::path& dossier) {
    return dossier / "racine" / "en cours" / "Projet";
}

int preparer(const fs::path& dossier) {
    fs::create_directories(dossier / "donnees");
    const auto ancien = projet(dossier) / "ANCIEN";
    registre::Registre r;
    r.projets[projet(dossier).string()] = "projet-banc";
    std::string contenu(TAILLE, '\0');
    for (std::size_t i = 0; i < FICHIERS_DEPLACES; ++i) {
        // 200 folders of 100 files, each file of its own content.
        const auto chemin =
            ancien / fmt::format("d{:03}", i / 100) / fmt::format("son-{:05}.wav", i);
        if (i % 100 == 0) {
            fs::create_directories(chemin.parent_path());
        }
        for (std::size_t j = 0; j < TAILLE; j += 8) {
            std::memcpy(contenu.data() + j, &i, sizeof i);
        }
        std::memcpy(contenu.data() + 8, &i, sizeof i);
        contenu[TAILLE - 1] = static_cast<char>(i * 7);
        std::ofstream(chemin, std::ios::binary) << contenu;
        const auto etat = plateforme::examiner_entree(chemin);
        registre::Fiche f;
        f.fichier = fmt::format("f-{}", i);
        f.projet = "projet-banc";
        f.taille = etat->taille;
        f.modifie = etat->modifie;
        f.empreinte = empreinte::calculer(chemin, etat->taille).value_or("");
        r.fichiers[chemin.string()] = std::move(f);
    }
    // The rest of the registry: other projects of the folder, on no disk.
    for (std::size_t i = FICHIERS_DEPLACES; i < FICHIERS_REGISTRE; ++i) {
        const auto p = dossier / "racine" / "en cours" / fmt::format("Autre {:04}", i / 50);
        r.projets[p.string()] = fmt::format("p-{}", i / 50);
        registre::Fiche f;
        f.fichier = fmt::format("f-{}", i);
        f.projet = fmt::format("p-{}", i / 50);
        f.taille = TAILLE;
        f.modifie = 1'700'000'000;
        f.empreinte = fmt::format("{:064x}", i);
        r.fichiers[(p / fmt::format("piste-{:03}.wav", i % 50)).string()] = std::move(f);
    }
    std::ofstream(dossier / "donnees" / "dossier.json", std::ios::binary) << registre::encoder(r);
    fs::rename(ancien, projet(dossier) / "NOUVEAU");
    return 0;
}

int trier(const fs::path& dossier) {
    app::Appli appli(dossier / "donnees");
    const std::vector<fs::path> lot{projet(dossier) / "ANCIEN", projet(dossier) / "NOUVEAU"};
    const auto tri =
        suivi_mac::trier_lot(appli, dossier / "racine", lot, socle::horloge::maintenant());
    std::printf("%zu %zu %zu\n", tri.paires.size(), tri.disparus.size(), tri.nouveaux.size());
    return tri.paires.size() == FICHIERS_DEPLACES ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--preparer") == 0) {
        return preparer(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--trier") == 0) {
        return trier(argv[2]);
    }
    std::fprintf(stderr, "usage : banc_suivi_mac --preparer|--trier DOSSIER\n");
    return 2;
}
