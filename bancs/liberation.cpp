// The storage saver's check of one project against `sha256sum` of the same files in the same
// run: a project folder whose files the stand-in service holds as they are goes through
// `stockage::repasser_en_ligne` up to its move (the rename is refused, so the folder stays for the
// next round). The check is bound by hashing; prints both times and their ratio.
//
// Arguments: the service's site address and the project folder. VELK_CA must name the service's
// authority. Run through bancs/liberation.sh, which makes the files and starts the service.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bibliotheque/racine.hpp"
#include "bibliotheque/stockage_passe.hpp"
#include "envois/depot.hpp"
#include "etat/registre.hpp"
#include "service_banc.hpp"
#include "socle/runtime.hpp"

namespace {

using velk::bancs::controle;
using velk::bancs::depuis;
using velk::bancs::executer;
using velk::bancs::Horloge;
namespace fs = std::filesystem;

const std::error_code REFUS = std::make_error_code(std::errc::operation_not_permitted);

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage : %s SITE DOSSIER\n", argv[0]);
        return 2;
    }
    const std::string site = argv[1];
    const fs::path dossier = argv[2];
    try {
        // The data folder sits beside the home folder, outside the library.
        velk::bancs::AppliBanc banc(site,
                                    dossier.parent_path().parent_path().parent_path() / "donnees");
        auto& appli = banc.appli;
        const auto compte = velk::bancs::compte_connecte(site, banc.coquille);
        const std::string projet =
            controle(site, "projets", {{"titre", "Banc"}, {"org", compte["org"]}})["id"];

        // The service's rows are made from the files' own fingerprints, outside the timing.
        std::uint64_t octets = 0;
        std::size_t nombre = 0;
        for (const auto& entree : fs::directory_iterator(dossier)) {
            const auto empreinte = velk::depot::empreinte_fichier(entree.path());
            if (!empreinte) {
                throw std::runtime_error(empreinte.error());
            }
            const auto taille = entree.file_size();
            const auto lignes = controle(
                site, "lignes",
                {{"table", "files"},
                 {"lignes", {{{"project_id", projet}, {"name", entree.path().filename()}}}}});
            const std::string id = lignes[0]["id"];
            controle(site, "lignes",
                     {{"table", "file_versions"},
                      {"lignes",
                       {{{"file_id", id},
                         {"version_no", 1},
                         {"size_bytes", taille},
                         {"contenu_sha256", *empreinte}}}}});
            velk::registre::noter_fiche(appli, entree.path(),
                                        {id, projet, 1, "", taille, 0, "site"});
            octets += taille;
            ++nombre;
        }
        velk::registre::appliquer_en_attente(appli);
        velk::registre::lier_dossier(appli, dossier, projet);
        velk::bibliotheque::relier(appli, projet, dossier);
        velk::stockage::essai::Reglages seams;
        seams.renommer = [](const fs::path&, const fs::path&) { return REFUS; };
        velk::stockage::essai::regler(std::move(seams));

        velk::socle::Runtime::Options options;
        options.nom = "banc-liberation";
        options.fils = 2;
        velk::socle::Runtime runtime(options);
        double t_programme = 1e300;
        double t_sha = 1e300;
        for (int tour = 0; tour < 3; ++tour) {
            auto debut = Horloge::now();
            const auto issue = executer(
                runtime, velk::stockage::repasser_en_ligne(appli, projet, fs::path(dossier)));
            t_programme = std::min(t_programme, depuis(debut));
            // Only the refused rename may stop it: the check itself found every file identical.
            if (issue || issue.error() != REFUS.message()) {
                throw std::runtime_error("vérification : " + (issue ? "déplacé" : issue.error()));
            }
            debut = Horloge::now();
            const auto commande =
                fmt::format("cd '{}' && sha256sum -- * > /dev/null", dossier.string());
            if (std::system(commande.c_str()) != 0) {
                throw std::runtime_error("sha256sum a échoué");
            }
            t_sha = std::min(t_sha, depuis(debut));
        }
        std::printf("vérification d'un projet de %zu fichiers, %.0f Mo, identiques sur le site : "
                    "repasser_en_ligne %.2f s, sha256sum %.2f s, rapport %.2f (cible <= 1.00)\n",
                    nombre, static_cast<double>(octets) / 1e6, t_programme, t_sha,
                    t_programme / t_sha);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "banc : %s\n", e.what());
        return 1;
    }
    return 0;
}
