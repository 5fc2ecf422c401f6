// Edit locks: the calls to the service's lock route, the two tables and the owner's texts.

#include "ouvrir/verrou.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "envois/envois.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "miroir/englobante.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "ouvrir/ouvrir.hpp"
#include "service/reseau.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"
#include "socle/verrous_cles.hpp"

namespace velk::verrou {

namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t SECONDES_SESSION = 30;
// A held lock is given back only from this age on, counted from the moment it was taken. Renewals
// do not restart the count; a new successful take does.
constexpr auto AGE_POUR_RENDRE = 300s;

// The locks this computer holds, each project with the moment its lock was taken. The mutex covers
// single lookups and changes and is never held across a `co_await`; code that must wait works on
// `copie_des_tenus` and reads the entry again afterwards.
struct Tenus {
    std::mutex verrou;
    VerrousTenus projets;
};
Tenus& tenus() {
    static Tenus t;
    return t;
}

// Projects whose lock is known to be held elsewhere. While a project is here `suivre_verrous` does
// not ask for its lock; a successful take removes it, and so does a round in which Live no longer
// has it open.
struct Repris {
    std::mutex verrou;
    std::unordered_set<std::string> projets;
};
Repris& repris() {
    static Repris r;
    return r;
}

// One call at a time on each project's lock, its decision included: a give-back, a take and a
// renewal of the same project never cross on their way to the service, so that a lock taken
// again by an opening is never given back by a decision made before it.
const socle::VerrousCles& appels() {
    static const socle::VerrousCles v;
    return v;
}

// The moment the project's lock was taken, while this computer holds it.
std::optional<socle::horloge::Instant> tenu_depuis(const std::string& projet) {
    auto& t = tenus();
    std::lock_guard v(t.verrou);
    const auto it = t.projets.find(projet);
    if (it == t.projets.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Forgets the lock taken at `depuis`, and only that one: a lock taken again since stays held.
bool oublier_tenu(const std::string& projet, socle::horloge::Instant depuis) {
    auto& t = tenus();
    std::lock_guard v(t.verrou);
    const auto it = t.projets.find(projet);
    // The moment of taking serves as the lock's identity: `noter_tenu` stamps a new one on each
    // take, so a decision made on an older moment no longer matches.
    if (it == t.projets.end() || it->second != depuis) {
        return false;
    }
    t.projets.erase(it);
    return true;
}

std::string texte_ou(const Json& corps, std::string_view cle, std::string_view defaut) {
    return json::texte(corps, cle).value_or(std::string(defaut));
}

// Who holds the lock, from the service's reply. Missing names get general words, so that the
// sentence built by `texte_ouvert_par` still reads whole.
Ailleurs ailleurs_de(const Json& corps) {
    return {texte_ou(corps, "par", "quelqu'un"), texte_ou(corps, "logiciel", "son logiciel"),
            texte_ou(corps, "depuis", "")};
}

// Falls back on the name of the error's kind, so that the journal line never ends in empty
// parentheses.
std::string texte_de_l_erreur(const socle::http::ErreurHttp& erreur) {
    return erreur.message.empty() ? std::string(socle::http::nom_genre(erreur.genre))
                                  : erreur.message;
}

// Built outside the coroutines: g++ 12 miscompiles braced lists in coroutine frames.
Json corps_de_prise(std::string logiciel) {
    return {{"appareil", nom_du_poste()}, {"logiciel", std::move(logiciel)}};
}

// The host name when the system gives one in UTF-8.
std::optional<std::string> nom_machine() {
    auto nom = plateforme::nom_hote();
    if (!nom || !texte::est_utf8(*nom)) {
        return std::nullopt;
    }
    return nom;
}

} // namespace

// One call to the lock route. Any HTTP reply is a success here, a 409 or a 500 included: the
// caller judges the status. A failure means that no reply was had: bad identifier, no session, or
// a transport error. The parameters are taken by value because the coroutine's frame must own them
// while it is suspended.
asio::awaitable<Resultat<RetourRequete>> requete(app::Appli& appli, std::string projet,
                                                 std::string methode, std::optional<Json> corps) {
    // The identifier goes into the address: only the service's own form may, and encoded it
    // can name one path segment only.
    if (!miroir::est_identifiant(projet)) {
        co_return Echec("identifiant invalide");
    }
    const auto session = co_await main::session_valide(appli, SECONDES_SESSION);
    if (!session) {
        co_return Echec("session");
    }
    socle::http::Requete r;
    r.methode = std::move(methode);
    r.adresse = fmt::format("{}/api/lock/{}", appli.reglages().adresse_site,
                            depot::encoder_pourcent(projet));
    r.entetes.ajouter("Authorization", "Bearer " + session->jeton);
    if (corps) {
        r.entetes.ajouter("Content-Type", "application/json");
        // With `replace`, bytes that are not UTF-8 become the replacement character; the default
        // handler would throw from `dump`.
        r.corps = corps->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    const auto issue = co_await main::client_http().envoyer(std::move(r));
    // Told before the result is tested, so that failed calls are reported as well as replies.
    reseau::constater(appli, issue);
    if (!issue) {
        co_return Echec(texte_de_l_erreur(issue.error()));
    }
    Json lu = json::lire_souple(issue->corps);
    // A body that is not JSON becomes null and the status still reaches the caller: a bare 409
    // counts as much as one with details.
    if (lu.is_discarded()) {
        lu = nullptr;
    }
    co_return std::make_pair(static_cast<std::uint16_t>(issue->statut), std::move(lu));
}

// Asks for the project's lock and brings both tables and the journal up to date before giving up
// the project's turn. A failure to reach the service ends as `Indisponible`, which leaves the
// tables as they were.
asio::awaitable<IssueVerrou> prendre(app::Appli& appli, std::string projet, std::string logiciel) {
    auto attente = appels().prendre(projet);
    // Holds the project's turn until the coroutine ends, so the table is updated before a waiting
    // give-back or renewal reads it.
    const auto garde = co_await std::move(attente);
    std::optional<Json> corps = corps_de_prise(std::move(logiciel));
    std::string methode = "POST";
    const auto reponse = co_await requete(appli, projet, std::move(methode), std::move(corps));
    // Starts as taken, and a 200 changes that only when its `pris` is the boolean false. A 200
    // without that member, or with another type in it, counts as taken.
    IssueVerrou issue = Pris{};
    if (!reponse) {
        issue = Indisponible{reponse.error()};
    } else if (const auto& [statut, lu] = *reponse; statut == 200) {
        const auto& pris = json::membre(lu, "pris");
        if (pris.is_boolean() && !pris.get<bool>()) {
            issue = ailleurs_de(lu);
        }
    } else if (statut == 409) {
        issue = ailleurs_de(lu);
    } else {
        issue = Indisponible{fmt::format("réponse {}", statut)};
    }

    if (std::holds_alternative<Pris>(issue)) {
        // Stamped after the reply, so the 300 s before a give-back start here. An `Ailleurs`
        // result is not put in the other table here: `suivre_verrous` does that for its own takes.
        noter_tenu(projet, true);
        noter_repris_ailleurs(projet, false);
        journal::noter(appli, fmt::format("verrou : pris pour {}", projet));
    } else if (const auto* a = std::get_if<Ailleurs>(&issue)) {
        journal::noter(appli, fmt::format("verrou : {} {}", projet,
                                          texte_ouvert_par(a->par, a->logiciel, a->depuis)));
    } else {
        journal::noter(appli, fmt::format("verrou : indisponible pour {} ({}), rien n'est bloqué",
                                          projet, std::get<Indisponible>(issue).message));
    }
    co_return issue;
}

bool repris_ailleurs(std::string_view projet) {
    auto& r = repris();
    std::lock_guard v(r.verrou);
    return r.projets.contains(std::string(projet));
}

void noter_repris_ailleurs(std::string_view projet, bool present) {
    auto& r = repris();
    std::lock_guard v(r.verrou);
    if (present) {
        r.projets.emplace(projet);
    } else {
        r.projets.erase(std::string(projet));
    }
}

// Taking again replaces the moment, which restarts the lock's age and makes `oublier_tenu` refuse
// the old one. With `present` false the entry goes whatever its moment.
void noter_tenu(std::string_view projet, bool present) {
    const auto maintenant = socle::horloge::maintenant();
    auto& t = tenus();
    std::lock_guard v(t.verrou);
    if (present) {
        t.projets.insert_or_assign(std::string(projet), maintenant);
    } else {
        t.projets.erase(std::string(projet));
    }
}

bool tenu(const std::string& projet) {
    auto& t = tenus();
    std::lock_guard v(t.verrou);
    return t.projets.contains(projet);
}

// A copy, so that `rendre` and `renouveler` can loop over it and suspend without holding the
// mutex. An entry may be outdated by the time its turn comes.
VerrousTenus copie_des_tenus() {
    auto& t = tenus();
    std::lock_guard v(t.verrou);
    return t.projets;
}

// Both conditions are needed: Live does not have the project open, and the lock is old enough.
// With `maintenant` at 1000 s, a lock taken at 700 s is given back and one taken at 701 s waits
// for a later round.
bool a_rendre(const VerrousTenus::value_type& entree, const std::vector<std::string>& ouverts,
              socle::horloge::Instant maintenant) {
    return std::ranges::find(ouverts, entree.first) == ouverts.end() &&
           maintenant - entree.second >= AGE_POUR_RENDRE;
}

// The time is shown in the zone given by `decalage`, in seconds east of UTC. For 10:05 written at
// +02:00 and a `decalage` of 3600: 10:05 less 7200 s is 08:05 UTC, plus 3600 s gives "09 h 05". A
// moment that cannot be read leaves the time out. The day is not shown.
std::string texte_ouvert_par(std::string_view par, std::string_view logiciel,
                             std::string_view depuis, std::int64_t decalage) {
    const auto lu = temps::lire_rfc3339(depuis);
    if (!lu) {
        return fmt::format("Ouvert par {} dans {}", par, logiciel);
    }
    const auto local = temps::date_civile(temps::secondes_de(lu->ecrite) - lu->decalage + decalage);
    return fmt::format("Ouvert par {} dans {} depuis {:02} h {:02}", par, logiciel, local.heure,
                       local.minute);
}

std::string texte_ouvert_par(std::string_view par, std::string_view logiciel,
                             std::string_view depuis) {
    // Without a known local offset the time is shown in UTC.
    return texte_ouvert_par(par, logiciel, depuis, temps::decalage_local_actuel().value_or(0));
}

// Cuts the owner out of the computer's name: "PC d'atelier" gives "PC", "Owner's Laptop" gives
// "Laptop". A missing name, or one with nothing left, gives "PC".
std::string nom_du_poste(const std::optional<std::string>& nom_machine) {
    // `nom` is a view into this string, which must therefore outlive it.
    const std::string entier = nom_machine.value_or("");
    std::string_view nom = texte::rogner(entier);
    constexpr std::array<std::string_view, 3> AVANT = {" de ", " d'", " d’"};
    constexpr std::array<std::string_view, 2> APRES = {"'s ", "’s "};
    bool coupe = false;
    // Tried in the order of the list, not of their place in the name, and the first one found ends
    // the search: the part before it is kept.
    for (const auto separateur : AVANT) {
        if (const auto p = nom.find(separateur); p != std::string_view::npos) {
            nom = nom.substr(0, p);
            coupe = true;
            break;
        }
    }
    // Only when no separator above has cut; here the part after it is kept.
    for (std::size_t i = 0; !coupe && i < APRES.size(); ++i) {
        if (const auto p = nom.find(APRES[i]); p != std::string_view::npos) {
            nom = nom.substr(p + APRES[i].size());
            coupe = true;
        }
    }
    // A cut can leave spaces at the new edge: "PC  de ..." with two spaces gives "PC " first.
    nom = texte::rogner(nom);
    return nom.empty() ? std::string("PC") : std::string(nom);
}

std::string nom_du_poste() {
    return nom_du_poste(nom_machine());
}

} // namespace velk::verrou

namespace velk::verrou {

namespace {

// The sleep between two rounds; the time a round takes comes on top of it.
constexpr auto PERIODE = 30s;
// Tested once at the end of each round, so a renewal leaves at the first round that ends 120 s or
// more after the last one.
constexpr auto PERIODE_RENOUVELLEMENT = 120s;
constexpr std::string_view LOGICIEL_INCONNU = "ton logiciel";

struct ProjetOuvert {
    std::string projet;
    std::string logiciel;
};

// What Live has open, and the registered project that holds it. Blocking: the probe runs a
// check of the processes and reads a log, the registry may wait for its file.
struct Regard {
    // Live's state could not be told. This differs from an empty `ouverts`, which lets locks be
    // given back.
    bool inconnu = false;
    std::vector<ProjetOuvert> ouverts;
};

Regard regarder(app::Appli& appli, const SondeLive& sonde) {
    const auto document = sonde();
    Regard regard;
    if (std::holds_alternative<live::Inconnu>(document)) {
        regard.inconnu = true;
        return regard;
    }
    const auto* ouvert = std::get_if<live::Ouvert>(&document);
    if (!ouvert) {
        return regard; // Live is not running: nothing is open
    }
    const auto registre = registre::lire(appli);
    // A document outside every registered project leaves `ouverts` empty, exactly as if nothing
    // were open.
    if (const auto entree = miroir::entree_englobante(registre->projets, ouvert->chemin)) {
        const auto* ligne = logiciels::par_extension(ouvert->chemin);
        regard.ouverts.push_back(
            {entree->second, std::string(ligne ? ligne->nom : LOGICIEL_INCONNU)});
    }
    return regard;
}

// True while one of the project's uploads is still pending, which keeps its lock held.
bool envoi_en_suspens(app::Appli& appli, const std::string& projet) {
    const auto taches = envois::toutes_les_taches(appli);
    return std::ranges::any_of(taches, [&](const envois::Tache& t) {
        return t.projet == projet && envois::en_suspens(t.etat);
    });
}

// Once a project is closed, its next opening may ask for the lock again.
void oublier_repris_hors(const std::vector<std::string>& ouverts) {
    auto& r = repris();
    std::lock_guard v(r.verrou);
    std::erase_if(r.projets, [&](const std::string& p) {
        return std::ranges::find(ouverts, p) == ouverts.end();
    });
}

// Gives back the locks of projects no longer open. Each is checked twice: on the copy, to skip
// quickly without waiting for a turn, then on the table once the turn is had.
asio::awaitable<void> rendre(app::Appli& appli, std::vector<std::string> ouverts) {
    // Read once for the whole pass: a lock taken again while the pass waits is newer than this and
    // so not old enough.
    const auto maintenant = socle::horloge::maintenant();
    const VerrousTenus tenus_copies = copie_des_tenus();
    for (const auto& entree : tenus_copies) {
        if (!a_rendre(entree, ouverts, maintenant)) {
            continue;
        }
        const std::string projet = entree.first;
        // Decided again under the project's own turn, on the lock as it stands now: an opening
        // may have taken it again since the copy.
        auto attente = appels().prendre(projet);
        // Kept to the end of this iteration, so that a new take waits until the DELETE has been
        // answered.
        const auto garde = co_await std::move(attente);
        const auto depuis = tenu_depuis(projet);
        if (!depuis || !a_rendre({projet, *depuis}, ouverts, maintenant)) {
            continue;
        }
        auto en_suspens = [&appli, projet] { return envoi_en_suspens(appli, projet); };
        // The lock stays in the table, and the next round that can read Live's state decides
        // again.
        if (co_await socle::bloquant(std::move(en_suspens))) {
            continue;
        }
        // Leaves the table before the request goes out, so `tenu` already answers false while the
        // DELETE is on its way.
        if (!oublier_tenu(projet, *depuis)) {
            continue;
        }
        // Given back whatever the reply: a failed give-back is not tried again.
        std::string methode = "DELETE";
        (void)co_await requete(appli, projet, std::move(methode), std::nullopt);
        journal::noter(appli, fmt::format("verrou : rendu pour {}", projet));
    }
}

// Renews every lock held. Only a 409 means the lock is lost; after a failed call or another status
// it stays held and the next renewal tries again.
asio::awaitable<void> renouveler(app::Appli& appli) {
    const VerrousTenus tenus_copies = copie_des_tenus();
    for (const auto& entree : tenus_copies) {
        const std::string projet = entree.first;
        auto attente = appels().prendre(projet);
        const auto garde = co_await std::move(attente);
        // Given back, or taken again, since the copy: the renewal is about the lock held now.
        const auto depuis = tenu_depuis(projet);
        if (!depuis) {
            continue;
        }
        std::string methode = "PUT";
        const auto reponse = co_await requete(appli, projet, std::move(methode), std::nullopt);
        if (reponse && reponse->first == 409 && oublier_tenu(projet, *depuis)) {
            noter_repris_ailleurs(projet, true);
            journal::noter(
                appli,
                fmt::format("verrou : perdu pour {} (repris ailleurs) ; la suite monte en copie",
                            projet));
        }
    }
}

} // namespace

// Runs without end, in rounds: look at Live, take the missing locks, give back the unused ones,
// renew when due. `sonde` is taken by value so that it lives as long as this coroutine, since the
// blocking work refers to it.
asio::awaitable<void> suivre_verrous(app::Appli& appli, SondeLive sonde) {
    auto dernier_renouvellement = socle::horloge::maintenant();
    for (;;) {
        co_await socle::horloge::dormir(PERIODE);
        auto regarder_live = [&appli, &sonde] { return regarder(appli, sonde); };
        const Regard regard = co_await socle::bloquant(std::move(regarder_live));

        std::vector<std::string> ouverts;
        for (const auto& o : regard.ouverts) {
            ouverts.push_back(o.projet);
            const std::string projet = o.projet;
            auto noter = [&appli, projet] { ouvrir::noter_ouverture(appli, projet); };
            // Called every round for an open project; `noter_ouverture` itself skips the write
            // when the last record is less than 600 s old.
            co_await socle::bloquant(std::move(noter));
            // A lock already held, or known to be elsewhere, is not asked for again. After
            // `Indisponible` neither is true, so the next round tries again.
            if (tenu(projet) || repris_ailleurs(projet)) {
                continue;
            }
            std::string logiciel = o.logiciel;
            const auto issue = co_await prendre(appli, projet, std::move(logiciel));
            if (std::holds_alternative<Ailleurs>(issue)) {
                noter_repris_ailleurs(projet, true);
            }
        }

        // When Live's state is unknown, `ouverts` is empty without meaning that the projects were
        // closed: giving back here would drop locks still in use.
        if (!regard.inconnu) {
            co_await rendre(appli, ouverts);
            oublier_repris_hors(ouverts);
        }

        if (socle::horloge::maintenant() - dernier_renouvellement >= PERIODE_RENOUVELLEMENT) {
            dernier_renouvellement = socle::horloge::maintenant();
            co_await renouveler(appli);
        }
    }
}

asio::awaitable<void> suivre_verrous(app::Appli& appli) {
    SondeLive sonde = [] { return live::document_en_cours(); };
    co_await suivre_verrous(appli, std::move(sonde));
}

} // namespace velk::verrou
