#pragma once
// What the benches against the stand-in service share: its control route, a task run to its end,
// elapsed time, and the program's application over the headless shell with an account of its own
// signed in as the site does it.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/brancher.hpp"
#include "etat/registre.hpp"
#include "interface/acces.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "plateforme/essai/coquille_essai.hpp"
#include "socle/runtime.hpp"

namespace velk::bancs {

using Horloge = std::chrono::steady_clock;

inline double depuis(Horloge::time_point debut) {
    return std::chrono::duration<double>(Horloge::now() - debut).count();
}

template <class T> T executer(socle::Runtime& runtime, boost::asio::awaitable<T> tache) {
    return boost::asio::co_spawn(runtime.executeur(), std::move(tache), boost::asio::use_future)
        .get();
}

// The service's control route, which the benchmarks use to set up accounts and files.
inline nlohmann::json controle(const std::string& site, const std::string& chemin,
                               const nlohmann::json& corps) {
    socle::http::Requete r;
    r.methode = "POST";
    r.adresse = site + "/_controle/" + chemin;
    r.entetes.ajouter("Content-Type", "application/json");
    r.corps = corps.dump();
    const auto reponse = main::client_http().envoyer_bloquant(std::move(r));
    if (!reponse || !reponse->reussie()) {
        throw std::runtime_error(fmt::format("contrôle {} : {}", chemin,
                                             reponse ? reponse->corps : reponse.error().message));
    }
    return nlohmann::json::parse(reponse->corps);
}

// A new account whose session cookies the shell's store holds; its control reply ({id, org}).
inline nlohmann::json compte_connecte(const std::string& site,
                                      plateforme::essai::CoquilleEssai& coquille) {
    const auto compte = controle(site, "utilisateurs",
                                 {{"email", "banc@velk.test"}, {"mot_de_passe", "banc-1234"}});
    const auto session = controle(site, "jetons", {{"utilisateur", compte["id"]}});
    for (const auto& c : session["cookies"]) {
        const std::string texte = c;
        plateforme::Cookie cookie;
        cookie.nom = texte.substr(0, texte.find('='));
        cookie.valeur = texte.substr(texte.find('=') + 1);
        cookie.domaine = "localhost";
        coquille.ajouter_cookie(cookie);
    }
    return compte;
}

// The program pointed at the service, its data in `donnees`, signed in as a new account that
// owns one project, `projet`.
struct ProgrammeBanc {
    ProgrammeBanc(const std::string& site, const std::filesystem::path& donnees,
                  const std::string& titre) {
        auto reglages = app::Reglages::depuis_construction();
        reglages.adresse_site = site;
        reglages.domaine_base = site.substr(site.find("localhost"));
        appli = std::make_unique<app::Appli>(coquille, donnees, reglages);
        main::brancher(*appli);
        plateforme::ReglagesFenetre fenetre;
        fenetre.etiquette = std::string(acces::FENETRE_PRINCIPALE);
        (void)coquille.creer_fenetre(fenetre);
        (void)registre::lire(*appli);

        compte = compte_connecte(site, coquille);
        projet = controle(site, "projets", {{"titre", titre}, {"org", compte["org"]}})["id"];
    }

    plateforme::essai::CoquilleEssai coquille;
    std::unique_ptr<app::Appli> appli; // after the shell, which outlives it
    nlohmann::json compte;
    std::string projet;
};

// The program pointed at the service, on the headless shell with its main window open, its
// data in `donnees`.
struct AppliBanc {
    AppliBanc(const std::string& site, const std::filesystem::path& donnees)
        : appli(coquille, donnees, reglages_pour(site)) {
        main::brancher(appli);
        plateforme::ReglagesFenetre fenetre;
        fenetre.etiquette = std::string(acces::FENETRE_PRINCIPALE);
        (void)coquille.creer_fenetre(fenetre);
        (void)registre::lire(appli);
    }
    static app::Reglages reglages_pour(const std::string& site) {
        auto reglages = app::Reglages::depuis_construction();
        reglages.adresse_site = site;
        reglages.domaine_base = site.substr(site.find("localhost"));
        return reglages;
    }
    plateforme::essai::CoquilleEssai coquille;
    app::Appli appli;
};

} // namespace velk::bancs
