/*
 * Exercises the HTTP client against a local test server, from the sharing of one client in the
 * process to redirections, failures, time limits, file transfers and concurrent use. A typical
 * test registers routes on a ServeurEssai, builds a Requete, runs it to its end through envoyer,
 * then checks both the result and the requests the server recorded. A result holds either a reply,
 * whatever its status, or an error whose genre says what kind of failure it was. Most tests share
 * client_essai, which trusts the test authority and is warmed up beforehand; client_presse is a
 * second shared client with short connection limits. Routes must be registered before the request
 * that needs them.
 */
#include "socle/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <curl/curl.h>

#include "noyau/client_http.hpp"
#include "soutien/autorite_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/octets_essai.hpp"
#include "soutien/serveur_essai.hpp"

namespace {

namespace asio = boost::asio;
namespace http = velk::socle::http;
using namespace std::chrono_literals;
using velk::soutien::AutoriteEssai;
using velk::soutien::DossierTemporaire;
using velk::soutien::executer;
using velk::soutien::octets_au_hasard;
using velk::soutien::RequeteRecue;
using velk::soutien::ServeurEssai;
using Genre = http::ErreurHttp::Genre;
using Horloge = std::chrono::steady_clock;

// Returns once the exchange is over, so a test can read the server's record on the next line.
http::ResultatHttp envoyer(const http::Client& client, http::Requete r) {
    return executer(client.envoyer(std::move(r)));
}

http::Requete requete(std::string methode, std::string adresse) {
    http::Requete r;
    r.methode = std::move(methode);
    r.adresse = std::move(adresse);
    return r;
}

// One client for the tests, warmed by a first exchange: parsing the system's roots takes a good
// part of a second under the sanitizers, which would eat the short limits tried below.
const http::Client& client_essai() {
    // A local static is built once, even if several threads arrive together. If the lambda throws,
    // nothing is stored and the next call starts again.
    static const http::Client client = [] {
        http::OptionsClient options;
        options.agent = "essai";
        // Without this root the client would refuse the certificate the test server presents.
        options.autorite_supplementaire = AutoriteEssai::fichier_principal();
        auto c = http::Client::creer(std::move(options));
        if (!c) {
            // Throws because the fatal gtest assertions need a function returning void, and this
            // one must return a client.
            throw std::runtime_error(c.error());
        }
        ServeurEssai serveur;
        serveur.repondre("GET", "/", 204);
        const auto rep = envoyer(*c, requete("GET", serveur.adresse("/")));
        if (!rep) {
            throw std::runtime_error("le client d'essai ne joint pas le serveur d'essai : " +
                                     rep.error().message);
        }
        return *c;
    }();
    return client;
}

std::chrono::milliseconds depuis(Horloge::time_point debut) {
    // The cast drops fractions of a millisecond: 400.9 ms reads as 400. Elapsed time is thus never
    // overstated, which keeps the lower bounds in the time limit tests strict.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Horloge::now() - debut);
}

// --- The process-wide client -----------------------------------------------------------------

std::atomic<int> constructions{0};
// How many of the coming calls to the factory must fail; a failing call takes one off. Atomic,
// like the counter above, because the factory runs on whichever thread asks for the client.
std::atomic<int> echecs_a_venir{0};

velk::Resultat<http::Client> fabrique_comptee() {
    // Counted before the outcome is decided, so failed constructions are included.
    ++constructions;
    if (echecs_a_venir.load() > 0) {
        --echecs_a_venir;
        return velk::Echec(std::string("plus de descripteurs"));
    }
    // Slow enough that the other threads arrive while the first one builds.
    std::this_thread::sleep_for(20ms);
    return http::Client::creer({});
}

TEST(ClientPartage, ConstruitUneSeuleFoisQuandTousDemandentEnsemble) {
    // The counters are globals that outlive a test, so each test using them sets its own starting
    // values.
    constructions = 0;
    velk::main::ClientPartage partage(&fabrique_comptee);
    constexpr int n = 12;
    // Holds the twelve threads until the last has started, so that they ask for the client at
    // nearly the same moment.
    std::barrier depart(n);
    // Given its full size before the threads start: each thread writes its own slot, with no lock
    // and no reallocation. An empty optional would reveal a slot left unfilled.
    std::vector<std::optional<http::Client>> obtenus(n);
    std::vector<std::thread> fils;
    for (int i = 0; i < n; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        fils.emplace_back([&, i] {
            depart.arrive_and_wait();
            obtenus[i] = partage.obtenir().value();
        });
    }
    for (auto& f : fils) {
        f.join();
    }
    EXPECT_EQ(constructions.load(), 1);
    for (const auto& c : obtenus) {
        ASSERT_TRUE(c);
        // One construction and equal clients together show that the late threads received the
        // first one's client rather than another.
        EXPECT_EQ(*c, *obtenus.front());
    }
}

TEST(ClientPartage, UnEchecNeGardeRienEtLeSuivantReessaie) {
    constructions = 0;
    echecs_a_venir = 1;
    velk::main::ClientPartage partage(&fabrique_comptee);
    const auto echec = partage.obtenir();
    ASSERT_FALSE(echec);
    // obtenir puts "client HTTP : " in front of the factory's own message.
    EXPECT_EQ(echec.error(), "client HTTP : plus de descripteurs");
    const auto premier = partage.obtenir();
    ASSERT_TRUE(premier);
    EXPECT_EQ(partage.obtenir(), premier);
    // The failed call and the one that followed it. The third obtenir was served from the client
    // already kept, so it adds nothing.
    EXPECT_EQ(constructions.load(), 2);
}

TEST(ClientHttp, LeClientDuProgrammeSePresenteCommeVelkDesktop) {
    ServeurEssai serveur;
    serveur.repondre("GET", "/", 200, "ok");
    const auto client = velk::main::client_http();
    // A second call must give the same client, not an equivalent new one.
    EXPECT_EQ(velk::main::client_http(), client);
    const auto rep = envoyer(client, requete("GET", serveur.adresse("/")));
    ASSERT_TRUE(rep) << rep.error().message;
    const auto recue = serveur.requetes().at(0);
    EXPECT_EQ(recue.entete("User-Agent"), "VELKDesktop/1.6.12");
    EXPECT_EQ(recue.entete("Accept"), "*/*");
    // The remaining checks pin the program's own settings, so a changed default shows up here
    // instead of as an odd delay in use.
    EXPECT_EQ(client.options().connexion, 20s);
    EXPECT_EQ(client.options().age_max_connexion, 90s);
    EXPECT_EQ(client.options().redirections_max, 10);
    EXPECT_EQ(client.options().delai_entetes, 300s);
    EXPECT_EQ(client.options().delai_lecture, 300s);
}

TEST(ClientHttp, RefuseUneAutoriteSupplementaireIllisible) {
    // Two ways for the extra authority to be unusable: a file that exists but holds no
    // certificate, and a path with no file.
    DossierTemporaire dossier;
    for (const auto& chemin :
         {dossier.ecrire("ca.pem", "pas un certificat"), dossier / "absent.pem"}) {
        http::OptionsClient options;
        options.autorite_supplementaire = chemin;
        const auto client = http::Client::creer(options);
        // The refusal must come when the client is created, not at the first request, and the
        // message must name the path so that the setting can be found.
        ASSERT_FALSE(client);
        EXPECT_NE(client.error().find(chemin.string()), std::string::npos) << client.error();
    }
}

// --- Requests and replies --------------------------------------------------------------------

TEST(ClientHttp, EnvoieMethodeEntetesEtCorpsEtLitLaReponse) {
    ServeurEssai serveur;
    // The group in the pattern ends up in r.captures: for /api/depot/p42 it is "p42", which the
    // reply's X-Chemin header sends back.
    serveur.route("POST", "/api/depot/(\\w+)", [](const RequeteRecue& r, httplib::Response& rep) {
        rep.status = 201;
        rep.set_header("X-Chemin", "projets/" + r.captures.at(0));
        rep.set_content("{\"fileId\":\"f1\"}", "application/json");
    });
    const auto client = client_essai();
    auto r = requete("POST", serveur.adresse("/api/depot/p42?envoi=a%20b&n=2"));
    r.entetes.ajouter("Content-Type", "application/octet-stream");
    r.entetes.ajouter("x-nom-fichier", "Cle.wav");
    // The length is spelled out because the text starts with a NUL, at which a plain literal would
    // stop. Three control bytes and the six characters of " corps" make 9.
    r.corps = std::string("\0\1\2 corps", 9);
    const auto rep = envoyer(client, std::move(r));
    ASSERT_TRUE(rep) << rep.error().message;
    EXPECT_EQ(rep->statut, 201);
    EXPECT_TRUE(rep->reussie());
    EXPECT_EQ(rep->corps, "{\"fileId\":\"f1\"}");
    // Header names are looked up without regard to case: the server wrote X-Chemin.
    EXPECT_EQ(rep->entetes.valeur("x-chemin"), "projets/p42");
    EXPECT_EQ(rep->entetes.valeur("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(rep->adresse_finale, serveur.adresse("/api/depot/p42?envoi=a%20b&n=2"));

    const auto recue = serveur.requetes().at(0);
    EXPECT_EQ(recue.methode, "POST");
    EXPECT_EQ(recue.chemin, "/api/depot/p42");
    // The query arrives as it was written: %20 is neither decoded nor encoded a second time.
    EXPECT_EQ(recue.requete, "envoi=a%20b&n=2");
    EXPECT_EQ(recue.entete("x-nom-fichier"), "Cle.wav");
    EXPECT_EQ(recue.entete("Content-Length"), "9");
    // libcurl can add "Expect: 100-continue" to an upload on its own; the request must go out
    // without it.
    EXPECT_EQ(recue.entete("Expect"), "");
    EXPECT_EQ(recue.corps, std::string("\0\1\2 corps", 9));
}

TEST(ClientHttp, ChaqueMethodeArriveAvecSonCorps) {
    ServeurEssai serveur;
    const auto client = client_essai();
    // The optional keeps "no body given" apart from a body that was set; r.corps is left untouched
    // in the first case.
    struct Cas {
        std::string methode;
        std::optional<std::string> corps;
    };
    const std::vector<Cas> cas = {
        {"GET", {}},    {"HEAD", {}},           {"DELETE", {}},      {"POST", {}},   {"POST", "p"},
        {"PUT", "mis"}, {"PATCH", "{\"a\":1}"}, {"DELETE", "[1,2]"}, {"OPTIONS", {}}};
    for (const auto& c : cas) {
        // POST and DELETE come up twice and so register their route twice. Both handlers do the
        // same thing, so it doesn't matter which of them answers.
        serveur.route(c.methode, "/m", [](const RequeteRecue& r, httplib::Response& rep) {
            rep.set_content("vu " + r.methode + " " + r.corps, "text/plain");
        });
        auto r = requete(c.methode, serveur.adresse("/m"));
        if (c.corps) {
            r.corps = *c.corps;
        }
        const auto rep = envoyer(client, std::move(r));
        ASSERT_TRUE(rep) << c.methode << " : " << rep.error().message;
        EXPECT_EQ(rep->statut, 200) << c.methode;
        const auto recue = serveur.requetes().back();
        EXPECT_EQ(recue.methode, c.methode);
        EXPECT_EQ(recue.corps, c.corps.value_or("")) << c.methode;
        // HTTP gives a HEAD reply no body, so the handler's text doesn't come back for that
        // method.
        if (c.methode != "HEAD") {
            EXPECT_EQ(rep->corps, "vu " + c.methode + " " + c.corps.value_or(""));
        }
    }
}

TEST(ClientHttp, UnStatutDErreurEstUneReponse) {
    ServeurEssai serveur;
    serveur.repondre("GET", "/absent", 404, "introuvable");
    const auto rep = envoyer(client_essai(), requete("GET", serveur.adresse("/absent")));
    // The exchange itself worked, so the 404 is held as a value; reussie() is what tells it from a
    // 2xx.
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->statut, 404);
    EXPECT_FALSE(rep->reussie());
    EXPECT_EQ(rep->corps, "introuvable");
}

TEST(ClientHttp, RefuseUnEnteteQuiGlisseUneLigne) {
    ServeurEssai serveur;
    serveur.repondre("GET", "/", 200);
    // A line break in the value, a line break in the name, a colon in the name and an empty name.
    // Written out as it stands, the first would become a header line of its own.
    for (const auto& [nom, valeur] : std::vector<std::pair<std::string, std::string>>{
             {"x-nom-fichier", "a.wav\r\nAuthorization: Bearer vole"},
             {"x-nom\nfichier", "a"},
             {"x-a: b", "c"},
             {"", "vide"}}) {
        auto r = requete("GET", serveur.adresse("/"));
        r.entetes.ajouter(nom, valeur);
        const auto rep = envoyer(client_essai(), std::move(r));
        ASSERT_FALSE(rep) << nom;
        EXPECT_EQ(rep.error().genre, Genre::autre);
    }
    // The refusal happens before sending: none of the four requests reached the server.
    EXPECT_TRUE(serveur.requetes().empty());
}

TEST(ClientHttp, SuitDixRedirectionsEtRefuseLaOnzieme) {
    ServeurEssai serveur;
    // Each stop n sends the client on to n - 1, and /saut/0 answers, so the number in the address
    // is the number of redirections to follow.
    serveur.route("GET", "/saut/(\\d+)", [](const RequeteRecue& r, httplib::Response& rep) {
        const int n = std::stoi(r.captures.at(0));
        if (n == 0) {
            rep.set_content("arrivé", "text/plain");
            return;
        }
        // Even stops answer 302 and odd ones 307, so a single chain covers both kinds.
        rep.status = n % 2 == 0 ? 302 : 307;
        // Given without scheme or host, so the client has to resolve it against the address it is
        // on.
        rep.set_header("Location", "/saut/" + std::to_string(n - 1));
    });
    const auto client = client_essai();
    const auto dix = envoyer(client, requete("GET", serveur.adresse("/saut/10")));
    ASSERT_TRUE(dix) << dix.error().message;
    EXPECT_EQ(dix->statut, 200);
    EXPECT_EQ(dix->corps, "arrivé");
    EXPECT_EQ(dix->adresse_finale, serveur.adresse("/saut/0"));
    // Ten redirecting stops plus the final one.
    EXPECT_EQ(serveur.requetes().size(), 11u);

    const auto onze = envoyer(client, requete("GET", serveur.adresse("/saut/11")));
    ASSERT_FALSE(onze);
    EXPECT_EQ(onze.error().genre, Genre::autre);
    EXPECT_EQ(onze.error().code_curl, CURLE_TOO_MANY_REDIRECTS);
    // The second chain also makes 11 requests, /saut/11 down to /saut/1. The reply of /saut/1 is
    // the eleventh redirection, which isn't followed, so /saut/0 isn't asked for again.
    EXPECT_EQ(serveur.requetes().size(), 11u + 11u);
}

TEST(ClientHttp, UneRedirection307RenvoieLeCorpsDuFichier) {
    DossierTemporaire dossier;
    const auto contenu = octets_au_hasard(300'000, 7);
    const auto source = dossier.ecrire("son.wav", contenu);
    ServeurEssai serveur;
    serveur.route("PUT", "/ancien", [](const RequeteRecue&, httplib::Response& rep) {
        // A 307 keeps the method and the body, so the client must go back to the start of the file
        // and send it again to the new address.
        rep.status = 307;
        rep.set_header("Location", "/nouveau");
    });
    serveur.repondre("PUT", "/nouveau", 200);
    auto r = requete("PUT", serveur.adresse("/ancien"));
    // No length given: the slice runs from the offset to the end of the file.
    r.corps = http::TrancheFichier{source, 0, std::nullopt};
    const auto rep = envoyer(client_essai(), std::move(r));
    ASSERT_TRUE(rep) << rep.error().message;
    EXPECT_EQ(rep->statut, 200);
    EXPECT_EQ(serveur.requetes().back().corps, contenu);
    // Counted for the request that was answered, not summed over the hops.
    EXPECT_EQ(rep->octets_envoyes, contenu.size());
}

TEST(ClientHttp, HttpsSeulementPourChaqueSaut) {
    ServeurEssai serveur;
    // Same port as the server but with plain http. The test expects that no request goes there, so
    // what would answer doesn't matter.
    const auto clair = "http://127.0.0.1:" + std::to_string(serveur.port()) + "/nouveau";
    serveur.route("PUT", "/vers-clair", [&](const RequeteRecue&, httplib::Response& rep) {
        rep.status = 307;
        rep.set_header("Location", clair);
    });
    serveur.route("PUT", "/vers-https", [](const RequeteRecue&, httplib::Response& rep) {
        rep.status = 307;
        rep.set_header("Location", "/nouveau");
    });
    serveur.repondre("PUT", "/nouveau", 200);
    const auto client = client_essai();
    auto mettre = [&](std::string adresse) {
        auto r = requete("PUT", std::move(adresse));
        r.corps = std::string("morceau");
        r.https_seulement = true;
        return envoyer(client, std::move(r));
    };

    const auto refusee = mettre(serveur.adresse("/vers-clair"));
    ASSERT_FALSE(refusee);
    EXPECT_EQ(refusee.error().genre, Genre::autre);
    // Marks a refusal that came from following a redirection. The address refused from the start,
    // further down, has the same genre but leaves this false.
    EXPECT_TRUE(refusee.error().redirection_refusee);
    // Only /vers-clair was asked for; the hop to the clear address did not leave.
    EXPECT_EQ(serveur.requetes().size(), 1u);

    const auto suivie = mettre(serveur.adresse("/vers-https"));
    ASSERT_TRUE(suivie) << suivie.error().message;
    EXPECT_EQ(suivie->adresse_finale, serveur.adresse("/nouveau"));

    // An address in clear from the start is refused before anything goes out.
    const auto directe = mettre(clair);
    ASSERT_FALSE(directe);
    EXPECT_FALSE(directe.error().redirection_refusee);
    // One request from the first call and two from the second, /vers-https then /nouveau. The
    // third call adds none.
    EXPECT_EQ(serveur.requetes().size(), 3u);
}

// --- Transport failures ----------------------------------------------------------------------

int port_ferme() {
    asio::io_context ctx;
    // Port 0 lets the system choose a free port. The acceptor closes when the function returns, so
    // nobody listens there any longer and a connection is refused.
    asio::ip::tcp::acceptor a(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

TEST(ClientHttp, UneConnexionRefuseeEstNonJointe) {
    const auto rep = envoyer(
        client_essai(), requete("GET", "https://127.0.0.1:" + std::to_string(port_ferme()) + "/"));
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().genre, Genre::non_joint);
    EXPECT_EQ(rep.error().code_curl, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(rep.error().message, "la connexion a été refusée");
    EXPECT_FALSE(rep.error().entetes_recues);
}

// Each kind of transport failure in one French sentence, which callers put after "Le site n'a
// pas répondu : "; never libcurl's English text.
TEST(ClientHttp, DecritChaqueEchecDeTransportEnFrancais) {
    // Several codes share a sentence because the reader of the message can't act differently on
    // them. The last entry shows the fallback: a code with no sentence of its own is given by
    // number.
    const std::vector<std::pair<CURLcode, std::string>> cas = {
        {CURLE_COULDNT_CONNECT, "la connexion a été refusée"},
        {CURLE_COULDNT_RESOLVE_HOST, "le nom du serveur est introuvable"},
        {CURLE_COULDNT_RESOLVE_PROXY, "le nom du serveur est introuvable"},
        {CURLE_OPERATION_TIMEDOUT, "le délai d'attente est dépassé"},
        {CURLE_PEER_FAILED_VERIFICATION, "la connexion sécurisée a été refusée"},
        {CURLE_SSL_CONNECT_ERROR, "la connexion sécurisée a été refusée"},
        {CURLE_RECV_ERROR, "la connexion a été coupée"},
        {CURLE_SEND_ERROR, "la connexion a été coupée"},
        {CURLE_GOT_NOTHING, "la connexion a été coupée"},
        {CURLE_PARTIAL_FILE, "la connexion a été coupée"},
        {CURLE_TOO_MANY_REDIRECTS, "le serveur renvoie d'adresse en adresse sans fin"},
        {CURLE_LOGIN_DENIED, "le transfert a échoué (code 67)"},
    };
    for (const auto& [code, phrase] : cas) {
        EXPECT_EQ(velk::socle::http::description_transport(code), phrase) << code;
    }
    // Every code libcurl defines gets words of ours, never its English message.
    for (int code = 1; code < CURL_LAST; ++code) {
        const auto texte = velk::socle::http::description_transport(code);
        EXPECT_NE(texte, curl_easy_strerror(static_cast<CURLcode>(code))) << code;
        EXPECT_FALSE(texte.empty()) << code;
    }
}

TEST(ClientHttp, UneConnexionCoupeeSansReponseEstUneCoupure) {
    ServeurEssai serveur;
    serveur.couper("POST", "/");
    auto r = requete("POST", serveur.adresse("/"));
    r.corps = std::string("x");
    const auto rep = envoyer(client_essai(), std::move(r));
    ASSERT_FALSE(rep);
    // The request went out and the connection then closed without a reply, which is kept distinct
    // from a server that couldn't be joined.
    EXPECT_EQ(rep.error().genre, Genre::coupure) << rep.error().message;
    // One request and no more: a POST that may already have been handled is not sent again by the
    // client.
    EXPECT_EQ(serveur.requetes().size(), 1u);
}

TEST(ClientHttp, RefuseUnCertificatQuiNeProuveRien) {
    // A second authority, whose root the client was not given.
    AutoriteEssai inconnue("autorité inconnue");
    struct Cas {
        const char* quoi;
        velk::soutien::Certificat certificat;
    };
    // Each certificate is wrong in one way: the first has the right names but an unknown root, the
    // second a known root but another host's name.
    const std::vector<Cas> cas = {
        {"racine inconnue", inconnue.emettre({"localhost"}, {"127.0.0.1"})},
        {"autre nom d'hôte", AutoriteEssai::principale().emettre({"ailleurs.test"}, {})},
    };
    for (const auto& c : cas) {
        ServeurEssai serveur(c.certificat);
        serveur.repondre("GET", "/", 200, "secret");
        const auto rep = envoyer(client_essai(), requete("GET", serveur.adresse("/")));
        ASSERT_FALSE(rep) << c.quoi;
        EXPECT_EQ(rep.error().genre, Genre::tls) << c.quoi << " : " << rep.error().message;
        // The handshake fails before any HTTP is sent, so the server has no request on record.
        EXPECT_TRUE(serveur.requetes().empty()) << c.quoi;
    }
}

// --- Time limits (short values given per request) --------------------------------------------

// A client with the pool's own limits shortened.
const http::Client& client_presse() {
    static const http::Client client = [] {
        http::OptionsClient options;
        options.agent = "essai";
        options.autorite_supplementaire = AutoriteEssai::fichier_principal();
        options.connexion = 400ms;
        options.age_max_connexion = 1s;
        auto c = http::Client::creer(std::move(options)).value();
        // The first connection parses the system's roots, which under the sanitizers may take
        // longer than this connection limit; the parsed roots are kept for the next tries.
        ServeurEssai serveur;
        serveur.repondre("GET", "/", 204);
        // Each try can use up the 400 ms connection limit while the roots are being parsed, so a
        // failure is tolerated up to ten times before giving up.
        for (int essai = 0; essai < 10; ++essai) {
            if (envoyer(c, requete("GET", serveur.adresse("/")))) {
                return c;
            }
        }
        throw std::runtime_error("le client pressé ne joint pas le serveur d'essai");
    }();
    return client;
}

TEST(ClientHttp, UnePoigneeDeMainQuiNeVientPasEchoueAuDelaiDeConnexion) {
    // Listens, so the connection is made by the system, but never accepts: no TLS reply comes.
    asio::io_context ctx;
    asio::ip::tcp::acceptor sourd(ctx,
                                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto adresse = "https://127.0.0.1:" + std::to_string(sourd.local_endpoint().port()) + "/";
    // Fetched before the stopwatch starts; otherwise the first use would count the client's
    // construction and warm-up in the measured time.
    const auto& client = client_presse();
    const auto debut = Horloge::now();
    const auto rep = envoyer(client, requete("GET", adresse));
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().genre, Genre::delai);
    EXPECT_EQ(rep.error().code_curl, CURLE_OPERATION_TIMEDOUT);
    // The lower bound shows that the limit was really waited for. The upper one is loose, to allow
    // for a slow machine, but still far below an endless wait. The connection limit therefore
    // covers the TLS handshake too, not just the TCP connection.
    EXPECT_GE(depuis(debut), 400ms);
    EXPECT_LT(depuis(debut), 5s);
}

TEST(ClientHttp, ReutiliseUneConnexionInactiveJusquASonAgeMaximal) {
    ServeurEssai serveur;
    serveur.repondre("GET", "/", 200, "ok");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(envoyer(client_presse(), requete("GET", serveur.adresse("/"))));
    }
    // libcurl counts the idle time in whole seconds: past 1 s means 2 s.
    std::this_thread::sleep_for(2100ms);
    ASSERT_TRUE(envoyer(client_presse(), requete("GET", serveur.adresse("/"))));
    const auto recues = serveur.requetes();
    ASSERT_EQ(recues.size(), 3u);
    // The client's port as seen by the server identifies the connection: the same port means it
    // was reused, another port that a new one was opened after the pause.
    EXPECT_EQ(recues[1].port_distant, recues[0].port_distant);
    EXPECT_NE(recues[2].port_distant, recues[1].port_distant);
}

TEST(ClientHttp, UnServeurMuetEchoueAuDelaiDesEntetesPasAvant) {
    ServeurEssai serveur;
    serveur.bloquer("GET", "/muet");
    auto r = requete("GET", serveur.adresse("/muet"));
    // Set on the request, so it applies to this exchange without changing the shared client.
    r.delai_entetes = 600ms;
    const auto& client = client_essai();
    const auto debut = Horloge::now();
    const auto rep = envoyer(client, std::move(r));
    const auto duree = depuis(debut);
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().genre, Genre::delai);
    // Tells a server that stayed silent from one that stopped partway through its reply.
    EXPECT_FALSE(rep.error().entetes_recues);
    EXPECT_GE(duree, 600ms);
    EXPECT_LT(duree, 5000ms);
    // The request isn't tried again after the limit runs out.
    EXPECT_EQ(serveur.requetes().size(), 1u);
}

TEST(ClientHttp, UneLimiteParRequeteCoupeLAttente) {
    ServeurEssai serveur;
    serveur.bloquer("GET", "/sante");
    auto r = requete("GET", serveur.adresse("/sante"));
    // The only limit this request sets, so the end of the wait comes from here.
    r.limite = 400ms;
    const auto& client = client_essai();
    const auto debut = Horloge::now();
    const auto rep = envoyer(client, std::move(r));
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().genre, Genre::delai);
    EXPECT_EQ(rep.error().code_curl, CURLE_OPERATION_TIMEDOUT);
    EXPECT_GE(depuis(debut), 400ms);
}

TEST(ClientHttp, UnTelechargementQuiRuisselleNeTombeQuAuDelaiEntreDeuxLectures) {
    struct Cas {
        std::chrono::milliseconds intervalle;
        bool reussi;
    };
    // Headers come at once; then a byte every `intervalle`, against an 800 ms limit between
    // two reads (wide enough for a loaded machine), while the whole download lasts longer than
    // both limits.
    for (const auto& c : {Cas{40ms, true}, Cas{2000ms, false}}) {
        // With 40 ms gaps, the 40 bytes take about 1.6 s: longer than both limits, yet no single
        // gap comes near 800 ms, so it succeeds. With 2 s gaps the first silence already exceeds
        // 800 ms.
        ServeurEssai serveur;
        const std::string donnees(40, 'r');
        serveur.ruisseler("GET", "/lent", donnees, c.intervalle);
        auto r = requete("GET", serveur.adresse("/lent"));
        r.delai_entetes = 1000ms;
        r.delai_lecture = 800ms;
        const auto& client = client_essai();
        const auto debut = Horloge::now();
        const auto rep = envoyer(client, std::move(r));
        if (c.reussi) {
            ASSERT_TRUE(rep) << rep.error().message;
            EXPECT_EQ(rep->corps, donnees);
            // Proves that the header limit stops counting once the headers are in; otherwise the
            // transfer would have been cut at 1000 ms.
            EXPECT_GT(depuis(debut), 1000ms);
        } else {
            ASSERT_FALSE(rep);
            EXPECT_EQ(rep.error().genre, Genre::delai);
            // The failure came in the middle of the body, so the headers must be reported as
            // received.
            EXPECT_TRUE(rep.error().entetes_recues) << rep.error().message;
            EXPECT_GE(depuis(debut), 800ms);
        }
    }
}

TEST(ClientHttp, UnEnvoiPlusLongQueLeDelaiDesEntetesEchoueMemeSiLesOctetsPassent) {
    DossierTemporaire dossier;
    // 32 MiB, enough that the slow reader can't take it all in before the limit and that the
    // buffers in between can't swallow it.
    const auto source = dossier.ecrire("gros.wav", std::string(32u << 20, 'x'));
    ServeurEssai serveur;
    serveur.lire_lentement("POST", "/api/depot/p", 2ms);
    // Atomic because the progress callback may run on a thread other than the test's.
    std::atomic<std::uint64_t> envoye{0};
    auto r = requete("POST", serveur.adresse("/api/depot/p"));
    r.corps = http::TrancheFichier{source, 0, std::nullopt};
    // This limit covers sending the request as well as waiting for the reply. The read limit below
    // is set far higher, so it can't be the one that fires.
    r.delai_entetes = 700ms;
    r.delai_lecture = 60s;
    r.progression = [&](const http::Progression& p) { envoye = p.envoye; };
    const auto& client = client_essai();
    const auto debut = Horloge::now();
    const auto rep = envoyer(client, std::move(r));
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().genre, Genre::delai);
    EXPECT_GE(depuis(debut), 700ms);
    // Some bytes went out but not the whole file: the cut came while the upload was moving, not
    // because it was stalled.
    EXPECT_GT(envoye.load(), 0u);
    EXPECT_LT(envoye.load(), 32u << 20);
}

TEST(ClientHttp, AnnulerLaTacheRetireLeTransfert) {
    ServeurEssai serveur;
    serveur.bloquer("GET", "/muet");
    const auto client = client_essai();
    using namespace asio::experimental::awaitable_operators;
    const auto debut = Horloge::now();
    const auto gagnant =
        executer([](http::Client c, std::string a) -> asio::awaitable<std::size_t> {
            asio::steady_timer minuteur(co_await asio::this_coro::executor, 200ms);
            // The first side to finish cancels the other, and the operator waits for both to end.
            // If the cancellation didn't reach the transfer, this line would hang on the silent
            // route.
            auto r =
                co_await (c.envoyer(requete("GET", a)) || minuteur.async_wait(asio::use_awaitable));
            co_return r.index();
        }(client, serveur.adresse("/muet")));
    // Index 1 is the timer, the second operand.
    EXPECT_EQ(gagnant, 1u);
    EXPECT_LT(depuis(debut), 5s);
    // The pool still serves after a removed transfer.
    serveur.repondre("GET", "/ok", 200, "ok");
    const auto rep = envoyer(client, requete("GET", serveur.adresse("/ok")));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->corps, "ok");
}

