// The road of one file to the service for the mirror's and studio mode's per-file jobs.

#include "miroir/montee_fichier.hpp"

#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include "envois/depot.hpp"
#include "envois/envois.hpp"
#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "miroir/montees.hpp"
#include "miroir/rapatries.hpp"
#include "miroir/rest.hpp"
#include "noyau/appli.hpp"
#include "service/session.hpp"
#include "service/session_valide.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "socle/systeme.hpp"
#include "veille/importation.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view ENCORE_EN_ECRITURE = "encore en écriture après 30 min";
// Returned once the service has already answered, when the file on disk no longer matches the size
// and time read before the transfer.
constexpr std::string_view FICHIER_CHANGE =
    "le fichier a changé pendant l'envoi : il repartira entier";

std::string lecture_impossible(const std::error_code& erreur) {
    return fmt::format("Lecture impossible : {}", std::system_category().message(erreur.value()));
}

// Whole Unix seconds of the last write (0 before 1970).
std::uint64_t seconde_de(const plateforme::Fiche& fiche) {
    return fiche.modifie < 0 ? 0 : static_cast<std::uint64_t>(fiche.modifie);
}

// Size and last write in whole Unix seconds (0 before 1970).
std::optional<std::pair<std::uint64_t, std::uint64_t>> taille_et_seconde(const fs::path& chemin) {
    const auto fiche = plateforme::examiner(chemin);
    if (!fiche) {
        return std::nullopt;
    }
    return std::pair<std::uint64_t, std::uint64_t>(fiche->taille, seconde_de(*fiche));
}

// A reply without a usable version, or with one above the 32-bit limit, counts as version 1
// instead of being cut down to a wrong number.
std::uint32_t version_de(const json& reponse) {
    const auto version = velk::json::entier_positif(reponse, "version");
    return version && *version <= std::numeric_limits<std::uint32_t>::max()
               ? static_cast<std::uint32_t>(*version)
               : 1;
}

// Looks for the sentence of an expired session as well as for a 401 refusal;
// `envoyer_version_ou_neuf` uses it to keep a login problem from being taken for a refused
// version.
bool echec_de_session(std::string_view texte) {
    return texte.find("session a expiré") != std::string_view::npos ||
           session::est_refus_401(texte);
}

} // namespace

// The order of the tests is the rule. Busy storage comes first, so it can still wait at the third
// attempt; the attempt limit comes before the session test, so an expiry at the third attempt ends
// the job. Ordinary failures wait 5 s after attempt 1 and 10 s after attempt 2, then the third
// failure is final.
ChoixSuite choisir_suite(std::string_view erreur, std::uint64_t essai, std::uint32_t occupes) {
    if (const auto delai = depot::delai_du_message(erreur)) {
        if (occupes >= 30) {
            return {Suite::finir};
        }
        return {Suite::attendre, std::chrono::seconds(*delai)};
    }
    if (essai >= 3) {
        return {Suite::finir};
    }
    if (session::est_session_expiree(erreur)) {
        return {Suite::renouveler};
    }
    if (depot::projet_refuse(erreur)) {
        return {Suite::finir};
    }
    return {Suite::reessayer, std::chrono::seconds(essai * 5)};
}

std::optional<fs::path> racine_des_doubles(const fs::path& chemin, std::uint32_t profondeur) {
    fs::path dossier = chemin;
    // The counter is wider than `profondeur`, so `<=` still ends at the largest 32-bit depth. For
    // "/a/b/c.wav", depth 0 gives "/a/b", 1 gives "/a" and 2 gives "/"; depth 3 gives none, since
    // the root is its own parent.
    for (std::uint64_t i = 0; i <= profondeur; ++i) {
        fs::path parent = dossier.parent_path();
        if (parent.empty() || parent == dossier) {
            return std::nullopt;
        }
        dossier = std::move(parent);
    }
    return dossier;
}

