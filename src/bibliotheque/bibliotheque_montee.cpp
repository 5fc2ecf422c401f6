// Uploading a library project folder: the walk, the two batches and their uploads.

#include "bibliotheque/bibliotheque_montee.hpp"

#include <system_error>

#include "ouvrir/montee.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/suivi_ouverture.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;

std::vector<fs::path> fichiers_du_dossier(const fs::path& dossier) {
    std::vector<fs::path> fichiers;
    std::error_code ec;
    fs::recursive_directory_iterator it(dossier, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ec_entree;
        if (it->is_regular_file(ec_entree) && !it->is_symlink(ec_entree)) {
            fichiers.push_back(it->path());
        }
    }
    return fichiers;
}

boost::asio::awaitable<void> monter_dossier(fs::path dossier, app::Appli& appli,
                                            std::string projet) {
    auto [premiers, seconds] = ouvrir::hors_backup(fichiers_du_dossier(dossier), dossier);
    {
        auto montee = ouvrir::monter_fichier(std::move(premiers), appli, projet, dossier);
        (void)co_await std::move(montee);
    }
    {
        auto montee = ouvrir::monter_fichier(std::move(seconds), appli, projet, dossier);
        (void)co_await std::move(montee);
    }
    ouvrir::lancer_fil_ouverture(appli, projet, dossier);
}

} // namespace velk::bibliotheque
