/*
 * Runs the built program with --version through a shell pipe, joins everything it prints on
 * standard output, and expects exactly one line with the version.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "soutien/chemins_essai.hpp"

TEST(Programme, AfficheSaVersion) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(
        popen((std::string(VELK_EXECUTABLE) + " --version").c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    std::array<char, 64> tampon{};
    std::string sortie;
    while (fgets(tampon.data(), tampon.size(), p.get()) != nullptr) {
        sortie += tampon.data();
    }
    EXPECT_EQ(sortie, "1.6.12\n");
}
