/*
 * Runs the mirror in the background as two tasks. Switching an activity on saves its state, then
 * tries to start the loop, which needs the shared mark miroir_en_cours. The loop owns that mark
 * while it takes the active activities one after the other, gives it back, runs a catch-up and may
 * schedule a later run of itself. The periodic task repeats the catch-up and the space passes
 * without end, and skips a cycle when it finds the mark set. Both reach the real work through the
 * functions held in Travaux.
 */
#include "miroir/boucle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "etat/chemins.hpp"
#include "etat/journal.hpp"
#include "miroir/boucle_travaux.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/lignes.hpp"
#include "miroir/marques.hpp"
#include "miroir/passe.hpp"
#include "miroir/rattrapage.hpp"
#include "miroir/sous_dossier.hpp"
#include "noyau/appli.hpp"
#include "noyau/taches.hpp"
#include "ouvrir/descente_passe.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "studio/studio.hpp"
#include "suivi/crochets_suivi.hpp"

namespace velk::miroir {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::seconds;

// The two stops after which the loop does not try the activity again: the user paused its
// mirror, or the activity does not follow this folder here any more.
bool sans_nouvel_essai(std::string_view erreur) {
    // The match is on the failure's text: rewording either sentence where it is produced would
    // turn a final stop into an ordinary failure, tried again.
    return erreur == "mis en pause" || erreur.starts_with("l'activité ne suit pas");
}

bool un_actif(const std::vector<EtatMiroir>& liste) {
    return std::ranges::any_of(liste, [](const EtatMiroir& e) { return e.actif; });
}

asio::awaitable<Resultat<void>> passe_reelle(app::Appli& appli, std::string org) {
    return passe(appli, std::move(org));
}

asio::awaitable<Resultat<void>> descente_reelle(app::Appli& appli, std::string org,
                                                std::string racine) {
    auto tache = descente::descendre(appli, std::move(org), fs::path(racine));
    auto comptes = co_await std::move(tache);
    // The counts of a successful download pass are dropped, since the loop only needs success or
    // failure.
    if (!comptes) {
        co_return Echec(std::move(comptes.error()));
    }
    co_return Resultat<void>{};
}

asio::awaitable<std::uint64_t> rattrapage_reel(app::Appli& appli) {
    return rattraper(appli, std::nullopt);
}

// One activity of a run: its pass then its download pass, again every 300 s after an ordinary
// failure while its mirror stays on.
asio::awaitable<void> activite(app::Appli& appli, const Travaux& travaux, std::string org,
                               std::string racine) {
    // The reference to travaux stays valid through each wait because boucle, whose frame holds it,
    // awaits this coroutine to its end.
    for (;;) {
        auto tache = travaux.passe(appli, org);
        auto resultat = co_await std::move(tache);
        // The download pass runs only after a successful pass, and its result replaces the first
        // one, so a failure of either takes the same road below.
        if (resultat) {
            auto descente = travaux.descendre(appli, org, racine);
            resultat = co_await std::move(descente);
        }
        if (resultat) {
            co_return;
        }
        const std::string erreur = resultat.error();
        journal::noter(appli, fmt::format("miroir {} : pause ({})", org, erreur));
        lignes_en_pause(org, erreur);
        // The text may quote a service reply: stored with the journal's masking.
        const std::string arrete = journal::caviarder(erreur);
        (void)modifier_etat(appli, org, [&arrete](EtatMiroir& e) { e.arrete = arrete; });
        // Tested after the journal line and the saved stop reason, so that a final stop leaves its
        // reason in the state too.
        if (sans_nouvel_essai(erreur)) {
            co_return;
        }
        // The state is read again because the mirror may have been switched off during the pass; a
        // state that is gone ends the activity as well.
        const auto encore = etat_de_l_activite(appli, org);
        if (!encore || !encore->actif) {
            co_return;
        }
        // The loop keeps its mark during this wait, and the activities after this one in the list
        // wait too.
        co_await socle::horloge::dormir(seconds(ATTENTE_NOUVEL_ESSAI));
    }
}

} // namespace

// The exchange returns the former value: false means this object set the mark. Test and set are
// one atomic step, so two simultaneous callers cannot both hold it.
PriseMarque::PriseMarque() : tenue_(!miroir_en_cours.exchange(true)) {}

PriseMarque::~PriseMarque() {
    rendre();
}

PriseMarque::PriseMarque(PriseMarque&& autre) noexcept : tenue_(autre.tenue_) {
    // Without this, the destructor of the moved-from object would clear a mark that now belongs to
    // the new one.
    autre.tenue_ = false;
}

void PriseMarque::rendre() {
    if (tenue_) {
        // Forgetting the mark makes a second call harmless: the destructor that runs after an
        // explicit return must not clear a mark taken since by another loop.
        tenue_ = false;
        miroir_en_cours.store(false);
    }
}

Travaux travaux_reels() {
    Travaux t;
    t.passe = passe_reelle;
    t.descendre = descente_reelle;
    t.rattraper = rattrapage_reel;
    t.rendre_au_nuage = rendre_au_nuage;
    t.place_libre = [] { return chemins::place_libre(); };
    return t;
}

void lancer(app::Appli& appli, std::uint64_t delai) {
    lancer(appli, delai, travaux_reels());
}

