/*
 * Drives the upload of one file against a local test server, from the choice made after a failed
 * attempt to the renewal of an expired session. The fixture Montee holds the server, the
 * application and a hand-moved clock: a test queues replies with init and simple, runs a job
 * through mener, then checks the requests received, the registry, the journal and the count of
 * running uploads. Replies are used in the order they were queued, and once a queue is empty the
 * routes answer with success. Waits of seconds or minutes therefore pass without real sleeping and
 * can be measured exactly.
 */
#include "miroir/montee_fichier.hpp"

#include <sys/stat.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "envois/envois.hpp"
#include "etat/registre.hpp"
#include "miroir/montees.hpp"
#include "miroir/rapatries.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Script = std::function<void(const json& init, httplib::Response&)>;

// The choice rests on three values only: the error text, the number of the attempt and the busy
// refusals already waited out. The wording of the messages is therefore part of the contract, down
// to the "7 s" read back from the text as the wait.
TEST(ChoisirSuite, ReglesDesEssais) {
    const std::string occupe =
        "Refusé par le site (503). Le stockage est occupé, nouvel essai dans 7 s. [POST /init, "
        "réponse : {}]";
    const std::string panne = "La connexion s'est interrompue : Couldn't connect";
    const std::string session = "La session a expiré pendant l'envoi : VELK la renouvelle et "
                                "relance. [POST /init, réponse : {}]";
    const std::string projet = "Ce projet ne t'est pas ouvert. [POST /init, réponse : {}]";
    const std::string introuvable =
        "Refusé par le site (404). \"Fichier introuvable\" [POST /init, réponse : {}]";
    struct Cas {
        std::string erreur;
        std::uint64_t essai;
        std::uint32_t occupes;
        // Left without a duration, as in {Suite::finir}, the wait is zero.
        ChoixSuite attendu;
    };
    const std::vector<Cas> cas = {
        {panne, 1, 0, {Suite::reessayer, 5s}},
        {panne, 2, 0, {Suite::reessayer, 10s}},
        {panne, 3, 0, {Suite::finir}},
        // Busy refusals use no attempt, even the third one, until 30 were waited out.
        {occupe, 3, 0, {Suite::attendre, 7s}},
        {occupe, 1, 29, {Suite::attendre, 7s}},
        {occupe, 1, 30, {Suite::finir}},
        {session, 1, 0, {Suite::renouveler}},
        {session, 3, 0, {Suite::finir}},
        {projet, 1, 0, {Suite::finir}},
        // After the deposit's own retry without the identifier, a 404 is an ordinary failure.
        {introuvable, 1, 0, {Suite::reessayer, 5s}},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(choisir_suite(c.erreur, c.essai, c.occupes), c.attendu)
            << c.erreur << " essai " << c.essai << " occupés " << c.occupes;
    }
}

// Zero stands for the file's own folder. From /a/b two steps reach "/", and a third would leave
// the tree, which gives nothing instead of stopping at the root.
TEST(RacineDesDoubles, RemonteLeNombreDeDossiersDemande) {
    EXPECT_EQ(racine_des_doubles("/a/b/c.wav", 0), fs::path("/a/b"));
    EXPECT_EQ(racine_des_doubles("/a/b/c.wav", 2), fs::path("/"));
    EXPECT_EQ(racine_des_doubles("/a/b/c.wav", 3), std::nullopt);
}

