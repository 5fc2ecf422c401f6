/*
 * Copies per-project import settings from the service into a table in memory and starts catch-up
 * runs when they call for one. `boucle` drives it: `rafraichir` has `lire_activite` fetch and
 * merge the rows of one activity after another, `noter_lecture` logs the failures, then pending
 * retry requests go to `rattraper`. `regler_import` goes the other way, service first and table
 * second. The table, the last failures and the test replacement are process-wide, each behind its
 * own mutex; no function holds two of them at once or keeps one across a `co_await`.
 */
#include "veille/reglages.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/journal.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/marques.hpp"
#include "miroir/rest.hpp"
#include "noyau/crochets_miroir.hpp"
#include "noyau/fond.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::reglages {

namespace {

using Table = std::unordered_map<std::string, ReglagesProjet>;

// An empty optional means nothing was read or set yet, which differs from a table with no rows:
// `boucle` picks its wait by it and `reglages_import` skips the loop.
struct TableReglages {
    std::mutex verrou;
    std::optional<Table> projets;
};
TableReglages& TABLE() {
    static TableReglages t;
    return t;
}

// Last failure text written to the journal for each activity; an activity whose latest read
// succeeded has no entry.
struct EchecsLecture {
    std::mutex verrou;
    std::unordered_map<std::string, std::string> derniers;
};
EchecsLecture& ECHECS() {
    static EchecsLecture e;
    return e;
}

const char* mot(bool oui) {
    return oui ? "rétablie" : "coupée";
}

using namespace std::chrono_literals;
// Between two cycles of the loop: until a first read succeeds, then ever after.
constexpr auto ATTENTE_SANS_TABLE = 10s;
constexpr auto ATTENTE_AVEC_TABLE = 120s;

struct RattrapageRemplace {
    std::mutex verrou;
    Rattrapage rattrapage;
};
RattrapageRemplace& REMPLACE() {
    static RattrapageRemplace r;
    return r;
}

boost::asio::awaitable<std::uint64_t> rattraper(app::Appli& appli,
                                                std::optional<std::vector<std::string>> projets) {
    // The replacement is copied under the lock and called after its release, since the run may be
    // long and a mutex must be unlocked by the thread that locked it. The copy also stays in this
    // coroutine's frame until the run ends, which a lambda with captures needs.
    Rattrapage remplace;
    {
        auto& r = REMPLACE();
        const std::scoped_lock verrou(r.verrou);
        remplace = r.rattrapage;
    }
    if (remplace) {
        auto appel = remplace(appli, std::move(projets));
        co_return co_await std::move(appel);
    }
    auto appel = main::RATTRAPER_MIROIR(appli).appeler(std::move(projets));
    // The hook gives nothing to await when it cannot be called yet; the run then counts as 0 and
    // is not tried again here.
    if (!appel) {
        journal::noter(appli, "rattrapage non lancé, le programme n'est pas prêt");
        co_return 0;
    }
    co_return co_await std::move(*appel);
}

} // namespace

std::unordered_map<std::string, ReglagesProjet> lire_lignes(const nlohmann::json& valeur) {
    Table lignes;
    if (!valeur.is_array()) {
        return lignes;
    }
    // The rows may come wrapped as the one element of the reply.
    const auto& rangees = !valeur.empty() && valeur.front().is_array() ? valeur.front() : valeur;
    for (const auto& ligne : rangees) {
        if (!ligne.is_object()) {
            continue;
        }
        const auto projet = ligne.find("projet");
        if (projet == ligne.end() || !projet->is_string()) {
            continue;
        }
        ReglagesProjet entree;
        const auto import = ligne.find("importAuto");
        // Only a real boolean `false` turns import off: a missing key, null, 0 or the text "false"
        // all leave it on.
        entree.import_auto =
            !(import != ligne.end() && import->is_boolean() && !import->get<bool>());
        const auto demande = ligne.find("reessayerDemandeLe");
        if (demande != ligne.end() && demande->is_string()) {
            entree.reessayer_demande_le = demande->get<std::string>();
        }
        lignes[projet->get<std::string>()] = std::move(entree);
    }
    return lignes;
}

boost::asio::awaitable<std::optional<std::string>> lire_activite(app::Appli& appli,
                                                                 std::string org) {
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return contexte.error();
    }
    // Whole: an ordinary reply of several rows must not shrink to its first one.
    auto appel = miroir::rpc_reponse_entiere(*contexte, "bureau_reglages_projets",
                                             nlohmann::json{{"p_org", org}});
    auto reponse = co_await std::move(appel);
    if (!reponse) {
        co_return reponse.error();
    }
    auto lignes = lire_lignes(*reponse);

    auto& table = TABLE();
    // Taken after the last `co_await`, so the requests run unlocked. The journal lines below are
    // written with it held, so `journal::noter` must not come back into a function that takes this
    // lock.
    const std::scoped_lock verrou(table.verrou);
    // Created even when the reply has no rows: a successful read is enough for `table_presente` to
    // answer true.
    if (!table.projets) {
        table.projets.emplace();
    }
    // A merge, not a replacement: the reply covers one activity while the table holds them all, so
    // projects absent from it keep their entry. A row that is present replaces its entry whole,
    // which is how a retry request the service no longer holds disappears.
    for (auto& [projet, entree] : lignes) {
        auto& projets = *table.projets;
        const auto connu = projets.find(projet);
        if (connu != projets.end() && connu->second.import_auto != entree.import_auto) {
            journal::noter(appli,
                           fmt::format("réglages : importation automatique {} pour le projet {}",
                                       mot(entree.import_auto), projet));
        }
        projets[projet] = std::move(entree);
    }
    co_return std::nullopt;
}

