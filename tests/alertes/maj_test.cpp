// The update roads over the updater's double and the headless shell: when checks run, what the
// user is shown and asked, the background download and its quiet-moment waiter, the waits for
// calm, the manual sequence and the site's button.

#include "alertes/maj.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/barre.hpp"
#include "app/evenements_fenetre.hpp"
#include "app/fenetre_principale.hpp"
#include "app/preparer.hpp"
#include "envois/envois_file.hpp"
#include "miroir/montees.hpp"
#include "plateforme/essai/actualiseur_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/executer.hpp"

namespace velk::maj {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plateforme::MiseAJour;
using plateforme::essai::EtatActualiseurEssai;
using soutien::attendre_que;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
        ++n;
    }
    return n;
}

// Joins the application under test to a hand-moved clock, a headless shell and an updater whose
// answers the test sets. Tasks given to lancer run on the runtime's threads while the test body
// moves the clock. Hence the pattern of the tests below: wait for the sleepers, advance, then wait
// for the effect with attendre_que.
struct Maj_ : ::testing::Test {
    // Declared before the application and the runtime, so it is built before them and destroyed
    // after them.
    socle::horloge::Manuelle horloge;
    soutien::AppliEssai essai;
    app::Appli& appli = essai.appli;
    // Shared with each updater the factory makes: a check and a later installation may use
    // different updater objects and still see the same answers and records. Its fields are read
    // and written under its verrou, as the runtime's threads use them too.
    std::shared_ptr<EtatActualiseurEssai> etat = std::make_shared<EtatActualiseurEssai>();
    // Declared last: its tasks stop before the application goes.
    std::unique_ptr<socle::Runtime> runtime = [] {
        socle::Runtime::Options o;
        o.nom = "essai-maj";
        o.fils = 2;
        return std::make_unique<socle::Runtime>(o);
    }();

    // The count of deposits is global to the process, so a value left by an earlier test would
    // hold installations back in this one.
    void SetUp() override {
        miroir::MONTEES_EN_COURS.store(0);
        appli.etat<Actualiseurs>().fabrique = [e = etat](app::Appli&) {
            return Resultat<std::unique_ptr<plateforme::Actualiseur>>(
                std::make_unique<plateforme::essai::ActualiseurEssai>(e));
        };
    }
    void TearDown() override { runtime.reset(); }

    // Sets what the next check finds and what its download gives. Passing an Echec as the package
    // makes the check succeed and the download fail.
    void offrir(std::string version, Resultat<std::string> paquet = std::string("paquet")) {
        std::lock_guard v(etat->verrou);
        etat->verification =
            std::optional<MiseAJour>(MiseAJour{version, "https://velk.test/" + version, "sig"});
        etat->paquet = std::move(paquet);
    }
    // Returns by value, so the caller holds a copy once the lock is released, even when f picks
    // out a whole list.
    template <class F> auto lire(F f) {
        std::lock_guard v(etat->verrou);
        return f(*etat);
    }
    // The flag of verifier tells a check asked for by the user from one made by itself. Both
    // helpers return once the check has ended, so a check that sleeps on the manual clock must go
    // through lancer instead.
    void manuelle() { soutien::executer(verifier(appli, true)); }
    void automatique() { soutien::executer(verifier(appli, false)); }
    void lancer(boost::asio::awaitable<void> tache) { runtime->lancer(std::move(tache)); }

    std::vector<std::string> titres() const {
        std::vector<std::string> t;
        for (const auto& d : essai.coquille.dialogues()) {
            t.push_back(d.message.titre);
        }
        return t;
    }
    // Creates the window on the first call and changes its state on later ones, so a test can move
    // the focus away simply by calling it again.
    void principale(bool visible, bool focus) {
        if (!essai.coquille.fenetre_existe("principale")) {
            plateforme::ReglagesFenetre r;
            r.etiquette = "principale";
            ASSERT_TRUE(essai.coquille.creer_fenetre(r));
        }
        essai.coquille.regler_fenetre("principale", visible, false, focus);
    }
    // Replaces the whole queue with one task in the given state. A second call therefore moves
    // "t1" on instead of adding another send.
    void envoi_en_attente(envois::EtatTache e) {
        auto& file = appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        file.taches.clear();
        envois::Tache t;
        t.id = "t1";
        t.etat = e;
        file.taches.push_back(t);
    }
    bool marqueur() const { return fs::exists(essai.donnees() / "relance-discrete"); }
};

