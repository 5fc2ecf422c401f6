// The folders whose upload state the report is to count again.

#include "envois/etat_montee.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace velk::etat_montee {

namespace {

struct Marques {
    std::mutex verrou;
    std::vector<std::pair<std::filesystem::path, std::string>> marques;
    std::set<std::pair<std::string, std::string>> vues; // (path text, project) of `marques`
};

Marques& MARQUES() {
    // Never destroyed: an upload may still end while the process ends.
    static auto* marques = new Marques;
    return *marques;
}

} // namespace

void recompter(std::filesystem::path chemin, std::string projet) {
    auto& m = MARQUES();
    std::lock_guard verrou(m.verrou);
    if (m.vues.emplace(chemin.native(), projet).second) {
        m.marques.emplace_back(std::move(chemin), std::move(projet));
    }
}

std::vector<std::pair<std::filesystem::path, std::string>> prendre_a_recompter() {
    auto& m = MARQUES();
    std::lock_guard verrou(m.verrou);
    m.vues.clear();
    return std::exchange(m.marques, {});
}

} // namespace velk::etat_montee
