#pragma once
// While a LectureRefusee lives, the state files it names cannot be read, as if access were
// denied: tests run as root, where permissions deny nothing.

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "etat/disque.hpp"

namespace velk::soutien {

class LectureRefusee {
public:
    explicit LectureRefusee(std::set<std::filesystem::path> chemins,
                            std::errc erreur = std::errc::permission_denied) {
        disque::refuser_lecture_pour_essai(
            [chemins = std::move(chemins),
             erreur](const std::filesystem::path& chemin) -> std::optional<std::error_code> {
                if (chemins.contains(chemin)) {
                    return std::make_error_code(erreur);
                }
                return std::nullopt;
            });
    }
    ~LectureRefusee() { disque::refuser_lecture_pour_essai({}); }
    LectureRefusee(const LectureRefusee&) = delete;
    LectureRefusee& operator=(const LectureRefusee&) = delete;
};

} // namespace velk::soutien