// Follows the stored time of the last check through its rules: a first look at 5 s, a focus that
// checks from 300 s, a periodic look that checks from 900 s, and a stored time lying in the
// future.
TEST_F(Maj_, LaBoucleVerifieA5sPuisSelonLeFocusEtLaRegleDes900s) {
    const auto verifications = [this] { return lire([](auto& e) { return e.verifications; }); };
    // The double counts a check when it starts; the check still runs for a while after that,
    // and a look that comes meanwhile does nothing (one check at a time).
    const auto verifiees = [&](int n) {
        return attendre_que(
            [&] { return verifications() == n && !VERIFICATION_EN_COURS(appli).load(); });
    };
    lancer(boucle_verification(appli));
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    // One second short of the first look, so the count must still be 0; the next second brings it
    // to 5 s.
    horloge.avancer(4s);
    EXPECT_EQ(verifications(), 0);
    horloge.avancer(1s);
    ASSERT_TRUE(verifiees(1));
    EXPECT_NE(essai.journal().find("mise à jour : déjà à jour"), std::string::npos);

    // The main window's focus, through the set-up hook's handler, and its 300 s rule.
    principale(true, false);
    const auto& etapes = main::etapes_preparation();
    const auto focus = std::find_if(etapes.begin(), etapes.end(),
                                    [](const auto& e) { return e.nom == "main::sur_focus"; });
    ASSERT_NE(focus, etapes.end());
    // The loop's own step is looked up but not run, since a loop already turns here; what matters
    // is that the set-up holds the step and that it has an action.
    const auto boucle = std::find_if(etapes.begin(), etapes.end(), [](const auto& e) {
        return e.nom == "maj::boucle_verification";
    });
    ASSERT_NE(boucle, etapes.end());
    EXPECT_TRUE(boucle->faire);
    ASSERT_TRUE(main::executer_etapes(appli, {*focus}));
    const auto focaliser = [this] {
        plateforme::EvenementFenetre e;
        e.genre = plateforme::GenreEvenementFenetre::focus;
        e.focus = true;
        essai.coquille.injecter_evenement("principale", e);
    };
    // Each move of the clock waits for the loop to be back asleep: a move made while it still
    // works would push its next look one whole move later.
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    // Below the 300 s limit, so this focus must not check; one second later the same event does.
    // The third focus comes just after that check and must add nothing.
    horloge.avancer(299s); // 299 s after the periodic check
    focaliser();
    horloge.avancer(1s); // 300 s
    focaliser();
    ASSERT_TRUE(verifiees(2));
    focaliser();
    // The periodic look (every 60 s) waits 900 s after the focus's check.
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    // 895 s after the focus's check is under 900, so the look changes nothing. The next one comes
    // 60 s later, at 955 s, and checks.
    horloge.avancer(895s);
    EXPECT_EQ(verifications(), 2);
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    horloge.avancer(60s);
    ASSERT_TRUE(verifiees(3));

    // A clock set back below the stored time checks at the next look.
    {
        // Moving the stored time 10,000 ahead has the same effect as a clock set back. The elapsed
        // time is then negative, and a plain comparison with 900 would hold checks off until the
        // clock caught up. The time can be dereferenced because earlier checks have stored one.
        auto& d = maj::DERNIERE_VERIFICATION(appli);
        std::lock_guard v(d.verrou);
        *d.quand += 10'000;
    }
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    horloge.avancer(60s);
    ASSERT_TRUE(verifiees(4));
}

