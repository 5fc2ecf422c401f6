#pragma once
// The tray icon and its menu, the three slots through which the rest of the program changes what
// they show, and the handlers of menu choices and icon clicks.
//
// Background code never holds the menu: it calls a slot, which carries the change to the shell
// (the shell does it on its loop and waits there). A slot is filled once, at the tray step of the
// set-up hook; a call made while it is empty does nothing. Never call a slot while holding a lock
// the loop thread may want.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socle/resultat.hpp"

namespace velk::app {
class Appli;
}
namespace velk::plateforme {
struct EntreeMenu;
struct EvenementIcone;
struct ReglagesFenetre;
} // namespace velk::plateforme

namespace velk::main {

inline constexpr std::string_view ID_BARRE = "velk";
inline constexpr std::string_view INFOBULLE_BARRE = "VELK";

inline constexpr std::string_view TEXTE_SUSPENDRE = "Suspendre les envois";
inline constexpr std::string_view TEXTE_REPRENDRE = "Reprendre les envois";
inline constexpr std::string_view TEXTE_MAJ = "Rechercher les mises à jour…";

inline constexpr std::string_view PAGE_PANNEAU = "index.html";
// The renders page of the window "rendus".
inline constexpr std::string_view PAGE_RENDUS = "rendus.html";

// A slot filled at most once. Reading it takes no lock: the callable is published through an
// atomic pointer and never changes or goes away before the slot does.
template <class... A> class Crochet {
public:
    using Fonction = std::function<void(A...)>;

    Crochet() = default;
    Crochet(const Crochet&) = delete;
    Crochet& operator=(const Crochet&) = delete;
    ~Crochet() { delete fonction_.load(); }

    // False, and the first callable kept, when the slot is already filled (or `f` is empty).
    bool remplir(Fonction f) {
        if (!f) {
            return false;
        }
        auto nouvelle = std::make_unique<Fonction>(std::move(f));
        Fonction* attendue = nullptr;
        if (!fonction_.compare_exchange_strong(attendue, nouvelle.get(),
                                               std::memory_order_acq_rel)) {
            return false;
        }
        (void)nouvelle.release();
        return true;
    }
    bool rempli() const { return fonction_.load(std::memory_order_acquire) != nullptr; }
    // False when the slot is still empty and nothing was called.
    bool appeler(A... a) const {
        const Fonction* f = fonction_.load(std::memory_order_acquire);
        if (f == nullptr) {
            return false;
        }
        (*f)(a...);
        return true;
    }

private:
    std::atomic<Fonction*> fonction_{nullptr};
};

// Status lines and tooltip: renders line, sync line, optional title.
struct LignesBarre
    : Crochet<const std::string&, const std::string&, const std::optional<std::string>&> {};
// Label of the pause item: whether uploads are suspended now.
struct TextePause : Crochet<bool> {};
// Check mark of the automatic-renders item.
struct CocheRendus : Crochet<bool> {};
// A system notification of the tray status task: title, body.
struct PoserNotification : Crochet<const std::string&, const std::string&> {};

// The slots of this application.
LignesBarre& LIGNES_BARRE(app::Appli& appli);
TextePause& TEXTE_PAUSE(app::Appli& appli);
CocheRendus& COCHE_RENDUS(app::Appli& appli);
PoserNotification& POSER_NOTIFICATION(app::Appli& appli);

// The menu's fourteen entries in their order, those taken out of the menu hidden but kept.
std::vector<plateforme::EntreeMenu> entrees_barre(bool suspendu, bool feu_vert);
std::string_view texte_pause(bool suspendu);

// The tray step of the set-up hook: the menu, the update entry registered for the update check,
// the three slots, then the icon. The first failure ends it (slots not yet filled stay empty).
Resultat<void> construire_barre(app::Appli& appli);

// The status texts: both lines into their entries, then, when the icon is there, its title and
// its tooltip (the sync line, or "VELK" when it is empty). Failures leave the previous values.
void appliquer_lignes(app::Appli& appli, const std::string& ligne_rendus,
                      const std::string& ligne_synchro, const std::optional<std::string>& titre);

// A menu choice, by the chosen entry's id; an unknown id does nothing. Runs on the loop and
// waits for nothing: long work is started elsewhere.
void sur_menu(app::Appli& appli, const std::string& id);
// A mouse event on the icon: the release of a left click brings the main window forward.
void sur_icone(app::Appli& appli, const plateforme::EvenementIcone& evenement);

// The state window "envois": brought forward when open, else created.
plateforme::ReglagesFenetre reglages_fenetre_envois();
void ouvrir_etat_envois(app::Appli& appli);

// The renders window "rendus" (opened by --rendus only; the tray's renders entries stay inert):
// brought forward when open, else created.
plateforme::ReglagesFenetre reglages_fenetre_rendus();
void ouvrir_rendus(app::Appli& appli);

} // namespace velk::main
