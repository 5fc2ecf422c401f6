#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

TEST(Programme, AfficheSaVersion) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(VELK_EXECUTABLE " --version", "r"), pclose);
    ASSERT_TRUE(p);
    std::array<char, 64> tampon{};
    std::string sortie;
    while (fgets(tampon.data(), tampon.size(), p.get()) != nullptr) {
        sortie += tampon.data();
    }
    EXPECT_EQ(sortie, "1.6.12\n");
}