// Holds an automatic check in the middle of its download, then uses the tray's entry. The second
// request must give way without a dialog, a changed entry or another check.
TEST_F(Maj_, UneVerificationManuellePendantUneAutomatiqueNeMontreRien) {
    offrir("2.0.0");
    {
        std::lock_guard v(etat->verrou);
        // Counted on the manual clock: the download stays unfinished until the test advances by 10
        // s.
        etat->duree_telechargement = 10s;
    }
    principale(true, true); // the waiter must not install at once
    plateforme::ReglagesBarre barre;
    barre.id = "velk";
    barre.menu = {plateforme::EntreeMenu::element("maj-chercher", std::string(TEXTE_CHERCHER))};
    ASSERT_TRUE(essai.coquille.creer_barre(barre));
    // Ties the application's update entry to this tray, so that a change of its text would show up
    // here. Without the pair, the unchanged text checked below would prove nothing.
    appli.etat<EntreesMaj>().entrees = {{"velk", "maj-chercher"}};

    // Given to the runtime because the download sleeps on the clock this thread moves; running it
    // here to its end would block for good.
    lancer(verifier(appli, false));
    ASSERT_TRUE(
        attendre_que([&] { return lire([](auto& e) { return e.telechargements.size(); }) == 1; }));
    ASSERT_TRUE(horloge.attendre_dormeurs(1)); // the download is asleep on the clock
    soutien::executer(action_barre(appli));
    EXPECT_TRUE(essai.coquille.dialogues().empty());
    const auto entree = essai.coquille.entree("velk", "maj-chercher");
    ASSERT_TRUE(entree);
    EXPECT_EQ(entree->texte, TEXTE_CHERCHER);
    EXPECT_TRUE(entree->actif);
    // Still the automatic check alone, which then finishes its download as if nothing had come
    // between.
    EXPECT_EQ(lire([](auto& e) { return e.verifications; }), 1);
    horloge.avancer(10s);
    ASSERT_TRUE(attendre_que([&] { return version_prete(appli) == "2.0.0"; }));
}

// Goes through the outcomes of a manual check, each of which shows one dialog: a failure, no
// update, an update set aside earlier, a question, and a program that cannot replace itself.
TEST_F(Maj_, LaVerificationManuelleMontreSonResultatOuPoseLaQuestion) {
    const auto courante = appli.reglages().version;
    struct Cas {
        Resultat<std::optional<MiseAJour>> reponse;
        std::string ecartee; // content of version-ecartee, "" for none
        std::string titre;
        std::string texte;
        std::string ligne;
    };
    const MiseAJour v200{"2.0.0", "u", "s"};
    // The last two rows differ by the version found. The file sets 2.0.0 aside, so finding 2.0.0
    // reads as up to date, while 2.0.1 is another version and is asked about. The newline after
    // the stored version must not spoil the comparison.
    const std::vector<Cas> cas = {
        {Echec("réseau coupé"), "", "Impossible de vérifier les mises à jour",
         "VELK n'a pas pu joindre le serveur. Réessaie plus tard.",
         "mise à jour : rien trouvé (réseau coupé)"},
        {std::optional<MiseAJour>{}, "", "VELK est à jour",
         "Tu as la dernière version, la " + courante + ".", "mise à jour : déjà à jour"},
        {std::optional<MiseAJour>(v200), "2.0.0\n", "VELK est à jour",
         "Tu as la dernière version, la " + courante + ".", "mise à jour : déjà à jour"},
        {std::optional<MiseAJour>(MiseAJour{"2.0.1", "u", "s"}), "2.0.0\n",
         "VELK 2.0.1 est disponible",
         "Tu as la " + courante +
             ". L'installation prend quelques secondes, puis VELK se relance tout seul.\n\nSi "
             "des envois sont en cours, VELK attend qu'ils soient finis.",
         "mise à jour 2.0.1 : « Plus tard »"},
    };
    for (const auto& c : cas) {
        {
            std::lock_guard v(etat->verrou);
            etat->verification = c.reponse;
        }
        // Cleared before each row, so that a version set aside for one does not silence the next.
        fs::remove(essai.donnees() / "version-ecartee");
        if (!c.ecartee.empty()) {
            essai.dossier.ecrire("version-ecartee", c.ecartee);
        }
        const auto avant = essai.coquille.dialogues().size();
        manuelle(); // an unanswered question is declined
        const auto dialogues = essai.coquille.dialogues();
        // Exactly one more dialog: neither a silent check nor a result shown on top of a question.
        ASSERT_EQ(dialogues.size(), avant + 1) << c.titre;
        EXPECT_EQ(dialogues.back().message.titre, c.titre);
        EXPECT_EQ(dialogues.back().message.texte, c.texte);
        EXPECT_NE(essai.journal().find(c.ligne), std::string::npos) << c.ligne;
    }
    const auto question = essai.coquille.dialogues().back().message;
    EXPECT_EQ(question.boutons, (std::vector<std::string>{"Installer et relancer", "Plus tard"}));
    // Declining keeps the offer. The event's payload is JSON, hence the quotes inside the expected
    // string.
    EXPECT_EQ(version_offerte(appli), "2.0.1");
    EXPECT_EQ(essai.coquille.evenements().back().nom, "maj-prete");
    EXPECT_EQ(essai.coquille.evenements().back().charge, "\"2.0.1\"");
    // Declined ("Plus tard"): offered again by the next manual check; nothing downloaded.
    essai.coquille.repondre_message({1});
    // The answer 1 is the index of the second button, "Plus tard".
    manuelle();
    EXPECT_EQ(titres().back(), "VELK 2.0.1 est disponible");
    EXPECT_EQ(occurrences(essai.journal(), "mise à jour 2.0.1 : « Plus tard »"), 2U);
    EXPECT_TRUE(lire([](auto& e) { return e.telechargements.empty(); }));
    EXPECT_FALSE(VERIFICATION_EN_COURS(appli).load());
    // The tray's entry runs the same manual check.
    const auto avant = essai.coquille.dialogues().size();
    main::sur_menu(appli, "maj-chercher");
    EXPECT_TRUE(attendre_que([&] { return essai.coquille.dialogues().size() == avant + 1; }));
    // The dialog can appear before the check has ended. Without this wait, the manual check below
    // could find one still running and do nothing.
    ASSERT_TRUE(attendre_que([&] { return !VERIFICATION_EN_COURS(appli).load(); }));

    // A program in a protected folder says so, asks nothing and downloads nothing.
    {
        std::lock_guard v(etat->verrou);
        etat->remplacable = false;
    }
    manuelle();
    EXPECT_EQ(titres().back(), "VELK 2.0.1 est disponible");
    EXPECT_EQ(essai.coquille.dialogues().back().message.texte, plateforme::MAJ_DOSSIER_PROTEGE);
    // No buttons: the message informs, and there is no choice to make.
    EXPECT_TRUE(essai.coquille.dialogues().back().message.boutons.empty());
    EXPECT_TRUE(lire([](auto& e) { return e.telechargements.empty(); }));
}

