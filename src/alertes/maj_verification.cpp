// The update checks: when one runs, that only one runs at a time, the set-aside version, the
// journal lines, the dialogs and the question, the events to the pages, and the background
// download that leaves a checked package for the quiet-moment waiter.

#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alertes/derniere_verification.hpp"
#include "alertes/maj.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "interface/configuration.hpp"
#include "interface/contexte_application.hpp"
#include "noyau/appli.hpp"
#include "noyau/client_http.hpp"
#include "noyau/taches.hpp"
#include "plateforme/coquille.hpp"
#include "plateforme/processus.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "velk/reglages_construction.hpp"

namespace velk::maj {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// In seconds, to match secondes_mur: 900 is 15 minutes. The loop at the end of the file passes it
// with the current time whenever it asks for a check.
constexpr std::int64_t INTERVALLE_PERIODIQUE = 900;

// Held by Appli::etat, which builds it on first use and never replaces it, so all three flags
// start false and references to them stay valid as long as the Appli does.
struct Drapeaux {
    std::atomic<bool> verification{false};
    std::atomic<bool> attente{false};
    std::atomic<bool> installation{false};
};

struct LigneBarre {
    std::mutex verrou;
    std::optional<std::string> texte;
};

// The versions whose protected-folder line the journal already has.
struct ProtegesNotes {
    std::mutex verrou;
    std::set<std::string> versions;
};

// Wall-clock seconds since the epoch, fractions dropped. The result shares its unit with
// INTERVALLE_PERIODIQUE.
std::int64_t secondes_mur() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               socle::horloge::mur().time_since_epoch())
        .count();
}

// Clears the check flag on every way out of a check.
struct FinVerification {
    std::atomic<bool>& drapeau;
    ~FinVerification() { drapeau.store(false); }
};

// Nothing means no data folder or a file that was not read; an empty string means a file holding
// only blanks. Neither matches a real version, so verifier then sets nothing aside.
std::optional<std::string> version_ecartee(app::Appli& appli) {
    const auto& donnees = appli.dossier_donnees();
    if (!donnees) {
        return std::nullopt;
    }
    auto lecture = disque::lire_fichier(*donnees / FICHIER_VERSION_ECARTEE);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return std::nullopt;
    }
    const std::string& texte = lecture.octets;
    const auto blanc = " \t\n\r\f\v";
    const auto debut = texte.find_first_not_of(blanc);
    if (debut == std::string::npos) {
        return std::string();
    }
    // Keeps the text between the first and last non-blank characters, both included. For "
    // 1.6.12\n" the first is at 1 and the last at 6, so 6 - 1 + 1 = 6 characters remain: "1.6.12".
    // The + 1 keeps the last one.
    return texte.substr(debut, texte.find_last_not_of(blanc) - debut + 1);
}

// Records what version_offerte answers, under the same lock. Both the automatic and the manual
// path call it, and a later offer replaces the earlier one.
void poser_offre(app::Appli& appli, const std::string& version) {
    auto& maj = appli.etat<Maj>();
    std::lock_guard v(maj.verrou);
    maj.version = version;
}

void emettre(app::Appli& appli, std::string_view nom, const nlohmann::json& charge) {
    (void)appli.coquille().emettre(nom, charge.dump());
}

// Copies the list under its lock, then talks to the shell without it, so a slow shell call does
// not hold up whoever needs the list. An entry that fails to change does not stop the others.
void modifier_entrees(app::Appli& appli, std::string_view texte, bool actif) {
    std::vector<EntreeMaj> entrees;
    {
        auto& e = appli.etat<EntreesMaj>();
        std::lock_guard v(e.verrou);
        entrees = e.entrees;
    }
    for (const auto& entree : entrees) {
        plateforme::ModificationEntree m;
        m.texte = std::string(texte);
        m.actif = actif;
        (void)appli.coquille().modifier_entree(entree.barre, entree.entree, m);
    }
}

