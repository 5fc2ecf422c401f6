// The versions of a local file for the panel, and an earlier version put back beside it.

#include <nlohmann/json.hpp>

#include "commandes/commandes_interne.hpp"
#include "etat/chemins.hpp"
#include "veille/versions_fichier.hpp"

namespace velk::commandes {

namespace asio = boost::asio;

// Three outcomes: a failure passes on its sentence, an empty choice answers NUL, and a list
// becomes JSON.
asio::awaitable<ReponseCommande> versions_choisir(Appel appel) {
    auto lecture = versions::versions_du_fichier_choisi(appel.app());
    auto versions = co_await std::move(lecture);
    if (!versions) {
        co_return std::unexpected(std::move(versions.error()));
    }
    if (!*versions) {
        co_return std::string(NUL);
    }
    // Both layers were tested above, so the double dereference holds. The local `versions` does
    // not hide the namespace before `::`.
    co_return versions::json_versions(**versions);
}

asio::awaitable<ReponseCommande> version_restaurer(Appel appel) {
    auto restauration =
        versions::restaurer_version(appel.app(), appel.texte("chemin"), appel.u32("no"));
    auto copie = co_await std::move(restauration);
    if (!copie) {
        co_return std::unexpected(std::move(copie.error()));
    }
    // The page receives the path of the restored copy as a JSON string.
    co_return json_reponse(chemins::texte_de(*copie));
}

} // namespace velk::commandes
