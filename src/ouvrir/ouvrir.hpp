#pragma once
// Opening and downloading projects: the helpers other subsystems share.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velk::ouvrir {

// True when the folder holds no entry other than ".DS_Store", and also when it cannot be listed.
bool dossier_vide(const std::filesystem::path& dossier);

// The projects being opened right now (an identifier may stand twice); never written to disk.
struct OuverturesEnCours {
    std::mutex verrou;
    std::vector<std::string> projets;
};
OuverturesEnCours& ouvertures_en_cours();

// Holds the project in OuverturesEnCours until it goes away (its first equal entry is removed).
class MarqueOuverture {
public:
    explicit MarqueOuverture(std::string projet);
    ~MarqueOuverture();
    MarqueOuverture(const MarqueOuverture&) = delete;
    MarqueOuverture& operator=(const MarqueOuverture&) = delete;

private:
    std::string projet_;
};
inline MarqueOuverture marquer_ouverture(std::string projet) {
    return MarqueOuverture(std::move(projet));
}

// On a worker of the background run time, waits while a project is being opened, looking once a
// second, at most 900 times; elsewhere returns at once.
boost::asio::awaitable<void> attendre_ouvertures();

} // namespace velk::ouvrir
