// The studio pass over the artists of the studio's root folder, and its project step.

#include "studio/passage.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/creations.hpp"
#include "envois/depose.hpp"
#include "envois/depot.hpp"
#include "envois/envois.hpp"
#include "envois/etat_montee.hpp"
#include "etat/chemins.hpp"
#include "etat/erreurs.hpp"
#include "etat/inventaire.hpp"
#include "etat/journal.hpp"
#include "etat/noms_fabriques.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "miroir/cle_de_nom.hpp"
#include "miroir/creations_distantes.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "plateforme/identite.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/http.hpp"
#include "socle/runtime.hpp"
#include "studio/fichiers_projet.hpp"
#include "studio/lot.hpp"
#include "studio/studio.hpp"
#include "veille/importation.hpp"
#include "veille/reglages.hpp"

namespace velk::studio {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// envoyer_lignes asks for the projects' organisations in groups of this size, so 120 lines make
// three reads of 50, 50 and 20 identifiers.
constexpr std::size_t PROJETS_PAR_LECTURE = 50;
constexpr std::size_t CARACTERES_CONTACT = 200;

// Errors reach the pass as sentences, so an expired session is recognised by its text: "401" or
// "JWT" anywhere in it. artiste ends the pass on it, while creer renews the context and tries once
// more. A change in how these sentences are worded would change both paths.
bool session_expiree(std::string_view erreur) {
    return erreur.find("401") != std::string_view::npos ||
           erreur.find("JWT") != std::string_view::npos;
}

// A value that is not an object, an absent key, a null and a value of another type all give
// nullopt, so callers have a single "not there" case to handle and no exception from the JSON
// library.
std::optional<std::string> texte_de(const Json& valeur, const char* cle) {
    if (!valeur.is_object()) {
        return std::nullopt;
    }
    if (const auto v = valeur.find(cle); v != valeur.end() && v->is_string()) {
        return v->get<std::string>();
    }
    return std::nullopt;
}

// A value read from the service goes into a filter or a body only as a UUID.
std::optional<std::string> identifiant_de(const Json& valeur, const char* cle) {
    auto texte = texte_de(valeur, cle);
    // Text that is not an identifier is treated as absent, not as an error. A caller therefore
    // can't tell a malformed identifier from a missing one, and takes the same branch for both.
    if (texte && !miroir::est_identifiant(*texte)) {
        return std::nullopt;
    }
    return texte;
}

// Gives the last component of the path as UTF-8 text, and an empty string for a path without
// components. The result serves for titles, journal lines and names sent to the service, not for
// opening files: bytes that are not valid UTF-8 don't survive the conversion.
std::string nom_de(const fs::path& chemin) {
    const auto parties = chemins::composants(chemin);
    return parties.empty() ? std::string() : texte::utf8_lossy(parties.back());
}

// Strict order for std::sort, which needs false for equal paths, hence "< 0" and not "<= 0".
bool avant(const fs::path& a, const fs::path& b) {
    return chemins::comparer(a, b) < 0;
}

// Decimal gigabytes (1e9 bytes, not 2^30): 1 234 567 890 bytes give "1.23", and "1.2" with
// une_decimale.
std::string deux_decimales(std::uint64_t octets) {
    return fmt::format("{:.2f}", static_cast<double>(octets) / 1e9);
}

std::string une_decimale(std::uint64_t octets) {
    return fmt::format("{:.1f}", static_cast<double>(octets) / 1e9);
}

// Runs fn on the blocking pool tied to the current executor and resumes the coroutine with its
// result, so that disk walks don't hold up the thread that drives the network. fn is moved in and
// runs while the caller is suspended, which is why a lambda may refer to the caller's locals as
// long as the caller awaits the result.
template <class F> asio::awaitable<std::invoke_result_t<F&>> sur_le_pool(F fn) {
    auto executeur = co_await asio::this_coro::executor;
    auto travail = socle::bloquant(socle::pool_bloquant_de(executeur), std::move(fn));
    co_return co_await std::move(travail);
}

// POST to "project_contacts", duplicates ignored.
asio::awaitable<Resultat<void>> relier_contact(miroir::ContexteRest contexte, std::string projet,
                                               std::string contact) {
    socle::http::Requete requete;
    requete.methode = "POST";
    requete.adresse = fmt::format("{}/{}", contexte.base, "project_contacts");
    requete.entetes.ajouter("apikey", contexte.cle);
    requete.entetes.ajouter("Authorization", "Bearer " + contexte.jeton);
    // With ignore-duplicates, linking a contact that is already linked is a success, so the call
    // can be repeated. return=minimal asks the service not to send the row back.
    requete.entetes.ajouter("Prefer", "resolution=ignore-duplicates,return=minimal");
    requete.entetes.ajouter("Content-Type", "application/json");
    requete.corps =
        Json{{"project_id", projet}, {"contact_id", contact}, {"role", "client"}}.dump();
    const auto issue = co_await main::client_http().envoyer(std::move(requete));
    // Two failures are kept apart: no answer at all, told with the client's message or, if that is
    // empty, the name of the error's kind; and below, an answer with a status other than success,
    // told with the status and the first 200 characters of the body.
    if (!issue) {
        const auto& e = issue.error();
        co_return Echec(fmt::format("{} : {}", "Le site n'a pas répondu",
                                    e.message.empty() ? socle::http::nom_genre(e.genre)
                                                      : std::string_view(e.message)));
    }
    if (!issue->reussie()) {
        co_return Echec(fmt::format("{} ({}) : {}", "project_contacts",
                                    miroir::statut_lisible(issue->statut),
                                    miroir::premiers_caracteres(issue->corps, CARACTERES_CONTACT)));
    }
    co_return Resultat<void>{};
}

// Each field is optional on its own: an answer with missing or malformed parts still gives a
// ReponseArtiste, and artiste decides what can be done with it.
ReponseArtiste lire_reponse(const Json& valeur) {
    ReponseArtiste r;
    r.etat = texte_de(valeur, "etat");
    r.activite_artiste = identifiant_de(valeur, "activiteArtiste");
    r.dossier_studio = identifiant_de(valeur, "dossierStudio");
    r.contact = identifiant_de(valeur, "contact");
    return r;
}

// What the pass gathers about one artist's folder. artiste creates it, projet fills the counters
// and the lines, and envoyer_lignes empties the lines at the end.
struct Artiste {
    fs::path dossier;
    std::string nom;
    ReponseArtiste reponse;
    // Projects that got past the refusal and import_auto checks in projet. The artist is complete
    // only if this equals the number of projects found on disk.
    std::size_t traites = 0;
    // Set when import_auto refuses at least one project. It keeps the artist from being reported
    // complete, although nothing failed.
    bool mis_de_cote = false;
    std::vector<etat_montee::Ligne> lignes;
};

// How a project step ends: the pass goes on, or ends with this outcome.
using Suite = std::optional<Resultat<void>>;

// One run over the artists, strictly one after the other. executer lists the folders and calls
// artiste for each; artiste skips what has nothing new, asks the service where the artist belongs,
// then calls projet for each project; projet finds or creates the remote project and uploads its
// files in batches through envoyer. A step returns nullopt to go on, or an outcome that each
// caller hands up unchanged to end the pass. The members are shared by all steps without a lock,
// so two steps must not run at the same time.
class Passage {
public:
    Passage(app::Appli& appli, ConfigStudio config, miroir::ContexteRest contexte)
        : appli_(appli), config_(std::move(config)), contexte_(std::move(contexte)),
          studio_(appli.reglages().studio_org), nom_studio_(appli.reglages().studio_nom) {}

