#pragma once
// Every file of a library project folder handed to the upload of changed files, sets and
// top-level files first.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::bibliotheque {

// The regular files of the folder at every depth, in walk order; links are neither followed nor
// kept, unreadable entries are passed over.
std::vector<std::filesystem::path> fichiers_du_dossier(const std::filesystem::path& dossier);

// Uploads the folder's files in two batches, the sets and top-level files (outside "Backup")
// first, the rest once the first batch is done.
boost::asio::awaitable<void> monter_dossier(std::filesystem::path dossier, app::Appli& appli,
                                            std::string projet);

} // namespace velk::bibliotheque
