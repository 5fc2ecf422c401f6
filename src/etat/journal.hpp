#pragma once
// The journal: the one writer of journal.txt (and of standard error).

#include <string_view>

namespace velk::app {
class Appli;
}

namespace velk::journal {

// Writes one line to the journal. Never fails; callable from any thread or task.
void noter(app::Appli& appli, std::string_view texte);

} // namespace velk::journal
