/*
 * Runs panel commands against an application over a headless shell, without a real page.
 * Construction creates the window, loads the access rules and registers the command handler with a
 * filter built on them. After that, appeler injects a call, the handler starts its coroutine on
 * runtime through lanceur, and the calling thread blocks on the future.
 */
#include "panneau_essai.hpp"

#include <future>
#include <memory>
#include <string>

namespace velk::essais_commandes {

std::unique_ptr<socle::Runtime> runtime_essai() {
    socle::Runtime::Options o;
    o.nom = "essai-commandes";
    o.fils = 2;
    o.fils_bloquants = 1;
    return std::make_unique<socle::Runtime>(o);
}

Panneau::Panneau(soutien::OptionsAppliEssai options)
    : essais_service::AppliService(std::move(options)), runtime(runtime_essai()) {
    plateforme::ReglagesFenetre r;
    r.etiquette = std::string(acces::FENETRE_ENVOIS);
    r.page = plateforme::Page::interne("index.html");
    (void)coquille.creer_fenetre(r);
    regles =
        std::make_shared<acces::Regles>(*acces::regles_programme(appli.reglages().adresse_site));
    // The filter holds its own shared reference to the rules, so it doesn't depend on the lifetime
    // of this object's member.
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

commandes::Lanceur Panneau::lanceur() {
    // Captures this, so the launcher must not be called once the Panneau or its runtime is gone.
    return [this](boost::asio::awaitable<void> tache) { runtime->lancer(std::move(tache)); };
}

ReponseCommande Panneau::appeler(std::string_view fenetre, std::string nom, std::string arguments) {
    auto reponse = coquille.injecter_commande(fenetre, std::move(nom), std::move(arguments));
    // A command that never answers becomes an error value, so the test fails instead of hanging.
    if (reponse.wait_for(30s) != std::future_status::ready) {
        return std::unexpected("aucune réponse dans le temps");
    }
    return reponse.get();
}

std::size_t Panneau::lignes(std::string_view texte) const {
    const auto j = journal();
    std::size_t n = 0;
    for (auto pos = j.find(texte); pos != std::string::npos; pos = j.find(texte, pos + 1)) {
        ++n;
    }
    return n;
}

} // namespace velk::essais_commandes
