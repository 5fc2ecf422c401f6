#pragma once
// Plain-text handling of Live's XML (no parser, no document tree).

#include <string>
#include <string_view>

namespace velk::xml {

// The five predefined entities decoded, in the order &quot; &apos; &lt; &gt; &amp;, each over
// the whole text: an escaped entity decodes one level only. Numeric references stay as they are.
std::string decoder_entites(std::string_view texte);

} // namespace velk::xml
