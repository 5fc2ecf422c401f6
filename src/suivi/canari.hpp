#pragma once
// The disk and service comparison: what it counts on the disk.

#include <cstdint>
#include <filesystem>

namespace velk::canari {

// A pair of counts: files and their bytes.
struct Compte {
    std::uint64_t fichiers = 0;
    std::uint64_t octets = 0;
    bool operator==(const Compte&) const = default;
};

// The non-empty files at any depth below the folder and their bytes. Names the mirror skips are
// passed over (a folder of such a name is not entered), links are neither followed nor counted,
// and what cannot be listed or read adds nothing. A path that is not a folder gives 0 and 0.
Compte compter(const std::filesystem::path& dossier);

} // namespace velk::canari