// The deposit routes of project "p-1": "/init" and the single request answer from scripts, by
// default "simple" and the stored file as the service describes it.
class Montee : public ::testing::Test {
public:
    Montee() : essai(essais_service::options_site(serveur.adresse().replace(8, 9, "localhost"))) {
        essai.coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(essais_service::jeton_pour(3600)),
            "localhost"));
        serveur.route("POST", "/api/depot/p-1/init",
                      [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                          const auto demande = json::parse(q.corps);
                          // The script is taken out under the lock but called after it is
                          // released. An empty one counts as false and leaves the default reply.
                          auto script = suivant(inits, scripts_init, demande);
                          script ? script(demande, r)
                                 : r.set_content(R"({"simple":true})", "application/json");
                      });
        serveur.route(
            "POST", "/api/depot/p-1", [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                // Built from the body received, so the fingerprint and size agree with what was
                // sent unless a script changes them. `simples` keeps this description, not the
                // body.
                json fiche = {{"sha256", soutien::sha256(q.corps)},
                              {"octets", q.corps.size()},
                              {"fileId", "f-1"},
                              {"version", 2}};
                auto script = suivant(simples, scripts_simple, fiche);
                script ? script(fiche, r) : r.set_content(fiche.dump(), "application/json");
            });
        // The call takes no application, so what it forgets can outlive one fixture; it is cleared
        // on both sides of each test.
        oublier_rapatries();
    }
    // The run time goes first, while the application and server its jobs may still use are alive.
    ~Montee() override {
        runtime.reset();
        oublier_rapatries();
    }

    // Records the value and takes the next script in one locked step, so that requests and replies
    // keep the same order. With no script left it returns an empty one.
    Script suivant(std::vector<json>& recues, std::deque<Script>& scripts, const json& valeur) {
        std::lock_guard v(verrou);
        recues.push_back(valeur);
        if (scripts.empty()) {
            return {};
        }
        auto s = std::move(scripts.front());
        scripts.pop_front();
        return s;
    }
    // Queues the reply to one opening request. Each retry of a job opens again and uses up one
    // more entry.
    void init(Script s) {
        std::lock_guard v(verrou);
        scripts_init.push_back(std::move(s));
    }
    void simple(Script s) {
        std::lock_guard v(verrou);
        scripts_simple.push_back(std::move(s));
    }
    // The reply ignores what was received, so one script fits either queue.
    static Script refus(int statut, std::string corps = "{}") {
        return [statut, corps](const json&, httplib::Response& r) {
            r.status = statut;
            r.set_content(corps, "application/json");
        };
    }
    // The single request's reply with these members changed (null removes one).
    static Script fiche(json changes) {
        return [changes](const json& fiche_servie, httplib::Response& r) {
            json f = fiche_servie;
            for (const auto& [cle, valeur] : changes.items()) {
                // Both branches are cast to void because erase and the assignment return different
                // types. Since null means removal, a script made here cannot send a member whose
                // value is null.
                valeur.is_null() ? (void)f.erase(cle) : (void)(f[cle] = valeur);
            }
            r.set_content(f.dump(), "application/json");
        };
    }
    // Returns a copy taken under the lock, so a test can read it while the server may still add
    // requests.
    std::vector<json> inits_recus() {
        std::lock_guard v(verrou);
        return inits;
    }

    // A file last written ten minutes ago: the wait for writers lets it go at once.
    fs::path fichier(const std::string& relatif, const std::string& contenu) {
        const auto chemin = essai.dossier.ecrire(relatif, contenu);
        // The age of 600 s is counted from the program's own wall clock, not directly from the
        // system's.
        const auto mur = std::chrono::duration_cast<std::chrono::seconds>(
                             socle::horloge::mur().time_since_epoch())
                             .count();
        struct timespec temps[2] = {{0, UTIME_OMIT}, {mur - 600, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
        return chemin;
    }
    // Without `fichier_id` the job describes a new file; with one, a new version of that file.
    MonteeFichier montee(const fs::path& chemin, std::optional<std::string> fichier_id = {}) {
        MonteeFichier m;
        m.chemin = chemin;
        m.nom = chemin.filename().string();
        m.nature = "piste";
        m.projet = "p-1";
        m.titre = "Chanson";
        m.fichier_id = std::move(fichier_id);
        return m;
    }
    studio::FichierAMonter a_monter(const fs::path& chemin) {
        studio::FichierAMonter f;
        f.chemin = chemin.string();
        // The mark after the title is there on purpose: a later test expects the followed row to
        // show "Chanson" alone.
        f.titre = "Chanson ✅";
        f.nom = chemin.filename().string();
        f.nature = "piste";
        return f;
    }

    // Runs the task on its own run time, moving hand-moved time by `pas` whenever it sleeps.
    template <class T> T mener(boost::asio::awaitable<T> tache, socle::horloge::Duree pas = 1s) {
        // Made on first use, so a test can destroy the run time and still call mener again, which
        // then gets a fresh one.
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        auto fin = essais_service::demarrer(*runtime, std::move(tache));
        // The clock moves while the job sleeps, until its result is ready. With steps of 1 s,
        // waits of whole seconds end exactly on time, which lets tests compare elapsed time for
        // equality.
        EXPECT_GE(essais_service::conduire(
                      manuelle, [&] { return essais_service::pret(fin); }, pas),
                  0);
        return fin.get();
    }
    // Counts occurrences of the text rather than lines; a test passes enough of a message to make
    // it unique.
    std::size_t lignes(std::string_view motif) const {
        const auto texte = essai.journal();
        std::size_t n = 0;
        for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
            ++n;
        }
        return n;
    }
    // Only rows whose identifier starts with "direct-" are counted; other tasks in the list do not
    // matter here.
    std::size_t depots_suivis() {
        std::size_t n = 0;
        for (const auto& t : envois::toutes_les_taches(essai.appli)) {
            n += t.id.starts_with("direct-") ? 1 : 0;
        }
        return n;
    }
    std::optional<registre::Fiche> fiche_du_registre(const fs::path& chemin) {
        // Pending changes are applied before reading; otherwise a record just made by the job
        // could be missed.
        registre::appliquer_en_attente(essai.appli);
        const auto r = registre::lire(essai.appli);
        const auto it = r->fichiers.find(registre::cle_de(chemin));
        return it == r->fichiers.end() ? std::nullopt : std::optional(it->second);
    }

    // Declared first, so that hand-moved time is in place before the server and the application
    // are built and is taken away after them.
    socle::horloge::Manuelle manuelle;
    // Must stay above `essai`, whose options are built from the server's address.
    soutien::ServeurEssai serveur;
    essais_service::AppliService essai;
    // Guards the two queues and the two lists below, shared between the test and the server's
    // handlers.
    std::mutex verrou;
    std::deque<Script> scripts_init;
    std::deque<Script> scripts_simple;
    std::vector<json> inits;
    std::vector<json> simples;
    // Declared last and empty until needed: if it were destroyed after `essai`, its jobs would
    // outlive the application they refer to.
    std::unique_ptr<socle::Runtime> runtime;
};

