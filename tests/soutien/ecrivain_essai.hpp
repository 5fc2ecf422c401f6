#pragma once
// Files as a writer leaves them: held open for writing by another process, or last written at a
// chosen time.

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace velk::soutien {

// Another process holding the file open for writing, until destroyed.
struct Ecrivain {
    explicit Ecrivain(const std::filesystem::path& chemin) {
        const std::string script = "exec 3>>\"$0\"; exec sleep 60";
        const char* arguments[] = {"/bin/sh", "-c", script.c_str(), chemin.c_str(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr,
                                const_cast<char* const*>(arguments), environ),
                  0);
    }
    ~Ecrivain() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    Ecrivain(const Ecrivain&) = delete;
    Ecrivain& operator=(const Ecrivain&) = delete;
    pid_t pid = 0;
};

// Sets the file's last write to `quand`, to the nanosecond.
inline void dater(const std::filesystem::path& f, std::chrono::system_clock::time_point quand) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(quand.time_since_epoch()).count();
    struct timespec temps[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), temps, 0), 0);
}

} // namespace velk::soutien
