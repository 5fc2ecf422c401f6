// The space pass's running total of freed bytes, "place-liberee.json".

#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/json.hpp"
#include "miroir/place_liberee.hpp"
#include "noyau/appli.hpp"

namespace velk::miroir {

std::optional<std::filesystem::path> chemin_place_liberee(app::Appli& appli) {
    const auto& dossier = appli.dossier_donnees();
    if (!dossier) {
        return std::nullopt;
    }
    return *dossier / "place-liberee.json";
}

// No data folder, a file that cannot be read, unparsable text and an unusable "octets" all give
// none, so a caller cannot tell them apart and must not take none for a total of zero.
std::optional<std::uint64_t> place_liberee(app::Appli& appli) {
    const auto chemin = chemin_place_liberee(appli);
    if (!chemin) {
        return std::nullopt;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return std::nullopt;
    }
    // Text that does not parse shows as a discarded value, tested before a field is looked up.
    const auto valeur = json::lire_souple(lecture.octets);
    if (valeur.is_discarded()) {
        return std::nullopt;
    }
    return json::entier_positif(valeur, "octets");
}

} // namespace velk::miroir
