// The validation of an import plan: projects, lookups and folders on the service, one request at
// a time, then the queue entries all at once.

#include "veille/importation_validation.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "envois/depot.hpp"
#include "envois/envois.hpp"
#include "etat/empreinte.hpp"
#include "etat/erreurs.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/texte.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "service/config.hpp"
#include "service/dossier.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/http.hpp"
#include "socle/runtime.hpp"
#include "veille/importation.hpp"

namespace velk::importation {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view SANS_PLAN = "Aucun plan à valider.";
constexpr std::string_view SANS_LOT = "Aucun dossier retenu.";
constexpr std::string_view SANS_SESSION = "Connecte-toi dans la fenêtre VELK.";
constexpr std::string_view CREATION_REFUSEE = "Le site a refusé la création du projet.";
constexpr std::string_view SANS_IDENTIFIANT = "Le site n'a pas rendu d'identifiant de projet.";
constexpr std::int64_t MARGE_SESSION = 30;

// Versions looked at per file: those sharing its quick fingerprint in its project.
constexpr std::string_view VERSIONS_MAX = "20";

// Built outside the coroutines: g++ 12 miscompiles braced pair lists in coroutine frames.
// Only versions of live files of the lot's own project count: one in the service's trash would
// leave the new file out of its project for good, and one in another project is that project's
// file, not this one's. The quick fingerprint only finds candidates; their content fingerprint
// decides.
miroir::Paires paires_version(const std::string& empreinte, const std::string& projet) {
    // The "!inner" join makes the two conditions on files drop the version rows themselves; with a
    // plain embed they would only blank the embedded file, and versions from the trash or from
    // other projects would still come back.
    return {{"select", "id,contenu_sha256,files!inner(deleted_at,project_id)"},
            {"empreinte", "eq." + empreinte},
            {"files.deleted_at", "is.null"},
            {"files.project_id", "eq." + projet},
            {"limit", std::string(VERSIONS_MAX)}};
}

// True when one of the rows holds the very content of the file, whose full SHA-256 is read
// (once, on the blocking pool) only when there is a row to compare it with.
asio::awaitable<bool> meme_contenu_parmi(const Json& lignes, std::string chemin) {
    // A reply that could not be parsed is not an array either, so it counts as no match and the
    // file goes on to be queued.
    if (!lignes.is_array() || lignes.empty()) {
        co_return false;
    }
    // The path is captured by copy because the work runs on another thread, apart from this
    // coroutine's frame.
    auto calcul = socle::bloquant([chemin] {
        auto contenu = depot::empreinte_fichier(fs::path(chemin));
        return contenu ? std::optional(std::move(*contenu)) : std::nullopt;
    });
    const auto contenu = co_await std::move(calcul);
    // A file that cannot be read is reported as different, so doubt leads to queuing it and not to
    // dropping it.
    if (!contenu) {
        co_return false;
    }
    for (const auto& ligne : lignes) {
        // A row whose contenu_sha256 is missing yields no text, which never equals the computed
        // fingerprint.
        if (json::texte(ligne, "contenu_sha256") == *contenu) {
            co_return true;
        }
    }
    co_return false;
}

socle::http::Requete requete_projet(const std::string& site, const std::string& jeton,
                                    const LotImport& lot) {
    Json corps = Json::object();
    corps["titre"] = lot.titre;
    // An artist made only of blanks is left out of the body; otherwise the name is sent exactly as
    // the plan holds it, untrimmed.
    if (lot.artiste && !texte::rogner(*lot.artiste).empty()) {
        corps["artisteNom"] = *lot.artiste;
    }
    socle::http::Requete requete;
    requete.methode = "POST";
    requete.adresse = site + "/api/projet";
    requete.entetes.ajouter("Authorization", "Bearer " + jeton);
    requete.entetes.ajouter("Content-Type", "application/json");
    // Titles can come from folder names, so invalid UTF-8 is replaced here as well; the default
    // handler would throw in the middle of the validation.
    requete.corps = corps.dump(-1, ' ', false, Json::error_handler_t::replace);
    return requete;
}

// Common base of the version lookup and the folder call, which both need the key and the user's
// token. requete_projet does not use it: the site receives the token alone.
socle::http::Requete requete_base(std::string methode, std::string adresse, const std::string& cle,
                                  const std::string& jeton) {
    socle::http::Requete requete;
    requete.methode = std::move(methode);
    requete.adresse = std::move(adresse);
    requete.entetes.ajouter("apikey", cle);
    requete.entetes.ajouter("Authorization", "Bearer " + jeton);
    return requete;
}

socle::http::Requete requete_dossier(const std::string& rest, const std::string& cle,
                                     const std::string& jeton, const std::string& projet,
                                     const std::string& nom,
                                     const std::optional<std::string>& parent) {
    auto requete = requete_base("POST", rest + "/rpc/creer_dossier_fichiers", cle, jeton);
    requete.entetes.ajouter("Content-Type", "application/json");
    Json corps = Json::object();
    corps["p_projet"] = projet;
    corps["p_nom"] = nom;
    // The parent is always present in the body, as an explicit null for the first piece of a path,
    // which has no folder above it.
    corps["p_parent"] = parent ? Json(*parent) : Json(nullptr);
    requete.corps = corps.dump(-1, ' ', false, Json::error_handler_t::replace);
    return requete;
}

// The folder's identifier in the procedure's reply: an object's "id", or its first element's.
std::optional<std::string> identifiant_de_dossier(const Json& reponse) {
    if (reponse.is_array()) {
        // An empty array gives no identifier, which valider_plan treats as a refused folder.
        return reponse.empty() ? std::nullopt : json::texte(reponse.front(), "id");
    }
    return json::texte(reponse, "id");
}

// The pieces of a relative folder, "/" between them; blank pieces do not count.
std::vector<std::string> morceaux(const std::string& sous_dossier) {
    std::vector<std::string> sortie;
    std::size_t debut = 0;
    // The bound is inclusive because debut may equal the size, where substr returns an empty
    // piece; beyond it substr would throw. With "a//b", debut goes 0, 2, 3, then 5, which ends the
    // loop: "a" and "b" are kept and the empty piece between them is dropped.
    while (debut <= sous_dossier.size()) {
        const auto barre = sous_dossier.find('/', debut);
        const auto fin = barre == std::string::npos ? sous_dossier.size() : barre;
        std::string morceau = sous_dossier.substr(debut, fin - debut);
        if (!texte::rogner(morceau).empty()) {
            sortie.push_back(std::move(morceau));
        }
        debut = fin + 1;
    }
    return sortie;
}

// The kept lots of the plan, in order.
std::vector<LotImport> lots_retenus(const PlanImport& plan) {
    std::vector<LotImport> lots;
    for (const auto& lot : plan.lots) {
        if (lot.retenu) {
            lots.push_back(lot);
        }
    }
    return lots;
}

// valider_plan works on a copy, so this writes the project obtained back into the shared plan. If
// a later step fails, the next validation finds the project there and does not ask for its
// creation again.
void noter_projet_du_lot(app::Appli& appli, const std::string& lot, const std::string& projet,
                         const std::string& titre) {
    {
        auto& etat = appli.etat<Importation>();
        std::lock_guard verrou(etat.verrou_plan);
        if (etat.plan) {
            for (auto& l : etat.plan->lots) {
                // The lot is found by its id and not by its position, since the plan may have been
                // edited while the request was under way. If it is gone, nothing is written.
                if (l.id == lot) {
                    l.projet = projet;
                    l.projet_titre = titre;
                    l.a_creer = false;
                    break;
                }
            }
        }
    }
    annoncer_plan(appli);
}

// Appends the pending entries to the queue, but not over an entry of the same path that still
// waits to be sent: one already sent (the file changed since) or failed is queued again.
std::uint64_t mettre_en_file(app::Appli& appli, std::vector<envois::Tache> en_attente) {
    std::uint64_t mis = 0;
    auto& file = appli.etat<envois::File>();
    // Held for the whole batch, with no suspension inside, so the queue cannot change between the
    // search and the append, and other holders of the lock see either none of the batch or all of
    // it.
    std::lock_guard verrou(file.verrou);
    for (auto& tache : en_attente) {
        // The search also covers entries appended earlier in this same loop, so a path present in
        // two lots is queued once.
        const bool deja =
            std::any_of(file.taches.begin(), file.taches.end(), [&](const envois::Tache& t) {
                // The comparison relies on the order of the enumerators: a state numbered below
                // fait blocks the path, fait and those after it do not. Inserting or moving a
                // state in EtatTache changes what is queued here.
                return t.chemin == tache.chemin &&
                       static_cast<std::uint8_t>(t.etat) <
                           static_cast<std::uint8_t>(envois::EtatTache::fait);
            });
        if (!deja) {
            file.taches.push_back(std::move(tache));
            ++mis;
        }
    }
    return mis;
}

// The token of a session that stays valid long enough for one request, or nothing.
asio::awaitable<std::optional<std::string>> jeton_pour_une_requete(app::Appli& appli) {
    // Called again before every request of the loops, because hashing large files or going through
    // a long plan can outlast a token obtained at the start.
    auto attente = main::session_valide(appli, MARGE_SESSION);
    auto session = co_await std::move(attente);
    if (!session) {
        co_return std::nullopt;
    }
    co_return std::move(session->jeton);
}

// Sends the request and hands its outcome to the network state.
asio::awaitable<socle::http::ResultatHttp> envoyer(app::Appli& appli,
                                                   socle::http::Requete requete) {
    auto client = main::client_http();
    auto envoi = client.envoyer(std::move(requete));
    auto issue = co_await std::move(envoi);
    // Reported for success and failure alike, before the caller looks at the result. An HTTP
    // refusal is still a result here, so callers test the outcome first and then reussie().
    reseau::constater(appli, issue);
    co_return issue;
}

} // namespace

