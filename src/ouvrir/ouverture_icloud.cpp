// The wait for files the cloud keeps online only.

#include <chrono>

#include <fmt/format.h>

#include "ouvrir/ouverture.hpp"
#include "ouvrir/ouvrir.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/horloge_asio.hpp"

namespace velk::ouvrir {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each round tests the whole list again, so a file that goes back online-only counts as waiting
// once more. A file counts with its full size or not at all.
asio::awaitable<Resultat<void>> attendre_icloud(app::Appli& appli, std::string annonce,
                                                std::vector<Coquille> coquilles) {
    const auto debut = socle::horloge::maintenant();
    std::uint64_t recu_max = 0;
    // Counted from the start, so the 180 s limit also covers a cloud that never sends a first
    // file.
    auto derniere_avance = debut;
    for (std::uint64_t tour = 1;; ++tour) {
        std::vector<const Coquille*> restantes;
        std::uint64_t octets = 0;
        std::uint64_t recu = 0;
        for (const auto& c : coquilles) {
            if (plateforme::seulement_en_ligne(c.chemin)) {
                restantes.push_back(&c);
                octets += c.taille;
            } else {
                recu += c.taille;
            }
        }
        // Sent before the test for the end, so the last event carries zero files and zero bytes.
        // An empty list gives that one event and returns without sleeping.
        annoncer_ouverture(appli, annonce, "icloud", restantes.size(), restantes.size(), octets,
                           octets, debut);
        if (restantes.empty()) {
            co_return Resultat<void>{};
        }
        // Progress is what came down: the bytes still online only never grow.
        const auto maintenant = socle::horloge::maintenant();
        // With files of 100 and 50 bytes, the first arrival moves `recu` from 0 to 100 and
        // restarts the 180 s; the same 100 on the next rounds does not.
        if (recu > recu_max) {
            recu_max = recu;
            derniere_avance = maintenant;
        } else if (maintenant - derniere_avance > 180s) {
            // Cannot wrap below zero, since an empty `restantes` has already returned.
            const auto autres = restantes.size() - 1;
            const std::string suite = autres == 0   ? std::string()
                                      : autres == 1 ? std::string(" et 1 autre fichier")
                                                    : fmt::format(" et {} autres fichiers", autres);
            co_return Echec(fmt::format(
                "iCloud ne rend plus rien depuis 3 minutes (« {} »{} en attente) : vérifie la "
                "connexion d'iCloud, puis réessaie.",
                restantes.front()->chemin.filename().string(), suite));
        }
        // Rounds start at 1 with a one-second sleep after each, so this fails on round 3601, after
        // 3600 sleeps; the time spent testing files comes on top.
        if (tour > 3'600) {
            co_return Echec(
                std::string("iCloud n'a pas rendu tous les fichiers du projet en une heure. "
                            "Réessaie."));
        }
        co_await socle::horloge::dormir(1s);
    }
}

} // namespace velk::ouvrir
