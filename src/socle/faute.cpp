/*
 * Turns an escaped exception into one line of text that carries a source place, and gives that
 * line to the panic reporter. Protected bodies and the terminate handler both end in
 * signaler_panique, which asks decrire_panique for the text; lancer_fil wraps its body that way
 * before starting a detached thread.
 */
#include "socle/faute.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "socle/panique.hpp"

namespace velk::socle {

namespace {

// Compilers give absolute paths; the journal shows the path inside the source tree.
std::string_view fichier_court(std::string_view chemin) {
    // The rightmost marker wins: in /w/src/p/tests/a.cpp, /src/ is at 2 and /tests/ at 8, so the
    // result is tests/a.cpp. A path with no marker comes back whole.
    std::size_t debut = std::string_view::npos;
    for (std::string_view racine : {"/src/", "/tests/", "/outils/", "/bancs/"}) {
        auto pos = chemin.rfind(racine);
        if (pos != std::string_view::npos && (debut == std::string_view::npos || pos > debut)) {
            debut = pos;
        }
    }
    return debut == std::string_view::npos ? chemin : chemin.substr(debut + 1);
}

std::string lieu_texte(const std::source_location& lieu) {
    return fmt::format("{}:{}:{}", fichier_court(lieu.file_name()), lieu.line(), lieu.column());
}

} // namespace

Faute::Faute(const std::string& message, std::source_location lieu)
    : std::logic_error(message), lieu_(lieu) {}

std::string decrire_panique(std::exception_ptr erreur, const std::source_location& lieu) {
    if (!erreur) {
        return fmt::format("{}: exception inconnue", lieu_texte(lieu));
    }
    try {
        // Rethrowing gives the type back to the catch clauses. Faute must come before
        // std::exception, its base, or its own place would be lost.
        std::rethrow_exception(erreur);
    } catch (const Faute& f) {
        return fmt::format("{}: {}", lieu_texte(f.lieu()), f.what());
    } catch (const std::exception& e) {
        return fmt::format("{}: {}", lieu_texte(lieu), e.what());
    } catch (...) {
        return fmt::format("{}: exception inconnue", lieu_texte(lieu));
    }
}

void signaler_panique(std::exception_ptr erreur, const std::source_location& lieu) noexcept {
    try {
        rapporter_panique("panique : " + decrire_panique(erreur, lieu));
    } catch (...) {
        // The reporter itself failed (out of memory, a broken journal): nothing more can be said.
    }
}

Resultat<void> lancer_fil(std::function<void()> corps, std::source_location lieu) {
    try {
        std::thread(corps_protege(std::move(corps), lieu)).detach();
        return {};
    } catch (const std::system_error& e) {
        return Echec(fmt::format("fil impossible à créer : {}", e.what()));
    }
}

void installer_terminaison() {
    std::set_terminate([] {
        static const std::source_location inconnu = std::source_location::current();
        // The pointer is null when terminate was called with no exception in flight;
        // decrire_panique then gives its fixed text.
        signaler_panique(std::current_exception(), inconnu);
        std::abort();
    });
}

} // namespace velk::socle