boost::asio::awaitable<Resultat<std::string>> monter_par_depot(app::Appli& appli,
                                                               MonteeFichier montee) {
    // Every guard of the job is a local: a job destroyed while it waits gives them all back, and
    // nothing is recorded before the service has answered.
    const GardeMontee compte;
    // Identifiers go into routes and headers: a malformed one is refused before any request, and
    // before any wait, rather than failing each attempt in turn.
    if (auto refus = depot::identifiant_refuse("projet", montee.projet)) {
        co_return Echec(std::move(*refus));
    }
    if (montee.fichier_id) {
        if (auto refus = depot::identifiant_refuse("fichier", *montee.fichier_id)) {
            co_return Echec(std::move(*refus));
        }
    }
    if (montee.dossier) {
        if (auto refus = depot::identifiant_refuse("dossier", *montee.dossier)) {
            co_return Echec(std::move(*refus));
        }
    }
    // No file here is an online-only placeholder: once noted, the job goes on at once.
    if (montee.rapatrie) {
        noter_rapatrie(appli, montee.chemin);
    }

    // `memoire` is held until the job ends. It carries the identifier left by an earlier job on
    // the same path, which is read below and replaced after the reply.
    auto prise_chemin = depot::verrou_chemin(montee.chemin);
    const auto memoire = co_await std::move(prise_chemin);
    auto attente_ecriture = depot::attendre_fin_ecriture(montee.chemin);
    if (!co_await std::move(attente_ecriture)) {
        co_return Echec(std::string(ENCORE_EN_ECRITURE));
    }
    // An empty identifier left by a reply that named none is no file to add a version to.
    auto fichier_id =
        memoire->fichier && !memoire->fichier->empty() ? memoire->fichier : montee.fichier_id;

    // Read after the wait for writers, so that size and time describe the finished file. They are
    // the reference for the session margin, the upload and the final check for changes.
    const auto fiche = plateforme::examiner(montee.chemin);
    if (!fiche) {
        co_return Echec(lecture_impossible(fiche.error()));
    }
    const auto taille = fiche->taille;
    const std::uint64_t modifie = seconde_de(*fiche);
    // The margin depends on the file's size, so the session can only be asked for once the file
    // has been examined. A renewal further down uses the same margin.
    const auto marge = depot::marge_session(taille);
    auto attente_session = main::session_valide(appli, marge);
    auto session = co_await std::move(attente_session);
    if (!session) {
        co_return Echec(std::string(SESSION_EXPIREE));
    }

    // Taken before the fingerprint on purpose: a write during the hashing then leaves this mark
    // out of date. A mark taken afterwards would pair the new size and date with the fingerprint
    // of the old content.
    auto repere = depot::taille_et_date(montee.chemin);
    auto executeur = co_await boost::asio::this_coro::executor;
    auto& pool = socle::pool_bloquant_de(executeur);
    // Reading the whole file would hold up the other coroutines of this executor, so it runs on
    // the blocking pool. The lambda owns a copy of the path.
    auto calcul = socle::bloquant(
        pool, [chemin = montee.chemin] { return depot::empreinte_fichier(chemin); });
    auto empreinte = co_await std::move(calcul);
    if (!empreinte) {
        co_return Echec(std::move(empreinte.error()));
    }
    bool plusieurs_places = false;
    // Without a tree there is no search, and the file is declared as having a single place.
    if (montee.arbre) {
        auto recherche = socle::bloquant(pool, [chemin = montee.chemin, arbre = *montee.arbre] {
            return depot::double_ailleurs(chemin, arbre);
        });
        plusieurs_places = co_await std::move(recherche);
    }

    depot::FichierADeposer fichier;
    fichier.nom = montee.nom;
    fichier.octets = taille;
    fichier.sha256 = std::move(*empreinte);
    fichier.nature = montee.nature;
    fichier.modifie_le = modifie;
    fichier.file_id = std::move(fichier_id);
    fichier.dossier_id = montee.dossier;
    fichier.plusieurs_places = plusieurs_places;
    // The transfer then refuses a content that changed since it was fingerprinted.
    if (repere && repere->first == taille) {
        fichier.repere = repere;
    }

    // The row is opened only after the session, fingerprint and twin search, so a job that fails
    // in one of those leaves none. The local keeps it through all attempts and pauses.
    const auto ligne =
        envois::suivre_depot(appli, montee.projet, montee.titre, montee.chemin, taille);

    std::uint64_t essai = 0;
    std::uint32_t occupes = 0;
    Resultat<json> reponse;
    for (;;) {
        ++essai;
        // Rebuilt at each attempt, since `session` may have been renewed since the previous one
        // and the old token would be refused again.
        depot::ContexteDepot contexte{appli.reglages().adresse_site, montee.projet, session->jeton};
        auto tentative = depot::deposer_une_fois(std::move(contexte), montee.chemin, fichier);
        reponse = co_await std::move(tentative);
        if (reponse) {
            break;
        }
        std::string erreur = std::move(reponse.error());
        // Stopped by its pass during the transfer: the job ends here without a word.
        if (const auto annulation = co_await boost::asio::this_coro::cancellation_state;
            annulation.cancelled() != boost::asio::cancellation_type::none) {
            co_return Echec(std::move(erreur));
        }
        const auto choix = choisir_suite(erreur, essai, occupes);
        switch (choix.suite) {
        case Suite::attendre:
            // Takes back the increment at the top of the loop: a first attempt that meets busy
            // storage twice is still attempt 1 on its third try, with `occupes` at 2. That second
            // counter is what bounds these waits.
            --essai;
            ++occupes;
            co_await socle::horloge::dormir(choix.pause);
            break;
        case Suite::finir:
            co_return Echec(std::move(erreur));
        // Unlike a busy wait, a renewal uses up its attempt. As `choisir_suite` ends the job from
        // the third attempt, a session that keeps expiring is renewed at most twice.
        case Suite::renouveler: {
            journal::noter(appli, fmt::format("miroir : « {} » session expirée en route, "
                                              "renouvelée, l'envoi repart",
                                              montee.nom));
            auto renouvellement = main::session_valide(appli, marge);
            session = co_await std::move(renouvellement);
            if (!session) {
                co_return Echec(std::string(SESSION_EXPIREE));
            }
            break;
        }
        case Suite::reessayer:
            journal::noter(appli, fmt::format("miroir : « {} » essai {} raté ({}), on réessaie",
                                              montee.nom, essai, erreur));
            co_await socle::horloge::dormir(choix.pause);
            break;
        }
    }

    std::string id = velk::json::texte(*reponse, "fileId").value_or("");
    // The file is examined again after the reply and compared with the values read before the
    // transfer, so a write made while the bytes were travelling shows up here.
    const bool inchange = depot::fichier_inchange(
        *reponse, fichier, taille_et_seconde(montee.chemin), taille, modifie);
    const std::uint64_t taille_notee = inchange ? taille : 0;
    const std::uint64_t modifie_note = inchange ? modifie : 0;
    // The registry's own fingerprint, computed apart from the SHA-256 sent to the service. If it
    // fails the key is left empty and the job goes on, because the service already holds the file.
    auto calcul_registre = socle::bloquant(pool, [chemin = montee.chemin, taille_notee] {
        return empreinte::calculer(chemin, taille_notee);
    });
    const std::string cle = (co_await std::move(calcul_registre)).value_or("");

    // Updated even when the file has changed: the next job on this path then finds the identifier
    // and adds a version to it instead of creating another file.
    memoire->fichier = id;
    memoire->taille = taille_notee;
    memoire->modifie = modifie_note;
    registre::noter_fichier(appli, montee.chemin, id, montee.projet, version_de(*reponse), cle,
                            taille_notee, modifie_note, "poste");
    // Tested only after the memory and the registry are written. Returning earlier would lose the
    // identifier of a file that the service has stored.
    if (!inchange) {
        co_return Echec(std::string(FICHIER_CHANGE));
    }
    co_return id;
}

