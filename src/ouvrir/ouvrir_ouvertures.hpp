#pragma once
// The list of projects being opened, and the wait of background deposits behind it.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velk::ouvrir {

// The projects being opened right now (an identifier may stand twice); never written to disk.
struct OuverturesEnCours {
    std::mutex verrou;
    std::vector<std::string> projets;
};
OuverturesEnCours& ouvertures_en_cours();
// Removes the first entry equal to `id`, the others keeping their order; nothing when absent.
void retirer_ouverture(std::string_view id);

// Holds the project in OuverturesEnCours until it goes away (`retirer_ouverture`).
class MarqueOuverture {
public:
    explicit MarqueOuverture(std::string projet);
    ~MarqueOuverture();
    MarqueOuverture(const MarqueOuverture&) = delete;
    MarqueOuverture& operator=(const MarqueOuverture&) = delete;

private:
    std::string projet_;
};
inline MarqueOuverture marquer_ouverture(std::string projet) {
    return MarqueOuverture(std::move(projet));
}

// On a worker of the background run time, waits while a project is being opened, looking once a
// second, at most 900 times; elsewhere returns at once.
boost::asio::awaitable<void> attendre_ouvertures();

} // namespace velk::ouvrir
