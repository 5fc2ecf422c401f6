#include "app/appli.hpp"

#include <cstdlib>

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
    return r;
}

Appli::Appli(std::optional<std::filesystem::path> donnees, Reglages reglages)
    : donnees_(std::move(donnees)), reglages_(std::move(reglages)) {}

Appli::~Appli() = default;

} // namespace velk::app