void lancer(app::Appli& appli, std::uint64_t delai, Travaux travaux) {
    if (!un_actif(etats(appli))) {
        return;
    }
    // From here on, each early return gives the mark back through the destructor.
    PriseMarque marque;
    if (!marque.tenue()) {
        return;
    }
    auto runtime = appli.runtime_fond();
    if (!runtime) {
        journal::noter(appli, fmt::format("miroir : boucle non lancée ({})", runtime.error()));
        return;
    }
    // A task that never runs (the application is going) still clears the mark: it owns it.
    main::lancer_tache(appli, runtime->get(),
                       boucle(appli, delai, std::move(travaux), std::move(marque)));
}

asio::awaitable<void> boucle(app::Appli& appli, std::uint64_t delai, Travaux travaux,
                             PriseMarque marque) {
    // The mark is already held during this delay, so another lancer returns at once. The states
    // are read only afterwards, so a mirror switched on meanwhile joins this run.
    co_await socle::horloge::dormir(seconds(delai));
    // The work of this run: states switched on later wait for the next one.
    const auto liste = etats(appli);
    for (const auto& etat : liste) {
        if (!etat.actif) {
            continue;
        }
        auto tache = activite(appli, travaux, etat.org, etat.racine);
        co_await std::move(tache);
    }
    // The mark must be free before the call to lancer below, which would otherwise find it taken
    // and drop the replay.
    marque.rendre();
    auto rattrapage = travaux.rattraper(appli);
    (void)co_await std::move(rattrapage);
    // A fresh reading, since the passes and the catch-up may have changed the failure counters
    // since the first list.
    const auto apres = etats(appli);
    if (std::ranges::any_of(apres, [](const EtatMiroir& e) { return e.actif && e.echecs != 0; })) {
        journal::noter(appli, "miroir : échecs à rejouer dans une heure");
        // If another loop took the mark in the meantime, this call does nothing.
        lancer(appli, ATTENTE_REJEU, std::move(travaux));
    }
}

void activer(app::Appli& appli, std::string_view org, const fs::path& racine) {
    const std::string texte = chemins::texte_de(racine);
    // The identifier names the state's file: one that cannot is refused before anything.
    if (org.empty() ||
        (appli.dossier_donnees() && !chemin_donnees(appli, fmt::format("miroir-{}.json", org)))) {
        journal::noter(
            appli, fmt::format("miroir : activation refusée, identifiant « {} » invalide", org));
        return;
    }
    const auto studio = studio::lire_config(appli);
    // Without a studio configuration there is no root to compare with, and the folder is accepted.
    if (studio && est_dans(racine.native(), std::string_view(studio->racine))) {
        journal::noter(appli, fmt::format("miroir {} : refusé sur « {} », dossier monté par la "
                                          "synchro du studio (ARTISTS)",
                                          org, texte));
        return;
    }
    (void)creer_ou_modifier_etat(appli, org, [&racine](EtatMiroir& e) {
        e.racine = racine.native(); // its bytes: the walk finds the folder by them
        e.actif = true;
        e.arrete.reset();
    });
    journal::noter(appli, fmt::format("miroir {} : activé sur « {} »", org, texte));
    // Comes after the state is saved, because lancer returns when it finds no active state. With a
    // loop already running it changes nothing.
    lancer(appli, DELAI_ACTIVATION);
    // A refused thread is said in the journal; the folder is followed again at the next start.
    if (!main::CROCHETS_SUIVI(appli).lancer_fil_suivi.appeler(appli, org, racine)) {
        journal::noter(appli, fmt::format("miroir {} : suivi du disque non lancé, le programme "
                                          "n'est pas prêt",
                                          org));
    }
}

asio::awaitable<void> boucle_rattrapage(app::Appli& appli) {
    return boucle_rattrapage(appli, travaux_reels());
}

asio::awaitable<void> boucle_rattrapage(app::Appli& appli, Travaux travaux) {
    constexpr std::array<std::uint64_t, 4> JOURS{7, 3, 1, 0};
    co_await socle::horloge::dormir(seconds(PREMIER_RATTRAPAGE));
    for (;;) {
        // The mark is only read here, not taken, so a loop can still start during the cycle.
        if (!miroir_en_cours.load()) {
            auto rattrapage = travaux.rattraper(appli);
            const auto n = co_await std::move(rattrapage);
            if (n > 0) {
                journal::noter(appli,
                               fmt::format("rattrapage : {} fichier(s) proposés à la montée", n));
            }
            RenduAuNuage total;
            for (std::size_t i = 0; i < JOURS.size(); ++i) {
                // The first pass always runs; the others only while the disk stays short.
                if (i > 0 && travaux.place_libre() >= PLANCHER_PLACE) {
                    break;
                }
                // The last argument is false for the first pass alone: only the further passes are
                // asked to stop at the floor.
                auto passe_place = travaux.rendre_au_nuage(appli, JOURS[i], i > 0);
                const auto rendu = co_await std::move(passe_place);
                total.fichiers += rendu.fichiers;
                total.octets += rendu.octets;
            }
            // The journal line is written even when nothing was freed. The divisions are whole and
            // decimal: 1,999,999 bytes show as 1 Mo.
            journal::noter(
                appli,
                fmt::format("place : {} fichier(s) rendus au nuage, {} Mo libérés ({} Go "
                            "libres, plancher {} Go)",
                            total.fichiers, total.octets / 1'000'000,
                            travaux.place_libre() / 1'000'000'000, PLANCHER_PLACE / 1'000'000'000));
        }
        // The period counts from the end of a cycle: after a cycle of one hour, the next begins
        // seven hours after the start of the last. A skipped cycle waits as long.
        co_await socle::horloge::dormir(seconds(PERIODE_RATTRAPAGE));
    }
}

} // namespace velk::miroir
