// The replay of one batch on the service: renames and moves of the pairs, the deletions, the
// uploads of what changed, and the event that tells the pages.

#include "suivi/suivi_mac.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/activite.hpp"
#include "envois/depot.hpp"
#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "miroir/aides.hpp"
#include "miroir/boucle.hpp"
#include "miroir/creations_distantes.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/faits.hpp"
#include "miroir/marques.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/montee.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/entree_disque.hpp"
#include "socle/runtime.hpp"
#include "suivi/suivi_mac_lots_sauves.hpp"
#include "suivi/suivi_mac_revoir.hpp"
#include "veille/reglages.hpp"

namespace velk::suivi_mac {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::string texte(const fs::path& chemin) {
    return chemins::texte_de(chemin);
}

// The components of `chemin` past those of `dossier`, which holds it.
std::vector<std::string> sous_dossier(const fs::path& dossier, const fs::path& chemin) {
    const auto de_dossier = chemins::composants(dossier);
    const auto du_chemin = chemins::composants(chemin);
    std::vector<std::string> reste;
    if (du_chemin.size() < de_dossier.size() ||
        !std::equal(de_dossier.begin(), de_dossier.end(), du_chemin.begin())) {
        return reste;
    }
    for (std::size_t i = de_dossier.size(); i < du_chemin.size(); ++i) {
        reste.emplace_back(du_chemin[i]);
    }
    return reste;
}

// One pair; an error ends the batch.
asio::awaitable<Resultat<void>> rejouer_paire(app::Appli& appli, miroir::ContexteRest contexte,
                                              const registre::Projets& projets, Paire paire) {
    const auto projet = projet_du_chemin(projets, paire.nouveau);
    if (!projet) {
        journal::noter(appli, fmt::format("suivi du Mac : « {} » hors de tout projet, laissé",
                                          texte(paire.nouveau)));
        co_return Resultat<void>{};
    }
    if (!revoir_paire(appli, paire)) {
        co_return Resultat<void>{};
    }
    if (paire.ancien.filename().native() != paire.nouveau.filename().native()) {
        json corps = {{"p_file", paire.fichier}, {"p_nom", chemins::nom_fichier(paire.nouveau)}};
        auto appel = miroir::rpc(contexte, "renommer_fichier", std::move(corps));
        auto reponse = co_await std::move(appel);
        if (!reponse) {
            co_return Echec(std::move(reponse.error()));
        }
        if (reponse->is_object() && reponse->value("aller_retour", json()) == json(true)) {
            const auto nom = reponse->find("nom");
            const std::string garde =
                nom != reponse->end() && nom->is_string() ? nom->get<std::string>() : "?";
            journal::noter(appli, fmt::format("suivi du Mac : « {} » garde « {} » sur le site "
                                              "(aller-retour de nom refusé, 1215)",
                                              texte(paire.nouveau), garde));
        }
    }
    if (!chemins::meme_chemin(paire.ancien.parent_path(), paire.nouveau.parent_path())) {
        const auto avant = projet_du_chemin(projets, paire.ancien);
        if (!avant || avant->second != projet->second) {
            journal::noter(appli, fmt::format("suivi du Mac : « {} » a changé de projet ; il "
                                              "montera comme nouveau",
                                              texte(paire.nouveau)));
            co_return Resultat<void>{};
        }
        std::optional<std::string> parent;
        for (auto& nom : sous_dossier(projet->first, paire.nouveau.parent_path())) {
            auto creation =
                miroir::creer_dossier_distant(contexte, projet->second, std::move(nom), parent);
            auto dossier = co_await std::move(creation);
            if (!dossier) {
                co_return Echec(std::move(dossier.error()));
            }
            parent = std::move(*dossier);
        }
        json corps = {{"p_file", paire.fichier},
                      {"p_dossier", parent ? json(*parent) : json(nullptr)}};
        auto appel = miroir::rpc(contexte, "deplacer_fichier", std::move(corps));
        auto reponse = co_await std::move(appel);
        if (!reponse) {
            co_return Echec(std::move(reponse.error()));
        }
    }
    if (rejeu_coupe(paire.nouveau)) {
        co_return Echec(std::string("rejeu coupé"));
    }
    registre::deplacer(appli, paire.ancien, paire.nouveau);
    auto ecriture = ecrire_registre_maintenant(appli);
    co_await std::move(ecriture);
    miroir::renommer_faits(appli, paire.ancien, paire.nouveau);
    journal::noter(appli, fmt::format("suivi du Mac : « {} » → « {} » (site suivi)",
                                      texte(paire.ancien), texte(paire.nouveau)));
    co_return Resultat<void>{};
}

// A pair whose new path lies in another project than its old one, or in none, is no move on the
// service: the file goes up there as a new file (or is left to the mirror, as any new file
// outside the projects), and the old project's file takes the road of the deletions. A move the
// mirror already uploaded (same project when sorted) whose project the batch's relinked folders
// changed is only the deletion of the old file: the new one is on the service already.
void ecarter_changements_de_projet(app::Appli& appli, TriLot& tri,
                                   const registre::Projets& projets) {
    const auto meme_projet = [&projets](const Paire& paire) {
        const auto projet = projet_du_chemin(projets, paire.nouveau);
        if (!projet) {
            return false;
        }
        const auto avant = projet_du_chemin(projets, paire.ancien);
        return avant && avant->second == projet->second;
    };
    const auto disparu = [&tri](const Paire& paire) {
        Disparu d{paire.ancien, paire.fichier, {}, 0};
        if (tri.registre) {
            const auto fiche = tri.registre->fichiers.find(registre::cle_de(paire.ancien));
            if (fiche != tri.registre->fichiers.end()) {
                d.empreinte = fiche->second.empreinte;
                d.taille = fiche->second.taille;
            }
        }
        return d;
    };
    std::vector<Paire> gardees;
    for (auto& paire : tri.paires) {
        if (meme_projet(paire)) {
            gardees.push_back(std::move(paire));
            continue;
        }
        if (!projet_du_chemin(projets, paire.nouveau)) {
            journal::noter(appli, fmt::format("suivi du Mac : « {} » hors de tout projet, laissé",
                                              texte(paire.nouveau)));
        } else {
            journal::noter(appli, fmt::format("suivi du Mac : « {} » a changé de projet ; il "
                                              "montera comme nouveau",
                                              texte(paire.nouveau)));
        }
        auto d = disparu(paire);
        tri.nouveaux.push_back({paire.nouveau, d.taille, d.empreinte});
        tri.disparus.push_back(std::move(d));
    }
    tri.paires = std::move(gardees);
    std::vector<Reprise> reprises;
    for (auto& reprise : tri.reprises) {
        if (meme_projet(reprise.paire)) {
            reprises.push_back(std::move(reprise));
        } else {
            tri.disparus.push_back(disparu(reprise.paire));
        }
    }
    tri.reprises = std::move(reprises);
}

// A move the mirror already uploaded as a new file: the vanished file's service file, which
// holds its versions, goes to the new place as a pair's does (the registry and the mirror
// journal then name it there), and the mirror's duplicate goes to the service's trash. A trash
// the service does not take waits with the pending deletions, under the old path: it stays due
// while that path stays empty.
asio::awaitable<Resultat<void>> rejouer_reprise(app::Appli& appli, miroir::ContexteRest contexte,
                                                const registre::Projets& projets, Reprise reprise) {
    const fs::path ancien = reprise.paire.ancien;
    const fs::path nouveau = reprise.paire.nouveau;
    // Looked at here rather than only inside the pair's replay: a move put off for the next
    // batch must not send the duplicate to the trash either.
    if (!revoir_paire(appli, reprise.paire)) {
        co_return Resultat<void>{};
    }
    auto deplacement = rejouer_paire(appli, contexte, projets, reprise.paire);
    auto issue = co_await std::move(deplacement);
    if (!issue) {
        co_return issue;
    }
    // The mirror journal's record of the new path, and what the deposits remember of it, named
    // the duplicate; the registry's entry came from the old path with the old file's size and
    // time. All of them now name the moved file as it is there.
    depot::oublier_chemins_sous(nouveau);
    if (const auto etat = plateforme::examiner_entree(nouveau)) {
        miroir::noter_fait(appli, nouveau, etat->taille, etat->modifie, reprise.paire.fichier);
        const auto cle = registre::cle_de(nouveau);
        registre::modifier(appli, [&](registre::Registre& r) {
            const auto fiche = r.fichiers.find(cle);
            if (fiche == r.fichiers.end() || fiche->second.fichier != reprise.paire.fichier ||
                (fiche->second.taille == etat->taille && fiche->second.modifie == etat->modifie)) {
                return false;
            }
            fiche->second.taille = etat->taille;
            fiche->second.modifie = etat->modifie;
            return true;
        });
    }
    auto jet = jeter(contexte, reprise.doublon);
    auto jete = co_await std::move(jet);
    if (jete) {
        journal::noter(appli, fmt::format("suivi du Mac : « {} » déjà monté comme nouveau fichier "
                                          "par le miroir ; ce double est à la corbeille du site, "
                                          "le fichier déplacé garde ses versions",
                                          texte(nouveau)));
        co_return Resultat<void>{};
    }
    auto note = garder_a_jeter(appli, Disparu{ancien, reprise.doublon, {}, 0});
    co_await std::move(note);
    journal::noter(appli, fmt::format("suivi du Mac : « {} » déjà monté comme nouveau fichier par "
                                      "le miroir ; la corbeille du site sera rejouée pour ce "
                                      "double ({})",
                                      texte(nouveau), jete.error()));
    co_return Resultat<void>{};
}

struct MonteeEssai {
    std::mutex verrou;
    Montee montee;
};
MonteeEssai& montee_essai() {
    static MonteeEssai m;
    return m;
}

asio::awaitable<std::uint64_t> monter(std::vector<fs::path> chemins, app::Appli& appli,
                                      std::string projet, fs::path dossier) {
    Montee montee;
    {
        std::lock_guard verrou(montee_essai().verrou);
        montee = montee_essai().montee;
    }
    if (montee) {
        auto remplacee = montee(std::move(chemins), appli, std::move(projet), std::move(dossier));
        co_return co_await std::move(remplacee);
    }
    auto reelle =
        ouvrir::monter_fichier(std::move(chemins), appli, std::move(projet), std::move(dossier));
    co_return co_await std::move(reelle);
}

} // namespace

