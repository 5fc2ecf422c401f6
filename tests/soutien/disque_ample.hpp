#pragma once
// Downloads keep 15 GB free on the disk: tests that are not about that floor say the disk is
// roomy, whatever this machine has free.

#include <cstdint>
#include <filesystem>

#include "plateforme/remplacements.hpp"

namespace velk::soutien {

inline plateforme::Remplacements disque_ample() {
    plateforme::Remplacements r;
    r.espace_libre = [](const std::filesystem::path&) { return std::uint64_t{1'000'000'000'000}; };
    return r;
}

} // namespace velk::soutien
