// The list of projects being opened, and the wait of background deposits behind it.

#include "ouvrir/ouvrir_ouvertures.hpp"

#include <algorithm>
#include <chrono>

#include "socle/horloge_asio.hpp"
#include "socle/systeme.hpp"

namespace velk::ouvrir {

namespace {

// Decided by the thread's name alone: a thread named otherwise never waits.
bool sur_un_fil_de_fond() {
    return plateforme::nom_du_fil() == "velk-fond";
}

} // namespace

// Built at the first call, which the language makes thread-safe; the list itself must be read and
// changed under `verrou`.
OuverturesEnCours& ouvertures_en_cours() {
    static OuverturesEnCours ouvertures;
    return ouvertures;
}

MarqueOuverture::MarqueOuverture(std::string projet) : projet_(std::move(projet)) {
    auto& o = ouvertures_en_cours();
    std::lock_guard verrou(o.verrou);
    o.projets.push_back(projet_);
}

// Takes out one entry only: a project marked twice stays listed until its second mark goes.
void retirer_ouverture(std::string_view id) {
    auto& o = ouvertures_en_cours();
    std::lock_guard verrou(o.verrou);
    if (const auto it = std::ranges::find(o.projets, id); it != o.projets.end()) {
        o.projets.erase(it);
    }
}

MarqueOuverture::~MarqueOuverture() {
    retirer_ouverture(projet_);
}

boost::asio::awaitable<void> attendre_ouvertures() {
    // 900 turns of one second make about 15 minutes; after that the wait ends even if a project is
    // still listed.
    for (int tour = 0; tour < 900; ++tour) {
        if (!sur_un_fil_de_fond()) {
            co_return;
        }
        {
            // The lock lives in this inner block so that it is released before the sleep; held
            // across it, it would block each opening that wants to add or remove its mark.
            auto& o = ouvertures_en_cours();
            std::lock_guard verrou(o.verrou);
            if (o.projets.empty()) {
                co_return;
            }
        }
        co_await socle::horloge::dormir(std::chrono::seconds(1));
    }
}

} // namespace velk::ouvrir