// --- Streaming from and to files -------------------------------------------------------------

TEST(ClientHttp, EnvoieExactementLaTrancheDeFichierDemandee) {
    DossierTemporaire dossier;
    // A size that is no round number of blocks, so that an error on the last partial read shows.
    const auto contenu = octets_au_hasard((3u << 20) + 17, 1);
    const auto source = dossier.ecrire("session.als", contenu);
    ServeurEssai serveur;
    serveur.repondre("PUT", "/morceau", 200);
    const auto client = client_essai();
    struct Cas {
        http::TrancheFichier tranche;
        std::string attendu;
    };
    // The whole file, 2 MiB from offset 1000, the last five bytes, and an offset equal to the
    // file's size. That last one is valid and gives an empty body rather than an error.
    const std::vector<Cas> cas = {
        {{source, 0, std::nullopt}, contenu},
        {{source, 1000, 2u << 20}, contenu.substr(1000, 2u << 20)},
        {{source, contenu.size() - 5, std::nullopt}, contenu.substr(contenu.size() - 5)},
        {{source, contenu.size(), std::nullopt}, ""},
    };
    for (const auto& c : cas) {
        http::Progression derniere;
        auto r = requete("PUT", serveur.adresse("/morceau"));
        r.corps = c.tranche;
        // Overwrites the previous report, so what remains after the exchange is the last one.
        r.progression = [&](const http::Progression& p) { derniere = p; };
        const auto rep = envoyer(client, std::move(r));
        ASSERT_TRUE(rep) << rep.error().message;
        const auto recue = serveur.requetes().back();
        EXPECT_EQ(recue.corps.size(), c.attendu.size());
        // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of binary; the
        // size check above gives a readable hint.
        EXPECT_TRUE(recue.corps == c.attendu);
        EXPECT_EQ(recue.entete("Content-Length"), std::to_string(c.attendu.size()));
        EXPECT_EQ(rep->octets_envoyes, c.attendu.size());
        // With nothing to send there may be no progress report to look at.
        if (!c.attendu.empty()) {
            EXPECT_EQ(derniere.envoye, c.attendu.size());
            EXPECT_EQ(derniere.a_envoyer, c.attendu.size());
        }
    }
}

