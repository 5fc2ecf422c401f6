#include "noyau/appli.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "noyau/fond.hpp"
#include "noyau/runtime_coquille.hpp"
#include "socle/faute.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::app {

namespace {
std::string variable_ou(const char* nom, const char* defaut) {
    const char* v = std::getenv(nom);
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(defaut);
}

} // namespace

Reglages Reglages::depuis_construction() {
    Reglages r;
    r.adresse_site = variable_ou("VELK_ADRESSE_SITE", construction::ADRESSE_SITE);
    while (!r.adresse_site.empty() && r.adresse_site.back() == '/') {
        r.adresse_site.pop_back();
    }
    r.domaine_base = variable_ou("VELK_DOMAINE_BASE", construction::DOMAINE_BASE);
    r.identifiant = construction::IDENTIFIANT;
    r.version = construction::VERSION;
    r.autorite_supplementaire = variable_ou("VELK_CA", "");
    r.studio_org = variable_ou("VELK_STUDIO_ORG", construction::STUDIO_ORG);
    r.studio_nom = variable_ou("VELK_STUDIO_NOM", construction::STUDIO_NOM);
    return r;
}

struct Appli::Fils {
    std::mutex verrou;
    std::vector<std::jthread> fils;
};

Appli::Appli(std::optional<std::filesystem::path> donnees, Reglages reglages)
    : donnees_(std::move(donnees)), reglages_(std::move(reglages)),
      fils_(std::make_unique<Fils>()) {}

Appli::Appli(plateforme::Coquille& coquille, std::optional<std::filesystem::path> donnees,
             Reglages reglages, std::vector<std::string> arguments)
    : coquille_(&coquille), donnees_(std::move(donnees)), reglages_(std::move(reglages)),
      arguments_(std::move(arguments)), fils_(std::make_unique<Fils>()) {}

Appli::~Appli() {
    std::vector<std::jthread> fils;
    {
        std::lock_guard verrou(fils_->verrou);
        fils.swap(fils_->fils);
    }
    for (auto& f : fils) {
        f.request_stop();
    }
    // The jthreads join here, before the managed state they use goes.
}

plateforme::Coquille& Appli::coquille() const {
    if (coquille_ == nullptr) {
        throw socle::Faute("application sans coquille");
    }
    return *coquille_;
}

Resultat<std::reference_wrapper<socle::Runtime>> Appli::runtime_coquille() const {
    return main::runtime_coquille();
}

Resultat<std::reference_wrapper<socle::Runtime>> Appli::runtime_fond() const {
    return fond::runtime_de_fond();
}

Resultat<void> Appli::lancer_fil(std::function<void(std::stop_token)> corps,
                                 std::source_location lieu) {
    try {
        std::lock_guard verrou(fils_->verrou);
        // Room first: once the thread runs, keeping its handle must not fail.
        fils_->fils.reserve(fils_->fils.size() + 1);
        fils_->fils.emplace_back([corps = std::move(corps), lieu](std::stop_token arret) mutable {
            socle::corps_protege([&corps, &arret] { corps(arret); }, lieu)();
        });
        return {};
    } catch (const std::system_error& e) {
        return Echec(fmt::format("fil impossible à créer : {}", e.what()));
    }
}

} // namespace velk::app
