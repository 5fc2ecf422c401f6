/*
 * Turns the JSON records of a drop folder into items, and answers questions about those items and
 * the trees they form. lire_poses reads each record through lire_pose and gives it an identifier
 * made from the record's file name; interne::contenu goes back from that identifier to the path of
 * the content lying beside the record. nature_pose and sets_des_poses then walk down from one item
 * through Enfants, which lists children under their parent's identifier. Parents are plain text
 * taken from the records and may form a loop, so both walks remember the identifiers already
 * visited.
 */
#include "envois/depose.hpp"

#include "envois/depose_interne.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/json.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

namespace velk::depose {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREFIXE_NOUVEAU = "n:";
constexpr std::string_view PREFIXE_EXISTANT = "r:";
// Splits the names inside an "r:" identifier. A name that held this byte itself would be read as
// two components.
constexpr char SEPARATEUR = '\x1f';
constexpr std::string_view EXTENSION_POSE = ".json";

bool est_session(std::string_view nom) {
    const fs::path chemin(nom);
    return logiciels::est_extension_de_session(chemin) && !logiciels::nom_a_ignorer(chemin);
}

// Null when nothing is filed under this identifier. The pointer leads into the map, so it lasts
// only as long as the map stays unchanged.
const std::vector<PoseLue>* enfants_de(const Enfants& enfants, std::string_view identifiant) {
    const auto it = enfants.find(identifiant);
    return it == enfants.end() ? nullptr : &it->second;
}

// Refuses names that would act as a path instead of a single component. An empty name is not
// refused here; contenu tests for that case itself.
bool nom_refuse(std::string_view nom) {
    return nom == "." || nom == ".." || nom.find('/') != std::string_view::npos ||
           nom.find('\0') != std::string_view::npos;
}

} // namespace

namespace interne {

// Works on the text alone, without touching the disk: the returned path may lead to nothing. Items
// without the "n:" prefix have no content in the drop folder and give nothing.
std::optional<fs::path> contenu(const fs::path& dossier, const PoseLue& pose) {
    const std::string_view id = pose.identifiant;
    if (!id.starts_with(PREFIXE_NOUVEAU)) {
        return std::nullopt;
    }
    const std::string_view tige = id.substr(PREFIXE_NOUVEAU.size());
    // The stem names a file of the drop folder; a caller's record must not reach beyond it.
    if (tige.empty() || nom_refuse(tige)) {
        return std::nullopt;
    }
    // The refusal of "/" matters for this join: an absolute right-hand side would replace the
    // folder instead of being added to it.
    return dossier / fs::path(tige);
}

// The status is read without following links, so a link is turned away even when it leads to a
// regular file. A missing file has another type as well and gives nothing.
std::optional<fs::path> contenu_regulier(const fs::path& dossier, const PoseLue& pose) {
    auto chemin = contenu(dossier, pose);
    std::error_code ec;
    if (!chemin || fs::symlink_status(*chemin, ec).type() != fs::file_type::regular) {
        return std::nullopt;
    }
    return chemin;
}

} // namespace interne

// All three fields are required, and the first failure is handed back with its own error, so a
// caller never receives a half-filled item.
Resultat<Pose> lire_pose(std::string_view texte) {
    auto valeur = json::lire_strict(texte);
    if (!valeur) {
        return Echec(std::move(valeur.error()));
    }
    auto e = json::Enregistrement::lire(*valeur, "Pose", {"parent", "nom", "dossier"});
    if (!e) {
        return Echec(std::move(e.error()));
    }
    Pose pose;
    for (const std::string_view champ : {"parent", "nom"}) {
        auto v = e->requis(champ);
        if (!v) {
            return Echec(std::move(v.error()));
        }
        auto t = json::lire_texte(**v);
        if (!t) {
            return Echec(std::move(t.error()));
        }
        (champ == "parent" ? pose.parent : pose.nom) = std::move(*t);
    }
    auto v = e->requis("dossier");
    if (!v) {
        return Echec(std::move(v.error()));
    }
    auto b = json::lire_booleen(**v);
    if (!b) {
        return Echec(std::move(b.error()));
    }
    pose.dossier = *b;
    return pose;
}

