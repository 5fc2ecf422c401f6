// The local side of an activity tree: the walk of the followed folder, the metadata of each
// sound and the per-file states, with every file already known to the registry.
//   banc_arbre --generer DIR   makes 1,000 project folders of 20 sounds each (20,000 files)
//   banc_arbre --arbre DIR     the registry and the service's lists made first, untimed; then
//                              the local side, best of five: seconds, files read, lines linked
//                              (used by arbre.sh)
#include "activites/arbre.hpp"
#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/registre.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace velk;
namespace fs = std::filesystem;

constexpr int DOSSIERS = 1000;
constexpr int SONS = 20;

void generer(const fs::path& racine) {
    for (int d = 0; d < DOSSIERS; ++d) {
        const auto dossier = racine / ("Projet " + std::to_string(d));
        fs::create_directories(dossier);
        for (int f = 0; f < SONS; ++f) {
            const auto nom = dossier / ("prise " + std::to_string(f) + ".wav");
            const int fd = ::open(nom.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                (void)!::write(fd, "RIFF", 4);
                ::close(fd);
            }
        }
    }
}

struct Donnees {
    registre::Registre registre;
    std::unordered_map<std::string, std::vector<activite::FichierSite>> site; // by project
};

// What a first tree would have taught the registry, and what the service would answer.
Donnees preparer(const fs::path& racine) {
    Donnees d;
    int n = 0;
    for (const auto& projet : inventaire::lister_dossiers(racine)) {
        std::string id = "p";
        id += std::to_string(n++);
        d.registre.projets.emplace(registre::cle_de(projet.chemin), id);
        auto& fichiers = d.site[id];
        for (const auto& local : activite::fichiers_locaux(projet.chemin)) {
            const std::string fichier = id + "-" + local.nom;
            d.registre.fichiers.emplace(
                registre::cle_de(local.chemin),
                registre::Fiche{fichier, id, 1, "e", local.taille, local.modifie, "poste"});
            fichiers.push_back({fichier, local.nom, local.sous_dossier, "e", local.taille, 1});
        }
    }
    return d;
}

// The tree's local steps, folder after folder; the number of lines linked to a service file.
std::size_t cote_local(const fs::path& racine, const Donnees& d) {
    const auto postee = [](std::string_view) { return false; };
    std::size_t lies = 0;
    for (const auto& projet : inventaire::lister_dossiers(racine)) {
        const auto it = d.registre.projets.find(registre::cle_de(projet.chemin));
        if (it == d.registre.projets.end()) {
            continue;
        }
        const auto locaux = activite::fichiers_locaux(projet.chemin);
        const auto etats =
            activite::etats_des_fichiers(it->second, locaux, d.site.at(it->second),
                                         d.registre.fichiers, activite::empreinte_locale, postee);
        const auto comptes = activite::compter_par_etat(etats.lignes);
        if (const auto e = comptes.find("envoye"); e != comptes.end()) {
            lies += e->second;
        }
    }
    return lies;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--generer") == 0) {
        generer(argv[2]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--arbre") == 0) {
        const fs::path racine = argv[2];
        const Donnees d = preparer(racine);
        double meilleur = 0;
        std::size_t lies = 0;
        const auto lus_avant = activite::empreintes_lues();
        for (int tour = 0; tour < 5; ++tour) {
            const auto debut = std::chrono::steady_clock::now();
            lies = cote_local(racine, d);
            const std::chrono::duration<double> t = std::chrono::steady_clock::now() - debut;
            if (tour == 0 || t.count() < meilleur) {
                meilleur = t.count();
            }
        }
        std::printf("%.6f %llu %zu %zu\n", meilleur,
                    static_cast<unsigned long long>(activite::empreintes_lues() - lus_avant), lies,
                    d.registre.fichiers.size());
        return 0;
    }
    std::fprintf(stderr, "usage: banc_arbre --generer DIR | --arbre DIR\n");
    return 2;
}
