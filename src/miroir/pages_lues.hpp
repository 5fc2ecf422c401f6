#pragma once
// The guard of a listing read page by page from the service: a service or a proxy that ignores
// "offset" sends the same full page again and again, which would be read for ever, memory
// growing; and no listing of the program runs to more pages than a bound.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velk::miroir {

// The sentence of a page met again.
inline constexpr std::string_view PAGE_DEJA_LUE = "le service renvoie une page déjà lue";

class PagesLues {
public:
    explicit PagesLues(std::size_t pages_max) : pages_max_(pages_max) {}

    // Takes one page (an array of rows): nothing when the listing may go on with it, else why
    // it must stop: its first row's "id" was read already, or the listing passes its bound.
    std::optional<std::string> prendre(const nlohmann::json& page);
    std::optional<std::string> prendre(const std::vector<nlohmann::json>& page);

private:
    template <class Lignes> std::optional<std::string> prendre_lignes(const Lignes& page);

    std::size_t pages_max_;
    std::size_t pages_ = 0;
    std::unordered_set<std::string> vus_;
};

} // namespace velk::miroir
