// The disk follower's sort on seven shapes of batch, each at a given number of paths, to see how
// its time grows with the batch.
//   banc_suivi_mac_formes preparer FORME N DOSSIER   lays out the shape with N files under
//       DOSSIER: the files, the registry, the mirror journal, the batch ("lot", one path a line)
//       and the result the sort must give ("attendu")
//   banc_suivi_mac_formes trier DOSSIER   sorts that batch once, prints the sort's wall time and
//       processor time in seconds and the pairs, deletions, new files, changed files and moves
//       taken back from the mirror; fails when that result is not the one expected
// Laying out once and sorting several times, each sort in a process of its own (the fingerprint
// cache cold, as a batch meets new files), lets a script take turns between sizes.
// Shapes: voisins (N new files beside N registered ones), renomme_meme_contenu (a folder of N
// registered files of one content renamed), au_dessus (N new files above a registered sub-folder
// of N files), renomme (a folder of N registered files of distinct contents renamed), supprimes
// (N registered files deleted), modifies (N registered files rewritten at another size),
// deja_montes (a folder of N registered files of one size and one time moved, each file already
// uploaded at its new place by the mirror as a new service file).
#include "suivi/suivi_mac.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "plateforme/entree_disque.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk;

// One time for every file of a shape that needs them all alike (a folder written in one go).
const auto UNE_SECONDE = fs::file_time_type::clock::now() - std::chrono::hours(24);

struct Monde {
    fs::path dossier;
    registre::Registre registre;
    std::vector<fs::path> lot;
    std::vector<miroir::Fait> faits;
    std::string attendu; // pairs, deletions, new, changed, taken back

    fs::path projet() const { return dossier / "racine" / "en cours" / "Projet"; }

    // A file on the disk with that content, registered as the registry would know it.
    void enregistrer(const fs::path& chemin, const std::string& contenu, std::size_t i,
                     bool meme_seconde = false) {
        poser(chemin, contenu);
        if (meme_seconde) {
            fs::last_write_time(chemin, UNE_SECONDE);
        }
        const auto etat = plateforme::examiner_entree(chemin);
        registre::Fiche f;
        f.fichier = fmt::format("f-{}", i);
        f.projet = "projet-banc";
        f.version = 1;
        f.origine = "poste";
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

std::string resultat(std::size_t paires, std::size_t disparus, std::size_t nouveaux,
                     std::size_t modifies, std::size_t reprises) {
    return fmt::format("{} {} {} {} {}", paires, disparus, nouveaux, modifies, reprises);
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
        m.attendu = resultat(0, 0, n, 0, 0);
    } else if (forme == "renomme_meme_contenu" || forme == "renomme") {
        const bool meme = forme == "renomme_meme_contenu";
        for (std::size_t i = 0; i < n; ++i) {
            m.enregistrer(p / "ANCIEN" / fmt::format("son-{:06}.wav", i), contenu(meme ? 0 : i), i);
        }
        fs::rename(p / "ANCIEN", p / "NOUVEAU");
        m.lot = {p / "ANCIEN", p / "NOUVEAU"};
        m.attendu = resultat(n, 0, 0, 0, 0);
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
        m.attendu = forme == "supprimes" ? resultat(0, n, 0, 0, 0) : resultat(0, 0, 0, n, 0);
    } else if (forme == "deja_montes") {
        for (std::size_t i = 0; i < n; ++i) {
            m.enregistrer(p / "ANCIEN" / fmt::format("son-{:06}.wav", i), contenu(i), i, true);
        }
        fs::rename(p / "ANCIEN", p / "NOUVEAU");
        for (std::size_t i = 0; i < n; ++i) {
            const auto chemin = p / "NOUVEAU" / fmt::format("son-{:06}.wav", i);
            const auto etat = plateforme::examiner_entree(chemin);
            m.faits.push_back(
                {chemin.string(), etat->taille, etat->modifie, fmt::format("m-{}", i)});
        }
        m.lot = {p / "ANCIEN", p / "NOUVEAU"};
        m.attendu = resultat(0, 0, 0, 0, n);
    } else {
        return false;
    }
    return true;
}

int preparer_monde(const std::string& forme, std::size_t n, const fs::path& dossier) {
    Monde m;
    m.dossier = dossier;
    m.registre.projets[m.projet().string()] = "projet-banc";
    // One registered file that stays, so that the followed folder is still known as the same.
    m.enregistrer(m.projet() / "Garde" / "garde.wav", "reste en place", n * 3);
    if (!preparer(m, forme, n)) {
        std::fprintf(stderr, "forme inconnue : %s\n", forme.c_str());
        return 2;
    }
    fs::create_directories(m.dossier / "donnees");
    std::ofstream(m.dossier / "donnees" / "dossier.json", std::ios::binary)
        << registre::encoder(m.registre);
    if (!m.faits.empty()) {
        app::Appli appli(m.dossier / "donnees");
        miroir::ecrire_faits(appli, m.faits);
    }
    std::ofstream lot(m.dossier / "lot", std::ios::binary);
    for (const auto& chemin : m.lot) {
        lot << chemin.native() << '\n';
    }
    std::ofstream(m.dossier / "attendu", std::ios::binary) << m.attendu;
    return 0;
}

int trier(const fs::path& dossier) {
    std::vector<fs::path> lot;
    std::ifstream lecture(dossier / "lot", std::ios::binary);
    for (std::string ligne; std::getline(lecture, ligne);) {
        lot.emplace_back(ligne);
    }
    std::string attendu;
    std::getline(std::ifstream(dossier / "attendu", std::ios::binary), attendu);

    app::Appli appli(dossier / "donnees");
    const auto debut = std::chrono::steady_clock::now();
    const std::clock_t debut_processeur = std::clock();
    const auto tri =
        suivi_mac::trier_lot(appli, dossier / "racine", lot, socle::horloge::maintenant());
    const std::chrono::duration<double> duree = std::chrono::steady_clock::now() - debut;
    // The processor time too: on a loaded machine the wall time also counts the waits for a core.
    const double processeur = static_cast<double>(std::clock() - debut_processeur) / CLOCKS_PER_SEC;
    const auto obtenu = resultat(tri.paires.size(), tri.disparus.size(), tri.nouveaux.size(),
                                 tri.modifies.size(), tri.reprises.size());
    std::printf("%.6f %.6f %s\n", duree.count(), processeur, obtenu.c_str());
    if (obtenu != attendu) {
        std::fprintf(stderr, "tri inattendu : %s au lieu de %s\n", obtenu.c_str(), attendu.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "preparer") {
        return preparer_monde(args[1], std::strtoul(args[2].c_str(), nullptr, 10), args[3]);
    }
    if (args.size() == 2 && args[0] == "trier") {
        return trier(args[1]);
    }
    std::fprintf(stderr, "usage : banc_suivi_mac_formes preparer FORME N DOSSIER\n"
                         "        banc_suivi_mac_formes trier DOSSIER\n");
    return 2;
}
