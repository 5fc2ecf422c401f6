#pragma once
// One running copy per user session. The first copy holds a lock and listens on a local socket;
// a later launch hands its argument list and working folder to it and ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "plateforme/lancement.hpp"
#include "socle/resultat.hpp"

namespace velk::plateforme {

struct ReglagesInstance {
    std::string identifiant;
    // The folder of the lock and the socket. Nothing: $XDG_RUNTIME_DIR/<identifiant>, else a
    // private folder /tmp/<identifiant>-<uid> (mode 0700, owned by the user).
    std::optional<std::filesystem::path> dossier;
    // How long a later launch keeps trying to reach a copy that holds the lock but does not
    // listen yet (it is starting) before giving up.
    std::chrono::milliseconds attente{5000};
};

class InstanceUnique {
public:
    // This launch was handed to the running copy: the process should end with code 0 now.
    struct Transmise {};
    using Issue = std::variant<std::unique_ptr<InstanceUnique>, Transmise>;

    // Takes the lock (this is the first copy) or hands `lancement` to the copy that holds it.
    // A socket left behind by a copy that is gone is replaced. Fails when neither can be done.
    static Resultat<Issue> prendre(const ReglagesInstance& reglages, const Lancement& lancement);

    ~InstanceUnique();
    InstanceUnique(const InstanceUnique&) = delete;
    InstanceUnique& operator=(const InstanceUnique&) = delete;

    // Later launches, delivered on the listener's thread. Those that arrived before the call
    // are delivered first, in order.
    void ecouter(std::function<void(Lancement)> rappel);
    // Stops listening, removes the socket and releases the lock (before a restart). Also done by
    // the destructor; the lock never survives an exec either.
    void liberer();
    const std::filesystem::path& dossier() const;

    struct Interne;
    explicit InstanceUnique(std::unique_ptr<Interne> interne);

private:
    std::unique_ptr<Interne> interne_;
};

} // namespace velk::plateforme
