// Undoing the tidying's gestures, newest first, never over anything.

#include "suivi/rangement_passe.hpp"

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "socle/fichiers_plateforme.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace velk::rangement {

namespace {

// Looks at the entry itself: a link whose target is gone still counts as present. A path whose
// status cannot be read counts as absent.
bool existe_sans_suivre(const fs::path& chemin) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(chemin, ec));
}

bool dossier_present(const fs::path& chemin) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(chemin, ec));
}

// The lines are views into `texte`, which must outlive them. A final line without a line break is
// kept, and a line break at the end adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lignes_de(std::string_view texte) {
    std::vector<std::string_view> lignes;
    while (!texte.empty()) {
        const auto fin = texte.find('\n');
        auto ligne = texte.substr(0, fin);
        if (ligne.ends_with('\r')) {
            ligne.remove_suffix(1);
        }
        lignes.push_back(ligne);
        if (fin == std::string_view::npos) {
            break;
        }
        texte.remove_prefix(fin + 1);
    }
    return lignes;
}

// One gesture undone, or false when it cannot be without overwriting or losing anything.
bool defaire(app::Appli& appli, const nlohmann::json& geste) {
    if (const auto corbeille = geste.find("corbeille");
        corbeille != geste.end() && corbeille->is_string()) {
        const fs::path dossier(chemins::octets_fideles(corbeille->get_ref<const std::string&>()));
        std::error_code ec;
        fs::create_directories(dossier, ec);
        // Only a folder that stands again counts: a failed re-creation undid nothing.
        return dossier_present(dossier);
    }
    const auto de = geste.find("de");
    const auto vers = geste.find("vers");
    if (de == geste.end() || vers == geste.end() || !de->is_string() || !vers->is_string()) {
        return false;
    }
    const fs::path origine(chemins::octets_fideles(de->get_ref<const std::string&>()));
    const fs::path place(chemins::octets_fideles(vers->get_ref<const std::string&>()));
    // The moved folder must still be where the tidying put it, and its old place must be free; a
    // broken link there takes the place too.
    if (!existe_sans_suivre(place) || existe_sans_suivre(origine)) {
        return false;
    }
    std::error_code ec;
    if (origine.has_parent_path()) {
        fs::create_directories(origine.parent_path(), ec);
    }
    // The rename itself refuses to replace, which covers something that appears at the old place
    // after the check above.
    if (!plateforme::renommer_sans_remplacer(place, origine)) {
        return false;
    }
    // Only after the rename: earlier, a failure would leave the records pointing where nothing
    // stands.
    registre::deplacer(appli, place, origine);
    miroir::renommer_faits(appli, place, origine);
    return true;
}

} // namespace

Resultat<std::uint64_t> annuler(app::Appli& appli) {
    const auto chemin = chemin_annuler(appli);
    if (!chemin) {
        return Echec(std::string("données introuvables"));
    }
    const auto lu = disque::lire_fichier(*chemin);
    if (lu.issue != disque::Lecture::Issue::lu) {
        return Echec(std::string("Rien à annuler."));
    }
    const auto lignes = lignes_de(lu.octets);
    std::uint64_t defaits = 0;
    // After moves A to B then B to C, going backwards gives C to B, then B to A. Forwards, the
    // first line would find nothing at B and be refused.
    for (auto it = lignes.rbegin(); it != lignes.rend(); ++it) {
        // A broken line parses to a discarded value instead of throwing; it is not an object, so
        // it is skipped.
        const auto geste = nlohmann::json::parse(*it, nullptr, false);
        if (geste.is_object() && defaire(appli, geste)) {
            ++defaits;
        }
    }
    std::error_code ec;
    // The journal is set aside even when some gestures were refused, so once it is renamed a later
    // call does not try them again.
    fs::rename(*chemin, chemin->parent_path() / "annule.jsonl", ec);
    if (ec) {
        journal::noter(appli, fmt::format("rangement : « {} » pas renommé ({})",
                                          chemins::texte_de(*chemin), ec.message()));
    }
    journal::noter(appli, fmt::format("rangement annulé : {} gestes défaits", defaits));
    return defaits;
}

} // namespace velk::rangement
