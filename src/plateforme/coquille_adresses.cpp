// What the shell reads of addresses: a chosen folder's address, the deep links of a launch. Apart
// from the rest of the shell, whose events every subsystem emits, so that only the code that
// reads an address links the address parser.

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "etat/texte.hpp"
#include "plateforme/coquille.hpp"

namespace velk::plateforme {

std::optional<std::filesystem::path> chemin_local(const CheminChoisi& choix) {
    if (const auto* chemin = std::get_if<std::filesystem::path>(&choix)) {
        return *chemin;
    }
    const auto& adresse = std::get<AdresseChoisie>(choix).texte;
    auto analyse = boost::urls::parse_uri(adresse);
    if (!analyse || !texte::egal_sans_casse_ascii(analyse->scheme(), "file")) {
        return std::nullopt;
    }
    const auto hote = analyse->encoded_host();
    if (!hote.empty() && !texte::egal_sans_casse_ascii(hote, "localhost")) {
        return std::nullopt;
    }
    std::string chemin = analyse->path();
    if (chemin.empty() || chemin.front() != '/' || chemin.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return std::filesystem::path(chemin);
}

std::optional<std::vector<std::string>>
liens_des_arguments(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& schemas) {
    if (arguments.size() != 2) {
        return std::nullopt;
    }
    auto analyse = boost::urls::parse_uri(arguments[1]);
    if (!analyse) {
        return std::nullopt;
    }
    for (const auto& schema : schemas) {
        if (texte::egal_sans_casse_ascii(analyse->scheme(), schema)) {
            return std::vector<std::string>{arguments[1]};
        }
    }
    return std::nullopt;
}

// The settings never change once the shell is made: the launch's links are read from them.
std::optional<std::vector<std::string>> Coquille::liens_de_depart() const {
    const auto& reglages = reglages_coquille();
    return liens_des_arguments(reglages.arguments, reglages.schemas_liens);
}

bool Coquille::transmettre_liens(const std::vector<std::string>& arguments) {
    auto liens = liens_des_arguments(arguments, reglages_coquille().schemas_liens);
    if (!liens) {
        return false;
    }
    const auto charge = nlohmann::json(*liens).dump();
    (void)emettre(EVENEMENT_LIEN_PROFOND, charge);
    return true;
}

std::optional<std::filesystem::path> attendre_dossier_local(Coquille& coquille, std::string titre) {
    ChoixDossier choix;
    choix.titre = std::move(titre);
    const auto reponse = attendre_dossier(coquille, std::move(choix));
    if (!reponse) {
        return std::nullopt;
    }
    return chemin_local(*reponse);
}

} // namespace velk::plateforme
