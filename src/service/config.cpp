/*
 * Finds the API key that belongs to a given reference and keeps it for later calls. obtenir_cle
 * looks in memory, then in config.json, then asks the site's route, and last searches the scripts
 * of the sign-in page for a token; the first acceptable key ends the search. Keys from the file,
 * the route and the scripts all go through verifier_cle_api before they are used or kept. A key
 * fetched from the site is written to disk and then to memory, and a failed write does not fail
 * the call.
 */
#include "service/config.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/texte.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "service/base64.hpp"
#include "socle/http.hpp"

namespace velk::config {

namespace asio = boost::asio;

namespace {

constexpr std::string_view PREFIXE_SCRIPTS = "/_next/static/chunks/";
constexpr std::string_view DEBUT_JETON = "eyJ";

bool alnum_ascii(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool signe_chemin(char c) {
    return alnum_ascii(c) || c == '/' || c == '_' || c == '-' || c == '.';
}

// The dot belongs to the run, so that one run covers a whole token with its three parts.
bool signe_jeton(char c) {
    return alnum_ascii(c) || c == '-' || c == '.' || c == '_';
}

template <class Signe>
std::string_view course(std::string_view texte, std::size_t debut, Signe signe) {
    std::size_t fin = debut;
    while (fin < texte.size() && signe(texte[fin])) {
        ++fin;
    }
    return texte.substr(debut, fin - debut);
}

// With no key and illisible false, the file is simply absent; sauver may then write without
// setting anything aside.
struct Lecture {
    std::optional<CleGardee> gardee;
    bool illisible = false; // present, and unreadable or not a record
};

Lecture lire_fichier(const std::filesystem::path& chemin) {
    // Only a missing file is missing: one that cannot be read is kept like a damaged one.
    auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return {std::nullopt, lecture.issue == disque::Lecture::Issue::illisible};
    }
    const std::string texte = std::move(lecture.octets);
    if (!texte::est_utf8(texte)) {
        return {std::nullopt, true};
    }
    auto gardee = lire_cle_gardee(texte);
    if (!gardee) {
        return {std::nullopt, true};
    }
    return {std::move(*gardee), false};
}

// The parameters come in the opposite order to the members of CleGardee. Both are strings, so a
// swap would compile without a word.
void garder_en_memoire(app::Appli& appli, std::string cle, std::string reference) {
    auto& memoire = appli.etat<Cle>();
    std::lock_guard verrou(memoire.verrou);
    memoire.paire = CleGardee{std::move(reference), std::move(cle)};
}

// The key of the route's JSON: "anonKey" when present, "anon_key" only when it is absent.
std::optional<std::string> cle_de_la_route(const socle::http::ResultatHttp& issue,
                                           std::string_view reference) {
    if (!issue || !issue->reussie()) {
        return std::nullopt;
    }
    // With exceptions turned off, a malformed body gives a discarded value, which the next test
    // catches.
    const auto corps = nlohmann::json::parse(issue->corps, nullptr, false);
    if (corps.is_discarded() || !corps.is_object()) {
        return std::nullopt;
    }
    auto it = corps.find("anonKey");
    if (it == corps.end()) {
        it = corps.find("anon_key");
    }
    // An "anonKey" that is present but not a string, such as null, ends here: "anon_key" is not
    // tried in its place.
    if (it == corps.end() || !it->is_string()) {
        return std::nullopt;
    }
    auto cle = it->get<std::string>();
    if (!verifier_cle_api(cle, reference)) {
        return std::nullopt;
    }
    return cle;
}

// Client and address are taken by value: the coroutine's frame then owns them, and they outlive
// the caller's temporaries while the request is suspended.
asio::awaitable<socle::http::ResultatHttp> obtenir(socle::http::Client client,
                                                   std::string adresse) {
    socle::http::Requete requete;
    requete.adresse = std::move(adresse);
    co_return co_await client.envoyer(std::move(requete));
}

// The fallback: the sign-in page, then its scripts one after the other, up to the first that
// carries an acceptable key. Whatever the status, a page that came back is searched.
asio::awaitable<std::optional<std::string>> cle_du_repli(socle::http::Client client,
                                                         std::string site, std::string reference) {
    const auto page = co_await obtenir(client, site + "/login");
    if (!page) {
        co_return std::nullopt;
    }
    for (const auto& chemin : scripts_candidats(page->corps)) {
        const auto script = co_await obtenir(client, site + chemin);
        if (!script) {
            // One script that could not be fetched does not end the search; the next may carry the
            // key.
            continue;
        }
        if (auto cle = trouver_jeton(script->corps, reference)) {
            co_return cle;
        }
    }
    co_return std::nullopt;
}

void sauver(app::Appli& appli, const CleGardee& gardee, bool illisible) {
    const auto chemin = chemin_config(appli);
    if (!chemin) {
        return;
    }
    // A damaged file is kept aside before it is replaced; when it cannot be, it stays.
    if (illisible && !disque::garder_illisible(appli, *chemin)) {
        return;
    }
    std::string octets;
    if (!ecrire_cle_gardee(gardee, octets)) {
        return;
    }
    // Not kept on disk: this run has the key in memory, the next start fetches it again.
    disque::ecrire_suivi(appli, "configuration", *chemin, octets);
}

} // namespace

std::optional<std::filesystem::path> chemin_config(app::Appli& appli) {
    return chemins::fichier_donnees(appli, "config.json");
}

Resultat<CleGardee> lire_cle_gardee(std::string_view texte) {
    auto valeur = json::lire_strict(texte);
    if (!valeur) {
        return Echec(valeur.error());
    }
    auto enregistrement = json::Enregistrement::lire(*valeur, "CleGardee", {"reference", "cle"});
    if (!enregistrement) {
        return Echec(enregistrement.error());
    }
    CleGardee gardee;
    // Pairs each field name with the member it fills, so both go through the same checks and the
    // first error is returned.
    for (auto [nom, place] :
         {std::pair{"reference", &gardee.reference}, std::pair{"cle", &gardee.cle}}) {
        auto champ = enregistrement->requis(nom);
        if (!champ) {
            return Echec(champ.error());
        }
        auto texte_lu = json::lire_texte(**champ);
        if (!texte_lu) {
            return Echec(texte_lu.error());
        }
        *place = std::move(*texte_lu);
    }
    return gardee;
}

// Appends to sortie rather than replacing it, so the caller passes an empty string. If dump
// throws, as it does on invalid UTF-8, sortie is left as it was.
Resultat<void> ecrire_cle_gardee(const CleGardee& gardee, std::string& sortie) {
    nlohmann::ordered_json j;
    j["reference"] = gardee.reference;
    j["cle"] = gardee.cle;
    try {
        sortie += j.dump();
    } catch (const nlohmann::json::exception& e) {
        return Echec(std::string(e.what()));
    }
    return {};
}

bool verifier_cle_api(std::string_view cle, std::string_view reference) {
    const auto point = cle.find('.');
    if (point == std::string_view::npos) {
        return false;
    }
    // Keeps what lies between the first two dots: "h.c.s" becomes "c.s", then "c". Without a
    // second dot, all that follows the first is taken.
    auto revendications = cle.substr(point + 1);
    revendications = revendications.substr(0, revendications.find('.'));
    auto octets =
        base64::decoder(revendications, base64::Alphabet::url, base64::Remplissage::refuse);
    if (!octets) {
        return false;
    }
    auto objet = json::lire_strict(*octets);
    if (!objet || !objet->is_object()) {
        return false;
    }
    const auto role = json::texte(*objet, "role");
    const auto ref = json::texte(*objet, "ref");
    // Both claims must agree: a key with another role, or one made for another reference, is
    // refused.
    return role == "anon" && ref && *ref == reference;
}

std::vector<std::string> scripts_candidats(std::string_view page) {
    const bool coupe = page.size() > TEXTE_CHERCHE_MAX;
    page = page.substr(0, TEXTE_CHERCHE_MAX);
    std::vector<std::string> chemins;
    // These views point into the page's text, which outlives the call; the result holds copies
    // because callers may keep it longer.
    std::unordered_set<std::string_view> vus;
    std::size_t fin_course = 0; // end of the run the last occurrence lies in
    for (std::size_t depart = 0; chemins.size() < SCRIPTS_MAX;) {
        const auto place = page.find(PREFIXE_SCRIPTS, depart);
        if (place == std::string_view::npos) {
            break;
        }
        // Moves on before any continue, so the loop always advances. It skips only the prefix, not
        // the run, so a second prefix inside the same run yields a shorter candidate of its own.
        depart = place + PREFIXE_SCRIPTS.size();
        // Every occurrence inside one run ends where the run ends: the run is read once.
        if (place >= fin_course) {
            fin_course = place + course(page, place, signe_chemin).size();
        }
        const auto chemin = page.substr(place, fin_course - place);
        if (coupe && fin_course == page.size()) {
            continue; // cut by the bound: not the whole path
        }
        // The insertion stands last, so only paths that passed the other tests are remembered, and
        // a path seen twice is listed once.
        if (chemin.size() > 2 && chemin.size() <= CHEMIN_SCRIPT_MAX && chemin.ends_with(".js") &&
            vus.insert(chemin).second) {
            chemins.emplace_back(chemin);
        }
    }
    return chemins;
}

// Tries each "eyJ" as the start of a token that reaches to the end of its run. In
// "eyJa.eyJb.eyJc.s" the first start has three dots after it and is passed over; the second has
// two, so "eyJb.eyJc.s" is judged on its claims "eyJc". The run is scanned once and dots are only
// subtracted afterwards, which keeps the work proportional to the text.
std::optional<std::string> trouver_jeton(std::string_view script, std::string_view reference) {
    const bool coupe = script.size() > TEXTE_CHERCHE_MAX;
    script = script.substr(0, TEXTE_CHERCHE_MAX);
    // The run of token characters the current occurrence lies in, its last two dots, and how
    // many dots lie between the occurrence and the run's end.
    std::size_t fin_course = 0;
    std::size_t avant_dernier_point = std::string_view::npos;
    std::size_t points = 0;
    std::size_t compte_depuis = 0;
    // Every candidate between the same two dots has the same claims, so one verdict serves all.
    std::size_t point_juge = std::string_view::npos;
    bool verdict = false;
    for (std::size_t depart = 0;;) {
        const auto place = script.find(DEBUT_JETON, depart);
        if (place == std::string_view::npos) {
            return std::nullopt;
        }
        depart = place + DEBUT_JETON.size();
        if (place >= fin_course) {
            // The run is measured from this occurrence, not from its true beginning, so points
            // counts only dots that follow the candidate's start.
            fin_course = place;
            std::size_t dernier_point = std::string_view::npos;
            avant_dernier_point = std::string_view::npos;
            points = 0;
            while (fin_course < script.size() && signe_jeton(script[fin_course])) {
                if (script[fin_course] == '.') {
                    avant_dernier_point = dernier_point;
                    dernier_point = fin_course;
                    ++points;
                }
                ++fin_course;
            }
        } else {
            // Still inside the known run: the dots passed since the previous occurrence no longer
            // follow this one. The dot positions stay valid, as they are counted from the run's
            // end.
            points -= static_cast<std::size_t>(
                std::count(script.begin() + static_cast<std::ptrdiff_t>(compte_depuis),
                           script.begin() + static_cast<std::ptrdiff_t>(place), '.'));
        }
        compte_depuis = place;
        // A token needs exactly two dots. A run that touches the bound of a cut text may lack its
        // end, so it is not tried.
        if (points != 2 || (coupe && fin_course == script.size())) {
            // The claims part of a refused token starts with "eyJ" too: it is tried on its own.
            continue;
        }
        const auto candidat = script.substr(place, fin_course - place);
        // With two dots left, the last but one is the candidate's first, so it identifies the
        // claims. In "eyJeyJb.eyJc.s" both starts before the first dot share one decoding.
        if (point_juge != avant_dernier_point) {
            point_juge = avant_dernier_point;
            verdict = verifier_cle_api(candidat, reference);
        }
        if (verdict) {
            return std::string(candidat);
        }
    }
}

std::string adresse_rest(const app::Appli& appli, std::string_view reference) {
    return "https://" + std::string(reference) + "." + appli.reglages().domaine_base + "/rest/v1";
}

asio::awaitable<Resultat<std::string>> obtenir_cle(app::Appli& appli, std::string reference) {
    {
        auto& memoire = appli.etat<Cle>();
        // The lock lives in this inner block only, so it is released before the first co_await; a
        // task may resume on another thread, and a mutex must be unlocked by the thread that
        // locked it.
        std::lock_guard verrou(memoire.verrou);
        // Memory holds a single pair, so asking for another reference misses here and later
        // replaces it.
        if (memoire.paire && memoire.paire->reference == reference) {
            co_return memoire.paire->cle;
        }
    }

    bool illisible = false;
    if (const auto chemin = chemin_config(appli)) {
        auto lecture = lire_fichier(*chemin);
        // Carried down to sauver, which sets a damaged file aside before writing. A readable file
        // with another reference or a refused key is replaced directly.
        illisible = lecture.illisible;
        if (lecture.gardee && lecture.gardee->reference == reference &&
            verifier_cle_api(lecture.gardee->cle, reference)) {
            // The copy for memory is made first, because the next line moves the key out of the
            // record.
            garder_en_memoire(appli, lecture.gardee->cle, reference);
            co_return std::move(lecture.gardee->cle);
        }
    }

    // Asked for only now, so a key in memory or on disk serves even when no client can be had.
    auto client = main::CLIENT_HTTP.obtenir();
    if (!client) {
        co_return Echec(std::string(MESSAGE_ECHEC));
    }
    const std::string site = appli.reglages().adresse_site;
    auto cle = cle_de_la_route(co_await obtenir(*client, site + "/api/config-bureau"), reference);
    if (cle) {
        journal::noter(appli, "configuration obtenue par /api/config-bureau");
    } else {
        // Reached when the route gave no acceptable key for whatever reason: no answer, a failing
        // status, a malformed body or a key that was refused.
        cle = co_await cle_du_repli(*client, site, reference);
        if (!cle) {
            co_return Echec(std::string(MESSAGE_ECHEC));
        }
        journal::noter(appli,
                       "configuration obtenue par le repli (lecture du bundle) : la route n'a pas "
                       "répondu");
    }

    // Both calls take copies; the key itself is moved out only on return. sauver reports nothing
    // back, so the key reaches memory and the caller even when the disk write fails.
    sauver(appli, CleGardee{reference, *cle}, illisible);
    garder_en_memoire(appli, *cle, reference);
    co_return std::move(*cle);
}

} // namespace velk::config
