#pragma once
// The shell's page global: what every page gets to reach the program (page_globale.cpp says how
// it works), and the service site's origin every page is given first.

#include <span>
#include <string>
#include <string_view>

namespace velk::plateforme {

// The scripts of the shell's page global, in the order they are installed at document start in
// the top frame of every page. A script with a world runs in that isolated world, where the shell
// registers its message handler, so that neither the page's own scripts nor frames can reach
// the handler directly.
inline constexpr std::string_view MONDE_COQUILLE = "velk";
inline constexpr std::string_view GESTIONNAIRE_COQUILLE = "velkcoquille";
struct ScriptPage {
    std::string_view nom;
    std::string_view texte; // NUL-terminated, for the web view's C interface
    std::string_view monde; // empty: the page's own world
};
std::span<const ScriptPage> scripts_page_globale();

// The shell operations the page global itself calls: listen(), the end of a listen, and the
// current window's setFocus(). The shell answers them, each under the access rules.
inline constexpr std::string_view ECOUTER = "evenement:ecouter";
inline constexpr std::string_view CESSER_D_ECOUTER = "evenement:cesser";
inline constexpr std::string_view PRENDRE_FOCUS = "fenetre:prendre_focus";

// The script that gives a page the service site's origin, as the read-only (not writable, not
// configurable, not enumerable) text `window.__VELK_SITE__`. The shells install it before every
// other script of a web view, in the page's own world.
inline constexpr std::string_view GLOBALE_SITE = "__VELK_SITE__";
std::string script_site(std::string_view origine);

} // namespace velk::plateforme
