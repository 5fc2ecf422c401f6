// The one-time library freeing: requested projects untouched for 14 days and identical on the
// service leave this computer at once, their result recorded in "liberer-bibliotheque.fait.json".

#include "bibliotheque/liberer.hpp"

#include <fmt/format.h>

#include <variant>

#include <nlohmann/json.hpp>

#include "bibliotheque/bibliotheque.hpp"
#include "bibliotheque/racine.hpp"
#include "bibliotheque/stockage_passe.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/temps.hpp"
#include "live/live.hpp"
#include "miroir/garde.hpp"
#include "miroir/journal_live.hpp"
#include "miroir/rest.hpp"
#include "ouvrir/ouverture.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"

namespace velk::bibliotheque {

namespace fs = std::filesystem;

namespace {

constexpr auto DELAI = std::chrono::seconds(180);
// In seconds, like the clock value it is subtracted from: 14 × 86,400 = 1,209,600.
constexpr std::uint64_t QUATORZE_JOURS = 1'209'600;

// Totals for the closing journal line; only folders deleted completely are added.
struct Compte {
    std::uint64_t projets = 0;
    std::uint64_t octets = 0;
};

} // namespace

// Report entry of a project that stays, with its reason under "reste"; a freed project has "parti"
// and "fichiers" instead.
nlohmann::json ligne_gardee(std::string_view projet, const fs::path& dossier,
                            std::string_view raison) {
    return {{"dossier", chemins::texte_de(dossier)}, {"projet", projet}, {"reste", raison}};
}

boost::asio::awaitable<void> liberer(app::Appli& appli) {
    co_await socle::horloge::dormir(DELAI);
    co_await liberer_maintenant(appli);
}

// Checks the conditions for the whole run, then takes each requested project through its own
// tests, the costly file reading and service query last, and deletes only what passed them all.
// The returns before the loop write no report, so a later call can still do the work; once the
// report exists, later calls stop at once.
boost::asio::awaitable<void> liberer_maintenant(app::Appli& appli) {
    // Never beside a storage pass: both move and forget the same folders.
    const socle::Permis tour = co_await stockage::tour_de_passe(appli);
    const auto fait = chemins::fichier_donnees_sans_creer(appli, FICHIER_LIBERER_FAIT);
    const auto demande = chemins::fichier_donnees_sans_creer(appli, FICHIER_LIBERER);
    std::error_code erreur;
    // An error while looking for the report also stops the run, since it cannot be told whether
    // the work was done already.
    if (!fait || !demande || fs::exists(*fait, erreur) || erreur) {
        co_return;
    }
    const auto lecture = disque::lire_fichier(*demande);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        co_return;
    }
    const auto requete = json::lire_souple(lecture.octets);
    const auto& projets = json::membre(requete, "projets");
    if (!requete.is_object() || !projets.is_array()) {
        co_return;
    }
    const auto bibliotheque = racine();
    if (!bibliotheque) {
        co_return;
    }
    auto contexte = co_await miroir::contexte_rest(appli);
    if (!contexte) {
        co_return;
    }
    const live::EtatLive etat = live::etat_live();
    const live::DocumentLive& courant = etat.courant;
    // Without knowing which document Live holds, no folder can be said to be unused, so nothing is
    // freed.
    if (std::holds_alternative<live::Inconnu>(courant)) {
        co_return;
    }
    const auto charges = miroir::derniers_sets_live();
    const std::uint64_t maintenant = temps::maintenant();
    // The guard keeps the unsigned subtraction from wrapping: a clock at 2,000,000 gives 790,400,
    // one at 1,000 gives 0. With 0 every recorded set load counts as recent, which keeps folders
    // rather than deleting them.
    const std::uint64_t seuil = maintenant > QUATORZE_JOURS ? maintenant - QUATORZE_JOURS : 0;
    const LiensBibliotheque liens = lire_liens(appli);
    const registre::Instantane registre = registre::lire(appli);

    stockage::OptionsExamen options;
    options.systeme = fichier_systeme;
    options.refuser_liens = false;
    options.erreur_brute = false;
    options.empreinte_vide_si_echec = true;
    options.seuil = seuil;
    // Captures its own copy of the registry snapshot, because it is called from the blocking work
    // below. A path the registry lacks has no identifier.
    auto identifiant = [registre](const fs::path& chemin) -> std::optional<std::string> {
        const auto fiche = registre->fichiers.find(registre::cle_de(chemin));
        if (fiche == registre->fichiers.end()) {
            return std::nullopt;
        }
        return fiche->second.fichier;
    };

