// The per-file mirror job on the fake server's deposit routes: what it records of each outcome
// in the mirror state, its journals and the same-error record, and what a cancelled job leaves.

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <source_location>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "envois/envois.hpp"
#include "etat/journal.hpp"
#include "etat/registre.hpp"
#include "miroir/faits.hpp"
#include "miroir/journaux.hpp"
#include "miroir/montees.hpp"
#include "miroir/passe.hpp"
#include "miroir/placement.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Script = std::function<void(httplib::Response&)>;

// Project "p-1" of activity "org-1" on the fake server; every "/init" answers from a script,
// by default with the single request, which answers the stored file "f-1".
class EnvoiMiroir : public ::testing::Test {
public:
    EnvoiMiroir()
        : essai(essais_service::options_site(serveur.adresse().replace(8, 9, "localhost"))) {
        essai.coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(essais_service::jeton_pour(3600)),
            "localhost"));
        serveur.route("POST", "/api/depot/p-1/init",
                      [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                          // Each request is recorded before its answer is chosen, so refused tries
                          // count in inits too. Scripts are used up in order, one per request;
                          // once the queue is empty the default answer takes over, which is how a
                          // test queues two refusals and gets a success on the third try.
                          Script script;
                          {
                              std::lock_guard v(verrou);
                              inits.push_back(json::parse(q.corps));
                              if (!scripts.empty()) {
                                  script = std::move(scripts.front());
                                  scripts.pop_front();
                              }
                          }
                          // The script runs after the lock is released. One script below blocks
                          // until its test lets go, and holding the lock meanwhile would also
                          // block init() and inits_recus() on the test's thread.
                          script ? script(r)
                                 : r.set_content(R"({"simple":true})", "application/json");
                      });
        serveur.route("POST", "/api/depot/p-1",
                      [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                          // The reply is computed from the body actually received, so by default
                          // its hash and size agree with what was sent.
                          json fiche = {{"sha256", soutien::sha256(q.corps)},
                                        {"octets", q.corps.size()},
                                        {"fileId", "f-1"}};
                          // The hook runs once the body has arrived and before the reply leaves. A
                          // test can therefore change the file on disk at that point, or alter the
                          // reply itself.
                          if (apres_envoi) {
                              apres_envoi(fiche);
                          }
                          r.set_content(fiche.dump(), "application/json");
                      });
        etat->etat.org = "org-1";
        etat->etat.racine = essai.dossier.chemin().string();
        etat->etat.actif = true;
        // Totals match files of 100 bytes each, the size fichier() gives every record: 30 files
        // make 3000 bytes.
        etat->etat.fichiers_total = 30;
        etat->etat.octets_total = 3000;
        essai.coquille.ecouter("miroir", [this](const std::string& charge) {
            std::lock_guard v(verrou);
            annonces.push_back(json::parse(charge));
        });
    }
    // The runtime goes first, while the server, the application and the shared state that its jobs
    // use still exist.
    ~EnvoiMiroir() override { runtime.reset(); }

    void init(Script s) {
        std::lock_guard v(verrou);
        scripts.push_back(std::move(s));
    }
    // The status and body are captured by value, as the script is called long after this function
    // has returned.
    static Script refus(int statut, std::string corps = "{}") {
        return [statut, corps](httplib::Response& r) {
            r.status = statut;
            r.set_content(corps, "application/json");
        };
    }
    std::vector<json> inits_recus() {
        std::lock_guard v(verrou);
        return inits;
    }

    // A walked file of "Clients/Chanson", last written ten minutes ago (no writer to wait for).
    FichierMiroir fichier(std::vector<std::string> sous_dossiers, const std::string& nom,
                          const std::string& contenu, std::string projet = "Chanson") {
        fs::path relatif = fs::path("Clients") / projet;
        for (const auto& d : sous_dossiers) {
            relatif /= d;
        }
        relatif /= nom;
        const auto chemin = essai.dossier.ecrire(relatif.string(), contenu);
        const auto mur = std::chrono::duration_cast<std::chrono::seconds>(
                             socle::horloge::mur().time_since_epoch())
                             .count();
        // The first entry leaves the access time alone; the second sets the last write to 600
        // seconds before the program's wall clock. It is taken from that clock and not the
        // system's, so the age holds when time is moved by hand.
        struct timespec temps[2] = {{0, UTIME_OMIT}, {mur - 600, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
        FichierMiroir f;
        f.chemin = chemin;
        f.dossier = "Clients";
        f.projet = std::move(projet);
        f.sous_dossiers = std::move(sous_dossiers);
        f.nom = nom;
        f.nature = "piste";
        // Deliberately not the real size: "contenu" is 7 bytes. A check that finds 100 proves the
        // value came from this record and not from the disk.
        f.taille = 100; // the walk's values, which the records keep
        f.modifie = 1'700'000'000;
        return f;
    }
    Emplacement place(std::optional<std::string> fichier_id = {}) {
        return Emplacement{"p-1", std::nullopt, std::move(fichier_id)};
    }

    // Runs the job, moving hand-moved time by a second whenever it sleeps.
    void mener(const FichierMiroir& f, Emplacement e) {
        // Created on first use and kept for later calls in the same test. The cancellation tests
        // build it themselves, since they must not have time moved for them.
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        auto fin =
            essais_service::demarrer(*runtime, envoyer_fichier(essai.appli, f, e, etat, erreurs));
        // Time advances in steps of one second until the job is done, so a wait of 5 s takes five
        // steps and no real delay. A negative result means the job did not finish, and fails the
        // test.
        EXPECT_GE(essais_service::conduire(
                      manuelle, [&] { return essais_service::pret(fin); }, 1s),
                  0);
        fin.get();
    }
    // Counts occurrences of the text in the log, not lines: a pattern found twice in one line
    // counts for two. Patterns must be specific enough for that not to matter.
    std::size_t lignes(std::string_view motif) const {
        const auto texte = essai.journal();
        std::size_t n = 0;
        for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
            ++n;
        }
        return n;
    }
    std::vector<std::string> echecs_notes() {
        std::vector<std::string> l;
        // If the journal was never created the stream fails to open, the loop does not run and the
        // list is empty, which is what the tests expecting no failure rely on.
        std::ifstream flux(essai.dossier.chemin() / FICHIER_ECHECS);
        for (std::string ligne; std::getline(flux, ligne);) {
            l.push_back(ligne);
        }
        return l;
    }
    std::vector<json> annonces_recues() {
        std::lock_guard v(verrou);
        return annonces;
    }

    // Declaration order matters here. Hand-moved time is in place before the members that follow,
    // and the server must exist before the application, whose options are built from its address.
    socle::horloge::Manuelle manuelle;
    soutien::ServeurEssai serveur;
    essais_service::AppliService essai;
    std::mutex verrou;
    std::deque<Script> scripts;
    std::vector<json> inits;
    std::vector<json> annonces;
    // Read by the deposit route without the lock, so a test sets it before starting the job.
    std::function<void(json&)> apres_envoi;
    std::shared_ptr<EtatMiroirPartage> etat = std::make_shared<EtatMiroirPartage>();
    std::shared_ptr<ErreursPartagees> erreurs = std::make_shared<ErreursPartagees>();
    std::unique_ptr<socle::Runtime> runtime;
};