    asio::awaitable<Resultat<void>> executer();

private:
    // Replaces contexte_ as a whole. On failure the old context stays in place, and the callers
    // here end the pass with the error. Calls made afterwards must read contexte_ again and not a
    // copy taken before.
    asio::awaitable<Resultat<void>> renouveler() {
        auto frais = co_await miroir::contexte_rest(appli_);
        if (!frais) {
            co_return Echec(std::move(frais.error()));
        }
        contexte_ = std::move(*frais);
        co_return Resultat<void>{};
    }

    asio::awaitable<void> lire_hors_dossier();
    bool rien_de_neuf(const std::vector<fs::path>& projets, bool travail_a_ranger) const;
    asio::awaitable<Suite> artiste(const fs::path& dossier);
    asio::awaitable<void> ranger_sans_dossier(const Artiste& a);
    asio::awaitable<void> envoyer_lignes(Artiste& a);
    asio::awaitable<Suite> projet(Artiste& a, const fs::path& dossier);
    asio::awaitable<Resultat<std::optional<std::string>>> creer(Artiste& a, const fs::path& p);
    asio::awaitable<Resultat<std::optional<std::string>>>
    sous_dossiers(const std::string& projet, const std::vector<std::string>& chaine);
    // Uploads the batch; false when the studio state file went meanwhile (its save then said
    // that studio mode stops) and the pass must end.
    asio::awaitable<bool> envoyer(const std::string& projet, etat_montee::Ligne& ligne) {
        auto envoi = envoyer_lot(projet, appli_, lot_, config_, contexte_, ligne);
        co_await std::move(envoi);
        co_return config_.actif;
    }

    app::Appli& appli_;
    // The pass's own copy of the studio state. Its counters (files, bytes, projects, errors) go on
    // from the values that were read, so they are running totals and not those of this pass alone.
    // Changes made here reach the disk through ecrire_config.
    ConfigStudio config_;
    miroir::ContexteRest contexte_;
    std::string studio_;
    std::string nom_studio_;
    // Identifiers of the studio's projects that are in no folder, read once at the start of the
    // pass. It stays empty if that read fails, which turns filing off for this pass without
    // stopping the uploads.
    std::unordered_set<std::string> hors_dossier_;
    Connus connus_;
    std::size_t sans_rien_de_neuf_ = 0;
    // Of the project in progress.
    std::vector<EntreeLot> lot_;
    // Service folder by chain of names from the project's root, for example {"Samples",
    // "Imported"}. The key doesn't contain the project, so projet must clear the map before each
    // one; otherwise a "Samples" of the previous project would receive this project's files.
    std::map<std::vector<std::string>, std::string> cache_dossiers_;
};

asio::awaitable<void> Passage::lire_hors_dossier() {
    // studio_ can be joined to "eq." as it is because passage has already refused a studio_org
    // that is not an identifier.
    auto lecture = miroir::lire_table_entiere(contexte_, "projects",
                                              {{"select", "id"},
                                               {"org_id", "eq." + studio_},
                                               {"deleted_at", "is.null"},
                                               {"folder_id", "is.null"}});
    auto lignes = co_await std::move(lecture);
    if (!lignes) {
        co_return; // an empty set: nothing to file this pass
    }
    for (const auto& ligne : *lignes) {
        if (auto id = identifiant_de(ligne, "id")) {
            hors_dossier_.insert(std::move(*id));
        }
    }
}

// True only if every project on disk is linked in the registry and all its files are already
// uploaded; an artist without projects gives true as well. artiste then skips the artist without a
// single request to the service. connus_ must have been refreshed before, since its registry is
// dereferenced here.
bool Passage::rien_de_neuf(const std::vector<fs::path>& projets, bool travail_a_ranger) const {
    // No shortcut before a full pass has been finished, when a project waits to be put in a
    // folder, or during a trial on chosen names: the service must then be asked even if the files
    // are all uploaded.
    if (!passage_complet_fait(appli_).load() || travail_a_ranger || !config_.seulement.empty()) {
        return false;
    }
    const auto& registre = *connus_.registre;
    for (const auto& p : projets) {
        if (!registre.projets.contains(registre::cle_de(p))) {
            return false;
        }
        if (!tout_deja_monte(dossiers_du_projet(p), registre, connus_.faits)) {
            return false;
        }
    }
    return true;
}

// Lists the artists' folders, narrows the list by name and by date, and runs artiste on each. A
// root that can't be opened is an error of the whole pass, while trouble with one artist is mostly
// counted and journaled further down so that the others still go.
asio::awaitable<Resultat<void>> Passage::executer() {
    std::error_code ec;
    std::vector<fs::path> artistes;
    // The registry's links name folders for good: a relative root would make them depend on the
    // folder the program was started in.
    fs::path racine(config_.racine);
    if (racine.is_relative()) {
        racine = fs::absolute(racine, ec);
        if (ec) {
            co_return Echec(fmt::format("« {} » illisible ({})", config_.racine, ec.message()));
        }
    }
    fs::directory_iterator it(racine, ec);
    if (ec) {
        co_return Echec(fmt::format("« {} » illisible ({})", config_.racine, erreurs::cause(ec)));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            co_return Echec(
                fmt::format("« {} » illisible ({})", config_.racine, erreurs::cause(ec)));
        }
        const auto& chemin = it->path();
        std::error_code ec_dossier;
        // Hidden folders and plain files are passed over. The separate error code makes an entry
        // that can't be examined count as "not a folder" and leaves ec to the iteration.
        if (chemin.filename().string().starts_with('.') || !it->is_directory(ec_dossier)) {
            continue;
        }
        artistes.push_back(chemin);
    }
    // Directory order is unspecified, so the list is sorted to make two passes visit the artists
    // in the same order.
    std::sort(artistes.begin(), artistes.end(), avant);
    if (!config_.seulement.empty()) {
        garder_noms(artistes, config_.seulement);
    }
    if (config_.depuis) {
        std::erase_if(artistes, [&](const fs::path& a) {
            const auto date = chemins::date_modification(a);
            // The 64-bit date is passed as its low half, then its high half; swapping them would
            // give a meaningless time. A folder whose date can't be read counts as 0, so it is
            // dropped for any depuis above 0.
            const std::uint64_t quand =
                date ? temps::secondes_unix(static_cast<std::uint32_t>(date->modifie),
                                            static_cast<std::uint32_t>(date->modifie >> 32))
                     : 0;
            return quand < *config_.depuis;
        });
    }

