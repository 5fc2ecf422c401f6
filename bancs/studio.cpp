// A studio pass with nothing new over a large studio root, after a complete pass: every project
// folder registered, every file in the mirror journal with its size and time, the complete-pass
// flag set. Such a pass asks the service nothing about the artists: its cost is the walk of the
// artists' folders and one metadata read per file.
//
//   banc_studio --generer ROOT     makes the tree: 200 artists of 10 projects of 50 files each
//   banc_studio SITE ROOT DONNEES  prepares the state, then runs ${TOURS:-7} passes, each followed
//                                  by `find ROOT -type f -printf '%s %T@\n'`, and prints the
//                                  median times of both in seconds and the files (VELK_CA names
//                                  the service's authority)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/brancher.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "mesures.hpp"
#include "miroir/faits.hpp"
#include "service_banc.hpp"
#include "studio/fichiers_projet.hpp"
#include "studio/passage.hpp"
#include "studio/studio.hpp"

namespace {

namespace fs = std::filesystem;
using velk::bancs::depuis;
using velk::bancs::Horloge;

constexpr int ARTISTES = 200;
constexpr int PROJETS = 10;
constexpr int FICHIERS = 50;

void generer(const fs::path& racine) {
    for (int a = 0; a < ARTISTES; ++a) {
        for (int p = 0; p < PROJETS; ++p) {
            const auto projet = racine / fmt::format("Artiste {}", a) / fmt::format("Titre {}", p);
            fs::create_directories(projet / "Audio");
            for (int f = 0; f < FICHIERS; ++f) {
                const auto nom = f == 0   ? projet / fmt::format("Titre {}.als", p)
                                 : f < 40 ? projet / "Audio" / fmt::format("prise {}.wav", f)
                                          : projet / fmt::format("note {}.txt", f);
                const int fd = ::open(nom.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    (void)!::write(fd, "RIFF", 4);
                    ::close(fd);
                }
            }
        }
    }
}

std::string identifiant(int n) {
    return fmt::format("b0000000-0000-4000-8000-{:012}", n);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--generer") == 0) {
        generer(argv[2]);
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage : %s --generer RACINE | %s SITE RACINE DONNEES\n", argv[0],
                     argv[0]);
        return 2;
    }
    const std::string site = argv[1];
    const fs::path racine = argv[2];
    const fs::path donnees = argv[3];
    try {
        auto reglages = velk::bancs::AppliBanc::reglages_pour(site);
        velk::plateforme::essai::CoquilleEssai coquille;
        // The account's own activity stands for the studio.
        const auto compte = velk::bancs::compte_connecte(site, coquille);
        reglages.studio_org = compte["org"];
        velk::app::Appli appli(coquille, donnees, reglages);
        velk::main::brancher(appli);
        velk::plateforme::ReglagesFenetre fenetre;
        fenetre.etiquette = std::string(velk::acces::FENETRE_PRINCIPALE);
        (void)coquille.creer_fenetre(fenetre);
        (void)velk::registre::lire(appli);

        // The state a complete pass leaves.
        std::vector<velk::miroir::Fait> faits;
        int numero = 0;
        for (int a = 0; a < ARTISTES; ++a) {
            for (int p = 0; p < PROJETS; ++p) {
                const auto projet =
                    racine / fmt::format("Artiste {}", a) / fmt::format("Titre {}", p);
                velk::registre::lier_dossier(appli, projet, identifiant(++numero));
                const auto trouves =
                    velk::studio::fichiers_du_projet(velk::studio::dossiers_du_projet(projet));
                for (const auto& f : trouves.fichiers) {
                    const auto c = velk::studio::examiner_fichier(
                        f.chemin, velk::registre::Registre{}, velk::studio::IndexFaits{});
                    if (c) {
                        faits.push_back({velk::chemins::texte_de(f.chemin), c->taille, c->modifie,
                                         identifiant(1'000'000 + numero)});
                    }
                }
            }
        }
        velk::miroir::ecrire_faits(appli, faits);
        velk::studio::passage_complet_fait(appli).store(true);
        std::FILE* etat = std::fopen((donnees / "studio-artists.json").c_str(), "wb");
        const auto texte = fmt::format(R"({{"racine":"{}","actif":true}})", racine.string());
        std::fwrite(texte.data(), 1, texte.size(), etat);
        std::fclose(etat);

        // As the background run time: 2 threads, a blocking pool of 4.
        velk::socle::Runtime::Options options;
        options.nom = "banc-studio";
        options.fils = 2;
        options.fils_bloquants = 4;
        velk::socle::Runtime runtime(options);
        const char* tours_texte = std::getenv("TOURS");
        const int tours = tours_texte ? std::max(1, std::atoi(tours_texte)) : 7;
        const std::vector<std::string> find{"find", racine.string(), "-type",
                                            "f",    "-printf",       "%s %T@\n"};
        (void)velk::bancs::duree_commande(find); // warms the caches
        std::vector<double> passes;
        std::vector<double> finds;
        // The two take turns, so that a burst of load on the machine falls on both.
        for (int t = 0; t < tours; ++t) {
            const auto debut = Horloge::now();
            const auto issue = velk::bancs::executer(runtime, velk::studio::passage(appli));
            const double duree = depuis(debut);
            if (!issue) {
                std::fprintf(stderr, "passage : %s\n", issue.error().c_str());
                return 1;
            }
            passes.push_back(duree);
            finds.push_back(velk::bancs::duree_commande(find));
        }
        std::printf("%.6f %.6f %zu\n", velk::bancs::mediane(passes), velk::bancs::mediane(finds),
                    faits.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
