#include <cstdio>
#include <string_view>

#include "velk/reglages_construction.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") {
            std::printf("%s\n", velk::construction::VERSION);
            return 0;
        }
    }
    return 0;
}
