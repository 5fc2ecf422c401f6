#pragma once
// Named points of long work (a project just created, a chunk just sent, a state file written but
// not yet in place) where a test can stop the process and kill it, as a crash at that very moment
// would. Production code never installs an observer: a point then costs one lock.

#include <string_view>

#include "socle/appel_essai.hpp"

namespace velk::socle {

// The observer of the points, called on the thread that reaches each one.
AppelEssai<std::string_view>& JALONS();

inline void jalon(std::string_view point) {
    JALONS().appeler(point);
}

} // namespace velk::socle
