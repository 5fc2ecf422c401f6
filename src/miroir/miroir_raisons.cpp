// Short forms of error texts, for records and messages the user reads.

#include "miroir/miroir.hpp"

#include <algorithm>

namespace velk::miroir {

std::string raison_courte(std::string_view texte) {
    // Refusals carry their request and reply trace, transport errors their technical detail.
    std::size_t coupure = std::string_view::npos;
    for (std::string_view marque : {" [POST ", " [PUT ", " : error "}) {
        coupure = std::min(coupure, texte.find(marque));
    }
    return std::string(texte.substr(0, coupure));
}

} // namespace velk::miroir
