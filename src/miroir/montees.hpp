#pragma once
// The count of per-file upload jobs of the mirror and studio passes running now: each job adds
// one when it starts and removes it when it ends, whatever the outcome. An update installation
// waits until it is zero.

#include <atomic>
#include <cstdint>

namespace velk::miroir {

inline std::atomic<std::uint64_t> MONTEES_EN_COURS{0};
// `miroir::DEPOTS_EN_COURS`: the same count, by the name the update installation reads it.
inline std::atomic<std::uint64_t>& DEPOTS_EN_COURS = MONTEES_EN_COURS;

// One count held for the life of a job, also of one destroyed while it waits.
class GardeMontee {
public:
    GardeMontee() { MONTEES_EN_COURS.fetch_add(1); }
    ~GardeMontee() { MONTEES_EN_COURS.fetch_sub(1); }
    GardeMontee(const GardeMontee&) = delete;
    GardeMontee& operator=(const GardeMontee&) = delete;
};

} // namespace velk::miroir
