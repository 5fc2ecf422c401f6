#pragma once
// The URL pattern by which the page permissions recognise the service site's own pages.

#include <memory>
#include <string>
#include <string_view>

#include "socle/resultat.hpp"

namespace velk::motif_url {
class Motif;
}

namespace velk::main {

// A compiled page-permission pattern and the text it was made from. Copies share the compiled
// pattern (its count is atomic, so grants may be copied from any thread) and own their text.
struct MotifUrlDistant {
    std::shared_ptr<const motif_url::Motif> motif;
    std::string texte;
};

// The site's pattern: the service site's address followed by "/*". Built afresh at each call.
Resultat<MotifUrlDistant> motif_url_distant();

// The same steps from any text: parsed as a constructor string, widened where the text leaves
// the query, the fragment or the path open, then compiled. A text without a scheme fails.
Resultat<MotifUrlDistant> motif_url_distant_de(std::string_view texte);

} // namespace velk::main
