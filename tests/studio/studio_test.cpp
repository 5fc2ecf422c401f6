/*
 * Checks that garder_noms filters a list of paths in place by exact, case-sensitive folder name, a
 * trailing slash aside, and empties it when given no names.
 */
#include "studio/studio.hpp"

#include <gtest/gtest.h>

namespace velk::studio {
namespace {

using std::filesystem::path;

TEST(Studio, GarderNomsExacts) {
    std::vector<path> chemins = {"/Studio/Alba", "/Studio/alba", "/Studio/Zed/", "/", "/Studio/.."};
    garder_noms(chemins, {"Alba", "Zed"});
    EXPECT_EQ(chemins, (std::vector<path>{"/Studio/Alba", "/Studio/Zed/"}));
    garder_noms(chemins, {});
    EXPECT_TRUE(chemins.empty());
}

} // namespace
} // namespace velk::studio
