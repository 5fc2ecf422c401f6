/*
 * Builds the context in one pass from the run-time settings and the program's compiled-in
 * constants. The two steps that can fail, reading the version and building the access rules, come
 * first, so an error returns before any field is filled. Everything after them is plain
 * assignment, and the record is returned by value.
 */
#include "interface/contexte_application.hpp"

#include <fmt/format.h>

#include "noyau/appli.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::main {

Resultat<ContexteApplication> contexte_application(const app::Reglages& reglages) {
    auto version = configuration::lire_version(reglages.version);
    if (!version) {
        return Echec(
            fmt::format("la version « {} » n'est pas une version sémantique", reglages.version));
    }
    auto regles = acces::regles_programme(reglages.adresse_site);
    if (!regles) {
        return Echec(regles.error());
    }

    ContexteApplication contexte;
    auto& c = contexte.configuration;
    c.nom_produit = std::string(configuration::NOM_PRODUIT);
    // The configuration keeps the version as text; the package record below takes the parsed form.
    c.version = reglages.version;
    c.identifiant = reglages.identifiant;
    c.dossier_interface = std::string(configuration::DOSSIER_INTERFACE);
    c.icones.assign(configuration::ICONES_PAQUET.begin(), configuration::ICONES_PAQUET.end());
    c.liens.schemas = {std::string(configuration::SCHEMA_LIENS)};
    c.maj = configuration::reglages_maj(reglages.adresse_site, construction::ADRESSE_MAJ,
                                        construction::CLE_MAJ);

    // version is not read again after this move.
    contexte.paquet = {std::string(configuration::NOM_PRODUIT), std::move(*version), "",
                       std::string(configuration::DESCRIPTION_PAQUET),
                       std::string(configuration::NOM_PAQUET)};
    contexte.icone_fenetre = {32, 32, actifs::icone_fenetre_rgba()};
    contexte.scripts_page = configuration::scripts_page_globale();
    contexte.actifs = actifs::table();
    contexte.regles = std::move(*regles);
    return contexte;
}

} // namespace velk::main
