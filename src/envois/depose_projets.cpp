// A project dropped into an activity's location becomes a project of the activity on the service
// and a project folder of the library, or enters the project already kept there.

#include "envois/depose.hpp"

#include "bibliotheque/crochets_bibliotheque.hpp"
#include "bibliotheque/racine.hpp"
#include "envois/creations.hpp"
#include "envois/depose_interne.hpp"
#include "envois/depot_noms.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/dossier_vide.hpp"
#include "etat/empreinte.hpp"
#include "etat/journal.hpp"
#include "etat/noms.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "veille/importation_cles.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>

namespace velk::depose {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view DOMAINE = "dépôt du Finder";
// The name `noms::chemin_sur` gives to a title with nothing left in it.
constexpr std::string_view SANS_NOM = "sans nom";

// The key of an item in the record of creations: its drop folder and its identifier.
std::string cle_d_element(const fs::path& dossier, std::string_view identifiant) {
    return fmt::format("depot\n{}\n{}", chemins::texte_de(dossier), identifiant);
}

std::atomic<std::size_t>& COPIES_EN_COURS() {
    static std::atomic<std::size_t> nombre{0};
    return nombre;
}

// The copy and upload of a dropped project, counted from its start until its frame goes.
asio::awaitable<void> copier_en_fond(app::Appli& appli, fs::path dossier, std::string projet) {
    struct Fin {
        ~Fin() { COPIES_EN_COURS().fetch_sub(1); }
    } fin;
    auto copie = copier_sons_externes(appli, std::move(dossier), std::move(projet));
    co_await std::move(copie);
}

std::string titre_du_depot(const PoseLue& pose) {
    std::string titre = importation::cle_de_titre(pose.nom);
    if (!pose.dossier) {
        if (const auto point = titre.rfind('.'); point != std::string::npos && point > 0) {
            titre.resize(point);
        }
    }
    std::string mots = depot::mots_du_nom(titre);
    if (!texte::rogner(mots).empty()) {
        return mots;
    }
    // Nothing left of the name: the safe names' own fallback, never an empty title that would
    // make the status folder itself the project's place.
    return texte::rogner(titre).empty() ? std::string(SANS_NOM) : titre;
}

// The name of the folder that holds a registered copy of one of the item's sets, when there is
// one.
std::optional<std::string> set_deja_connu(app::Appli& appli, const fs::path& dossier,
                                          const ElementDepot& element, const Enfants& enfants) {
    const auto sets = sets_des_poses(dossier, element.pose, enfants);
    if (sets.empty()) {
        return std::nullopt;
    }
    const registre::Instantane registre = registre::lire(appli);
    for (const auto& [contenu, taille] : sets) {
        const auto empreinte = empreinte::calculer(contenu, taille);
        if (!empreinte) {
            continue;
        }
        for (const auto& [chemin, fiche] : registre->fichiers) {
            if (fiche.taille != taille || fiche.empreinte != *empreinte ||
                !chemin.ends_with(".als")) {
                continue;
            }
            std::error_code ec;
            const fs::path place(chemin);
            if (fs::exists(place, ec)) {
                return chemins::texte_de(place.parent_path().filename());
            }
        }
    }
    return std::nullopt;
}

asio::awaitable<Resultat<void>> entrer_dans_le_projet(const DepotEnCours& depot,
                                                      const ElementDepot& element,
                                                      fs::path destination, fs::path cible) {
    const auto liens = bibliotheque::lire_liens(depot.appli);
    const std::string texte_destination = chemins::texte_de(destination);
    const bool lie = std::any_of(liens.begin(), liens.end(), [&](const auto& lien) {
        return fs::path(lien.second).lexically_normal() == destination.lexically_normal();
    });
    if (!lie) {
        co_return Echec(fmt::format("« {} » existe déjà sur ce Mac : renomme-le dans le Finder.",
                                    texte_destination));
    }
    const std::string etiquette =
        etiquette_de_depot(socle::horloge::mur(), temps::decalage_local_actuel());
    auto poses = poser_sans_ecraser(depot.dossier, element.pose, cible, depot.enfants,
                                    depot.remises, etiquette);
    if (!poses) {
        co_return Echec(std::move(poses.error()));
    }
    journal::noter(depot.appli,
                   fmt::format("dépôt du Finder : « {} » entre dans le projet déjà sur ce poste "
                               "({} fichier(s) posé(s), rien d'écrasé)",
                               texte_destination, *poses));
    co_return Resultat<void>{};
}

// Moves the dropped content home, links the folder to the project and starts the copy of the
// outside sounds and the upload.
// Its paths are taken by value: the frame starts after the caller's temporaries are gone.
asio::awaitable<Resultat<void>> installer(DepotEnCours& depot, const ElementDepot& element,
                                          fs::path destination, std::string projet) {
    const fs::path cible = element.pose.dossier
                               ? destination
                               : destination / fs::path(noms::chemin_sur(element.pose.nom));
    if (auto fait = poser(depot.dossier, element.pose, cible, depot.enfants, depot.remises);
        !fait) {
        co_return fait;
    }
    if (registre::lier_dossier(depot.appli, destination, projet)) {
        // On disk at once: the item has left the drop folder, nothing would link it again.
        if (const auto ecrivain = registre::ECRIVAIN(depot.appli)) {
            auto ecriture = socle::bloquant([ecrivain] { registre::ecrire(*ecrivain); });
            co_await std::move(ecriture);
        }
    }
    bibliotheque::relier(depot.appli, projet, destination);
    COPIES_EN_COURS().fetch_add(1);
    auto tache = copier_en_fond(depot.appli, destination, projet);
    if (const auto fond = depot.appli.runtime_fond()) {
        socle::lancer(fond->get().executeur(), std::move(tache));
    } else {
        socle::lancer(co_await asio::this_coro::executor, std::move(tache));
    }
    co_return Resultat<void>{};
}

} // namespace

