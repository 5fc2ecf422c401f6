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

inline std::unique_ptr<socle::Runtime> runtime_essai() {
    socle::Runtime::Options o;
    o.nom = "essai-commandes";
    o.fils = 2;
    o.fils_bloquants = 1;
    return std::make_unique<socle::Runtime>(o);
}

struct Panneau : essais_service::AppliService {
    explicit Panneau(soutien::OptionsAppliEssai options = essais_service::options_site())
        : essais_service::AppliService(std::move(options)), runtime(runtime_essai()) {
        plateforme::ReglagesFenetre r;
        r.etiquette = std::string(acces::FENETRE_ENVOIS);
        r.page = plateforme::Page::interne("index.html");
        (void)coquille.creer_fenetre(r);
        regles = std::make_shared<acces::Regles>(
            *acces::regles_programme(appli.reglages().adresse_site));
        coquille.sur_commande(commandes::gestionnaire(appli, lanceur()),
                              [r = regles](const plateforme::Invocation& i) {
                                  acces::Appel appel;
                                  appel.fenetre = i.fenetre;
                                  appel.genre = acces::genre_de_page(i.adresse_page);
                                  appel.adresse = i.adresse_page;
                                  appel.identifiant = i.commande;
                                  return acces::decider(*r, appel).has_value();
                              });
    }

    commandes::Lanceur lanceur() {
        return [this](boost::asio::awaitable<void> tache) { runtime->lancer(std::move(tache)); };
    }

    // One call of a page of that window, answered within a bound.
    ReponseCommande appeler(std::string_view fenetre, std::string nom,
                            std::string arguments = "{}") {
        auto reponse = coquille.injecter_commande(fenetre, std::move(nom), std::move(arguments));
        if (reponse.wait_for(30s) != std::future_status::ready) {
            return std::unexpected("aucune réponse dans le temps");
        }
        return reponse.get();
    }
    ReponseCommande panneau(std::string nom, std::string arguments = "{}") {
        return appeler(acces::FENETRE_ENVOIS, std::move(nom), std::move(arguments));
    }
    ReponseCommande site(std::string nom, std::string arguments = "{}") {
        return appeler(acces::FENETRE_PRINCIPALE, std::move(nom), std::move(arguments));
    }

    std::size_t lignes(std::string_view texte) const {
        const auto j = journal();
        std::size_t n = 0;
        for (auto pos = j.find(texte); pos != std::string::npos; pos = j.find(texte, pos + 1)) {
            ++n;
        }
        return n;
    }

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
