// POST /ouvrir-projet/{projet}: the site's main request, a project opened in the music software
// it was made in, brought down first when this computer has no copy with a session.

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bibliotheque/infos_ableton.hpp"
#include "bibliotheque/racine.hpp"
#include "etat/chemins.hpp"
#include "etat/disque.hpp"
#include "etat/journal.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "live/logiciels.hpp"
#include "noyau/appli.hpp"
#include "ouvrir/descente.hpp"
#include "ouvrir/ouverture.hpp"
#include "ouvrir/ouvrir.hpp"
#include "ouvrir/suivi_ouverture.hpp"
#include "ouvrir/verrou.hpp"
#include "pont/pont.hpp"
#include "pont/pont_ouvrir.hpp"
#include "service/dossier.hpp"
#include "socle/runtime.hpp"
#include "veille/reglages.hpp"

namespace velk::pont {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Opens a project's session in its music software and answers the site with what was opened. The
// session comes from this computer's imposed list, else from the linked folder, else from a
// download; the last two then go through a choice between the folder's sessions. Control next
// passes the expected program, the installed executable and the edit lock before the launch, and
// the first step that fails ends the opening with a sentence for the user. The route turns that
// sentence into a coded reply, so its wording matters to `refus_d_ouverture`.
constexpr std::string_view FICHIER_IMPOSEES = "sessions-imposees.json";
// The download is asked again at most twice when its folder is gone by the time it ends.
constexpr int APPELS_DESCENTE = 3;

// The session to open, its program, and the project folder it lies in (none when imposed).
struct Candidat {
    fs::path session;
    // Dereferenced without a check from the expected-program comparison on, so whoever fills a
    // Candidat must set it.
    const logiciels::Logiciel* logiciel = nullptr;
    std::optional<fs::path> dossier;
};

// A list that cannot be found, read or used counts as no imposed session, and the opening follows
// its usual path.
std::optional<fs::path> session_imposee_ici(app::Appli& appli, const std::string& projet) {
    const auto fichier = chemins::fichier_donnees_sans_creer(appli, FICHIER_IMPOSEES);
    if (!fichier) {
        return std::nullopt;
    }
    const auto lecture = disque::lire_fichier(*fichier);
    if (lecture.issue != disque::Lecture::Issue::lu) {
        return std::nullopt;
    }
    return session_imposee(lecture.octets, projet);
}

// The first row's text column of a read that may fail softly.
asio::awaitable<std::optional<std::string>> premier_texte(app::Appli& appli, std::string phrase,
                                                          std::string table, miroir::Paires paires,
                                                          std::string colonne) {
    // Refused access, a failed read and an empty answer all give nothing, so a caller cannot tell
    // an unset star or title from one it failed to read.
    auto demande_acces = dossier::session_et_cle(appli, std::move(phrase));
    auto acces = co_await std::move(demande_acces);
    if (!acces) {
        co_return std::nullopt;
    }
    auto lecture = dossier::requete_get(appli, *acces, std::move(table), std::move(paires));
    auto lignes = co_await std::move(lecture);
    if (!lignes || lignes->empty()) {
        co_return std::nullopt;
    }
    co_return json::texte(lignes->front(), colonne);
}

// Stands in when the caller passes no download function, giving `ouvrir_projet` the two-parameter
// shape `DescenteOuverture` expects.
asio::awaitable<Resultat<fs::path>> descendre_par_defaut(app::Appli& appli, std::string projet) {
    auto ouverture = ouvrir::ouvrir_projet(appli, projet, projet, true);
    co_return co_await std::move(ouverture);
}

// Steps 8 to 12: a project with no usable copy here is brought down.
asio::awaitable<Resultat<Candidat>> descendre(app::Appli& appli, std::string projet,
                                              DescenteOuverture telecharger) {
    auto demande_acces = dossier::session_et_cle(appli, "L'ouverture");
    auto acces = co_await std::move(demande_acces);
    if (!acces) {
        co_return Echec(std::move(acces.error()));
    }
    auto lecture = descente::arbres_distants(appli, *acces, projet);
    auto arbre = co_await std::move(lecture);
    if (!arbre) {
        co_return Echec(std::move(arbre.error()));
    }
    // Refused only when both places lack a session: the service's tree and the folders registered
    // here. A session known to either one lets the download go ahead. The test comes first so that
    // a project without sessions costs no transfer.
    if (!logiciels::contient_une_session(*arbre) &&
        !dossier_avec_session(*registre::lire(appli), projet)) {
        co_return Echec(std::string("Ce projet n'a pas de session d'un logiciel de musique : rien "
                                    "n'est téléchargé, ses fichiers s'écoutent sur la page."));
    }
    fs::path dossier;
    // If the returned folder is gone after calls 1 and 2, each is logged and the download asked
    // again; call 3 leaves the loop whatever it finds, and the session search below decides. A
    // download error ends the opening at once, without another try. `telecharger` must therefore
    // bear being called several times.
    for (int appel = 1;; ++appel) {
        auto ouverture = telecharger(appli, projet);
        auto issue = co_await std::move(ouverture);
        if (!issue) {
            co_return Echec(std::move(issue.error()));
        }
        dossier = std::move(*issue);
        std::error_code erreur;
        // The error_code overload does not throw: a folder that cannot be examined counts as gone
        // and is asked for again.
        if (appel == APPELS_DESCENTE || fs::is_directory(dossier, erreur)) {
            break;
        }
        journal::noter(appli,
                       fmt::format("ouvrir : « {} » a changé de place pendant l'ouverture, repris",
                                   chemins::texte_de(dossier)));
    }
    auto recente = logiciels::session_recente(dossier);
    if (!recente) {
        co_return Echec(std::string("Ce projet n'a pas de session d'un logiciel de musique."));
    }
    // Linking waits until a session has been found, so a folder without one is not tied to the
    // project.
    bibliotheque::relier(appli, projet, dossier);
    co_return Candidat{std::move(recente->chemin), recente->logiciel, dossier};
}

// Step 13: among the sessions of the folder, the starred one, else the only one or the one
// named like the project.
asio::awaitable<Resultat<Candidat>> choisir_session(app::Appli& appli, std::string projet,
                                                    Candidat candidat) {
    // Requires a candidate with a folder. The linked and downloaded paths both set it; an imposed
    // session has none and does not come through here.
    const fs::path dossier = *candidat.dossier;
    auto lecture_etoile = premier_texte(
        appli, "L'étoile", "sessions_en_etoile",
        {{"select", "file_id"}, {"cle", "eq." + projet}, {"sorte", "eq.projet"}}, "file_id");
    const auto etoile = co_await std::move(lecture_etoile);
    // A star settles the choice before sessions are counted. When its file has no usable copy in
    // this folder, the candidate received is kept and the miss only logged, so the user is not
    // asked to choose.
    if (etoile) {
        const auto registre = registre::lire(appli);
        if (auto session = fichiers_de_session(registre->fichiers, *etoile, dossier)) {
            const auto* logiciel = logiciels::par_extension(*session);
            candidat.session = std::move(*session);
            if (logiciel != nullptr) {
                candidat.logiciel = logiciel;
            }
        } else {
            journal::noter(appli, fmt::format("ouvrir : la session en étoile {} n'est pas dans « "
                                              "{} », la plus récente est prise",
                                              *etoile, chemins::texte_de(dossier)));
        }
        co_return candidat;
    }
    auto sessions = logiciels::sessions_du_dossier(dossier);
    // With none or one session listed there is nothing to choose, and the title is not read.
    if (sessions.size() < 2) {
        co_return candidat;
    }
    // Newest first; the stable sort keeps sessions with equal times in the order the folder
    // listing gave. It must run before the paths are copied below, because the chosen index is
    // used on both lists.
    std::ranges::stable_sort(sessions, std::greater<>{}, &logiciels::SessionTrouvee::modifie);
    auto lecture_titre = premier_texte(appli, "L'ouverture", "projects",
                                       {{"select", "title"}, {"id", "eq." + projet}}, "title");
    const auto titre = co_await std::move(lecture_titre);
    std::vector<fs::path> chemins;
    for (const auto& s : sessions) {
        chemins.push_back(s.chemin);
    }
    const auto choix = logiciels::sessions_hors_live(titre.value_or(""), chemins);
    // A title that could not be read is passed as an empty text. Without a choice the user is
    // asked to star a session, rather than having one of several opened by guess.
    if (!choix) {
        co_return Echec(fmt::format(
            "Ce projet a {} sessions : mets l'étoile sur celle à ouvrir, dans la carte Session.",
            sessions.size()));
    }
    candidat.session = sessions[*choix].chemin;
    candidat.logiciel = sessions[*choix].logiciel;
    co_return candidat;
}

} // namespace