// Trace: "un" ends attempt 1 and costs 5 s; the 503 costs the 7 s it asks for and leaves the job
// at attempt 2; "deux" ends that one and costs 10 s; "trois" ends the third. That makes four
// openings in 22 s.
TEST_F(Montee, TroisEssaisEntreLesquelsLeStockageOccupeNeComptePas) {
    const auto f = fichier("son.wav", "contenu");
    init(refus(400, R"({"error":"un"})"));
    // Written out because refus sets no header, and the wait comes from Retry-After.
    init([](const json&, httplib::Response& r) {
        r.status = 503;
        r.set_header("Retry-After", "7");
        r.set_content("{}", "application/json");
    });
    init(refus(400, R"({"error":"deux"})"));
    init(refus(400, R"({"error":"trois"})"));
    const auto debut = socle::horloge::maintenant();
    const auto issue = mener(monter_par_depot(essai.appli, montee(f)));
    ASSERT_FALSE(issue);
    EXPECT_TRUE(issue.error().starts_with("Refusé par le site (400). \"trois\"")) << issue.error();
    EXPECT_EQ(socle::horloge::maintenant() - debut, 5s + 7s + 10s);
    EXPECT_EQ(inits_recus().size(), 4u);
    EXPECT_EQ(lignes("miroir : « son.wav » essai 1 raté (Refusé par le site (400). \"un\""), 1u);
    EXPECT_EQ(lignes("miroir : « son.wav » essai 2 raté (Refusé par le site (400). \"deux\""), 1u);
    // The last failure goes back to the caller instead of being logged as one more failed attempt.
    EXPECT_EQ(lignes("essai 3 raté"), 0u);
    // Nothing recorded, nothing left behind.
    EXPECT_FALSE(fiche_du_registre(f));
    EXPECT_EQ(MONTEES_EN_COURS.load(), 0u);
    EXPECT_EQ(depots_suivis(), 0u);
}