// Keeps the quiet moment from coming, first by the focus and then by Live, to see what the waiters
// hold on to while newer versions arrive.
TEST_F(Maj_, LeTelechargementEnFondAttendLeMomentCalmeEtUnSeulAttentifInstalle) {
    principale(true, true);
    // Makes the list of processes contain Live whatever runs on the machine, so the result does
    // not depend on it.
    plateforme::PoseRemplacements live([] {
        plateforme::Remplacements r;
        r.noms_de_processus = [] { return std::optional<std::vector<std::string>>({"Live"}); };
        return r;
    }());

    offrir("2.0.0", std::string("paquet 2.0.0"));
    automatique();
    EXPECT_EQ(version_prete(appli), "2.0.0");
    EXPECT_EQ(version_offerte(appli), "2.0.0");
    // The focused window holds the installation back, so the waiter must be asleep on the clock.
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    const auto journal = essai.journal();
    for (const auto* ligne :
         {"mise à jour disponible : 2.0.0", "mise à jour : téléchargement de 2.0.0 en fond",
          "mise à jour 2.0.0 prête : posée au premier moment calme"}) {
        EXPECT_NE(journal.find(ligne), std::string::npos) << ligne;
    }
    EXPECT_EQ(essai.coquille.evenements().back().nom, "velk-bureau-maj");
    EXPECT_EQ(essai.coquille.evenements().back().charge, R"({"prete":true,"version":"2.0.0"})");

    // The same version again: found, not fetched again, no event, no second waiter.
    const auto evenements = essai.coquille.evenements().size();
    automatique();
    // The package already kept is recognised by its version: the journal notes the find a second
    // time, but the download count stays at 1.
    EXPECT_EQ(lire([](auto& e) { return e.telechargements.size(); }), 1U);
    EXPECT_EQ(essai.coquille.evenements().size(), evenements);
    EXPECT_EQ(occurrences(essai.journal(), "mise à jour disponible : 2.0.0"), 2U);

    // A newer one replaces it, with a waiter of its own.
    offrir("2.0.1", std::string("paquet 2.0.1"));
    automatique();
    EXPECT_EQ(version_prete(appli), "2.0.1");
    // The waiter of 2.0.0 is not cancelled by the newer package: both now sleep.
    ASSERT_TRUE(horloge.attendre_dormeurs(2));

    // The window loses the focus, but Live runs: still waiting.
    principale(true, false);
    // One waiting period. Both wake, see Live and go back to sleep, so finding two sleepers again
    // shows that neither gave up nor installed.
    horloge.avancer(30s);
    ASSERT_TRUE(horloge.attendre_dormeurs(2));
    EXPECT_TRUE(lire([](auto& e) { return e.installes.empty(); }));
}

