#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: windows with their web views, the program's
// schemes, page commands and events, cookies, dialogs, notifications and the tray.
//
// Build it on the thread that will run `executer` (the main thread): GTK lives there. When no
// display can be opened, the shell is still built and `executer` ends at once with code 101 and
// the reason, so the entry point reports it as any other start failure.
//
// The web views share one web context. Its data, cache and cookie store are the program's web
// view folders (plateforme::dossiers_vue_web); its schemes are the asset scheme of
// plateforme::ORIGINE_INTERNE, served from the shell's resources, and every scheme given to
// `sur_schema` before the first window, registered secure and CORS-enabled. The extra root
// certificate named by VELK_CA (development and tests) is trusted for the sites the windows show,
// beside the system's roots.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "plateforme/coquille.hpp"
#include "plateforme/dossiers.hpp"

namespace velk::plateforme::gtk {

struct OptionsGtk {
    // Nothing: the program's folders for its identifier.
    std::optional<DossiersVueWeb> dossiers;
    // Where the windows built with `garder_etat` keep their size and place. Nothing: the file
    // FICHIER_ETATS_FENETRES in the program's data folder.
    std::optional<std::filesystem::path> fichier_etats_fenetres;
    // Root certificates (PEM files) trusted beside the system's, besides VELK_CA's.
    std::vector<std::filesystem::path> autorites;
};

std::unique_ptr<plateforme::Coquille> creer_coquille(plateforme::ReglagesCoquille reglages);
std::unique_ptr<plateforme::Coquille> creer_coquille(plateforme::ReglagesCoquille reglages,
                                                     OptionsGtk options);

} // namespace velk::plateforme::gtk
