#pragma once
// The tray's status line: the texts of the tray's status entries and icon, the upload rate they
// publish, and the low-disk notice. The codes of the reasons why the mirror stopped or paused are
// in alertes/barre_raisons.hpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "alertes/barre_raisons.hpp"
#include "socle/horloge.hpp"

namespace velk::app {
class Appli;
}

namespace velk::barre {

inline constexpr std::uint64_t PLANCHER_DISQUE = 15'000'000'000;
inline constexpr std::chrono::seconds PERIODE{5};
inline constexpr std::chrono::seconds INTERVALLE_NOTICE{43'200};

// What one cycle reads.
struct MiroirLu {
    bool actif = false;
    std::optional<std::string> arrete;
    std::uint64_t fichiers_total = 0;
    std::uint64_t fichiers_faits = 0;
};
struct EnvoiLu {
    enum class Genre { en_attente, en_echec, autre };
    Genre genre = Genre::autre;
    std::uint64_t taille = 0;
    std::uint64_t envoye = 0;
};
struct StudioLu {
    bool actif = false;
    std::uint64_t octets_montes = 0;
};
struct Instantane {
    std::uint64_t libre = 0;
    bool suspendu = false;
    std::vector<MiroirLu> miroirs; // in their order
    std::optional<StudioLu> studio;
    std::vector<EnvoiLu> envois;
    std::optional<std::string> ligne_maj;
};

// The three texts handed to the tray.
struct Textes {
    std::string rendus;
    std::string synchro;
    std::optional<std::string> titre;
    bool operator==(const Textes&) const = default;
};

// What the task keeps from one cycle to the next.
struct EtatBarre {
    Textes derniers;
    double debit = 0;
    bool precedent_connu = false;
    std::uint64_t precedent = 0;
    std::optional<socle::horloge::Instant> derniere_notice;
    std::int32_t en_attente = 0;
};

// What one cycle gives to do.
struct Sortie {
    std::optional<Textes> a_poser;                             // only when one text changed
    std::optional<std::pair<std::string, std::string>> notice; // title, body
    std::optional<std::string> ligne_journal;
    std::uint64_t debit = 0; // bytes per second, to publish
};

// The text pieces, each a pure function.
std::string go_une_decimale(std::uint64_t octets); // "1,2"
std::string taille_restante(std::uint64_t octets); // "2 ko", "12 Mo", "1,2 Go"
std::optional<std::string> temps_restant(std::uint64_t octets, double debit);
std::string ligne_synchro(const Instantane& instantane);
// The rate with saturation: negative or NaN gives 0, above the 64-bit range its largest value.
std::uint64_t debit_publie(double debit);

// One cycle over what was read, at the monotonic instant `maintenant`.
Sortie cycle(EtatBarre& etat, const Instantane& instantane, socle::horloge::Instant maintenant);

// Where the task writes: the tray's status texts and the system notification. Each is skipped
// while its receiver is not installed.
struct Receveurs {
    std::function<void(const Textes&)> textes;
    std::function<void(const std::string& titre, const std::string& corps)> notification;
};

// The reading of one cycle from the program's state.
Instantane lire_instantane(app::Appli& appli);

// The tray status task: one cycle at once, then one every 5 s; never ends.
boost::asio::awaitable<void> rafraichir(app::Appli& appli, Receveurs receveurs);

} // namespace velk::barre
