/*
 * Checks how the application decides that the network is cut or back, and what it does at each
 * change. Request results, real or built by hand, go through `constater`, while `perdu` and
 * `retrouve` force the change directly. The tests then read the outcome from the state, the
 * journal and the recorded events. Going back online starts a session check in the background, so
 * a test waits for it before it reads what the check leaves behind. Most timing runs on a
 * hand-moved clock, which is declared before the application and so outlives it.
 */
#include "service/reseau.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "noyau/client_http.hpp"
#include "outils_service.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk {
namespace {

using namespace essais_service;
using reseau::Constat;
using socle::horloge::Manuelle;
using socle::http::ErreurHttp;

const auto DEPART = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};

// The search resumes one character after each match, not after its end, so overlapping matches
// would count too.
std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
        ++n;
    }
    return n;
}

// Lets the checks after a cut that `retrouve` started end before the application goes.
bool verifications_finies(AppliService& essai) {
    // The counter is read again until it falls to zero. The caller must test the returned value,
    // because a wait that gives up is only reported through it.
    return attendre_que(
        [&] { return essai.appli.etat<reseau::Reseau>().verifications.load() == 0; });
}

// `entetes_recues` matters for a `coupure`: the same kind means a cut network before the headers
// and a reached service after them.
socle::http::ResultatHttp echec(ErreurHttp::Genre genre, bool entetes_recues = false) {
    ErreurHttp e;
    e.genre = genre;
    e.message = "échec";
    e.entetes_recues = entetes_recues;
    return std::unexpected(e);
}

socle::http::ResultatHttp reponse(int statut) {
    socle::http::Reponse r;
    r.statut = statut;
    return r;
}

TEST(Reseau, ClasseLesIssuesDesRequetes) {
    using G = ErreurHttp::Genre;
    struct Cas {
        std::string nom;
        socle::http::ResultatHttp issue;
        Constat constat;
    };
    // Any status proves that the service was reached, even 401 or 503. A timeout is a cut even
    // after the headers, unlike a broken body, which shows that an answer had begun. Local file
    // errors and the `autre` kind do not accuse the network, and a cancelled request gives no
    // evidence either way.
    const std::vector<Cas> cas = {
        {"200", reponse(200), Constat::joint},
        {"503", reponse(503), Constat::joint},
        {"401", reponse(401), Constat::joint},
        {"pas de connexion", echec(G::non_joint), Constat::coupe},
        {"délai", echec(G::delai), Constat::coupe},
        {"délai après les en-têtes", echec(G::delai, true), Constat::coupe},
        {"poignée de main refusée", echec(G::tls), Constat::coupe},
        {"coupé avant la réponse", echec(G::coupure), Constat::coupe},
        {"corps coupé après les en-têtes", echec(G::coupure, true), Constat::joint},
        {"fichier local", echec(G::fichier), Constat::joint},
        {"autre (redirections, adresse)", echec(G::autre), Constat::joint},
        {"tâche annulée", echec(G::annule), Constat::aucun},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(reseau::classer(c.issue), c.constat) << c.nom;
    }
}