std::string json_bilan(const BilanValidation& bilan) {
    // Doubled braces print as single ones: 4 queued, 1 already there and 0 created give
    // {"mis":4,"deja":1,"crees":0}.
    return fmt::format(R"({{"mis":{},"deja":{},"crees":{}}})", bilan.mis, bilan.deja, bilan.crees);
}

// Goes lot by lot: settle the project, then for each new file look for the same content, create
// its folders and prepare its entry. Any failure returned on the way leaves the upload queue
// untouched, since entries wait in en_attente until the end, but projects and folders already
// created on the service remain. The parameter fenetre is taken by value because a coroutine can
// outlive its caller's argument.
asio::awaitable<Resultat<BilanValidation>> valider_plan(app::Appli& appli, std::string fenetre) {
    if (auto refus = main::refuser_page_site(fenetre); !refus) {
        co_return Echec(std::move(refus.error()));
    }
    // A private copy: edits made to the plan during the awaits below do not affect this run, and
    // verrou_plan is not held across a suspension.
    const auto plan = plan_courant(appli);
    if (!plan) {
        co_return Echec(std::string(SANS_PLAN));
    }
    const std::vector<LotImport> lots = lots_retenus(*plan);
    if (lots.empty()) {
        co_return Echec(std::string(SANS_LOT));
    }
    // This first session gives the reference from which the key and the REST address are obtained,
    // and stops a signed-out user before any request of the loops. Its token is not used there;
    // each request asks for its own.
    auto attente_session = main::session_valide(appli, MARGE_SESSION);
    const auto session = co_await std::move(attente_session);
    if (!session) {
        co_return Echec(std::string(SANS_SESSION));
    }
    auto obtention = config::obtenir_cle(appli, session->reference);
    auto cle = co_await std::move(obtention);
    if (!cle) {
        co_return Echec(std::move(cle.error()));
    }
    const std::string rest = config::adresse_rest(appli, session->reference);
    const std::string site = appli.reglages().adresse_site;

    BilanValidation bilan;
    // Identifiers of the folders already obtained in this run, by project and full path, shared by
    // all lots. Files in "Stems/Voix" and "Stems/Basse" of one project cost three calls, not four:
    // Stems is asked for once. The project is part of the key because the same path in another
    // project is another folder.
    std::map<std::pair<std::string, std::string>, std::string> dossiers;
    std::vector<envois::Tache> en_attente;

    for (const LotImport& lot : lots) {
        std::string projet;
        std::string projet_titre;
        // An existing project wins over a_creer, but only with its title, which each queue entry
        // carries. A lot lacking either goes to creation if that was asked for, and is otherwise
        // skipped.
        if (lot.projet && lot.projet_titre) {
            projet = *lot.projet;
            projet_titre = *lot.projet_titre;
        } else if (lot.a_creer) {
            auto attente_jeton = jeton_pour_une_requete(appli);
            const auto jeton = co_await std::move(attente_jeton);
            if (!jeton) {
                co_return Echec(std::string(SANS_SESSION));
            }
            auto envoi = envoyer(appli, requete_projet(site, *jeton, lot));
            const auto issue = co_await std::move(envoi);
            if (!issue) {
                co_return Echec(reseau::noter(appli, issue.error()));
            }
            // Parsed without exceptions and before the status is checked, because a refusal
            // carries its message in the body. A body that is not JSON is reported as an
            // unreachable service whatever the status.
            const Json reponse = Json::parse(issue->corps, nullptr, false);
            if (reponse.is_discarded()) {
                co_return Echec(std::string(dossier::BASE_INJOIGNABLE));
            }
            if (!issue->reussie()) {
                co_return Echec(
                    json::texte(reponse, "error").value_or(std::string(CREATION_REFUSEE)));
            }
            auto id = json::texte(reponse, "id");
            if (!id) {
                co_return Echec(std::string(SANS_IDENTIFIANT));
            }
            projet = std::move(*id);
            // The service's title wins over the plan's, since the project it found may be named
            // differently from the folder.
            projet_titre = json::texte(reponse, "titre").value_or(lot.titre);
            // Only a true JSON boolean marks the project as found; get<bool> would throw on
            // another type, hence the checks before it. A missing flag counts as a creation in the
            // summary.
            const auto existant = reponse.is_object() ? reponse.find("existant") : reponse.end();
            const bool retrouve = reponse.is_object() && existant != reponse.end() &&
                                  existant->is_boolean() && existant->get<bool>();
            journal::noter(appli, fmt::format("projet « {} » {}", projet_titre,
                                              retrouve ? "retrouvé" : "créé"));
            if (!retrouve) {
                ++bilan.crees;
            }
            // Done before the files are handled, so the project is remembered even if one of them
            // makes the validation fail.
            noter_projet_du_lot(appli, lot.id, projet, projet_titre);
        } else {
            continue; // no project and none to create: nowhere to send its files
        }

        for (const FichierPlan& entree : lot.fichiers) {
            // Files sorted as already sent, duplicate or session are passed over silently: they do
            // not add to bilan.deja, which counts only matches found on the service below.
            if (entree.sort != SortFichier::neuf) {
                continue;
            }
            auto tache = envois::tache_depuis_chemin(fs::path(entree.chemin));
            if (!tache) {
                continue; // emptied or gone since the reading
            }
            // The size of the file as it is now: the fingerprint covers it, and a file changed
            // since the reading must be looked up, and recorded once sent, under its new one.
            const auto empreinte = empreinte::calculer(fs::path(entree.chemin), tache->taille);
            // Without a quick fingerprint there is nothing to search by, so the file is queued
            // unchecked.
            if (empreinte) {
                auto attente_jeton = jeton_pour_une_requete(appli);
                const auto jeton = co_await std::move(attente_jeton);
                if (!jeton) {
                    co_return Echec(std::string(SANS_SESSION));
                }
                const std::string adresse = miroir::avec_requete(
                    rest + "/file_versions", paires_version(*empreinte, projet));
                auto envoi = envoyer(appli, requete_base("GET", adresse, *cle, *jeton));
                const auto issue = co_await std::move(envoi);
                // A failed lookup does not stop the validation, unlike a failed project or folder:
                // the file is simply treated as not there yet and queued, at worst sending the
                // same content twice.
                if (issue && issue->reussie()) {
                    const Json lignes = Json::parse(issue->corps, nullptr, false);
                    auto comparaison = meme_contenu_parmi(lignes, entree.chemin);
                    if (co_await std::move(comparaison)) {
                        ++bilan.deja;
                        continue;
                    }
                }
            }

            // Folders are dealt with only after the lookup, so a file that is already there does
            // not create any. A file directly in the lot's folder keeps an empty parent.
            std::optional<std::string> parent;
            if (entree.sous_dossier) {
                std::string chemin_dossier;
                // Walks down from the top, each identifier becoming the parent of the next piece.
                // For "Stems/Voix", Stems is requested with a null parent and returns A, then Voix
                // is requested with parent A and returns B; the file is filed under B.
                for (const std::string& morceau : morceaux(*entree.sous_dossier)) {
                    if (!chemin_dossier.empty()) {
                        chemin_dossier += '/';
                    }
                    chemin_dossier += morceau;
                    const auto cle_dossier = std::pair(projet, chemin_dossier);
                    const auto connu = dossiers.find(cle_dossier);
                    if (connu != dossiers.end()) {
                        // Even a known folder must become the parent, or the next piece would be
                        // created at the wrong level.
                        parent = connu->second;
                        continue;
                    }
                    auto attente_jeton = jeton_pour_une_requete(appli);
                    const auto jeton = co_await std::move(attente_jeton);
                    if (!jeton) {
                        co_return Echec(std::string(SANS_SESSION));
                    }
                    auto envoi = envoyer(
                        appli, requete_dossier(rest, *cle, *jeton, projet, morceau, parent));
                    const auto issue = co_await std::move(envoi);
                    if (!issue) {
                        co_return Echec(reseau::noter(appli, issue.error()));
                    }
                    const Json reponse = Json::parse(issue->corps, nullptr, false);
                    if (reponse.is_discarded()) {
                        co_return Echec(std::string(dossier::BASE_INJOIGNABLE));
                    }
                    // An error status and a successful reply without an identifier end the same
                    // way: without an id, neither the deeper folders nor the file could be placed.
                    auto id = issue->reussie() ? identifiant_de_dossier(reponse) : std::nullopt;
                    if (!id) {
                        journal::noter(appli,
                                       fmt::format("import : dossier « {} » refusé ({}) : {}",
                                                   morceau, miroir::statut_lisible(issue->statut),
                                                   depot::resume_reponse(issue->corps)));
                        co_return Echec(
                            fmt::format("Le dossier « {} » n'a pas pu être créé.", morceau));
                    }
                    // The map takes a copy first; the next line moves the text out of id, so the
                    // order matters.
                    dossiers.emplace(cle_dossier, *id);
                    parent = std::move(*id);
                }
            }

            // The name comes from the plan, replacing the one set when the entry was built from
            // the path.
            tache->nom = entree.nom;
            tache->empreinte = empreinte;
            tache->projet = projet;
            tache->projet_titre = projet_titre;
            tache->dossier_id = std::move(parent);
            // The entry waits to be sent straight away: validating the plan is the user's
            // agreement, which entries marked repere by the folder watch still need.
            tache->etat = envois::EtatTache::attente;
            en_attente.push_back(std::move(*tache));
        }
    }

    // Reached only when every lot went through. The count can be lower than the number of prepared
    // entries, since paths still on their way in the queue are left out.
    bilan.mis = mettre_en_file(appli, std::move(en_attente));
    // Called once mettre_en_file has released the queue's lock, and even when nothing was added.
    envois::file_changee(appli);
    journal::noter(appli,
                   fmt::format("plan validé : {} mis en file, {} déjà chez VELK, {} projet(s) "
                               "créé(s)",
                               bilan.mis, bilan.deja, bilan.crees));
    co_return bilan;
}

} // namespace velk::importation