TEST_F(EnvoiMiroir, DeuxRatesPuisUnSuccesFontUnFichierFait) {
    const auto f = fichier({}, "son.wav", "contenu");
    init(refus(400, R"({"error":"un"})"));
    init(refus(400, R"({"error":"deux"})"));
    // Starts with four identical errors already counted. The success must bring the count back to
    // 0 and leave the text as it was.
    erreurs->erreurs = {"Refusé par le site", 4, "Refusé par le site"};
    const auto debut = socle::horloge::maintenant();
    mener(f, place());
    // Two misses cost 5 s and 10 s of waiting, 15 s in all. The equality is exact because time
    // moves by hand in whole seconds.
    EXPECT_EQ(socle::horloge::maintenant() - debut, 5s + 10s);
    EXPECT_EQ(lignes("miroir : « son.wav » essai 1 raté"), 1u);
    EXPECT_EQ(lignes("miroir : « son.wav » essai 2 raté"), 1u);
    EXPECT_EQ(etat->etat.fichiers_faits, 1u);
    EXPECT_EQ(etat->etat.octets_faits, 100u);
    EXPECT_EQ(etat->etat.echecs, 0u);
    EXPECT_EQ(erreurs->erreurs.nombre, 0u);
    EXPECT_EQ(erreurs->erreurs.texte, "Refusé par le site");
    const auto faits = lire_faits(essai.appli);
    ASSERT_EQ(faits->size(), 1u);
    EXPECT_EQ(faits->back(), (Fait{registre::cle_de(f.chemin), 100, 1'700'000'000, "f-1"}));
    // The saved state holds the counters and the time of the change.
    EXPECT_FALSE(etat->etat.maj.empty());
    // Read back through the application, to check what was saved and not just the copy in memory.
    const auto stocke = etat_de_l_activite(essai.appli, "org-1");
    ASSERT_TRUE(stocke);
    EXPECT_EQ(stocke->fichiers_faits, 1u);
    EXPECT_EQ(stocke->maj, etat->etat.maj);
    EXPECT_TRUE(echecs_notes().empty());
    // The upload is titled by the project folder's bare key and sent as a mirror file.
    ASSERT_EQ(inits_recus().size(), 3u);
    EXPECT_EQ(MONTEES_EN_COURS.load(), 0u);
}

TEST_F(EnvoiMiroir, TroisRatesFontUnEchecNoteParTout) {
    const auto f = fichier({}, "son.wav", "contenu");
    // Three refusals use up all the tries. A fourth request would get the default success and the
    // file would count as done.
    for (const char* e : {"un", "deux", "trois"}) {
        init(refus(400, fmt::format(R"({{"error":"{}"}})", e)));
    }
    mener(f, place());
    EXPECT_EQ(etat->etat.echecs, 1u);
    EXPECT_EQ(etat->etat.fichiers_faits, 0u);
    // The failure line quotes the last try's error, "trois", and not the earlier ones.
    EXPECT_EQ(lignes(fmt::format("miroir : « {} » en échec (Refusé par le site (400). \"trois\"",
                                 registre::cle_de(f.chemin))),
              1u);
    // One entry for the file, not one per try.
    const auto notes = echecs_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(json::parse(notes[0])["projet"], "Clients/Chanson");
    EXPECT_EQ(erreurs->erreurs.nombre, 1u);
    EXPECT_TRUE(lire_faits(essai.appli)->empty());
    // At 0 files done, even a failure announces the progress.
    const auto a = annonces_recues();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], (json{{"faits", 0}, {"total", 30}, {"octets", 0}, {"octets_total", 3000}}));
    EXPECT_EQ(lignes("miroir : 0 / 30 fichiers, 0 / 3000 octets"), 1u);
}

TEST_F(EnvoiMiroir, UnFichierDisparuNEstQueNoteEtLEtatQuandMemeEnregistre) {
    const auto f = fichier({}, "son.wav", "contenu");
    // The file is removed while the first request is being answered, so the refusal comes back to
    // a path where nothing is left. That must not count as a failure, even though the service did
    // refuse.
    init([&](httplib::Response& r) {
        fs::remove(f.chemin);
        r.status = 400;
        r.set_content(R"({"error":"parti"})", "application/json");
    });
    mener(f, place());
    EXPECT_EQ(lignes(fmt::format("miroir : « {} » n'est plus là, rien à monter",
                                 registre::cle_de(f.chemin))),
              1u);
    EXPECT_EQ(lignes("en échec"), 0u);
    EXPECT_EQ(etat->etat.echecs, 0u);
    EXPECT_EQ(erreurs->erreurs.nombre, 0u);
    EXPECT_TRUE(echecs_notes().empty());
    EXPECT_FALSE(etat->etat.maj.empty());
    EXPECT_TRUE(etat_de_l_activite(essai.appli, "org-1"));
}

TEST_F(EnvoiMiroir, UnFichierChangeEnRouteEstUnEchecEtLeRegistreLeNoteAZero) {
    const auto f = fichier({}, "son.wav", "contenu");
    // Appending after the body was received leaves the reply true to what was sent, while the file
    // has grown from 7 to 11 bytes.
    apres_envoi = [&](json&) { std::ofstream(f.chemin, std::ios::app) << "plus"; };
    mener(f, place());
    EXPECT_EQ(etat->etat.echecs, 1u);
    EXPECT_EQ(lignes("en échec (le fichier a changé pendant l'envoi"), 1u);
    // Registry changes wait in a queue; without applying them first, the read below could miss the
    // record.
    registre::appliquer_en_attente(essai.appli);
    const auto fiche = registre::lire(essai.appli)->fichiers.at(registre::cle_de(f.chemin));
    // Zero size and zero time cannot match this non-empty file, so the record does not vouch for
    // its current content.
    EXPECT_EQ(fiche.taille, 0u);
    EXPECT_EQ(fiche.modifie, 0u);
}

TEST_F(EnvoiMiroir, SansFileIdLeFichierEstFaitAvecUnIdVide) {
    const auto f = fichier({}, "son.wav", "contenu");
    // The reply stays valid apart from the missing identifier: the file still counts as done, and
    // its record holds an empty string.
    apres_envoi = [](json& fiche) { fiche.erase("fileId"); };
    mener(f, place());
    EXPECT_EQ(etat->etat.fichiers_faits, 1u);
    ASSERT_EQ(lire_faits(essai.appli)->size(), 1u);
    EXPECT_EQ(lire_faits(essai.appli)->back().fichier, "");
}

TEST_F(EnvoiMiroir, UnDoubleDansLeProjetSeulementEtLIdDuCheminGagne) {
    // A same-named, same-sized copy in another sub-folder of the project, and one in another
    // project folder.
    const auto f = fichier({"A"}, "son.wav", "contenu");
    // Same project, other sub-folder: this twin is what makes the first request carry
    // "plusieursPlaces". The twin of "voix.wav" lies in another project and must not.
    fichier({"B"}, "son.wav", "contenu");
    const auto g = fichier({}, "voix.wav", "voix");
    fichier({}, "voix.wav", "voix", "Autre");
    mener(f, place("00000000-0000-4000-8000-000000000001"));
    mener(g, place());
    // The second upload of the path sends what the first one was given, not the placement's.
    mener(f, place("00000000-0000-4000-8000-000000000002"));
    const auto recus = inits_recus();
    ASSERT_EQ(recus.size(), 3u);
    EXPECT_EQ(recus[0]["plusieursPlaces"], true) << recus[0];
    // The default of false accepts both a missing key and an explicit false.
    EXPECT_NE(recus[1].value("plusieursPlaces", false), true) << recus[1];
    EXPECT_EQ(recus[0]["fileId"], "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(recus[2]["fileId"], "f-1");
}

TEST_F(EnvoiMiroir, LaProgressionSAnnonceA25EtEncoreApresUnEchecA25) {
    // The first file brings the count from 24 to 25 and is announced. The second fails, so the
    // count is still 25 and is announced again. The third makes 26, which is no multiple of 25,
    // and stays silent.
    etat->etat.fichiers_faits = 24;
    mener(fichier({}, "a.wav", "a"), place());
    // A single refusal is enough for the failure: if a 403 were tried again, the next request
    // would get the default success and the final count would be 27 instead of 26.
    init(refus(403));
    mener(fichier({}, "b.wav", "b"), place());
    mener(fichier({}, "c.wav", "c"), place());
    const auto a = annonces_recues();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]["faits"], 25);
    EXPECT_EQ(a[0]["octets"], 100);
    EXPECT_EQ(a[1]["faits"], 25);
    EXPECT_EQ(lignes("miroir : 25 / 30 fichiers, 100 / 3000 octets"), 2u);
    EXPECT_EQ(etat->etat.fichiers_faits, 26u);
}

