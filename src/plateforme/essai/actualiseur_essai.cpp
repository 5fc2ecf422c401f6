/*
 * Answers the updater's operations from the scripted state, which a test may change from another
 * thread. Each method copies what it needs under the state's lock and lets the lock go before it
 * waits or calls a hook, so a hook may lock the state itself. Requests are recorded as they come,
 * answers are read as late as possible.
 */
#include "plateforme/essai/actualiseur_essai.hpp"

#include "socle/horloge_asio.hpp"

namespace velk::plateforme::essai {

boost::asio::awaitable<Resultat<std::optional<MiseAJour>>> ActualiseurEssai::verifier() {
    Resultat<std::optional<MiseAJour>> reponse;
    {
        std::lock_guard v(etat_->verrou);
        ++etat_->verifications;
        reponse = etat_->verification;
    }
    co_return reponse;
}

boost::asio::awaitable<Resultat<std::shared_ptr<PaquetTelecharge>>>
ActualiseurEssai::telecharger(MiseAJour maj, Avancement avancement) {
    socle::horloge::Duree duree{};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> morceaux;
    std::function<void()> apres_morceau;
    {
        std::lock_guard v(etat_->verrou);
        etat_->telechargements.push_back(std::move(maj));
        duree = etat_->duree_telechargement;
        morceaux = etat_->morceaux;
        apres_morceau = etat_->apres_morceau;
    }
    if (duree > socle::horloge::Duree::zero()) {
        co_await socle::horloge::dormir(duree);
    }
    if (avancement) {
        for (const auto& [recu, total] : morceaux) {
            avancement(recu, total);
            if (apres_morceau) {
                apres_morceau();
            }
        }
    }
    // The package is read only now, apart from the rest: a test can still set it, or make it fail,
    // during the wait or from a piece's hook.
    Resultat<std::string> paquet;
    {
        std::lock_guard v(etat_->verrou);
        paquet = etat_->paquet;
    }
    if (!paquet) {
        co_return Echec(paquet.error());
    }
    co_return paquet_essai(std::move(*paquet));
}

Resultat<void> ActualiseurEssai::installer(PaquetTelecharge& paquet) {
    std::function<void()> pendant;
    {
        std::lock_guard v(etat_->verrou);
        pendant = etat_->pendant_installation;
    }
    if (pendant) {
        pendant();
    }
    std::lock_guard v(etat_->verrou);
    // A success records the package's bytes. A failure leaves the record alone and only sets
    // whether this package may be tried again.
    auto* essai = dynamic_cast<PaquetEssai*>(&paquet);
    if (etat_->installation) {
        etat_->installes.push_back(essai ? essai->octets : std::string("(paquet inconnu)"));
    } else if (essai) {
        essai->intact = etat_->intact_apres_echec;
    }
    return etat_->installation;
}

bool ActualiseurEssai::remplacable() const {
    std::lock_guard v(etat_->verrou);
    return etat_->remplacable;
}

} // namespace velk::plateforme::essai
