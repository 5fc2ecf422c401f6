#pragma once
// The work the mirror's two tasks hand out, as replaceable pieces: the program runs them with the
// real passes (`travaux_reels`); the loop's tests put scripted ones in their place.

#include <boost/asio/awaitable.hpp>

#include "miroir/boucle.hpp"
#include "miroir/nuage.hpp"
#include "socle/resultat.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::app {
class Appli;
}

namespace velk::miroir {

struct Travaux {
    std::function<boost::asio::awaitable<Resultat<void>>(app::Appli&, std::string org)> passe;
    // The download pass of the activity's followed folder.
    std::function<boost::asio::awaitable<Resultat<void>>(app::Appli&, std::string org,
                                                         std::string racine)>
        descendre;
    // The catch-up of every activity; the number of files it handed over.
    std::function<boost::asio::awaitable<std::uint64_t>(app::Appli&)> rattraper;
    std::function<boost::asio::awaitable<RenduAuNuage>(app::Appli&, std::uint64_t jours,
                                                       bool arret_au_plancher)>
        rendre_au_nuage;
    std::function<std::uint64_t()> place_libre;
};

Travaux travaux_reels();

// The loop's mark, owned: it clears `miroir_en_cours` when it goes, unless the loop handed it
// back first (before its catch-up, after which a new loop may already hold the mark).
class PriseMarque {
public:
    // Takes the mark when it is free; `tenue()` says whether it did.
    PriseMarque();
    ~PriseMarque();
    PriseMarque(PriseMarque&& autre) noexcept;
    PriseMarque& operator=(PriseMarque&&) = delete;
    PriseMarque(const PriseMarque&) = delete;
    PriseMarque& operator=(const PriseMarque&) = delete;

    bool tenue() const { return tenue_; }
    void rendre();

private:
    bool tenue_ = false;
};

// `lancer` with the given work; the replay it schedules uses the same work.
void lancer(app::Appli& appli, std::uint64_t delai, Travaux travaux);

// One run of the loop, with the mark its `lancer` took.
boost::asio::awaitable<void> boucle(app::Appli& appli, std::uint64_t delai, Travaux travaux,
                                    PriseMarque marque);

boost::asio::awaitable<void> boucle_rattrapage(app::Appli& appli, Travaux travaux);

} // namespace velk::miroir
