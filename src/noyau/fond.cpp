/*
 * Builds the background run time on first use and keeps it for the whole process, with failure
 * reported in two ways: runtime_de_fond returns it as a value, while lancer and executeur throw it
 * as a Faute.
 */
#include "noyau/fond.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "socle/faute.hpp"
#include "socle/runtime.hpp"
#include "socle/une.hpp"

namespace velk::fond {

namespace {

socle::Une<socle::Runtime>& une() {
    // Never destroyed: FOND lives until the process ends, and its tasks are simply stopped then.
    static auto* valeur = new socle::Une<socle::Runtime>([] {
        return std::make_unique<socle::Runtime>(socle::Runtime::Options{
            .nom = "velk-fond", .fils = 2, .fils_bloquants = 4, .demarrer_fil = {}});
    });
    return *valeur;
}

socle::Runtime& fond_ou_faute(const std::source_location& lieu) {
    auto fond = runtime_de_fond();
    if (!fond) {
        // The failure is placed at the line that called lancer; executeur takes no location and
        // passes its own.
        throw socle::Faute(fond.error(), lieu);
    }
    return fond->get();
}

} // namespace

Resultat<std::reference_wrapper<socle::Runtime>> runtime_de_fond() {
    try {
        return std::ref(une().obtenir());
    } catch (const std::exception& e) {
        // Only what derives from std::exception becomes a value here.
        return Echec(fmt::format("runtime de fond : {}", e.what()));
    }
}

void lancer(boost::asio::awaitable<void> tache, std::source_location lieu) {
    fond_ou_faute(lieu).lancer(std::move(tache), lieu);
}

boost::asio::any_io_executor executeur() {
    return fond_ou_faute(std::source_location::current()).executeur();
}

} // namespace velk::fond
