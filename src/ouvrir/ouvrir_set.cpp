#include "ouvrir/ouvrir_set.hpp"

#include "live/xml.hpp"

#include <string>

namespace velk::ouvrir {

namespace {

// The raw values after each occurrence of the marker: up to the next double quote, or the
// whole piece up to the next occurrence when no quote closes it first.
template <class F> void valeurs(std::string_view texte, std::string_view marqueur, F&& donner) {
    std::size_t place = texte.find(marqueur);
    while (place != std::string_view::npos) {
        const std::size_t debut = place + marqueur.size();
        place = texte.find(marqueur, debut);
        std::string_view morceau = texte.substr(debut, place - debut);
        morceau = morceau.substr(0, morceau.find('"'));
        if (!morceau.empty()) {
            donner(xml::decoder_entites(morceau));
        }
    }
}

} // namespace

std::vector<std::filesystem::path> chemins_du_set(std::string_view texte,
                                                  const std::filesystem::path& dossier) {
    std::vector<std::filesystem::path> chemins;
    valeurs(texte, "<RelativePath Value=\"",
            [&](std::string valeur) { chemins.push_back(dossier / std::move(valeur)); });
    valeurs(texte, "<Path Value=\"",
            [&](std::string valeur) { chemins.emplace_back(std::move(valeur)); });
    return chemins;
}

} // namespace velk::ouvrir
