// A deposit of dropped, picked or command-line files: the audio files kept, remembered under a
// fresh identifier and announced to the pages, which send it to a project later.

#include "envois/depots.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "miroir/noms_ignores.hpp"
#include "noyau/appli.hpp"
#include "noyau/entree_valeurs.hpp"
#include "noyau/notificateur.hpp"
#include "plateforme/coquille.hpp"
#include "socle/systeme.hpp"

namespace velk::depots {

namespace {

bool perime(const DepotEnAttente& depot, std::uint64_t maintenant) {
    const auto age = maintenant > depot.quand ? maintenant - depot.quand : 0;
    return age >= AGE_PERIME;
}

void compter_sous(const std::filesystem::path& dossier, std::uint64_t& nombre) {
    auto listage = inventaire::Listage::ouvrir(dossier);
    if (!listage) {
        return;
    }
    while (auto entree = listage->suivant()) {
        const auto chemin = listage->chemin_de(*entree);
        if (entree->genre == inventaire::Genre::dossier) {
            compter_sous(chemin, nombre);
        } else if (!miroir::nom_a_ignorer(chemins::nom_fichier(chemin))) {
            ++nombre;
        }
    }
}

// Everything handed over that is not a folder and not a name every scan skips: what the user
// may expect to see sent. A file given with its folder is met twice.
std::uint64_t elements_donnes(const std::vector<std::filesystem::path>& chemins) {
    std::uint64_t nombre = 0;
    for (const auto& chemin : chemins) {
        const auto etat = plateforme::examiner(chemin);
        if (!etat) {
            continue;
        }
        if (etat->dossier()) {
            compter_sous(chemin, nombre);
        } else if (!miroir::nom_a_ignorer(chemins::nom_fichier(chemin))) {
            ++nombre;
        }
    }
    return nombre;
}

} // namespace

EnAttente& EN_ATTENTE() {
    static EnAttente liste;
    return liste;
}

std::vector<std::pair<std::filesystem::path, std::uint64_t>>
fichiers_presents(std::vector<std::filesystem::path> chemins) {
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> presents;
    for (auto& chemin : chemins) {
        const auto etat = plateforme::examiner(chemin);
        if (!etat || etat->taille == 0) {
            continue;
        }
        presents.emplace_back(std::move(chemin), etat->taille);
    }
    return presents;
}

void deposer(app::Appli& appli, std::vector<std::filesystem::path> chemins) {
    deposer(appli, std::move(chemins), main::DEBUT());
}

void deposer(app::Appli& appli, std::vector<std::filesystem::path> chemins,
             socle::horloge::Instant lancement) {
    // Files named at start-up would otherwise be announced before the site's page has loaded.
    const auto echeance = lancement + ATTENTE_DEPART;
    if (socle::horloge::maintenant() < echeance) {
        socle::horloge::dormir_bloquant_jusqu_a(echeance);
    }

    const auto presents = fichiers_presents(fichiers_audio(chemins));
    const auto donnes = elements_donnes(chemins);
    const std::uint64_t n = presents.size();
    const std::uint64_t ecartes = donnes > n ? donnes - n : 0;

    if (presents.empty()) {
        journal::noter(appli, fmt::format("dépôt sans piste ({} chemin(s), {} écarté(s)) : rien "
                                          "d'annoncé",
                                          chemins.size(), ecartes));
        if (!chemins.empty()) {
            (void)main::NOTIFICATEUR(appli).envoyer(TITRE_RIEN, CORPS_RIEN);
        }
        return;
    }

    DepotEnAttente depot{texte::nouvel_uuid(), 0, {}};
    nlohmann::ordered_json fichiers = nlohmann::ordered_json::array();
    std::uint64_t octets = 0;
    for (const auto& [chemin, taille] : presents) {
        auto nom = chemins::nom_fichier(chemin);
        auto nature = depot::nature_fichier(std::filesystem::path(nom));
        fichiers.push_back({{"nom", std::move(nom)}, {"taille", taille}, {"nature", nature}});
        octets += taille;
        depot.fichiers.push_back(chemin);
    }
    const auto id = depot.id;

    // Remembered before the announcement: a site that answers at once must find it.
    {
        auto& liste = EN_ATTENTE();
        std::lock_guard verrou(liste.verrou);
        const auto maintenant = temps::maintenant();
        std::erase_if(liste.depots,
                      [maintenant](const DepotEnAttente& d) { return perime(d, maintenant); });
        depot.quand = maintenant;
        liste.depots.push_back(std::move(depot));
    }

    nlohmann::ordered_json annonce{
        {"depot", id}, {"fichiers", std::move(fichiers)}, {"octets", octets}, {"ignores", ecartes}};
    Resultat<void> emis = Echec("pas de coquille");
    if (appli.a_une_coquille()) {
        emis = appli.coquille().emettre(EVENEMENT_DEPOT, annonce.dump());
    }
    // The line says the deposit reached the page only once it did; the deposit stays
    // remembered either way, until it goes stale.
    if (emis) {
        journal::noter(
            appli,
            fmt::format("dépôt {} : {} piste(s), {} élément(s) écarté(s), transmis à la page", id,
                        n, ecartes));
    } else {
        journal::noter(appli, fmt::format("dépôt {} : {} piste(s), {} élément(s) écarté(s), non "
                                          "transmis à la page ({})",
                                          id, n, ecartes, emis.error()));
    }
}

} // namespace velk::depots
