// A state file that cannot be written: said once in the journal until it can be again.

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"

namespace velk::disque {

namespace fs = std::filesystem;

namespace {

std::string cle_de(const fs::path& chemin) {
    std::error_code ec;
    const fs::path absolu = fs::absolute(chemin, ec);
    return (ec ? chemin : absolu).lexically_normal().string();
}

struct EnEchec {
    std::mutex verrou;
    std::set<std::string, std::less<>> chemins;
};

EnEchec& en_echec() {
    // Never destroyed: state files may still be written while the program shuts down.
    static auto* valeur = new EnEchec;
    return *valeur;
}

} // namespace

bool suivre_ecriture(app::Appli& appli, std::string_view domaine, const fs::path& chemin,
                     const std::expected<void, std::error_code>& issue) {
    auto& etat = en_echec();
    std::string cle = cle_de(chemin);
    {
        std::lock_guard verrou(etat.verrou);
        if (issue) {
            etat.chemins.erase(cle);
            return false;
        }
        // Marked before the line is written: the line itself goes to the error-report queue,
        // whose own failed write must then stay silent.
        if (!etat.chemins.insert(std::move(cle)).second) {
            return false;
        }
    }
    journal::noter(appli, fmt::format("{} : écriture de « {} » impossible : {}", domaine,
                                      chemins::texte_de(chemin), issue.error().message()));
    return true;
}

bool suivre_ecriture(app::Appli& appli, std::string_view domaine, const fs::path& chemin,
                     std::error_code erreur) {
    return suivre_ecriture(appli, domaine, chemin,
                           erreur ? std::expected<void, std::error_code>(std::unexpected(erreur))
                                  : std::expected<void, std::error_code>());
}

bool ecrire_suivi(app::Appli& appli, std::string_view domaine, const fs::path& cible,
                  std::string_view octets) {
    const auto issue = ecrire_atomique(cible, octets);
    suivre_ecriture(appli, domaine, cible, issue);
    return issue.has_value();
}

} // namespace velk::disque
