// When the work the set-up hook starts first acts, and when it acts again: the real hook over
// the headless shell, signed in against a fake service, under hand-moved time. Each row is seen
// through what it does (a request to the service, a journal line, a file in the data folder) or,
// for a task that runs once and leaves nothing to see here, through its pending wait ending.

#include "app/preparer.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "envois/depots.hpp"
#include "etat/journal.hpp"
#include "etat/registre_essai.hpp"
#include "miroir/etat_miroir.hpp"
#include "noyau/entree_valeurs.hpp"
#include "plateforme/remplacements.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "service/reseau.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/environnement.hpp"
#include "soutien/serveur_essai.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using soutien::attendre_que;
using soutien::occurrences;

// The hook over the headless shell, signed in, its site and database on one fake server that
// answers every request with an empty list.
class Crochet {
public:
    // `sons`: files to create and name on the command line.
    explicit Crochet(std::function<void(soutien::ServeurEssai&)> routes = {},
                     std::vector<std::string> sons = {}) {
        environnement_.poser("HOME", (maison_ / "maison").c_str());
        environnement_.poser("XDG_CONFIG_HOME", (maison_ / "configuration").c_str());
        for (const auto* methode : {"GET", "POST", "PATCH", "PUT", "DELETE", "HEAD"}) {
            serveur.repondre(methode, ".*", 200, "[]");
        }
        if (routes) {
            routes(serveur);
        }
        auto options = essais_service::options_site(serveur.adresse());
        options.reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
        for (const auto& son : sons) {
            options.arguments.push_back(maison_.ecrire(son, "0123456789").string());
        }
        essai = std::make_unique<soutien::AppliEssai>(std::move(options));
        essai->appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        essai->coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token",
            essais_service::valeur_session(essais_service::jeton_pour(100'000)), "127.0.0.1"));
        // The registry writer's pause would be one more sleeper on the clock.
        registre::essai::Reglages reglages;
        reglages.pause_ecrivain = [] {};
        registre::essai::regler(essai->appli, reglages);
    }

    std::size_t requetes(std::string_view methode, std::string_view debut) const {
        std::size_t n = 0;
        for (const auto& r : serveur.requetes()) {
            n += r.methode == methode && r.chemin.starts_with(debut);
        }
        return n;
    }
    std::size_t lignes(std::string_view motif) const {
        return occurrences(essai->journal(), motif);
    }
    bool existe(std::string_view nom) const { return fs::exists(essai->donnees() / nom); }

    // Before anything sleeps; the tray's first round would notify a small disk.
    socle::horloge::Manuelle manuelle;
    plateforme::PoseRemplacements place{[] {
        plateforme::Remplacements r;
        r.espace_libre = [](const fs::path&) { return std::uint64_t{500'000'000'000}; };
        return r;
    }()};
    soutien::ServeurEssai serveur{soutien::AutoriteEssai::principale().emettre(
        {"abc.localhost", "localhost"}, {"127.0.0.1"})};

private:
    soutien::DossierTemporaire maison_;
    soutien::Environnement environnement_;

public:
    std::unique_ptr<soutien::AppliEssai> essai;
};

// The sleepers on hand-moved time once every task is back in its wait: the most seen over a
// second (a task between two waits, or on a request, is not counted while it works).
std::size_t dormeurs_au_repos(const socle::horloge::Manuelle& manuelle) {
    std::size_t n = 0;
    for (int i = 0; i < 200; ++i) {
        n = std::max(n, manuelle.dormeurs());
        std::this_thread::sleep_for(5ms);
    }
    return n;
}

// One moment of a row: at `secondes` after the start the work has acted `fois` times, and one
// second before it had acted once less. `avant` runs once the work has acted (the fixture of the
// next moment).
struct Moment {
    const char* travail;
    int secondes;
    std::function<std::size_t()> fois_vues;
    std::size_t fois;
    std::function<void()> avant = {};
};

TEST(PreparerDelais, ChaqueTravailAgitASonDelaiPuisASaPeriode) {
    Crochet c({}, {"son.wav"});
    auto& essai = *c.essai;
    const auto depart = socle::horloge::maintenant();
    // A file named on the command line is announced 8 s after the program's start, which the
    // first reading of this process fixed.
    const auto depot =
        std::chrono::ceil<std::chrono::seconds>(DEBUT() + depots::ATTENTE_DEPART - depart).count();
    ASSERT_TRUE(preparer(essai.appli)) << essai.journal();

    // What acts at once: nothing waits for the clock to move.
    for (const auto* ligne : {
             "export : guet des exports de Live",                   // exports::guetter_exports
             "accessibilité : accordée",                            // main::fil_accessibilite
             "» épinglé dans l'Accès rapide",                       // epingler_acces_rapide
             "session ouverte (",                                   // main::veiller_session
             "premier lancement : le repère est posé à maintenant", // alertes::veiller
         }) {
        EXPECT_TRUE(attendre_que([&] { return c.lignes(ligne) == 1; })) << ligne << "\n"
                                                                        << essai.journal();
    }

    // Everything started waits on the clock, and comes back to its wait after each piece of
    // work; time moves on only then, so that no wait begins late.
    auto attendus = dormeurs_au_repos(c.manuelle);
    ASSERT_GT(attendus, 0U);
    const auto au_repos = [&] {
        return attendre_que([&] { return c.manuelle.dormeurs() >= attendus; });
    };

    const auto erreurs = [&] { return c.requetes("POST", "/rest/v1/rpc/noter_erreurs_bureau"); };
    std::vector<Moment> moments = {
        {"maj::boucle_verification", 5, [&] { return c.requetes("GET", "/telechargements/"); }, 1},
        // The update check's empty manifest is an error line: the sender has one to send.
        {"journal::envoyer_erreurs", 20, erreurs, 1,
         [&] { journal::noter(essai.appli, "essai : échec voulu"); }},
        {"etat_montee::tache", 30, [&] { return std::size_t{c.existe("montee-a-envoyer.jsonl")}; },
         1,
         // Damaged now, the next pass keeps it aside before writing over it.
         [&] { std::ofstream(essai.donnees() / "montee-a-envoyer.jsonl") << "{"; }},
        {"etat_montee::tache", 60,
         [&] { return std::size_t{c.existe("montee-a-envoyer.jsonl.illisible")}; }, 1},
        {"logiciels::reparer_infos_ableton", 90, [&] { return c.lignes("projets Ableton : "); }, 1},
        {"miroir::rattrapage_periodique", 180, [&] { return c.lignes("place : "); }, 1},
        {"titres::nettoyer_une_fois", 240, [&] { return c.lignes("titres : "); }, 1},
        {"journal::envoyer_erreurs", 320, erreurs, 2},
        // The first pass is a dry run; a request left for the next one is served by it.
        {"stockage::passe_periodique", 600, [&] { return c.lignes("stockage, à blanc : "); }, 1,
         [&] {
             std::ofstream(essai.donnees() / "stockage-commande.json")
                 << R"({"projets":["aaaaaaaa-0000-4000-8000-000000000009"]})";
         }},
        {"miroir::rattrapage_periodique", 21'780, [&] { return c.lignes("place : "); }, 2},
        {"stockage::passe_periodique", 22'200,
         [&] { return c.lignes("stockage, demande : aaaaaaaa-0000-4000-8000-000000000009"); }, 1},
    };
    // The tasks that work once and then end, with nothing to see here: their wait ends at
    // their delay, and nothing of theirs sleeps any more.
    std::map<int, std::vector<const char*>> finies = {
        {90, {"logiciels::reparer_infos_ableton"}},
        {180, {"bibliotheque::liberer_une_fois"}},
        {240, {"bibliotheque::corbeille_a_blanc", "titres::nettoyer_une_fois"}},
        {300, {"mon_logiciel::deviner_et_envoyer"}},
        {600, {"main::passe_studio_differee"}},
    };

    if (depot > 0) {
        // Its blocking job waits on the clock, then ends.
        moments.push_back({"depots::lancer", static_cast<int>(depot),
                           [&] { return c.lignes("transmis à la page"); }, 1});
        finies[static_cast<int>(depot)].push_back("depots::deposer");
    }

    std::vector<int> instants;
    for (const auto& m : moments) {
        instants.push_back(m.secondes);
    }
    for (const auto& [s, noms] : finies) {
        instants.push_back(s);
    }
    std::sort(instants.begin(), instants.end());
    instants.erase(std::unique(instants.begin(), instants.end()), instants.end());

    for (const int s : instants) {
        SCOPED_TRACE(fmt::format("{} s", s));
        ASSERT_TRUE(au_repos()) << c.manuelle.dormeurs() << " en attente sur " << attendus;
        c.manuelle.avancer_jusqu_a(depart + std::chrono::seconds(s - 1));
        ASSERT_TRUE(au_repos()) << c.manuelle.dormeurs() << " en attente sur " << attendus;
        for (const auto& m : moments) {
            if (m.secondes == s) {
                EXPECT_EQ(m.fois_vues(), m.fois - 1) << m.travail << " avant son heure";
            }
        }
        c.manuelle.avancer_jusqu_a(depart + std::chrono::seconds(s));
        for (const auto& m : moments) {
            if (m.secondes != s) {
                continue;
            }
            EXPECT_TRUE(attendre_que([&] { return m.fois_vues() == m.fois; }))
                << m.travail << " : " << m.fois_vues() << " fois\n"
                << essai.journal();
            if (m.avant) {
                m.avant();
            }
        }
        if (const auto f = finies.find(s); f != finies.end()) {
            attendus -= f->second.size();
            EXPECT_TRUE(attendre_que([&] { return c.manuelle.dormeurs() == attendus; }))
                << fmt::format("{} : {} en attente, {} attendus", fmt::join(f->second, ", "),
                               c.manuelle.dormeurs(), attendus);
        }
    }
    // The deposit waits for a page in the process-wide list.
    auto& liste = depots::EN_ATTENTE();
    std::lock_guard v(liste.verrou);
    liste.depots.clear();
}

// With an activity mirrored here, the work that follows it: the per-project settings at once
// and every 120 s once read, the mirror's first pass after 20 s, the site's journal from 45 s in
// rounds 30 s apart, the disk and service comparison from 60 s, then each 600 s when a run is
// due. Other work ends meanwhile: each step lets the tasks come back to rest first.
TEST(PreparerDelais, LeSuiviDuSiteEtLaComparaisonSuiventLeMiroirActif) {
    Crochet c;
    auto& essai = *c.essai;
    miroir::EtatMiroir miroir;
    miroir.org = "aaaaaaaa-0000-4000-8000-00000000000a";
    miroir.racine = (essai.donnees() / "miroir").string();
    miroir.actif = true;
    fs::create_directories(miroir.racine);
    miroir::enregistrer_etat(essai.appli, miroir);
    const auto depart = socle::horloge::maintenant();
    ASSERT_TRUE(preparer(essai.appli)) << essai.journal();

    // The activity's settings are read by their own loop (and by a mirror pass only when it has
    // something to place); each mirror pass writes its journal line.
    const auto reglages_lus = [&] {
        return c.requetes("POST", "/rest/v1/rpc/bureau_reglages_projets");
    };
    const auto passes_du_miroir = [&] {
        // The folder is followed by no activity here: each pass stops at once and says so.
        static constexpr std::string_view MARQUE = "l'activité ne suit pas";
        const auto journal = essai.journal();
        std::size_t n = 0;
        for (auto i = journal.find(MARQUE); i != std::string::npos;
             i = journal.find(MARQUE, i + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_TRUE(attendre_que([&] { return reglages_lus() == 1; })) << "reglages::boucle";
    const auto journal_du_site = [&] { return c.requetes("GET", "/rest/v1/evenements_projet"); };
    const auto comparaisons = [&] {
        std::size_t n = 0;
        for (const auto& r : c.serveur.requetes()) {
            n += r.chemin == "/rest/v1/projects" &&
                 r.requete.find("deleted_at=not.is.null") != std::string::npos;
        }
        return n;
    };
    const std::vector<Moment> moments = {
        {"miroir::lancer", 20, passes_du_miroir, 1},
        {"suivi_site::boucle", 45, journal_du_site, 1},
        // A run is due once a day; without its report the next tick runs again.
        {"canari::boucle", 60, comparaisons, 1,
         [&] {
             ASSERT_TRUE(attendre_que([&] { return c.existe("canari.json"); }));
             fs::remove(essai.donnees() / "canari.json");
         }},
        {"suivi_site::boucle", 75, journal_du_site, 2},
        {"reglages::boucle", 120, reglages_lus, 2},
        {"canari::boucle", 660, comparaisons, 2},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(fmt::format("{} s", m.secondes));
        (void)dormeurs_au_repos(c.manuelle);
        c.manuelle.avancer_jusqu_a(depart + std::chrono::seconds(m.secondes - 1));
        (void)dormeurs_au_repos(c.manuelle);
        EXPECT_EQ(m.fois_vues(), m.fois - 1) << m.travail << " avant son heure";
        c.manuelle.avancer_jusqu_a(depart + std::chrono::seconds(m.secondes));
        EXPECT_TRUE(attendre_que([&] { return m.fois_vues() == m.fois; }))
            << m.travail << " : " << m.fois_vues() << " fois";
        if (m.avant) {
            m.avant();
        }
    }
}

// The health check runs only while the network is cut: every 15 s from the start. A cut
// connection may be tried twice by the client, so a round is told by new requests.
TEST(PreparerDelais, LaSondeDuReseauCoupeTourneToutesLes15s) {
    Crochet c([](soutien::ServeurEssai& s) { s.couper("GET", "/api/sante"); });
    auto& essai = *c.essai;
    reseau::perdu(essai.appli);
    const auto depart = socle::horloge::maintenant();
    ASSERT_TRUE(preparer(essai.appli)) << essai.journal();
    const auto attendus = dormeurs_au_repos(c.manuelle);
    const auto sondes = [&] { return c.requetes("GET", "/api/sante"); };
    std::size_t vues = 0;
    for (const int s : {15, 30}) {
        SCOPED_TRACE(fmt::format("{} s", s));
        ASSERT_TRUE(attendre_que([&] { return c.manuelle.dormeurs() >= attendus; }));
        vues = sondes();
        c.manuelle.avancer_jusqu_a(depart + std::chrono::seconds(s - 1));
        EXPECT_EQ(sondes(), vues);
        c.manuelle.avancer_jusqu_a(depart + std::chrono::seconds(s));
        EXPECT_TRUE(attendre_que([&] { return sondes() > vues; }));
    }
    EXPECT_FALSE(reseau::en_ligne(essai.appli));
}

// The notification state is back before its watcher's first round: with a mark saved by an
// earlier run, the watcher catches up from that mark rather than placing a new one at now.
TEST(PreparerDelais, LeVeilleurDesAlertesRepartDuRepereSauve) {
    Crochet c;
    auto& essai = *c.essai;
    constexpr std::string_view REPERE = "2026-01-02T03:04:05Z";
    std::ofstream(essai.donnees() / "alertes.json")
        << fmt::format(R"({{"dernier_vu": "{}", "annonces": [], "question_posee": true}})", REPERE);
    ASSERT_TRUE(preparer(essai.appli)) << essai.journal();
    const auto rattrapages = [&] {
        std::size_t n = 0;
        for (const auto& r : c.serveur.requetes()) {
            n += r.chemin == "/rest/v1/notifications" &&
                 // The colons of the mark may go out percent-encoded.
                 r.requete.find("created_at=gt.2026-01-02T03") != std::string::npos;
        }
        return n;
    };
    EXPECT_TRUE(attendre_que([&] { return rattrapages() >= 1; })) << essai.journal();
    EXPECT_EQ(c.lignes("premier lancement : le repère est posé à maintenant"), 0U);
}

} // namespace
} // namespace velk::main
