#pragma once
// The folder watcher: the thread "velk-veille" keeps the system's watch on every watched folder,
// notes the audio files that appear or change in them in `recents`, and runs the intake of
// watched files (importation::traiter_recents) at most every 1.5 s.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "plateforme/veilleur.hpp"
#include "socle/horloge.hpp"

namespace velk::app {
class Appli;
}

namespace velk::veille {

// Events are gathered this long in each round; the intake runs at most once per period,
// measured from the start of one call to the start of the next.
inline constexpr auto FENETRE_EVENEMENTS = std::chrono::milliseconds(300);
inline constexpr auto PERIODE_PRISE = std::chrono::milliseconds(1500);

// The rounds of the watcher over one system watcher and its queue. The thread repeats `tour`;
// tests run rounds one at a time on hand-moved time.
class Guet {
public:
    using Prise = std::function<void(app::Appli&)>;
    // `prise` is the intake: the thread gives importation::traiter_recents, so that the rounds
    // alone link without the intake and what it calls (hashing, the upload queue).
    Guet(app::Appli& appli, std::unique_ptr<plateforme::Veilleur> veilleur,
         std::shared_ptr<plateforme::FileVeille> file, Prise prise);
    // Stops the system watcher.
    ~Guet();
    Guet(const Guet&) = delete;
    Guet& operator=(const Guet&) = delete;

    // One round: the watched set follows the list, then events are read for 300 ms, then the
    // intake runs when it is due.
    void tour();
    // The folder texts under watch now.
    std::set<std::string> actifs() const { return actifs_; }

private:
    void suivre_la_liste();
    void lire_evenements();
    void traiter_erreur(const plateforme::ErreurVeille& erreur);

    app::Appli& appli_;
    std::unique_ptr<plateforme::Veilleur> veilleur_;
    std::shared_ptr<plateforme::FileVeille> file_;
    Prise prise_;
    std::set<std::string> actifs_;
    // The last reason said for a folder that cannot be watched: said again only when it changes.
    std::map<std::string, std::string> en_attente_;
    socle::horloge::Instant prochaine_prise_;
};

// The thread's body: makes the system's watcher on `file` ("veille impossible : {}" and an end
// when it cannot), then runs rounds until `arret` is asked.
void guetter(app::Appli& appli, std::shared_ptr<plateforme::FileVeille> file,
             std::stop_token arret);

} // namespace velk::veille