    nlohmann::json resultat = nlohmann::json::array();
    Compte compte;
    for (const auto& element : projets) {
        // Entries that are not text, or whose project has no link, are passed over without a line
        // in the report.
        if (!element.is_string()) {
            continue;
        }
        const std::string projet = element.get<std::string>();
        const auto lien = liens.find(projet);
        if (lien == liens.end()) {
            continue;
        }
        const fs::path dossier(lien->second);
        // Keeps the deletion below within the library: a link that leads outside the root, or to a
        // folder that is gone, is skipped.
        if (!chemins::commence_par(dossier, *bibliotheque) || !fs::is_directory(dossier, erreur)) {
            continue;
        }
        // Only records the reason; each use must be followed by `continue`, or the project would
        // go on towards deletion.
        auto garder = [&](std::string_view raison) {
            resultat.push_back(ligne_gardee(projet, dossier, raison));
        };

        // Open now, or a set beneath it loaded at or after the threshold: either one keeps the
        // folder.
        bool par_live = live::ouvert_dans(etat, dossier);
        for (const auto& charge : charges) {
            par_live = par_live || (static_cast<std::uint64_t>(charge.quand) >= seuil &&
                                    live::chemin_sous(charge.chemin, dossier));
        }
        if (par_live) {
            garder("Live l'a ouvert");
            continue;
        }
        // Deleting the folder would take along any other project stored inside it. The project's
        // own registry entry is left out of the comparison, or every project would seem to contain
        // one.
        bool dedans = miroir::est_garde_sur_le_mac(dossier);
        for (const auto& [chemin, id] : registre->projets) {
            dedans = dedans || (!chemins::meme_chemin(chemin, dossier) &&
                                chemins::commence_par(chemin, dossier));
        }
        if (dedans) {
            garder("un projet dedans, ou gardé sur ce Mac");
            continue;
        }

        auto lire = [dossier, identifiant, options] {
            return stockage::examiner(dossier, identifiant, options);
        };
        // Reading the files can take long, so it runs as blocking work away from the coroutine.
        // The lambda owns copies of all it needs.
        auto examen = co_await socle::bloquant(std::move(lire));
        if (!examen) {
            garder(examen.error());
            continue;
        }
        if (examen->touche) {
            garder("touché depuis moins de 14 jours");
            continue;
        }
        // Only files with a key can be asked for, but the comparison below receives the full list,
        // including those without one.
        std::vector<std::string> identifiants;
        for (const auto& c : examen->comparaisons) {
            if (c.cle) {
                identifiants.push_back(*c.cle);
            }
        }
        auto service = co_await stockage::versions_du_service(*contexte, identifiants, true);
        // A failed query keeps the folder as well, under the same reason as a file that differs.
        if (!service || !stockage::memes_fichiers(examen->comparaisons, *service)) {
            garder("un fichier n'est pas identique sur VELK");
            continue;
        }
        // Nothing that was not compared may be deleted with the folder.
        auto revoir = [dossier, options, &examen] {
            return stockage::verifier_encore(dossier, *examen, options);
        };
        // `revoir` borrows `examen`, which is valid only because it is awaited here, while
        // `examen` is still in scope.
        if (auto encore = co_await socle::bloquant(std::move(revoir)); !encore) {
            garder(encore.error());
            continue;
        }

        // The walk may be long ago: a program that took a file of it since keeps it.
        if (live::ouvert_dans(dossier) || ouvrir::touche_une_ouverture(appli, dossier)) {
            garder("Live l'a ouvert");
            continue;
        }

        // Taken before `oublier_sous` removes the entries, since `remettre` needs it to restore
        // them if a later step fails.
        const auto souvenir = stockage::souvenir_de(*registre::lire(appli), dossier);
        registre::oublier_sous(appli, dossier);
        // The registry has already forgotten the folder at this point, so a failure must put its
        // entries back before moving on.
        if (auto delie = delier(appli, projet); !delie) {
            stockage::remettre(appli, projet, dossier, souvenir);
            garder(delie.error());
            continue;
        }
        // Written before the first file goes, so that the saved registry does not list files
        // already deleted if the program stops halfway.
        co_await stockage::ecrire_registre(appli);
        // remove_all takes links away as links, never what they point to.
        fs::remove_all(dossier, erreur);
        if (erreur) {
            // What is left stays linked and followed.
            stockage::remettre(appli, projet, dossier, souvenir);
            co_await stockage::ecrire_registre(appli);
            garder(fmt::format("effacement : {}", erreur.message()));
            continue;
        }
        // Reached only after a complete deletion; a partial one is reported as kept and adds
        // nothing to the totals.
        compte.projets += 1;
        compte.octets += examen->octets;
        resultat.push_back({{"dossier", chemins::texte_de(dossier)},
                            {"fichiers", examen->comparaisons.size()},
                            {"parti", examen->octets},
                            {"projet", projet}});
    }

    if (chemins::fichier_donnees(appli, FICHIER_LIBERER_FAIT)) {
        // Written to the very path tested at the start, which is what makes the run happen once.
        // The `replace` handler matters for folder names that are not valid UTF-8: the default one
        // would throw, after the folders are gone.
        const auto ecrit = disque::ecrire_atomique(
            *fait, resultat.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        disque::suivre_ecriture(appli, "bibliothèque", *fait, ecrit);
    }
    // Whole millions of bytes, rounded down: 1,999,999 bytes are shown as 1 Mo.
    journal::noter(appli, fmt::format("bibliothèque : {} projet(s) identiques sur VELK rendus au "
                                      "site, {} Mo libérés (liberer-bibliotheque.fait.json)",
                                      compte.projets, compte.octets / 1'000'000));
}

} // namespace velk::bibliotheque