TEST_F(Montee, ProjetRefuseEtIdentifiantsMalFormes) {
    const auto f = fichier("son.wav", "contenu");
    // One refusal is enough: a 403 ends the job at the first attempt, without a pause or a logged
    // retry.
    init(refus(403));
    auto issue = mener(monter_par_depot(essai.appli, montee(f)));
    EXPECT_TRUE(issue.error().starts_with("Ce projet ne t'est pas ouvert.")) << issue.error();
    EXPECT_EQ(lignes("raté"), 0u);
    EXPECT_EQ(inits_recus().size(), 1u);

    // Identifiers are checked before anything is sent, whether they hold path separators or a line
    // break: the number of openings is still 1 at the end.
    auto m = montee(f, "f/../x");
    issue = mener(monter_par_depot(essai.appli, m));
    EXPECT_TRUE(issue.error().starts_with("Identifiant de fichier refusé")) << issue.error();
    m = montee(f);
    m.projet = "p-1\r\nX: y";
    issue = mener(monter_par_depot(essai.appli, m));
    EXPECT_TRUE(issue.error().starts_with("Identifiant de projet refusé")) << issue.error();
    EXPECT_EQ(inits_recus().size(), 1u);
}

TEST_F(Montee, LeRegistreEtLeCheminGardentCeQueLeSiteARendu) {
    const auto f = fichier("Projet/son.wav", "contenu");
    // A reply without "version" nor "fileId": version 1, no identifier.
    simple(fiche({{"version", nullptr}, {"fileId", nullptr}}));
    auto m = montee(f);
    // Marks the job as one of the `rapatries`; after the success the path must be remembered as
    // such, which est_rapatrie checks below.
    m.rapatrie = true;
    auto issue = mener(monter_par_depot(essai.appli, m));
    ASSERT_TRUE(issue) << issue.error();
    // The upload succeeds although the reply names no file: an empty identifier is a result, not
    // an error.
    EXPECT_EQ(*issue, "");
    auto noted = fiche_du_registre(f);
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->fichier, "");
    EXPECT_EQ(noted->version, 1u);
    EXPECT_EQ(noted->origine, "poste");
    // The seven bytes of "contenu".
    EXPECT_EQ(noted->taille, 7u);
    EXPECT_TRUE(est_rapatrie(essai.appli, f));

    // The empty identifier recorded for the path is no version to add to: the caller's goes.
    issue = mener(monter_par_depot(essai.appli, montee(f, "f-2")));
    ASSERT_TRUE(issue) << issue.error();
    // What counts is the identifier in the reply: "f-2" was sent, but the server answered "f-1",
    // and that one is returned and recorded.
    EXPECT_EQ(*issue, "f-1");
    // Once the path's lock remembers one, a job that knows none still sends it.
    issue = mener(monter_par_depot(essai.appli, montee(f)));
    ASSERT_TRUE(issue) << issue.error();
    const auto recus = inits_recus();
    ASSERT_EQ(recus.size(), 3u);
    // The three openings in order: no identifier at all, the caller's, then the one remembered
    // from the second reply.
    EXPECT_FALSE(recus[0].contains("fileId"));
    EXPECT_EQ(recus[1].value("fileId", ""), "f-2");
    EXPECT_EQ(recus[2].value("fileId", ""), "f-1");
    noted = fiche_du_registre(f);
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->fichier, "f-1");
    EXPECT_EQ(noted->version, 2u);
    EXPECT_EQ(MONTEES_EN_COURS.load(), 0u);
    EXPECT_EQ(depots_suivis(), 0u);
}

