// The service's project journal: its two readers, and the cursor file of a follower.

#include "suivi/suivi_site.hpp"

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/json.hpp"
#include "miroir/rest.hpp"
#include "service/dossier.hpp"

#include <fmt/format.h>

namespace velk::suivi_site {

namespace asio = boost::asio;

namespace {

constexpr std::string_view TABLE = "evenements_projet";
constexpr std::string_view ATTENTE = "Le suivi du site";

// The "org_id" filter, then the session and key: nothing is asked for an identifier that would
// change the query.
asio::awaitable<Resultat<std::pair<dossier::AccesBase, std::string>>> preparer(app::Appli& appli,
                                                                               std::string org) {
    // The filter is built first, so an unusable identifier ends here without a session being
    // requested.
    auto filtre = miroir::filtre_egal(org);
    if (!filtre) {
        co_return Echec(std::move(filtre.error()));
    }
    auto acces = co_await dossier::session_et_cle(appli, std::string(ATTENTE));
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    co_return std::pair{std::move(*acces), std::move(*filtre)};
}

} // namespace

// Gives a starting point for a follower: the highest identifier in the organisation's journal. An
// empty journal gives 0, and reading from 0 then starts at the first event.
asio::awaitable<Resultat<std::uint64_t>> dernier_evenement(app::Appli& appli, std::string org) {
    auto pret = co_await preparer(appli, std::move(org));
    if (!pret) {
        co_return Echec(std::move(pret.error()));
    }
    // Descending order with a limit of one makes the service return just the newest row, however
    // long the journal is.
    miroir::Paires paires = {{"select", "id"},
                             {"org_id", std::move(pret->second)},
                             {"order", "id.desc"},
                             {"limit", "1"}};
    auto lignes = co_await dossier::requete_get(appli, std::move(pret->first), std::string(TABLE),
                                                std::move(paires));
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    if (lignes->empty()) {
        co_return 0;
    }
    co_return json::entier_positif(lignes->front(), "id").value_or(0);
}

// Reads one page of events, oldest first. The bound is strict: with a cursor of 41 the page begins
// at the first identifier above 41, so the event the cursor names is not read twice. Passing the
// last identifier received continues from there.
asio::awaitable<Resultat<std::vector<EvenementProjet>>>
lire_evenements(app::Appli& appli, std::string org, std::uint64_t curseur) {
    auto pret = co_await preparer(appli, std::move(org));
    if (!pret) {
        co_return Echec(std::move(pret.error()));
    }
    // The ascending order matters as much as the limit: a cut page then lacks only the newest
    // events, which the next cursor still reaches.
    miroir::Paires paires = {{"select", "id,project_id,objet,objet_id,action,avant,apres"},
                             {"org_id", std::move(pret->second)},
                             {"id", fmt::format("gt.{}", curseur)},
                             {"order", "id"},
                             {"limit", std::to_string(EVENEMENTS_PAR_LECTURE)}};
    auto lignes = co_await dossier::requete_get(appli, std::move(pret->first), std::string(TABLE),
                                                std::move(paires));
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }
    // Rows lacking a required field are dropped in the conversion, so fewer events can come back
    // than rows were read.
    co_return lignes_evenements(nlohmann::json(std::move(*lignes)));
}

// The identifier becomes part of a file name, so text without the service's form gets no path at
// all. Each organisation has its own cursor file.
std::optional<std::filesystem::path> chemin_etat(app::Appli& appli, std::string_view org) {
    if (!miroir::est_identifiant(org)) {
        return std::nullopt;
    }
    return chemins::fichier_donnees_sans_creer(appli, fmt::format("suivi-site-{}.json", org));
}

// An absent file, an unreadable one, text that is not a JSON object and a missing cursor all give
// the same empty result; the caller cannot tell them apart.
std::optional<Curseur> lire_curseur(const std::filesystem::path& chemin) {
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return std::nullopt;
    }
    const auto valeur = json::lire_souple(lecture.octets);
    if (!valeur.is_object()) {
        return std::nullopt;
    }
    const auto curseur = json::entier_positif(valeur, "curseur");
    if (!curseur) {
        return std::nullopt;
    }
    return Curseur{*curseur};
}

std::string texte_curseur(const Curseur& curseur) {
    // The doubled braces are fmt's escape for literal ones: a cursor of 42 gives {"curseur":42},
    // which `lire_curseur` reads back.
    return fmt::format(R"({{"curseur":{}}})", curseur.curseur);
}

std::expected<void, std::error_code> ecrire_curseur(const std::filesystem::path& chemin,
                                                    const Curseur& curseur) {
    // A failed write is handed back to the caller; nothing is logged or retried here.
    return disque::ecrire_atomique(chemin, texte_curseur(curseur));
}

} // namespace velk::suivi_site
