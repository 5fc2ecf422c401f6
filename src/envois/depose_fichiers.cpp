// Loose files dropped into an activity's location: a sound goes to the activity's idea box and
// then to the trash, any other file to the activity's gallery and then into its "Visuels" folder
// of the library.

#include "envois/depose.hpp"

#include "bibliotheque/racine.hpp"
#include "envois/creations.hpp"
#include "envois/depose_interne.hpp"
#include "envois/depot.hpp"
#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/journal.hpp"
#include "etat/noms.hpp"
#include "etat/temps.hpp"
#include "miroir/creations_distantes.hpp"
#include "miroir/rest.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "suivi/rangement_commun.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk::depose {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The key of an item in the record of what was sent: its drop folder and its identifier.
std::string cle_d_element(const fs::path& dossier, std::string_view identifiant) {
    return fmt::format("depot\n{}\n{}", chemins::texte_de(dossier), identifiant);
}

// The project this content was already sent to, when the record says so: a later pass, in this
// run or after a restart, does only the local step while the content stays the same.
std::optional<std::string> deja_envoye(app::Appli& appli, const std::string& cle,
                                       const std::optional<std::string>& empreinte) {
    if (!empreinte) {
        return std::nullopt;
    }
    const auto envoi = creations::lire(appli, cle);
    if (!envoi || !envoi->projet || envoi->empreinte != *empreinte) {
        return std::nullopt;
    }
    return envoi->projet;
}

void retenir_envoi(app::Appli& appli, const std::string& cle, const std::string& org,
                   const PoseLue& pose, const std::optional<std::string>& empreinte,
                   const std::string& projet) {
    if (!empreinte) {
        return; // a content that cannot be fingerprinted is sent again, never taken for another
    }
    (void)creations::noter(
        appli, cle,
        creations::Creation{org, pose.nom, projet, std::nullopt, temps::maintenant(), empreinte});
}

std::optional<std::string> empreinte_du_contenu(const fs::path& contenu) {
    std::error_code ec;
    const auto taille = fs::file_size(contenu, ec);
    if (ec) {
        return std::nullopt;
    }
    return empreinte::calculer(contenu, taille);
}

// Gives the content its own name within the drop folder and sends it to the trash. A taken name,
// a failed rename or a refused trash is answered, and the content stays under its stem for a
// later pass.
Resultat<void> jeter(const fs::path& dossier, const fs::path& contenu, const PoseLue& pose) {
    const fs::path nomme = dossier / fs::path(noms::chemin_sur(pose.nom));
    std::error_code ec;
    if (nomme != contenu) {
        if (fs::exists(fs::symlink_status(nomme, ec))) {
            return Echec(fmt::format("« {} » existe déjà", chemins::texte_de(nomme)));
        }
        if (auto renomme = plateforme::renommer_sans_remplacer(contenu, nomme); !renomme) {
            return Echec(
                fmt::format("« {} » : {}", chemins::texte_de(nomme), renomme.error().message()));
        }
    }
    auto jete = rangement::vers_la_corbeille(nomme);
    if (!jete && nomme != contenu) {
        fs::rename(nomme, contenu, ec);
    }
    return jete;
}

} // namespace

// The idea box's identifier in the procedure's reply: a text, or a list whose first element is
// a text.
std::optional<std::string> interne::boite_de_la_reponse(const nlohmann::json& reponse) {
    const nlohmann::json* valeur = &reponse;
    if (reponse.is_array() && !reponse.empty()) {
        valeur = &reponse.front();
    }
    if (!valeur->is_string()) {
        return std::nullopt;
    }
    return valeur->get<std::string>();
}