TEST_F(Montee, UnFichierChangePendantLEnvoiEstNoteSansTailleNiDate) {
    const auto f = fichier("son.wav", "contenu");
    // The service stored another content than the one fingerprinted.
    simple(fiche({{"sha256", std::string(64, '0')}}));
    const auto issue = mener(monter_par_depot(essai.appli, montee(f)));
    // The upload counts as failed even though the server answered with success, because its
    // fingerprint is not that of the content read.
    EXPECT_EQ(issue.error(), "le fichier a changé pendant l'envoi : il repartira entier");
    const auto noted = fiche_du_registre(f);
    ASSERT_TRUE(noted);
    // The identifier is kept, so the registry still knows which file this is. Size and date are
    // zeroed: they cannot match the seven bytes on disk, and the file will not pass for already
    // sent.
    EXPECT_EQ(noted->fichier, "f-1");
    EXPECT_EQ(noted->taille, 0u);
    EXPECT_EQ(noted->modifie, 0u);
}

// A missing file goes through the same wait as one still being written, and ends with the same
// message after 30 minutes of hand-moved time. No opening is sent and nothing is recorded.
TEST_F(Montee, UnFichierAbsentNiEnvoyeNiNote) {
    const auto absent = essai.dossier / "absent.wav";
    const auto issue = mener(monter_par_depot(essai.appli, montee(absent)));
    EXPECT_EQ(issue.error(), "encore en écriture après 30 min");
    EXPECT_TRUE(inits_recus().empty());
    EXPECT_FALSE(fiche_du_registre(absent));
}

TEST_F(Montee, UnTravailDetruitPendantSonAttenteRendTout) {
    const auto f = fichier("son.wav", "contenu");
    init(refus(400));
    // Made by hand and started without mener, which would run the job to its end; here it must
    // stay asleep.
    runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
    auto fin = essais_service::demarrer(
        *runtime, envoyer_fichier_studio("p-1", essai.appli, a_monter(f), {}, {}));
    // Once there is a sleeper, the job is in its pause after the refused first attempt. Checking
    // earlier could find the counters not yet raised.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(MONTEES_EN_COURS.load(), 1u);
    // Stops the test if there is no row, since the loop below would then check nothing.
    ASSERT_EQ(depots_suivis(), 1u);
    // The row is titled with the bare key of the project's title.
    for (const auto& t : envois::toutes_les_taches(essai.appli)) {
        EXPECT_EQ(t.projet_titre, "Chanson");
        EXPECT_EQ(t.chemin, f.string());
    }
    // The run time goes with the job's frame, asleep between two attempts.
    runtime.reset();
    // No code after the sleep has run, so the count and the followed row can only be given back by
    // the destruction of the job's own objects.
    EXPECT_EQ(MONTEES_EN_COURS.load(), 0u);
    EXPECT_EQ(depots_suivis(), 0u);
    EXPECT_FALSE(fiche_du_registre(f));
    // The path's lock came back too.
    simple(fiche({}));
    // A lock still held on the path would keep this second upload from finishing.
    EXPECT_TRUE(mener(monter_par_depot(essai.appli, montee(f))));
}

TEST_F(Montee, UneVersionRefuseeRepartCommeFichierNeuf) {
    const auto f = fichier("son.wav", "contenu");
    // The job's three attempts are refused, then the new file goes.
    for (int i = 0; i < 3; ++i) {
        init(refus(409, R"({"error":"version refusée"})"));
    }
    // The last two arguments are the folder and the file to add a version to. The folder also goes
    // with the new file, while the identifier is dropped.
    const auto issue =
        mener(envoyer_version_ou_neuf("p-1", essai.appli, a_monter(f), "d-1", "f-9"));
    ASSERT_TRUE(issue) << issue.error();
    const auto recus = inits_recus();
    // Three openings with "f-9", then one without it, which finds the queue empty and gets the
    // default success.
    ASSERT_EQ(recus.size(), 4u);
    EXPECT_EQ(recus[2].value("fileId", ""), "f-9");
    EXPECT_FALSE(recus[3].contains("fileId"));
    EXPECT_EQ(recus[3].value("dossierId", ""), "d-1");
    EXPECT_EQ(lignes(fmt::format("montée : nouvelle version refusée pour « {} » (Refusé par le "
                                 "site (409). \"version refusée\"",
                                 f.string())),
              1u);
}