std::size_t copies_en_cours() {
    return COPIES_EN_COURS().load();
}

std::string etiquette_de_depot(std::chrono::system_clock::time_point instant,
                               std::optional<std::int64_t> decalage) {
    const auto secondes =
        std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch()).count();
    const temps::DateCivile date = temps::date_civile(secondes + decalage.value_or(0));
    return fmt::format("{:04}-{:02}-{:02} {:02}h{:02}", date.annee, date.mois, date.jour,
                       date.heure, date.minute);
}

asio::awaitable<void> copier_sons_externes(app::Appli& appli, fs::path dossier,
                                           std::string projet) {
    std::size_t copies = 0;
    try {
        auto copie = socle::bloquant([dossier] { return sons_importes(dossier); });
        copies = co_await std::move(copie);
    } catch (const std::exception&) {
        copies = 0; // the copy is a courtesy: the upload goes on without it
    }
    if (copies > 0) {
        // No sound lies only in a cloud drive here: the count of those left behind stays out.
        journal::noter(appli, fmt::format("dépôt du Finder : « {} » : {} son(s) pris hors du "
                                          "projet copiés dans Samples/Imported{}",
                                          chemins::texte_de(dossier), copies, ""));
    }
    auto montee = main::CROCHETS_BIBLIOTHEQUE(appli).monter_dossier.appeler(dossier, appli,
                                                                            std::move(projet));
    if (!montee) {
        journal::noter(appli,
                       fmt::format("dépôt du Finder : « {} » : fichiers non envoyés ({})",
                                   chemins::texte_de(dossier), main::BIBLIOTHEQUE_NON_BRANCHEE));
        co_return;
    }
    co_await std::move(*montee);
}

