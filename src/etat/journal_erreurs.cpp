#include "etat/journal_erreurs.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "etat/disque.hpp"
#include "noyau/appli.hpp"

namespace velk::journal {

namespace fs = std::filesystem;

std::optional<fs::path> chemin_erreurs(app::Appli& appli) {
    const auto& dossier = appli.dossier_donnees();
    if (!dossier) {
        return std::nullopt;
    }
    return *dossier / "erreurs-a-envoyer.jsonl";
}

std::mutex& verrou_erreurs() {
    // Never destroyed: failure lines may still come while the program shuts down.
    static auto* v = new std::mutex;
    return *v;
}

std::vector<std::string> lire_file_erreurs(const fs::path& chemin) {
    std::vector<std::string> lignes;
    std::ifstream f(chemin, std::ios::binary);
    if (!f) {
        return lignes;
    }
    std::ostringstream tout;
    tout << f.rdbuf();
    if (f.bad()) {
        return lignes;
    }
    const std::string texte = std::move(tout).str();
    std::string_view reste = texte;
    while (!reste.empty()) {
        const auto fin = reste.find('\n');
        std::string_view ligne = reste.substr(0, fin);
        if (fin != std::string_view::npos && ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        lignes.emplace_back(ligne);
        if (fin == std::string_view::npos) {
            break;
        }
        reste.remove_prefix(fin + 1);
    }
    return lignes;
}

std::expected<void, std::error_code> ecrire_file_erreurs(const fs::path& chemin,
                                                         const std::vector<std::string>& lignes) {
    std::string texte;
    for (const auto& ligne : lignes) {
        texte += ligne;
        texte += '\n';
    }
    // Atomic, so that a crash in the middle never leaves a truncated queue.
    return disque::ecrire_atomique(chemin, texte);
}

void mettre_erreur_en_file(app::Appli& appli, std::string_view ligne) {
    try {
        const auto chemin = chemin_erreurs(appli);
        if (!chemin) {
            return;
        }
        // Names from the disk may not be valid UTF-8; the line must still be queued.
        const std::string objet = nlohmann::json{{"ligne", std::string(ligne)}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);

        std::expected<void, std::error_code> ecrit;
        {
            std::lock_guard verrou(verrou_erreurs());
            auto lignes = lire_file_erreurs(*chemin);
            lignes.push_back(objet);
            if (lignes.size() > LIMITE_ERREURS) {
                lignes.erase(lignes.begin(), lignes.begin() + static_cast<std::ptrdiff_t>(
                                                                  lignes.size() - LIMITE_ERREURS));
            }
            ecrit = ecrire_file_erreurs(*chemin, lignes);
        }
        // Outside the queue's lock: the journal's line about it comes back here to be queued,
        // and is then said no more.
        disque::suivre_ecriture(appli, "journal", *chemin, ecrit);
    } catch (...) {
        // Sound: only memory can run out here; the line is still in the journal, and a line
        // about this failure would only come back here to fail again.
    }
}

} // namespace velk::journal
