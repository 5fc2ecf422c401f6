#include "etat/journal_erreurs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/journal.hpp"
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

std::optional<std::vector<std::string>> lire_file_erreurs(const fs::path& chemin) {
    std::vector<std::string> lignes;
    const auto lecture = disque::lire_fichier(chemin);
    if (lecture.issue == disque::Lecture::Issue::absent) {
        return lignes;
    }
    if (lecture.issue == disque::Lecture::Issue::illisible) {
        return std::nullopt;
    }
    std::string_view reste = lecture.octets;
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

namespace {

constexpr int NOMS_DE_COTE = 20;

// Moves a queue that cannot be read to the first free name of "<name>.illisible",
// "<name>.illisible.2" ... ".20", so that nothing is written over it; its new name, or the
// reason it stays.
std::expected<fs::path, std::string> mettre_de_cote(const fs::path& chemin) {
    for (int rang = 1; rang <= NOMS_DE_COTE; ++rang) {
        fs::path cote = chemin;
        cote += rang == 1 ? std::string(".illisible") : ".illisible." + std::to_string(rang);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(cote, ec))) {
            continue;
        }
        fs::rename(chemin, cote, ec);
        if (ec) {
            return std::unexpected(ec.message());
        }
        return cote;
    }
    return std::unexpected(std::string("toutes les places de côté sont prises"));
}

std::string texte_de_cote(const fs::path& chemin, const fs::path& cote) {
    return fmt::format("disque : « {} » illisible, mis de côté sous « {} »",
                       chemin.filename().string(), cote.filename().string());
}

} // namespace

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
        std::optional<std::expected<fs::path, std::string>> de_cote;
        {
            std::lock_guard verrou(verrou_erreurs());
            auto lignes = lire_file_erreurs(*chemin);
            if (!lignes) {
                // A queue that is there but does not read is never written over: it goes aside
                // and a new one starts, or it stays as it is and this line is not queued.
                de_cote = mettre_de_cote(*chemin);
                if (*de_cote) {
                    // The line about it starts the new queue, put there now: through the
                    // journal it would come back here.
                    lignes.emplace();
                    lignes->push_back(
                        nlohmann::json{
                            {"ligne", horodatage() + " " + texte_de_cote(*chemin, **de_cote)}}
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                }
            }
            if (lignes) {
                lignes->push_back(objet);
                if (lignes->size() > LIMITE_ERREURS) {
                    lignes->erase(lignes->begin(),
                                  lignes->begin() +
                                      static_cast<std::ptrdiff_t>(lignes->size() - LIMITE_ERREURS));
                }
                ecrit = ecrire_file_erreurs(*chemin, *lignes);
            }
        }
        const std::string nom = chemin->filename().string();
        if (de_cote && *de_cote) {
            noter_hors_file(appli, texte_de_cote(*chemin, **de_cote));
        } else if (de_cote) {
            // Not queued: it would come back here to the same unreadable file.
            noter_hors_file(appli, fmt::format("disque : « {} » illisible, laissé tel quel : {}",
                                               nom, de_cote->error()));
            return;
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