asio::awaitable<Resultat<void>> prendre_son(ElementDepot element, DepotEnCours depot) {
    app::Appli& appli = depot.appli;
    const auto contenu = interne::contenu_regulier(depot.dossier, element.pose);
    if (!contenu) {
        co_return Resultat<void>{}; // no content to send: it waits in the drop folder
    }
    const std::string cle = cle_d_element(depot.dossier, element.pose.identifiant);
    const auto empreinte = empreinte_du_contenu(*contenu);
    std::optional<std::string> boite = deja_envoye(appli, cle, empreinte);
    if (!boite) {
        auto demande = miroir::contexte_rest(appli);
        auto contexte = co_await std::move(demande);
        if (!contexte) {
            co_return Echec(std::move(contexte.error()));
        }
        auto appel = miroir::rpc_reponse_entiere(*contexte, "boite_a_idees",
                                                 nlohmann::json{{"p_org", depot.activite.org}});
        auto reponse = co_await std::move(appel);
        if (!reponse) {
            co_return Echec(std::move(reponse.error()));
        }
        boite = interne::boite_de_la_reponse(*reponse);
        if (!boite) {
            co_return Echec(std::string("pas de boîte à idées"));
        }
        auto depot_fichier =
            depot::deposer_du_depot(appli, *boite, *contenu, element.pose.nom, std::nullopt);
        auto envoi = co_await std::move(depot_fichier);
        if (!envoi) {
            co_return Echec(std::move(envoi.error()));
        }
        journal::noter(
            appli, fmt::format("dépôt du Finder : « {} » dans la boîte à idées", element.pose.nom));
        retenir_envoi(appli, cle, depot.activite.org, element.pose, empreinte, *boite);
    }
    if (auto jete = jeter(depot.dossier, *contenu, element.pose); !jete) {
        co_return jete;
    }
    creations::oublier(appli, cle);
    depot.remises[element.pose.identifiant] = Remis{std::string(), *boite, temps::maintenant()};
    std::error_code ec;
    fs::path fichier_pose = *contenu;
    fichier_pose += ".json";
    fs::remove(fichier_pose, ec);
    co_return Resultat<void>{};
}

asio::awaitable<Resultat<void>> prendre_autre(ElementDepot element, DepotEnCours depot) {
    app::Appli& appli = depot.appli;
    const auto contenu = interne::contenu_regulier(depot.dossier, element.pose);
    if (!contenu) {
        co_return Resultat<void>{};
    }
    const auto racine = bibliotheque::racine();
    if (!racine) {
        co_return Echec(std::string("pas de dossier personnel"));
    }
    const std::size_t k = std::min(depot.profondeur, element.chemin.size());
    const std::vector<std::string> sous_chemin(
        element.chemin.begin() + static_cast<std::ptrdiff_t>(k), element.chemin.end());
    fs::path destination = *racine / fs::path(noms::chemin_sur(depot.activite.nom)) / "Visuels";
    for (const auto& nom : sous_chemin) {
        destination /= fs::path(noms::chemin_sur(nom));
    }
    destination /= fs::path(noms::chemin_sur(element.pose.nom));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(destination, ec))) {
        co_return Echec(fmt::format("« {} » existe déjà sur ce Mac : renomme-le dans le Finder.",
                                    chemins::texte_de(destination)));
    }

    const std::string cle = cle_d_element(depot.dossier, element.pose.identifiant);
    const auto empreinte = empreinte_du_contenu(*contenu);
    if (!deja_envoye(appli, cle, empreinte)) {
        auto demande = miroir::contexte_rest(appli);
        auto contexte = co_await std::move(demande);
        if (!contexte) {
            co_return Echec(std::move(contexte.error()));
        }
        auto filtre = miroir::filtre_egal(depot.activite.org);
        if (!filtre) {
            co_return Echec(std::move(filtre.error()));
        }
        auto lecture = miroir::lire_table(*contexte, "projects",
                                          {{"select", "id"},
                                           {"org_id", std::move(*filtre)},
                                           {"bac", "is.true"},
                                           {"deleted_at", "is.null"}});
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            co_return Echec(std::move(lignes.error()));
        }
        if (lignes->empty() || !lignes->front().is_object() || !lignes->front().contains("id") ||
            !lignes->front()["id"].is_string()) {
            co_return Echec(std::string("cette activité n'a pas de Galerie sur VELK."));
        }
        const std::string galerie = lignes->front()["id"].get<std::string>();
        auto premier = miroir::creer_dossier_distant(*contexte, galerie, "Galerie", std::nullopt);
        auto dossier = co_await std::move(premier);
        if (!dossier) {
            co_return Echec(std::move(dossier.error()));
        }
        for (const auto& nom : sous_chemin) {
            auto suivant = miroir::creer_dossier_distant(*contexte, galerie, nom, *dossier);
            dossier = co_await std::move(suivant);
            if (!dossier) {
                co_return Echec(std::move(dossier.error()));
            }
        }
        auto depot_fichier =
            depot::deposer_du_depot(appli, galerie, *contenu, element.pose.nom, *dossier);
        auto envoi = co_await std::move(depot_fichier);
        if (!envoi) {
            co_return Echec(std::move(envoi.error()));
        }
        journal::noter(appli, fmt::format("dépôt du Finder : « {} » dans les Visuels ({})",
                                          element.pose.nom, chemins::texte_de(destination)));
        retenir_envoi(appli, cle, depot.activite.org, element.pose, empreinte, galerie);
    }
    if (auto fait = poser(depot.dossier, element.pose, destination, Enfants{}, depot.remises);
        !fait) {
        co_return fait;
    }
    creations::oublier(appli, cle);
    co_return Resultat<void>{};
}

} // namespace velk::depose
