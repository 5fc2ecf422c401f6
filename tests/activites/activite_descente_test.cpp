// Reading a file version: the read address the site gives, the download with resume against a
// fake storage (the waits between attempts on the hand-moved clock), and the recent list.

#include "activites/lecture_reprise.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "etat/journal.hpp"
#include "service/dossier.hpp"
#include "service/outils_service.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "socle/horloge.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/executer.hpp"
#include "soutien/octets_essai.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::activite {
namespace {

using namespace std::chrono_literals;
using essais_service::AppliService;
using soutien::DossierTemporaire;
using soutien::octets_au_hasard;
using soutien::RequeteRecue;
namespace fs = std::filesystem;

// Starts with a space because it is glued straight onto the sentence that names the cause. The
// tests expect it once every attempt has failed, and not on a refusal that ends the download at
// once.
constexpr std::string_view PROMESSE = " Réessaie, la reprise repartira d'où elle en est.";

// The stored object: 6 MiB and a few bytes, so that a 5 MiB partial has something left.
const std::string& objet() {
    // That is 6 × 1,048,576 + 123 = 6,291,579 bytes. The static is built once, so the storage
    // handlers, which run on server threads, and the final checks all compare the same bytes.
    static const std::string o = octets_au_hasard((6u << 20) + 123, 11);
    return o;
}

// Only the token is filled in; the address test expects it back as "Bearer jeton-de-ana".
session::Session session_essai() {
    session::Session s;
    s.jeton = "jeton-de-ana";
    return s;
}

// The search resumes one byte after each hit, so overlapping hits count too: "aa" is found twice
// in "aaa". The tests use it to require that a journal line appears exactly once, where a plain
// find would accept repeats.
std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
        ++n;
    }
    return n;
}

// Streams `octets` in a chunked body, announcing what `entetes` say.
void flux(httplib::Response& rep, int statut, std::string octets, httplib::Headers entetes = {}) {
    rep.status = statut;
    for (const auto& [n, v] : entetes) {
        rep.set_header(n, v);
    }
    // A chunked body carries no Content-Length, so the client cannot tell from the framing that
    // bytes are missing. It also keeps the given status and headers in charge, whatever range was
    // asked for.
    rep.set_chunked_content_provider(
        "application/octet-stream",
        [octets = std::move(octets)](std::size_t deja, httplib::DataSink& puits) {
            // `deja` counts the body bytes already sent. Calling done() ends the body normally,
            // which to the client looks like a complete answer even when `octets` is only a piece.
            if (deja >= octets.size()) {
                puits.done();
                return true;
            }
            // At most 64 KiB go out per call; the library calls again with a larger `deja` until
            // the string is used up.
            const auto n = std::min<std::size_t>(octets.size() - deja, 64 * 1024);
            return puits.write(octets.data() + deja, n);
        });
}

// Falls inside the 6,291,579-byte object and is no whole number of MiB: 3,000,000 / 1,048,576 is
// about 2.86, which the journal shows as 2 Mio.
constexpr std::size_t COUPE = 3'000'000;

// Announces the whole object (or the range asked for), then the connection goes once byte
// `coupe` of the object would be sent.
void couper_a(const RequeteRecue&, httplib::Response& rep, std::size_t coupe) {
    // The length announced is that of the full object, so a connection that drops early leaves the
    // client with fewer bytes than promised. For a range request, `deja` starts at the range's
    // offset in the object, not at zero.
    rep.set_content_provider(
        objet().size(), "application/octet-stream",
        [coupe](std::size_t deja, std::size_t longueur, httplib::DataSink& puits) {
            // Returning false drops the connection instead of ending the body. A resume that
            // starts at `coupe` is therefore cut before it receives a byte.
            if (deja >= coupe) {
                return false;
            }
            // Clipping to `coupe - deja` makes the cut exact, so tests can expect a partial file
            // of precisely `coupe` bytes.
            return puits.write(objet().data() + deja, std::min(longueur, coupe - deja));
        });
}