TEST(ClientHttp, UnFichierOuvertEstLuTelQuIlEtaitOuvert) {
    DossierTemporaire dossier;
    const auto contenu = octets_au_hasard(200'000, 3);
    const auto source = dossier.ecrire("prise.wav", contenu);
    auto ouvert = http::FichierOuvert::ouvrir(source);
    ASSERT_TRUE(ouvert) << ouvert.error().message();
    // The path now names another file: what goes out is still the one opened.
    std::filesystem::remove(source);
    dossier.ecrire("prise.wav", "autre chose");
    ServeurEssai serveur;
    serveur.repondre("POST", "/", 200);
    auto r = requete("POST", serveur.adresse("/"));
    // With an open file in the slice, the bytes come from it, and the path no longer decides what
    // is read.
    r.corps = http::TrancheFichier{source, 0, contenu.size(), *ouvert};
    ouvert->reset(); // the request keeps its own hold on the file
    const auto rep = envoyer(client_essai(), std::move(r));
    ASSERT_TRUE(rep) << rep.error().message;
    EXPECT_TRUE(serveur.requetes().back().corps == contenu);

    const auto absent = http::FichierOuvert::ouvrir(dossier / "absent.wav");
    ASSERT_FALSE(absent);
    // A missing file is reported on opening, as a system error the caller can test.
    EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
}

TEST(ClientHttp, UnFichierPlusCourtQuePrevuNEnvoiePasUnCorpsTronque) {
    DossierTemporaire dossier;
    const auto source = dossier.ecrire("court.wav", octets_au_hasard(100'000, 2));
    ServeurEssai serveur;
    serveur.repondre("POST", "/", 200);
    // The first slice asks for one byte more than the 100,000 in the file; the second names a file
    // that doesn't exist.
    for (const auto& tranche : {http::TrancheFichier{source, 0, 100'001},
                                http::TrancheFichier{dossier / "absent.wav", 0, 10}}) {
        auto r = requete("POST", serveur.adresse("/"));
        r.corps = tranche;
        const auto rep = envoyer(client_essai(), std::move(r));
        ASSERT_FALSE(rep);
        // A failure on our side of the exchange, kept apart from network failures.
        EXPECT_EQ(rep.error().genre, Genre::fichier);
        EXPECT_NE(rep.error().message.find(tranche.chemin.filename().string()), std::string::npos)
            << rep.error().message;
    }
    // The size is checked before the request leaves. Once a Content-Length is announced, a short
    // file could only give a truncated body.
    EXPECT_TRUE(serveur.requetes().empty());
}

TEST(ClientHttp, TelechargeVersUnFichierEtReprendAvecRange) {
    DossierTemporaire dossier;
    const auto contenu = octets_au_hasard((2u << 20) + 3, 5);
    ServeurEssai serveur;
    serveur.repondre("GET", "/objet", 200, contenu);
    serveur.repondre("GET", "/absent", 404, "pas là");
    const auto client = client_essai();
    const auto cible = dossier / "projet.als.velkpart";

    auto r = requete("GET", serveur.adresse("/objet"));
    r.vers_fichier = http::FichierReponse{cible};
    const auto entier = envoyer(client, std::move(r));
    ASSERT_TRUE(entier) << entier.error().message;
    EXPECT_EQ(entier->statut, 200);
    // With a target file the body goes straight to disk, so corps stays empty and this count is
    // what tells the size.
    EXPECT_EQ(entier->octets_ecrits, contenu.size());
    EXPECT_TRUE(entier->corps.empty());
    EXPECT_TRUE(DossierTemporaire::lire(cible) == contenu);

    // A file already there, longer than the answer, is rewritten from its start and cut.
    dossier.ecrire("projet.als.velkpart", contenu + "restes");
    r = requete("GET", serveur.adresse("/objet"));
    r.vers_fichier = http::FichierReponse{cible};
    const auto reecrit = envoyer(client, std::move(r));
    ASSERT_TRUE(reecrit) << reecrit.error().message;
    EXPECT_TRUE(DossierTemporaire::lire(cible) == contenu);

    // Resume: the partial file holds the first MiB and a stale tail that must go.
    const std::uint64_t decalage = 1u << 20;
    dossier.ecrire("projet.als.velkpart", contenu.substr(0, decalage) + "restes");
    r = requete("GET", serveur.adresse("/objet"));
    r.entetes.ajouter("Range", "bytes=" + std::to_string(decalage) + "-");
    // The offset says where to write and the Range header what to ask for. The client doesn't
    // derive one from the other, so the caller must keep them equal.
    r.vers_fichier = http::FichierReponse{cible, decalage};
    const auto suite = envoyer(client, std::move(r));
    ASSERT_TRUE(suite) << suite.error().message;
    EXPECT_EQ(suite->statut, 206);
    // Counts what this reply wrote, not the size of the finished file: 2 MiB + 3 less the first
    // MiB is 1,048,579 bytes.
    EXPECT_EQ(suite->octets_ecrits, contenu.size() - decalage);
    EXPECT_TRUE(DossierTemporaire::lire(cible) == contenu);

    // A server that ignores the range sends the whole object: it replaces the partial file.
    dossier.ecrire("projet.als.velkpart", contenu.substr(0, decalage));
    r = requete("GET", serveur.adresse("/objet"));
    // No Range header this time, so the server answers 200 with everything, as one that ignored
    // the range would.
    r.vers_fichier = http::FichierReponse{cible, decalage};
    const auto ignore = envoyer(client, std::move(r));
    ASSERT_TRUE(ignore);
    EXPECT_EQ(ignore->statut, 200);
    EXPECT_TRUE(DossierTemporaire::lire(cible) == contenu);

    // An error body stays in memory and leaves no file.
    const auto autre = dossier / "autre.velkpart";
    r = requete("GET", serveur.adresse("/absent"));
    r.vers_fichier = http::FichierReponse{autre};
    const auto absent = envoyer(client, std::move(r));
    ASSERT_TRUE(absent);
    // The status decides where the body goes: an error text must not end up in a file meant for
    // the object.
    EXPECT_EQ(absent->statut, 404);
    EXPECT_EQ(absent->corps, "pas là");
    EXPECT_FALSE(std::filesystem::exists(autre));
}

// Serves `taille` bytes of "x" in 1 MiB pieces: chunked without a length, or announcing
// `taille` in Content-Length. Stops when the client goes.
void servir_gros(ServeurEssai& serveur, const std::string& chemin, std::uint64_t taille,
                 bool annonce, int statut = 200) {
    serveur.route(
        "GET", chemin, [taille, annonce, statut](const RequeteRecue&, httplib::Response& rep) {
            rep.status = statut;
            // Captures the size by value, since the handler runs after servir_gros has returned.
            auto fournir = [taille](std::size_t decalage, httplib::DataSink& puits) {
                // One piece shared by all the calls, so serving a 10 GiB object takes 1 MiB of
                // memory.
                static const std::string morceau(1u << 20, 'x');
                if (decalage >= taille) {
                    puits.done();
                    return true;
                }
                // The last piece may be shorter: with 5000 bytes to serve, the only piece is 5000
                // long.
                const auto n = std::min<std::uint64_t>(morceau.size(), taille - decalage);
                return puits.write(morceau.data(), static_cast<std::size_t>(n));
            };
            if (annonce) {
                rep.set_content_provider(
                    static_cast<std::size_t>(taille), "application/json",
                    [fournir](std::size_t decalage, std::size_t, httplib::DataSink& puits) {
                        // The length argument is ignored: fournir works out from the offset how
                        // much is left.
                        return fournir(decalage, puits);
                    });
            } else {
                rep.set_chunked_content_provider("application/json", fournir);
            }
        });
}

TEST(ClientHttp, UneReponseTropGrandeEnMemoireEchoueSansRienGarder) {
    ServeurEssai serveur;
    constexpr std::uint64_t MIO = 1u << 20;
    servir_gros(serveur, "/flot", 65 * MIO, false);
    servir_gros(serveur, "/annonce", std::uint64_t{10} << 30, true);
    // An error status gets no exemption: its body is held in memory too.
    servir_gros(serveur, "/erreur", 65 * MIO, false, 500);
    const auto& client = client_essai();
    const std::string debut = "Le site a envoyé une réponse trop grande (";

    // 65 MiB with no length given: cut once 64 MiB have come.
    for (const char* chemin : {"/flot", "/erreur"}) {
        const auto rep = envoyer(client, requete("GET", serveur.adresse(chemin)));
        ASSERT_FALSE(rep) << chemin;
        EXPECT_TRUE(rep.error().trop_grande);
        EXPECT_TRUE(rep.error().entetes_recues);
        ASSERT_TRUE(rep.error().message.starts_with(debut)) << rep.error().message;
        // Reads the figure that follows the opening bracket; stoull stops at the first character
        // that isn't a digit.
        const auto vus = std::stoull(rep.error().message.substr(debut.size()));
        // More than 67,108,864 bytes and at most 68,157,440: the transfer was cut just past the
        // limit, within the one MiB the server had left to send.
        EXPECT_GT(vus, 64 * MIO);
        EXPECT_LE(vus, 65 * MIO);
        EXPECT_TRUE(rep.error().message.ends_with(" octets au moins)."));
    }
    // 10 GiB announced: refused on the announcement, before anything is reserved.
    const auto annonce = envoyer(client, requete("GET", serveur.adresse("/annonce")));
    ASSERT_FALSE(annonce);
    EXPECT_TRUE(annonce.error().trop_grande);
    // 10 x 2^30 = 10,737,418,240, the announced length, far more than could have been received.
    EXPECT_EQ(annonce.error().message,
              "Le site a envoyé une réponse trop grande (10737418240 octets au moins).");
}

TEST(ClientHttp, LaLimiteDuCorpsSeRegleParRequeteEtLaisseLesFichiers) {
    ServeurEssai serveur;
    serveur.repondre("GET", "/mille", 200, std::string(1000, 'm'));
    servir_gros(serveur, "/flot", 5000, false);
    serveur.repondre("HEAD", "/tete", 200, std::string(5000, 'h'));
    const auto& client = client_essai();
    // refus holds the expected message, or nothing when the reply must be accepted.
    struct Cas {
        std::string chemin;
        std::uint64_t limite;
        std::optional<std::string> refus;
    };
    // The limit is inclusive: 1000 bytes pass at 1000 and fail at 999. /mille announces its length
    // while /flot gives none, so both ways of noticing the excess are tried.
    const std::vector<Cas> cas = {
        {"/mille", 1000, std::nullopt},
        {"/mille", 999, "Le site a envoyé une réponse trop grande (1000 octets au moins)."},
        {"/flot", 5000, std::nullopt},
        {"/flot", 4999, "Le site a envoyé une réponse trop grande (5000 octets au moins)."},
    };
    for (const auto& c : cas) {
        auto r = requete("GET", serveur.adresse(c.chemin));
        r.corps_max = c.limite;
        const auto rep = envoyer(client, std::move(r));
        if (!c.refus) {
            ASSERT_TRUE(rep) << c.chemin << " " << rep.error().message;
            EXPECT_EQ(rep->corps.size(), c.limite);
        } else {
            ASSERT_FALSE(rep) << c.chemin << " " << c.limite;
            EXPECT_EQ(rep.error().message, *c.refus);
        }
    }
    // A HEAD answer announces a body that never comes.
    auto tete = requete("HEAD", serveur.adresse("/tete"));
    // Far below the 5000 announced. The request would fail if the announced length were checked
    // without regard to the method.
    tete.corps_max = 10;
    const auto entete = envoyer(client, std::move(tete));
    ASSERT_TRUE(entete) << entete.error().message;
    EXPECT_EQ(entete->statut, 200);
    // A body written to a file is streamed there whatever the limit.
    DossierTemporaire dossier;
    auto r = requete("GET", serveur.adresse("/flot"));
    // The same low limit, but the body now goes to disk, where it takes no memory worth limiting.
    r.corps_max = 10;
    r.vers_fichier = http::FichierReponse{dossier / "flot"};
    const auto fichier = envoyer(client, std::move(r));
    ASSERT_TRUE(fichier) << fichier.error().message;
    EXPECT_EQ(fichier->octets_ecrits, 5000u);
    EXPECT_EQ(DossierTemporaire::lire(dossier / "flot"), std::string(5000, 'x'));
}

TEST(ClientHttp, UneRepriseQuiNeRaccordePasLaisseLeFichierIntact) {
    DossierTemporaire dossier;
    const auto contenu = octets_au_hasard(10'000, 6);
    ServeurEssai serveur;
    serveur.repondre("GET", "/objet", 200, contenu);
    // A 206 for another range than the one asked for.
    serveur.repondre("GET", "/decale", 206, contenu.substr(0, 10),
                     {{"Content-Range", "bytes 0-9/10000"}});
    struct Cas {
        const char* quoi;
        const char* chemin;
        // How many bytes the target file holds before the request.
        std::size_t deja;
    };
    // Both resume at 5000. In the first case the file stops at 100, which would leave a hole. In
    // the second it is long enough, but the reply starts at byte 0 and would be written in the
    // wrong place.
    for (const auto& c : {Cas{"fichier plus court que le décalage", "/objet", 100},
                          Cas{"plage d'un autre décalage", "/decale", 6000}}) {
        const auto cible = dossier.ecrire("p.velkpart", contenu.substr(0, c.deja));
        auto r = requete("GET", serveur.adresse(c.chemin));
        // /decale sends a fixed Content-Range, so that case leaves the header out.
        if (std::string_view(c.chemin) == "/objet") {
            r.entetes.ajouter("Range", "bytes=5000-");
        }
        r.vers_fichier = http::FichierReponse{cible, 5000};
        const auto rep = envoyer(client_essai(), std::move(r));
        ASSERT_FALSE(rep) << c.quoi;
        EXPECT_EQ(rep.error().genre, Genre::fichier) << c.quoi;
        // The mismatch is found once the reply's headers are in, so they are reported as received.
        EXPECT_TRUE(rep.error().entetes_recues) << c.quoi;
        // The file is not even cut: in the second case its 6000 bytes are all there, not the 5000
        // before the offset.
        EXPECT_TRUE(DossierTemporaire::lire(cible) == contenu.substr(0, c.deja)) << c.quoi;
    }
}

TEST(ClientHttp, UneRepriseSeuleNeLitQueLeCorpsQuiRaccorde) {
    DossierTemporaire dossier;
    const auto contenu = octets_au_hasard(1'000'000, 8);
    ServeurEssai serveur;
    serveur.repondre("GET", "/objet", 200, contenu);
    // Answers that ignore the range, streamed so that the server does not cut them to it.
    const auto flux = [](int statut, std::string octets, httplib::Headers entetes = {}) {
        // Captures by copy because the handler outlives this call and its arguments.
        return [=](const RequeteRecue&, httplib::Response& rep) {
            rep.status = statut;
            rep.headers.insert(entetes.begin(), entetes.end());
            rep.set_chunked_content_provider(
                "application/octet-stream", [octets](std::size_t deja, httplib::DataSink& puits) {
                    if (deja >= octets.size()) {
                        puits.done();
                        return true;
                    }
                    // At most 4096 bytes a call, with deja telling how far the previous ones went.
                    return puits.write(octets.data() + deja,
                                       std::min<std::size_t>(octets.size() - deja, 4096));
                });
        };
    };
    serveur.route("GET", "/entier", flux(200, contenu));
    serveur.route("GET", "/decale",
                  flux(206, contenu.substr(0, 10), {{"Content-Range", "bytes 0-9/1000000"}}));
    serveur.route("GET", "/absent", flux(404, "pas là"));
    struct Cas {
        const char* chemin;
        int statut;
    };
    // A full reply, a range from elsewhere, an error, and at last a range that fits. Only the last
    // may touch the file.
    for (const auto& c :
         {Cas{"/entier", 200}, Cas{"/decale", 206}, Cas{"/absent", 404}, Cas{"/objet", 206}}) {
        SCOPED_TRACE(c.chemin);
        const auto cible = dossier.ecrire("p.velkpart", contenu.substr(0, 5000));
        auto r = requete("GET", serveur.adresse(c.chemin));
        r.entetes.ajouter("Range", "bytes=5000-");
        // The third field asks for the body only if it joins up at the offset. A reply that
        // doesn't is then a success with its own status and an unread body, whereas without the
        // field the wrong range is a file error.
        r.vers_fichier = http::FichierReponse{cible, 5000, true};
        const auto rep = envoyer(client_essai(), std::move(r));
        ASSERT_TRUE(rep) << rep.error().message;
        EXPECT_EQ(rep->statut, c.statut);
        const bool raccorde = std::string_view(c.chemin) == "/objet";
        EXPECT_EQ(rep->corps_laisse, !raccorde);
        // Holds for the 404 as well: in this mode its text isn't kept in memory.
        EXPECT_TRUE(rep->corps.empty());
        // 995,000 bytes for the range that fits, none for the others.
        EXPECT_EQ(rep->octets_ecrits, raccorde ? contenu.size() - 5000 : 0U);
        // When the body was left, the partial file keeps its 5000 bytes, ready for another try.
        EXPECT_TRUE(DossierTemporaire::lire(cible) ==
                    (raccorde ? contenu : contenu.substr(0, 5000)));
    }

    // A response file that cannot be made says which system error stopped it.
    auto r = requete("GET", serveur.adresse("/objet"));
    // The parent directory doesn't exist, so the file can't be created.
    r.vers_fichier = http::FichierReponse{dossier / "absent" / "p.velkpart"};
    const auto rep = envoyer(client_essai(), std::move(r));
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().genre, Genre::fichier);
    EXPECT_EQ(rep.error().systeme, std::errc::no_such_file_or_directory);
}

// --- Concurrency -----------------------------------------------------------------------------

TEST(ClientHttp, SertDesTachesDePlusieursFilsALaFois) {
    ServeurEssai serveur;
    serveur.route("GET", "/echo/(\\d+)", [](const RequeteRecue& r, httplib::Response& rep) {
        rep.set_content("n" + r.captures.at(0), "text/plain");
    });
    const auto client = client_essai();
    asio::thread_pool pool(4);
    constexpr int n = 40;
    std::atomic<int> bons{0};
    std::atomic<int> finis{0};
    for (int i = 0; i < n; ++i) {
        // The address and expected text are copied into each task. The counter goes by reference,
        // so it must outlive the pool's work, which the join below guarantees.
        asio::co_spawn(
            pool,
            [](http::Client c, std::string a, std::string attendu,
               std::atomic<int>& ok) -> asio::awaitable<void> {
                const auto rep = co_await c.envoyer(requete("GET", a));
                if (rep && rep->corps == attendu) {
                    ++ok;
                }
            }(client, serveur.adresse("/echo/" + std::to_string(i)), "n" + std::to_string(i), bons),
            [&finis](std::exception_ptr) { ++finis; });
    }
    // A blocking thread uses the same pool meanwhile.
    const auto bloquant = client.envoyer_bloquant(requete("GET", serveur.adresse("/echo/999")));
    ASSERT_TRUE(bloquant);
    EXPECT_EQ(bloquant->corps, "n999");
    // A bound on the wait, so that a lost completion fails the test instead of hanging it.
    const auto limite = Horloge::now() + 30s;
    while (finis.load() < n && Horloge::now() < limite) {
        std::this_thread::sleep_for(5ms);
    }
    if (finis.load() < n) {
        // Abandons the tasks still pending; without this, join would wait for them forever.
        pool.stop();
    }
    // Must come before the counters go out of scope, since the tasks write to them.
    pool.join();
    // Two counts, to tell tasks that did not finish from tasks that received the wrong reply.
    EXPECT_EQ(finis.load(), n);
    EXPECT_EQ(bons.load(), n);
}

} // namespace
