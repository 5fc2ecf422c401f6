// The program itself: `velk-bureau` starts on the desktop shell, which needs a display, and on
// the headless shell under --sans-fenetre; a termination request ends it through its exit path.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "soutien/dossier_temporaire.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program in folders of its own, its standard streams in one file.
class Programme {
public:
    Programme(const fs::path& racine, std::vector<std::string> arguments, bool avec_affichage)
        : sortie_(racine / "sortie.txt") {
        fs::create_directories(racine / "execution");
        fs::permissions(racine / "execution", fs::perms::owner_all);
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
        arguments.insert(arguments.begin(), VELK_EXECUTABLE);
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
        if (posix_spawn(&pid_, VELK_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()) != 0) {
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

    // The exit code once it ended before `limite` (nothing while it runs).
    std::optional<int> attendre(std::chrono::milliseconds limite) {
        const auto echeance = std::chrono::steady_clock::now() + limite;
        while (!code_ && pid_ > 0) {
            int statut = 0;
            if (::waitpid(pid_, &statut, WNOHANG) == pid_) {
                code_ = WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
            } else if (std::chrono::steady_clock::now() >= echeance) {
                break;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return code_;
    }
    // True once its output holds `texte`, before `limite`.
    bool attendre_texte(const std::string& texte, std::chrono::milliseconds limite) {
        const auto echeance = std::chrono::steady_clock::now() + limite;
        while (sortie().find(texte) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= echeance || attendre(0ms)) {
                return sortie().find(texte) != std::string::npos;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    void terminer() const { ::kill(pid_, SIGTERM); }
    std::string sortie() const { return soutien::DossierTemporaire::lire(sortie_); }

private:
    fs::path sortie_;
    pid_t pid_ = -1;
    std::optional<int> code_;
};

TEST(Programme, DemarreSurLeBureauOuSansFenetre) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    struct Cas {
        const char* nom;
        std::vector<std::string> arguments;
        bool affichage;
    };
    // Without a display the desktop shell cannot open: only a headless start survives it.
    const Cas cas[] = {{"bureau", {}, true}, {"sans-fenetre", {"--sans-fenetre"}, false}};
    for (const auto& c : cas) {
        soutien::DossierTemporaire dossier;
        Programme p(dossier.chemin(), c.arguments, c.affichage);
        ASSERT_TRUE(p.attendre_texte("VELK 1.6.12 démarre", 60s)) << c.nom << "\n" << p.sortie();
        EXPECT_EQ(p.sortie().find("n'a pas de bureau graphique"), std::string::npos) << c.nom;
        p.terminer();
        EXPECT_EQ(p.attendre(60s), std::optional<int>(0)) << c.nom << "\n" << p.sortie();
    }
}

TEST(Programme, SansAffichageLeBureauNePeutPasDemarrer) {
    soutien::DossierTemporaire dossier;
    Programme p(dossier.chemin(), {}, false);
    EXPECT_EQ(p.attendre(60s), std::optional<int>(101)) << p.sortie();
    EXPECT_NE(p.sortie().find("VELK n'a pas pu démarrer"), std::string::npos) << p.sortie();
}

} // namespace
} // namespace velk