boost::asio::awaitable<Resultat<std::string>>
envoyer_fichier_studio(std::string projet, app::Appli& appli, studio::FichierAMonter fichier,
                       std::optional<std::string> dossier, std::optional<std::string> fichier_id) {
    MonteeFichier montee;
    montee.chemin = fichier.chemin;
    montee.nom = std::move(fichier.nom);
    montee.nature = std::move(fichier.nature);
    montee.projet = std::move(projet);
    montee.titre = importation::cle_de_titre_nue(fichier.titre);
    // Uses `montee.chemin`, already filled above. A `profondeur` of 0 limits the twin search to
    // the file's own folder.
    montee.arbre = racine_des_doubles(montee.chemin, fichier.profondeur);
    montee.rapatrie = fichier.rapatrie;
    montee.dossier = std::move(dossier);
    montee.fichier_id = std::move(fichier_id);
    auto tache = monter_par_depot(appli, std::move(montee));
    co_return co_await std::move(tache);
}

boost::asio::awaitable<Resultat<std::string>>
envoyer_version_ou_neuf(std::string projet, app::Appli& appli, studio::FichierAMonter fichier,
                        std::optional<std::string> dossier, std::optional<std::string> fichier_id) {
    // Without an identifier the first send was already one of a new file, so its failure is
    // returned without a second send.
    const bool version = fichier_id.has_value();
    // Everything but the identifier is passed by copy, because the second send may need the same
    // values; only that last call moves them.
    auto premier = envoyer_fichier_studio(projet, appli, fichier, dossier, std::move(fichier_id));
    auto issue = co_await std::move(premier);
    if (issue || !version) {
        co_return issue;
    }
    const std::string& erreur = issue.error();
    // Only the service's own refusal of the version sends a new file: after a cut connection,
    // busy storage or a failure on this computer the version may still go up later, and a new
    // file would stand beside it on the service.
    if (echec_de_session(erreur) || !depot::refus_du_site(erreur) ||
        depot::erreur_passagere(erreur)) {
        // The first error goes back unchanged, so the caller sees the real cause and can offer the
        // version again later.
        co_return issue;
    }
    journal::noter(appli, fmt::format("montée : nouvelle version refusée pour « {} » ({}), envoyé "
                                      "comme fichier neuf",
                                      chemins::texte_de(fs::path(fichier.chemin)), erreur));
    auto second = envoyer_fichier_studio(std::move(projet), appli, std::move(fichier),
                                         std::move(dossier), std::nullopt);
    co_return co_await std::move(second);
}

} // namespace velk::miroir
