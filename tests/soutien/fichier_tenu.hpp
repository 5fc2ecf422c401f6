#pragma once
// A child process that holds one file open (a program working in a project) until it goes away.

#include <filesystem>

namespace velk::soutien {

class FichierTenu {
public:
    // Starts the child and returns once the system shows the file among its descriptors (fails
    // the test otherwise).
    explicit FichierTenu(const std::filesystem::path& chemin);
    ~FichierTenu();
    FichierTenu(const FichierTenu&) = delete;
    FichierTenu& operator=(const FichierTenu&) = delete;

    // Ends the child and waits for it.
    void lacher();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

} // namespace velk::soutien
