#pragma once
// Ableton Live's files: reading a Live set (gzip-compressed XML).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace velk::live {

// Beyond this, a set's text is refused: the biggest real sets stay far below it, and a small file
// must not fill the memory when inflated.
inline constexpr std::size_t BORNE_TEXTE_SET = 256u << 20;

// The XML text of a Live set: the file is a regular file holding gzip data of valid UTF-8 text
// no longer than `borne`; nothing otherwise (unreadable, plain XML, damaged, too big).
std::optional<std::string> texte_du_set(const std::filesystem::path& chemin,
                                        std::size_t borne = BORNE_TEXTE_SET);

} // namespace velk::live