asio::awaitable<Resultat<nlohmann::json>> ouvrir_dans_logiciel(app::Appli& appli,
                                                               std::string projet,
                                                               std::optional<std::string> demande,
                                                               DescenteOuverture telecharger) {
    // The default argument is an empty std::function, and calling one throws, so it is replaced
    // before any use.
    if (!telecharger) {
        telecharger = descendre_par_defaut;
    }
    ouvrir::noter_ouverture(appli, projet);
    // The project's automatic-import switch as the service now holds it, before its folder may
    // start sending files.
    co_await reglages::rafraichir(appli);

    Candidat candidat;
    // An imposed session bypasses the linked folder, the download and the star, but not the
    // program comparison, the executable search or the lock.
    const auto imposee = session_imposee_ici(appli, projet);
    if (imposee) {
        candidat.logiciel = logiciels::par_extension(*imposee);
        // An imposed file whose extension belongs to no known program stops the opening instead of
        // falling back to the linked folder.
        if (candidat.logiciel == nullptr) {
            co_return Echec(std::string("Session imposée sans logiciel connu."));
        }
        candidat.session = *imposee;
    } else {
        std::optional<logiciels::SessionRecente> liee;
        const auto dossier_lie = bibliotheque::dossier_lie(appli, projet);
        if (dossier_lie) {
            liee = logiciels::session_recente(*dossier_lie);
        }
        // A linked folder without a session is treated like no linked folder, and the project is
        // brought down. `liee` is only set when `dossier_lie` is, which is why the latter can be
        // dereferenced here.
        if (liee) {
            bibliotheque::poser_infos_ableton_partout(appli, *dossier_lie);
            candidat = {std::move(liee->chemin), liee->logiciel, dossier_lie};
        } else {
            auto venue = descendre(appli, projet, telecharger);
            auto issue = co_await std::move(venue);
            if (!issue) {
                co_return Echec(std::move(issue.error()));
            }
            candidat = std::move(*issue);
        }
        auto choix = choisir_session(appli, projet, std::move(candidat));
        auto choisi = co_await std::move(choix);
        if (!choisi) {
            co_return Echec(std::move(choisi.error()));
        }
        candidat = std::move(*choisi);
    }
    const auto* logiciel = candidat.logiciel;

    // A blank name, or one `par_nom` does not know, imposes nothing and the project opens in its
    // own program. Known programs are compared by id, not by the text sent.
    if (demande && !texte::rogner(*demande).empty()) {
        const auto* attendu = logiciels::par_nom(*demande);
        if (attendu != nullptr && attendu->id != logiciel->id) {
            // `erreur_autre_logiciel` recognises this sentence by its beginning and by " : il
            // s'ouvre dans "; reworded, it would lose its "autre_logiciel" code.
            co_return Echec(fmt::format("Ce projet est un projet {} : il s'ouvre dans {}.",
                                        logiciel->nom, logiciel->nom));
        }
    }

    // Looked up before the lock is asked for, so a computer without the program does not take it.
    const auto executable =
        logiciels::trouver_executable(*logiciel, logiciels::dossiers_d_installation());
    if (!executable) {
        // `logiciel_absent` cuts the program's name out of this sentence, between the fixed
        // beginning and the first ", et ", to fill the 424 reply.
        co_return Echec(fmt::format(
            "Ce projet est un projet {}, et {} n'est pas installé sur cet ordinateur. VELK ne le "
            "convertit pas dans un autre logiciel. Tu peux récupérer ses pistes et ses exports "
            "depuis la page du projet.",
            logiciel->nom, logiciel->nom));
    }

    auto prise = verrou::prendre(appli, projet, std::string(logiciel->nom));
    const auto tenu = co_await std::move(prise);
    // Only the answer that another place holds the project refuses the opening; any other outcome
    // of the lock request lets it go on.
    if (const auto* ailleurs = std::get_if<verrou::Ailleurs>(&tenu)) {
        co_return Echec(fmt::format(
            "{}. Il pourra être ouvert ici dès qu'il sera fermé.",
            verrou::texte_ouvert_par(ailleurs->par, ailleurs->logiciel, ailleurs->depuis)));
    }

    ouvrir::annoncer_ouverture(appli, projet, "ouverture", 1, 1, 0, 0);
    const fs::path programme = *executable;
    const fs::path session = candidat.session;
    // The closure holds its own copies of both paths, while the application is captured by
    // reference and must outlive the launch.
    auto lancement = socle::bloquant([&appli, programme, session] {
        return ouvrir::lancer_dans_logiciel(appli, programme, session);
    });
    if (auto lance = co_await std::move(lancement); !lance) {
        co_return Echec(std::move(lance.error()));
    }
    // Started only after a successful launch, and only with a project folder: an imposed session
    // gets none of this follow-up.
    if (candidat.dossier) {
        ouvrir::lancer_fil_ouverture(appli, projet, *candidat.dossier);
    }
    journal::noter(appli, fmt::format("ouvrir : session « {} » ouverte dans {}",
                                      chemins::texte_de(session), logiciel->nom));
    // The variable does not hide the namespace `texte`, because a name before "::" is looked up
    // without regard to variables. A path that is not UTF-8 is sent as null, since the JSON
    // library throws by default when serialising such text.
    const auto texte = session.string();
    co_return nlohmann::json{{"logiciel", logiciel->nom},
                             {"ouvert", texte::est_utf8(texte) ? nlohmann::json(texte) : nullptr},
                             {"projet", projet}};
}

asio::awaitable<plateforme::ReponseSchema>
route_ouvrir_projet(app::Appli& appli, plateforme::RequeteSchema requete, std::string projet) {
    auto demande = logiciel_demande(requete.corps);
    // Kept in a local so that the mark lasts across the wait below; `ouvrir_dans_logiciel` counts
    // on its caller for it.
    const auto garde = ouvrir::marquer_ouverture(projet);
    auto ouverture = ouvrir_dans_logiciel(appli, projet, std::move(demande));
    auto issue = co_await std::move(ouverture);
    if (!issue) {
        co_return refus_d_ouverture(appli, issue.error());
    }
    co_return repondre(appli, 200, *issue, true);
}

} // namespace velk::pont
