// Placement of the files of a mirror pass on the service.

#include "miroir/placement.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bibliotheque/racine.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "miroir/creations_distantes.hpp"
#include "miroir/montee_fichier.hpp"
#include "miroir/reprise.hpp"
#include "socle/jalons.hpp"
#include "veille/importation.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Local folders whose projects the mirror never files into a root folder of the service.
bool hors_rangement(std::string_view dossier) {
    // A project folder taken at the first level stands in no arranging folder at all.
    if (dossier.empty() || dossier == "Sur VELK" || dossier.find('/') != std::string_view::npos) {
        return true;
    }
    // These two names match in any case, whereas "Sur VELK" above must be spelled exactly so.
    const std::string minuscule = texte::minuscules(dossier);
    return minuscule == "en cours" || minuscule == "sortis";
}

std::string_view dernier_composant(std::string_view dossier) {
    const auto barre = dossier.rfind('/');
    return barre == std::string_view::npos ? dossier : dossier.substr(barre + 1);
}

} // namespace

// The zero character cannot occur in a file name, so it keeps the names apart: "ab", "c" and "a",
// "bc" give different keys. The order of the names counts, and an empty list gives the project
// alone.
std::string cle_dossiers(std::string_view projet, std::span<const std::string> noms) {
    std::string cle(projet);
    for (const auto& nom : noms) {
        cle.push_back('\0');
        cle += nom;
    }
    return cle;
}

// The folder here is the service's identifier, not a local name, and is empty for a file at the
// project's root. The filling and the lookup in placer_fichier must both keep to this.
std::string cle_fichiers(std::string_view projet, std::string_view dossier, std::string_view nom) {
    std::string cle(projet);
    cle.push_back('\0');
    cle += dossier;
    cle.push_back('\0');
    cle += nom;
    return cle;
}

