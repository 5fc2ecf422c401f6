#pragma once
// Short French sentences for frequent failures (the technical error goes to the journal), the
// guard of the site's window, and the free-space sentence.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::erreurs {

// A file operation that failed: "no right", "disk full" or a plain failure, after the journal
// line "disque : " with the error's description.
std::string disque(app::Appli& appli, const std::error_code& erreur);

// What a system error says of a file or folder, as a short French phrase for a journal line
// ("accès refusé", "introuvable", "disque plein"...), never the system's English text.
std::string cause(const std::error_code& erreur);

// The file manager could not open a folder or file.
std::string explorateur(app::Appli& appli, std::string_view erreur);

// The autostart setting could not be changed.
std::string demarrage_refuse(app::Appli& appli, std::string_view erreur);

} // namespace velk::erreurs

namespace velk::main {

// Page commands that only the program's own pages may run refuse the main window, which shows
// the service's site.
Resultat<void> refuser_page_site(std::string_view etiquette);

// "{} Go libérés, {} Go libres": the freed bytes, then the free bytes, in decimal gigabytes.
std::string phrase_place(std::uint64_t libres, std::uint64_t liberes);

} // namespace velk::main