// Two waiters wake at the same quiet moment for a single kept package. One may install it; the
// other has to end without a second installation or relaunch.
TEST_F(Maj_, LAttentifInstalleQuandToutEstCalmeEtRelanceDiscretement) {
    principale(true, true);
    offrir("2.0.0", std::string("paquet 2.0.0"));
    automatique();
    offrir("2.0.1", std::string("paquet 2.0.1"));
    automatique();
    ASSERT_TRUE(horloge.attendre_dormeurs(2));
    // Live does not run on this platform: only the window holds the two waiters back.
    principale(true, false);
    horloge.avancer(30s);
    ASSERT_TRUE(attendre_que([&] { return essai.coquille.relances_demandees() == 1; }));
    // No sleeper left means the losing waiter ended too, instead of waiting for a package already
    // taken.
    ASSERT_TRUE(attendre_que([&] { return horloge.dormeurs() == 0; }));
    // The list proves both points: one installation, and of the newer package, which had replaced
    // 2.0.0 while the waiters slept.
    EXPECT_EQ(lire([](auto& e) { return e.installes; }), std::vector<std::string>{"paquet 2.0.1"});
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "relance-discrete"), "2.0.1");
    EXPECT_EQ(occurrences(essai.journal(), "mise à jour 2.0.1 installée (moment calme), relance"),
              1U);
    EXPECT_FALSE(version_prete(appli));
}

// Three ways for an update not to go in: a refused download, an installation that fails and loses
// its package, and a protected folder. Each leaves nothing ready; the version stays known as
// offered after the first and the last.
TEST_F(Maj_, UnEchecLaisseLOffreEtVideLaPlace) {
    offrir("2.0.0", Echec("Download request failed with status: 500"));
    automatique();
    EXPECT_NE(essai.journal().find("mise à jour REFUSÉE au téléchargement : Download request "
                                   "failed with status: 500"),
              std::string::npos);
    // What is ready and what is offered are kept apart: the package is missing, but the version
    // can still be proposed.
    EXPECT_FALSE(version_prete(appli));
    EXPECT_EQ(version_offerte(appli), "2.0.0");

    // An installation that fails at a quiet moment drops the update and clears the flag.
    offrir("2.0.0");
    {
        std::lock_guard v(etat->verrou);
        etat->installation = Echec("disque plein");
    }
    // Raised by hand so that its fall can be seen; otherwise the cleared flag checked below could
    // simply never have been set. No main window exists here, so the moment is calm and the waiter
    // tries without waiting for the clock.
    MAJ_EN_ATTENTE(appli).store(true);
    automatique();
    // The waiter's thread notes the refusal, then clears the flag: the wait holds out for both.
    ASSERT_TRUE(attendre_que([&] {
        return essai.journal().find("mise à jour REFUSÉE : disque plein") != std::string::npos &&
               !MAJ_EN_ATTENTE(appli).load();
    }));
    EXPECT_FALSE(version_prete(appli));
    EXPECT_EQ(essai.coquille.relances_demandees(), 0);
    EXPECT_FALSE(marqueur());

    // A protected folder: one line per version, nothing fetched.
    {
        std::lock_guard v(etat->verrou);
        etat->remplacable = false;
        // Forgets the downloads made above, so that an empty list at the end speaks for the
        // protected folder alone.
        etat->telechargements.clear();
    }
    // Two checks find 2.0.0 and one finds 2.0.1, yet each version gets one line: the notice is
    // remembered by version, not written again at every check.
    automatique();
    automatique();
    offrir("2.0.1");
    automatique();
    const auto journal = essai.journal();
    for (const auto* v : {"2.0.0", "2.0.1"}) {
        EXPECT_EQ(occurrences(journal, fmt::format("mise à jour {} : à faire par le gestionnaire "
                                                   "de paquets (dossier protégé)",
                                                   v)),
                  1U);
    }
    EXPECT_TRUE(lire([](auto& e) { return e.telechargements.empty(); }));
    EXPECT_EQ(version_offerte(appli), "2.0.1");
}

