#include "miroir/placement.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::miroir {
namespace {

// The pass finds folders and files by their joined keys: two records share a key only when they
// are the same record, however their texts split.
TEST(Placement, LesClesNeConfondentQueLesMemesEnregistrements) {
    using Noms = std::vector<std::string>;
    EXPECT_TRUE(meme_cle("p", Noms{"a", "b"}, "p", Noms{"a", "b"}));
    EXPECT_FALSE(meme_cle("p", Noms{"ab"}, "p", Noms{"a", "b"}));
    EXPECT_FALSE(meme_cle("p", Noms{}, "p", Noms{""}));
    EXPECT_FALSE(meme_cle("p", Noms{"a"}, "q", Noms{"a"}));

    EXPECT_TRUE(meme_entree("p", "d", "f.wav", "p", "d", "f.wav"));
    EXPECT_FALSE(meme_entree("p", "ab", "c", "p", "a", "bc"));
    EXPECT_FALSE(meme_entree("p", "", "d", "p", "d", ""));
    EXPECT_FALSE(meme_entree("p", "d", "F.wav", "p", "d", "f.wav"));
}

} // namespace
} // namespace velk::miroir
