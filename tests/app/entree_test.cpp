#include "app/entree.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/entree_plateforme.hpp"
#include "app/fenetre_principale.hpp"
#include "bibliotheque/crochets_bibliotheque.hpp"
#include "etat/registre.hpp"
#include "etat/registre_essai.hpp"
#include "interface/configuration.hpp"
#include "noyau/crochets_miroir.hpp"
#include "plateforme/essai/coquille_essai.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/programme.hpp"
#include "studio/crochets_studio.hpp"
#include "suivi/crochets_suivi.hpp"
#include "velk/reglages_construction.hpp"

extern char** environ;

namespace velk::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using soutien::DossierTemporaire;

using soutien::attendre_que;

// Counts matches that do not overlap, because the search resumes after the whole match: "aa" is
// found twice in "aaaa", at 0 and 2. The motif must hold at least one character, since the search
// moves on by its length.
std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto pos = texte.find(motif); pos != std::string::npos;
         pos = texte.find(motif, pos + motif.size())) {
        ++n;
    }
    return n;
}

// --- Through the real program -----------------------------------------------------------------

using soutien::Programme;

TEST(Lancement, UnSecondLancementPasseLaMainEtLaPremiereCopieContinue) {
    DossierTemporaire racine;
    // create_directories leaves the mode to the umask, so the chmod that follows sets owner-only
    // access explicitly, before any copy starts.
    fs::create_directories(racine / "execution");
    ::chmod((racine / "execution").c_str(), 0700);
    const auto journal = racine / "donnees" / construction::IDENTIFIANT / "journal.txt";

    Programme premiere(racine.chemin(), {"--sans-fenetre"}, "premiere");
    ASSERT_TRUE(premiere.lance());
    // The wait also ends if the program exits early. A copy that dies at start then fails on the
    // next assertion with its output, instead of using up the 60 s.
    ASSERT_TRUE(attendre_que(
        [&] {
            return DossierTemporaire::lire(journal).find("VELK 1.6.12 démarre") !=
                       std::string::npos ||
                   premiere.fini();
        },
        60s))
        << premiere.sortie();
    ASSERT_FALSE(premiere.fini()) << premiere.sortie();

    // With one deep link, then with a list that carries none: both hand over and end with 0,
    // writing nothing anywhere.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"velk-bureau://retour?code=abc"}, {"velk-bureau://retour?code=abc", "autre"}}) {
        Programme seconde(racine.chemin(), arguments, "seconde");
        ASSERT_TRUE(seconde.lance());
        EXPECT_EQ(seconde.attendre(60s), 0) << seconde.sortie();
        EXPECT_EQ(seconde.sortie(), "");
    }
    EXPECT_FALSE(premiere.fini());

    // The end of the session reaches the running copy as a signal: it leaves through the exit
    // path, with code 0.
    premiere.signaler(SIGTERM);
    EXPECT_EQ(premiere.attendre(60s), 0) << premiere.sortie();

    // Read once the first copy has ended. The later launches share the same root folder, so a
    // single start line shows that they added none of their own to this log.
    const auto texte = DossierTemporaire::lire(journal);
    EXPECT_EQ(occurrences(texte, "VELK 1.6.12 démarre"), 1U) << texte;
    EXPECT_EQ(occurrences(texte, "accessibilité : accordée (VELK 1.6.12, cdhash ?)"), 1U) << texte;
}

// --- In the process ---------------------------------------------------------------------------

// A platform whose every part a test watches; nothing of it reaches the system.
struct PlateformeEssai {
    std::vector<std::string> erreurs;
    // Release and relaunch go into one list, so that a test can check their order as well as their
    // presence.
    std::vector<std::string> etapes;
    // Stays at 0 when a launch hands over, which shows that it stopped before building a shell.
    int coquilles = 0;
    // Only stored here, never created: if the folder exists after a run, the run made it.
    fs::path donnees;

    explicit PlateformeEssai(fs::path dossier) : donnees(std::move(dossier)) {}

