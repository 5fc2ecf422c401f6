#pragma once
// A run of the real velk-bureau with its own environment: every folder it may write is under
// `racine`, its standard streams go to one file there.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "soutien/chemins_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::soutien {

class Programme {
public:
    // `nom` names the output file, so that several runs can share one `racine` (and so one
    // runtime folder, as two launches of one user do). `avec_affichage` passes the display and
    // the session bus on; without it the program sees no display at all. `environnement` adds
    // "NAME=value" entries (the service's address and authority, say). `executable` runs
    // another program of the build in place of velk-bureau.
    Programme(const std::filesystem::path& racine, std::vector<std::string> arguments,
              const std::string& nom = "programme", bool avec_affichage = false,
              const std::vector<std::string>& environnement = {}, const char* executable = nullptr)
        : sortie_(racine / (nom + ".sortie")) {
        if (executable == nullptr) {
            executable = VELK_EXECUTABLE;
        }
        std::filesystem::create_directories(racine / "execution");
        std::filesystem::permissions(racine / "execution", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        std::vector<std::string> env = {
            "HOME=" + (racine / "maison").string(),
            "XDG_RUNTIME_DIR=" + (racine / "execution").string(),
            "XDG_DATA_HOME=" + (racine / "donnees").string(),
            "XDG_CONFIG_HOME=" + (racine / "configuration").string(),
            "XDG_CACHE_HOME=" + (racine / "cache").string(),
        };
        std::vector<const char*> gardes = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
        if (avec_affichage) {
            gardes.insert(gardes.end(), {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"});
        }
        for (const char* garde : gardes) {
            if (const char* v = std::getenv(garde)) {
                env.push_back(std::string(garde) + "=" + v);
            }
        }
        env.insert(env.end(), environnement.begin(), environnement.end());
        arguments.insert(arguments.begin(), executable);
        std::vector<char*> argv;
        for (auto& a : arguments) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, sortie_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid_, executable, &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Programme() {
        if (pid_ > 0 && !code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Programme(const Programme&) = delete;
    Programme& operator=(const Programme&) = delete;

    bool lance() const { return pid_ > 0; }
    // True once it has ended (its exit code is then kept; 128 + the signal after a signal).
    bool fini() {
        if (code_ || pid_ <= 0) {
            return true;
        }
        int statut = 0;
        if (::waitpid(pid_, &statut, WNOHANG) == pid_) {
            code_ = WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
            return true;
        }
        return false;
    }
    // The exit code once it ended within `limite` (nothing while it runs).
    std::optional<int> attendre(std::chrono::milliseconds limite) {
        const auto echeance = std::chrono::steady_clock::now() + limite;
        while (!fini() && std::chrono::steady_clock::now() < echeance) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return code_;
    }
    // True once its output holds `texte`, before `limite` and before it ends.
    bool attendre_texte(const std::string& texte, std::chrono::milliseconds limite) {
        const auto echeance = std::chrono::steady_clock::now() + limite;
        while (sortie().find(texte) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= echeance || fini()) {
                return sortie().find(texte) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    void signaler(int numero) const {
        if (pid_ > 0) {
            ::kill(pid_, numero);
        }
    }
    void terminer() const { signaler(SIGTERM); }
    std::string sortie() const { return DossierTemporaire::lire(sortie_); }

private:
    std::filesystem::path sortie_;
    pid_t pid_ = -1;
    std::optional<int> code_;
};

} // namespace velk::soutien
