#pragma once
// The program's entry: the assembly of the application over the desktop shell, the second
// launch, and how the run ends (exit code, restart).
//
// The entry takes the platform it runs on as a set of functions (`Plateforme`): the program's
// library cannot reach the platform implementations itself, and tests give their own.
// src/app/entree_plateforme.hpp builds the real one.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/options.hpp"
#include "noyau/appli.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/lancement.hpp"
#include "socle/resultat.hpp"

namespace velk::main {

// Exit code of a start that failed.
inline constexpr int CODE_ECHEC_DEMARRAGE = 101;

// The single-instance lock of the running copy, as the entry point holds it.
struct InstanceTenue {
    // Later launches, delivered on the listener's own thread.
    std::function<void(std::function<void(plateforme::Lancement)>)> ecouter;
    // Stops listening and releases the lock (before the program runs itself again).
    std::function<void()> liberer;
};

struct Plateforme {
    // Takes the single-instance lock (this is the first copy), or hands `lancement` to the copy
    // that holds it (nothing: this process should end now with code 0).
    std::function<Resultat<std::optional<InstanceTenue>>(const plateforme::Lancement& lancement)>
        prendre_instance;
    // Builds the desktop shell of this launch.
    std::function<Resultat<std::unique_ptr<plateforme::Coquille>>(plateforme::ReglagesCoquille)>
        creer_coquille;
    // Said in the journal once the application exists (the shell chosen in place of another).
    std::optional<std::string> note_coquille;
    // Declares the program as the handler of its deep-link scheme. Empty: nothing declared.
    std::function<Resultat<void>()> declarer_liens;
    // The data folder; nothing: the platform's own for the program's identifier.
    std::optional<std::filesystem::path> dossier_donnees;
    // Replaces the process with a new run of the program; returns only on failure.
    std::function<std::error_code(const std::vector<std::string>& arguments)> relancer;
    // Asks `quitter` to run when the system asks the program to end (a signal). Empty: none.
    std::function<void(std::function<void()> quitter)> surveiller_fin;
    // Where the start failures are written. Empty: standard error.
    std::function<void(std::string_view ligne)> erreurs;
    // The set-up hook. Empty: main::preparer.
    std::function<Resultat<void>(app::Appli&)> preparer;
};

// Runs the program with this launch's full argument list (the program path first) and gives
// the exit code: 0 for a second launch that handed over and for "quitter"; 101 when the start
// failed, with "VELK n'a pas pu démarrer" and the cause written to the error stream. With
// --rendus the renders window opens once the set-up hook has returned.
//
// Once the shell runs, the shell and the application are kept until the process ends: tasks and
// threads still hold them while the process goes down, so the caller ends the process with the
// code without running the destructors of process-wide values.
int executer(const std::vector<std::string>& arguments, Plateforme plateforme,
             app::Reglages reglages = app::Reglages::depuis_construction());

// In the running copy, on the shell's loop: a later launch of the program (its argument list,
// the program path first, and its working folder). A list of exactly two entries whose second is
// a deep link announces that link. The files it names (relative ones from its working folder)
// are deposited as a first launch's are, and an argument that names no readable file is said in
// the journal and in a notification. --panneau opens the panel, --rendus the renders window;
// otherwise the main window comes to the front.
void sur_seconde_instance(app::Appli& appli, const plateforme::Lancement& lancement);

} // namespace velk::main