// The automatic check's background download, and the waiter that installs it.
asio::awaitable<void> telecharger_en_fond(app::Appli& appli, plateforme::Actualiseur& actualiseur,
                                          plateforme::MiseAJour trouvee) {
    // A copy, because trouvee is moved into MajPrete below while the version is still needed for
    // the journal, the event and the comparison.
    const std::string version = trouvee.version;
    if (version_prete(appli) == version) {
        // Already waiting; a waiter whose thread could not start gets another chance.
        lancer_attentif(appli, true);
        co_return;
    }
    poser_offre(appli, version);
    // The program cannot replace itself here, so nothing is downloaded. The offer set just above
    // stays, and version_offerte still reports it.
    if (!actualiseur.remplacable()) {
        auto& notes = appli.etat<ProtegesNotes>();
        bool nouvelle = false;
        {
            std::lock_guard v(notes.verrou);
            // insert gives true only the first time a version is added. Checks repeat for the life
            // of the program, so without this set the same line would be written at each of them.
            // The set lives in memory and starts empty at the next run.
            nouvelle = notes.versions.insert(version).second;
        }
        if (nouvelle) {
            journal::noter(appli,
                           fmt::format("mise à jour {} : à faire par le gestionnaire de paquets "
                                       "(dossier protégé)",
                                       version));
        }
        co_return;
    }
    journal::noter(appli, fmt::format("mise à jour : téléchargement de {} en fond", version));
    const plateforme::Avancement sans_suivi;
    auto paquet = co_await actualiseur.telecharger(trouvee, sans_suivi);
    // A failed download leaves MajPrete as it was, so version_prete does not report this version
    // and a later check that finds it tries again.
    if (!paquet) {
        journal::noter(appli,
                       fmt::format("mise à jour REFUSÉE au téléchargement : {}", paquet.error()));
        co_return;
    }
    {
        // The update and its package are stored together under one lock, so a reader never sees
        // one without the other. This comes before the event and the waiter, so both find the
        // package already in place. The block releases the lock before the journal is written.
        auto& prete = appli.etat<MajPrete>();
        std::lock_guard v(prete.verrou);
        prete.contenu = Prete{std::move(trouvee), std::move(*paquet)};
    }
    journal::noter(appli,
                   fmt::format("mise à jour {} prête : posée au premier moment calme", version));
    emettre(appli, EVENEMENT_MAJ_FOND, {{"version", version}, {"prete", true}});
    lancer_attentif(appli, false);
}

} // namespace

DerniereVerification& DERNIERE_VERIFICATION(app::Appli& appli) {
    return appli.etat<DerniereVerification>();
}

std::atomic<bool>& VERIFICATION_EN_COURS(app::Appli& appli) {
    return appli.etat<Drapeaux>().verification;
}

std::atomic<bool>& MAJ_EN_ATTENTE(app::Appli& appli) {
    return appli.etat<Drapeaux>().attente;
}

std::atomic<bool>& INSTALLATION_EN_COURS(app::Appli& appli) {
    return appli.etat<Drapeaux>().installation;
}

// Returns a copy taken under the lock, not a reference as the flags above do: the text can be
// replaced by noter_ligne_barre at any moment.
std::optional<std::string> LIGNE_BARRE(app::Appli& appli) {
    auto& ligne = appli.etat<LigneBarre>();
    std::lock_guard v(ligne.verrou);
    return ligne.texte;
}

void noter_ligne_barre(app::Appli& appli, std::optional<std::string> texte) {
    auto& ligne = appli.etat<LigneBarre>();
    std::lock_guard v(ligne.verrou);
    ligne.texte = std::move(texte);
}

// Gathers what an updater needs: addresses, public key, current version, program path and HTTP
// client. A missing client or program path ends it with an error, which construire_actualiseur
// passes on and verifier journals.
Resultat<plateforme::ReglagesActualiseur> reglages_actualiseur(app::Appli& appli) {
    const auto& reglages = appli.reglages();
    // The application configuration the entry installed; an application built without one
    // (a test's) gets what the configuration would have been built with.
    auto configuration = appli.etat<main::ContexteApplication>().configuration.maj;
    // configuration is a local copy, so filling it from the build settings leaves the
    // application's own configuration unchanged.
    if (configuration.adresses.empty()) {
        configuration = configuration::reglages_maj(
            reglages.adresse_site, construction::ADRESSE_MAJ, construction::CLE_MAJ);
    }
    auto client = main::CLIENT_HTTP.obtenir();
    if (!client) {
        return Echec(client.error());
    }
    auto executable = plateforme::chemin_executable();
    if (!executable) {
        return Echec("exécutable du programme introuvable");
    }
    plateforme::ReglagesActualiseur r{configuration.adresses, configuration.cle_publique,
                                      reglages.version, std::move(*executable), std::move(*client)};
    return r;
}

