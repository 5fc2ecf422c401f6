// The entry point of the shell's module, which the executable looks up once it has loaded it.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "plateforme/linux/gtk/coquille_gtk.hpp"

extern "C" __attribute__((visibility("default"))) velk::plateforme::Coquille*
velk_creer_coquille_gtk(velk::plateforme::ReglagesCoquille* reglages,
                        std::string* erreur) noexcept {
    try {
        return velk::plateforme::gtk::creer_coquille(std::move(*reglages)).release();
    } catch (const std::exception& e) {
        *erreur = e.what();
        if (erreur->empty()) {
            *erreur = "exception";
        }
    } catch (...) {
        *erreur = "exception";
    }
    return nullptr;
}
