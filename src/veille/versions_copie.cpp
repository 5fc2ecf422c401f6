// The side copy of a file that must not be overwritten.

#include "veille/versions.hpp"

#include <fmt/format.h>

#include "live/logiciels.hpp"

namespace velk::versions {

std::filesystem::path chemin_copie(const std::filesystem::path& fichier,
                                   std::string_view etiquette) {
    const std::string nom = fichier.filename().string();
    std::string_view tronc = nom;
    std::string_view extension;
    // A leading dot starts a hidden name, not an extension.
    if (const auto point = nom.rfind('.');
        point != std::string::npos && point > 0 && point + 1 < nom.size()) {
        tronc = std::string_view(nom).substr(0, point);
        extension = std::string_view(nom).substr(point);
    }
    const auto dossier = fichier.parent_path();
    if (logiciels::par_extension(fichier) != nullptr) {
        return dossier / "Backup" / fmt::format("{} [{}]{}", tronc, etiquette, extension);
    }
    return dossier / fmt::format("{} (VELK {}){}", tronc, etiquette, extension);
}

} // namespace velk::versions
