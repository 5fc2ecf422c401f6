#pragma once
// The sign-in return by deep link. A sign-in with an outside identity provider runs in the
// system browser (the main window's navigation guard sends it there and notes it in
// connexion.json); it comes back as a "velk-bureau:" address whose query carries a "code" or an
// "error". A genuine return is finished by the site's page "/auth/callback", loaded with the
// same query in the main window, where the site then keeps the session in its cookies.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}

namespace velk::connexion {

// How long a provider sign-in stays in progress after it left for the browser.
inline constexpr std::uint64_t DUREE_PARCOURS = 900;

// Managed state object: the builder of the main window as at start-up, which start-up owns and
// installs here; the panel's links build the window through it too. While none is installed, a
// return that finds the window closed is logged as "fenêtre absente".
class CreateurFenetre {
public:
    using Createur = std::function<Resultat<void>(app::Appli&)>;
    void installer(Createur createur);
    Resultat<void> creer(app::Appli& appli) const;

private:
    mutable std::mutex verrou_;
    Createur createur_;
};

// connexion.json in the data folder (created when missing); nothing without one.
std::optional<std::filesystem::path> chemin_parcours(app::Appli& appli);

// True when connexion.json reads and its "depuis" lies at most 900 s before `maintenant` and
// not after it.
bool parcours_en_cours(app::Appli& appli, std::uint64_t maintenant);

// The callback address of a return, or why it is refused: "adresse illisible", "schéma
// inattendu", "aucun parcours de connexion n'était en cours", "retour sans code", "le
// fournisseur a refusé la connexion".
std::expected<std::string, std::string> examiner_retour(std::string_view adresse, bool en_cours,
                                                        std::string_view adresse_site);

// Checks one address received by deep link and answers it: the main window is shown (built
// when it is gone), and a genuine return loads the callback page there. Refusals are logged.
void retour_connexion(app::Appli& appli, std::string_view adresse);

// Listener of the deep-link event: its payload is a JSON list of addresses, handled in order;
// a payload that does not read as such is dropped whole.
void sur_lien_profond(app::Appli& appli, std::string_view charge);

// Finishes a return in `fenetre`: writes the site's "bureau" cookies back unchanged, then loads
// the callback address.
boost::asio::awaitable<void> lire_cookies_rappel(app::Appli& appli, std::string fenetre,
                                                 std::string adresse);

} // namespace velk::connexion