void noter_lecture(app::Appli& appli, const std::string& org,
                   const std::optional<std::string>& echec) {
    auto& echecs = ECHECS();
    const std::scoped_lock verrou(echecs.verrou);
    if (!echec) {
        echecs.derniers.erase(org);
        return;
    }
    const auto dernier = echecs.derniers.find(org);
    // Reads ending in A, A, B, success, B give three lines: the first A, the first B, and B again
    // because the success erased the entry.
    if (dernier != echecs.derniers.end() && dernier->second == *echec) {
        return;
    }
    echecs.derniers[org] = *echec;
    journal::noter(appli, fmt::format("réglages : lecture impossible ({})", *echec));
}

boost::asio::awaitable<void> rafraichir(app::Appli& appli) {
    const auto etats = miroir::etats(appli);
    for (const auto& etat : etats) {
        auto lecture = lire_activite(appli, etat.org);
        const auto echec = co_await std::move(lecture);
        noter_lecture(appli, etat.org, echec);
    }
}

boost::asio::awaitable<void> boucle(app::Appli& appli) {
    for (;;) {
        co_await rafraichir(appli);
        auto projets = projets_a_reessayer();
        // When the mirror loop is running the requests are not lost: they stay in the table and
        // are looked at again in the next cycle. Nothing here clears them after a run either; they
        // go when a later read brings rows without them.
        if (!projets.empty() && !miroir::miroir_en_cours.load()) {
            journal::noter(appli, fmt::format("réglages : « Réessayer » demandé pour {} projet(s)",
                                              projets.size()));
            auto rattrapage = rattraper(appli, std::move(projets));
            (void)co_await std::move(rattrapage);
        }
        const auto attente = table_presente() ? ATTENTE_AVEC_TABLE : ATTENTE_SANS_TABLE;
        co_await socle::horloge::dormir(attente);
    }
}

boost::asio::awaitable<nlohmann::json> reglages_import(app::Appli& appli) {
    co_await rafraichir(appli);
    // Made an object from the start, because a default JSON value would be sent as null while the
    // table is absent.
    auto reponse = nlohmann::json::object();
    {
        auto& table = TABLE();
        const std::scoped_lock verrou(table.verrou);
        if (table.projets) {
            for (const auto& [projet, entree] : *table.projets) {
                reponse[projet] = entree.import_auto;
            }
        }
    }
    co_return reponse;
}

boost::asio::awaitable<std::optional<std::string>> regler_import(app::Appli& appli,
                                                                 std::string projet, bool oui) {
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return contexte.error();
    }
    auto appel = miroir::rpc(*contexte, "regler_import_auto",
                             nlohmann::json{{"p_projet", projet}, {"p_oui", oui}});
    auto reponse = co_await std::move(appel);
    if (!reponse) {
        co_return reponse.error();
    }
    // Done only once the service has accepted, so a refusal leaves the table alone. `import_auto`
    // sees the new value at once, and the next read finds no difference to log a second time.
    poser_import_auto(projet, oui);
    journal::noter(appli,
                   fmt::format("réglages : importation automatique {} pour le projet {} (depuis le "
                               "bureau)",
                               mot(oui), projet));
    // The catch-up is started without being awaited, so the caller gets its answer straight away.
    // Turning import off starts nothing.
    if (oui) {
        fond::lancer(rattrapage_apres_reglage(appli));
    }
    co_return std::nullopt;
}

boost::asio::awaitable<void> rattrapage_apres_reglage(app::Appli& appli) {
    auto rattrapage = rattraper(appli, std::nullopt);
    (void)co_await std::move(rattrapage);
}

void remplacer_rattrapage_pour_essai(Rattrapage rattrapage) {
    auto& r = REMPLACE();
    const std::scoped_lock verrou(r.verrou);
    r.rattrapage = std::move(rattrapage);
}

bool import_auto(std::string_view projet) {
    auto& table = TABLE();
    const std::scoped_lock verrou(table.verrou);
    if (!table.projets) {
        return true;
    }
    const auto entree = table.projets->find(std::string(projet));
    return entree == table.projets->end() || entree->second.import_auto;
}

std::vector<std::string> projets_a_reessayer() {
    auto& table = TABLE();
    const std::scoped_lock verrou(table.verrou);
    // Names are copied out under the lock so that the caller can await a run on them without
    // holding it.
    std::vector<std::string> projets;
    if (table.projets) {
        for (const auto& [projet, entree] : *table.projets) {
            if (entree.reessayer_demande_le) {
                projets.push_back(projet);
            }
        }
    }
    return projets;
}

bool table_presente() {
    auto& table = TABLE();
    const std::scoped_lock verrou(table.verrou);
    return table.projets.has_value();
}

// An unknown project gets a new entry with no retry request; for a known one only the flag
// changes.
void poser_import_auto(const std::string& projet, bool oui) {
    auto& table = TABLE();
    const std::scoped_lock verrou(table.verrou);
    if (!table.projets) {
        table.projets.emplace();
    }
    (*table.projets)[projet].import_auto = oui;
}

// The table is reset rather than emptied, so `import_auto` allows everything and `table_presente`
// answers false again. The inner block releases the first lock before the second is taken.
void oublier_reglages() {
    {
        auto& table = TABLE();
        const std::scoped_lock verrou(table.verrou);
        table.projets.reset();
    }
    auto& echecs = ECHECS();
    const std::scoped_lock verrou(echecs.verrou);
    echecs.derniers.clear();
}

} // namespace velk::reglages
