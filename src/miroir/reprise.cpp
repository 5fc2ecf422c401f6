// The mirror's traces that outlive a killed pass.

#include "miroir/reprise.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "bibliotheque/racine.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/journaux.hpp"
#include "miroir/lignes_jsonl.hpp"
#include "miroir/sous_dossier.hpp"
#include "noyau/appli.hpp"
#include "plateforme/processus.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;

namespace {

// Keeps two traces of a mirror pass in the data folder, a line-by-line log of created projects and
// a mark that exists while a pass runs, and clears dead state temporaries. noter_creation appends
// to the log, projets_crees_ici folds it into a map for one activity, and relier_crees_ici
// compares that map with the live projects and the registry before linking. The log and the mark
// share chemin_donnees, and when it gives no path these functions do nothing. A wrong or absent
// JSON field comes back from this helper as nullopt, so a damaged line is skipped instead of
// throwing.
std::optional<std::string> texte_de(const nlohmann::json& ligne, const char* cle) {
    const auto v = ligne.find(cle);
    if (v == ligne.end() || !v->is_string()) {
        return std::nullopt;
    }
    return v->get<std::string>();
}

// The writer's process id in a state temporary's name ("miroir-a.json.1234" gives 1234).
std::optional<int> pid_du_temporaire(std::string_view nom) {
    if (!nom.starts_with("miroir")) {
        return std::nullopt;
    }
    const auto point = nom.rfind('.');
    if (point == std::string_view::npos || point + 1 == nom.size()) {
        return std::nullopt;
    }
    const std::string_view base = nom.substr(0, point);
    if (base != "miroir.json" && !(base.starts_with("miroir-") && base.ends_with(".json"))) {
        return std::nullopt;
    }
    const std::string_view chiffres = nom.substr(point + 1);
    int pid = 0;
    const auto [fin, erreur] =
        std::from_chars(chiffres.data(), chiffres.data() + chiffres.size(), pid);
    // from_chars stops at the first character that is not a digit, so "12x" parses as 12 but
    // leaves `fin` short of the end and is refused. A number too big for an int sets `erreur`.
    if (erreur != std::errc() || fin != chiffres.data() + chiffres.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

} // namespace

void noter_creation(app::Appli& appli, std::string_view org, std::string_view dossier,
                    std::string_view projet) {
    const auto chemin = chemin_donnees(appli, FICHIER_CREATIONS);
    if (!chemin || dossier.empty()) {
        return;
    }
    nlohmann::ordered_json ligne;
    // The folder's key: bytes that are not UTF-8 kept by their escapes, undone on reading.
    ligne["chemin"] = chemins::texte_fidele(dossier);
    ligne["org"] = org;
    ligne["projet"] = projet;
    ligne["quand"] = maintenant_texte();
    // Without this line a pass killed before the registry's next write would leave the folder
    // unlinked; the failure is said once, and the registry's own write still links it.
    const auto issue = ajouter_ligne(
        *chemin,
        ligne.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    disque::suivre_ecriture(appli, "miroir", *chemin, issue);
}

std::unordered_map<std::string, std::string> projets_crees_ici(app::Appli& appli,
                                                               std::string_view org) {
    std::unordered_map<std::string, std::string> projets;
    const auto chemin = chemin_donnees(appli, FICHIER_CREATIONS);
    if (!chemin) {
        return projets;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return projets;
    }
    for (const auto texte : lignes_lisibles(lecture.octets)) {
        // Parsing without exceptions turns a broken line into a discarded value, which is not an
        // object and is passed over like a line with no "org" or another activity's.
        const auto ligne = nlohmann::json::parse(texte, nullptr, false);
        if (!ligne.is_object() || texte_de(ligne, "org") != org) {
            continue;
        }
        auto dossier = texte_de(ligne, "chemin");
        auto projet = texte_de(ligne, "projet");
        if (dossier && projet && !dossier->empty()) {
            // Lines are appended, so a later one for the same folder must overwrite the earlier: a
            // folder logged with project A, then B, gives B.
            projets.insert_or_assign(chemins::octets_fideles(*dossier), std::move(*projet));
        }
    }
    return projets;
}

// Starts from the log, then drops each folder whose project is no longer live, that lies outside
// `racine`, that already has a live link or that is gone from the disk. What remains is linked,
// noted in the journal and given its integration record.
std::size_t relier_crees_ici(app::Appli& appli, std::string_view org, const fs::path& racine,
                             const std::vector<service::ProjetDuSite>& vivants) {
    const auto crees = projets_crees_ici(appli, org);
    if (crees.empty()) {
        return 0;
    }
    // These views point into the strings of `vivants`, which must stay unchanged while the set is
    // in use.
    std::unordered_set<std::string_view> ids;
    for (const auto& p : vivants) {
        ids.insert(p.id);
    }
    const auto registre = registre::lire(appli);
    const std::string base = registre::cle_de(racine);
    std::size_t relies = 0;
    for (const auto& [dossier, projet] : crees) {
        if (!ids.contains(projet) || !est_dans(dossier, std::string_view(base))) {
            continue;
        }
        // A link to any live project wins over the log, even if it names another project. Only an
        // absent link, or one to a project no longer in `vivants`, is replaced.
        if (const auto lien = registre->projets.find(dossier);
            lien != registre->projets.end() && ids.contains(lien->second)) {
            continue;
        }
        std::error_code erreur;
        if (!fs::is_directory(fs::path(dossier), erreur)) {
            continue;
        }
        registre::lier_dossier(appli, fs::path(dossier), projet);
        journal::noter(appli, fmt::format("miroir : « {} » relié de nouveau au projet {} créé ici "
                                          "par une passe interrompue",
                                          chemins::texte_de(fs::path(dossier)), projet));
        // The pass may have ended before the creation's integration record: made as it makes it.
        bibliotheque::inscrire_integration(appli, projet, fs::path(dossier));
        ++relies;
    }
    return relies;
}

// `nom_` is kept as an own string because the destructor rebuilds the path from it after `org` may
// have gone. `appli` is held by reference and must outlive the object.
PasseEnCours::PasseEnCours(app::Appli& appli, std::string_view org)
    : appli_(appli), nom_(fmt::format("miroir-{}.en-cours", org)) {
    const auto chemin = chemin_donnees(appli_, nom_);
    if (!chemin) {
        return;
    }
    std::error_code erreur;
    // Must be tested before the write below, or the pass would find its own mark and report an
    // interruption each time.
    if (fs::exists(*chemin, erreur)) {
        journal::noter(appli_, PASSE_INTERROMPUE);
    }
    // Only its presence says something: a plain write, not flushed to the disk at every pass.
    if (const auto ecrit = disque::ecrire_en_place(*chemin, maintenant_texte()); !ecrit) {
        journal::noter(appli_, fmt::format("miroir : « {} » non écrit ({})", chemin->string(),
                                           ecrit.error().message()));
    }
}

// Runs on a normal end and when an exception unwinds the pass, but not when the process is killed;
// that difference is what makes a leftover mark meaningful.
PasseEnCours::~PasseEnCours() {
    const auto chemin = chemin_donnees(appli_, nom_);
    if (!chemin) {
        return;
    }
    std::error_code erreur;
    fs::remove(*chemin, erreur);
    if (erreur) {
        journal::noter(appli_, fmt::format("miroir : « {} » non retiré ({})", chemin->string(),
                                           erreur.message()));
    }
}

void retirer_temporaires(app::Appli& appli) {
    const auto& dossier = appli.dossier_donnees();
    if (!dossier) {
        return;
    }
    // Paths are gathered first and removed after the walk, since the standard leaves open what a
    // directory iterator shows of entries deleted meanwhile. A failed removal is noted and the
    // others still go on.
    std::vector<fs::path> morts;
    std::error_code erreur;
    fs::directory_iterator liste(*dossier, erreur);
    for (auto it = liste; !erreur && it != fs::directory_iterator(); it.increment(erreur)) {
        const auto pid = pid_du_temporaire(it->path().filename().string());
        if (pid && !plateforme::processus_vivant(*pid)) {
            morts.push_back(it->path());
        }
    }
    for (const auto& chemin : morts) {
        std::error_code retrait;
        fs::remove(chemin, retrait);
        if (retrait) {
            journal::noter(appli, fmt::format("miroir : « {} » non retiré ({})", chemin.string(),
                                              retrait.message()));
        }
    }
}

} // namespace velk::miroir
