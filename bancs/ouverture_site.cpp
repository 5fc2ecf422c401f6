// The site's opening request against the floor of what it must do, in the same run: a project
// already here (its folder linked, 2,000 files, two Live sets, the star on one of them) opened
// through the bridge against the stand-in service, from the request to the start of the
// installed program (a stub that leaves a mark); then the same three service requests (star,
// title, lock) by one curl run and a direct start of the stub on the set. Prints the best of
// each and their ratio.
//
// Arguments: the service's site address and a work folder. VELK_CA must name the service's
// authority. Run through bancs/ouverture-site.sh, which starts the service.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/entree_pont.hpp"
#include "bibliotheque/racine.hpp"
#include "etat/registre.hpp"
#include "noyau/client_http.hpp"
#include "ouvrir/verrou.hpp"
#include "plateforme/processus.hpp"
#include "plateforme/remplacements.hpp"
#include "service_banc.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using velk::bancs::controle;
using velk::bancs::depuis;
using velk::bancs::Horloge;

void ecrire(const fs::path& chemin, std::string_view contenu) {
    fs::create_directories(chemin.parent_path());
    std::ofstream(chemin, std::ios::binary) << contenu;
}

// Waits for the stub's mark, then takes it away for the next run.
bool attendre_marque(const fs::path& marque) {
    const auto limite = Horloge::now() + std::chrono::seconds(30);
    std::error_code e;
    while (!fs::exists(marque, e)) {
        if (Horloge::now() > limite) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    fs::remove(marque, e);
    return true;
}

std::string cle_anon(const std::string& site) {
    velk::socle::http::Requete r;
    r.adresse = site + "/api/config-bureau";
    const auto reponse = velk::main::client_http().envoyer_bloquant(std::move(r));
    if (!reponse || !reponse->reussie()) {
        throw std::runtime_error("config-bureau");
    }
    return json::parse(reponse->corps)["anonKey"];
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage : banc_ouverture_site SITE DOSSIER\n");
        return 2;
    }
    const std::string site = argv[1];
    const fs::path travail = argv[2];
    const int tours = std::getenv("TOURS") ? std::atoi(std::getenv("TOURS")) : 10;
    const int nombre = std::getenv("NOMBRE") ? std::atoi(std::getenv("NOMBRE")) : 2000;

    // The installed program: a stub in ~/opt that leaves a mark beside the session it is given.
    const auto maison = travail / "maison";
    setenv("HOME", maison.c_str(), 1);
    setenv("XDG_DATA_HOME", (maison / ".local/share").c_str(), 1);
    const auto stub = maison / "opt/Ableton Live 12 Suite/Ableton Live 12 Suite";
    ecrire(stub, "#!/bin/sh\n: > \"$1.lance\"\n");
    fs::permissions(stub, fs::perms::owner_all);
    velk::plateforme::Remplacements remplacements;
    remplacements.application_pour_extension = [](std::string_view) {
        return std::optional<fs::path>{};
    };
    velk::plateforme::PoseRemplacements pose(remplacements);

    velk::bancs::ProgrammeBanc programme(site, travail / "donnees", "Banc ouverture");
    auto& appli = *programme.appli;
    const std::string projet = programme.projet;
    // No default application for sets here: the opening starts the program itself.
    programme.coquille.echouer("ouvrir_chemin", "aucune application", -1);

    // The project: its starred set on the service, and its copy here.
    const std::string etoile =
        controle(site, "fichiers",
                 {{"projet", projet}, {"nom", "Banc ouverture.als"}, {"contenu", "set"}})["fileId"];
    controle(site, "lignes",
             {{"table", "sessions_en_etoile"},
              {"lignes", {{{"cle", projet}, {"sorte", "projet"}, {"file_id", etoile}}}}});
    const auto dossier = maison / "VELK/Banc/Banc ouverture";
    const auto set = dossier / "Banc ouverture.als";
    ecrire(set, "set");
    ecrire(dossier / "Banc ouverture alt.als", "set");
    for (int i = 0; i < nombre; ++i) {
        ecrire(dossier / fmt::format("Pistes/{:02}/Piste {:04}.wav", i / 100, i), "RIFF");
    }
    velk::registre::lier_dossier(appli, dossier, projet);
    velk::registre::noter_fichier(appli, set, etoile, projet, 1, "", 3, 0, "site");
    velk::registre::appliquer_en_attente(appli);
    velk::bibliotheque::relier(appli, projet, dossier);
    programme.coquille.sur_schema(
        "velk-bureau", [&](velk::plateforme::RequeteSchema r, velk::plateforme::Repondeur rep) {
            velk::main::sur_requete_pont(appli, std::move(r), std::move(rep));
        });

    const auto marque = fs::path(set.string() + ".lance");
    double programme_s = 1e9;
    for (int t = 0; t < tours; ++t) {
        velk::plateforme::RequeteSchema r;
        r.methode = "POST";
        r.adresse = "velk-bureau://localhost/ouvrir-projet/" + projet;
        r.entetes.push_back({"Origin", site});
        r.corps = R"({"logiciel": "Ableton Live"})";
        r.fenetre = "principale";
        const auto debut = Horloge::now();
        auto reponse = programme.coquille.injecter_requete(std::move(r));
        if (!attendre_marque(marque)) {
            std::fprintf(stderr, "le programme n'a pas été lancé\n");
            return 1;
        }
        programme_s = std::min(programme_s, depuis(debut));
        const auto rendue = reponse.get();
        if (!rendue || rendue->statut != 200) {
            std::fprintf(stderr, "ouverture refusée : %s\n", rendue ? rendue->corps.c_str() : "");
            return 1;
        }
    }

    // The floor: the three requests by one curl run, then the stub started on the set.
    const std::string jeton =
        controle(site, "jetons", {{"utilisateur", programme.compte["id"]}})["access_token"];
    // The lock asked as this computer asks it, so that the service answers as it did the program.
    const auto corps_verrou =
        json{{"appareil", velk::verrou::nom_du_poste()}, {"logiciel", "Ableton Live"}}.dump();
    if (corps_verrou.find('\'') != std::string::npos) {
        std::fprintf(stderr, "nom de poste inattendu\n");
        return 1;
    }
    const auto rest = "https://velklocal.localhost" + site.substr(site.rfind(':')) + "/rest/v1";
    const auto commande = fmt::format(
        "curl -sS -f -o /dev/null --cacert '{ca}' -H 'apikey: {cle}' -H 'Authorization: Bearer "
        "{jeton}' '{rest}/sessions_en_etoile?select=file_id&cle=eq.{p}&sorte=eq.projet' --next "
        "-s -f -o /dev/null --cacert '{ca}' -H 'apikey: {cle}' -H 'Authorization: Bearer {jeton}' "
        "'{rest}/projects?select=title&id=eq.{p}' --next -s -f -o /dev/null --cacert '{ca}' -H "
        "'Authorization: Bearer {jeton}' -H 'Content-Type: application/json' -d "
        "'{corps}' '{site}/api/lock/{p}'",
        fmt::arg("ca", std::getenv("VELK_CA")), fmt::arg("cle", cle_anon(site)),
        fmt::arg("jeton", jeton), fmt::arg("rest", rest), fmt::arg("p", projet),
        fmt::arg("site", site), fmt::arg("corps", corps_verrou));
    double plancher_s = 1e9;
    for (int t = 0; t < tours; ++t) {
        const auto debut = Horloge::now();
        if (std::system(commande.c_str()) != 0) {
            std::fprintf(stderr, "curl a échoué : %s\n", commande.c_str());
            return 1;
        }
        if (!velk::plateforme::lancer_programme(stub.string(), {set.string()}) ||
            !attendre_marque(marque)) {
            std::fprintf(stderr, "le programme n'a pas été lancé\n");
            return 1;
        }
        plancher_s = std::min(plancher_s, depuis(debut));
    }
    std::printf("plancher (curl : étoile, titre, verrou ; puis le programme lancé) : %.1f ms\n",
                plancher_s * 1e3);
    std::printf(
        "ouverture par le pont (%d fichiers, deux sets, une étoile) : %.1f ms, rapport %.2f "
        "(cible <= 1.5)\n",
        nombre, programme_s * 1e3, programme_s / plancher_s);
    return 0;
}
