#pragma once
// The signed-in user's session, read back from the main window's web view. The program has no
// sign-in form: the site keeps its sign-in state in its own cookies, and every read asks the
// web view again, so a token that the page renews is seen at the next read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "plateforme/coquille.hpp"

namespace velk::app {
class Appli;
}

namespace velk::session {

// The event that tells the pages the session state changed, with an EtatSession as payload.
inline constexpr std::string_view EVENEMENT_SESSION = "session-changee";

struct Session {
    std::string jeton;     // access token (a JWT)
    std::string reference; // project of the hosted database, from the sign-in cookie's name
    std::string cookies;   // the site's cookies as the value of a Cookie header
    std::optional<std::string> utilisateur;
    std::optional<std::string> courriel;
};

// What the pages see.
struct EtatSession {
    bool connecte = false;
    bool jeton_valide = false; // more than 30 s left
    std::optional<std::string> courriel;
    bool operator==(const EtatSession&) const = default;
};

// The session of the main window "principale"; nothing when the window is missing, its cookies
// cannot be listed, no sign-in cookie is found or its value does not read. Never tells why.
// Waits for the shell's loop: never await it on that loop.
boost::asio::awaitable<std::optional<Session>> lire_session(app::Appli& appli);

// The same reading over a given cookie list, for the host of the site.
std::optional<Session> session_des_cookies(const std::vector<plateforme::Cookie>& cookies,
                                           std::string_view hote_site);

// The reference picks the host that receives the user's token (<reference>.<database domain>),
// so only one DNS label of lower-case letters, digits and "-" (1 to 63 characters) is taken.
bool reference_valide(std::string_view reference);

boost::asio::awaitable<EtatSession> etat_session(app::Appli& appli);
EtatSession etat_de(const std::optional<Session>& session);
// {"connecte":…,"jeton_valide":…,"courriel":…} in this order, compact.
std::string ecrire_etat_session(const EtatSession& etat);

// The token's "exp" claim: an integer that fits 64 bits, read from the second part of the
// token decoded as unpadded URL-safe base64.
std::optional<std::int64_t> lire_expiration(std::string_view jeton);
// "exp" minus now in whole seconds; 0 without a readable "exp" (so such a token counts as
// expired everywhere). Negative once expired.
std::int64_t secondes_restantes(std::string_view jeton);

// An error text that says the session expired: lower-cased, it holds "session" and "expir" or
// "401".
bool est_session_expiree(std::string_view texte);
// An error text with "(401" or " 401 " as it is.
bool est_refus_401(std::string_view texte);

} // namespace velk::session
