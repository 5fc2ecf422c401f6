/*
 * Decodes XML entities by plain search and replace, one full pass over the text for each table
 * row.
 */
#include "live/xml.hpp"

#include <array>
#include <utility>

namespace velk::xml {

std::string decoder_entites(std::string_view texte) {
    // The &amp; row must stay last: "&amp;lt;" then ends as "&lt;", while an earlier &amp; pass
    // would let the &lt; pass turn it into "<".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> ENTITES = {{
        {"&quot;", "\""},
        {"&apos;", "'"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&amp;", "&"},
    }};
    std::string courant(texte);
    for (const auto& [entite, caractere] : ENTITES) {
        std::string suivant;
        suivant.reserve(courant.size());
        std::size_t debut = 0;
        for (std::size_t trouve; (trouve = courant.find(entite, debut)) != std::string::npos;) {
            suivant.append(courant, debut, trouve - debut);
            suivant += caractere;
            debut = trouve + entite.size();
        }
        suivant.append(courant, debut);
        courant = std::move(suivant);
    }
    return courant;
}

} // namespace velk::xml
