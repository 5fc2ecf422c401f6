/*
 * `poser` records a variable's value before first changing it, and the destructor replays that
 * record.
 */
#pragma once
// Sets environment variables for one test and puts them back after.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace velk::soutien {

class Environnement {
public:
    Environnement() = default;
    Environnement(const Environnement&) = delete;
    Environnement& operator=(const Environnement&) = delete;

    // Nothing for `valeur` removes the variable.
    void poser(const char* nom, const char* valeur) {
        // Only the first call for a name saves: after setting "a" then "b", the value from before
        // "a" is restored.
        if (!anciens_.contains(nom)) {
            const char* v = std::getenv(nom);
            anciens_[nom] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        if (valeur) {
            setenv(nom, valeur, 1);
        } else {
            unsetenv(nom);
        }
    }
    ~Environnement() {
        for (const auto& [nom, v] : anciens_) {
            if (v) {
                setenv(nom.c_str(), v->c_str(), 1);
            } else {
                unsetenv(nom.c_str());
            }
        }
    }

private:
    // An empty optional means the variable was unset, which differs from being set to an empty
    // string.
    std::map<std::string, std::optional<std::string>> anciens_;
};

} // namespace velk::soutien