    // Must come before the loop, because artiste uses the set both to decide whether there is
    // anything to do and to file projects.
    co_await lire_hors_dossier();

    for (const auto& dossier : artistes) {
        auto etape = artiste(dossier);
        // A value here ends the pass, be it a success (studio mode stopped) or an error. The
        // closing journal line, the full-pass flag and the final ecrire_config below are then
        // skipped, so a step that ends the pass saves what it needs itself.
        if (auto fin = co_await std::move(etape)) {
            co_return std::move(*fin);
        }
    }

    if (!config_.seulement.empty()) {
        // A trial on chosen names switches studio mode off once done: passage returns at once as
        // long as the saved state says inactive. The full-pass flag is left alone, since only some
        // of the artists were seen.
        config_.actif = false;
        journal::noter(appli_,
                       fmt::format("studio : essai fini sur {} : {} Go, {} fichiers, {} "
                                   "projets créés, {} erreurs ; la suite attend la "
                                   "vérification",
                                   fmt::join(config_.seulement, ", "),
                                   deux_decimales(config_.octets_montes), config_.fichiers_montes,
                                   config_.projets_crees, config_.erreurs));
    } else {
        const std::string suffixe =
            sans_rien_de_neuf_ == 0
                ? std::string()
                : fmt::format(", {} artistes sans rien de neuf", sans_rien_de_neuf_);
        journal::noter(appli_,
                       fmt::format("studio : passage complet fini : {} Go, {} projets créés, {} "
                                   "erreurs{}",
                                   une_decimale(config_.octets_montes), config_.projets_crees,
                                   config_.erreurs, suffixe));
        // From now on rien_de_neuf may skip artists. The flag is set even if errors were counted,
        // because rien_de_neuf still checks every project and file before it skips anything.
        passage_complet_fait(appli_).store(true);
    }
    ecrire_config(appli_, config_);
    co_return Resultat<void>{};
}

