// The plan of a project brought down, and the names of the copies that arrive beside a local
// file changed here or unknown to the registry.

#include "activites/descente_projet.hpp"

#include <ctime>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "etat/empreinte.hpp"
#include "service/dossier.hpp"

namespace velk::activite {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself without following it, so a symbolic link whose target is gone still
// occupies its name.
bool existe(const fs::path& chemin) {
    std::error_code e;
    return fs::exists(fs::symlink_status(chemin, e));
}

} // namespace

// Cuts the subfolder at each slash and passes every piece through nom_local before joining it.
// Empty pieces are skipped: "Mix//Voix/" gives Mix, then Voix. Without a subfolder the file sits
// directly in the project folder.
fs::path place_du_fichier(const fs::path& dossier_projet, const FichierSite& f) {
    fs::path place = dossier_projet;
    if (f.sous_dossier) {
        std::string_view reste = *f.sous_dossier;
        while (!reste.empty()) {
            const auto barre = reste.find('/');
            const auto nom = reste.substr(0, barre);
            if (!nom.empty()) {
                place /= dossier::nom_local(nom);
            }
            if (barre == std::string_view::npos) {
                break;
            }
            reste.remove_prefix(barre + 1);
        }
    }
    return place / dossier::nom_local(f.nom);
}

namespace {

// A negative version becomes 0; cast as it is, it would wrap to a huge number and pass for newer
// than the recorded one.
std::uint32_t version_de(const FichierSite& f) {
    return f.version < 0 ? 0 : static_cast<std::uint32_t>(f.version);
}

} // namespace

std::string json_bilan(const BilanDescente& bilan) {
    return fmt::format(R"({{"recus":{},"conflits":{},"sautes":{},"octets":{}}})", bilan.recus,
                       bilan.conflits, bilan.sautes, bilan.octets);
}

// Local time, or UTC when the conversion to local time fails, or empty text when both fail. It
// stops at the minute, as in "2024-03-05 14h07", so conflicts of one minute share a stamp and
// place_en_conflit must tell them apart.
std::string horodatage_conflit(std::chrono::system_clock::time_point instant) {
    const std::time_t t = std::chrono::system_clock::to_time_t(instant);
    std::tm date{};
    if (::localtime_r(&t, &date) == nullptr && ::gmtime_r(&t, &date) == nullptr) {
        return {};
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}h{:02}", date.tm_year + 1900, date.tm_mon + 1,
                       date.tm_mday, date.tm_hour, date.tm_min);
}

std::string horodatage_conflit() {
    return horodatage_conflit(std::chrono::system_clock::now());
}

// "Voix.wav" becomes "Voix (conflit, 2024-03-05 14h07).wav", then "Voix (conflit, 2024-03-05
// 14h07) (2).wav" if that name is taken on disk or by pris, which may be empty. The name is not
// reserved: the caller must record it.
fs::path place_en_conflit(const fs::path& place, std::string_view horodatage,
                          const std::function<bool(const fs::path&)>& pris) {
    const fs::path nom = place.filename();
    const std::string tige = nom.stem().string();
    const std::string extension = nom.extension().string();
    for (std::uint64_t n = 1;; ++n) {
        const std::string suffixe = n == 1 ? std::string() : fmt::format(" ({})", n);
        auto candidat = place.parent_path() /
                        fmt::format("{} (conflit, {}){}{}", tige, horodatage, suffixe, extension);
        if (!existe(candidat) && !(pris && pris(candidat))) {
            return candidat;
        }
    }
}

// Gives one entry per service file, in the same order: descendre_projet pairs plan and files by
// index. It reads the disk but writes nothing there.
std::vector<FichierADescendre> plan_descente(const fs::path& dossier_projet,
                                             const std::vector<FichierSite>& fichiers,
                                             const registre::Registre& copie,
                                             std::string_view horodatage) {
    std::set<fs::path> planifies;
    const auto pris = [&](const fs::path& p) { return planifies.contains(p); };
    std::vector<FichierADescendre> plan;
    plan.reserve(fichiers.size());
    for (const auto& f : fichiers) {
        const fs::path place = place_du_fichier(dossier_projet, f);
        const std::uint32_t version = version_de(f);
        fs::path chemin = place;
        GenreDescente genre = GenreDescente::a_sa_place;
        // The second test catches two service files that lead to one place before either is on
        // disk.
        if (existe(place) || planifies.contains(place)) {
            const auto fiche = copie.fichiers.find(registre::cle_de(place));
            bool conflit = fiche == copie.fichiers.end() || fiche->second.fichier != f.id;
            if (!conflit) {
                std::error_code e;
                const auto taille = fs::file_size(place, e);
                const auto lue = e ? std::nullopt : empreinte::calculer(place, taille);
                const bool plus_recente = version > fiche->second.version;
                if (lue) {
                    conflit = *lue != fiche->second.empreinte;
                    // With unchanged content, version 5 over a recorded 4 replaces the file, while
                    // 4 over 4 leaves it.
                    genre = plus_recente ? GenreDescente::a_sa_place : GenreDescente::deja_la;
                } else {
                    // Unreadable content cannot be shown unchanged, so a newer version goes beside
                    // it instead of replacing it.
                    conflit = plus_recente;
                    genre = GenreDescente::deja_la;
                }
            }
            if (conflit) {
                chemin = place_en_conflit(place, horodatage, pris);
                genre = GenreDescente::a_cote;
            }
        }
        // Files already there are recorded too; pris sees this set by reference, so later conflict
        // names avoid every path chosen so far.
        planifies.insert(chemin);
        plan.push_back(FichierADescendre{f.id, std::move(chemin), version, genre});
    }
    return plan;
}

} // namespace velk::activite
