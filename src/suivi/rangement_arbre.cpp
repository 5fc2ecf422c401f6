// The site tree of an activity.

#include "suivi/rangement_arbre.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/json.hpp"
#include "etat/temps.hpp"
#include "miroir/rest.hpp"
#include "service/dossier.hpp"

namespace velk::rangement {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// A folder row cut down to what the climb needs: its name and the identifier of the folder above,
// empty at the top.
struct DossierLu {
    std::optional<std::string> parent;
    std::string nom;
};

// Guards the text comparison of release dates. Length, the two dashes and the four year digits are
// checked, the month and day characters are not: "2024-05-01T10:00" passes, "24-05-01" fails at 8
// characters.
bool date_lisible(std::string_view date) {
    if (date.size() < 10 || date[4] != '-' || date[7] != '-') {
        return false;
    }
    return std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

ArbreSite arbre_depuis_lignes(const std::vector<Json>& projets, const std::vector<Json>& dossiers,
                              std::string_view aujourdhui) {
    std::unordered_map<std::string, DossierLu> carte;
    for (const auto& ligne : dossiers) {
        auto id = json::texte(ligne, "id");
        auto nom = json::texte(ligne, "name");
        if (!id || !nom) {
            continue;
        }
        // When two rows share an identifier, the later one wins.
        carte.insert_or_assign(std::move(*id), DossierLu{json::texte(ligne, "parent_id"), *nom});
    }
    ArbreSite arbre;
    for (const auto& ligne : projets) {
        auto id = json::texte(ligne, "id");
        if (!id) {
            continue;
        }
        ProjetSite p;
        p.titre = json::texte(ligne, "title").value_or("");
        // Climbs from the project's own folder to the outermost. With "Mix" inside "Album" the
        // names come as Mix, Album, and the reverse below gives Album, Mix. A folder absent from
        // the map ends the climb, and the names found so far are kept.
        for (auto courant = json::texte(ligne, "folder_id");
             courant && p.dossiers.size() < DOSSIERS_SITE_MAX;) {
            const auto it = carte.find(*courant);
            if (it == carte.end()) {
                break;
            }
            p.dossiers.push_back(it->second.nom);
            courant = it->second.parent;
        }
        std::reverse(p.dossiers.begin(), p.dossiers.end());
        p.parent = json::texte(ligne, "parent_id");
        if (const auto date = json::texte(ligne, "release_date"); date && date_lisible(*date)) {
            // Dates in year-month-day order compare as text just as they do as dates, so a release
            // dated today counts as out. Without a readable date the flag stays false.
            p.sorti = std::string_view(*date).substr(0, 10) <= aujourdhui;
        }
        arbre.insert_or_assign(std::move(*id), std::move(p));
    }
    return arbre;
}

std::string date_du_jour() {
    // The offset is added before the split into a date: at 23:30 UTC with an offset of 3600 s, the
    // day is already the next one.
    const auto secondes =
        static_cast<std::int64_t>(temps::maintenant()) + temps::decalage_local_actuel().value_or(0);
    const auto d = temps::date_civile(secondes);
    return fmt::format("{:04}-{:02}-{:02}", d.annee, d.mois, d.jour);
}

asio::awaitable<Resultat<ArbreSite>> charger_arbre_site(app::Appli& appli, std::string org) {
    auto acces = co_await dossier::session_et_cle(appli, "Le rangement se refera");
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    // An identifier that is not one would change the filter itself.
    auto egal = miroir::filtre_egal(org);
    if (!egal) {
        co_return Echec(std::move(egal.error()));
    }
    miroir::Paires paires_projets{{"select", "id,title,folder_id,parent_id,release_date"},
                                  {"org_id", std::move(*egal)},
                                  {"deleted_at", "is.null"}};
    auto lecture_projets =
        dossier::lire_toutes_les_pages(appli, *acces, "projects", std::move(paires_projets));
    auto projets = co_await std::move(lecture_projets);
    // A failed read ends the load instead of giving an empty list, which would look like an
    // activity without projects.
    if (!projets) {
        co_return Echec(std::move(projets.error()));
    }
    // This read has no activity filter. Folders of other activities do no harm in the map, since a
    // climb reaches a folder only through an identifier.
    miroir::Paires paires_dossiers{{"select", "id,parent_id,name"}, {"deleted_at", "is.null"}};
    auto lecture_dossiers = dossier::lire_toutes_les_pages(appli, *acces, "project_folders",
                                                           std::move(paires_dossiers));
    auto dossiers = co_await std::move(lecture_dossiers);
    if (!dossiers) {
        co_return Echec(std::move(dossiers.error()));
    }
    co_return arbre_depuis_lignes(*projets, *dossiers, date_du_jour());
}

} // namespace velk::rangement
