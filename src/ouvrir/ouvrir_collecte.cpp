/*
 * Two independent filters that keep the order of their input: one turns environment variables into
 * candidate folders, the other keeps the session records whose path is in a given set.
 */
#include "ouvrir/ouvrir_collecte.hpp"

#include <cstdlib>

namespace velk::ouvrir {

std::vector<std::filesystem::path> collecter_chaines(const std::vector<std::string>& noms) {
    std::vector<std::filesystem::path> dossiers;
    for (const auto& nom : noms) {
        const char* valeur = std::getenv(nom.c_str());
        // An empty value would join into a relative "Programs", searched in the current folder.
        if (valeur == nullptr || *valeur == '\0') {
            continue;
        }
        const std::filesystem::path dossier(valeur);
        // The "Programs" subfolder goes in first, so a search in list order tries it before its
        // parent; neither is checked for existence.
        dossiers.push_back(dossier / "Programs");
        dossiers.push_back(dossier);
    }
    return dossiers;
}

std::vector<SessionNumerotee> collecter_sessions(const std::vector<SessionNumerotee>& sessions,
                                                 const std::set<std::filesystem::path>& chemins) {
    std::vector<SessionNumerotee> gardees;
    for (const auto& session : sessions) {
        // Paths are compared as written, without asking the disk: two spellings of one file do not
        // match.
        if (chemins.contains(session.first)) {
            gardees.push_back(session);
        }
    }
    return gardees;
}

} // namespace velk::ouvrir