// Handles one artist from the disk walk to the final report. nullopt covers success, nothing new,
// a refused artist and an error that was counted; only a failed renewal, an expired session or an
// outcome from projet ends the pass.
asio::awaitable<Suite> Passage::artiste(const fs::path& dossier) {
    Artiste a;
    a.dossier = dossier;
    a.nom = nom_de(dossier);

    co_await attendre_feu_vert(config_.sans_attendre);
    // Bound before they are awaited: g++ 12 may destroy a temporary of a co_await expression
    // twice.
    auto marche = sur_le_pool([dossier] { return projets_de_l_artiste(dossier); });
    auto projets = co_await std::move(marche);
    rafraichir_connus(connus_, appli_, config_.fichiers_montes, config_.projets_crees);
    bool a_ranger = false;
    for (const auto& [chemin, id] : connus_.registre->projets) {
        // A registry link under this artist's folder to a project that is in no folder on the
        // service is work to do, even if every file is already uploaded.
        if (hors_dossier_.contains(id) && chemins::commence_par(fs::path(chemin), dossier)) {
            a_ranger = true;
            break;
        }
    }
    auto examen =
        sur_le_pool([this, &projets, a_ranger] { return rien_de_neuf(projets, a_ranger); });
    const bool rien = co_await std::move(examen);
    if (rien) {
        ++sans_rien_de_neuf_;
        co_return std::nullopt;
    }

    // The context is renewed once per artist that has work, just before its first request, since
    // the previous artist's uploads may have used up the session. Skipped artists don't cost a
    // renewal.
    if (auto renouvele = co_await renouveler(); !renouvele) {
        co_return Echec(std::move(renouvele.error()));
    }
    auto appel = miroir::rpc(contexte_, "dossier_artiste_du_studio",
                             Json{{"p_studio", studio_}, {"p_dossier", a.nom}});
    auto reponse = co_await std::move(appel);
    if (!reponse) {
        if (session_expiree(reponse.error())) {
            // Saved before leaving, because the save at the end of executer won't be reached and
            // the counters of this pass would be lost.
            ecrire_config(appli_, config_);
            co_return Echec(fmt::format("session expirée ({})", reponse.error()));
        }
        journal::noter(appli_,
                       fmt::format("studio : « {} » : lecture du rapprochement impossible ({})",
                                   a.nom, reponse.error()));
        ++config_.erreurs;
        co_return std::nullopt;
    }
    a.reponse = lire_reponse(*reponse);
    // Only with a depuis date does a folder unknown to the service become a new client. Without
    // one it falls through to the state check below, where "inconnu" uploads nothing. An answer
    // without any state is also read as "inconnu" there, but never creates a client here.
    if (a.reponse.etat == "inconnu" && config_.depuis) {
        auto creation = nouveau_client(contexte_, studio_, a.nom);
        auto client = co_await std::move(creation);
        if (!client) {
            journal::noter(appli_, fmt::format("studio : « {} » : client pas créé ({})", a.nom,
                                               client.error()));
            ++config_.erreurs;
            co_return std::nullopt;
        }
        a.reponse = std::move(*client);
        journal::noter(appli_,
                       fmt::format("studio : « {} » est un client de {} (dossier {})", a.nom,
                                   nom_studio_, a.reponse.dossier_studio.value_or("")));
    }
    const std::string etat = a.reponse.etat.value_or("inconnu");
    if (etat != "nouveau" && etat != "relie") {
        bool noter = true;
        {
            // Each artist's refused state is journaled when first seen and again only when it
            // changes: "inconnu" in three passes in a row gives one line. The lock covers the
            // comparison and the update together, and is released before the journal is written.
            auto& signales = etats_signales(appli_);
            std::lock_guard verrou(signales.verrou);
            auto place = std::find_if(signales.etats.begin(), signales.etats.end(),
                                      [&](const auto& paire) { return paire.first == a.nom; });
            if (place == signales.etats.end()) {
                signales.etats.emplace_back(a.nom, etat);
            } else if (place->second != etat) {
                place->second = etat;
            } else {
                noter = false;
            }
        }
        if (noter) {
            journal::noter(appli_,
                           fmt::format("studio : « {} » ({}) : rien ne monte", a.nom, etat));
        }
        co_return std::nullopt;
    }
    // ranger_sans_dossier and creer dereference dossier_studio without testing it, so this check
    // must stay ahead of both.
    if (!a.reponse.dossier_studio) {
        journal::noter(appli_, fmt::format("studio : « {} » : pas de dossier chez le studio, rien "
                                           "ne monte",
                                           a.nom));
        co_return std::nullopt;
    }

    co_await ranger_sans_dossier(a);

    // The counters in config_ run across artists, so the values before this artist are kept to see
    // what it added. With 7 errors before and 7 after, this artist had none.
    const auto erreurs = config_.erreurs;
    const auto fichiers = config_.fichiers_montes;
    const auto crees = config_.projets_crees;
    for (const auto& p : projets) {
        auto etape = projet(a, p);
        if (auto fin = co_await std::move(etape)) {
            co_return fin;
        }
    }
    co_await envoyer_lignes(a);

    // All three conditions are needed: a refused project may add no error on a later pass, yet it
    // leaves traites at 4 for 5 projects, and the artist stays "en cours".
    const bool complet =
        config_.erreurs == erreurs && !a.mis_de_cote && a.traites == projets.size();
    auto rapport = miroir::rpc(contexte_, "studio_etat_artiste",
                               Json{{"p_studio", studio_},
                                    {"p_dossier", a.nom},
                                    {"p_complet", complet},
                                    {"p_sessions", projets.size()}});
    (void)co_await std::move(rapport); // its answer tells nothing the pass needs
    // A complete artist for which nothing was uploaded or created gets no journal line; otherwise
    // every pass would repeat one for each artist.
    if (!complet || config_.fichiers_montes != fichiers || config_.projets_crees != crees) {
        journal::noter(appli_, fmt::format("studio : « {} » {} ; fini ({} Go montés en tout, {} "
                                           "projets créés, {} erreurs)",
                                           a.nom, complet ? "COMPLET" : "en cours",
                                           deux_decimales(config_.octets_montes),
                                           config_.projets_crees, config_.erreurs));
    }
    co_return std::nullopt;
}

// Moves into the artist's folder the projects that are linked under its path but lie in no folder.
// A refused move is journaled without being counted as an error, and the next ones are still
// tried.
asio::awaitable<void> Passage::ranger_sans_dossier(const Artiste& a) {
    if (hors_dossier_.empty()) {
        co_return;
    }
    // The registry is read afresh and the matches are copied out before the first request, so the
    // loop of awaits below doesn't walk the registry itself. Sorting them by path gives the moves
    // and the journal a fixed order.
    const auto registre = registre::lire(appli_);
    std::vector<std::pair<std::string, std::string>> a_ranger;
    for (const auto& [chemin, id] : registre->projets) {
        if (hors_dossier_.contains(id) && chemins::commence_par(fs::path(chemin), a.dossier)) {
            a_ranger.emplace_back(chemin, id);
        }
    }
    std::sort(a_ranger.begin(), a_ranger.end());
    for (const auto& [chemin, id] : a_ranger) {
        auto appel = miroir::rpc(contexte_, "move_project",
                                 Json{{"p_project", id}, {"p_folder", *a.reponse.dossier_studio}});
        auto issue = co_await std::move(appel);
        if (issue) {
            journal::noter(appli_,
                           fmt::format("studio : « {} » rangé dans le dossier de « {} » (il "
                                       "n'avait pas de dossier)",
                                       chemins::texte_de(fs::path(chemin)), a.nom));
        } else {
            journal::noter(appli_, fmt::format("studio : « {} » pas rangé ({})",
                                               chemins::texte_de(fs::path(chemin)), issue.error()));
        }
    }
}

