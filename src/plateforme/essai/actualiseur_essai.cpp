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

boost::asio::awaitable<Resultat<std::string>> ActualiseurEssai::telecharger(MiseAJour maj,
                                                                            Avancement avancement) {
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
    Resultat<std::string> paquet;
    {
        std::lock_guard v(etat_->verrou);
        paquet = etat_->paquet;
    }
    co_return paquet;
}

Resultat<void> ActualiseurEssai::installer(const std::string& octets) {
    std::lock_guard v(etat_->verrou);
    if (etat_->installation) {
        etat_->installes.push_back(octets);
    }
    return etat_->installation;
}

bool ActualiseurEssai::remplacable() const {
    std::lock_guard v(etat_->verrou);
    return etat_->remplacable;
}

} // namespace velk::plateforme::essai
