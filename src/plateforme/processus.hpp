#pragma once
// Processes: the running ones, running a command with a time limit, the program's own executable
// and its restart.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velk::plateforme {

struct Processus {
    int pid = 0;
    std::string nom;                    // the short command name the system keeps (15 bytes)
    std::vector<std::string> arguments; // its argument list; empty when unreadable
};

// The processes of this computer that can be seen.
std::vector<Processus> lister_processus();

// The names of the running processes as the music-software checks read them, one per process;
// nothing when the processes cannot be listed. On Linux they cannot: the program whose process
// these checks look for has no Linux build, so it never runs here.
std::optional<std::vector<std::string>> noms_de_processus();

// The files that the other processes of this computer hold open, each path once, in no
// particular order: what their descriptors name, read once per call. This process's own
// descriptors are never among them; pipes, sockets, devices, deleted files and processes that
// cannot be looked into (another user's) give nothing. Empty when nothing can be read.
std::vector<std::filesystem::path> fichiers_ouverts_ailleurs();

// Whether a process with this id runs on this computer (one this program may not signal counts).
// Ids are reused: a live id may belong to another program by now.
bool processus_vivant(int pid);

struct Commande {
    // The program: a path, or a bare name looked up in PATH. Never given to a shell.
    std::string programme;
    std::vector<std::string> arguments; // without the program itself
    std::chrono::milliseconds limite{std::chrono::seconds(60)};
    std::optional<std::filesystem::path> dossier; // working folder; nothing: this process's
    std::size_t taille_max = 16 * 1024 * 1024;    // per stream; more is dropped
};

struct SortieCommande {
    // The exit status; nothing when the process ended by a signal (see `signal`).
    std::optional<int> code;
    int signal = 0;
    bool delai_depasse = false; // the limit was reached: the process was killed
    std::string sortie;         // standard output, bytes as written
    std::string erreurs;        // standard error
};

// Runs a command with no input and waits for it, at most `limite`; past the limit the process
// and everything it started in its process group are killed. Fails only when it cannot start.
std::expected<SortieCommande, std::error_code> executer_commande(const Commande& commande);

// Starts a program with its arguments (argv form, no shell) and does not wait for it: it runs in
// its own session and outlives this process. Gives its process id.
std::expected<int, std::error_code> lancer_programme(const std::string& programme,
                                                     const std::vector<std::string>& arguments);

// The path of the running program's executable.
std::optional<std::filesystem::path> chemin_executable();

// Replaces this process with a new run of the program with `arguments` (the program path
// first). Returns only when that fails. Release the single-instance lock first.
std::error_code relancer_programme(const std::vector<std::string>& arguments);

// Calls `quitter` (from a thread of its own) when the process is asked to end (on Linux SIGTERM,
// SIGINT or SIGHUP: the end of the user's session, a plain kill); a second such request ends the
// process at once. Installed once per process.
void surveiller_signaux_de_fin(std::function<void()> quitter);

} // namespace velk::plateforme