TEST(Reseau, EcritLaDureeDUneCoupure) {
    // Seconds are kept up to 90, minutes up to 5,400 s, then hours. Larger units round to the
    // nearest, halves upwards: 91 s is 1.52 minutes and gives 2, 9,000 s is exactly 2.5 hours and
    // gives 3, while 8,999 s falls just short and gives 2.
    const std::vector<std::pair<std::uint64_t, std::string>> cas = {
        {0, "0 secondes"},   {45, "45 secondes"}, {90, "90 secondes"},
        {91, "2 minutes"},   {100, "2 minutes"},  {5'400, "90 minutes"},
        {5'401, "2 heures"}, {9'000, "3 heures"}, {8'999, "2 heures"},
    };
    for (const auto& [secondes, texte] : cas) {
        EXPECT_EQ(reseau::duree_coupure(secondes), texte) << secondes;
    }
}

TEST(Reseau, UneCoupureNEstDiteQuUneFois) {
    Manuelle manuelle(DEPART);
    AppliService essai;
    EXPECT_EQ(reseau::ecrire_etat(reseau::etat(essai.appli)),
              R"({"en_ligne":true,"coupe_depuis":null})");

    reseau::constater(essai.appli, echec(ErreurHttp::Genre::non_joint));
    // The 42.9 s separate the first failure from the next two. If a later failure restarted the
    // cut, the state below would read 0 instead of 42.
    manuelle.avancer(42900ms);
    reseau::constater(essai.appli, echec(ErreurHttp::Genre::delai));
    reseau::perdu(essai.appli);

    EXPECT_FALSE(reseau::en_ligne(essai.appli));
    // The cut started with the first failure; seconds are truncated.
    EXPECT_EQ(reseau::ecrire_etat(reseau::etat(essai.appli)),
              R"({"en_ligne":false,"coupe_depuis":42})");
    EXPECT_EQ(occurrences(essai.journal(), "réseau perdu : la file attend, rien n'est abandonné"),
              1U);
    const auto evenements = essai.evenements(reseau::EVENEMENT_RESEAU);
    ASSERT_EQ(evenements.size(), 1U);
    // The payload says 0 although 42 s have passed by now, because the event was sent with the
    // first failure and the later ones sent none.
    EXPECT_EQ(evenements[0].charge, R"({"en_ligne":false,"coupe_depuis":0})");
    EXPECT_FALSE(evenements[0].fenetre);

    // A cancelled request says nothing; a failure after the headers means the service answered.
    reseau::constater(essai.appli, echec(ErreurHttp::Genre::annule));
    // Still offline after the cancelled request: `Constat::aucun` must leave the state as it was,
    // in either direction.
    EXPECT_FALSE(reseau::en_ligne(essai.appli));
    reseau::constater(essai.appli, echec(ErreurHttp::Genre::coupure, true));
    EXPECT_TRUE(reseau::en_ligne(essai.appli));
    EXPECT_TRUE(verifications_finies(essai));
}

TEST(Reseau, DesEchecsSimultanesNeCoupentQuUneFois) {
    AppliService essai;
    std::vector<std::thread> fils;
    for (int i = 0; i < 8; ++i) {
        // All eight threads may see the network online at the same moment. Only one of them may
        // make the change, and that one writes the line and sends the event.
        fils.emplace_back([&] { reseau::perdu(essai.appli); });
    }
    for (auto& f : fils) {
        f.join();
    }
    EXPECT_EQ(occurrences(essai.journal(), "réseau perdu"), 1U);
    EXPECT_EQ(essai.evenements(reseau::EVENEMENT_RESEAU).size(), 1U);

    // The joined threads must leave the vector before it is used again. Otherwise the second loop
    // would join them a second time, which throws.
    fils.clear();
    for (int i = 0; i < 8; ++i) {
        fils.emplace_back([&] { reseau::constater(essai.appli, reponse(200)); });
    }
    for (auto& f : fils) {
        f.join();
    }
    EXPECT_EQ(occurrences(essai.journal(), "réseau revenu après"), 1U);
    // The line counted next is written by the background check, so counting before the check ends
    // could find none.
    ASSERT_TRUE(verifications_finies(essai));
    // Nobody is signed in here, so the check ends with this line. A single occurrence shows that
    // eight simultaneous successes started one check, not eight.
    EXPECT_EQ(occurrences(essai.journal(), "réseau revenu mais session à renouveler"), 1U);
}

TEST(Reseau, NoteUnEchecPourLUtilisateur) {
    AppliService essai;
    ErreurHttp e;
    e.genre = ErreurHttp::Genre::non_joint;
    e.message = "la connexion a été refusée";
    // The failure has two readers: the returned sentence is for the user, and the technical
    // message goes to the journal only.
    EXPECT_EQ(reseau::noter(essai.appli, e), "Le site n'a pas répondu.");
    EXPECT_NE(essai.journal().find("réseau : la connexion a été refusée"), std::string::npos);
}

// The check after a cut, by the cut's length and the state of the session and of the window.
TEST(Reseau, ApresLaCoupureVerifieLaSessionEtRechargeAuBesoin) {
    struct Cas {
        std::string nom;
        std::chrono::seconds coupure;
        std::optional<std::int64_t> jeton; // seconds left; nothing: signed out
        bool focus;
        std::string ligne;
        int rechargements;
    };
    // A reload needs three things together: a cut of at least 60 s, a session that is still valid
    // and a window without focus. The 30 s row fails the first, "sous les yeux" the last and "sans
    // session" the second. A token of 3,600 s still has 3,000 s left after the longest cut.
    const std::vector<Cas> cas = {
        {"30 s", 30s, 3'600, false, "session encore valable après la coupure", 0},
        {"10 min en arrière-plan", 600s, 3'600, false, "session encore valable après la coupure",
         1},
        {"60 s tout juste", 60s, 3'600, false, "session encore valable après la coupure", 1},
        {"10 min sous les yeux", 600s, 3'600, true, "session encore valable après la coupure", 0},
        {"sans session", 600s, std::nullopt, false,
         "réseau revenu mais session à renouveler : rien n'est perdu, la file attend", 0},
    };
    for (const auto& c : cas) {
        Manuelle manuelle(DEPART);
        AppliService essai;
        if (c.jeton) {
            essai.connecter(*c.jeton);
        }
        essai.regler_focus(c.focus);
        reseau::perdu(essai.appli);
        manuelle.avancer(c.coupure);
        // A 503 is enough to end the cut, since the service did answer.
        reseau::constater(essai.appli, reponse(503));

        EXPECT_TRUE(reseau::en_ligne(essai.appli)) << c.nom;
        EXPECT_NE(
            essai.journal().find("réseau revenu après " + reseau::duree_coupure(c.coupure.count())),
            std::string::npos)
            << c.nom;
        // The session event, the journal line and the reload all belong to the background check,
        // so none of them can be read before it ends.
        ASSERT_TRUE(verifications_finies(essai)) << c.nom;
        EXPECT_EQ(essai.evenements(session::EVENEMENT_SESSION).size(), 1U) << c.nom;
        EXPECT_NE(essai.journal().find(c.ligne), std::string::npos) << c.nom;
        EXPECT_EQ(essai.rechargements(), c.rechargements) << c.nom;
        const auto evenements = essai.evenements(reseau::EVENEMENT_RESEAU);
        // One event for the loss and one for the return. The check itself must not add a third.
        ASSERT_EQ(evenements.size(), 2U) << c.nom;
        EXPECT_EQ(evenements[1].charge, R"({"en_ligne":true,"coupe_depuis":null})") << c.nom;
    }
}

TEST(Reseau, UneSessionRenouveleeApresLaCoupureEstDite) {
    Manuelle manuelle(DEPART);
    AppliService essai;
    // A token counts as valid only above 30 s left, so with 20 s the check cannot conclude at once
    // and has to wait for a renewal.
    essai.connecter(20);
    reseau::perdu(essai.appli);
    reseau::retrouve(essai.appli);
    // The check waits for a renewed token; the site gives one at its third poll.
    int pas = conduire(
        manuelle, [&] { return !essai.evenements(session::EVENEMENT_SESSION).empty(); }, 500ms, 1,
        [&](int n) {
            if (n == 3) {
                essai.connecter(3'600);
            }
        });
    // The new token is placed at step 3 and the check sees it within that same step, after 1.5 s
    // of moved time.
    EXPECT_EQ(pas, 3);
    ASSERT_TRUE(verifications_finies(essai));
    EXPECT_NE(essai.journal().find("session renouvelée après la coupure"), std::string::npos);
    EXPECT_EQ(essai.evenements(session::EVENEMENT_SESSION).back().charge,
              R"({"connecte":true,"jeton_valide":true,"courriel":"ana@velk.test"})");
    // A token that was not valid before the cut is no reason to reload the page.
    EXPECT_EQ(essai.rechargements(), 1); // the renewal's own reload, at 20 s left
}

TEST(Reseau, LaSondeNInterrogeQuePendantUneCoupure) {
    soutien::ServeurEssai serveur;
    serveur.repondre("GET", "/api/sante", 503, "occupé");
    Manuelle manuelle(DEPART);
    AppliService essai(options_site(serveur.adresse()));
    socle::Runtime runtime(options_runtime());
    runtime.lancer(reseau::sonder(essai.appli));

    // Online: the probe's rounds send nothing.
    for (int i = 0; i < 3; ++i) {
        // The probe must be asleep before the clock moves. Otherwise the 15 s could pass before it
        // starts to wait, and the round would be missed.
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
        manuelle.avancer(15s);
    }
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_TRUE(serveur.requetes().empty());

    // Cut: the next round asks the health route, and any status brings the network back.
    reseau::perdu(essai.appli);
    // The probe sleeps again only once its round is over, so the wait that follows also guarantees
    // that the request has been answered.
    manuelle.avancer(15s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    ASSERT_EQ(serveur.requetes().size(), 1U);
    EXPECT_EQ(serveur.requetes()[0].chemin, "/api/sante");
    EXPECT_TRUE(reseau::en_ligne(essai.appli));
    // The cut begins at 45 s on the hand-moved clock and the next round comes at 60 s, hence 15
    // seconds.
    EXPECT_NE(essai.journal().find("réseau revenu après 15 secondes"), std::string::npos);
    EXPECT_TRUE(verifications_finies(essai));
}

TEST(Reseau, UnServeurQuiNEcouteRienCoupeLeReseau) {
    int port = 0;
    {
        // The server lives only long enough to obtain a port number. Leaving the block closes it,
        // so nothing listens there when the request is sent.
        soutien::ServeurEssai ferme;
        port = ferme.port();
    }
    AppliService essai;
    socle::http::Requete requete;
    requete.adresse = fmt::format("https://127.0.0.1:{}/api/sante", port);
    const auto issue = soutien::executer(main::client_http().envoyer(std::move(requete)));
    reseau::constater(essai.appli, issue);
    // The network stays cut, so no check was started and there is none to wait for.
    EXPECT_FALSE(reseau::en_ligne(essai.appli));
}

} // namespace
} // namespace velk
