// The tidying proposal: the moves of a dry pass that can be made now, asked once of the user,
// and made with their undo lines only on "Ranger".

#include "suivi/rangement_passe.hpp"

#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/texte.hpp"
#include "live/live.hpp"
#include "noyau/appli.hpp"
#include "noyau/fond.hpp"
#include "ouvrir/ouverture.hpp"
#include "plateforme/coquille.hpp"
#include "socle/runtime.hpp"
#include "suivi/rangement_retenue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace velk::rangement {

namespace {

// A proposal of 12 moves is shown whole; from 13 on, message_d_accord shows the first 12 lines and
// gives the count of the rest.
constexpr std::size_t LIGNES_MONTREES = 12;

// The last proposal asked, for the whole program; mirrored in rangement-proposee.txt.
struct Proposition {
    std::mutex verrou;
    // Empty when nothing has been asked, or when the last dry pass had nothing to offer. Read and
    // written under `verrou`.
    std::optional<std::string> texte;
};
Proposition& DERNIERE_PROPOSITION() {
    static Proposition p;
    return p;
}

// Compares the proposal with the last one and remembers it; true when it is to be asked.
bool retenir(app::Appli& appli, const std::optional<std::string>& texte) {
    const auto& donnees = appli.dossier_donnees();
    const std::optional<fs::path> fichier =
        donnees ? std::optional<fs::path>(*donnees / "rangement-proposee.txt") : std::nullopt;
    auto& derniere = DERNIERE_PROPOSITION();
    std::lock_guard verrou(derniere.verrou);
    // The file is read only while memory holds nothing, as after a start, so a proposal already
    // asked before a restart is not asked again.
    if (!derniere.texte && fichier) {
        if (auto lu = disque::lire_fichier(*fichier); lu.issue == disque::Lecture::Issue::lu) {
            derniere.texte = std::move(lu.octets);
        }
    }
    bool a_demander = false;
    // Nothing to propose forgets the last text, so the same moves coming back later are asked
    // again. Otherwise only a text that differs is asked, and it is remembered before the user has
    // answered.
    if (!texte) {
        derniere.texte.reset();
    } else if (texte != derniere.texte) {
        derniere.texte = texte;
        a_demander = true;
    }
    // The file follows the memory even when the text is unchanged. A write or removal that fails
    // is ignored and does not alter the answer.
    if (fichier) {
        if (derniere.texte) {
            (void)disque::ecrire_suivi(appli, "rangement", *fichier, *derniere.texte);
        } else {
            std::error_code ec;
            fs::remove(*fichier, ec);
        }
    }
    return a_demander;
}

} // namespace

void oublier_proposition_pour_essai() {
    auto& derniere = DERNIERE_PROPOSITION();
    std::lock_guard verrou(derniere.verrou);
    // Only the memory is cleared: if rangement-proposee.txt exists, the next call of retenir loads
    // it again.
    derniere.texte.reset();
}

std::string message_d_accord(const std::string& texte, std::size_t nombre) {
    std::string montrees;
    std::size_t lignes = 0;
    // `texte` holds one move per line. For "a\nb", `debut` goes 0, 2, 4 and stops past the size of
    // 3; the last line has no newline, so `find` gives npos and `min` brings it back to the end.
    for (std::size_t debut = 0; debut <= texte.size() && lignes < LIGNES_MONTREES; ++lignes) {
        const auto fin = std::min(texte.find('\n', debut), texte.size());
        if (lignes > 0) {
            montrees += '\n';
        }
        montrees.append(texte, debut, fin - debut);
        debut = fin + 1;
    }
    // `nombre` is the count of moves, not of lines shown: 13 moves add "… et 1 autre", 14 add "…
    // et 2 autres".
    if (nombre > LIGNES_MONTREES) {
        const std::size_t autres = nombre - LIGNES_MONTREES;
        montrees += fmt::format("\n… et {} autre{}", autres, autres >= 2 ? "s" : "");
    }
    return fmt::format("Sur le site, ces projets ont changé d'état ou de dossier. VELK peut ranger "
                       "leurs dossiers sur {} de la même façon :",
                       "ce PC") +
           "\n\n" + montrees + "\n\nRien ne bouge sans ton accord.";
}

