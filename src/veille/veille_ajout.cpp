// Adding a watched folder, the file filter of the watched folders, and loading veilles.json.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/texte.hpp"
#include "miroir/noms_ignores.hpp"
#include "noyau/appli.hpp"
#include "rendus/rendu.hpp"
#include "socle/parcours.hpp"
#include "veille/veille.hpp"

namespace velk::veille {

namespace fs = std::filesystem;

namespace {

// Two failures end here: the field is missing, or it holds something other than text. On success
// `v` holds a pointer into the parsed JSON, hence the double dereference.
Resultat<std::string> texte_requis(const json::Enregistrement& e, std::string_view champ) {
    auto v = e.requis(champ);
    if (!v) {
        return Echec(std::move(v.error()));
    }
    return json::lire_texte(**v);
}

// Both lists of veilles.json, gathered apart from the shared state so that `charger` replaces that
// state only once the whole file has been read.
struct Contenu {
    std::vector<Veille> veilles;
    std::vector<std::string> vus;
};

// All or nothing: the first bad entry, in either list, fails the whole reading. `charger` then
// marks the file as unreadable instead of keeping a shortened list, which the next save would
// write over the full one.
Resultat<Contenu> lire_contenu(std::string_view texte) {
    // Leading white space is skipped; a blank file is damaged, not empty.
    const auto debut = texte.find_first_not_of(" \t\r\n");
    if (debut == std::string_view::npos) {
        return Echec("fichier vide");
    }
    auto valeur = json::lire_strict(texte.substr(debut));
    if (!valeur) {
        return Echec(std::move(valeur.error()));
    }
    auto e = json::Enregistrement::lire(*valeur, "Etat", {"veilles", "vus"});
    if (!e) {
        return Echec(std::move(e.error()));
    }
    Contenu contenu;
    auto veilles = e->requis("veilles");
    if (!veilles) {
        return Echec(std::move(veilles.error()));
    }
    if (!(*veilles)->is_array()) {
        return Echec(json::type_invalide(**veilles, "a sequence"));
    }
    for (const auto& v : **veilles) {
        auto lue = lire_veille(v);
        if (!lue) {
            return Echec(std::move(lue.error()));
        }
        contenu.veilles.push_back(std::move(*lue));
    }
    auto vus = e->requis("vus");
    if (!vus) {
        return Echec(std::move(vus.error()));
    }
    if (!(*vus)->is_array()) {
        return Echec(json::type_invalide(**vus, "a sequence"));
    }
    for (const auto& v : **vus) {
        auto t = json::lire_texte(v);
        if (!t) {
            return Echec(std::move(t.error()));
        }
        // Undoes the `texte_fidele` that `enregistrer` applied, so the key matches a native path
        // byte for byte again.
        contenu.vus.push_back(chemins::octets_fideles(*t));
    }
    return contenu;
}

} // namespace

// Reads one entry of "veilles". The four texts are required and the first one that fails gives the
// error; only "pour_import" may be absent.
Resultat<Veille> lire_veille(const nlohmann::json& valeur) {
    auto e = json::Enregistrement::lire(valeur, "Veille",
                                        {"id", "dossier", "projet", "projet_titre", "pour_import"});
    if (!e) {
        return Echec(std::move(e.error()));
    }
    Veille v;
    // Each field name is paired with the member it fills, so one loop body serves the four texts.
    for (auto [champ, cible] :
         {std::pair{"id", &v.id}, std::pair{"dossier", &v.dossier}, std::pair{"projet", &v.projet},
          std::pair{"projet_titre", &v.projet_titre}}) {
        auto t = texte_requis(*e, champ);
        if (!t) {
            return Echec(std::move(t.error()));
        }
        *cible = std::move(*t);
    }
    // The folder keeps its bytes that are not UTF-8 by the escapes of `chemins::texte_fidele`.
    v.dossier = chemins::octets_fideles(v.dossier);
    // An absent field leaves the member's default, but a present one that is not a boolean fails
    // the entry.
    if (const auto* import = e->champ("pour_import"); import != nullptr) {
        auto b = json::lire_booleen(*import);
        if (!b) {
            return Echec(std::move(b.error()));
        }
        v.pour_import = *b;
    }
    return v;
}

// Fills the `Veilles` state from disk. With no data folder or no file yet, the state stays
// untouched and nothing is marked to be kept.
void charger(app::Appli& appli) {
    const auto chemin = chemin_veilles(appli);
    if (!chemin) {
        return;
    }
    const auto lecture = disque::lire_fichier(*chemin);
    if (lecture.issue == disque::Lecture::Issue::absent) {
        return;
    }
    auto& etat = appli.etat<Veilles>();
    // A file that exists but could not be read takes the same path as one with bad content, so it
    // too is set aside before being replaced.
    auto contenu = lecture.issue == disque::Lecture::Issue::lu
                       ? lire_contenu(lecture.octets)
                       : Resultat<Contenu>(Echec(lecture.erreur.message()));
    if (!contenu) {
        // Left as it is on disk; the first save keeps a copy before it writes the new list.
        std::lock_guard ecriture(etat.verrou_ecriture);
        // `enregistrer` tests and clears this flag under `verrou_ecriture`, so it is set under the
        // same lock.
        etat.illisible_a_garder = true;
        return;
    }
    // An entry whose folder is blank names nothing to watch. It leaves memory here and the file at
    // the next save.
    std::erase_if(contenu->veilles,
                  [](const Veille& v) { return texte::rogner(v.dossier).empty(); });
    {
        // The inner block releases this lock before `verrou_vus` is taken. Where both are held at
        // once, as in `enregistrer`, `verrou_veilles` comes first; any new code must keep that
        // order.
        std::lock_guard verrou(etat.verrou_veilles);
        etat.veilles = std::move(contenu->veilles);
    }
    std::lock_guard verrou_vus(etat.verrou_vus);
    etat.vus = std::unordered_set<std::string>(std::make_move_iterator(contenu->vus.begin()),
                                               std::make_move_iterator(contenu->vus.end()));
}

bool fichier_a_veiller(const fs::path& chemin) {
    const auto parties = chemins::composants(chemin);
    // `back()` on an empty list is undefined, so a path with no component gets an empty name, and
    // `est_audio` refuses it just below.
    const std::string_view nom = parties.empty() ? std::string_view() : parties.back();
    // The ignored names are judged on the last component alone, while the render test needs the
    // whole path.
    return est_audio(chemin) && !miroir::nom_a_ignorer(nom) && !rendu::chemin_fabrique(chemin);
}

Resultat<Veille> ajouter(app::Appli& appli, const fs::path& dossier, std::string projet,
                         std::string projet_titre, bool pour_import) {
    std::error_code ec;
    // With an error code, a folder that is missing or cannot be examined gives false instead of
    // throwing.
    if (!fs::is_directory(dossier, ec)) {
        return Echec("Ce n'est pas un dossier.");
    }
    // The folder's bytes: the watch finds it again by them.
    Veille nouvelle{"", dossier.native(), std::move(projet), std::move(projet_titre), pour_import};
    auto& etat = appli.etat<Veilles>();
    {
        // The checks and the insertion share one lock; otherwise two calls for the same folder
        // could both find it free and both add it.
        std::lock_guard verrou(etat.verrou_veilles);
        // The whole list is searched for the same folder first, so that case gets its own message
        // before the broader test on nesting.
        for (const auto& v : etat.veilles) {
            if (v.dossier == nouvelle.dossier) {
                return Echec(
                    fmt::format("Ce dossier est déjà veillé pour « {} ».", v.projet_titre));
            }
        }
        for (const auto& v : etat.veilles) {
            const fs::path autre(v.dossier);
            // Tested both ways: with "/sons" watched, "/sons/kicks" is refused by the first call
            // and "/" by the second. Nested folders would report the same file twice.
            if (chemins::commence_par(dossier, autre) || chemins::commence_par(autre, dossier)) {
                return Echec(
                    fmt::format("Ce dossier en contient un déjà veillé, ou y est contenu (« {} »).",
                                v.projet_titre));
            }
        }
        nouvelle.id = texte::nouvel_uuid();
        etat.veilles.push_back(nouvelle);
    }
    if (pour_import) {
        // What is already there counts as handed on: only files that come later feed the plan.
        // An entry that cannot be read is skipped, the walk goes on.
        std::lock_guard verrou_vus(etat.verrou_vus);
        socle::parcourir(dossier, [&](const fs::path& chemin, fs::file_type type) {
            if (type != fs::file_type::directory && type != fs::file_type::symlink &&
                fichier_a_veiller(chemin)) {
                etat.vus.insert(chemin.native());
            }
            return true;
        });
    }
    // Called once both blocks have closed, since it takes `verrou_veilles` and `verrou_vus`
    // itself. Coming after the walk, one save writes the new folder and its seen files together.
    enregistrer(appli); // a failure is in the journal; the list in memory holds
    journal::noter(appli, fmt::format("veille posée sur « {} » pour « {} »",
                                      chemins::texte_de(dossier), nouvelle.projet_titre));
    return nouvelle;
}

} // namespace velk::veille
