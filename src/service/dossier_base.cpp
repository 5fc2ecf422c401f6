// Reads of the hosted database for the folder views.

#include "service/dossier.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"

namespace velk::dossier {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// Validity, in seconds, that a token must have left to start a series of reads. A token below it
// is renewed before a request, and a renewal never asks for less.
constexpr std::int64_t SECONDES_SERIE = 120;
// A page shorter than this is taken as the last one, so the value must not exceed the number of
// rows the database gives in one answer.
constexpr std::size_t TAILLE_PAGE = 1000;

// Compares characters directly instead of using std::isspace, whose result depends on the locale
// and which is undefined for negative char values, as UTF-8 bytes can be.
bool blanc(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, which must outlive it; a text made only of blanks
// gives an empty view.
std::string_view rogner(std::string_view t) {
    while (!t.empty() && blanc(t.front())) {
        t.remove_prefix(1);
    }
    while (!t.empty() && blanc(t.back())) {
        t.remove_suffix(1);
    }
    return t;
}

} // namespace

AccesBase::AccesBase(std::string rest_, std::string cle_, std::optional<std::string> utilisateur_,
                     std::string jeton)
    : rest(std::move(rest_)), cle(std::move(cle_)), utilisateur(std::move(utilisateur_)) {
    // No lock is needed here: the token record was just created by the member's initialiser and no
    // copy shares it yet.
    jeton_->valeur = std::move(jeton);
}

// Returns a copy made under the lock; a reference could be read while another copy of the record
// replaces the token.
std::string AccesBase::jeton() const {
    std::lock_guard verrou(jeton_->verrou);
    return jeton_->valeur;
}

// Can be const because it changes the shared token record, not this object; every copy of this
// AccesBase sees the new token at its next read.
void AccesBase::remplacer_jeton(std::string jeton) const {
    std::lock_guard verrou(jeton_->verrou);
    jeton_->valeur = std::move(jeton);
}

// --- Rows ---

std::optional<ProjetSite> lire_ligne_projet(const Json& ligne) {
    auto id = json::texte(ligne, "id");
    if (!id) {
        return std::nullopt;
    }
    ProjetSite p;
    p.id = std::move(*id);
    p.titre = json::texte(ligne, "title").value_or("Sans titre");
    p.activite = json::texte(json::membre(ligne, "organizations"), "name").value_or("Activité");
    p.org = json::texte(ligne, "org_id").value_or("");
    p.cree_le = json::texte(ligne, "created_at").value_or("");
    p.slug = json::texte(ligne, "slug");
    const auto& fichiers = json::membre(ligne, "files");
    // The "files" member is there only when the query asked for it, so 0 can also mean that files
    // were not requested.
    p.nb_fichiers = fichiers.is_array() ? fichiers.size() : 0;
    return p;
}

std::optional<DossierSite> lire_ligne_dossier(const Json& ligne) {
    auto id = json::texte(ligne, "id");
    auto projet = json::texte(ligne, "project_id");
    if (!id || !projet) {
        return std::nullopt;
    }
    return DossierSite{std::move(*id), std::move(*projet),
                       json::texte(ligne, "name").value_or("Dossier"),
                       json::texte(ligne, "parent_id")};
}

// Rows that do not read are skipped, so the result can be shorter than the input and must not be
// used to work out page offsets.
std::vector<ProjetSite> lire_lignes(const std::vector<Json>& lignes) {
    std::vector<ProjetSite> r;
    for (const auto& l : lignes) {
        if (auto p = lire_ligne_projet(l)) {
            r.push_back(std::move(*p));
        }
    }
    return r;
}

std::vector<DossierSite> collecter_entrees(const std::vector<Json>& lignes) {
    std::vector<DossierSite> r;
    for (const auto& l : lignes) {
        if (auto d = lire_ligne_dossier(l)) {
            r.push_back(std::move(*d));
        }
    }
    return r;
}

// For example "Mix (v1.2)*" becomes "Mix v12". The asterisks that make the search match anywhere
// are added by the caller after this cleaning, or they would be lost.
std::string nettoyer_filtre(std::string_view texte) {
    std::string r;
    for (const char c : texte) {
        if (c != '(' && c != ')' && c != '*' && c != ',' && c != '.' && c != '\\') {
            r.push_back(c);
        }
    }
    return r;
}

// --- Reads ---

asio::awaitable<Resultat<AccesBase>> session_et_cle(app::Appli& appli, std::string phrase) {
    // Checked first, so that being offline is reported as such and not as a missing session or
    // key.
    if (!reseau::en_ligne(appli)) {
        co_return Echec(fmt::format("Pas de réseau. {} au retour.", phrase));
    }
    auto session = co_await main::session_valide(appli, SECONDES_SERIE);
    // The reference names the host that receives the token: only a plain label is taken.
    if (!session || !session::reference_valide(session->reference)) {
        co_return Echec(std::string(SANS_SESSION));
    }
    auto cle = co_await config::obtenir_cle(appli, session->reference);
    if (!cle) {
        co_return Echec(std::move(cle.error()));
    }
    co_return AccesBase(config::adresse_rest(appli, session->reference), std::move(*cle),
                        std::move(session->utilisateur), std::move(session->jeton));
}

// `acces` is a copy, but it shares its token with the caller's, so the replacement below reaches
// the whole series.
asio::awaitable<bool> jeton_frais(app::Appli& appli, AccesBase acces, bool forcer) {
    std::int64_t secondes = SECONDES_SERIE;
    std::string refuse;
    if (forcer) {
        refuse = acces.jeton();
        const auto r = session::secondes_restantes(refuse);
        // Ask for more than the refused token has, so that the same token is not handed back.
        secondes = r + 1 >= SECONDES_SERIE + 1 ? r + 1 : SECONDES_SERIE;
    }
    auto session = co_await main::session_valide(appli, secondes);
    if (!session) {
        co_return false;
    }
    // The same token would be refused again, so the caller is told not to retry.
    if (forcer && session->jeton == refuse) {
        co_return false;
    }
    acces.remplacer_jeton(std::move(session->jeton));
    co_return true;
}

// The token is read at the time of the call, so a request must be built anew after a renewal; one
// prepared earlier still carries the old token.
socle::http::Requete preparer_get(const AccesBase& acces, std::string_view table,
                                  const miroir::Paires& paires) {
    socle::http::Requete r;
    r.methode = "GET";
    r.adresse = miroir::avec_requete(acces.rest + "/" + std::string(table), paires);
    r.entetes.ajouter("apikey", acces.cle);
    r.entetes.ajouter("Authorization", "Bearer " + acces.jeton());
    return r;
}

asio::awaitable<Resultat<std::vector<Json>>> requete_get(app::Appli& appli, AccesBase acces,
                                                         std::string table, miroir::Paires paires) {
    // The outcome is ignored on purpose: if the renewal fails, the request goes out with the
    // current token and a 401 is dealt with below.
    if (session::secondes_restantes(acces.jeton()) < SECONDES_SERIE) {
        (void)co_await jeton_frais(appli, acces, false);
    }
    auto client = main::client_http();
    auto issue = co_await client.envoyer(preparer_get(acces, table, paires));
    // The order of the conditions keeps the forced renewal for a 401 alone. There is no loop: a
    // second 401 falls through to BASE_INJOIGNABLE.
    if (issue && issue->statut == 401 && co_await jeton_frais(appli, acces, true)) {
        journal::noter(appli,
                       fmt::format("dossiers : {} → 401, jeton relevé, nouvel essai", table));
        issue = co_await client.envoyer(preparer_get(acces, table, paires));
    }
    // Placed after the retry, so the network state receives the final outcome, not the 401 that a
    // new token has cured.
    reseau::constater(appli, issue);
    if (!issue) {
        co_return Echec(std::string(issue.error().genre == socle::http::ErreurHttp::Genre::delai
                                        ? SITE_LENT
                                        : PAS_DE_RESEAU));
    }
    if (issue->reussie()) {
        // Parsing without exceptions gives a discarded value on a broken or empty body; it is not
        // an array, so it ends in the same failure as a JSON object would.
        Json valeur = Json::parse(issue->corps, nullptr, false);
        if (!valeur.is_array()) {
            co_return Echec(std::string(BASE_INJOIGNABLE));
        }
        std::vector<Json> lignes;
        lignes.reserve(valeur.size());
        for (auto& l : valeur) {
            lignes.push_back(std::move(l));
        }
        co_return lignes;
    }
    journal::noter(appli, fmt::format("dossiers : {} → {} {}", table,
                                      miroir::statut_lisible(issue->statut),
                                      miroir::premiers_caracteres(issue->corps, 300)));
    if (issue->statut >= 500 && issue->statut <= 599) {
        co_return Echec(std::string(SITE_EN_PANNE));
    }
    co_return Echec(std::string(BASE_INJOIGNABLE));
}

// Reads until a short page comes. With 2,300 rows the offsets are 0, 1000 and 2000, and the third
// page, of 300 rows, ends the loop; with exactly 2,000 rows the third page is empty. A failed page
// discards the rows already read. `paires` should not hold "order", "limit" or "offset", which are
// added here.
asio::awaitable<Resultat<std::vector<Json>>> lire_toutes_les_pages(app::Appli& appli,
                                                                   AccesBase acces,
                                                                   std::string table,
                                                                   miroir::Paires paires) {
    std::vector<Json> lignes;
    for (;;) {
        miroir::Paires page = paires;
        // A fixed order on a unique column keeps the pages consistent with each other; without it,
        // an offset could skip rows or repeat them.
        page.emplace_back("order", "id");
        page.emplace_back("limit", std::to_string(TAILLE_PAGE));
        page.emplace_back("offset", std::to_string(lignes.size()));
        auto lues = co_await requete_get(appli, acces, table, std::move(page));
        if (!lues) {
            co_return Echec(std::move(lues.error()));
        }
        // The test below compares this with the rows held so far, which keeps the start of the
        // comparison inside `lignes`: on the first page nothing is held yet and the comparison is
        // skipped.
        const auto nombre = lues->size();
        // A service that ignores the offset answers the same full page for ever: the rows would
        // pile up until memory runs out.
        if (nombre >= TAILLE_PAGE && nombre <= lignes.size() &&
            std::equal(lues->begin(), lues->end(), lignes.end() - static_cast<long>(nombre))) {
            journal::noter(appli, fmt::format("dossiers : {} → la même page revient, lecture "
                                              "arrêtée à {} lignes",
                                              table, lignes.size()));
            co_return Echec(std::string(BASE_INJOIGNABLE));
        }
        lignes.insert(lignes.end(), std::make_move_iterator(lues->begin()),
                      std::make_move_iterator(lues->end()));
        if (nombre < TAILLE_PAGE) {
            co_return lignes;
        }
    }
}

asio::awaitable<Resultat<std::vector<ProjetSite>>>
lister_projets(app::Appli& appli, AccesBase acces, std::optional<std::string> activite,
               std::optional<std::string> projet, std::optional<std::string> titre,
               bool avec_fichiers) {
    miroir::Paires paires;
    if (activite) {
        // An identifier that the filter refuses ends the call here, before any request is sent.
        auto filtre = miroir::filtre_egal(*activite);
        if (!filtre) {
            co_return Echec(std::move(filtre.error()));
        }
        paires.emplace_back("org_id", std::move(*filtre));
    }
    if (projet) {
        auto filtre = miroir::filtre_egal(*projet);
        if (!filtre) {
            co_return Echec(std::move(filtre.error()));
        }
        paires.emplace_back("id", std::move(*filtre));
    }
    if (titre) {
        const auto rogne = rogner(*titre);
        // A title made only of blanks adds no filter, so the list is not narrowed; " Demo " gives
        // "ilike.*Demo*".
        if (!rogne.empty()) {
            paires.emplace_back("title", "ilike.*" + nettoyer_filtre(rogne) + "*");
        }
    }
    if (avec_fichiers) {
        // This condition applies to the embedded files, not to the projects: deleted files drop
        // out of the count, and a project without files stays in the list. It needs the "files"
        // entry added to the selection below.
        paires.emplace_back("files.deleted_at", "is.null");
    }
    std::string select =
        "id,slug,org_id,title,created_at,updated_at,organizations!projects_org_id_fkey(name)";
    if (avec_fichiers) {
        // Only the identifiers are asked for, since lire_ligne_projet just counts the entries.
        select += ",files!files_project_id_fkey(id)";
    }
    paires.emplace_back("select", std::move(select));
    paires.emplace_back("deleted_at", "is.null");
    paires.emplace_back("order", "updated_at.desc");
    paires.emplace_back("limit", "1000");

    auto lignes = co_await requete_get(appli, std::move(acces), "projects", std::move(paires));
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    co_return lire_lignes(*lignes);
}

} // namespace velk::dossier
