#pragma once
// The hold of the watcher of local changes while the tidying moves folders: set for an hour on
// entry, brought back to ten seconds on every way out (an early return or an exception too).

#include "suivi/suivi_mac_controle.hpp"

namespace velk::rangement {

class Retenue {
public:
    Retenue() { suivi_mac::reporter_controle(true); }
    ~Retenue() { suivi_mac::reporter_controle(false); }
    Retenue(const Retenue&) = delete;
    Retenue& operator=(const Retenue&) = delete;
};

} // namespace velk::rangement