// Completes the artist's progress lines with the organisation of their project and hands them on.
// A line whose project the service doesn't return, for example a deleted one, is dropped. If one
// of the grouped reads fails, no line of this artist is sent.
asio::awaitable<void> Passage::envoyer_lignes(Artiste& a) {
    // Lines whose project is not an identifier go like lines of an unknown project.
    std::erase_if(a.lignes, [](const etat_montee::Ligne& l) {
        return !l.projet || !miroir::est_identifiant(*l.projet);
    });
    if (a.lignes.empty()) {
        co_return;
    }
    std::unordered_map<std::string, std::string> orgs;
    for (std::size_t debut = 0; debut < a.lignes.size(); debut += PROJETS_PAR_LECTURE) {
        const auto fin = std::min(a.lignes.size(), debut + PROJETS_PAR_LECTURE);
        std::vector<std::string> ids;
        for (auto i = debut; i < fin; ++i) {
            ids.push_back(*a.lignes[i].projet);
        }
        auto filtre = miroir::filtre_parmi(ids);
        auto lecture = miroir::lire_table(
            contexte_, "projects",
            {{"select", "id,org_id"}, {"deleted_at", "is.null"}, {"id", filtre.value_or("")}});
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            journal::noter(appli_, fmt::format("studio : « {} » : état de montée non envoyé ({})",
                                               a.nom, lignes.error()));
            co_return;
        }
        for (const auto& l : *lignes) {
            auto id = texte_de(l, "id");
            auto org = texte_de(l, "org_id");
            if (id && org) {
                orgs.emplace(std::move(*id), std::move(*org));
            }
        }
    }
    std::vector<etat_montee::Ligne> gardees;
    for (auto& l : a.lignes) {
        if (const auto org = orgs.find(*l.projet); org != orgs.end()) {
            l.org = org->second;
            // The line is moved out only after its organisation has been set; a.lignes holds
            // emptied lines from here on and is not used again.
            gardees.push_back(std::move(l));
        }
    }
    if (!gardees.empty()) {
        etat_montee::ajouter_lignes(std::move(gardees));
    }
}

// Creates the remote project for folder p, places it and links it in the registry. Three results
// are possible: an error, which ends the pass; an empty optional, for a refusal already journaled
// and counted; and the identifier, given only once the link is made.
asio::awaitable<Resultat<std::optional<std::string>>> Passage::creer(Artiste& a,
                                                                     const fs::path& p) {
    std::string titre = importation::cle_de_titre_nue(nom_de(p));
    if (!chemins::meme_chemin(p.parent_path(), a.dossier)) {
        const auto bas = texte::minuscules(titre);
        // An untitled project takes the name of the folder above it: for
        // "Artiste/Chanson/Untitled" the title comes from "Chanson". Directly under the artist's
        // folder the title is kept, since the folder above would only give the artist's name.
        if (bas == "sans titre" || bas == "untitled") {
            titre = importation::cle_de_titre_nue(nom_de(p.parent_path()));
        }
    }
    const auto& activite = a.reponse.activite_artiste;
    // The project belongs to the artist's own activity if there is one, and otherwise to the
    // studio. The same test decides below between sharing it with the studio and moving it into
    // the studio's folder.
    const std::string org = activite.value_or(studio_);
    // Recorded before the service is asked: a pass cut before the registry holds the link finds
    // this project again instead of making another.
    const std::string cle = "studio\n" + registre::cle_de(p);
    auto premiere = creations::creer_projet(appli_, contexte_, cle, titre, org, std::nullopt);
    auto cree = co_await std::move(premiere);
    if (!cree && session_expiree(cree.error())) {
        if (auto renouvele = co_await renouveler(); !renouvele) {
            co_return Echec(std::move(renouvele.error()));
        }
        // The second try uses the same key, so both tries refer to one recorded creation, and the
        // renewed contexte_. There is no third try: a new failure is handled like any refusal.
        auto seconde = creations::creer_projet(appli_, contexte_, cle, titre, org, std::nullopt);
        cree = co_await std::move(seconde);
    }
    if (!cree) {
        journal::noter(appli_, fmt::format("studio : « {}/{} » : création refusée ({})", a.nom,
                                           titre, cree.error()));
        ++config_.erreurs;
        co_return std::optional<std::string>{};
    }
    const std::string id = std::move(cree->projet);
    const auto& dossier_studio = *a.reponse.dossier_studio;
    if (activite) {
        auto appel = miroir::rpc(
            contexte_, "partager_avec_le_studio",
            Json{{"p_project", id}, {"p_org_studio", studio_}, {"p_dossier", dossier_studio}});
        // A refused share or move is counted but doesn't stop here: the project exists by now, and
        // its files can still be uploaded. The error keeps the artist from being complete in this
        // pass.
        if (auto issue = co_await std::move(appel); !issue) {
            journal::noter(appli_,
                           fmt::format("studio : « {}/{} » : partage avec le studio refusé ({})",
                                       a.nom, titre, issue.error()));
            ++config_.erreurs;
        }
    } else {
        auto appel = miroir::rpc(contexte_, "move_project",
                                 Json{{"p_project", id}, {"p_folder", dossier_studio}});
        if (auto issue = co_await std::move(appel); !issue) {
            journal::noter(appli_,
                           fmt::format("studio : « {}/{} » : rangement dans le dossier refusé ({})",
                                       a.nom, titre, issue.error()));
            ++config_.erreurs;
        }
        // Only a project that belongs to the studio is linked to the contact. A failure is
        // journaled alone and doesn't keep the artist from being complete.
        if (a.reponse.contact) {
            auto lien = relier_contact(contexte_, id, *a.reponse.contact);
            if (auto issue = co_await std::move(lien); !issue) {
                journal::noter(appli_, fmt::format("studio : « {}/{} » : fiche non reliée ({})",
                                                   a.nom, titre, issue.error()));
            }
        }
    }
    // Without the link nothing is uploaded, since the next pass would not know where the files
    // went. The return comes before creations::oublier, so the record of the creation stays and
    // the project can be found again.
    if (!registre::lier_dossier(appli_, p, id)) {
        journal::noter(appli_,
                       fmt::format("studio : « {}/{} » : projet {} pas relié à son dossier, "
                                   "rien n'en monte",
                                   a.nom, titre, id));
        ++config_.erreurs;
        co_return std::optional<std::string>{};
    }
    // The link on disk before the record of the creation goes.
    if (const auto ecrivain = registre::ECRIVAIN(appli_)) {
        auto ecriture = sur_le_pool([ecrivain] {
            registre::ecrire(*ecrivain);
            return true;
        });
        (void)co_await std::move(ecriture);
    }
    creations::oublier(appli_, cle);
    ++config_.projets_crees;
    const std::string lieu =
        activite ? fmt::format("dans l'activité de l'artiste, partagé avec {}", nom_studio_)
                 : fmt::format("chez {}", nom_studio_);
    journal::noter(appli_,
                   fmt::format("studio : projet « {} » créé {}, dans « {} »", titre, lieu, a.nom));
    co_return std::optional<std::string>(id);
}