// A folder that cannot be opened gives an empty result, and a record that cannot be read or parsed
// is skipped, so one bad record does not hide the others.
PosesLues lire_poses(const fs::path& dossier) {
    PosesLues lues;
    std::error_code ec;
    fs::directory_iterator it(dossier, ec);
    if (ec) {
        return lues;
    }
    for (const fs::directory_iterator fin; it != fin; it.increment(ec)) {
        // A listing that fails midway does not throw; the items gathered so far are kept.
        if (ec) {
            break;
        }
        const std::string nom = it->path().filename().string();
        // ".json" alone would name the drop folder itself as its content.
        if (!nom.ends_with(EXTENSION_POSE) || nom == FICHIER_REMIS || nom == EXTENSION_POSE) {
            continue;
        }
        // Only regular files: opening a pipe placed there would block the drop pass.
        std::error_code ec_type;
        if (!it->is_regular_file(ec_type)) {
            continue;
        }
        const auto lecture = disque::lire_fichier(it->path());
        if (lecture.issue != disque::Lecture::Issue::lu) {
            continue;
        }
        auto pose = lire_pose(lecture.octets);
        const auto date = chemins::date_modification(it->path());
        if (!pose || !date) {
            continue;
        }
        std::string identifiant(PREFIXE_NOUVEAU);
        // The record "Kick.wav.json" has 13 characters; without the last 5 it gives "n:Kick.wav",
        // which contenu resolves to the file "Kick.wav" in the same folder.
        identifiant.append(nom, 0, nom.size() - EXTENSION_POSE.size());
        // Date and item are stored under the same key and only once both are known, so an item in
        // the result has its date.
        lues.dates[identifiant] = date->modifie;
        lues.poses[identifiant] =
            PoseLue{identifiant, std::move(pose->parent), std::move(pose->nom), pose->dossier};
    }
    return lues;
}

// The root gives an empty list, which differs from no value, the answer for an unusable
// identifier. "r:A", the separator and "B" give {"A", "B"}; one refused name rejects the whole
// identifier.
std::optional<std::vector<std::string>> composants_d_identifiant(std::string_view identifiant) {
    if (identifiant == RACINE_DEPOSE) {
        return std::vector<std::string>{};
    }
    if (!identifiant.starts_with(PREFIXE_EXISTANT)) {
        return std::nullopt;
    }
    std::vector<std::string> noms;
    std::string_view reste = identifiant.substr(PREFIXE_EXISTANT.size());
    for (;;) {
        const std::size_t coupure = reste.find(SEPARATEUR);
        const std::string_view nom = reste.substr(0, coupure);
        if (nom_refuse(nom)) {
            return std::nullopt;
        }
        noms.emplace_back(nom);
        if (coupure == std::string_view::npos) {
            break;
        }
        reste.remove_prefix(coupure + 1);
    }
    return noms;
}

