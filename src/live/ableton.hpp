#pragma once
// Ableton Live's side of names: the significant words of a song, scene or file name.

#include <string_view>
#include <vector>

namespace velk::ableton {

// The runs of letters and digits of the text (ASCII, and Unicode alphabetic or numeric
// characters), in order, without the runs made only of the digits 0 to 9 and those made of a
// lower-case "v" followed by such digits (version marks). The views point into `texte`.
// "Beat (2024) final_mix" gives "Beat", "final", "mix"; "v12" goes, "V12" stays.
std::vector<std::string_view> nettoyer_nom(std::string_view texte);

} // namespace velk::ableton
