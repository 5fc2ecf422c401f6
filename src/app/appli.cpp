#include "app/appli.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "app/fond.hpp"
#include "app/runtime_coquille.hpp"
#include "etat/journal.hpp"
#include "socle/faute.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::app {

namespace {
std::string variable_ou(const char* nom, const char* defaut) {
    const char* v = std::getenv(nom);
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(defaut);
}

std::optional<std::string> variable(const char* nom) {
    const char* v = std::getenv(nom);
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    return std::string(v);
}

// An address as the journal may show it: credentials, query and fragment left out.
std::string adresse_montrable(std::string_view adresse) {
    auto lue = boost::urls::parse_uri_reference(adresse);
    if (!lue) {
        return "(adresse illisible)";
    }
    boost::urls::url u(*lue);
    u.remove_userinfo();
    u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
}

// Development and the demo point the program at another service through the environment; the
// journal says so once, at start, for the values this application really uses.
void noter_substitutions(Appli& appli) {
    if (auto site = variable("VELK_ADRESSE_SITE")) {
        while (!site->empty() && site->back() == '/') {
            site->pop_back();
        }
        if (*site == appli.reglages().adresse_site) {
            journal::noter(appli,
                           fmt::format("adresse du site remplacée par VELK_ADRESSE_SITE : {}",
                                       adresse_montrable(*site)));
        }
    }
    if (const auto domaine = variable("VELK_DOMAINE_BASE");
        domaine && *domaine == appli.reglages().domaine_base) {
        // A host and a port; whatever stands before an "@" would be credentials.
        const auto arobase = domaine->rfind('@');
        journal::noter(
            appli,
            fmt::format("domaine de la base remplacé par VELK_DOMAINE_BASE : {}",
                        arobase == std::string::npos ? *domaine : domaine->substr(arobase + 1)));
    }
    // Another authority trusted for every connection is worth a line as much as another site.
    if (const auto autorite = variable("VELK_CA");
        autorite && *autorite == appli.reglages().autorite_supplementaire) {
        journal::noter(appli,
                       fmt::format("racine de confiance ajoutée par VELK_CA : {}", *autorite));
    }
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
      arguments_(std::move(arguments)), fils_(std::make_unique<Fils>()) {
    noter_substitutions(*this);
}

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
