#include "plateforme/linux/module/charger_gtk.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

// Placed by the generated source that holds the module's bytes.
extern "C" const unsigned char velk_module_gtk_debut[];
extern "C" const unsigned char velk_module_gtk_fin[];

namespace velk::plateforme::module {

namespace {

using Fabrique = Coquille* (*)(ReglagesCoquille*, std::string*);

// The module's bytes go to an anonymous file, which the loader opens by its descriptor: the
// executable stays the program's one file.
Resultat<Fabrique> charger() {
    const int fd = ::memfd_create("velk-gtk", MFD_CLOEXEC);
    if (fd < 0) {
        return Echec(
            fmt::format("module du bureau : fichier anonyme refusé ({})", std::strerror(errno)));
    }
    const auto* octets = velk_module_gtk_debut;
    auto reste = static_cast<std::size_t>(velk_module_gtk_fin - velk_module_gtk_debut);
    while (reste > 0) {
        const auto ecrit = ::write(fd, octets, reste);
        if (ecrit < 0 && errno == EINTR) {
            continue;
        }
        if (ecrit <= 0) {
            const int e = errno;
            ::close(fd);
            return Echec(
                fmt::format("module du bureau : écriture impossible ({})", std::strerror(e)));
        }
        octets += ecrit;
        reste -= static_cast<std::size_t>(ecrit);
    }
    const auto chemin = fmt::format("/proc/self/fd/{}", fd);
    void* poignee = ::dlopen(chemin.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The loader keeps its own mapping of the file.
    ::close(fd);
    if (poignee == nullptr) {
        const char* erreur = ::dlerror();
        return Echec(fmt::format("module du bureau : {}", erreur != nullptr ? erreur : "?"));
    }
    // Never unloaded: the shell's code runs until the process ends.
    auto* fabrique = reinterpret_cast<Fabrique>(::dlsym(poignee, "velk_creer_coquille_gtk"));
    if (fabrique == nullptr) {
        return Echec(std::string("module du bureau : point d'entrée absent"));
    }
    return fabrique;
}

} // namespace

Resultat<std::unique_ptr<Coquille>> creer_coquille_gtk(ReglagesCoquille reglages) {
    static std::mutex verrou;
    static Resultat<Fabrique> fabrique = Echec(std::string());
    static bool charge = false;
    std::lock_guard v(verrou);
    if (!charge) {
        fabrique = charger();
        charge = true;
    }
    if (!fabrique) {
        return Echec(fabrique.error());
    }
    std::string erreur;
    std::unique_ptr<Coquille> coquille((*fabrique)(&reglages, &erreur));
    if (!erreur.empty()) {
        return Echec(erreur);
    }
    return coquille;
}

} // namespace velk::plateforme::module
