#include "suivi/suivi_site.hpp"

#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "live/xml.hpp"

namespace velk::suivi_site {

namespace {

// The value after the first `marque` of `texte`: up to the next double quote, or up to the next
// `marque` when no quote comes first; decoded; nothing when absent or empty.
std::optional<std::string> valeur_apres(std::string_view texte, std::string_view marque) {
    const std::size_t place = texte.find(marque);
    if (place == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view reste = texte.substr(place + marque.size());
    const std::size_t guillemet = reste.find('"');
    const std::size_t prochaine = reste.find(marque);
    const std::string_view brute = reste.substr(0, std::min(guillemet, prochaine));
    std::string valeur = xml::decoder_entites(brute);
    if (valeur.empty()) {
        return std::nullopt;
    }
    return valeur;
}

} // namespace

std::vector<EvenementProjet> lignes_evenements(const nlohmann::json& lignes) {
    std::vector<EvenementProjet> sortie;
    if (!lignes.is_array()) {
        return sortie;
    }
    for (const nlohmann::json& ligne : lignes) {
        const auto id = json::entier_positif(ligne, "id");
        auto objet = json::texte(ligne, "objet");
        auto action = json::texte(ligne, "action");
        if (!id || !objet || !action) {
            continue;
        }
        sortie.push_back({*id, json::texte(ligne, "project_id"), std::move(*objet),
                          json::texte(ligne, "objet_id").value_or(""), std::move(*action),
                          json::membre(ligne, "avant"), json::membre(ligne, "apres")});
    }
    return sortie;
}

std::vector<ReferenceSet> fichiers_du_set(std::string_view texte) {
    constexpr std::string_view DEBUT = "<FileRef>";
    constexpr std::string_view FIN = "</FileRef>";
    std::vector<ReferenceSet> sortie;
    std::size_t place = texte.find(DEBUT);
    while (place != std::string_view::npos) {
        const std::size_t debut = place + DEBUT.size();
        const std::size_t suivante = texte.find(DEBUT, debut);
        std::string_view bloc = texte.substr(debut, suivante - debut);
        bloc = bloc.substr(0, bloc.find(FIN));
        place = suivante;

        ReferenceSet reference;
        reference.relatif = valeur_apres(bloc, "<RelativePath Value=\"");
        reference.absolu = valeur_apres(bloc, "<Path Value=\"");
        if (!reference.relatif && !reference.absolu) {
            continue;
        }
        const std::filesystem::path choisi(reference.relatif ? *reference.relatif
                                                             : *reference.absolu);
        const auto parties = chemins::composants(choisi);
        if (parties.empty() || parties.back() == "/" || parties.back() == "." ||
            parties.back() == "..") {
            continue;
        }
        reference.nom = chemins::texte_de(std::filesystem::path(std::string(parties.back())));
        sortie.push_back(std::move(reference));
    }
    return sortie;
}

} // namespace velk::suivi_site