// Runs a dry pass over the whole folder, drops the moves that cannot be made now, and hands the
// rest to demander_accord if retenir finds the text new. Success only means that the pass could be
// made, not that anything was asked or moved.
boost::asio::awaitable<Resultat<void>> proposer(app::Appli& appli, std::string org,
                                                fs::path dossier) {
    auto passe = ranger(appli, std::move(org), dossier, std::nullopt, true);
    auto bilan = co_await std::move(passe);
    if (!bilan) {
        co_return Echec(std::move(bilan.error()));
    }
    // Taken once, after the dry pass, so that the folders of one proposal are all judged against
    // the same state.
    const auto etat = live::etat_live();
    // The walk meets folders in the order the disk lists them, which on Linux changes as entries
    // come and go: the proposal is told, and compared with the one already asked, in path order.
    std::sort(bilan->plan.begin(), bilan->plan.end(),
              [](const auto& a, const auto& b) { return chemins::comparer(a.first, b.first) < 0; });
    std::vector<Deplacement> proposables;
    std::string texte;
    std::string lignes;
    for (auto& [de, vers] : bilan->plan) {
        // A folder left out here is missing from the text as well. Once it is free again the text
        // changes, which is what makes retenir ask anew: "A" asked while B was open becomes "A"
        // and "B".
        if (live::ouvert_dans(etat, de) || ouvrir::touche_une_ouverture(appli, de) ||
            a_un_dossier_illisible(de)) {
            journal::noter(appli, fmt::format("rangement : « {} » ouvert, en ouverture ou pas "
                                              "entièrement téléchargé : pas proposé",
                                              chemins::texte_de(de)));
            continue;
        }
        // Built before `de` and `vers` are moved into `proposables` below, which leaves them
        // unusable.
        const std::string ligne = fmt::format("• {} → {}", relatif_ou_entier(dossier, de),
                                              relatif_ou_entier(dossier, vers));
        texte += texte.empty() ? ligne : "\n" + ligne;
        lignes += lignes.empty() ? ligne : " ; " + ligne;
        proposables.emplace_back(std::move(de), std::move(vers));
    }
    const std::optional<std::string> proposition =
        proposables.empty() ? std::nullopt : std::optional<std::string>(texte);
    // False covers both an empty proposal and one equal to the last; the caller gets a plain
    // success for either.
    if (!retenir(appli, proposition)) {
        co_return Resultat<void>{};
    }
    journal::noter(appli, fmt::format("rangement : proposé à Tobrel, {} déplacement(s) : {}",
                                      proposables.size(), lignes));
    // The caller never waits for the user.
    fond::lancer(demander_accord(appli, std::move(texte), std::move(proposables), dossier));
    co_return Resultat<void>{};
}

// Runs on after proposer has returned, so the text, the moves and the folder are taken by value;
// `appli` is a reference and must outlive the dialog.
boost::asio::awaitable<void> demander_accord(app::Appli& appli, std::string texte,
                                             std::vector<Deplacement> deplacements,
                                             fs::path suivi) {
    plateforme::Message message;
    message.titre = "VELK : ranger tes dossiers ?";
    message.texte = message_d_accord(texte, deplacements.size());
    // The order counts: the answer is compared with index 0, which must stay "Ranger". Any other
    // answer is a refusal.
    message.boutons = {"Ranger", "Pas maintenant"};
    // Named, not a temporary of the co_await expression (which g++ 12 may destroy twice).
    auto demander = [&appli, message] {
        return plateforme::attendre_message(appli.coquille(), message);
    };
    bool accepte = false;
    try {
        const auto reponse = co_await socle::bloquant(std::move(demander));
        accepte = reponse.bouton == std::size_t{0};
    } catch (const std::exception&) {
        accepte = false; // a dialog that cannot be shown is a refusal: nothing moves
    }
    if (!accepte) {
        journal::noter(appli, "rangement : proposition laissée (Pas maintenant)");
        co_return;
    }
    // Taken only after the agreement, so the watcher's batches are not held back while the dialog
    // waits. It lives to the end of the coroutine and so covers the trash gestures below too.
    const Retenue retenue;
    std::vector<fs::path> quittes;
    for (const auto& [de, vers] : deplacements) {
        // A move that fails is journalled and the others go on; its parent is not listed in
        // `quittes`, since nothing left it.
        if (auto fait = deplacer_et_noter(appli, de, vers); !fait) {
            journal::noter(appli, fmt::format("rangement (accepté) : {}", fait.error()));
            continue;
        }
        journal::noter(appli, fmt::format("rangement (accepté) : « {} » → « {} »",
                                          chemins::texte_de(de), chemins::texte_de(vers)));
        quittes.push_back(de.parent_path());
    }
    if (suivi.empty()) {
        co_return;
    }
    // The folders the moves emptied go too, deepest first, up to the followed folder, whose
    // "En cours" and "Sortis" stay.
    std::uint64_t jetes = 0;
    // With moves out of A/B/C and A/B, C has to go first, or B would still hold it and be kept.
    std::stable_sort(quittes.begin(), quittes.end(), [](const auto& a, const auto& b) {
        return chemins::composants(a).size() > chemins::composants(b).size();
    });
    const auto base = chemins::composants(suivi).size();
    for (auto dossier : quittes) {
        // Climbs from the emptied folder towards the root. The test is strict, so the climb ends
        // at the followed folder itself without trying to trash it.
        for (; cible_dans_le_suivi(suivi, dossier); dossier = dossier.parent_path()) {
            const auto forme = texte::sans_accents(chemins::nom_fichier(dossier));
            if (chemins::composants(dossier).size() == base + 1 &&
                (forme == "en cours" || forme == "sortis")) {
                break;
            }
            std::error_code ec;
            // The status is that of the entry itself, so a link to a folder ends the climb. So
            // does a folder already trashed, as when two moves left the same parent; the first
            // climb has then dealt with its ancestors.
            if (!fs::is_directory(fs::symlink_status(dossier, ec)) ||
                !jeter_si_vide(appli, dossier)) {
                break;
            }
            ++jetes;
        }
    }
    if (jetes > 0) {
        journal::noter(appli, fmt::format("rangement (accepté) : {} dossier(s) vide(s) à la "
                                          "Corbeille",
                                          jetes));
    }
}

} // namespace velk::rangement
