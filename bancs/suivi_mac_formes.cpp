// The disk follower's sort on six shapes of batch, each at a given number of paths, to see how its
// time grows with the batch.
//   banc_suivi_mac_formes FORME N DOSSIER   lays out the shape with N files under DOSSIER, then
//       prints the sort's wall time in seconds and the pairs, deletions, new and changed files
// Shapes: voisins (N new files beside N registered ones), renomme_meme_contenu (a folder of N
// registered files of one content renamed), au_dessus (N new files above a registered sub-folder
// of N files), renomme (a folder of N registered files of distinct contents renamed), supprimes
// (N registered files deleted), modifies (N registered files rewritten at another size).
#include "suivi/suivi_mac.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "noyau/appli.hpp"
#include "plateforme/entree_disque.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;

struct Monde {
    fs::path dossier;
    registre::Registre registre;
    std::vector<fs::path> lot;

    fs::path projet() const { return dossier / "racine" / "en cours" / "Projet"; }

    // A file on the disk with that content, registered as the registry would know it.
    void enregistrer(const fs::path& chemin, const std::string& contenu, std::size_t i) {
        poser(chemin, contenu);
        const auto etat = plateforme::examiner_entree(chemin);
        registre::Fiche f;
        f.fichier = fmt::format("f-{}", i);
        f.projet = "projet-banc";
        f.taille = etat->taille;
        f.modifie = etat->modifie;
        f.empreinte = empreinte::calculer(chemin, etat->taille).value_or("");
        registre.fichiers[chemin.string()] = std::move(f);
    }
    static void poser(const fs::path& chemin, const std::string& contenu) {
        fs::create_directories(chemin.parent_path());
        std::ofstream(chemin, std::ios::binary) << contenu;
    }
};

std::string contenu(std::size_t i) {
    return fmt::format("contenu du son {:08} ", i) +
           std::string(200, static_cast<char>('a' + i % 26));
}

bool preparer(Monde& m, const std::string& forme, std::size_t n) {
    const auto p = m.projet();
    if (forme == "voisins" || forme == "au_dessus") {
        const auto enregistres = forme == "voisins" ? p / "Sons" : p / "Sons" / "Anciens";
        for (std::size_t i = 0; i < n; ++i) {
            m.enregistrer(enregistres / fmt::format("enregistre-{:06}.wav", i), contenu(i), i);
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto chemin = p / "Sons" / fmt::format("nouveau-{:06}.wav", i);
            Monde::poser(chemin, contenu(n + i));
            m.lot.push_back(chemin);
        }
    } else if (forme == "renomme_meme_contenu" || forme == "renomme") {
        const bool meme = forme == "renomme_meme_contenu";
        for (std::size_t i = 0; i < n; ++i) {
            m.enregistrer(p / "ANCIEN" / fmt::format("son-{:06}.wav", i), contenu(meme ? 0 : i), i);
        }
        fs::rename(p / "ANCIEN", p / "NOUVEAU");
        m.lot = {p / "ANCIEN", p / "NOUVEAU"};
    } else if (forme == "supprimes" || forme == "modifies") {
        for (std::size_t i = 0; i < n; ++i) {
            const auto chemin = p / "Sons" / fmt::format("son-{:06}.wav", i);
            m.enregistrer(chemin, contenu(i), i);
            if (forme == "supprimes") {
                fs::remove(chemin);
            } else {
                Monde::poser(chemin, contenu(i) + "retouché");
            }
            m.lot.push_back(chemin);
        }
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage : banc_suivi_mac_formes FORME N DOSSIER\n");
        return 2;
    }
    Monde m;
    m.dossier = argv[3];
    const std::size_t n = std::strtoul(argv[2], nullptr, 10);
    m.registre.projets[m.projet().string()] = "projet-banc";
    // One registered file that stays, so that the followed folder is still known as the same.
    m.enregistrer(m.projet() / "Garde" / "garde.wav", "reste en place", n * 3);
    if (!preparer(m, argv[1], n)) {
        std::fprintf(stderr, "forme inconnue : %s\n", argv[1]);
        return 2;
    }
    fs::create_directories(m.dossier / "donnees");
    std::ofstream(m.dossier / "donnees" / "dossier.json", std::ios::binary)
        << registre::encoder(m.registre);

    app::Appli appli(m.dossier / "donnees");
    const auto debut = std::chrono::steady_clock::now();
    const auto tri =
        suivi_mac::trier_lot(appli, m.dossier / "racine", m.lot, socle::horloge::maintenant());
    const std::chrono::duration<double> duree = std::chrono::steady_clock::now() - debut;
    std::printf("%.6f %zu %zu %zu %zu\n", duree.count(), tri.paires.size(), tri.disparus.size(),
                tri.nouveaux.size(), tri.modifies.size());
    return 0;
}
