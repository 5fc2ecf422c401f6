#pragma once
// The panel as the commands see it: an application over the headless shell with its main window
// (on its local opening page) and the window "envois" showing the panel, the program's command
// handler behind the program's access rules, and the tasks on a run time of the test's own,
// stopped before the application goes.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "commandes/commandes_interne.hpp"
#include "interface/acces.hpp"
#include "service/outils_service.hpp"
#include "socle/runtime.hpp"

namespace velk::essais_commandes {

using namespace std::chrono_literals;
using plateforme::ReponseCommande;

std::unique_ptr<socle::Runtime> runtime_essai();

struct Panneau : essais_service::AppliService {
    explicit Panneau(soutien::OptionsAppliEssai options = essais_service::options_site());

    commandes::Lanceur lanceur();

    // One call of a page of that window, answered within a bound.
    ReponseCommande appeler(std::string_view fenetre, std::string nom,
                            std::string arguments = "{}");
    ReponseCommande panneau(std::string nom, std::string arguments = "{}") {
        return appeler(acces::FENETRE_ENVOIS, std::move(nom), std::move(arguments));
    }
    ReponseCommande site(std::string nom, std::string arguments = "{}") {
        return appeler(acces::FENETRE_PRINCIPALE, std::move(nom), std::move(arguments));
    }

    std::size_t lignes(std::string_view texte) const;

    std::shared_ptr<acces::Regles> regles;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

inline ReponseCommande ok(std::string json) {
    return ReponseCommande(std::move(json));
}
inline ReponseCommande refus(std::string texte) {
    return ReponseCommande(std::unexpected(std::move(texte)));
}
inline const std::string REFUS_SITE = "Cette action n'est pas offerte à la page du site.";

} // namespace velk::essais_commandes