// Walks the chain from the project's root and returns the service folder of its last name,
// creating what the cache lacks. For {"Samples", "Imported"} it looks up {"Samples"}, then
// {"Samples", "Imported"} with the first as parent; a second file of the same folder needs no
// request. An empty chain gives nullopt, the root of the project. If a creation fails, the folders
// made before it stay cached.
asio::awaitable<Resultat<std::optional<std::string>>>
Passage::sous_dossiers(const std::string& projet, const std::vector<std::string>& chaine) {
    std::optional<std::string> parent;
    std::vector<std::string> debut;
    for (const auto& nom : chaine) {
        debut.push_back(nom);
        if (const auto connu = cache_dossiers_.find(debut); connu != cache_dossiers_.end()) {
            parent = connu->second;
            continue;
        }
        auto creation = miroir::creer_dossier_distant(contexte_, projet, nom, parent);
        auto cree = co_await std::move(creation);
        if (!cree) {
            co_return Echec(std::move(cree.error()));
        }
        // The identifier is copied into the cache first and only then moved into parent; the other
        // order would cache an emptied string.
        cache_dossiers_.emplace(debut, *cree);
        parent = std::move(*cree);
    }
    co_return parent;
}

// Takes one project through: finds or creates its remote project, lists its files, uploads the
// missing ones in batches and leaves a progress line in a.lignes. The known data is refreshed
// first because the previous project may have added links and uploaded files.
asio::awaitable<Suite> Passage::projet(Artiste& a, const fs::path& p) {
    rafraichir_connus(connus_, appli_, config_.fichiers_montes, config_.projets_crees);
    std::string id;
    if (const auto connu = connus_.registre->projets.find(registre::cle_de(p));
        connu != connus_.registre->projets.end()) {
        id = connu->second;
    } else if (rendu::chemin_fabrique(p)) {
        // The registry would refuse the link: no project is made for it, and it is said (and
        // counted) once in the program's run.
        bool nouveau = false;
        {
            auto& refuses = dossiers_refuses(appli_);
            std::lock_guard verrou(refuses.verrou);
            // insert tells in one step whether the folder is new to the set, so the lock need not
            // be held while the journal is written. On later passes the folder is still skipped,
            // but silently and without a new error.
            nouveau = refuses.cles.insert(registre::cle_de(p)).second;
        }
        if (nouveau) {
            journal::noter(appli_, fmt::format("studio : « {} » refusé comme dossier de projet "
                                               "(exports, rendu ou corbeille de VELK), rien n'est "
                                               "créé",
                                               chemins::texte_de(p)));
            ++config_.erreurs;
        }
        co_return std::nullopt;
    } else {
        auto creation = creer(a, p);
        auto cree = co_await std::move(creation);
        if (!cree) {
            co_return Suite(Echec(std::move(cree.error())));
        }
        if (!*cree) {
            co_return std::nullopt; // refused: counted, and left for the next pass
        }
        id = std::move(**cree);
    }

    // A project whose automatic import is off is left out before traites is raised, and gets no
    // progress line.
    if (!reglages::import_auto(id)) {
        a.mis_de_cote = true;
        co_return std::nullopt;
    }
    ++a.traites;
    auto ligne = etat_montee::ligne_en_attente(chemins::texte_de(p), id);

    if (config_.depuis) {
        // Runs before the listing below, so that sounds copied into the project are already on
        // disk when its files are listed and go up in the same pass.
        auto copie = sur_le_pool([p] { return depose::sons_importes(p); });
        const auto copies = co_await std::move(copie);
        if (copies > 0) {
            journal::noter(appli_, fmt::format("studio : « {} » : {} son(s) pris hors du projet "
                                               "copiés dans Samples/Imported, {} au nuage laissés",
                                               chemins::texte_de(p), copies, 0));
        }
    }

    auto marche = sur_le_pool([p] { return fichiers_du_projet(dossiers_du_projet(p)); });
    const auto trouves = co_await std::move(marche);
    for (const auto& e : trouves.erreurs) {
        // A part that can't be read counts twice: for the pass, which keeps the artist from being
        // complete, and on the line, whose state then can't become "fini" even if every listed
        // file is uploaded.
        ++config_.erreurs;
        ++ligne.echecs;
        journal::noter(appli_,
                       fmt::format("studio : « {} » : illisible, rien n'en monte ({})", a.nom, e));
    }
    cache_dossiers_.clear();
    lot_.clear();
    bool envoye_avant_session = false;
    // With sans_attendre each file goes alone, otherwise four at a time. The last files of a
    // project may make a smaller batch, sent after the loop.
    const std::size_t taille_lot = config_.sans_attendre ? 1 : 4;
    const std::string nom_projet = nom_de(p);

    for (const auto& f : trouves.fichiers) {
        // The first file for which session_en_sous_dossier holds sends off whatever was gathered
        // before it, so that those files don't share a batch with it. This happens once per
        // project.
        if (!envoye_avant_session && session_en_sous_dossier(f)) {
            auto avant = envoyer(id, ligne);
            if (!co_await std::move(avant)) {
                co_return Suite(Resultat<void>{});
            }
            envoye_avant_session = true;
        }
        const auto candidat = examiner_fichier(f.chemin, *connus_.registre, connus_.faits);
        if (!candidat) {
            continue;
        }
        // Counted before any check that may skip the file, so a file refused further down still
        // shows as missing and leaves the line "en_attente". Files already uploaded raise both the
        // total and the uploaded count, and need no request.
        ++ligne.fichiers;
        ligne.octets += candidat->taille;
        if (candidat->deja_monte) {
            ++ligne.montes;
            ligne.octets_montes += candidat->taille;
            continue;
        }
        // A file that would take the running total above PLAFOND_OCTETS stops studio mode itself,
        // not just this file. The state is saved at once, because this return bypasses the save in
        // executer, and the pass ends as a success.
        if (candidat->taille + config_.octets_montes > PLAFOND_OCTETS) {
            config_.actif = false;
            ecrire_config(appli_, config_);
            journal::noter(appli_, "studio : le volume monté dépasserait 10 $ par mois : montée "
                                   "arrêtée, Tobrel décide");
            co_return Suite(Resultat<void>{});
        }

        const auto debut_attente = socle::horloge::maintenant();
        co_await attendre_feu_vert(config_.sans_attendre);
        const auto attente = socle::horloge::maintenant() - debut_attente;
        // The context is renewed after a wait of more than 300 s, about five rounds of
        // attendre_feu_vert, or when it expires in less than 300 s. With an expiry at 1000, a
        // clock at 701 renews and a clock at 700 doesn't.
        if (attente > 300s ||
            contexte_.expire < static_cast<std::int64_t>(temps::maintenant()) + 300) {
            if (auto renouvele = co_await renouveler(); !renouvele) {
                co_return Suite(Echec(std::move(renouvele.error())));
            }
        }

        if (!chemins::commence_par(f.chemin, f.base)) {
            // Its chain would make service folders named "/" or "..".
            ++config_.erreurs;
            ++ligne.echecs;
            const fs::path au_dessus = f.chemin.parent_path();
            std::vector<std::string> chaine;
            for (const auto partie : chemins::composants(au_dessus)) {
                chaine.push_back(texte::utf8_lossy(partie));
            }
            journal::noter(appli_,
                           fmt::format("studio : « {} » pas monté, dossier « {} » refusé "
                                       "(hors du dossier du projet)",
                                       chemins::texte_de(f.chemin), fmt::join(chaine, "/")));
            continue;
        }
        // For the base "P" and the file "P/Samples/Kick/k.wav" this gives "Samples/Kick/k.wav",
        // hence the chain {"Samples", "Kick"}. A file directly in the base gives an empty chain
        // and goes to the project's root.
        const fs::path relatif = f.chemin.lexically_relative(f.base);
        const fs::path au_dessus = relatif.parent_path(); // the views below point into it
        std::vector<std::string> chaine;
        for (const auto partie : chemins::composants(au_dessus)) {
            chaine.push_back(texte::utf8_lossy(partie));
        }
        auto creation = sous_dossiers(id, chaine);
        auto dossier = co_await std::move(creation);
        // Only this file is given up. The folder that failed isn't in the cache, so the next file
        // that needs it asks the service again.
        if (!dossier) {
            ++config_.erreurs;
            ++ligne.echecs;
            journal::noter(appli_, fmt::format("studio : « {} » pas monté, dossier « {} » refusé "
                                               "({})",
                                               chemins::texte_de(f.chemin), fmt::join(chaine, "/"),
                                               dossier.error()));
            continue;
        }

        EntreeLot entree;
        entree.chemin = f.chemin;
        entree.artiste = a.nom;
        entree.projet = nom_projet;
        entree.sous_dossiers = chaine;
        entree.nom = nom_de(f.chemin);
        entree.nature = depot::nature_fichier(relatif);
        entree.taille = candidat->taille;
        entree.modifie = candidat->modifie;
        entree.dossier = std::move(*dossier);
        // A file the registry already knows is sent as a new version of its service file. Without
        // a record fichier_id stays empty and a new file is made.
        if (const auto fiche = connus_.registre->fichiers.find(registre::cle_de(f.chemin));
            fiche != connus_.registre->fichiers.end()) {
            entree.fichier_id = fiche->second.fichier;
        }
        lot_.push_back(std::move(entree));
        if (lot_.size() >= taille_lot) {
            auto plein = envoyer(id, ligne);
            if (!co_await std::move(plein)) {
                co_return Suite(Resultat<void>{});
            }
        }
    }
    // Sends what the loop left below the batch size. It comes before the state is worked out,
    // since the upload is given the line and its counts decide the state.
    auto dernier = envoyer(id, ligne);
    if (!co_await std::move(dernier)) {
        co_return Suite(Resultat<void>{});
    }

    // "fini" needs both every counted file uploaded and no failure. With 10 files out of 10
    // uploaded but one unreadable folder, the line stays "en_attente", so the project isn't shown
    // as finished with a part missing.
    if (ligne.montes < ligne.fichiers) {
        ligne.etat = "en_attente";
    } else {
        ligne.etat = ligne.echecs == 0 ? "fini" : "en_attente";
    }
    a.lignes.push_back(std::move(ligne));
    co_return std::nullopt;
}

} // namespace