// A file is judged by its name alone. A folder with a set directly inside is a project whatever
// lies deeper, which is why the direct children are checked before the walk starts.
NaturePose nature_pose(const PoseLue& pose, const Enfants& enfants) {
    if (!pose.dossier) {
        if (est_session(pose.nom)) {
            return NaturePose::Projet;
        }
        return chemins::est_audio_nom(pose.nom) ? NaturePose::Son : NaturePose::Autre;
    }
    const auto* directs = enfants_de(enfants, pose.identifiant);
    if (directs == nullptr || directs->empty()) {
        return NaturePose::Dossier;
    }
    for (const auto& enfant : *directs) {
        if (est_session(enfant.nom)) {
            return NaturePose::Projet;
        }
    }
    // Sets inside working folders (Backup, Samples...) belong to the project around them; a set
    // in any other sub-folder makes the dropped folder a folder of projects.
    struct AVisiter {
        const PoseLue* pose;
        // Inherited downwards: once a folder on the way is a working folder, everything below it
        // counts as inside one.
        bool dans_travail;
    };
    std::vector<AVisiter> pile;
    std::set<std::string_view> vus{pose.identifiant};
    const auto empiler_sous_dossiers = [&](const std::vector<PoseLue>& liste, bool marque) {
        for (const auto& enfant : liste) {
            if (enfant.dossier) {
                pile.push_back(
                    {&enfant, marque || logiciels::est_dossier_de_travail(fs::path(enfant.nom))});
            }
        }
    };
    empiler_sous_dossiers(*directs, false);
    bool set_trouve = false;
    while (!pile.empty()) {
        const AVisiter courant = pile.back();
        pile.pop_back();
        // A parent chain that loops back is walked once.
        if (!vus.insert(courant.pose->identifiant).second) {
            continue;
        }
        const auto* liste = enfants_de(enfants, courant.pose->identifiant);
        if (liste == nullptr) {
            continue;
        }
        for (const auto& enfant : *liste) {
            if (est_session(enfant.nom)) {
                if (!courant.dans_travail) {
                    // One set outside the working folders settles the answer, whatever was found
                    // before.
                    return NaturePose::Dossier;
                }
                // Not final yet: a folder still on the stack may hold a set outside the working
                // folders. The break only ends the search among these children.
                set_trouve = true;
                break;
            }
        }
        empiler_sous_dossiers(*liste, courant.dans_travail);
    }
    // With a single set lying in "Backup", the folder is a Projet; with no set at all, it is a
    // Dossier.
    return set_trouve ? NaturePose::Projet : NaturePose::Dossier;
}

namespace {

// Depth-first: the item itself, then its children. The set of visited identifiers is what ends the
// recursion when parents loop.
void ajouter_sets(const fs::path& dossier, const PoseLue& pose, const Enfants& enfants,
                  std::set<std::string_view>& vus,
                  std::vector<std::pair<fs::path, std::uint64_t>>& sets) {
    if (!vus.insert(pose.identifiant).second) {
        return;
    }
    if (!pose.dossier && texte::minuscules(pose.nom).ends_with(".als")) {
        if (const auto chemin = interne::contenu_regulier(dossier, pose)) {
            std::error_code ec;
            // A file that vanishes after the check above is left out instead of throwing.
            const auto taille = fs::file_size(*chemin, ec);
            if (!ec) {
                sets.emplace_back(*chemin, taille);
            }
        }
    }
    if (const auto* liste = enfants_de(enfants, pose.identifiant)) {
        for (const auto& enfant : *liste) {
            ajouter_sets(dossier, enfant, enfants, vus, sets);
        }
    }
}

} // namespace

// Each path comes with its size, which set_deja_connu needs for the fingerprint and for comparing
// with the registered files.
std::vector<std::pair<fs::path, std::uint64_t>>
sets_des_poses(const fs::path& dossier, const PoseLue& pose, const Enfants& enfants) {
    std::vector<std::pair<fs::path, std::uint64_t>> sets;
    std::set<std::string_view> vus;
    ajouter_sets(dossier, pose, enfants, vus, sets);
    return sets;
}

std::vector<std::string> sans_dossier_d_etat(std::vector<std::string> composants, bool studio) {
    // In a studio, one component stands before the state folder: {"X", "En cours", "EP"} becomes
    // {"X", "EP"}. Elsewhere the state folder comes first: {"En cours", "EP"} becomes {"EP"}. A
    // state name at another rank is kept.
    const std::size_t rang = studio ? 1 : 0;
    if (composants.size() > rang &&
        (composants[rang] == "En cours" || composants[rang] == "Sortis")) {
        composants.erase(composants.begin() + static_cast<std::ptrdiff_t>(rang));
    }
    return composants;
}

} // namespace velk::depose
