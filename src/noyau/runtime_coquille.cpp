#include "noyau/runtime_coquille.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "socle/faute.hpp"
#include "socle/runtime.hpp"
#include "socle/une.hpp"

namespace velk::main {

namespace {

// Its tasks wait on the network, the disk's blocking pool or the user: two workers keep a
// long handler from holding up the others, and more only sat idle beside them.
constexpr std::size_t FILS = 2;

// Dialogs hold a blocking thread for as long as the user takes, so the pool is not tied to the
// number of cores alone. Its threads come with the work and leave when it is done.
constexpr std::size_t FILS_BLOQUANTS_MIN = 8;

socle::Une<socle::Runtime>& une() {
    static auto* valeur = new socle::Une<socle::Runtime>([] {
        std::size_t coeurs = std::max(1U, std::thread::hardware_concurrency());
        return std::make_unique<socle::Runtime>(
            socle::Runtime::Options{.nom = "velk-coquille",
                                    .fils = FILS,
                                    .fils_bloquants = std::max(FILS_BLOQUANTS_MIN, coeurs),
                                    .demarrer_fil = {}});
    });
    return *valeur;
}

socle::Runtime& coquille_ou_faute(const std::source_location& lieu) {
    auto runtime = runtime_coquille();
    if (!runtime) {
        throw socle::Faute(runtime.error(), lieu);
    }
    return runtime->get();
}

} // namespace

Resultat<std::reference_wrapper<socle::Runtime>> runtime_coquille() {
    try {
        return std::ref(une().obtenir());
    } catch (const std::exception& e) {
        return Echec(fmt::format("runtime de la coquille : {}", e.what()));
    }
}

void lancer_coquille(boost::asio::awaitable<void> tache, std::source_location lieu) {
    coquille_ou_faute(lieu).lancer(std::move(tache), lieu);
}

boost::asio::any_io_executor executeur_coquille() {
    return coquille_ou_faute(std::source_location::current()).executeur();
}

} // namespace velk::main
