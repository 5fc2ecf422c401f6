#pragma once
// Names the calling thread, as the journal's and the system's tools show it.

#include <string>

namespace velk::socle {

// The system keeps the first 15 bytes.
void nommer_fil(const std::string& nom);

} // namespace velk::socle
