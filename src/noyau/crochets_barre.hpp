#pragma once
// The slots through which the rest of the program changes what the tray icon and its menu show.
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

namespace velk::app {
class Appli;
}

namespace velk::main {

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

} // namespace velk::main