// An installation that fails but leaves its package usable is tried again after 900 s, with the
// same package and the same waiter.
TEST_F(Maj_, UneInstallationRateeAttendLeMomentCalmeSuivantSansRetelecharger) {
    const auto refus = [this] { return occurrences(essai.journal(), "REFUSÉE : renommage"); };
    offrir("2.0.0", std::string("paquet 2.0.0"));
    {
        std::lock_guard v(etat->verrou);
        etat->installation = Echec("renommage refusé");
        // Tells the double that the package survives the failure. The previous test leaves this
        // unset, and there the update is dropped.
        etat->intact_apres_echec = true;
    }
    automatique();
    // Everything is calm: the waiter tries at once, fails, keeps the package and waits.
    ASSERT_TRUE(attendre_que([&] {
        return essai.journal().find("mise à jour 2.0.0 : nouvel essai au prochain moment calme") !=
               std::string::npos;
    }));
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    EXPECT_EQ(version_prete(appli), "2.0.0");
    EXPECT_EQ(refus(), 1U);

    // No second try before the pause, however calm; a check of the same version downloads
    // nothing and starts no second waiter.
    horloge.avancer(899s);
    // 899 s is one second short of the pause. The waiter is still asleep and the count of refusals
    // has not moved, though nothing else prevents a try.
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    EXPECT_EQ(refus(), 1U);
    automatique();
    // Still one sleeper: the check saw that the kept package already had its waiter.
    EXPECT_EQ(horloge.dormeurs(), 1U);
    EXPECT_EQ(lire([](auto& e) { return e.telechargements.size(); }), 1U);

    // The next quiet moment installs the same package.
    {
        std::lock_guard v(etat->verrou);
        etat->installation = {};
    }
    // Completes the 900 s, and the double now accepts the installation.
    horloge.avancer(1s);
    ASSERT_TRUE(attendre_que([&] { return essai.coquille.relances_demandees() == 1; }));
    // Two tries but one entry: the list records the installation that succeeded. The download
    // count, still 1, shows that the second try reused the kept package.
    EXPECT_EQ(lire([](auto& e) { return e.installes; }), std::vector<std::string>{"paquet 2.0.0"});
    EXPECT_EQ(lire([](auto& e) { return e.telechargements.size(); }), 1U);
    EXPECT_EQ(refus(), 1U);
    ASSERT_TRUE(attendre_que([&] { return horloge.dormeurs() == 0; }));
}

// Here the package is placed directly, without the background download that normally starts a
// waiter, so the failed click has to start one itself.
TEST_F(Maj_, UnPaquetGardeApresUnEchecDuBoutonAUnAttentif) {
    // The site's button fails with no waiter running: one starts for the package kept.
    appli.etat<MajPrete>().contenu =
        Prete{MiseAJour{"2.0.0", "u", "s"}, plateforme::essai::paquet_essai("prêt")};
    {
        std::lock_guard v(etat->verrou);
        etat->installation = Echec("renommage refusé");
        etat->intact_apres_echec = true;
    }
    // The focus makes the new waiter sleep instead of installing at once, so that it can be seen
    // and counted.
    principale(true, true);
    soutien::executer(installer_au_clic(appli));
    EXPECT_EQ(version_prete(appli), "2.0.0");
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    {
        std::lock_guard v(etat->verrou);
        etat->installation = {};
    }
    principale(true, false);
    // 30 s are enough here: the 900 s pause of the previous test follows a waiter's own failed
    // try, not the button's.
    horloge.avancer(30s);
    ASSERT_TRUE(attendre_que([&] { return essai.coquille.relances_demandees() == 1; }));
    EXPECT_EQ(lire([](auto& e) { return e.installes; }), std::vector<std::string>{"prêt"});
}

