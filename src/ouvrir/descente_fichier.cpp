// One service file brought down to a path: its read address, then the download with resume.

#include "ouvrir/descente.hpp"

#include "activites/lecture_reprise.hpp"
#include "service/session.hpp"

namespace velk::descente {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Forwards to the six-argument overload with an empty `choix`; both forms thus share one path, and
// a change to the download belongs in the other.
asio::awaitable<Resultat<std::uint64_t>>
telecharger_fichier(app::Appli& appli, session::Session session, std::string fichier,
                    fs::path destination, std::optional<std::string> empreinte) {
    auto descente = telecharger_fichier(appli, std::move(session), std::move(fichier),
                                        std::move(destination), std::move(empreinte), {});
    co_return co_await std::move(descente);
}

// Works in two steps: the session serves only to obtain the read address, then the download runs
// from that address alone.
asio::awaitable<Resultat<std::uint64_t>>
telecharger_fichier(app::Appli& appli, session::Session session, std::string fichier,
                    fs::path destination, std::optional<std::string> empreinte,
                    activite::ChoixPose choix) {
    auto demande = activite::adresse_de_lecture(appli, std::move(session), std::move(fichier));
    auto adresse = co_await std::move(demande);
    // Without an address the function ends before the download is started, so `destination` has
    // not been handed to anything yet.
    if (!adresse) {
        co_return Echec(std::move(adresse.error()));
    }
    // The arguments are moved because nothing here uses them afterwards.
    auto descente = activite::telecharger_avec_reprise(
        appli, std::move(*adresse), std::move(destination), std::move(empreinte), std::move(choix));
    co_return co_await std::move(descente);
}

} // namespace velk::descente
