#pragma once
// The embedded assets: the files of the front-end folder, stored Brotli-compressed in the program
// and keyed by their path inside it with one "/" in front ("/index.html", "/marque/x.png").

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velk::actifs {

struct Entree {
    std::string_view cle;
    std::span<const std::uint8_t> octets; // as stored: compressed
};
using Table = std::span<const Entree>;

// The program's table, fixed when it is built.
Table table();

// The plain bytes of an asset, freshly decompressed and owned by the caller; nothing when the key
// is not in the table (keys compare exactly, letter case included) or its bytes do not
// decompress.
std::optional<std::vector<std::uint8_t>> chercher(std::string_view cle);
std::optional<std::vector<std::uint8_t>> chercher(Table table, std::string_view cle);

// The keys of a table, for the shell.
std::vector<std::string_view> cles(Table table);

// The content type an asset is served with, from its kind.
std::string_view type_contenu(std::string_view cle);

// The hook script's plain copy, byte for byte the asset "/crochet-bureau.js" (followed by a NUL
// that the view does not count); nothing while the front end has no such file.
std::optional<std::string_view> crochet_bureau();

// The default window icon: 32 × 32 pixels, 8-bit RGBA, rows from top to bottom (4,096 bytes).
std::span<const std::uint8_t> icone_fenetre_rgba();

} // namespace velk::actifs