// Turns a failed construction into a failed search, so verifier has a single error path for both.
// The updater is taken by reference and must outlive the wait; verifier keeps it in its own frame.
asio::awaitable<Resultat<std::optional<plateforme::MiseAJour>>>
chercher(const Resultat<std::unique_ptr<plateforme::Actualiseur>>& actualiseur) {
    if (!actualiseur) {
        co_return Echec(actualiseur.error());
    }
    co_return co_await (*actualiseur)->verifier();
}

Resultat<std::unique_ptr<plateforme::Actualiseur>> construire_actualiseur(app::Appli& appli) {
    // An installed factory wins over the real updater. It is copied under the lock and called
    // after the lock is released, so it may take its time or reach the same state itself.
    FabriqueActualiseur fabrique;
    {
        auto& a = appli.etat<Actualiseurs>();
        std::lock_guard v(a.verrou);
        fabrique = a.fabrique;
    }
    if (fabrique) {
        return fabrique(appli);
    }
    auto reglages = reglages_actualiseur(appli);
    if (!reglages) {
        return Echec(reglages.error());
    }
    return plateforme::creer_actualiseur(std::move(*reglages));
}

std::optional<std::string> version_prete(app::Appli& appli) {
    auto& prete = appli.etat<MajPrete>();
    std::lock_guard v(prete.verrou);
    if (!prete.contenu) {
        return std::nullopt;
    }
    return prete.contenu->maj.version;
}

std::optional<std::string> version_offerte(app::Appli& appli) {
    auto& maj = appli.etat<Maj>();
    std::lock_guard v(maj.verrou);
    return maj.version;
}

// Shows a message and resumes once it is answered. The wait is handed to socle::bloquant so the
// coroutine's thread is not held, and the strings are taken by value because the coroutine
// outlives the call expression.
asio::awaitable<void> avertir(app::Appli& appli, std::string titre, std::string texte) {
    plateforme::Message message;
    message.titre = std::move(titre);
    message.texte = std::move(texte);
    // Named, not a temporary of the co_await expression (which g++ 12 may destroy twice).
    auto montrer = [&appli, message] {
        return plateforme::attendre_message(appli.coquille(), message);
    };
    try {
        (void)co_await socle::bloquant(std::move(montrer));
    } catch (const std::exception& erreur) {
        // A dialog that cannot be shown has nothing to wait for.
        journal::noter(appli, fmt::format("mise à jour : message non affiché ({})", erreur.what()));
    }
}

asio::awaitable<bool> proposer(app::Appli& appli, std::string trouvee, std::string courante) {
    plateforme::Message message;
    message.titre = fmt::format("VELK {} est disponible", trouvee);
    message.texte = fmt::format("Tu as la {}. L'installation prend quelques secondes, puis VELK se "
                                "relance tout seul.\n\nSi des envois sont en cours, VELK attend "
                                "qu'ils soient finis.",
                                courante);
    // The order matters: the answer is an index into this list, and proposer takes index 0 as
    // consent.
    message.boutons = {"Installer et relancer", "Plus tard"};
    auto demander = [&appli, message] {
        return plateforme::attendre_message(appli.coquille(), message);
    };
    try {
        const auto reponse = co_await socle::bloquant(std::move(demander));
        co_return reponse.bouton == std::size_t{0};
    } catch (const std::exception&) {
        // A question that could not be shown counts as a refusal: nothing is installed without an
        // explicit yes.
        co_return false;
    }
}