// The click itself waits, looking again every 5 s, while a send is pending or a deposit runs.
TEST_F(Maj_, LeBoutonDuSiteAttendLeCalmeEnNotantUneFois) {
    {
        auto& prete = appli.etat<MajPrete>();
        prete.contenu =
            Prete{MiseAJour{"2.0.0", "u", "s"}, plateforme::essai::paquet_essai("paquet")};
    }
    // Two separate obstacles, removed one at a time below, to show that the deposit alone is
    // enough to hold the click.
    envoi_en_attente(envois::EtatTache::attente);
    miroir::MONTEES_EN_COURS.store(1);
    // The wait sleeps on the manual clock, so it has to run beside the test body that advances it.
    lancer(installer_au_clic(appli));
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    EXPECT_TRUE(MAJ_EN_ATTENTE(appli).load());
    envoi_en_attente(envois::EtatTache::fait);
    // Three more looks while the deposit runs: the journal must still hold a single line about the
    // wait, not one for each look.
    for (int i = 0; i < 3; ++i) {
        horloge.avancer(5s); // the deposit still runs
        ASSERT_TRUE(horloge.attendre_dormeurs(1));
    }
    EXPECT_TRUE(lire([](auto& e) { return e.installes.empty(); }));
    miroir::MONTEES_EN_COURS.store(0);
    horloge.avancer(5s);
    ASSERT_TRUE(attendre_que([&] { return essai.coquille.relances_demandees() == 1; }));
    ASSERT_TRUE(attendre_que([&] { return !MAJ_EN_ATTENTE(appli).load(); }));
    EXPECT_EQ(occurrences(essai.journal(), "des envois ou un rendu sont en cours"), 1U);
    EXPECT_NE(essai.journal().find("mise à jour 2.0.0 installée (clic), relance"),
              std::string::npos);
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "relance-discrete"), "2.0.0");

    // Nothing ready: nothing written, the flag cleared.
    fs::remove(essai.donnees() / "relance-discrete");
    // The package went with the first installation. The relaunch count stays at 1, the marker
    // removed above does not come back, and the flag does not stay raised.
    soutien::executer(installer_au_clic(appli));
    EXPECT_EQ(essai.coquille.relances_demandees(), 1);
    EXPECT_FALSE(marqueur());
    EXPECT_FALSE(MAJ_EN_ATTENTE(appli).load());
}

// Accepts the question and reads the tray's line after each piece of the download, then does it
// again with a package that is refused.
TEST_F(Maj_, LaSequenceManuelleSuitLeTelechargementPuisInstalleOuEchoue) {
    std::vector<std::optional<std::string>> lignes;
    {
        std::lock_guard v(etat->verrou);
        // Each pair is the bytes received so far and the expected total: 50 of 200 gives 25 %, 200
        // of 200 gives 100 %. A total of 0 means the size is unknown, so the line drops the
        // percentage instead of dividing by zero.
        etat->morceaux = {{50, 200}, {200, 200}, {300, 0}};
        etat->apres_morceau = [this, &lignes] { lignes.push_back(LIGNE_BARRE(appli)); };
    }
    offrir("2.0.0");
    // The answer 0 picks "Installer et relancer"; without an answer set, the question would count
    // as declined.
    essai.coquille.repondre_message({0});
    manuelle();
    EXPECT_EQ(lignes, (std::vector<std::optional<std::string>>{
                          "Mise à jour 2.0.0 : téléchargement 25 %",
                          "Mise à jour 2.0.0 : téléchargement 100 %",
                          "Mise à jour 2.0.0 : téléchargement en cours"}));
    // After a success the line and the flag stay as they are, since the program is about to be
    // relaunched. The marker is not written on this road, unlike for the button and the quiet
    // moment.
    EXPECT_EQ(LIGNE_BARRE(appli), "Mise à jour 2.0.0 : installation, VELK se relance");
    EXPECT_EQ(lire([](auto& e) { return e.installes; }), std::vector<std::string>{"paquet"});
    EXPECT_NE(essai.journal().find("mise à jour : téléchargement de 2.0.0"), std::string::npos);
    EXPECT_NE(essai.journal().find("mise à jour installée, relance"), std::string::npos);
    EXPECT_EQ(essai.coquille.relances_demandees(), 1);
    EXPECT_FALSE(marqueur());
    EXPECT_TRUE(MAJ_EN_ATTENTE(appli).load());

    // A download refused: the line and the flag cleared, the failure told.
    offrir("2.0.0", Echec("signature du paquet invalide"));
    essai.coquille.repondre_message({0});
    manuelle();
    // After a failure the program goes on running, so both must be cleared: the line would
    // announce an installation that is over, and the flag a wait with no end.
    EXPECT_FALSE(LIGNE_BARRE(appli));
    EXPECT_FALSE(MAJ_EN_ATTENTE(appli).load());
    EXPECT_NE(essai.journal().find("mise à jour REFUSÉE : signature du paquet invalide"),
              std::string::npos);
    EXPECT_EQ(titres().back(), "La mise à jour n'a pas pu s'installer");
    EXPECT_EQ(essai.coquille.dialogues().back().message.texte,
              "Rien n'a été remplacé. VELK la proposera de nouveau.");
    // Still the relaunch of the first run; the refusal adds none.
    EXPECT_EQ(essai.coquille.relances_demandees(), 1);
}

