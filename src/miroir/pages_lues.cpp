/*
 * Guards a paged listing against endless reading by remembering the identifiers of rows already
 * taken and counting pages.
 */
#include "miroir/pages_lues.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk::miroir {

template <class Lignes> std::optional<std::string> PagesLues::prendre_lignes(const Lignes& page) {
    // Only the first row is tested, and before counting, so a repeated page past the bound still
    // gives the repetition as its reason.
    if (!page.empty() && page.front().is_object() && page.front().contains("id") &&
        vus_.contains(page.front()["id"].dump())) {
        return std::string(PAGE_DEJA_LUE);
    }
    if (++pages_ > pages_max_) {
        return fmt::format("plus de {} pages : la lecture s'arrête là", pages_max_);
    }
    for (const auto& ligne : page) {
        if (ligne.is_object() && ligne.contains("id")) {
            // The JSON text keeps 7 and "7" apart.
            vus_.insert(ligne["id"].dump());
        }
    }
    return std::nullopt;
}

std::optional<std::string> PagesLues::prendre(const nlohmann::json& page) {
    if (!page.is_array()) {
        return std::nullopt;
    }
    return prendre_lignes(page);
}

std::optional<std::string> PagesLues::prendre(const std::vector<nlohmann::json>& page) {
    return prendre_lignes(page);
}

} // namespace velk::miroir