// A pass of 30 files ends between two multiples of 25: its last file is announced too, once.
TEST_F(EnvoiMiroir, LeDernierFichierDUnePasseSAnnonceAussi) {
    // From 28, the first file gives 29 and no announcement; the second gives 30, equal to the
    // total, and 2800 + 100 + 100 = 3000 bytes.
    etat->etat.fichiers_faits = 28;
    etat->etat.octets_faits = 2800;
    mener(fichier({}, "a.wav", "a"), place());
    EXPECT_TRUE(annonces_recues().empty());
    mener(fichier({}, "b.wav", "b"), place());
    const auto a = annonces_recues();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], json::parse(R"({"faits":30,"total":30,"octets":3000,"octets_total":3000})"));
    EXPECT_EQ(lignes("miroir : 30 / 30 fichiers, 3000 / 3000 octets"), 1u);
}

TEST_F(EnvoiMiroir, UnTravailAnnuleEnRouteNeNoteRien) {
    const auto f = fichier({}, "son.wav", "contenu");
    // The job is cancelled while it waits to try again, its path lock and row held.
    init(refus(400, R"({"error":"un"})"));
    // The job is started by hand instead of through mener(), which would move time past the wait.
    // Here time stands still, so the job stays in its first pause until it is cancelled.
    runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
    boost::asio::cancellation_signal signal;
    std::promise<void> fini;
    auto fin = fini.get_future();
    boost::asio::co_spawn(runtime->executeur(),
                          envoyer_fichier(essai.appli, f, place(), etat, erreurs),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr) { fini.set_value(); }));
    ASSERT_TRUE(soutien::attendre_que([&] { return lignes("essai 1 raté") == 1; }, 10s));
    EXPECT_EQ(MONTEES_EN_COURS.load(), 1u);
    // A cancellation signal is not safe to use from several threads at once, so it is emitted on
    // the job's executor and not from the test's thread.
    boost::asio::post(runtime->executeur(),
                      [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    // The completion handler has to run before the state is read; otherwise the checks below would
    // race with the job.
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(MONTEES_EN_COURS.load(), 0u);
    // The task row held during the upload has an id starting with "direct-"; none may outlive the
    // cancelled job.
    std::size_t directs = 0;
    for (const auto& t : envois::toutes_les_taches(essai.appli)) {
        directs += t.id.starts_with("direct-") ? 1 : 0;
    }
    EXPECT_EQ(directs, 0u);
    EXPECT_EQ(etat->etat.fichiers_faits, 0u);
    EXPECT_EQ(etat->etat.echecs, 0u);
    // An empty time of change shows that the state was not touched, unlike a vanished file, which
    // still updates and saves it.
    EXPECT_TRUE(etat->etat.maj.empty());
    EXPECT_FALSE(etat_de_l_activite(essai.appli, "org-1"));
    EXPECT_EQ(lignes("en échec"), 0u);
    // The comma picks out the progress line, as in "0 / 30 fichiers, 0 / 3000 octets".
    EXPECT_EQ(lignes("fichiers,"), 0u);
    EXPECT_TRUE(annonces_recues().empty());
}

TEST_F(EnvoiMiroir, UnTravailAnnulePendantLeTransfertNeNoteRien) {
    const auto f = fichier({}, "son.wav", "contenu");
    // The service holds the first request until the job has been cancelled.
    std::promise<void> arrivee;
    std::promise<void> lacher;
    // A script must be copyable to fit in a std::function. A shared future can be captured by
    // copy, which a plain future cannot.
    auto lache = lacher.get_future().share();
    init([&arrivee, lache](httplib::Response& r) {
        arrivee.set_value();
        // The limit keeps the server's thread from being held forever if the test stops before
        // releasing it.
        lache.wait_for(20s);
        r.status = 400;
        r.set_content(R"({"error":"trop tard"})", "application/json");
    });
    runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
    boost::asio::cancellation_signal signal;
    std::promise<void> fini;
    auto fin = fini.get_future();
    boost::asio::co_spawn(runtime->executeur(),
                          envoyer_fichier(essai.appli, f, place(), etat, erreurs),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr) { fini.set_value(); }));
    // Cancelling sooner could stop the job before it had sent anything, which is not the case
    // under test.
    ASSERT_EQ(arrivee.get_future().wait_for(20s), std::future_status::ready);
    boost::asio::post(runtime->executeur(),
                      [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    // The result is kept rather than asserted at once, so the held request is released even when
    // the job did not end in time. The release comes after the wait, so the job must end without
    // any reply.
    const bool fini_a_temps = fin.wait_for(20s) == std::future_status::ready;
    lacher.set_value();
    ASSERT_TRUE(fini_a_temps);
    EXPECT_EQ(MONTEES_EN_COURS.load(), 0u);
    EXPECT_EQ(etat->etat.fichiers_faits, 0u);
    EXPECT_EQ(etat->etat.echecs, 0u);
    EXPECT_TRUE(etat->etat.maj.empty());
    // Stricter than the previous test: no try has ended, so not even a missed try may be logged.
    EXPECT_EQ(lignes("miroir : "), 0u) << essai.journal();
    EXPECT_TRUE(echecs_notes().empty());
    EXPECT_TRUE(annonces_recues().empty());
}

TEST(FinDeJob, UneExceptionEstUnePaniqueUneAnnulationRien) {
    soutien::AppliEssai essai;
    journal::RapporteurPanique rapporteur(essai.appli);
    // Taken once and passed to each call, so the line number expected in the log is known
    // whichever call reports.
    const auto lieu = std::source_location::current();
    // A null exception pointer is a job that ended normally. Neither it nor the cancellation that
    // follows may leave a panic in the log.
    fin_de_job(nullptr, lieu);
    fin_de_job(
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
        lieu);
    EXPECT_EQ(essai.journal().find("panique"), std::string::npos);
    fin_de_job(std::make_exception_ptr(std::runtime_error("clé absente")), lieu);
    const auto journal = essai.journal();
    EXPECT_NE(
        journal.find(fmt::format("panique : tests/miroir/envoi_miroir_test.cpp:{}:", lieu.line())),
        std::string::npos)
        << journal;
    EXPECT_NE(journal.find("clé absente"), std::string::npos);
    // Any other system error is no cancellation.
    fin_de_job(
        std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset)),
        lieu);
    const auto apres = essai.journal();
    // The search starts just after the last panic already in the earlier log, so the first one
    // cannot satisfy it: a second must have been added.
    EXPECT_NE(apres.find("panique", journal.rfind("panique") + 1), std::string::npos);
}

} // namespace
} // namespace velk::miroir