// Settles the project, its root folder, its list of service files, then its subfolders, and keeps
// each result in etat for the files that follow. An error leaves what was already settled in
// place. The caller must keep etat and miroir locked and alive until the end, since they are
// references used across awaits.
boost::asio::awaitable<Resultat<Emplacement>>
placer_fichier(app::Appli& appli, ContexteRest contexte, const ActivitePlacement& activite,
               EtatPlacement& etat, EtatMiroir& miroir, FichierMiroir fichier) {
    const std::string cle_ligne = fmt::format("{}/{}", fichier.dossier, fichier.projet);
    const auto dossier_projet = racine_des_doubles(
        fichier.chemin, static_cast<std::uint32_t>(fichier.sous_dossiers.size()));

    // The project.
    std::string projet;
    if (const auto connu = etat.projets.find(cle_ligne); connu != etat.projets.end()) {
        projet = connu->second;
    } else {
        // Without a project folder the key is empty, and further down neither the library entry
        // nor the folder link is written.
        const std::string cle_dossier = dossier_projet ? registre::cle_de(*dossier_projet) : "";
        const auto registre = registre::lire(appli);
        const auto lien = registre->projets.find(cle_dossier);
        // A link counts only if its project is still live on the service. One that points to a
        // deleted project is passed over, and a new project is created.
        if (lien != registre->projets.end() && activite.projets_vivants.contains(lien->second)) {
            projet = lien->second;
        } else {
            std::string titre = importation::cle_de_titre(fichier.projet);
            // Homonyms are told apart by the last part of their folder: a title "Demo" under "A/B"
            // becomes "Demo (B)". Without a folder the title stays bare, as the brackets would be
            // empty.
            if (activite.homonymes.contains(texte::cle_nom(fichier.projet)) &&
                !fichier.dossier.empty()) {
                titre = fmt::format("{} ({})", titre, dernier_composant(fichier.dossier));
            }
            auto creation = creer_projet_distant(contexte, titre, activite.org);
            auto cree = co_await std::move(creation);
            if (!cree) {
                co_return Echec(std::move(cree.error()));
            }
            projet = std::move(*cree);
            // On disk at once, before any file of the folder goes up.
            noter_creation(appli, activite.org, cle_dossier, projet);
            journal::noter(appli, fmt::format("miroir : projet créé « {} » ({})", titre, projet));
            if (dossier_projet) {
                bibliotheque::inscrire_integration(appli, projet, *dossier_projet);
            }
            socle::jalon("miroir:projet_cree");
        }
        // Linked and newly created projects both come through here. A failed creation has returned
        // before, so nothing is remembered and the next file of the folder tries again.
        etat.projets[cle_ligne] = projet;
        if (dossier_projet) {
            registre::lier_dossier(appli, *dossier_projet, projet);
        }
    }
    // What follows puts the identifier into filters: one that is not of the service's form (a
    // damaged registry, an odd reply) ends the file here.
    auto filtre = filtre_egal(projet);
    if (!filtre) {
        co_return Echec(std::move(filtre.error()));
    }

    // Its place among the activity's root folders, settled once per pass; marked first, so that
    // a failed move is not tried again.
    if (hors_rangement(fichier.dossier) || etat.sans_rangement) {
        // Marked without any move, so the project stays where it is on the service for the rest of
        // the pass.
        etat.projets_ranges.insert(projet);
    } else if (etat.projets_ranges.insert(projet).second) {
        const auto range = activite.dossiers_des_projets.find(projet);
        // Someone's choice on the service wins: a project that already has a folder there is only
        // noted, never moved.
        if (range != activite.dossiers_des_projets.end() && range->second) {
            miroir.ranges_ailleurs.push_back(
                fmt::format("{} (rangé ailleurs sur le site, laissé tel quel)", cle_ligne));
        } else {
            const std::string cle_racine = cle_de_nom(fichier.dossier);
            std::string racine;
            if (const auto connue = etat.racines.find(cle_racine); connue != etat.racines.end()) {
                racine = connue->second;
            } else {
                // With an activity set, the root folder is created in that activity; otherwise it
                // is a personal one and no p_org is sent. A null parent puts it at the top level
                // in both cases.
                const bool organisation = etat.org.has_value();
                json corps = organisation
                                 ? json{{"p_org", *etat.org},
                                        {"p_name", fichier.dossier},
                                        {"p_parent", nullptr}}
                                 : json{{"p_name", fichier.dossier}, {"p_parent", nullptr}};
                auto appel =
                    rpc(contexte, organisation ? "creer_dossier_activite" : "create_folder",
                        std::move(corps));
                auto reponse = co_await std::move(appel);
                if (!reponse) {
                    co_return Echec(std::move(reponse.error()));
                }
                auto id = velk::json::texte(*reponse, "id");
                if (!id) {
                    co_return Echec(std::string("création de dossier sans id"));
                }
                racine = *id;
                // Remembered before the move, so that the next project of this local folder reuses
                // it even if the move fails. The identifier is copied into racine first, because
                // this line moves it away.
                etat.racines[cle_racine] = std::move(*id);
            }
            auto deplacement =
                rpc(contexte, "move_project", json{{"p_project", projet}, {"p_folder", racine}});
            auto deplace = co_await std::move(deplacement);
            if (!deplace) {
                co_return Echec(std::move(deplace.error()));
            }
        }
    }

    // Its service files, read once per pass; marked first, so that a failed read is not tried
    // again (its later files are placed without a service file).
    if (etat.projets_lus.insert(projet).second) {
        auto lecture = lire_table_entiere(
            contexte, "files",
            {{"select", "id,name,folder_id"}, {"project_id", *filtre}, {"deleted_at", "is.null"}});
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            co_return Echec(std::move(lignes.error()));
        }
        for (const auto& ligne : *lignes) {
            auto id = velk::json::texte(ligne, "id");
            const auto nom = velk::json::texte(ligne, "name");
            if (!id || !nom) {
                continue;
            }
            // A null or missing folder_id becomes an empty text, the same key as a local file
            // without subfolders.
            const std::string dossier = velk::json::texte(ligne, "folder_id").value_or("");
            etat.fichiers[cle_fichiers(projet, dossier, *nom)] = std::move(*id);
        }
    }

    // Its folders inside the project, created once per list of names.
    std::optional<std::string> courant;
    // Goes down one level per turn, with a key made of the names so far. For "A", "B" it looks up
    // "A", then "A" and "B" together, and creates what is not known under courant, the folder of
    // the turn before. The first level has no parent.
    for (std::size_t i = 0; i < fichier.sous_dossiers.size(); ++i) {
        const std::string cle = cle_dossiers(projet, std::span(fichier.sous_dossiers).first(i + 1));
        if (const auto connu = etat.dossiers.find(cle); connu != etat.dossiers.end()) {
            courant = connu->second;
            continue;
        }
        auto creation = creer_dossier_distant(contexte, projet, fichier.sous_dossiers[i], courant);
        auto cree = co_await std::move(creation);
        if (!cree) {
            co_return Echec(std::move(cree.error()));
        }
        etat.dossiers[cle] = *cree;
        courant = std::move(*cree);
    }

    Emplacement emplacement;
    emplacement.projet = projet;
    // Filled only when the service already holds a file of this name in this very folder; the same
    // name in another folder does not count.
    if (const auto connu =
            etat.fichiers.find(cle_fichiers(projet, courant.value_or(""), fichier.nom));
        connu != etat.fichiers.end()) {
        emplacement.fichier = connu->second;
    }
    // Moved only now, because the lookup above still reads courant.
    emplacement.dossier = std::move(courant);
    co_return emplacement;
}

} // namespace velk::miroir
