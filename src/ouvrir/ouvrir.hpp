#pragma once
// Opening and downloading projects: the helpers other subsystems share.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

// A text as the value of a text filter of the database ("name.ilike.{}"): trimmed of white
// space, backslashes doubled, double quotes escaped, the whole between double quotes. The
// wildcards of "like" are left as they are.
std::string entre_guillemets(std::string_view texte);

// The files of a project to take, and the others, each in the order given: a file directly in
// the project folder, or a Live set at any depth, is taken, unless a component of its path below
// the folder is "Backup" in any ASCII case. A file outside the folder is judged on its whole
// path.
std::pair<std::vector<std::filesystem::path>, std::vector<std::filesystem::path>>
hors_backup(const std::vector<std::filesystem::path>& fichiers,
            const std::filesystem::path& projet);

} // namespace velk::ouvrir
