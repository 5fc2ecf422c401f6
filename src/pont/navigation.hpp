#pragma once
// The navigation policy of the main window: which addresses it may follow, which go to the
// system (outside pages, provider sign-ins, mail and telephone links), which become a call of
// the page's own video player, and which site pages it leaves for the projects page. The same
// rules shorten addresses for journal lines.

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app {
class Appli;
struct Reglages;
} // namespace velk::app

namespace velk::navigation {

// The site paths the desktop window does not show; the hook script holds the same list.
inline constexpr std::array<std::string_view, 9> HORS_DU_BUREAU = {
    "/event",       "/stage",      "/gear",         "/deals",      "/go",
    "/app/outings", "/app/orders", "/app/referral", "/app/tastes",
};

} // namespace velk::navigation

namespace velk::main {

// The class of an address.
struct Destination {
    enum class Genre { Permise, Dehors, Video, Projets };
    Genre genre = Genre::Dehors;
    std::string video; // Video: the identifier

    static Destination permise() { return {Genre::Permise, {}}; }
    static Destination dehors() { return {Genre::Dehors, {}}; }
    static Destination projets() { return {Genre::Projets, {}}; }
    static Destination lecture(std::string identifiant) {
        return {Genre::Video, std::move(identifiant)};
    }
    bool operator==(const Destination&) const = default;
};

// An embedded player that may load inside the window: https, a host matching one of `hotes`
// (`hote_parmi`), a path beginning with `prefixe`.
struct JoueurIntegre {
    std::vector<std::string> hotes;
    std::string prefixe;
};

// The hosts the rules name. Every one is a setting; `reglages_navigation` gives the program's.
struct ReglagesNavigation {
    std::string domaine_site; // the site's host: "velk.fr"; "www." in front is its other form
    std::string origine_site; // "https://velk.fr"
    std::string hote_projet;  // the hosted database project's host; empty while unknown
    std::string domaine_base; // the hosted database service's domain, without a port
    std::vector<std::string> hotes_connexion; // the identity providers' sign-in hosts
    std::string hote_video_court;             // "youtu.be"
    std::vector<std::string> hotes_video;     // the four hosts of full video links
    std::string schema_actifs;                // the shell's asset scheme
    // The host under which the shell would serve its assets over http(s). The Linux shell
    // serves them under their own scheme only, so it has none.
    std::optional<std::string> hote_actifs;
    std::vector<JoueurIntegre> joueurs;
};

// The program's settings: the site's address and the hosted database's domain from `reglages`,
// the project's reference when it is known (config::Cle), the fixed outside hosts.
ReglagesNavigation reglages_navigation(const app::Reglages& reglages,
                                       std::string_view reference_projet = {});
ReglagesNavigation reglages_navigation(app::Appli& appli);

// True when `hote` is `domaine` or a host under it (exact bytes, as the URL parser gives them).
bool hote_sous(std::string_view hote, std::string_view domaine);
// True when a pattern matches: ".x" by `hote_sous` with "x", any other pattern exactly.
bool hote_parmi(std::string_view hote, std::span<const std::string> motifs);

Destination navigation_permise(const ReglagesNavigation& reglages, std::string_view adresse);
// The video identifier of a link to the outside video service, or nothing.
std::optional<std::string> video_de_lien(const ReglagesNavigation& reglages,
                                         std::string_view adresse);
// Exactly 11 characters, each an ASCII letter, digit, "-" or "_".
bool identifiant_video_valide(std::string_view texte);
// The address as journal lines show it: scheme, "://", host (or "?") with its port when it has
// one, and the path cut to 80 characters followed by "…"; never the query or the fragment.
std::string adresse_pour_journal(std::string_view adresse);

// True when the main window may follow `adresse`; carries out the other outcomes itself
// (provider sign-in to the browser, outside pages to the system, the page's player, the
// projects page).
bool garder_navigation(app::Appli& appli, std::string_view adresse, const Destination& destination);

// The main window's handlers, each holding the application handle.
std::function<bool(const std::string& adresse)> sur_navigation(app::Appli& appli);
std::function<void(const std::string& adresse)> sur_nouvelle_fenetre(app::Appli& appli);

// The text that makes the page's player play a video: the identifier, and the address as a
// JavaScript string literal.
std::string script_lecture_video(std::string_view identifiant, std::string_view adresse);

} // namespace velk::main
