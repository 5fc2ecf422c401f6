#pragma once
// Deposits of files to the service's storage.
// (Only the whole-content fingerprint so far; the rest of the module comes with the uploads.)

#include "socle/resultat.hpp"

#include <filesystem>
#include <string>

namespace velk::depot {

// SHA-256 of the whole file as 64 lower-case hexadecimal digits, read in 1 MiB blocks; or
// "Lecture impossible : {}" with the system's error text.
Resultat<std::string> empreinte_fichier(const std::filesystem::path& chemin);

} // namespace velk::depot
