#include "socle/tampon_lecture.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace velk {
namespace {

// Sizes on both sides of the allocator's own mapping threshold: each buffer starts on a page
// and all of its bytes can be written, which the sanitizers check.
TEST(TamponLecture, CommenceSurUnePageQuelleQueSoitSaTaille) {
    for (const std::size_t taille : {std::size_t{0}, std::size_t{1}, std::size_t{4097},
                                     std::size_t{64} << 10, std::size_t{1} << 20}) {
        std::vector<socle::TamponLecture> tampons;
        for (int i = 0; i < 3; ++i) {
            tampons.emplace_back(taille);
        }
        for (auto& t : tampons) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data()) % 4096, 0U) << taille;
            EXPECT_EQ(t.size(), taille);
            std::memset(t.data(), 0x5a, t.size());
        }
    }
}

} // namespace
} // namespace velk
