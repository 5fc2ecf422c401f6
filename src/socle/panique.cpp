/*
 * Keeps one reporter for the whole process under a lock and hands each panic line to it, or writes
 * the line to standard error while none is set.
 */
#include "socle/panique.hpp"

#include <mutex>

#include "socle/systeme.hpp"

namespace velk::socle {

namespace {
struct Etat {
    std::mutex verrou;
    std::function<void(std::string_view)> rapporteur;
};
Etat& etat() {
    static Etat e;
    return e;
}
} // namespace

void definir_rapporteur_panique(std::function<void(std::string_view)> rapporteur) {
    std::lock_guard v(etat().verrou);
    etat().rapporteur = std::move(rapporteur);
}

void rapporter_panique(std::string_view ligne) {
    // Copied under the lock and called off it, so a reporter may itself call these functions.
    std::function<void(std::string_view)> r;
    {
        std::lock_guard v(etat().verrou);
        r = etat().rapporteur;
    }
    if (r) {
        r(ligne);
        return;
    }
    std::string texte(ligne);
    texte += '\n';
    plateforme::ecrire_erreur_standard(texte);
}

} // namespace velk::socle
