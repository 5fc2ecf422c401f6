// The service folders of an activity that the drop folder needs: a studio's client, the folder
// path in which a dropped project is created.

#include "envois/depose.hpp"

#include "etat/json.hpp"
#include "miroir/cle_de_nom.hpp"
#include "miroir/rest.hpp"

#include <nlohmann/json.hpp>

namespace velk::depose {

namespace asio = boost::asio;
using Json = nlohmann::json;

asio::awaitable<Resultat<std::optional<std::string>>>
creer_dossier_activite(miroir::ContexteRest contexte, std::string org,
                       std::vector<std::string> chemin, bool studio) {
    std::optional<std::string> parent;
    // The identifiers go into filters: only the service's own form is let through.
    std::string filtre_org = "is.null";
    if (studio && !chemin.empty()) {
        auto filtre = miroir::filtre_egal(org);
        if (!filtre) {
            co_return Echec(std::move(filtre.error()));
        }
        filtre_org = std::move(*filtre);
    }
    for (const auto& nom : chemin) {
        std::string filtre_parent = "is.null";
        if (parent) {
            auto filtre = miroir::filtre_egal(*parent);
            if (!filtre) {
                co_return Echec(std::move(filtre.error()));
            }
            filtre_parent = std::move(*filtre);
        }
        auto lecture = miroir::lire_table(contexte, "project_folders",
                                          {{"select", "id,name"},
                                           {"deleted_at", "is.null"},
                                           {"parent_id", std::move(filtre_parent)},
                                           {"org_id", filtre_org}});
        auto lignes = co_await std::move(lecture);
        if (!lignes) {
            co_return Echec(std::move(lignes.error()));
        }
        const std::string cle = miroir::cle_de_nom(nom);
        std::optional<std::string> trouve;
        for (const auto& ligne : *lignes) {
            const auto nom_ligne = json::texte(ligne, "name");
            auto id = json::texte(ligne, "id");
            if (nom_ligne && id && miroir::cle_de_nom(*nom_ligne) == cle) {
                trouve = std::move(id);
                break;
            }
        }
        if (!trouve) {
            const Json parent_json = parent ? Json(*parent) : Json(nullptr);
            Json corps = studio ? Json{{"p_org", org}, {"p_name", nom}, {"p_parent", parent_json}}
                                : Json{{"p_name", nom}, {"p_parent", parent_json}};
            // The call gives the first element of an array reply, as the service may answer
            // with the row in an array.
            auto appel = miroir::rpc(contexte, studio ? "creer_dossier_activite" : "create_folder",
                                     std::move(corps));
            auto reponse = co_await std::move(appel);
            if (!reponse) {
                co_return Echec(std::move(reponse.error()));
            }
            trouve = json::texte(*reponse, "id");
            if (!trouve) {
                co_return Echec(std::string("création de dossier sans identifiant"));
            }
        }
        parent = std::move(trouve);
    }
    co_return parent;
}

} // namespace velk::depose
