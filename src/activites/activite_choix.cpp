// Choosing the folder an activity follows on this computer: the folder picker, and the checks
// that keep one folder to one activity and keep whole disks, the home folder and the folders
// other software synchronises out.

#include "activites/activite.hpp"

#include <system_error>

#include <fmt/format.h>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "noyau/appli.hpp"
#include "noyau/crochets_miroir.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/dialogue_dossier.hpp"

namespace velk::activite {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PAS_UN_DOSSIER = "Ce dossier n'existe pas, ou n'est pas un dossier.";
constexpr std::string_view TROP_LARGE =
    "Choisis le dossier des sons, pas le disque entier ni ton dossier personnel.";
constexpr std::string_view SYNCHRONISE =
    "Le Bureau et Documents sont synchronisés par iCloud : choisis un dossier hors d'iCloud, par "
    "exemple dans « VELK » de ton dossier personnel.";
constexpr std::string_view DEJA_SUIVI = "Ce dossier est déjà suivi par une autre activité. Un "
                                        "dossier n'appartient qu'à une seule activité.";
constexpr std::string_view L_UN_DANS_L_AUTRE =
    "Ce dossier et « {} », déjà suivi par une autre activité, sont l'un dans l'autre. Choisis-en "
    "deux séparés.";

bool est_racine(const fs::path& dossier) {
    const auto composants = chemins::composants(dossier);
    return composants.size() == 1 && composants.front() == "/";
}

// The first refusal of the folder, in the order the user should hear them; nothing when it
// may be followed. Entries already in the map are not checked against each other.
std::optional<std::string> refus(const fs::path& dossier, const std::optional<fs::path>& personnel,
                                 const std::map<std::string, std::string>& suivis,
                                 std::string_view org) {
    std::error_code erreur;
    if (!fs::is_directory(dossier, erreur)) {
        return std::string(PAS_UN_DOSSIER);
    }
    if (est_racine(dossier)) {
        return std::string(TROP_LARGE);
    }
    if (personnel) {
        if (chemins::meme_chemin(dossier, *personnel)) {
            return std::string(TROP_LARGE);
        }
        // The two names alone decide: no synchronisation service is looked for.
        if (chemins::commence_par(dossier, *personnel / "Desktop") ||
            chemins::commence_par(dossier, *personnel / "Documents")) {
            return std::string(SYNCHRONISE);
        }
    }
    for (const auto& [autre, sien] : suivis) {
        if (autre == org) {
            continue;
        }
        const fs::path chemin(sien);
        if (chemins::meme_chemin(dossier, chemin)) {
            return std::string(DEJA_SUIVI);
        }
        if (chemins::commence_par(dossier, chemin) || chemins::commence_par(chemin, dossier)) {
            return fmt::format(L_UN_DANS_L_AUTRE, chemins::texte_de(chemin));
        }
    }
    return std::nullopt;
}

} // namespace

Resultat<void> suivre_dossier(app::Appli& appli, std::string_view org, const fs::path& dossier,
                              const std::optional<fs::path>& personnel) {
    const std::string texte = chemins::texte_de(dossier);
    {
        // From the read to the write: a forgetting or another choice meanwhile would otherwise
        // be lost, or let two activities take nested folders.
        std::lock_guard verrou(verrou_dossiers_suivis(appli));
        auto suivis = lire_dossiers_suivis(appli);
        if (auto refuse = refus(dossier, personnel, suivis, org)) {
            return Echec(std::move(*refuse));
        }
        suivis.insert_or_assign(std::string(org), dossier.native());
        if (auto ecrit = ecrire_dossiers_suivis(appli, suivis); !ecrit) {
            return ecrit;
        }
    }
    journal::noter(appli, fmt::format("activité {} : dossier suivi « {} »", org, texte));
    if (appli.a_une_coquille()) {
        (void)appli.coquille().emettre(EVENEMENT_ACTIVITES, "{}");
    }
    // The folder is followed whatever becomes of its mirror.
    if (!main::ACTIVER_MIROIR(appli).appeler(org, dossier)) {
        journal::noter(appli, fmt::format("activité {} : miroir non lancé, le programme n'est pas "
                                          "prêt",
                                          org));
    }
    return {};
}

Resultat<void> suivre_dossier(app::Appli& appli, std::string_view org, const fs::path& dossier) {
    return suivre_dossier(appli, org, dossier, chemins::dossier_personnel());
}

std::optional<fs::path> choisir_dossier(app::Appli& appli) {
    // A dialog of the program already open comes forward; this request is then a cancelled one.
    const app::DialogueDossier dialogue(appli);
    if (!dialogue.pris()) {
        return std::nullopt;
    }
    return plateforme::attendre_dossier_local(appli.coquille(), std::string(TITRE_CHOIX_DOSSIER));
}

} // namespace velk::activite
