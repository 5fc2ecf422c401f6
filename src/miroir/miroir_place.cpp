// The space pass's running total of freed bytes, "place-liberee.json".

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/appli.hpp"
#include "etat/json.hpp"
#include "miroir/miroir.hpp"

namespace velk::miroir {

std::optional<std::filesystem::path> chemin_place_liberee(app::Appli& appli) {
    const auto& dossier = appli.dossier_donnees();
    if (!dossier) {
        return std::nullopt;
    }
    return *dossier / "place-liberee.json";
}

std::optional<std::uint64_t> place_liberee(app::Appli& appli) {
    const auto chemin = chemin_place_liberee(appli);
    if (!chemin) {
        return std::nullopt;
    }
    std::ifstream flux(*chemin, std::ios::binary);
    if (!flux) {
        return std::nullopt;
    }
    std::ostringstream contenu;
    contenu << flux.rdbuf();
    if (flux.bad()) {
        return std::nullopt;
    }
    const auto valeur = nlohmann::json::parse(contenu.str(), nullptr, false);
    if (valeur.is_discarded()) {
        return std::nullopt;
    }
    return json::entier_positif(valeur, "octets");
}

} // namespace velk::miroir