    // The callbacks capture this, so the object must stay in place and outlive the run that uses
    // them. A test may replace single members of the returned value before passing it to executer.
    Plateforme plateforme() {
        Plateforme p;
        p.dossier_donnees = donnees;
        p.erreurs = [this](std::string_view ligne) { erreurs.emplace_back(ligne); };
        p.creer_coquille =
            [this](
                plateforme::ReglagesCoquille r) -> Resultat<std::unique_ptr<plateforme::Coquille>> {
            ++coquilles;
            return std::make_unique<plateforme::essai::CoquilleEssai>(std::move(r));
        };
        // Grants the instance on every call, which makes the launch the running copy. The first
        // function drops the listener it is given, so no second launch is ever reported; the other
        // one records the release.
        p.prendre_instance =
            [this](const plateforme::Lancement&) -> Resultat<std::optional<InstanceTenue>> {
            return std::optional<InstanceTenue>(
                InstanceTenue{[](std::function<void(plateforme::Lancement)>) {},
                              [this] { etapes.emplace_back("liberer"); }});
        };
        // Records the arguments as one line: velk-bureau and --sans-fenetre give "relancer
        // velk-bureau --sans-fenetre". A relaunch that worked would not come back to the test, so
        // this one returns an error and executer can finish.
        p.relancer = [this](const std::vector<std::string>& arguments) {
            std::string t = "relancer";
            for (const auto& a : arguments) {
                t += " " + a;
            }
            etapes.push_back(t);
            return std::make_error_code(std::errc::permission_denied);
        };
        return p;
    }
};

TEST(Entree, UnSecondLancementTransmetSesArgumentsEtNeConstruitRien) {
    DossierTemporaire tmp;
    // The running copy and the launch under test both use these settings, so they compete for the
    // same instance.
    plateforme::ReglagesInstance reglages;
    reglages.identifiant = "fr.velk.essai";
    reglages.dossier = tmp / "instance";
    reglages.attente = 5s;

    // The running copy.
    auto issue = prise_instance(reglages)(plateforme::Lancement{{"velk-bureau"}, "/"});
    ASSERT_TRUE(issue && *issue);
    std::mutex m;
    std::condition_variable cv;
    std::vector<plateforme::Lancement> recus;
    (*issue)->ecouter([&](plateforme::Lancement l) {
        // The hand-over may arrive on another thread than the one running executer, so the list is
        // only touched under the mutex.
        std::lock_guard v(m);
        recus.push_back(std::move(l));
        cv.notify_all();
    });

    PlateformeEssai essai(tmp / "donnees");
    auto p = essai.plateforme();
    p.prendre_instance = prise_instance(reglages);
    const std::vector<std::string> arguments = {"velk-bureau", "--sans-fenetre",
                                                "velk-bureau://retour?code=1"};
    EXPECT_EQ(executer(arguments, p), 0);

    std::unique_lock v(m);
    // The predicate covers a message that came before the wait began; without it, that
    // notification would be lost and the test would time out.
    ASSERT_TRUE(cv.wait_for(v, 10s, [&] { return !recus.empty(); }));
    // The shell option is the program's own: the running copy sees a two-entry list.
    EXPECT_EQ(recus[0].arguments,
              (std::vector<std::string>{"velk-bureau", "velk-bureau://retour?code=1"}));
    // The message carries the working folder of the launching side. Both sides live in this
    // process, so it is the test's own.
    EXPECT_EQ(recus[0].dossier, fs::current_path());
    EXPECT_EQ(essai.coquilles, 0);
    EXPECT_TRUE(essai.erreurs.empty());
    EXPECT_FALSE(fs::exists(tmp / "donnees"));
    (*issue)->liberer();
}

