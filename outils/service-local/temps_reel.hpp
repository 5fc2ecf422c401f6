#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

// The hosted database's realtime service, as far as the desktop program uses it: a TLS
// WebSocket on a port of its own (path /realtime/v1/websocket), the channel join with a
// subscription to the insertions into `notifications`, heartbeat replies and token renewals.
// New rows of `notifications` (by any road: REST, the control route, the site) are pushed to
// the joined channels whose token's user owns them.
namespace velk::service_local {

class Service;

class TempsReel {
public:
    TempsReel(Service& service, const std::filesystem::path& chaine,
              const std::filesystem::path& cle);
    ~TempsReel();
    TempsReel(const TempsReel&) = delete;
    TempsReel& operator=(const TempsReel&) = delete;

    // Listens on 127.0.0.1 (0: a free port) and gives the port, or -1.
    int demarrer(int port);
    void arreter();

    struct Etat;

private:
    std::shared_ptr<Etat> etat_;
};

// Inserts one notification for the user, created now; gives its row.
nlohmann::json inserer_notification(Service& service, const std::string& utilisateur,
                                    const std::string& titre, const std::string& corps,
                                    const std::string& type, const std::string& lien);

} // namespace velk::service_local
