// The user's activities: the memberships read from the hosted database, one activity per
// organisation, with the folder each follows on this computer.

#include "activites/activite.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "etat/texte.hpp"
#include "service/dossier.hpp"

namespace velk::activite {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr std::string_view PHRASE_LISTE = "Tes activités s'afficheront";

// Absent, null and non-string values all give nullopt, so a column of an unexpected type falls
// back to the caller's default instead of throwing from get.
std::optional<std::string> texte_de(const Json& objet, std::string_view cle) {
    const auto trouve = objet.find(cle);
    if (trouve == objet.end() || !trouve->is_string()) {
        return std::nullopt;
    }
    return trouve->get<std::string>();
}

} // namespace

// A kind not in the table reads as "activité"; depuis_membre keeps the raw value beside it in
// genre.
std::string_view genre_lisible(std::string_view genre) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> GENRES{{
        {"solo", "artiste"},
        {"studio", "studio"},
        {"label", "label"},
        {"company", "société"},
        {"association", "association"},
        {"group", "groupe"},
        {"venue", "lieu"},
    }};
    for (const auto& [brut, lisible] : GENRES) {
        if (brut == genre) {
            return lisible;
        }
    }
    return "activité";
}

// Turns one membership row into an activity, or nothing if the row is unusable or its organisation
// was already seen. vus belongs to the caller and must be the same set for all the rows of a list,
// since it carries the identifiers from one call to the next.
std::optional<ActiviteSuivie> depuis_membre(const Json& ligne, std::set<std::string>& vus,
                                            const std::map<std::string, std::string>& suivis) {
    if (!ligne.is_object()) {
        return std::nullopt;
    }
    const auto organisation = ligne.find("organizations");
    if (organisation == ligne.end() || !organisation->is_object()) {
        return std::nullopt;
    }
    auto org = texte_de(*organisation, "id");
    // insert both tests and records the identifier: with two rows for one organisation, the first
    // supplies the role and the second is dropped.
    if (!org || !vus.insert(*org).second) {
        return std::nullopt;
    }
    ActiviteSuivie activite;
    activite.genre = texte_de(*organisation, "kind").value_or("");
    activite.genre_lisible = genre_lisible(activite.genre);
    activite.nom = texte_de(*organisation, "name").value_or("Activité");
    activite.role = texte_de(ligne, "role").value_or("");
    if (const auto suivi = suivis.find(*org); suivi != suivis.end()) {
        activite.dossier = suivi->second;
    }
    // Moved last, because the search in suivis above still reads it.
    activite.org = std::move(*org);
    return activite;
}

std::vector<ActiviteSuivie> collecter_dossiers(const std::vector<Json>& lignes,
                                               const std::map<std::string, std::string>& suivis) {
    // A new set for each call, so duplicates are judged within this list only. The activities keep
    // the order of the rows.
    std::set<std::string> vus;
    std::vector<ActiviteSuivie> activites;
    for (const auto& ligne : lignes) {
        if (auto activite = depuis_membre(ligne, vus, suivis)) {
            activites.push_back(std::move(*activite));
        }
    }
    return activites;
}

// Opens the session, reads the memberships, then reduces them to one activity per organisation and
// sorts these by name. A failure of either remote step is returned as it came, with no partial
// list.
asio::awaitable<Resultat<std::vector<ActiviteSuivie>>> lister(app::Appli& appli) {
    // Named, not temporaries: g++ 12 may destroy a temporary of a co_await expression twice.
    std::string phrase(PHRASE_LISTE);
    auto acces = co_await dossier::session_et_cle(appli, std::move(phrase));
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    // Filters in PostgREST form: "eq.active" keeps rows whose status equals active, and
    // organizations(...) embeds the linked organisation in each row, where depuis_membre looks for
    // it. At most 200 rows are requested.
    miroir::Paires paires{{"select", "org_id,role,status,organizations(id,name,kind)"},
                          {"status", "eq.active"},
                          {"limit", "200"}};
    // This must come before the request below, which takes acces by move.
    if (acces->utilisateur) {
        paires.emplace_back("user_id", "eq." + *acces->utilisateur);
    }
    std::string table = "organization_members";
    auto lignes = co_await dossier::requete_get(appli, std::move(*acces), std::move(table),
                                                std::move(paires));
    if (!lignes) {
        co_return Echec(std::move(lignes.error()));
    }

    // Each activity travels with its lower-cased name, so the name is converted once and not at
    // each comparison. The stable sort leaves equal names in the order of the rows.
    std::vector<std::pair<std::string, ActiviteSuivie>> triees;
    for (auto& activite : collecter_dossiers(*lignes, lire_dossiers_suivis(appli))) {
        // Built in its own statement, before the activity that holds the name is moved.
        auto cle = texte::minuscules(activite.nom);
        triees.emplace_back(std::move(cle), std::move(activite));
    }
    // std::string compares its bytes as unsigned: "échos" comes after "zèbre".
    std::stable_sort(triees.begin(), triees.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ActiviteSuivie> activites;
    activites.reserve(triees.size());
    for (auto& [cle, activite] : triees) {
        activites.push_back(std::move(activite));
    }
    co_return activites;
}

} // namespace velk::activite