TEST(Entree, UnDemarrageManqueDit101EtLaCauseSansToucherAuxDonnees) {
    // Each case spoils one thing, in the platform or in the settings, and leaves the rest working,
    // so the failure can only come from that step.
    struct Cas {
        std::string nom;
        std::function<void(Plateforme&, app::Reglages&)> regler;
        std::string ligne;
    };
    const std::vector<Cas> cas = {
        {"contexte", [](Plateforme&, app::Reglages& r) { r.version = "pas une version"; },
         "VELK n'a pas pu démarrer : le contexte de l'application n'a pu être créé"},
        {"instance",
         [](Plateforme& p, app::Reglages&) {
             p.prendre_instance =
                 [](const plateforme::Lancement&) -> Resultat<std::optional<InstanceTenue>> {
                 return Echec("verrou impossible");
             };
         },
         "VELK n'a pas pu démarrer : verrou impossible"},
        {"coquille",
         [](Plateforme& p, app::Reglages&) {
             p.creer_coquille = [](plateforme::ReglagesCoquille)
                 -> Resultat<std::unique_ptr<plateforme::Coquille>> {
                 return Echec("pas d'affichage");
             };
         },
         "VELK n'a pas pu démarrer : pas d'affichage"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        DossierTemporaire tmp;
        PlateformeEssai essai(tmp / "donnees");
        auto p = essai.plateforme();
        auto reglages = app::Reglages::depuis_construction();
        c.regler(p, reglages);
        EXPECT_EQ(executer({"velk-bureau"}, p, reglages), 101);
        ASSERT_EQ(essai.erreurs.size(), 1U);
        // Only the beginning is compared, so a more detailed cause may follow it without breaking
        // the case.
        EXPECT_TRUE(essai.erreurs[0].starts_with(c.ligne)) << essai.erreurs[0];
        EXPECT_FALSE(fs::exists(tmp / "donnees"));
    }
}

TEST(Entree, LaFenetrePrincipaleRecoitDAbordLOrigineDuSiteRegle) {
    DossierTemporaire tmp;
    PlateformeEssai essai(tmp / "donnees");
    auto p = essai.plateforme();
    auto reglages = app::Reglages::depuis_construction();
    reglages.adresse_site = "https://localhost:8443";
    std::vector<std::string> scripts;
    p.preparer = [&scripts](app::Appli& appli) -> Resultat<void> {
        if (auto r = creer_fenetre_principale(appli); !r) {
            return r;
        }
        auto& coquille = dynamic_cast<plateforme::essai::CoquilleEssai&>(appli.coquille());
        // The list is copied during the hook, before the quit is asked for, so the checks below do
        // not depend on the window's fate.
        scripts = coquille.fenetre("principale")->scripts_document;
        coquille.quitter(0);
        return {};
    };
    EXPECT_EQ(executer({"velk-bureau"}, p, reglages), 0);
    const auto globale = configuration::scripts_page_globale();
    // The two extra scripts are the site's, at the front, and the window's own, at the back. With
    // 3 global scripts there would be 5 in all, the global ones at indices 1 to 3, hence the i + 1
    // below.
    ASSERT_EQ(scripts.size(), globale.size() + 2);
    EXPECT_EQ(scripts.front(), configuration::script_site("https://localhost:8443"));
    for (std::size_t i = 0; i < globale.size(); ++i) {
        EXPECT_EQ(scripts[i + 1], globale[i].texte);
    }
    // The window's own start-up script stays as it is, last.
    EXPECT_EQ(scripts.back(), script_initial());
}

// The floors below the disk follower, the tidying, adoption, the library, studio mode and the
// mirror reach them through slots: all filled before the set-up hook, so that nothing of a
// launch (a deposit of the command line, an opening asked by the page, a task) finds one empty.
TEST(Entree, LesCrochetsSontTousRemplisAvantLeCrochetDePreparation) {
    DossierTemporaire tmp;
    PlateformeEssai essai(tmp / "donnees");
    auto p = essai.plateforme();
    std::vector<bool> remplis;
    p.preparer = [&remplis](app::Appli& appli) -> Resultat<void> {
        const auto& c = CROCHETS_SUIVI(appli);
        const auto& b = CROCHETS_BIBLIOTHEQUE(appli);
        // Only the filled state is noted here, in a fixed order. In a failed comparison, the
        // position of the false entry tells which slot was empty.
        remplis = {c.lancer_fil_suivi.rempli(),
                   c.suivre_bibliotheque.rempli(),
                   c.relier_dossiers_retrouves.rempli(),
                   c.adopter.rempli(),
                   c.charger_arbre_site.rempli(),
                   c.proposer_rangement.rempli(),
                   b.chemin_du_projet.rempli(),
                   b.place_verifiee.rempli(),
                   b.ecrire_arbre.rempli(),
                   b.monter_dossier.rempli(),
                   CROCHETS_STUDIO(appli).envoyer_version_ou_neuf.rempli(),
                   ACTIVER_MIROIR(appli).rempli(),
                   RATTRAPER_MIROIR(appli).rempli(),
                   MONTER_FICHIERS(appli).rempli()};
        appli.coquille().quitter(0);
        return {};
    };
    EXPECT_EQ(executer({"velk-bureau", "--sans-fenetre"}, p), 0);
    // The 14 must match the number of entries listed in the hook: a slot added there needs this
    // count raised too, or the sizes differ and the test fails.
    EXPECT_EQ(remplis, std::vector<bool>(14, true));
}

TEST(Entree, UnCrochetEnEchecFinitAvec101EtSonTexte) {
    DossierTemporaire tmp;
    PlateformeEssai essai(tmp / "donnees");
    auto p = essai.plateforme();
    // This hook never asks the shell to quit: its error alone must end the run. The text gets the
    // same prefix as a failure of the lock or the shell.
    p.preparer = [](app::Appli&) -> Resultat<void> { return Echec("fenêtre principale absente"); };
    EXPECT_EQ(executer({"velk-bureau"}, p), 101);
    EXPECT_EQ(essai.erreurs,
              (std::vector<std::string>{"VELK n'a pas pu démarrer : fenêtre principale absente"}));
}

TEST(Entree, QuitterEcritLeRegistreEnAttenteAvantDeFinir) {
    DossierTemporaire tmp;
    fs::create_directories(tmp / "projet");
    PlateformeEssai essai(tmp / "donnees");
    auto p = essai.plateforme();
    // The writer thread is held back: only the exit can put the change on disk.
    auto porte = std::make_shared<std::promise<void>>();
    // Shared because the pause function below is stored as a copyable callable, and a plain future
    // cannot be copied into its capture.
    auto ouverte = porte->get_future().share();
    app::Appli* vue = nullptr;
    p.preparer = [&tmp, &vue, ouverte](app::Appli& appli) -> Resultat<void> {
        vue = &appli;
        registre::essai::Reglages r;
        // The limit keeps the writer thread from waiting for good should the gate stay shut.
        r.pause_ecrivain = [ouverte] { ouverte.wait_for(20s); };
        registre::essai::regler(appli, r);
        (void)registre::lire(appli);
        // Leaves a change waiting to be written, and the quit follows at once. The held writer
        // cannot save it, so the exit has to.
        registre::lier_dossier(appli, tmp / "projet", "projet-1");
        appli.coquille().quitter(0);
        return {};
    };
    EXPECT_EQ(executer({"velk-bureau"}, p), 0);
    const auto contenu = DossierTemporaire::lire(tmp / "donnees" / "dossier.json");
    EXPECT_NE(contenu.find("projet-1"), std::string::npos) << contenu;
    ASSERT_NE(vue, nullptr);
    // Exactly one write: the exit's own, as the writer thread is still behind the gate.
    EXPECT_EQ(registre::essai::compteurs(*vue).ecritures, 1U);
    // The application outlives the run: let its writer finish before the folder goes.
    porte->set_value();
    // The second write is the one the released writer was holding. Once it is counted, removing
    // the temporary folder no longer races with it.
    EXPECT_TRUE(attendre_que([&] { return registre::essai::compteurs(*vue).ecritures >= 2; }));
}

// The order matters because a new run that started while the lock was still held would find a
// running copy and hand over to it instead of starting.
TEST(Entree, UneRelanceLibereLeVerrouAvantDeSExecuterDeNouveau) {
    DossierTemporaire tmp;
    PlateformeEssai essai(tmp / "donnees");
    auto p = essai.plateforme();
    p.preparer = [](app::Appli& appli) -> Resultat<void> {
        appli.coquille().relancer();
        return {};
    };
    EXPECT_EQ(executer({"velk-bureau", "--sans-fenetre"}, p), 0);
    // The new run gets the launch's own arguments, the shell option included.
    EXPECT_EQ(essai.etapes,
              (std::vector<std::string>{"liberer", "relancer velk-bureau --sans-fenetre"}));
    EXPECT_NE(DossierTemporaire::lire(tmp / "donnees" / "journal.txt").find("relance impossible"),
              std::string::npos);
}

TEST(Entree, SecondeInstanceAnnonceLeLienDUneListeDeDeuxEntreesSeulement) {
    struct Cas {
        std::vector<std::string> arguments;
        bool annonce;
    };
    // A link is announced only from a list of exactly two entries, with the link second. The
    // scheme is matched whatever its case, while a third entry, another scheme or a file path
    // gives no event.
    const std::vector<Cas> cas = {
        {{"velk-bureau", "velk-bureau://retour?code=1"}, true},
        {{"velk-bureau", "VELK-BUREAU://retour?code=1"}, true},
        {{"velk-bureau", "velk-bureau://retour?code=1", "--autre"}, false},
        {{"velk-bureau"}, false},
        {{"velk-bureau", "https://velk.fr/"}, false},
        {{"velk-bureau", "/home/moi/morceau.wav"}, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.arguments.back());
        soutien::AppliEssai essai;
        sur_seconde_instance(essai.appli, plateforme::Lancement{c.arguments, "/"});
        const auto evenements = essai.coquille.evenements();
        if (c.annonce) {
            ASSERT_EQ(evenements.size(), 1U);
            EXPECT_EQ(evenements[0].nom, plateforme::EVENEMENT_LIEN_PROFOND);
            EXPECT_EQ(evenements[0].charge, "[\"" + c.arguments[1] + "\"]");
        } else {
            EXPECT_TRUE(evenements.empty());
        }
    }
}

TEST(Entree, SecondeInstanceRameneOuReconstruitLaFenetrePrincipale) {
    // The state of the main window before the second launch: present but put away, absent, or
    // absent with a shell that refuses to build one.
    enum class Avant { reduite, fermee, refusee };
    struct Cas {
        const char* nom;
        Avant avant;
        std::vector<std::string> arguments;
    };
    const std::vector<Cas> cas = {
        {"réduite et cachée", Avant::reduite, {"velk-bureau", "a", "b"}},
        {"fermée", Avant::fermee, {"velk-bureau"}},
        {"fermée, avec un lien", Avant::fermee, {"velk-bureau", "velk-bureau://retour?code=1"}},
        {"fermée, construction refusée", Avant::refusee, {"velk-bureau"}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        soutien::AppliEssai essai;
        if (c.avant == Avant::reduite) {
            plateforme::ReglagesFenetre f;
            f.etiquette = "principale";
            ASSERT_TRUE(essai.coquille.creer_fenetre(f));
            // Leaves the window hidden, minimised and without focus, so that each of the three
            // state checks below needs a real change.
            essai.coquille.regler_fenetre("principale", false, true, false);
        } else if (c.avant == Avant::refusee) {
            essai.coquille.echouer("creer_fenetre");
        } else {
            // Built without the focus: only the bring-to-front step can give it.
            essai.dossier.ecrire("relance-discrete", "");
        }
        sur_seconde_instance(essai.appli, plateforme::Lancement{c.arguments, "/"});

        // The link is announced whatever becomes of the window.
        EXPECT_EQ(essai.coquille.evenements().size(), c.arguments.size() == 2 ? 1U : 0U);
        const auto fenetre = essai.coquille.fenetre("principale");
        // A refused build must leave neither a window nor a line in the log, and there is then no
        // window state to check.
        if (c.avant == Avant::refusee) {
            EXPECT_FALSE(fenetre);
            EXPECT_EQ(essai.journal(), "");
            continue;
        }
        ASSERT_TRUE(fenetre);
        EXPECT_TRUE(fenetre->visible);
        EXPECT_FALSE(fenetre->minimisee);
        EXPECT_TRUE(fenetre->focus);
        // A window that still exists is brought back, not built again.
        EXPECT_EQ(fenetre->reglages.titre, c.avant == Avant::fermee ? "VELK" : "");
        EXPECT_EQ(fenetre->adresse.ends_with("ouverture.html"), c.avant == Avant::fermee);
    }
}

TEST(Entree, LOptionRendusOuvreLaFenetreDesRendusUneFoisLeCrochetFini) {
    struct Cas {
        std::vector<std::string> arguments;
        bool rendus;
    };
    // The option counts wherever it stands after the program's name, and --sans-fenetre does not
    // cancel it. Another option, such as --panneau, does not open the window.
    const std::vector<Cas> cas = {{{"velk-bureau", "--rendus"}, true},
                                  {{"velk-bureau", "--sans-fenetre", "--rendus", "son.wav"}, true},
                                  {{"velk-bureau"}, false},
                                  {{"velk-bureau", "--panneau"}, false}};
    for (const auto& c : cas) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
        DossierTemporaire tmp;
        PlateformeEssai essai(tmp / "donnees");
        auto p = essai.plateforme();
        plateforme::essai::CoquilleEssai* coquille = nullptr;
        // Empty means that the hook never ran, false that it ran and saw no such window. A plain
        // bool would confuse the two.
        std::optional<bool> pendant;
        p.preparer = [&](app::Appli& appli) -> Resultat<void> {
            coquille = &dynamic_cast<plateforme::essai::CoquilleEssai&>(appli.coquille());
            pendant = coquille->fenetre_existe("rendus");
            // The quit is asked for before the hook returns, and the window must still be opened
            // after it.
            coquille->quitter(0);
            return {};
        };
        EXPECT_EQ(executer(c.arguments, p), 0);
        ASSERT_NE(coquille, nullptr);
        // Not during the hook: after it.
        EXPECT_EQ(pendant, std::optional<bool>(false));
        const auto f = coquille->fenetre("rendus");
        // Checked in both directions, so a window opened without the option fails as well.
        ASSERT_EQ(f.has_value(), c.rendus);
        if (f) {
            EXPECT_EQ(f->reglages.titre, "Rendus");
            EXPECT_TRUE(f->adresse.ends_with("/rendus.html")) << f->adresse;
            EXPECT_EQ(f->reglages.taille->largeur, 560);
            EXPECT_EQ(f->reglages.taille->hauteur, 680);
            EXPECT_EQ(f->reglages.taille_minimum->largeur, 420);
            EXPECT_EQ(f->reglages.taille_minimum->hauteur, 380);
            // The hook builds no main window in this test, so the renders window must be the only
            // one.
            EXPECT_EQ(coquille->fenetres().size(), 1U);
        }
    }
    // The option names no file to deposit; after "--" it is a file name.
    EXPECT_EQ(arguments_fichiers({"velk-bureau", "--rendus", "son.wav", "--", "--rendus"}),
              (std::vector<std::string>{"son.wav", "--rendus"}));
    EXPECT_EQ(lire_options({"velk-bureau", "--rendus"}).issue, LectureOptions::Issue::lancer);
}

TEST(Entree, SecondeInstanceAvecRendusOuvreOuRameneLaFenetreDesRendus) {
    soutien::AppliEssai essai;
    sur_seconde_instance(essai.appli, plateforme::Lancement{{"velk-bureau", "--rendus"}, "/"});
    auto f = essai.coquille.fenetre("rendus");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reglages.titre, "Rendus");
    // With --rendus, a second launch opens that window alone and does not rebuild the missing main
    // one.
    EXPECT_FALSE(essai.coquille.fenetre_existe("principale"));
    // Hidden and minimised again, so that the second call has something to bring back.
    essai.coquille.regler_fenetre("rendus", false, true, false);
    sur_seconde_instance(essai.appli, plateforme::Lancement{{"velk-bureau", "--rendus"}, "/"});
    f = essai.coquille.fenetre("rendus");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->visible);
    EXPECT_TRUE(f->focus);
    // One address in the window's history: it was shown again without loading its page a second
    // time.
    EXPECT_EQ(f->adresses.size(), 1U);
    // Both lists had two entries, but an option in second place is not a link, so nothing is
    // announced.
    EXPECT_TRUE(essai.coquille.evenements().empty());
}

TEST(Entree, LOptionSansFenetreNeFaitPasPartieDesArguments) {
    // Every occurrence after the first entry is removed, not just the first one found.
    EXPECT_EQ(arguments_du_programme({"velk-bureau", "--sans-fenetre", "a", "--sans-fenetre"}),
              (std::vector<std::string>{"velk-bureau", "a"}));
    // Entry 0 is the program's name and is kept even when it reads like the option. The last check
    // follows the same rule: --version in first place is not a request.
    EXPECT_EQ(arguments_du_programme({"--sans-fenetre"}),
              (std::vector<std::string>{"--sans-fenetre"}));
    EXPECT_TRUE(demande({"velk-bureau", "--version"}, OPTION_VERSION));
    EXPECT_FALSE(demande({"--version"}, OPTION_VERSION));
}

} // namespace
} // namespace velk::main
