#pragma once
// Opening addresses, files and folders with the system's default applications (GIO; no shell).
// For the desktop shell's implementation of Coquille.

#include <filesystem>
#include <string_view>

#include "plateforme/coquille.hpp"

namespace velk::plateforme {

ResultatOuverture ouvrir_adresse_systeme(std::string_view adresse);
ResultatOuverture ouvrir_chemin_systeme(const std::filesystem::path& chemin);
// The file manager's ShowItems, else the folder that holds the item.
ResultatOuverture montrer_element_systeme(const std::filesystem::path& chemin);

} // namespace velk::plateforme
