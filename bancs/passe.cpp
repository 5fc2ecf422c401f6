// A first mirror pass over a followed folder of many small files to the stand-in service against
// a shell loop that sends the same files one by one with `curl` through the same deposit routes
// ("/init", then the single request), in the same run; prints both times and their ratio. Then a
// second pass with nothing left to do against `find` over the same folder.
//
// Arguments: the service's site address and the mirrored folder (its project folders inside one
// root folder). VELK_CA must name the service's authority. Run through bancs/passe.sh, which
// starts the service and writes the files.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "mesures.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/passe.hpp"
#include "service_banc.hpp"
#include "socle/runtime.hpp"

namespace {

using velk::bancs::controle;
using velk::bancs::depuis;
using velk::bancs::executer;
using velk::bancs::Horloge;
namespace fs = std::filesystem;

// The loop a user would write: each file's fingerprint, its announcement, then its content.
constexpr const char* BOUCLE = R"boucle(set -eu
racine="$1"; site="$2"; projet="$3"; jeton="$4"; ca="$5"
find "$racine" -type f | while IFS= read -r f; do
  nom="$(basename "$f")"
  taille="$(stat -c %s "$f")"
  sha="$(sha256sum "$f" | cut -c1-64)"
  curl -s -f -o /dev/null --cacert "$ca" -H "Authorization: Bearer $jeton" \
    -H 'Content-Type: application/json' \
    -d "{\"nom\":\"$nom\",\"octets\":$taille,\"sha256\":\"$sha\",\"nature\":\"piste\"}" \
    "$site/api/depot/$projet/init"
  curl -s -f -o /dev/null --cacert "$ca" -H "Authorization: Bearer $jeton" \
    -H 'Content-Type: application/octet-stream' -H "x-nom-fichier: $nom" \
    -H 'x-enregistrer: 1' -H 'x-nature: piste' --data-binary "@$f" "$site/api/depot/$projet"
done
)boucle";

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage : %s SITE DOSSIER\n", argv[0]);
        return 2;
    }
    const std::string site = argv[1];
    const fs::path racine = argv[2];
    const fs::path dossier = racine.parent_path();
    try {
        velk::bancs::AppliBanc banc(site, dossier / "donnees");
        auto& appli = banc.appli;
        const auto compte = velk::bancs::compte_connecte(site, banc.coquille);
        const std::string org =
            controle(site, "activites",
                     {{"nom", "Banc"}, {"membres", {{{"utilisateur", compte["id"]}}}}})["id"];
        {
            std::ofstream suivis(dossier / "donnees" / "activites.json");
            suivis << nlohmann::json{{org, racine.string() + "/"}}.dump();
        }
        velk::miroir::EtatMiroir etat;
        etat.org = org;
        etat.racine = racine.string();
        etat.actif = true;
        velk::miroir::enregistrer_etat(appli, etat);

        std::uint64_t nombre = 0;
        std::uint64_t octets = 0;
        for (const auto& e : fs::recursive_directory_iterator(racine)) {
            if (e.is_regular_file()) {
                ++nombre;
                octets += e.file_size();
            }
        }

        velk::socle::Runtime::Options options;
        options.nom = "banc-passe";
        options.fils = 2;
        velk::socle::Runtime runtime(options);

        // The loop first, into a project of its own, so that the pass finds nothing it sent.
        const std::string projet =
            controle(site, "projets", {{"titre", "Boucle"}, {"org", org}})["id"];
        const std::string jeton =
            controle(site, "jetons", {{"utilisateur", compte["id"]}})["access_token"];
        const auto script = dossier / "boucle.sh";
        {
            std::ofstream s(script);
            s << BOUCLE;
        }
        const auto commande =
            fmt::format("bash '{}' '{}' '{}' '{}' '{}' '{}'", script.string(), racine.string(),
                        site, projet, jeton, std::getenv("VELK_CA"));
        auto debut = Horloge::now();
        if (std::system(commande.c_str()) != 0) {
            throw std::runtime_error("la boucle de curl a échoué");
        }
        const double t_boucle = depuis(debut);

        debut = Horloge::now();
        const auto r = executer(runtime, velk::miroir::passe(appli, org));
        const double t_passe = depuis(debut);
        if (!r) {
            throw std::runtime_error("passe : " + r.error());
        }
        const auto apres = velk::miroir::etat_de_l_activite(appli, org);
        if (!apres || apres->fichiers_faits != nombre || apres->echecs != 0) {
            throw std::runtime_error(fmt::format("passe : {} fichiers faits sur {}, {} échecs",
                                                 apres ? apres->fichiers_faits : 0, nombre,
                                                 apres ? apres->echecs : 0));
        }

        // Nothing left: the pass still counts the folder and reads the service's tree. The two
        // take turns, so that a burst of load on the machine falls on both; medians.
        std::vector<double> secondes;
        std::vector<double> finds;
        const std::vector<std::string> find{"find", racine.string(), "-type",
                                            "f",    "-printf",       "%p %s %T@\\n"};
        for (int tour = 0; tour < 7; ++tour) {
            velk::miroir::modifier_etat(appli, org,
                                        [](velk::miroir::EtatMiroir& e) { e.actif = true; });
            debut = Horloge::now();
            const auto seconde = executer(runtime, velk::miroir::passe(appli, org));
            secondes.push_back(depuis(debut));
            if (!seconde) {
                throw std::runtime_error("seconde passe : " + seconde.error());
            }
            finds.push_back(velk::bancs::duree_commande(find));
        }
        const double t_seconde = velk::bancs::mediane(secondes);
        const double t_find = velk::bancs::mediane(finds);

        const double mo = static_cast<double>(octets) / 1e6;
        std::printf("première passe de %llu fichiers, %.0f Mo : passe %.2f s, boucle de curl "
                    "%.2f s, rapport %.2f%s\n",
                    static_cast<unsigned long long>(nombre), mo, t_passe, t_boucle,
                    t_boucle / t_passe, t_boucle / t_passe >= 1.0 ? "" : " (sous l'objectif de 1)");
        std::printf("seconde passe, rien à faire : passe %.4f s, find %.4f s (médianes), rapport "
                    "%.2f (cible <= 2.00 : %s)\n",
                    t_seconde, t_find, t_seconde / t_find,
                    t_seconde / t_find <= 2.0 ? "atteinte" : "MANQUÉE");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "banc : %s\n", e.what());
        return 1;
    }
    return 0;
}
