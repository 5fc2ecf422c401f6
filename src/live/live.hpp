#pragma once
// Ableton Live's files: reading a Live set (gzip-compressed XML).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk::live {

// Beyond this, a set's text is refused: the biggest real sets stay far below it, and a small file
// must not fill the memory when inflated.
inline constexpr std::size_t BORNE_TEXTE_SET = 256u << 20;

// Streams the XML text of a Live set to `morceau`, piece after piece in order, and says whether
// the whole set was read: a regular file of one gzip member or more (each read to its end, and
// nothing after the last), inflating to no more than `borne` bytes of valid UTF-8. On false, what
// `morceau` was given is to be dropped. `morceau` stops the reading by returning false. The
// memory used here is a few buffers, whatever the set's size.
bool lire_set(const std::filesystem::path& chemin,
              const std::function<bool(std::string_view)>& morceau,
              std::size_t borne = BORNE_TEXTE_SET);

// The whole XML text of a Live set, or nothing when `lire_set` refuses it. The set is read once
// to learn its size and once more into a buffer of that size, so that the peak memory is the
// text itself.
std::optional<std::string> texte_du_set(const std::filesystem::path& chemin,
                                        std::size_t borne = BORNE_TEXTE_SET);

} // namespace velk::live