// --- The read address ---

struct Adresse : ::testing::Test {
    // Declared before `essai`, whose initializer asks it for its address; members are built in
    // declaration order and destroyed in reverse, so the server also outlives the service.
    soutien::ServeurEssai site;
    AppliService essai{essais_service::options_site(site.adresse())};

    // Runs the coroutine to its end and returns its result. Without a version the call passes
    // nullopt, and the request body must then have no versionNo at all.
    Resultat<std::string> demander(std::optional<std::uint32_t> version = std::nullopt) {
        return soutien::executer(adresse_de_lecture(essai.appli, session_essai(), "f-1", version));
    }
};

TEST_F(Adresse, LeCorpsPorteLeFichierEtLaVersionSeulementQuandElleEstDemandee) {
    site.repondre("POST", "/api/lire-fichier", 200, R"({"url":"https://stockage.test/o?s=1"})",
                  {{"Content-Type", "application/json"}});
    EXPECT_EQ(demander(), "https://stockage.test/o?s=1");
    EXPECT_EQ(demander(3), "https://stockage.test/o?s=1");
    const auto recues = site.requetes();
    ASSERT_EQ(recues.size(), 2U);
    // Whole JSON objects are compared, so a stray key such as a null versionNo would fail the
    // test, while key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(recues[0].corps), nlohmann::json({{"fileId", "f-1"}}));
    EXPECT_EQ(nlohmann::json::parse(recues[1].corps),
              nlohmann::json({{"fileId", "f-1"}, {"versionNo", 3}}));
    EXPECT_EQ(recues[0].entete("Authorization"), "Bearer jeton-de-ana");
    EXPECT_EQ(recues[0].entete("Content-Type"), "application/json");
}