// Starts the three other roads from inside a running installation, which makes the overlap certain
// instead of leaving it to thread timing. One package may go in, and each road that comes second
// must withdraw without harming the first.
TEST_F(Maj_, DeuxInstallationsEnsembleNeRemplacentQuUneFois) {
    appli.etat<MajPrete>().contenu =
        Prete{MiseAJour{"2.0.0", "u", "s"}, plateforme::essai::paquet_essai("prêt")};
    // A different content from the ready package, so that the list of installations tells which
    // road got through.
    offrir("2.0.0", std::string("téléchargé"));
    // The other roads arrive while the site's button puts its package in place.
    bool premiere = true;
    // Stays empty if the panel's road never finished, which the ASSERT below tells apart from a
    // refusal.
    std::optional<Resultat<void>> panneau;
    plateforme::essai::ActualiseurEssai autre(etat);
    const auto pendant = [&] {
        // Lets the first call alone through. If one of the nested roads did install, the hook
        // would otherwise start them all again without end.
        if (!std::exchange(premiere, false)) {
            return;
        }
        // A context of their own: the test's one is busy with the first road.
        boost::asio::io_context contexte;
        auto routes = [&]() -> boost::asio::awaitable<void> {
            auto bouton = installer_depuis_le_panneau(appli);
            panneau = co_await std::move(bouton);
            const MiseAJour trouvee{"2.0.0", "u", "s"};
            auto sequence = sequence_manuelle(appli, autre, trouvee);
            co_await std::move(sequence);
        };
        boost::asio::co_spawn(contexte, routes(), boost::asio::detached);
        // Returns once both coroutines have finished, so their refusals are known before the outer
        // installation resumes. It also keeps routes and its captured references alive for as long
        // as the coroutine uses them.
        contexte.run();
        // A newer update arrives in the meantime. The quiet-moment road called next must leave it
        // in its place when it gives way, not take it out and lose it.
        appli.etat<MajPrete>().contenu =
            Prete{MiseAJour{"2.0.1", "u", "s"}, plateforme::essai::paquet_essai("suivant")};
        installer_et_relancer(appli, "moment calme");
    };
    {
        std::lock_guard v(etat->verrou);
        etat->pendant_installation = pendant;
    }
    soutien::executer(installer_au_clic(appli));

    // The content shows that the button's package went in, and not the one the manual road would
    // have downloaded.
    EXPECT_EQ(lire([](auto& e) { return e.installes; }), std::vector<std::string>{"prêt"});
    EXPECT_EQ(essai.coquille.relances_demandees(), 1);
    ASSERT_TRUE(panneau);
    ASSERT_FALSE(*panneau);
    EXPECT_EQ(panneau->error(), "Une installation de la mise à jour est déjà en cours.");
    EXPECT_EQ(occurrences(essai.journal(),
                          "mise à jour 2.0.0 : une autre installation est en cours, celle-ci "
                          "s'arrête"),
              2U)
        << essai.journal();
    // The waiter left the newer update where it was, and the manual road showed nothing.
    EXPECT_EQ(version_prete(appli), "2.0.1");
    // The manual road that gave way must not leave a progress line behind, nor tell the user of a
    // failure while the other installation succeeds.
    EXPECT_FALSE(LIGNE_BARRE(appli));
    EXPECT_TRUE(titres().empty());
}

} // namespace
} // namespace velk::maj
