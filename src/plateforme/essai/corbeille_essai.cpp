/*
 * Stands in for a trash by renaming items into one folder, or by failing on demand. A call to
 * jeter that returns has put the path in one of two lists, moved or refused. One mutex guards both
 * lists and the imposed failure, and is held through the rename, so two calls on the same object
 * cannot settle on the same free name.
 */
#include "plateforme/essai/corbeille_essai.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velk::plateforme::essai {

CorbeilleEssai::CorbeilleEssai(std::filesystem::path dossier) : dossier_(std::move(dossier)) {}

std::expected<void, EchecCorbeille> CorbeilleEssai::jeter(const std::filesystem::path& chemin) {
    std::lock_guard verrou(m_);
    if (echec_) {
        refuses_.push_back(chemin);
        return std::unexpected(*echec_);
    }
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link can still be thrown away.
    if (!std::filesystem::exists(std::filesystem::symlink_status(chemin, ec))) {
        refuses_.push_back(chemin);
        return std::unexpected(EchecCorbeille{ENOENT, std::strerror(ENOENT)});
    }
    std::filesystem::create_directories(dossier_, ec);
    const auto nom = chemin.filename().string();
    // For "a.txt" the names tried are "a.txt", "a.txt.2", "a.txt.3" and so on up to "a.txt.9999";
    // with all of them taken the result is EEXIST.
    for (int n = 1; n < 10000; ++n) {
        const auto cible = dossier_ / (n == 1 ? nom : fmt::format("{}.{}", nom, n));
        // The double stays free of the Linux library: a name taken is simply skipped.
        if (std::filesystem::exists(std::filesystem::symlink_status(cible, ec))) {
            continue;
        }
        std::filesystem::rename(chemin, cible, ec);
        if (!ec) {
            jetes_.push_back(chemin);
            return {};
        }
        refuses_.push_back(chemin);
        return std::unexpected(EchecCorbeille{ec.value(), ec.message()});
    }
    refuses_.push_back(chemin);
    return std::unexpected(EchecCorbeille{EEXIST, std::strerror(EEXIST)});
}

void CorbeilleEssai::refuser(std::optional<EchecCorbeille> echec) {
    std::lock_guard verrou(m_);
    echec_ = std::move(echec);
}

std::vector<std::filesystem::path> CorbeilleEssai::jetes() const {
    std::lock_guard verrou(m_);
    return jetes_;
}

std::vector<std::filesystem::path> CorbeilleEssai::refuses() const {
    std::lock_guard verrou(m_);
    return refuses_;
}

} // namespace velk::plateforme::essai
