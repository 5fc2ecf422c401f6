// The program left idle without a window, as `velk-bureau --sans-fenetre` runs it, signed in.
//   banc_repos --demarrer DIR --cookies FICHIER
//       runs the program's entry on the headless shell over DIR/donnees, with HOME, the XDG
//       folders and the runtime folder under DIR (nothing reaches the user's own), the service
//       at the address and authority of VELK_ADRESSE_SITE, VELK_DOMAINE_BASE and VELK_CA; the
//       web view's cookie store holds the cookies of FICHIER (one "name=value" a line, as the
//       site's sign-in form set them). Writes "prêt" on its output once the set-up hook has
//       returned, then runs until it is asked to end (SIGTERM), as the program does.
// The program loads its desktop shell only to open windows, so this headless run maps none of the
// shell's libraries, as the program's own does not.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/entree.hpp"
#include "app/entree_plateforme.hpp"
#include "app/preparer.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/coquille_essai.hpp"

namespace {

using namespace velk;
namespace fs = std::filesystem;

std::vector<plateforme::Cookie> lire_cookies(const fs::path& fichier) {
    std::vector<plateforme::Cookie> cookies;
    std::ifstream flux(fichier);
    std::string ligne;
    while (std::getline(flux, ligne)) {
        const auto egal = ligne.find('=');
        if (egal == std::string::npos || egal == 0 || egal + 1 == ligne.size()) {
            continue; // a cookie the site clears, which a browser drops
        }
        plateforme::Cookie c;
        c.nom = ligne.substr(0, egal);
        c.valeur = ligne.substr(egal + 1);
        c.domaine = "localhost";
        c.securise = true;
        c.http_seulement = true;
        cookies.push_back(std::move(c));
    }
    return cookies;
}

int demarrer(const fs::path& racine, const fs::path& fichier_cookies) {
    const auto cookies = lire_cookies(fichier_cookies);
    if (cookies.empty()) {
        std::fprintf(stderr, "banc_repos : aucun cookie dans %s\n", fichier_cookies.c_str());
        return 2;
    }
    const fs::path maison = racine / "maison";
    const fs::path execution = racine / "execution";
    fs::create_directories(maison);
    fs::create_directories(execution);
    ::chmod(execution.c_str(), 0700);
    ::setenv("HOME", maison.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (maison / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (maison / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (maison / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (maison / ".local/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", execution.c_str(), 1);
    ::unsetenv("VELK_STUDIO_ORG");

    const auto reglages = app::Reglages::depuis_construction();
    auto plateforme = main::plateforme_linux(reglages, {}, true);
    plateforme.dossier_donnees = racine / "donnees";
    plateforme.creer_coquille = main::fabrique_sans_fenetre(plateforme.dossier_donnees);
    plateforme.preparer = [&cookies](app::Appli& appli) -> Resultat<void> {
        if (auto* essai = dynamic_cast<plateforme::essai::CoquilleEssai*>(&appli.coquille())) {
            for (const auto& c : cookies) {
                essai->ajouter_cookie(c);
            }
        }
        auto pret = main::preparer(appli);
        if (pret) {
            std::printf("prêt\n");
            std::fflush(stdout);
        }
        return pret;
    };
    const int code =
        main::executer({"velk-bureau", "--sans-fenetre"}, std::move(plateforme), reglages);
    std::fflush(nullptr);
    // As the program's entry: the tasks and threads still running hold the application.
    std::_Exit(code);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--demarrer") == 0 &&
        std::strcmp(argv[3], "--cookies") == 0) {
        return demarrer(argv[2], argv[4]);
    }
    std::fprintf(stderr, "banc_repos --demarrer DIR --cookies FICHIER\n");
    return 2;
}
