// The brought-back journal and its process-wide set.

#include "miroir/rapatries.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/json.hpp"
#include "etat/texte.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/lignes_jsonl.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;

namespace {

// Each journal text goes through `octets_fideles`, so the set holds the same raw path bytes that
// `est_rapatrie` looks up with `native()`; storing the escaped text would make a path that is not
// UTF-8 miss its own record.
void lire_lignes(std::string_view octets, std::unordered_set<std::string>& chemins) {
    for (const auto ligne : lignes_lisibles(octets)) {
        if (auto chemin = json::texte(json::lire_souple(ligne), "chemin")) {
            chemins.insert(chemins::octets_fideles(*chemin));
        }
    }
}

} // namespace

std::unordered_set<std::string> lire_rapatries(app::Appli& appli) {
    std::unordered_set<std::string> chemins;
    const auto fichier = chemin_donnees(appli, FICHIER_RAPATRIES);
    if (!fichier) {
        return chemins;
    }
    const auto lecture = disque::lire_fichier(*fichier);
    if (lecture.issue == disque::Lecture::Issue::lu) {
        lire_lignes(lecture.octets, chemins);
    }
    return chemins;
}

const std::unordered_set<std::string>& rapatries_sous_verrou(app::Appli& appli) {
    const fs::path source = chemin_donnees(appli, FICHIER_RAPATRIES).value_or(fs::path());
    // Without a data folder the source is the empty path and the loaded set is empty; once a
    // folder exists the two sources differ, so its journal is read.
    if (!RAPATRIES.charge || RAPATRIES.source != source) {
        RAPATRIES.chemins = lire_rapatries(appli);
        RAPATRIES.source = source;
        RAPATRIES.charge = true;
    }
    return RAPATRIES.chemins;
}

bool est_rapatrie(app::Appli& appli, const fs::path& chemin) {
    const std::string& cle = chemin.native();
    std::lock_guard verrou(RAPATRIES.verrou);
    return rapatries_sous_verrou(appli).contains(cle);
}

void noter_rapatrie(app::Appli& appli, const fs::path& chemin) {
    const std::string& cle = chemin.native();
    {
        std::lock_guard verrou(RAPATRIES.verrou);
        // The journal must be loaded before the insertion: otherwise a path it already holds would
        // look new and get a second line.
        rapatries_sous_verrou(appli);
        // Testing and inserting under one lock lets a single caller append when two note the same
        // path at once.
        if (!RAPATRIES.chemins.insert(cle).second) {
            return;
        }
    }
    // The append runs after the lock is released, so lookups do not wait for the disk; if it
    // fails, the path stays in the set.
    const auto fichier = chemin_donnees(appli, FICHIER_RAPATRIES);
    if (!fichier) {
        return;
    }
    disque::suivre_ecriture(
        appli, "miroir", *fichier,
        ajouter_ligne(*fichier,
                      nlohmann::json{{"chemin", chemins::texte_fidele(cle)}}.dump() + "\n"));
}

void oublier_rapatries() {
    std::lock_guard verrou(RAPATRIES.verrou);
    RAPATRIES.charge = false;
    RAPATRIES.source.clear();
    RAPATRIES.chemins.clear();
}

} // namespace velk::miroir
