#pragma once
// The desktop's file associations: which application opens files of an extension.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velk::plateforme {

// The executable of the default application for files named "x.{extension}", found on PATH.
// Nothing when the desktop does not know the type (the generic chooser never counts), when no
// application is set for it, or when its program is not on PATH.
std::optional<std::filesystem::path> application_pour_extension(std::string_view extension);

} // namespace velk::plateforme
