#pragma once
// The shell's cookie store and notifications seen from a task. The shell answers on its loop thread
// through a callback; these hand the answer back to the awaiting task's own executor, so that no
// thread waits for the loop and the loop never runs the program's work.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "plateforme/coquille.hpp"
#include "socle/resultat.hpp"

namespace velk::service {

boost::asio::awaitable<Resultat<std::vector<plateforme::Cookie>>>
lire_cookies(plateforme::Coquille& coquille, std::string etiquette,
             std::optional<std::string> adresse);

boost::asio::awaitable<Resultat<void>>
poser_cookie(plateforme::Coquille& coquille, std::string etiquette, plateforme::Cookie cookie);

// Shows a system notification and waits until the system says whether it showed it: nothing
// then, or why not (refused at once, or accepted and not shown).
boost::asio::awaitable<Resultat<void>> notifier(plateforme::Coquille& coquille,
                                                plateforme::Notification notification);

} // namespace velk::service
