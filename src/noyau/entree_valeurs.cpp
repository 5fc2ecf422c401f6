/*
 * Keeps two process-wide values, each behind its own once_flag, so the first write wins and
 * threads racing to set or read one agree on it.
 */
#include "noyau/entree_valeurs.hpp"

#include <mutex>

namespace velk::main {

namespace {

struct Valeurs {
    std::once_flag reprises_posees;
    DonneesReprises reprises;
    std::once_flag debut_note;
    socle::horloge::Instant debut{};
};

// Never destroyed: threads still running while the process exits may read them.
Valeurs& valeurs() {
    static auto* v = new Valeurs;
    return *v;
}

} // namespace

void poser_donnees_reprises(DonneesReprises reprises) {
    auto& v = valeurs();
    std::call_once(v.reprises_posees, [&] { v.reprises = std::move(reprises); });
}

const DonneesReprises& DONNEES_REPRISES() {
    auto& v = valeurs();
    // The empty call uses up the flag: a set that comes after the first read is ignored, so the
    // reference handed out never changes under its reader.
    std::call_once(v.reprises_posees, [] {});
    return v.reprises;
}

void noter_debut() {
    auto& v = valeurs();
    std::call_once(v.debut_note, [&] { v.debut = socle::horloge::maintenant(); });
}

socle::horloge::Instant DEBUT() {
    noter_debut();
    return valeurs().debut;
}

} // namespace velk::main
