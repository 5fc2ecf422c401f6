#pragma once
// The program pointed at the stand-in service, and the demo account signed in as the user does
// it: through the site's form, its cookies handed to the web view's store as the site set them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "interface/acces.hpp"
#include "outils_service.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::essais {

inline constexpr std::string_view COURRIEL_DEMO = "demo@velk.local";

// The program pointed at the stand-in, its main window open in the background.
inline std::unique_ptr<soutien::AppliEssai> appli_sur(const ServiceLocal& s) {
    soutien::OptionsAppliEssai options;
    options.reglages.adresse_site = s.site();
    options.reglages.domaine_base = fmt::format("localhost:{}", s.port());
    auto essai = std::make_unique<soutien::AppliEssai>(std::move(options));
    plateforme::ReglagesFenetre fenetre;
    fenetre.etiquette = std::string(acces::FENETRE_PRINCIPALE);
    fenetre.prendre_focus = false;
    EXPECT_TRUE(essai->coquille.creer_fenetre(fenetre));
    return essai;
}

// Signs the account in through the site's form (the password of accounts made by the control
// route by default).
inline void connecter(const ServiceLocal& s, soutien::AppliEssai& essai, std::string_view courriel,
                      std::string_view mot_de_passe = "secret-123") {
    const auto r = s.envoyer({"POST",
                              s.site("/login"),
                              {"Content-Type: application/x-www-form-urlencoded"},
                              "email=" + encoder(std::string(courriel)) +
                                  "&mot_de_passe=" + encoder(std::string(mot_de_passe)),
                              std::nullopt});
    ASSERT_EQ(r.statut, 303) << r.corps;
    ASSERT_FALSE(r.cookies().empty());
    for (const auto& [nom, valeur] : r.cookies()) {
        if (valeur.empty()) {
            continue; // a cookie the site clears, which a browser drops
        }
        plateforme::Cookie c;
        c.nom = nom;
        c.valeur = valeur;
        c.domaine = "localhost";
        c.securise = true;
        c.http_seulement = true;
        essai.coquille.ajouter_cookie(std::move(c));
    }
}

inline void connecter_demo(const ServiceLocal& s, soutien::AppliEssai& essai) {
    connecter(s, essai, COURRIEL_DEMO, "demo-velk");
}

// The demo account's project "Maquette été" and its activity; empty texts without it.
struct ProjetDemo {
    std::string org;
    std::string id;
};
inline ProjetDemo projet_demo(const ServiceLocal& s) {
    for (const auto& p : s.controle("GET", "lignes/projects")) {
        if (p["title"] == "Maquette été") {
            return {p["org_id"], p["id"]};
        }
    }
    return {};
}

// The demo account's activity (the one that holds its project "Maquette été"), "" without one.
inline std::string activite_demo(const ServiceLocal& s) {
    return projet_demo(s).org;
}

} // namespace velk::essais
