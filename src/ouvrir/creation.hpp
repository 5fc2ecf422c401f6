#pragma once
// A project just created on the site, made on this computer: its folder at its library place,
// one of the user's templates copied in as its session, its first versions uploaded, and the
// session opened in the music software.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace velk::app {
class Appli;
}

namespace velk::ouvrir {

// Why a creation stopped: the code and status the bridge answers with, and the user's sentence.
struct EchecCreation {
    std::string code;
    std::uint16_t statut = 500;
    std::string message;
    bool operator==(const EchecCreation&) const = default;
};

struct ReponseCreation {
    std::string projet;
    std::string dossier; // relative to the library root when under it, "/" between names
    std::string session; // the session file's name
    std::string logiciel;
    bool ouvert = true;
    bool operator==(const ReponseCreation&) const = default;
};

// {"dossier", "logiciel", "ouvert", "projet", "session"}, compact.
std::string json_creation(const ReponseCreation& reponse);

// Makes project `projet` here from a template of `logiciel` (a name or id; blank: the user's
// declared program, else the one most of the projects here use) named `modele` (blank: the
// first one). `titre` names the session file. Nothing is written on the disk before the
// template is found; what a later failure leaves stays (a new attempt takes an empty folder).
// Two creations of one project go one after the other until the first has linked its folder,
// which the second then finds ("deja_relie").
boost::asio::awaitable<std::expected<ReponseCreation, EchecCreation>>
creer_projet(app::Appli& appli, std::string projet, std::string titre, std::string logiciel,
             std::string modele);

} // namespace velk::ouvrir