// The reference points into the application's state, not into a Passage, so what one pass reported
// is still known to the next. Callers take its verrou before they touch the list.
EtatsSignales& etats_signales(app::Appli& appli) {
    return appli.etat<EtatsSignales>();
}

DossiersRefuses& dossiers_refuses(app::Appli& appli) {
    return appli.etat<DossiersRefuses>();
}

// Atomic because executer sets it from the coroutine while rien_de_neuf reads it on a thread of
// the blocking pool.
std::atomic<bool>& passage_complet_fait(app::Appli& appli) {
    return appli.etat<PassageCompletFait>().fait;
}

asio::awaitable<void> attendre_feu_vert(bool sans_attendre) {
    // `sans_attendre` false does not hold the pass back for ever: only suspended uploads do.
    (void)sans_attendre;
    // Returns at once when uploads aren't suspended. Otherwise it looks again every 60 s, so the
    // pass may resume up to a minute after the suspension ends, and it waits as long as the
    // suspension lasts.
    while (envois::SUSPENDUS.load()) {
        co_await socle::horloge::dormir(60s);
    }
}

// Finds the project folders below an artist with an explicit stack instead of recursion. A folder
// that holds a session, or has a session subfolder, is recorded and not entered; the others are
// pushed and searched in turn. The artist's own folder is never tested as a project. A folder that
// can't be listed is skipped without an error.
std::vector<fs::path> projets_de_l_artiste(const fs::path& artiste) {
    static constexpr std::array<std::string_view, 3> ECARTES = {"backup", "samples",
                                                                "ableton project info"};
    std::vector<fs::path> projets;
    std::set<plateforme::IdentiteDossier> entres;
    // The artist's folder is marked as met from the start, so a link below it that leads back to
    // it is not followed.
    if (const auto id = plateforme::identite_dossier(artiste)) {
        entres.insert(*id);
    }
    std::vector<fs::path> pile{artiste};
    while (!pile.empty()) {
        const fs::path dossier = std::move(pile.back());
        pile.pop_back();
        auto listage = inventaire::Listage::ouvrir(dossier);
        if (!listage) {
            continue;
        }
        while (const auto entree = listage->suivant()) {
            if (!listage->mene_a_un_dossier(*entree)) {
                continue;
            }
            // Names are compared in lower case, so "Backup" and "BACKUP" are both left out.
            // Folders ending in ".logicx" or ".band" are neither entered nor taken as projects.
            const auto nom = texte::minuscules(texte::utf8_lossy(entree->nom));
            if (nom.starts_with('.') ||
                std::find(ECARTES.begin(), ECARTES.end(), nom) != ECARTES.end() ||
                nom.ends_with(".logicx") || nom.ends_with(".band")) {
                continue;
            }
            auto chemin = listage->chemin_de(*entree);
            // A link back to a folder already met (an ancestor above all) would make the walk
            // endless, or give one project twice.
            const auto id = plateforme::identite_dossier(chemin);
            // A folder whose identity can't be read is skipped too: without it there is no way to
            // tell whether it was already met.
            if (!id || !entres.insert(*id).second) {
                continue;
            }
            if (logiciels::dossier_a_une_session(chemin)) {
                projets.push_back(std::move(chemin));
            } else if (auto session = sous_dossier_de_session(chemin)) {
                projets.push_back(std::move(*session));
            } else {
                pile.push_back(std::move(chemin));
            }
        }
    }
    // The stack and the listing give no useful order, so the result is sorted to have the projects
    // handled in the same order on each pass.
    std::sort(projets.begin(), projets.end(), avant);
    return projets;
}