// Each row gives the site's status and body, then the exact sentence expected. A 200 that is not
// JSON counts as an unreachable base, whereas valid JSON without a usable https address with a
// host gives `sans_adresse`.
TEST_F(Adresse, ChaqueReponseDuSiteASaPhrase) {
    const std::string sans_adresse = "Le site n'a pas rendu d'adresse de lecture.";
    struct Cas {
        int statut;
        std::string corps;
        std::string attendu;
    };
    const std::vector<Cas> cas = {
        {404, "", "Le site ne sait pas encore servir les pistes à l'application."},
        {403, "non", "Lecture refusée par le site (403 Forbidden)."},
        {502, "", "Lecture refusée par le site (502 Bad Gateway)."},
        {200, "<html>", std::string(dossier::BASE_INJOIGNABLE)},
        {200, R"({"adresse":"https://x.test/o"})", sans_adresse},
        {200, R"({"url":5})", sans_adresse},
        {200, R"(["https://x.test/o"])", sans_adresse},
        // Only https: the GET must not read a local file nor go out in plain text.
        {200, R"({"url":"file:///etc/passwd"})", sans_adresse},
        {200, R"({"url":"http://stockage.test/o?sig=abc"})", sans_adresse},
        {200, R"({"url":"ftp://stockage.test/o"})", sans_adresse},
        {200, R"({"url":"https:///sans-hote"})", sans_adresse},
    };
    for (const auto& c : cas) {
        // A new server and service for each row: the journal searched below then holds the lines
        // of this row alone.
        soutien::ServeurEssai serveur;
        AppliService appli{essais_service::options_site(serveur.adresse())};
        serveur.repondre("POST", "/api/lire-fichier", c.statut, c.corps);
        const auto r =
            soutien::executer(adresse_de_lecture(appli.appli, session_essai(), "f-1", {}));
        // Stops before error() is read on a result that would hold a value.
        ASSERT_FALSE(r) << c.corps;
        EXPECT_EQ(r.error(), c.attendu) << c.statut << " " << c.corps;
        // The signed address never reaches the journal.
        EXPECT_EQ(appli.journal().find("stockage.test"), std::string::npos) << appli.journal();
        EXPECT_EQ(appli.journal().find("passwd"), std::string::npos) << appli.journal();
    }
}

// The connection is dropped without an answer, unlike the refusals above, which do have a status.
// Only this kind of failure must put the service offline, and the journal must say so a single
// time.
TEST_F(Adresse, UnSiteQuiNeRepondPasCoupeLeReseau) {
    site.couper("POST", "/api/lire-fichier");
    EXPECT_EQ(demander().error(), "Le site n'a pas répondu.");
    EXPECT_FALSE(reseau::en_ligne(essai.appli));
    EXPECT_EQ(occurrences(essai.journal(), "réseau : "), 1U) << essai.journal();
}

// --- The download with resume ---

struct Reprise : ::testing::Test {
    // The order of these members matters: the storage comes before the service that takes its
    // address, and the folder before the two paths built from it.
    soutien::ServeurEssai stockage;
    AppliService essai{essais_service::options_site(stockage.adresse())};
    DossierTemporaire dossier;
    // No call receives this clock; the waits between attempts sleep on it while it exists, so they
    // take no real time and move only when a test advances it.
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime{essais_service::options_runtime()};
    fs::path destination = dossier / "Pistes" / "Kick.wav";
    // The partial sits beside the destination under the same name plus ".velkpart". It has to
    // match the name the download itself uses, otherwise the prepared partials would go unnoticed.
    fs::path partiel = dossier / "Pistes" / "Kick.wav.velkpart";

    // Default answer for the tests that need a healthy storage; the others set their own route on
    // the same path or use another path.
    void SetUp() override { stockage.repondre("GET", "/objet", 200, objet()); }

    void partiel_de(const std::string& octets) {
        dossier.ecrire("Pistes/Kick.wav.velkpart", octets);
    }

    // Runs one download to its end; gives its result and the waits between its attempts, in
    // seconds of the hand-moved clock.
    std::pair<Resultat<std::uint64_t>, std::vector<int>>
    mener(std::string chemin = "/objet", std::optional<std::string> empreinte = std::nullopt) {
        auto fin = essais_service::demarrer(
            runtime, telecharger_avec_reprise(essai.appli, stockage.adresse(chemin), destination,
                                              std::move(empreinte)));
        std::vector<int> attentes;
        while (!essais_service::pret(fin)) {
            // Blocks until the download has ended or sleeps on the clock. Advancing the clock
            // during a transfer would count seconds that belong to no wait.
            if (!soutien::attendre_que(
                    [&] { return essais_service::pret(fin) || manuelle.dormeurs() > 0; })) {
                ADD_FAILURE() << "la descente ne finit pas";
                break;
            }
            // The condition above is also met by a finished download, which has no sleeper left to
            // wake and must not add a wait.
            if (essais_service::pret(fin)) {
                break;
            }
            // The wait is over once its sleeper is gone, or once the next attempt has already
            // reached the storage (a quick failure can be asleep again before the check).
            const auto demandes = stockage.requetes().size();
            // Moves one second at a time and counts. For a two-second wait the sleeper is still
            // there after the first step and gone after the second, so 2 is recorded. The limit of
            // 100 turns an endless wait into a wrong number instead of a hang.
            int secondes = 0;
            do {
                manuelle.avancer(1s);
                ++secondes;
            } while (manuelle.dormeurs() > 0 && stockage.requetes().size() == demandes &&
                     secondes < 100);
            attentes.push_back(secondes);
        }
        return {fin.get(), attentes};
    }
    // The Range header of each request to the storage ("" without one).
    std::vector<std::string> plages() const {
        // In order of arrival, so the list tells attempt by attempt where the download believed it
        // stood.
        std::vector<std::string> r;
        for (const auto& q : stockage.requetes()) {
            r.push_back(q.entete("Range"));
        }
        return r;
    }
    // The count returned is the size of the whole file, even when only its tail was fetched. An
    // ASSERT here leaves this helper only, not the test that called it.
    void verifier_fini(const Resultat<std::uint64_t>& r) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, objet().size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 6 MiB.
        EXPECT_TRUE(DossierTemporaire::lire(destination) == objet());
        EXPECT_FALSE(fs::exists(partiel));
    }
};

TEST_F(Reprise, LeDecalageVientDeLaTailleDuPartiel) {
    struct Cas {
        std::size_t deja;
        std::string plage;
        std::string ligne; // the journal line, "" when there is none
    };
    // The offset asked for is the partial's size, since the first missing byte has that index. The
    // journal rounds down to whole MiB: 5,242,880 is exactly 5, while 1,048,575 is one byte short
    // of 1 and shows 0.
    for (const auto& c :
         {Cas{0, "", ""}, Cas{5'242'880, "bytes=5242880-", "reprise d'une descente à 5 Mio"},
          Cas{1'048'575, "bytes=1048575-", "reprise d'une descente à 0 Mio"}}) {
        SCOPED_TRACE(c.deja);
        soutien::ServeurEssai serveur;
        serveur.repondre("GET", "/objet", 200, objet());
        AppliService appli{essais_service::options_site(serveur.adresse())};
        // An empty partial counts as absent.
        partiel_de(objet().substr(0, c.deja));
        // The resumed file is of the version the tree names: it passes the check.
        const auto r = soutien::executer(telecharger_avec_reprise(
            appli.appli, serveur.adresse("/objet"), destination, soutien::sha256(objet())));
        verifier_fini(r);
        ASSERT_EQ(serveur.requetes().size(), 1U);
        EXPECT_EQ(serveur.requetes()[0].entete("Range"), c.plage);
        // The session token is for the site; the storage must not receive it.
        EXPECT_EQ(serveur.requetes()[0].entete("Authorization"), "");
        EXPECT_EQ(occurrences(appli.journal(), "reprise d'une descente"), c.ligne.empty() ? 0 : 1)
            << appli.journal();
        if (!c.ligne.empty()) {
            EXPECT_NE(appli.journal().find(c.ligne), std::string::npos) << appli.journal();
        }
        // Removed so that the next case is judged on a file it wrote itself.
        fs::remove(destination);
    }
}

// A 200 to a range request carries the object from byte 0. Appending it to the 1,000 bytes already
// there would give a file 1,000 bytes too long, so the partial has to go and the second request
// carries no Range.
TEST_F(Reprise, UnDeuxCentsAUnePlageSupprimeLePartielEtRepartDeZeroApresDeuxSecondes) {
    stockage.route("GET", "/objet", [](const RequeteRecue& q, httplib::Response& rep) {
        if (q.entete("Range").empty()) {
            rep.set_content(objet(), "application/octet-stream");
        } else {
            flux(rep, 200, objet()); // the whole object, as if no range had been asked
        }
    });
    partiel_de(objet().substr(0, 1000));
    const auto [r, attentes] = mener();
    verifier_fini(r);
    EXPECT_EQ(plages(), (std::vector<std::string>{"bytes=1000-", ""}));
    EXPECT_EQ(attentes, std::vector<int>{2});
}

// Four attempts leave three waits, 2, 4 and 6 seconds, with none after the last failure. The five
// bytes "debut" must survive all of them, as no attempt received anything to add.
TEST_F(Reprise, QuatreEchecsAttendentDeuxQuatreSixEtPromettentLaReprise) {
    stockage.couper("GET", "/objet");
    partiel_de("debut");
    const auto [r, attentes] = mener();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Le site n'a pas répondu." + std::string(PROMESSE));
    EXPECT_EQ(attentes, (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(stockage.requetes().size(), 4U);
    // Kept for the next call, which resumes it.
    EXPECT_EQ(DossierTemporaire::lire(partiel), "debut");
    EXPECT_FALSE(fs::exists(destination));
}

// A 404 with nothing to resume is final: one request, no wait, and a message without the promise
// of a resume, because nothing is kept to resume from.
TEST_F(Reprise, Un404DepuisZeroFinitAussitotSansPartiel) {
    stockage.repondre("GET", "/absent", 404, "pas là");
    const auto [r, attentes] = mener("/absent");
    EXPECT_EQ(r.error(), "Lecture refusée par le site (404 Not Found).");
    EXPECT_TRUE(attentes.empty());
    EXPECT_FALSE(fs::exists(partiel));
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(Reprise, UneCoupureAuMilieuDuCorpsReprendDOuElleSEstArretee) {
    // Atomic because the handler runs on the server's threads.
    std::atomic<int> appels{0};
    stockage.route("GET", "/objet", [&](const RequeteRecue& q, httplib::Response& rep) {
        // The increment yields the old value, so the first request alone sees 0 and gets cut.
        if (appels++ > 0) {
            rep.set_content(objet(), "application/octet-stream");
        } else {
            couper_a(q, rep, COUPE);
        }
    });
    const auto [r, attentes] = mener();
    verifier_fini(r);
    // The 3,000,000 bytes received before the cut are kept, and the second request asks for the
    // byte that follows them.
    EXPECT_EQ(plages(), (std::vector<std::string>{"", "bytes=3000000-"}));
    EXPECT_EQ(attentes, std::vector<int>{2});
    EXPECT_EQ(occurrences(essai.journal(), "reprise d'une descente à 2 Mio"), 1U);
    // The service had answered: the network is not marked as cut.
    EXPECT_TRUE(reseau::en_ligne(essai.appli));
}

// The first attempt writes 3,000,000 bytes, and the three that follow ask from there and are cut
// at once. The old file has to stay readable all that time, because the new content lives in the
// partial until the final rename.
TEST_F(Reprise, UneDestinationExistanteNEstRemplaceeQuAuRenommage) {
    dossier.ecrire("Pistes/Kick.wav", "ancienne prise");
    stockage.route("GET", "/coupe",
                   [](const RequeteRecue& q, httplib::Response& rep) { couper_a(q, rep, COUPE); });
    const auto [r, attentes] = mener("/coupe");
    ASSERT_FALSE(r);
    EXPECT_EQ(attentes, (std::vector<int>{2, 4, 6}));
    EXPECT_EQ(DossierTemporaire::lire(destination), "ancienne prise");
    // Still exactly the first attempt's bytes: the failed resumes neither added to the partial nor
    // emptied it.
    EXPECT_EQ(fs::file_size(partiel), COUPE);
    // The next call resumes what the failed one wrote.
    verifier_fini(mener().first);
    // This call used another address, "/objet" instead of "/coupe", and still resumed: the partial
    // belongs to the destination, not to the address.
    EXPECT_EQ(plages().back(), "bytes=3000000-");
}

TEST_F(Reprise, LesReponsesQuiNeRaccordentPasNeDonnentJamaisUnFichierFaux) {
    const auto n = objet().size();
    // `repondre` receives the number of the request, starting at 0; `plages` lists the Range
    // headers the storage must see in order.
    struct Cas {
        const char* quoi;
        std::function<void(const RequeteRecue&, httplib::Response&, int)> repondre;
        std::vector<std::string> plages;
        std::string journal;
    };
    const std::vector<Cas> cas = {
        {"un 206 d'un autre décalage",
         [n](const RequeteRecue& q, httplib::Response& rep, int appel) {
             // The client asked from byte 1000 but the 206 says it starts at 0. Appending would
             // misplace every byte, so the partial is dropped and the next request must come
             // without Range.
             if (appel == 0) {
                 flux(rep, 206, objet(),
                      {{"Content-Range", fmt::format("bytes 0-{}/{}", n - 1, n)}});
             } else {
                 EXPECT_EQ(q.entete("Range"), "");
                 rep.set_content(objet(), "application/octet-stream");
             }
         },
         {"bytes=1000-", ""},
         ""},
        {"un corps plus court que sa plage",
         [n](const RequeteRecue&, httplib::Response& rep, int appel) {
             // The header promises bytes 1000 to n-1, but only 500 arrive. They do start at the
             // right place, so they are kept: 1000 + 500 = 1500, which is the next offset and also
             // the count in the journal line.
             if (appel == 0) {
                 flux(rep, 206, objet().substr(1000, 500),
                      {{"Content-Range", fmt::format("bytes 1000-{}/{}", n - 1, n)}});
             } else {
                 rep.set_content(objet(), "application/octet-stream");
             }
         },
         {"bytes=1000-", "bytes=1500-"},
         fmt::format("réseau : corps incomplet : 1500 octets sur {}", n)},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.quoi);
        soutien::ServeurEssai serveur;
        AppliService appli{essais_service::options_site(serveur.adresse())};
        std::atomic<int> appels{0};
        serveur.route("GET", "/objet", [&](const RequeteRecue& q, httplib::Response& rep) {
            c.repondre(q, rep, appels++);
        });
        partiel_de(objet().substr(0, 1000));
        auto fin = essais_service::demarrer(
            runtime, telecharger_avec_reprise(appli.appli, serveur.adresse("/objet"), destination));
        // Advances the clock in steps of one second until the download ends; a negative result
        // means it never did.
        ASSERT_GE(essais_service::conduire(
                      manuelle, [&] { return essais_service::pret(fin); }, 1s),
                  0);
        verifier_fini(fin.get());
        std::vector<std::string> vues;
        for (const auto& q : serveur.requetes()) {
            vues.push_back(q.entete("Range"));
        }
        EXPECT_EQ(vues, c.plages);
        // An empty expected text is found at position 0, so the first case sets no condition on
        // the journal.
        EXPECT_NE(appli.journal().find(c.journal), std::string::npos) << appli.journal();
        fs::remove(destination);
    }
}

// The storage redirects first to a local file, then to plain http. Both must count as failed
// attempts, with the usual waits, and neither may leave a byte of its target in the destination or
// the partial.
TEST_F(Reprise, UneRedirectionHorsHttpsNeDescendRien) {
    const auto secret = dossier.ecrire("secret.txt", "mot de passe");
    // A plain-text copy of the storage, which a followed redirect would read in clear.
    httplib::Server clair;
    std::atomic<int> lues_en_clair{0};
    clair.Get("/objet", [&](const httplib::Request&, httplib::Response& rep) {
        ++lues_en_clair;
        rep.set_content(objet(), "application/octet-stream");
    });
    // Binding comes before the thread starts, because the port is needed to write the redirect
    // address below.
    const int port = clair.bind_to_any_port("127.0.0.1");
    std::thread fil([&] { clair.listen_after_bind(); });
    for (const auto& cible :
         {"file://" + secret.string(), fmt::format("http://127.0.0.1:{}/objet", port)}) {
        SCOPED_TRACE(cible);
        stockage.route("GET", "/objet", [cible](const RequeteRecue&, httplib::Response& rep) {
            rep.status = 302;
            rep.set_header("Location", cible);
        });
        const auto [r, attentes] = mener();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().ends_with(PROMESSE)) << r.error();
        EXPECT_EQ(attentes, (std::vector<int>{2, 4, 6}));
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_EQ(DossierTemporaire::lire(partiel), "");
    }
    // listen_after_bind returns only once the server is stopped, so joining first would block
    // forever.
    clair.stop();
    fil.join();
    EXPECT_EQ(lues_en_clair, 0);
}

TEST_F(Reprise, DeuxDescentesDUneDestinationNeSeMelentPas) {
    // A slow storage, so that two unguarded writers would overlap on one partial file.
    std::mutex verrou;
    // One entry for each transfer sent to its end: when the request arrived and when its last byte
    // had gone. The server threads fill it under `verrou`.
    std::vector<
        std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
        periodes;
    stockage.route("GET", "/lent", [&](const RequeteRecue& q, httplib::Response& rep) {
        const auto debut = std::chrono::steady_clock::now();
        // substr(6) skips "bytes=" and stoul stops at the dash, so "bytes=1500-" gives 1500.
        const auto depuis =
            q.entete("Range").empty() ? std::size_t{0} : std::stoul(q.entete("Range").substr(6));
        rep.set_chunked_content_provider(
            "application/octet-stream",
            [&, debut, depuis](std::size_t deja, httplib::DataSink& puits) {
                const auto pos = depuis + deja;
                if (pos >= objet().size()) {
                    {
                        std::lock_guard v(verrou);
                        periodes.emplace_back(debut, std::chrono::steady_clock::now());
                    }
                    puits.done();
                    return true;
                }
                // At 256 KiB a piece the object takes 25 writes, 24 full ones and a last one of
                // 123 bytes, so a transfer lasts about 125 ms at least, long enough for the two to
                // overlap if nothing kept them apart.
                stockage.patienter(5ms);
                return puits.write(objet().data() + pos,
                                   std::min<std::size_t>(objet().size() - pos, 256 * 1024));
            });
    });
    auto premier = essais_service::demarrer(
        runtime, telecharger_avec_reprise(essai.appli, stockage.adresse("/lent"), destination));
    auto second = essais_service::demarrer(
        runtime, telecharger_avec_reprise(essai.appli, stockage.adresse("/lent"), destination));
    ASSERT_TRUE(soutien::attendre_que(
        [&] { return essais_service::pret(premier) && essais_service::pret(second); }));
    verifier_fini(premier.get());
    verifier_fini(second.get());
    std::lock_guard v(verrou);
    // Two complete transfers are expected: the second download fetches the object again after the
    // first has finished. They do not overlap when the earlier end comes no later than the later
    // start.
    ASSERT_EQ(periodes.size(), 2U);
    // The second writer waited for the first one's rename.
    EXPECT_LE(std::min(periodes[0].second, periodes[1].second),
              std::max(periodes[0].first, periodes[1].first));
}

// The 2,000,000 foreign bytes are completed with the object's last 4,291,579, so the length is
// right and the content is wrong. Only the fingerprint reveals it. The restart from zero comes at
// once, since this is no network failure to wait out.
TEST_F(Reprise, UnPartielDUneAutreVersionRedescendEntierDepuisLeDebut) {
    // What an interrupted download of the version before left behind.
    partiel_de(octets_au_hasard(2'000'000, 99));
    const auto [r, attentes] = mener("/objet", soutien::sha256(objet()));
    verifier_fini(r);
    EXPECT_EQ(plages(), (std::vector<std::string>{"bytes=2000000-", ""}));
    EXPECT_TRUE(attentes.empty());
    EXPECT_EQ(occurrences(essai.journal(), "repris d'une autre version"), 1U) << essai.journal();
}

// --- Files just written ---

TEST(PosesRecentes, UnePoseResteCinqCentQuatreVingtDixNeufSecondesEtPartASixCents) {
    // The entry is 599 seconds old at the second recording and stays. At 600 it is due, but time
    // alone removes nothing: the third recording clears it, while the other entry, one second old,
    // remains.
    socle::horloge::Manuelle manuelle;
    const fs::path ancienne = "/essai/poses/ancienne.wav";
    const fs::path recente = "/essai/poses/recente.wav";
    const auto presente = [](const fs::path& chemin) {
        auto& poses = poses_recentes();
        // The list is shared, so it is read under its own lock.
        std::lock_guard v(poses.verrou);
        return std::any_of(poses.entrees.begin(), poses.entrees.end(),
                           [&](const PoseRecente& p) { return p.chemin == chemin; });
    };
    retenir_pose(ancienne);
    manuelle.avancer(599s);
    retenir_pose(recente);
    EXPECT_TRUE(presente(ancienne));
    manuelle.avancer(1s);
    EXPECT_TRUE(presente(ancienne)); // dropped only at the next recording
    retenir_pose(recente);
    EXPECT_FALSE(presente(ancienne));
    EXPECT_TRUE(presente(recente));
}

} // namespace
} // namespace velk::activite
