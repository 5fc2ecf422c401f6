// The mirror loop and the periodic catch-up on the hand-moved clock, with scripted passes: one
// loop at a time, its list fixed after its delay, the stops without retry, the 300 s retries,
// the replay one hour later, the mark cleared on every end; the periodic task's timing, its
// skipped cycles and its series of space passes. Also the activation of an activity's mirror.

#include "miroir/boucle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "envois/etat_montee.hpp"
#include "etat/journal.hpp"
#include "etat/service.hpp"
#include "miroir/boucle_travaux.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/lignes.hpp"
#include "miroir/marques.hpp"
#include "noyau/appli.hpp"
#include "noyau/taches.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::miroir {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Reponse = std::function<Resultat<void>(app::Appli&)>;

// An answer is a function rather than a stored value, so a case can change the application's
// state, or throw, at the moment the pass runs.
Reponse reussir() {
    return [](app::Appli&) { return Resultat<void>{}; };
}
Reponse echouer(std::string texte) {
    return [texte](app::Appli&) { return Resultat<void>(Echec(texte)); };
}

// What the scripted passes answer, in turn per activity (success once a list runs out), and
// what they were asked, in order ("passe a", "descente a /r/a").
struct Script {
    // The scripted work runs on the runtime's threads while the test reads, so both take this
    // lock. The tests fill the answer queues without it, before starting the loop that reads them.
    std::mutex verrou;
    std::map<std::string, std::deque<Reponse>> passes;
    std::map<std::string, std::deque<Reponse>> descentes;
    std::vector<std::string> appels;
    std::vector<std::pair<std::uint64_t, bool>> places; // (days, stop at the floor)
    std::deque<std::uint64_t> libre;                    // free space read in turn; the last stays
    std::uint64_t rattrapages = 0;
    // Files and bytes reported by each space pass; a cycle adds them up over its passes.
    RenduAuNuage par_passe{0, 0};

    // Returns a copy made under the lock, since the loop may still be adding calls.
    std::vector<std::string> vus() {
        std::lock_guard v(verrou);
        return appels;
    }
    std::size_t nombre() {
        std::lock_guard v(verrou);
        return appels.size();
    }
};

// Records the call before choosing and running its answer, so a call is visible to the test while
// its answer is still at work. Waiting for a number of calls therefore does not show that the last
// one has finished; `attendre_fin` does that.
Resultat<void> repondre(const std::shared_ptr<Script>& s, app::Appli& appli,
                        std::map<std::string, std::deque<Reponse>>& liste, const std::string& org,
                        std::string appel) {
    Reponse r = reussir();
    {
        std::lock_guard v(s->verrou);
        s->appels.push_back(std::move(appel));
        auto& file = liste[org];
        if (!file.empty()) {
            r = std::move(file.front());
            file.pop_front();
        }
    }
    // Runs outside the lock: an answer may take its time, start other work or throw, and the test
    // must still be able to read the script meanwhile.
    return r(appli);
}

// The script and the strings are taken by value, so the coroutine's frame owns them across
// suspensions. The shared pointer also keeps a script alive after the test has replaced its own.
asio::awaitable<Resultat<void>> passe_jouee(std::shared_ptr<Script> s, app::Appli& appli,
                                            std::string org) {
    co_return repondre(s, appli, s->passes, org, "passe " + org);
}
asio::awaitable<Resultat<void>> descente_jouee(std::shared_ptr<Script> s, app::Appli& appli,
                                               std::string org, std::string racine) {
    co_return repondre(s, appli, s->descentes, org, "descente " + org + " " + racine);
}
asio::awaitable<std::uint64_t> rattrapage_joue(std::shared_ptr<Script> s) {
    std::lock_guard v(s->verrou);
    s->appels.push_back("rattrapage");
    ++s->rattrapages;
    // The 2 is what the journal line "rattrapage : 2 fichier(s)" is checked against.
    co_return 2;
}
asio::awaitable<RenduAuNuage> place_jouee(std::shared_ptr<Script> s, std::uint64_t jours,
                                          bool plancher) {
    // The lock is held up to the `co_return`; with no `co_await` in between, it is never carried
    // across a suspension.
    std::lock_guard v(s->verrou);
    s->places.emplace_back(jours, plancher);
    co_return s->par_passe;
}

