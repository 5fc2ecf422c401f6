/*
 * Holds the process's single observer slot, built on first use.
 */
#include "socle/jalons.hpp"

namespace velk::socle {

AppelEssai<std::string_view>& JALONS() {
    static AppelEssai<std::string_view> jalons;
    return jalons;
}

} // namespace velk::socle