asio::awaitable<Resultat<void>> prendre_projet(ElementDepot element, DepotEnCours depot) {
    app::Appli& appli = depot.appli;
    if (const auto remis = depot.remises.find(element.pose.identifiant);
        remis != depot.remises.end() && remis->second.projet &&
        interne::dans_la_bibliotheque(fs::path(remis->second.chemin), bibliotheque::racine())) {
        const std::string projet = *remis->second.projet;
        auto suite = installer(depot, element, fs::path(remis->second.chemin), projet);
        co_return co_await std::move(suite);
    }

    const std::string titre = titre_du_depot(element.pose);
    const auto racine = bibliotheque::racine();
    if (!racine) {
        co_return Echec(std::string("pas de dossier personnel"));
    }
    const std::vector<std::string> site =
        sans_dossier_d_etat(element.chemin, depot.activite.studio);
    std::vector<std::string> local{"En cours"};
    local.insert(local.end(), site.begin(), site.end());
    fs::path destination = *racine / fs::path(noms::chemin_sur(depot.activite.nom));
    for (const auto& nom : dossier_canonique(local, depot.activite.studio)) {
        destination /= fs::path(noms::chemin_sur(nom));
    }
    destination /= fs::path(noms::chemin_sur(titre));
    const fs::path cible = element.pose.dossier
                               ? destination
                               : destination / fs::path(noms::chemin_sur(element.pose.nom));

    // A creation already asked for this item (before a cut, or before a failed move into its
    // folder) is finished, never made again.
    const std::string cle = cle_d_element(depot.dossier, element.pose.identifiant);
    std::optional<creations::Creation> cree = creations::lire(appli, cle);
    if (!cree && !ouvrir::dossier_vide(destination)) {
        auto entree = entrer_dans_le_projet(depot, element, destination, cible);
        co_return co_await std::move(entree);
    }
    if (!cree) {
        if (const auto connu = set_deja_connu(appli, depot.dossier, element, depot.enfants)) {
            co_return Echec(fmt::format("C'est déjà un projet VELK (« {} »). Pour le ranger dans "
                                        "un dossier, déplace-le sur le site.",
                                        *connu));
        }
    }

    auto demande = miroir::contexte_rest(appli);
    auto contexte = co_await std::move(demande);
    if (!contexte) {
        co_return Echec(std::move(contexte.error()));
    }
    if (!cree || !cree->projet) {
        auto creation =
            creer_dossier_activite(*contexte, depot.activite.org, site, depot.activite.studio);
        auto dossier = co_await std::move(creation);
        if (!dossier) {
            co_return Echec(std::move(dossier.error()));
        }
        auto projet =
            creations::creer_projet(appli, *contexte, cle, titre, depot.activite.org, *dossier);
        auto obtenu = co_await std::move(projet);
        if (!obtenu) {
            co_return Echec(std::move(obtenu.error()));
        }
        journal::noter(appli, obtenu->repris
                                  ? fmt::format("dépôt du Finder : projet « {} » ({}) repris, "
                                                "créé avant une coupure",
                                                titre, obtenu->projet)
                                  : fmt::format("dépôt du Finder : projet créé « {} » ({})", titre,
                                                obtenu->projet));
        cree = creations::lire(appli, cle);
        if (!cree || cree->projet != obtenu->projet) {
            cree = creations::Creation{depot.activite.org, titre, obtenu->projet,
                                       *dossier,           0,     std::nullopt};
        }
    }
    if (cree->dossier) {
        auto appel =
            miroir::rpc(*contexte, "move_project",
                        nlohmann::json{{"p_project", *cree->projet}, {"p_folder", *cree->dossier}});
        auto deplace = co_await std::move(appel);
        if (!deplace) {
            co_return Echec(std::move(deplace.error()));
        }
    }

    depot.remises[element.pose.identifiant] =
        Remis{chemins::texte_de(destination), *cree->projet, temps::maintenant()};
    const auto ecrit = ecrire_remis(depot.dossier, depot.remises);
    disque::suivre_ecriture(appli, DOMAINE, depot.dossier / fs::path(FICHIER_REMIS), ecrit);
    // Once "remis.json" holds the project, the next pass finds it there.
    if (ecrit) {
        creations::oublier(appli, cle);
    }

    auto suite = installer(depot, element, destination, *cree->projet);
    co_return co_await std::move(suite);
}

} // namespace velk::depose
