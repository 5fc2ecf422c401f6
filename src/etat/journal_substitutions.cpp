/*
 * Puts into the journal which environment variables have replaced settings of the running
 * application. The environment is read again here, and for the site, the base, the studio and the
 * extra authority the value must equal the current setting before a line is written, so a variable
 * that was set but not taken up gives no line. Addresses and hosts are trimmed before they reach
 * `noter`.
 */
#include "etat/journal.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "noyau/appli.hpp"

namespace velk::journal {

namespace {

// An empty variable counts as unset. The text is copied because a later change to the environment
// may invalidate what getenv returned.
std::optional<std::string> variable(const char* nom) {
    const char* v = std::getenv(nom);
    if (v == nullptr || *v == '\0') {
        return std::nullopt;
    }
    return std::string(v);
}

// An address as the journal may show it: credentials, query and fragment left out.
std::string adresse_montrable(std::string_view adresse) {
    // Text that does not parse is replaced by a fixed phrase, so the raw value is not shown.
    auto lue = boost::urls::parse_uri_reference(adresse);
    if (!lue) {
        return "(adresse illisible)";
    }
    // The parse result is only a view into `adresse`; parts can be removed only from a `url`,
    // which owns its text.
    boost::urls::url u(*lue);
    u.remove_userinfo();
    u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
}

} // namespace

void noter_substitutions(app::Appli& appli) {
    if (auto site = variable("VELK_ADRESSE_SITE")) {
        // Trailing slashes go before the comparison: "hote//" becomes "hote", which can equal a
        // setting held without them.
        while (!site->empty() && site->back() == '/') {
            site->pop_back();
        }
        if (*site == appli.reglages().adresse_site) {
            noter(appli, fmt::format("adresse du site remplacée par VELK_ADRESSE_SITE : {}",
                                     adresse_montrable(*site)));
        }
    }
    if (const auto domaine = variable("VELK_DOMAINE_BASE");
        domaine && *domaine == appli.reglages().domaine_base) {
        // A host and a port; whatever stands before an "@" would be credentials.
        const auto arobase = domaine->rfind('@');
        // The cut is at the last "@", so a password that contains one goes as well:
        // "u:a@b@hote:5432" is shown as "hote:5432".
        journal::noter(
            appli,
            fmt::format("domaine de la base remplacé par VELK_DOMAINE_BASE : {}",
                        arobase == std::string::npos ? *domaine : domaine->substr(arobase + 1)));
    }
    if (const auto domaine = variable("VELK_DOMAINE_TEMPS_REEL")) {
        const auto arobase = domaine->rfind('@');
        journal::noter(
            appli,
            fmt::format("domaine du temps réel remplacé par "
                        "VELK_DOMAINE_TEMPS_REEL : {}",
                        arobase == std::string::npos ? *domaine : domaine->substr(arobase + 1)));
    }
    if (const auto studio = variable("VELK_STUDIO_ORG");
        studio && *studio == appli.reglages().studio_org) {
        noter(appli,
              fmt::format("organisation du studio remplacée par VELK_STUDIO_ORG : {}", *studio));
    }
    if (const auto nom = variable("VELK_STUDIO_NOM"); nom && *nom == appli.reglages().studio_nom) {
        noter(appli, fmt::format("nom du studio remplacé par VELK_STUDIO_NOM : {}", *nom));
    }
    // Another authority trusted for every connection is worth a line as much as another site.
    if (const auto autorite = variable("VELK_CA");
        autorite && *autorite == appli.reglages().autorite_supplementaire) {
        journal::noter(appli,
                       fmt::format("racine de confiance ajoutée par VELK_CA : {}", *autorite));
    }
}

} // namespace velk::journal
