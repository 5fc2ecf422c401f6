#pragma once
// Files changed in a project folder here go up to the service: as new versions of their service
// files, as copies while another computer holds the project, or only recorded when the service
// already holds the same content. Live sets saved under variant names get tidy names first.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "etat/registre.hpp"

namespace velk::app {
class Appli;
}
namespace velk::miroir {
struct ContexteRest;
}

namespace velk::ouvrir {

inline constexpr std::string_view EVENEMENT_ETAT = "velk-bureau-etat";

// The path below the project folder (whole components); nothing when it does not lie below it.
std::optional<std::filesystem::path> chemin_dans_projet(const std::filesystem::path& chemin,
                                                        const std::filesystem::path& dossier);

// True when the path's metadata can be read.
bool chemin_existe(const std::filesystem::path& chemin);

// The file is worth comparing with the service: readable, not empty, a name the uploads keep,
// and its registry entry (else its latest mirror record) missing or of another size or time.
bool fichier_a_monter(const registre::Registre& registre, app::Appli& appli,
                      const std::filesystem::path& chemin);

// The name a copy goes up under: "{stem} (copie {computer} {dd}-{mm} {hh}h{mm}){.ext}".
std::string nom_de_copie(std::string_view nom, std::string_view poste, const std::tm& quand);

// The tidy name of a Live set lying directly in the project folder under a variant name, when
// one can be given: not the project's own name, no "(dépôt ", words left, parentheses balanced
// and nothing already there. Live's open document is not asked here.
std::optional<std::filesystem::path> set_a_renommer(const std::filesystem::path& chemin,
                                                    const std::filesystem::path& dossier);

// Gives the file its new name on the disk and, when the service knows it, on the service; the
// registry and the mirror journal follow. The path the file lies under afterwards. An existing
// file at the new path is never replaced.
boost::asio::awaitable<std::filesystem::path> renommer_distant(std::filesystem::path nouveau,
                                                               app::Appli& appli,
                                                               const miroir::ContexteRest& contexte,
                                                               std::filesystem::path ancien);

// Calls of `monter_fichier` running now.
inline std::atomic<std::size_t> MONTEES_CHANGEMENTS{0};

// The files of a batch that did not go up for a reason a later try may mend: no session or no
// database access, a folder the service refused, a deposit that failed, a file still being
// written or still differing from what the service kept. Filled by the uploads, emptied by the
// one who tries them again (the follower of the opened project).
struct Restes {
    void garder(std::filesystem::path chemin);
    void garder(const std::vector<std::filesystem::path>& chemins);
    std::vector<std::filesystem::path> prendre();

private:
    std::mutex verrou_;
    std::vector<std::filesystem::path> chemins_;
};

// Makes the service hold the files of one project as they are now. The number of files the
// service holds as they are when the call ends. With `restes`, what did not go up is put there.
boost::asio::awaitable<std::uint64_t> monter_fichier(std::vector<std::filesystem::path> fichiers,
                                                     app::Appli& appli, std::string projet,
                                                     std::filesystem::path dossier,
                                                     std::shared_ptr<Restes> restes = {});

// The tasks of an opened project's changed files: the first batch, then the second on its own
// task of the background run time.
boost::asio::awaitable<void> monter_changements(app::Appli& appli, std::string projet,
                                                std::filesystem::path dossier,
                                                std::vector<std::filesystem::path> premiers,
                                                std::vector<std::filesystem::path> seconds,
                                                std::shared_ptr<Restes> restes = {});
boost::asio::awaitable<void> monter_suite(app::Appli& appli, std::string projet,
                                          std::filesystem::path dossier,
                                          std::vector<std::filesystem::path> fichiers,
                                          std::shared_ptr<Restes> restes = {});

} // namespace velk::ouvrir