// Each case ends in a failure that says nothing about the version itself, so it must come back
// unchanged and no new file may be sent. A 500 starts with the same words as the 409 of the test
// before; the status makes the difference.
TEST_F(Montee, SeulUnRefusDuSiteFaitUnFichierNeuf) {
    struct Cas {
        const char* nom;
        std::function<void(Montee&)> preparer;
        std::string debut; // of the failure returned as it is
    };
    const std::vector<Cas> cas = {
        {"panne du site",
         [](Montee& t) {
             // Three refusals, one for each attempt. A case has to use up all it queues, because
             // the queues are shared with the cases after it.
             for (int i = 0; i < 3; ++i) {
                 t.init(refus(500));
             }
         },
         "Refusé par le site (500)."},
        {"fichier changé",
         [](Montee& t) {
             t.simple(fiche({{"sha256", std::string(64, '0')}}));
         },
         "le fichier a changé pendant l'envoi"},
        {"session expirée",
         [](Montee& t) {
             // The first two 401 each lead to a renewal, and the third ends the job.
             for (int i = 0; i < 3; ++i) {
                 t.init(refus(401));
             }
         },
         "La session a expiré pendant l'envoi"},
        // Last: the cut replaces the opening's route for good.
        {"connexion coupée", [](Montee& t) { t.serveur.couper("POST", "/api/depot/p-1/init"); },
         "La connexion s'est interrompue"},
    };
    int n = 0;
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // A new path for each case, so that nothing noted under one path, such as the identifier
        // kept after a changed file, reaches the next.
        const auto f = fichier(fmt::format("son{}.wav", ++n), "contenu");
        {
            std::lock_guard v(verrou);
            // Cleared so that the last loop looks only at the openings of the current case.
            inits.clear();
        }
        c.preparer(*this);
        const auto issue =
            mener(envoyer_version_ou_neuf("p-1", essai.appli, a_monter(f), {}, "f-9"));
        ASSERT_FALSE(issue);
        EXPECT_TRUE(issue.error().starts_with(c.debut)) << issue.error();
        EXPECT_EQ(lignes("nouvelle version refusée"), 0u);
        // No opening may drop the identifier: one without it would be the start of a new file.
        for (const auto& recu : inits_recus()) {
            EXPECT_EQ(recu.value("fileId", ""), "f-9");
        }
    }
}

TEST_F(Montee, UneSessionExpireeAttend45SecondesPuisUnSeulNouveauTour) {
    const auto f = fichier("son.wav", "contenu");
    // Enough for two full runs of three attempts; a third run would find the queue empty and
    // succeed.
    for (int i = 0; i < 6; ++i) {
        init(refus(401));
    }
    const auto debut = socle::horloge::maintenant();
    const auto issue =
        mener(studio::envoyer_avec_session("p-1", essai.appli, a_monter(f), {}, "f-9"));
    // Tells that the second run took place, whatever its outcome: it is true here with a failure
    // and below with a success.
    EXPECT_TRUE(issue.session_relancee);
    EXPECT_TRUE(issue.issue.error().starts_with("La session a expiré pendant l'envoi"));
    // Each run: attempt 1 renewed at once, attempt 2 renewed, attempt 3 ends.
    EXPECT_EQ(inits_recus().size(), 6u);
    // Renewals inside a run add no pause, so the whole time is the single wait between the two
    // runs.
    EXPECT_EQ(socle::horloge::maintenant() - debut, 45s);
    EXPECT_EQ(lignes("studio : session expirée pendant un envoi, attente du renouvellement puis "
                     "nouvel essai"),
              1u);
    // Two renewals in each run, after attempts 1 and 2.
    EXPECT_EQ(lignes("miroir : « son.wav » session expirée en route, renouvelée, l'envoi repart"),
              4u);

    // A success on the second run.
    init(refus(401));
    // Together the three refusals use up the first run only. The second finds the queue empty,
    // gets the default reply and returns its "f-1".
    init(refus(401));
    init(refus(401));
    const auto reussi =
        mener(studio::envoyer_avec_session("p-1", essai.appli, a_monter(f), {}, {}));
    EXPECT_TRUE(reussi.session_relancee);
    ASSERT_TRUE(reussi.issue) << reussi.issue.error();
    EXPECT_EQ(*reussi.issue, "f-1");
}

} // namespace
} // namespace velk::miroir