void remplacer_montee_pour_essai(Montee montee) {
    std::lock_guard verrou(montee_essai().verrou);
    montee_essai().montee = std::move(montee);
}

asio::awaitable<void> tache_lot(app::Appli& appli, std::string org, fs::path racine,
                                std::vector<fs::path> chemins) {
    auto rejeu = rejouer_lot(appli, org, std::move(racine), std::move(chemins));
    auto issue = co_await std::move(rejeu);
    if (!issue) {
        journal::noter(appli, fmt::format("suivi du Mac {} : {}", org, issue.error()));
    }
}

asio::awaitable<Resultat<void>> rejouer_lot(app::Appli& appli, std::string org, fs::path racine,
                                            std::vector<fs::path> chemins) {
    if (!racine_suivie(appli, org, racine)) {
        journal::noter(appli, fmt::format("suivi du Mac {} : « {} » n'est plus suivi, lot laissé",
                                          org, texte(racine)));
        co_return Resultat<void>{};
    }
    // A path that a deeper followed folder also holds is that folder's batch to replay.
    {
        std::vector<fs::path> plus_profondes;
        {
            auto& suivies = RACINES_SUIVIES(appli);
            std::lock_guard verrou(suivies.verrou);
            for (const auto& r : suivies.racines) {
                if (!chemins::meme_chemin(r, racine) && chemins::commence_par(r, racine)) {
                    plus_profondes.push_back(r);
                }
            }
        }
        if (!plus_profondes.empty()) {
            std::erase_if(chemins, [&plus_profondes](const fs::path& chemin) {
                return std::any_of(
                    plus_profondes.begin(), plus_profondes.end(),
                    [&chemin](const fs::path& r) { return chemins::commence_par(chemin, r); });
            });
        }
    }
    const auto debut = socle::horloge::maintenant();
    auto travail = [&appli, &racine, &chemins, debut] {
        return trier_lot(appli, racine, chemins, debut);
    };
    auto attente = socle::bloquant(std::move(travail));
    TriLot tri = co_await std::move(attente);
    if (tri.racine_illisible || tri.vide()) {
        co_return Resultat<void>{};
    }
    auto demande = miroir::contexte_rest(appli);
    auto contexte = co_await std::move(demande);
    if (!contexte) {
        co_return Echec(std::move(contexte.error()));
    }
    auto rejeu = rejouer_tri(appli, std::move(*contexte), std::move(org), std::move(tri));
    co_return co_await std::move(rejeu);
}

