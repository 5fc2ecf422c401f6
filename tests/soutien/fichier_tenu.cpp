/*
 * Keeps a file open from another process: the constructor spawns a shell child, then waits until
 * /proc lists the file among the child's descriptors. The destructor goes through lacher, which
 * kills and reaps that child. pid_ links the two, and a value above zero means a child is still to
 * be ended.
 */
#include "soutien/fichier_tenu.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "soutien/attendre.hpp"

extern char** environ;

namespace velk::soutien {

namespace fs = std::filesystem;

namespace {

// The links under /proc hold resolved paths, so `chemin` must be canonical to match. An unreadable
// directory or link counts as not held.
bool tient(int pid, const fs::path& chemin) {
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), fin;
         !ec && it != fin; it.increment(ec)) {
        std::error_code e;
        if (fs::read_symlink(it->path(), e) == chemin) {
            return true;
        }
    }
    return false;
}

} // namespace

FichierTenu::FichierTenu(const fs::path& chemin) {
    // The shell opens the file on descriptor 3 and becomes the sleep, which keeps it.
    std::string programme = "/bin/sh";
    std::string option = "-c";
    // `nom` fills $0, which makes the file $1; passed as an argument, its spaces or quotes are not
    // parsed as script.
    std::string script = "exec 3<\"$1\"; exec sleep 3600";
    std::string nom = "tenir";
    std::string fichier = chemin.string();
    char* arguments[] = {programme.data(), option.data(),  script.data(),
                         nom.data(),       fichier.data(), nullptr};
    // Nothing else of this process goes with it: the child holds that one file only.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int lance = posix_spawn(&pid, programme.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (lance != 0) {
        ADD_FAILURE() << "le processus qui tient « " << fichier << " » n'a pas démarré";
        return;
    }
    pid_ = pid;
    const fs::path canonique = fs::weakly_canonical(chemin);
    EXPECT_TRUE(attendre_que([&] { return tient(pid_, canonique); }))
        << "« " << fichier << " » n'est pas tenu ouvert";
}

FichierTenu::~FichierTenu() {
    lacher();
}

void FichierTenu::lacher() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int statut = 0;
    while (::waitpid(pid_, &statut, 0) < 0 && errno == EINTR) {
    }
    // Makes a second call, such as the destructor's, do nothing.
    pid_ = -1;
}

} // namespace velk::soutien
