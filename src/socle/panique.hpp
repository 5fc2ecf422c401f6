#pragma once
// Where a failure escaping a task or thread body is reported. Until the journal installs its
// own reporter, lines go to standard error.

#include <functional>
#include <string_view>

namespace velk::socle {

void definir_rapporteur_panique(std::function<void(std::string_view)> rapporteur);
void rapporter_panique(std::string_view ligne);

} // namespace velk::socle