Travaux travaux_joues(const std::shared_ptr<Script>& s) {
    Travaux t;
    t.passe = [s](app::Appli& a, std::string org) { return passe_jouee(s, a, std::move(org)); };
    t.descendre = [s](app::Appli& a, std::string org, std::string racine) {
        return descente_jouee(s, a, std::move(org), std::move(racine));
    };
    t.rattraper = [s](app::Appli&) { return rattrapage_joue(s); };
    t.rendre_au_nuage = [s](app::Appli&, std::uint64_t jours, bool plancher) {
        return place_jouee(s, jours, plancher);
    };
    // Each reading uses up one value until a single one is left, so a row can describe how the
    // disk changes between passes. With no value at all the disk reads as full.
    t.place_libre = [s] {
        std::lock_guard v(s->verrou);
        const auto valeur = s->libre.empty() ? 0 : s->libre.front();
        if (s->libre.size() > 1) {
            s->libre.pop_front();
        }
        return valeur;
    };
    return t;
}

class Boucle : public ::testing::Test {
protected:
    // The mark belongs to the process, not to the fixture: one left set by an earlier test would
    // keep the loops of this one from starting.
    void SetUp() override { ASSERT_FALSE(miroir_en_cours.load()); }

    // Writes a whole new state, so whatever an earlier run stored, such as a stop reason, is
    // replaced by the default.
    void etat(const std::string& org, bool actif, std::uint64_t echecs = 0) {
        EtatMiroir e;
        e.org = org;
        e.racine = "/r/" + org;
        e.actif = actif;
        e.echecs = echecs;
        enregistrer_etat(essai.appli, e);
    }
    // The state must exist, as the optional is dereferenced unchecked.
    EtatMiroir lu(const std::string& org) { return *etat_de_l_activite(essai.appli, org); }
    // The loop keeps the script current at this call; replacing `script` later does not affect it.
    void lancer_joue(std::uint64_t delai = 3) { lancer(essai.appli, delai, travaux_joues(script)); }
    // Moves the clock once the loop sleeps, then waits until the script saw `appels` calls.
    void avancer(std::chrono::seconds duree, std::size_t appels) {
        ASSERT_TRUE(horloge.attendre_dormeurs(1));
        horloge.avancer(duree);
        // `appels` is the total since the script was created, not the number of new calls: a
        // second run of five calls after a first of three waits for 8.
        ASSERT_TRUE(soutien::attendre_que([&] { return script->nombre() >= appels; }))
            << script->nombre();
    }
    void attendre_fin() {
        ASSERT_TRUE(soutien::attendre_que([] { return !miroir_en_cours.load(); }));
    }
    // The journal covers the whole test, so these counts add up over successive runs.
    std::size_t lignes(std::string_view motif) const {
        return soutien::occurrences(essai.journal(), motif);
    }

