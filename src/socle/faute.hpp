#pragma once
// Programming faults and the protection of task and thread bodies.
//
// A broken internal assumption is thrown as a `Faute`, which remembers where it was raised. A task
// or thread body never lets it (or any other exception) end the process: the wrapper turns it
// into one "panique : file:line:col: message" line for the panic reporter and the body ends there.

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "socle/resultat.hpp"

namespace velk::socle {

class Faute : public std::logic_error {
public:
    explicit Faute(const std::string& message,
                   std::source_location lieu = std::source_location::current());
    const std::source_location& lieu() const noexcept { return lieu_; }

private:
    std::source_location lieu_;
};

// "file:line:col: message" for an escaped exception. A `Faute` names its own place; any other
// exception is placed at `lieu`, where the failed body was started.
std::string decrire_panique(std::exception_ptr erreur, const std::source_location& lieu);

// Hands "panique : " and the description to the panic reporter. Never throws.
void signaler_panique(std::exception_ptr erreur, const std::source_location& lieu) noexcept;

// Wraps a thread body so that an escaped exception is reported instead of ending the process.
template <class F>
auto corps_protege(F corps, std::source_location lieu = std::source_location::current()) {
    return [corps = std::move(corps), lieu]() mutable noexcept {
        try {
            corps();
        } catch (...) {
            signaler_panique(std::current_exception(), lieu);
        }
    };
}

// Starts a detached thread running the protected body. The operating system may refuse the
// thread: the caller gets the reason and decides what to log.
Resultat<void> lancer_fil(std::function<void()> corps,
                          std::source_location lieu = std::source_location::current());

// Makes std::terminate report a panic line before the process aborts (an exception escaping a
// noexcept function or an unprotected thread).
void installer_terminaison();

} // namespace velk::socle