asio::awaitable<void> verifier(app::Appli& appli, bool manuel) {
    auto& drapeau = VERIFICATION_EN_COURS(appli);
    // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
    // exactly one goes on. The other returns at once, without a dialog even when manual.
    if (drapeau.exchange(true)) {
        co_return;
    }
    // Built only after the flag was won; placed earlier, a refused call would clear the flag of
    // the check still running. It lives in the coroutine's frame, so the flag also stays up during
    // dialogs, the download and the manual sequence.
    FinVerification fin{drapeau};
    const std::string courante = appli.reglages().version;

    auto actualiseur = construire_actualiseur(appli);
    auto trouve = co_await chercher(actualiseur);
    // A set-aside version becomes a successful but empty result and follows the "already up to
    // date" path below, in manual and automatic checks alike.
    if (trouve && *trouve && version_ecartee(appli) == (*trouve)->version) {
        trouve = std::optional<plateforme::MiseAJour>{};
    }

    // trouve has two layers: an error when the search failed, then an optional that is empty when
    // there is nothing to install. Both are tested before **trouve is read.
    if (!trouve) {
        journal::noter(appli, fmt::format("mise à jour : rien trouvé ({})", trouve.error()));
        if (manuel) {
            const std::string titre = "Impossible de vérifier les mises à jour";
            const std::string texte = "VELK n'a pas pu joindre le serveur. Réessaie plus tard.";
            co_await avertir(appli, titre, texte);
        }
        co_return;
    }
    if (!*trouve) {
        journal::noter(appli, "mise à jour : déjà à jour");
        if (manuel) {
            const std::string titre = "VELK est à jour";
            const auto texte = fmt::format("Tu as la dernière version, la {}.", courante);
            co_await avertir(appli, titre, texte);
        }
        co_return;
    }
    plateforme::MiseAJour trouvee = std::move(**trouve);
    const std::string version = trouvee.version;
    journal::noter(appli, fmt::format("mise à jour disponible : {}", version));

    // The automatic path opens no dialog: failures and results go to the journal, and only a ready
    // package is announced to the pages.
    if (!manuel) {
        co_await telecharger_en_fond(appli, **actualiseur, std::move(trouvee));
        co_return;
    }
    // The offer is recorded before the event goes out, so a page that reacts by asking for the
    // version finds it.
    poser_offre(appli, version);
    emettre(appli, EVENEMENT_MAJ_PRETE, version);
    if (!(*actualiseur)->remplacable()) {
        const auto titre = fmt::format("VELK {} est disponible", version);
        const std::string texte(plateforme::MAJ_DOSSIER_PROTEGE);
        co_await avertir(appli, titre, texte);
        co_return;
    }
    // A refusal only ends this check. The version is not set aside here, so the next check can
    // offer it again.
    if (!co_await proposer(appli, version, courante)) {
        journal::noter(appli, fmt::format("mise à jour {} : « Plus tard »", version));
        co_return;
    }
    co_await sequence_manuelle(appli, **actualiseur, std::move(trouvee));
}

// Wakes every 60 s, well under the 900 s interval, and lets reserver_verification decide whether a
// check is due. The check is awaited, so the next 60 s start after it ends.
asio::awaitable<void> boucle_verification(app::Appli& appli) {
    co_await socle::horloge::dormir(5s);
    for (;;) {
        if (main::reserver_verification(DERNIERE_VERIFICATION(appli), secondes_mur(),
                                        INTERVALLE_PERIODIQUE)) {
            co_await verifier(appli, false);
        }
        co_await socle::horloge::dormir(60s);
    }
}

// An automatic check, silent towards the user. Unlike the loop, it does not call
// reserver_verification itself.
asio::awaitable<void> verifier_au_focus(app::Appli& appli) {
    co_await verifier(appli, false);
}

// Without a shell runtime nothing is started and the caller is not told.
void lancer_verification_au_focus(app::Appli& appli) {
    if (auto runtime = appli.runtime_coquille()) {
        main::lancer_tache(appli, runtime->get(), verifier_au_focus(appli));
    }
}

// Disables the menu entries during a manual check, then restores them on both ways out. The
// exception is rethrown so whoever runs the task still sees it; without the catch, a failure would
// leave the entries disabled.
asio::awaitable<void> action_barre(app::Appli& appli) {
    modifier_entrees(appli, TEXTE_RECHERCHE, false);
    try {
        co_await verifier(appli, true);
    } catch (...) {
        modifier_entrees(appli, TEXTE_CHERCHER, true);
        throw;
    }
    modifier_entrees(appli, TEXTE_CHERCHER, true);
}

} // namespace velk::maj