// Finds or creates the artist's folder at the root of the studio's folders, then looks for a
// contact attached to it. The answer has the state "nouveau" and no activite_artiste, so creer
// will put the projects in the studio's own organisation. A missing contact is not an error.
asio::awaitable<Resultat<ReponseArtiste>> nouveau_client(miroir::ContexteRest contexte,
                                                         std::string studio, std::string nom) {
    auto filtre_studio = miroir::filtre_egal(studio);
    if (!filtre_studio) {
        co_return Echec(std::move(filtre_studio.error()));
    }
    const std::string filtre = std::move(*filtre_studio);
    auto lecture = miroir::lire_table_entiere(contexte, "project_folders",
                                              {{"select", "id,name"},
                                               {"org_id", filtre},
                                               {"parent_id", "is.null"},
                                               {"deleted_at", "is.null"}});
    auto dossiers = co_await std::move(lecture);
    if (!dossiers) {
        co_return Echec(std::move(dossiers.error()));
    }
    // Existing folders are compared by the key of their name before anything is created, so a name
    // that differs only in ways the key ignores reuses the folder instead of making a second one.
    const auto cle = miroir::cle_de_nom(nom);
    std::optional<std::string> dossier;
    for (const auto& ligne : *dossiers) {
        const auto nom_dossier = texte_de(ligne, "name");
        if (nom_dossier && miroir::cle_de_nom(*nom_dossier) == cle) {
            dossier = identifiant_de(ligne, "id");
            break;
        }
    }
    if (!dossier) {
        auto appel = miroir::rpc(contexte, "creer_dossier_activite",
                                 Json{{"p_org", studio},
                                      {"p_name", std::string(texte::rogner(nom))},
                                      {"p_parent", nullptr}});
        auto cree = co_await std::move(appel);
        if (!cree) {
            co_return Echec(std::move(cree.error()));
        }
        dossier = identifiant_de(*cree, "id");
        if (!dossier) {
            co_return Echec(std::string("création de dossier sans identifiant"));
        }
    }
    // dossier came through identifiant_de on both paths, so it is known to be an identifier when
    // it is joined to the filter.
    auto contacts = miroir::lire_table(
        contexte, "contacts",
        {{"select", "id"}, {"org_id", filtre}, {"dossier_id", "eq." + *dossier}});
    auto lignes = co_await std::move(contacts);
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    ReponseArtiste r;
    r.etat = "nouveau";
    r.dossier_studio = dossier;
    if (!lignes->empty()) {
        r.contact = identifiant_de(lignes->front(), "id");
    }
    co_return r;
}

// Entry point of a pass. An absent or inactive state is a quiet success, tested first so that a
// machine without studio mode neither reports an error nor contacts the service. The identifier
// check comes next because studio_org later goes into filters and request bodies.
asio::awaitable<Resultat<void>> passage(app::Appli& appli) {
    auto config = lire_config(appli);
    if (!config || !config->actif) {
        co_return Resultat<void>{};
    }
    if (!miroir::est_identifiant(appli.reglages().studio_org)) {
        co_return Echec(std::string(SANS_IDENTIFIANT));
    }
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return Echec(std::move(contexte.error()));
    }
    // p lives in this coroutine's frame and executer works on it through this, so the execution
    // must be awaited here and not handed back to the caller unfinished.
    Passage p(appli, std::move(*config), std::move(*contexte));
    auto execution = p.executer();
    co_return co_await std::move(execution);
}

} // namespace velk::studio