    // Declared before `essai` and so destroyed after it: some tests end with a loop still asleep
    // on this clock.
    socle::horloge::Manuelle horloge;
    soutien::AppliEssai essai;
    std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(Boucle, SansEtatActifRienNeDemarre) {
    // Two starts without work: first with no state at all, then with one that is switched off.
    // Neither may take the mark or leave a sleeper.
    lancer_joue();
    etat("a", false);
    lancer_joue();
    EXPECT_FALSE(miroir_en_cours.load());
    EXPECT_EQ(horloge.dormeurs(), 0U);
}

TEST_F(Boucle, DeuxAppelsDemarrentUneSeuleBoucleQuiPasseChaqueActiviteActivePuisRattrape) {
    // Saved in the order b, a: the expected calls show that the loop does not follow the order of
    // saving.
    etat("b", true);
    etat("a", true);
    etat("c", false);
    lancer_joue(20);
    lancer_joue(3);
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    EXPECT_TRUE(miroir_en_cours.load());
    EXPECT_EQ(horloge.dormeurs(), 1U);
    // The second start asked for 3 s. Silence at 19 s shows that it was dropped, neither starting
    // its own loop nor shortening the first delay.
    horloge.avancer(19s);
    EXPECT_EQ(script->nombre(), 0U);
    // Five calls: a pass and a descent for each of a and b, then one catch-up for the run.
    avancer(1s, 5);
    attendre_fin();
    EXPECT_EQ(script->vus(), (std::vector<std::string>{"passe a", "descente a /r/a", "passe b",
                                                       "descente b /r/b", "rattrapage"}));
    EXPECT_EQ(lignes("échecs à rejouer"), 0U);
}

// The run's list is read after its delay: an activity switched on while the passes run waits
// for the next run, which its own activation cannot start while the mark is held.
TEST_F(Boucle, UneActiviteAllumeePendantLesPassesAttendLaProchaine) {
    etat("a", true);
    script->passes["a"].push_back([this](app::Appli& appli) {
        activer(appli, "b", "/r/b");
        return Resultat<void>{};
    });
    lancer_joue();
    avancer(3s, 3);
    attendre_fin();
    EXPECT_EQ(script->vus(),
              (std::vector<std::string>{"passe a", "descente a /r/a", "rattrapage"}));
    // The activation is saved even though it could not start a loop, and that saved state is what
    // the next run picks up.
    EXPECT_TRUE(lu("b").actif);
    EXPECT_EQ(lignes("miroir b : activé sur « /r/b »"), 1U);

    lancer_joue();
    // Three calls from the first run plus five from this one.
    avancer(3s, 8);
    attendre_fin();
    EXPECT_EQ(script->vus(), (std::vector<std::string>{"passe a", "descente a /r/a", "rattrapage",
                                                       "passe a", "descente a /r/a", "passe b",
                                                       "descente b /r/b", "rattrapage"}));
}

TEST_F(Boucle, LesArretsSansNouvelEssaiNotentLaRaisonEtPassentALaSuivante) {
    const std::string ne_suit_pas = "l'activité ne suit pas « /r/a » sur ce poste";
    struct Cas {
        std::string erreur;
        std::optional<std::string> motif; // the reason of the paused lines
    };
    // Both errors end the activity for this run, with no descent and no wait. They differ in the
    // paused lines: a pause gives them the reason "suspendu", the other error leaves them without
    // one.
    for (const Cas& c : {Cas{"mis en pause", "suspendu"}, Cas{ne_suit_pas, std::nullopt}}) {
        SCOPED_TRACE(c.erreur);
        // A new script brings the call count back to 0 for each case. The journal is not reset,
        // which is why the line counted below includes the error text.
        script = std::make_shared<Script>();
        etat("a", true);
        etat("b", true);
        // The lines of the activity's pass, and none of another activity's.
        ouvrir_lignes("a", {{"Clients/Demo", 10, false}});
        script->passes["a"].push_back(echouer(c.erreur));
        lancer_joue();
        avancer(3s, 4);
        attendre_fin();
        EXPECT_EQ(script->vus(), (std::vector<std::string>{"passe a", "passe b", "descente b /r/b",
                                                           "rattrapage"}));
        EXPECT_EQ(lignes("miroir a : pause (" + c.erreur + ")"), 1U);
        EXPECT_EQ(lu("a").arrete, c.erreur);
        // The table is shared by the process, so it is read under its own lock.
        auto& table = etat_montee::PASSE();
        std::lock_guard v(table.verrou);
        EXPECT_EQ(table.lignes.at("Clients/Demo").etat, "en_pause");
        EXPECT_EQ(table.lignes.at("Clients/Demo").motif, c.motif);
    }
}

TEST_F(Boucle, UnServiceMuetEstReessayeToutesLesCinqMinutesTantQueLeMiroirResteAllume) {
    const std::string muet = "Le site n'a pas répondu : délai dépassé";
    etat("a", true);
    etat("b", true);
    ouvrir_lignes("b", {{"X/Y", 1, false}});
    // Calls for a fall at 3, 303, 603 and 903 s: three failures, then an answer that depends on
    // the state at that moment.
    for (int i = 0; i < 3; ++i) {
        script->passes["a"].push_back(echouer(muet));
    }
    // Switched off during the third wait: the pass of the next attempt stops, the last one.
    script->passes["a"].push_back([](app::Appli& appli) {
        const auto e = etat_de_l_activite(appli, "a");
        return e && e->actif ? Resultat<void>{} : Resultat<void>(Echec("mis en pause"));
    });
    lancer_joue();
    avancer(3s, 1);
    for (std::size_t n = 2; n <= 3; ++n) {
        ASSERT_TRUE(horloge.attendre_dormeurs(1));
        // Just short of the 300 s wait nothing may have been called; the second added by the next
        // `avancer` triggers the attempt.
        horloge.avancer(299s);
        EXPECT_EQ(script->nombre(), n - 1);
        avancer(1s, n);
    }
    // A sleeping loop has finished handling the third failure, so its reason is saved by now and
    // switching off cannot overlap with the pass.
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    EXPECT_EQ(lu("a").arrete, muet);
    (void)modifier_etat(essai.appli, "a", [](EtatMiroir& e) { e.actif = false; });
    // Seven calls: four passes of a, then b's two and the catch-up. b waited through the retries
    // of a, since activities are taken one after the other.
    avancer(300s, 7);
    attendre_fin();
    EXPECT_EQ(script->vus(),
              (std::vector<std::string>{"passe a", "passe a", "passe a", "passe a", "passe b",
                                        "descente b /r/b", "rattrapage"}));
    EXPECT_EQ(lignes("miroir a : pause (" + muet + ")"), 3U);
    EXPECT_EQ(lignes("miroir a : pause (mis en pause)"), 1U);
    EXPECT_EQ(lu("a").arrete, "mis en pause");
    // Another activity's lines are never paused by this one's failures.
    auto& table = etat_montee::PASSE();
    std::lock_guard v(table.verrou);
    EXPECT_NE(table.lignes.at("X/Y").etat, "en_pause");
}

TEST_F(Boucle, UneDescenteRateeRejoueLaPasseAvantElle) {
    etat("a", true);
    // The retry starts again from the pass, not from the descent that failed, which makes five
    // calls in all.
    script->descentes["a"].push_back(echouer("descente : le site n'a pas répondu"));
    lancer_joue();
    avancer(3s, 2);
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    avancer(300s, 5);
    attendre_fin();
    EXPECT_EQ(script->vus(), (std::vector<std::string>{"passe a", "descente a /r/a", "passe a",
                                                       "descente a /r/a", "rattrapage"}));
    // The successful retry does not clear the reason. Activation does, as tested further down.
    EXPECT_EQ(lu("a").arrete, "descente : le site n'a pas répondu");
}

// Two activities left on with failures: one line and one new run, an hour later.
TEST_F(Boucle, LesEchecsRestantsSontRejouesUneHeureApresUneSeuleFois) {
    etat("a", true, 3);
    etat("b", true, 1);
    etat("c", true, 0);
    lancer_joue();
    // Six calls for three activities plus the catch-up. The number of failures, 3 or 1, does not
    // change how often an activity is passed.
    avancer(3s, 7);
    // The line is written after the catch-up call that `avancer` waited for, so it needs a wait of
    // its own.
    ASSERT_TRUE(soutien::attendre_que([&] { return lignes("échecs à rejouer") == 1; }));
    EXPECT_EQ(lignes("miroir : échecs à rejouer dans une heure"), 1U);
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    EXPECT_EQ(horloge.dormeurs(), 1U);
    // The mark stays held through the hour, so another start during that time is ignored.
    EXPECT_TRUE(miroir_en_cours.load());
    // 3599 s and then 1 s make exactly the hour. The new run goes straight to its passes, without
    // the 3 s starting delay.
    horloge.avancer(3599s);
    EXPECT_EQ(script->nombre(), 7U);
    avancer(1s, 8);
    EXPECT_EQ(script->vus().at(7), "passe a");
}

TEST_F(Boucle, LaMarqueTombeQuandUnePasseLeveUneException) {
    etat("a", true);
    // The return type has to be written out: a body that only throws would be deduced as void and
    // would not convert to a `Reponse`.
    script->passes["a"].push_back(
        [](app::Appli&) -> Resultat<void> { throw std::runtime_error("panne imprévue"); });
    lancer_joue();
    avancer(3s, 1);
    attendre_fin();
    // The next start is not held back by the broken run.
    lancer_joue();
    // The loop is left asleep here; the next test's SetUp then checks that tearing down the
    // fixture released the mark.
    EXPECT_TRUE(miroir_en_cours.load());
}

TEST_F(Boucle, LaRaisonDArretEstGardeeSansSesSecrets) {
    const std::string erreur = "Refusé par le site (403). Ce projet ne t'est pas ouvert. [POST "
                               "/init, réponse : {\"lien\":\"https://x/y?access_token=abc123\"}]";
    etat("a", true);
    script->passes["a"].push_back(echouer(erreur));
    script->passes["a"].push_back(echouer("mis en pause"));
    lancer_joue();
    avancer(3s, 1);
    // The loop sleeps before its retry once the failure is handled, so the reason can be read now.
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    const auto arrete = lu("a").arrete;
    ASSERT_TRUE(arrete);
    EXPECT_EQ(*arrete, journal::caviarder(erreur));
    // Equality with `caviarder` would also hold if it changed nothing or removed everything, so
    // these two lines check that the secret is gone and the useful part remains.
    EXPECT_EQ(arrete->find("abc123"), std::string::npos);
    EXPECT_NE(arrete->find("Refusé par le site (403)"), std::string::npos);
}

// --- Activation ---

TEST_F(Boucle, ActiverGardeLesCompteursEffaceLArretEtLanceLaBoucleApresTroisSecondes) {
    EtatMiroir e;
    e.org = "a";
    e.racine = "/ancien";
    e.arrete = "mis en pause";
    e.fichiers_total = 5;
    e.fichiers_faits = 4;
    e.echecs = 1;
    e.hors_projet = {"/ancien/x.wav"};
    e.maj = "1700000000";
    enregistrer_etat(essai.appli, e);

    activer(essai.appli, "a", "/r/a");
    // Exactly three fields may differ from the earlier state: the root, the switch and the stop
    // reason. The rest, including the list of files outside projects and the `maj` stamp, must
    // come through unchanged.
    auto attendu = e;
    attendu.racine = "/r/a";
    attendu.actif = true;
    attendu.arrete.reset();
    EXPECT_EQ(lu("a"), attendu);
    EXPECT_EQ(lignes("miroir a : activé sur « /r/a »"), 1U);
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    EXPECT_TRUE(miroir_en_cours.load());

    // A new activity starts from a state at its defaults; the running loop is left alone.
    activer(essai.appli, "b", "/r/b");
    EtatMiroir nouveau;
    nouveau.org = "b";
    nouveau.racine = "/r/b";
    nouveau.actif = true;
    EXPECT_EQ(lu("b"), nouveau);
    EXPECT_EQ(horloge.dormeurs(), 1U);
}

TEST_F(Boucle, ActiverRefuseUnIdentifiantInvalideEtLaRacineDuStudio) {
    // The root is stored with a trailing slash, yet both the folder itself and one below it must
    // be refused.
    essai.dossier.ecrire("studio-artists.json", R"({"racine":"/studio/artistes/","actif":true})");
    activer(essai.appli, "a", "/studio/artistes/ana");
    activer(essai.appli, "a", "/studio/artistes");
    for (const char* org : {"", "x/y"}) {
        activer(essai.appli, org, "/r/a");
    }
    EXPECT_EQ(lignes("miroir a : refusé sur « /studio/artistes/ana », dossier monté par la synchro "
                     "du studio (ARTISTS)"),
              1U);
    // The closing mark straight after "artistes" keeps the line about the subfolder out of this
    // count.
    EXPECT_EQ(lignes("miroir a : refusé sur « /studio/artistes », dossier monté"), 1U);
    EXPECT_EQ(lignes("miroir : activation refusée, identifiant « x/y » invalide"), 1U);
    EXPECT_EQ(lignes("miroir : activation refusée, identifiant «  » invalide"), 1U);
    EXPECT_EQ(lignes("activé"), 0U);
    // A refusal must leave no state on disk, or a later start would find the activity switched on.
    std::vector<std::string> fichiers;
    for (const auto& f : std::filesystem::directory_iterator(essai.donnees())) {
        fichiers.push_back(f.path().filename().string());
    }
    EXPECT_EQ(
        std::ranges::count_if(fichiers, [](const auto& n) { return n.starts_with("miroir"); }), 0);
    EXPECT_FALSE(miroir_en_cours.load());
    EXPECT_EQ(horloge.dormeurs(), 0U);
}

// --- The periodic catch-up ---

class Rattrapage : public Boucle {
protected:
    // Returns once the task sleeps; a clock moved earlier would not count towards its first delay.
    void demarrer() {
        auto runtime = essai.appli.runtime_fond();
        ASSERT_TRUE(runtime);
        main::lancer_tache(essai.appli, runtime->get(),
                           boucle_rattrapage(essai.appli, travaux_joues(script)));
        ASSERT_TRUE(horloge.attendre_dormeurs(1));
    }
    std::uint64_t rattrapages() {
        std::lock_guard v(script->verrou);
        return script->rattrapages;
    }
    std::vector<std::pair<std::uint64_t, bool>> places() {
        std::lock_guard v(script->verrou);
        return script->places;
    }
    // Moves to the next cycle and waits until it has written its "place :" line.
    void cycle(std::chrono::seconds duree) {
        // Counted before the clock moves. Taken afterwards, the count might already include the
        // new line, and the wait would never see it rise.
        const auto avant = lignes("place : ");
        ASSERT_TRUE(horloge.attendre_dormeurs(1));
        horloge.avancer(duree);
        ASSERT_TRUE(soutien::attendre_que([&] { return lignes("place : ") == avant + 1; }));
    }
};

TEST_F(Rattrapage, PremierCycleATroisMinutesPuisToutesLesSixHeures) {
    // Sizes are shown in decimal units with the remainder cut: 12'345'678 bytes read "12 Mo" and
    // 200'000'000'000 read "200 Go".
    script->libre = {200'000'000'000};
    script->par_passe = {3, 12'345'678};
    demarrer();
    horloge.avancer(179s);
    EXPECT_EQ(rattrapages(), 0U);
    cycle(1s);
    EXPECT_EQ(rattrapages(), 1U);
    EXPECT_EQ(lignes("rattrapage : 2 fichier(s) proposés à la montée"), 1U);
    EXPECT_EQ(lignes("place : 3 fichier(s) rendus au nuage, 12 Mo libérés (200 Go libres, "
                     "plancher 150 Go)"),
              1U);
    // The "place :" line appears before the task goes back to sleep, so the next move of the clock
    // has to wait for the sleeper.
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    // 21'599 s and then 1 s make the six hours, counted from the end of the first cycle.
    horloge.avancer(21'599s);
    EXPECT_EQ(rattrapages(), 1U);
    cycle(1s);
    EXPECT_EQ(rattrapages(), 2U);
}

// One cycle per row: the 7-day pass always, the next ones while the disk stays under the floor,
// which those are asked to watch themselves.
TEST_F(Rattrapage, LaSerieDesPassesDePlaceSArreteAuPlancher) {
    struct Cas {
        std::deque<std::uint64_t> libre;
        std::vector<std::pair<std::uint64_t, bool>> passes;
        const char* ligne;
    };
    // Free space is read after each pass, and once more for the line. In the last row
    // 149'999'999'999 is under the floor and leads to the 3-day pass, 100'000'000'000 to the 1-day
    // pass, and 150'000'000'000 stops the series because the floor itself is enough; the line then
    // reads 151. A disk that stays at 0 goes through all four passes.
    const std::vector<Cas> cas = {
        {{0}, {{7, false}, {3, true}, {1, true}, {0, true}}, "(0 Go libres, plancher 150 Go)"},
        {{150'000'000'000}, {{7, false}}, "(150 Go libres"},
        {{149'999'999'999, 100'000'000'000, 150'000'000'000, 151'000'000'000},
         {{7, false}, {3, true}, {1, true}},
         "(151 Go libres"},
    };
    // One file and 2 Mo per pass make the totals follow the number of passes: four passes give 4
    // files and 8 Mo.
    script->par_passe = {1, 2'000'000};
    demarrer();
    auto attente = std::chrono::seconds(PREMIER_RATTRAPAGE);
    for (const auto& c : cas) {
        SCOPED_TRACE(c.ligne);
        {
            // The task is already running, though asleep, so the script changes under its lock.
            std::lock_guard v(script->verrou);
            script->libre = c.libre;
            script->places.clear();
        }
        cycle(attente);
        attente = std::chrono::seconds(PERIODE_RATTRAPAGE);
        EXPECT_EQ(places(), c.passes);
        const auto n = c.passes.size();
        EXPECT_EQ(lignes(fmt::format("place : {} fichier(s) rendus au nuage, {} Mo libérés {}", n,
                                     2 * n, c.ligne)),
                  1U)
            << essai.journal();
    }
}

TEST_F(Rattrapage, UnCycleEstSauteEntierPendantQueLaBoucleTourne) {
    demarrer();
    {
        // Holds the mark as a running loop would, until the end of this block.
        PriseMarque boucle_en_cours;
        ASSERT_TRUE(boucle_en_cours.tenue());
        horloge.avancer(180s);
        // Back asleep, the task has been through the cycle due at 180 s without doing anything.
        ASSERT_TRUE(horloge.attendre_dormeurs(1));
        EXPECT_EQ(rattrapages(), 0U);
        EXPECT_TRUE(places().empty());
        EXPECT_EQ(lignes("place : "), 0U);
    }
    // Releasing the mark does not bring the skipped cycle back: the next one comes a full period
    // later, and counts once.
    cycle(std::chrono::seconds(PERIODE_RATTRAPAGE));
    EXPECT_EQ(rattrapages(), 1U);
}

} // namespace
} // namespace velk::miroir
