#pragma once
// The files a Live set's XML text refers to, by plain text search.

#include <filesystem>
#include <string_view>
#include <vector>

namespace velk::ouvrir {

// Every RelativePath value joined to `dossier`, then every Path value as it stands, each in
// document order, anywhere in the text (not only in file references); entities decoded. The
// values are not checked: ".." stays and an absolute RelativePath replaces `dossier`, so a
// caller that writes at these paths keeps them inside its project itself.
std::vector<std::filesystem::path> chemins_du_set(std::string_view texte,
                                                  const std::filesystem::path& dossier);

} // namespace velk::ouvrir