asio::awaitable<Resultat<void>> rejouer_tri(app::Appli& appli, miroir::ContexteRest contexte,
                                            std::string org, TriLot tri) {
    auto suivi_dossiers = suivre_dossiers_deplaces(appli, contexte, tri);
    const registre::Projets projets = co_await std::move(suivi_dossiers);
    ecarter_changements_de_projet(appli, tri, projets);
    for (auto& paire : tri.paires) {
        auto rejeu = rejouer_paire(appli, contexte, projets, std::move(paire));
        auto issue = co_await std::move(rejeu);
        if (!issue) {
            co_return issue;
        }
    }
    for (auto& reprise : tri.reprises) {
        auto rejeu = rejouer_reprise(appli, contexte, projets, std::move(reprise));
        auto issue = co_await std::move(rejeu);
        if (!issue) {
            co_return issue;
        }
    }

    TriLot jets;
    jets.registre = tri.registre;
    jets.racine = tri.racine;
    jets.disparus = std::move(tri.disparus);
    auto suppression = jeter_disparus(appli, contexte, std::move(jets));
    if (co_await std::move(suppression) == IssueJets::suspendus) {
        co_return Resultat<void>{};
    }

    // New files are the mirror's while its loop runs; the mirror never looks where the library
    // keeps its projects.
    std::vector<fs::path> a_monter;
    if (org == ORG_BIBLIOTHEQUE || !miroir::miroir_en_cours.load()) {
        for (auto& n : tri.nouveaux) {
            a_monter.push_back(std::move(n.chemin));
        }
    }
    for (auto& m : tri.modifies) {
        a_monter.push_back(std::move(m));
    }
    struct Groupe {
        fs::path dossier;
        std::string projet;
        std::vector<fs::path> chemins;
    };
    std::vector<Groupe> groupes;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (auto& chemin : a_monter) {
        auto projet = projet_du_chemin(projets, chemin);
        if (!projet) {
            if (const auto etat = miroir::etat_de_l_activite(appli, org)) {
                miroir::activer(appli, org, fs::path(etat->racine));
            }
            continue;
        }
        const auto cle = std::pair{projet->first.native(), projet->second};
        auto [it, nouveau] = index.try_emplace(cle, groupes.size());
        if (nouveau) {
            groupes.push_back({std::move(projet->first), std::move(projet->second), {}});
        }
        groupes[it->second].chemins.push_back(std::move(chemin));
    }
    for (auto& groupe : groupes) {
        if (!reglages::import_auto(groupe.projet)) {
            journal::noter(appli, fmt::format("suivi du Mac : {} fichier(s) laissés, importation "
                                              "automatique coupée pour ce projet",
                                              groupe.chemins.size()));
            continue;
        }
        auto montee = monter(std::move(groupe.chemins), appli, groupe.projet, groupe.dossier);
        (void)co_await std::move(montee);
    }

    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(activite::EVENEMENT_ACTIVITES, "{}");
    }
    co_return Resultat<void>{};
}

} // namespace velk::suivi_mac
