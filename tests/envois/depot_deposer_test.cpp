/*
 * Exercises the deposit of files into a project, from the wait for a file's writer to finish,
 * through the opening request, to the bytes sent whole or in chunks. The requests go to a local
 * HTTP server with scripted replies, and the handlers record what arrives so that the test can
 * compare it. Deposits run as coroutines on a runtime while the test thread waits on their
 * futures, releases held replies or steps a manual clock. Handlers run on other threads than the
 * test, so the recorded lists share one mutex, and scripts have to be queued before the request
 * they answer.
 */
#include "envois/depot.hpp"

#include <atomic>
#include <deque>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/evenements_fenetre.hpp"
#include "service/outils_service.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/ecrivain_essai.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

extern char** environ;

namespace velk {
namespace {

using namespace std::chrono_literals;
using essais_service::AppliService;
using nlohmann::json;

// Keeps the largest value seen, whatever the threads that report at once.
void noter_maximum(std::atomic<int>& maximum, int valeur) {
    // A failed exchange reloads `vu` with the current value, so the loop ends either by storing
    // `valeur` or by finding something at least as large. If 2 and 3 are reported at once over a
    // 1, the 3 stays whichever thread comes first.
    int vu = maximum.load();
    while (vu < valeur && !maximum.compare_exchange_weak(vu, valeur)) {
    }
}

// The deposit routes of one project: "/init" answers from a script (then "simple"), the other
// routes store what they get.
struct SiteDepot {
    // Nine characters from offset 8, the host after an eight-character scheme, become "localhost".
    // `serveur` must be declared before `essai`, since its address is read here.
    SiteDepot()
        : essai(essais_service::options_site(serveur.adresse().replace(8, 9, "localhost"))) {
        // The cookie's domain has to match the host written into the address above, or the session
        // would not go with the requests.
        essai.coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(essais_service::jeton_pour(3600)),
            "localhost"));
        // Each opening takes one script from the front of the queue. The script runs after the
        // lock is released, because some block for a long time: holding `verrou` meanwhile would
        // stall `nombre_inits()` and stop two openings from being in progress together.
        serveur.route("POST", "/api/depot/p-1/init",
                      [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                          std::function<void(const json&, httplib::Response&)> script;
                          {
                              std::lock_guard v(verrou);
                              inits.push_back(json::parse(q.corps));
                              if (!scripts.empty()) {
                                  script = scripts.front();
                                  scripts.pop_front();
                              }
                          }
                          if (script) {
                              script(inits.back(), r);
                          } else {
                              r.set_content(R"({"simple":true})", "application/json");
                          }
                      });
        serveur.route(
            "POST", "/api/depot/p-1", [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                std::lock_guard v(verrou);
                simples.push_back(q.corps);
                // The reply gives the size received, which lets a test check that the deposit's
                // result is the service's own answer.
                r.set_content(json{{"octets", q.corps.size()}}.dump(), "application/json");
            });
    }
    // Scripts are used in the order they were added, one per opening. Once they run out, "/init"
    // goes back to its "simple" answer.
    void script(std::function<void(const json&, httplib::Response&)> s) {
        std::lock_guard v(verrou);
        scripts.push_back(std::move(s));
    }
    static auto refus(int statut, std::string corps) {
        // The status and body are captured by copy because the handler runs long after this call
        // has returned.
        return [statut, corps](const json&, httplib::Response& r) {
            r.status = statut;
            r.set_content(corps, "application/json");
        };
    }
    // Returns at once with a future, leaving the test thread free to move the clock or release a
    // reply while the deposit runs.
    template <class T> std::future<T> lancer(boost::asio::awaitable<T> tache) {
        return essais_service::demarrer(runtime, std::move(tache));
    }
    // Takes the lock so that a test can count openings while a handler may still be adding one.
    std::size_t nombre_inits() {
        std::lock_guard v(verrou);
        return inits.size();
    }

    soutien::ServeurEssai serveur;
    AppliService essai;
    std::mutex verrou;
    std::deque<std::function<void(const json&, httplib::Response&)>> scripts;
    std::vector<json> inits;
    std::vector<std::string> simples;
    // Declared last, so it is destroyed first, while the application and server its tasks use
    // still exist.
    socle::Runtime runtime{essais_service::options_runtime()};
};

// The identifier given here reaches the service as "fileId" in the opening request; without one
// the field is left out.
depot::DemandeDepot demande(std::optional<std::string> fichier_id = std::nullopt) {
    return {.nom = "son.wav",
            .nature = "piste",
            .modifie_le = std::nullopt,
            .fichier_id = std::move(fichier_id),
            .dossier_id = std::nullopt,
            .plusieurs_places = false};
}

// A 404 on an opening that names a file makes the deposit open again without the identifier, as a
// new file. A 404 on an opening without one has nothing left to drop and is final.
TEST(DeposerFichier, RegleDu404) {
    SiteDepot site;
    const auto f = site.essai.dossier.ecrire("son.wav", "contenu");
    const std::string introuvable = R"({"error":"Fichier introuvable"})";
    site.script(SiteDepot::refus(404, introuvable));
    auto r = site.lancer(depot::deposer_fichier(site.essai.appli, "p-1", f, demande("f-9")));
    ASSERT_TRUE(r.get());
    ASSERT_EQ(site.inits.size(), 2u);
    EXPECT_EQ(site.inits[0].value("fileId", ""), "f-9");
    EXPECT_FALSE(site.inits[1].contains("fileId"));
    // The second opening found the script queue empty and got "simple", so the whole content went
    // out in one request.
    EXPECT_EQ(site.simples, std::vector<std::string>{"contenu"});

    // Without a file identifier the 404 sentence comes back at once.
    site.script(SiteDepot::refus(404, introuvable));
    r = site.lancer(depot::deposer_fichier(site.essai.appli, "p-1", f, demande()));
    const auto issue = r.get();
    ASSERT_FALSE(issue);
    EXPECT_TRUE(issue.error().starts_with("Refusé par le site (404). \"Fichier introuvable\""));
    // From 2 to 3: a single opening was made, with no second try.
    EXPECT_EQ(site.inits.size(), 3u);

    // A file gone before the start: the system's text, no request.
    r = site.lancer(
        depot::deposer_fichier(site.essai.appli, "p-1", site.essai.dossier / "non", demande()));
    EXPECT_EQ(r.get().error(), "No such file or directory");
    EXPECT_EQ(site.inits.size(), 3u);
}

TEST(DeposerFichier, TrenteAttentesDuStockageOccupe) {
    socle::horloge::Manuelle manuelle;
    SiteDepot site;
    const auto f = site.essai.dossier.ecrire("son.wav", "contenu");
    // One first attempt and 30 retries make 31 openings. The last 503 also needs a script,
    // otherwise the "simple" default would let the deposit succeed.
    for (int i = 0; i < 31; ++i) {
        site.script([](const json&, httplib::Response& r) {
            r.status = 503;
            r.set_header("Retry-After", "7");
            r.set_content("{}", "application/json");
        });
    }
    auto r = site.lancer(depot::deposer_fichier(site.essai.appli, "p-1", f, demande()));
    // The manual clock moves only when `conduire` steps it, so reading it after the launch still
    // gives the starting time.
    const auto debut = socle::horloge::maintenant();
    const int pas = essais_service::conduire(
        manuelle, [&] { return essais_service::pret(r); }, 7s);
    const auto issue = r.get();
    // Each step is the 7 s of "Retry-After", and the deposit waits 30 times: 30 × 7 = 210 s, with
    // no wait after the 31st refusal.
    EXPECT_EQ(pas, 30);
    EXPECT_EQ(socle::horloge::maintenant() - debut, 210s);
    ASSERT_FALSE(issue);
    EXPECT_TRUE(issue.error().starts_with(
        "Refusé par le site (503). Le stockage est occupé, nouvel essai dans 7 s."));
    EXPECT_EQ(site.nombre_inits(), 31u);
}

// The first two 401 replies each lead to a renewed session and a new opening; the third ends the
// deposit. That gives three openings but two renewal lines in the log.
TEST(DeposerFichier, DeuxRenouvellementsPuisLaTroisiemePhrase) {
    SiteDepot site;
    const auto f = site.essai.dossier.ecrire("son.wav", "contenu");
    for (int i = 0; i < 3; ++i) {
        site.script(SiteDepot::refus(401, "{}"));
    }
    const auto issue =
        site.lancer(depot::deposer_fichier(site.essai.appli, "p-1", f, demande())).get();
    ASSERT_FALSE(issue);
    EXPECT_TRUE(issue.error().starts_with("La session a expiré pendant l'envoi"));
    const auto journal = site.essai.journal();
    std::size_t lignes = 0;
    // The first search wants the full sentence, the later ones just its beginning. Searching from
    // `pos + 1` steps past the match already counted, so the loop advances to the end of the log.
    for (auto pos =
             journal.find("« son.wav » session expirée en route, renouvelée, l'envoi repart");
         pos != std::string::npos; pos = journal.find("« son.wav » session expirée", pos + 1)) {
        ++lignes;
    }
    EXPECT_EQ(lignes, 2u);
    EXPECT_EQ(site.nombre_inits(), 3u);
}

// Deposits of identical bytes are serialised by a lock keyed on the content's fingerprint, not on
// the path. `maximum` would reach 2 if both openings were ever in progress together.
TEST(DeposerFichier, MemeContenuDeDeuxCheminsUnApresLAutre) {
    SiteDepot site;
    const auto a = site.essai.dossier.ecrire("a/son.wav", "pareil");
    const auto b = site.essai.dossier.ecrire("b/son.wav", "pareil");
    std::atomic<int> en_cours{0};
    std::atomic<int> maximum{0};
    std::promise<void> liberer;
    // A shared future can be copied into both scripts, which `std::function` requires of what it
    // stores.
    auto libere = liberer.get_future().share();
    // The first opening holds its reply until the second deposit had every chance to start.
    for (int i = 0; i < 2; ++i) {
        site.script([&, libere, i](const json&, httplib::Response& r) {
            noter_maximum(maximum, ++en_cours);
            if (i == 0) {
                // The limit keeps a failed test from blocking the server thread forever.
                libere.wait_for(20s);
            }
            --en_cours;
            r.set_content(R"({"aEnvoyer":false})", "application/json");
        });
    }
    auto premier = site.lancer(depot::deposer_fichier(site.essai.appli, "p-1", a, demande()));
    // Waiting for the first request to arrive ensures that this deposit already holds the content
    // lock. Without it the second could take the lock first and the roles would be uncertain.
    ASSERT_TRUE(site.serveur.attendre_requetes(1, 10s));
    auto second = site.lancer(depot::deposer_fichier(site.essai.appli, "p-1", b, demande()));
    // The second is held by the content lock, not by the server: it waits there, and no second
    // opening has come.
    const auto empreinte = *depot::empreinte_fichier(b);
    // Both files hold "pareil", so the fingerprint computed from `b` also names the lock held for
    // `a`.
    EXPECT_TRUE(
        soutien::attendre_que([&] { return depot::en_attente_du_contenu(empreinte) == 1; }));
    EXPECT_EQ(site.nombre_inits(), 1u);
    liberer.set_value();
    EXPECT_TRUE(premier.get());
    EXPECT_TRUE(second.get());
    // Checked after both deposits have finished: the second opening did come, but after the first
    // had ended.
    EXPECT_EQ(maximum, 1);
    EXPECT_EQ(site.nombre_inits(), 2u);
}

// The gate lets three openings through at once, or a single one while the window has the focus.
// Six are started in each round so that some must queue in both cases.
TEST(DeposerFichier, PorteTroisPermisEtUnSeulAvecLeFocus) {
    for (const bool focus : {false, true}) {
        SiteDepot site;
        auto options = essais_service::options_runtime();
        // One thread for each opening, so that the gate and not the size of the runtime sets the
        // limit.
        options.fils = 6;
        socle::Runtime large(options);
        std::atomic<int> en_cours{0};
        std::atomic<int> finis{0};
        std::atomic<int> maximum{0};
        for (int i = 0; i < 6; ++i) {
            site.script([&](const json&, httplib::Response& r) {
                noter_maximum(maximum, ++en_cours);
                // Held until every request not yet answered is either here or in the gate's
                // line: one let through too many would be here by then, and counted.
                EXPECT_TRUE(soutien::attendre_que([&] {
                    // Without focus the first round settles at 3 here + 3 queued = 6 - 0; with
                    // focus, at 1 + 5. Were four let through, 4 + 2 would satisfy it too, but
                    // `maximum` would then read 4. After one reply the target drops to 5.
                    return en_cours.load() + static_cast<int>(depot::PORTE().en_attente()) ==
                           6 - finis.load();
                }));
                // Both counters change before the reply leaves, so an opening admitted by the
                // freed permit is not counted on top of this one.
                --en_cours;
                ++finis;
                r.set_content(R"({"aEnvoyer":false})", "application/json");
            });
        }
        // This flag is global: it is set before the openings start and cleared once all have
        // answered, so that it does not carry over into later tests.
        main::FENETRE_ACTIVE = focus;
        depot::ContexteDepot contexte{site.essai.appli.reglages().adresse_site, "p-1", "j"};
        std::vector<std::future<Resultat<depot::ReponseInit>>> envois;
        for (int i = 0; i < 6; ++i) {
            depot::FichierADeposer fichier;
            fichier.nom = fmt::format("f{}", i);
            envois.push_back(
                essais_service::demarrer(large, depot::ouvrir_envoi(contexte, fichier)));
        }
        for (auto& e : envois) {
            EXPECT_TRUE(e.get());
        }
        main::FENETRE_ACTIVE = false;
        EXPECT_EQ(maximum, focus ? 1 : 3) << "focus " << focus;
        // All three permits are back, even after the round where the focus held openings to one.
        EXPECT_EQ(depot::PORTE().disponibles(), 3u);
    }
}

// A chunked upload held by the service: the test's script decides what "/init" and "/fin" say.
TEST(EnvoyerMorceaux, ReprendLesMorceauxManquantsEtRefuseUnFichierChange) {
    // The 14 bytes in chunks of 4 give "aaaa", "bbbb", "cccc" and "dd". The service already has 1
    // and 3, so 2 and 4 are sent; the first finish then claims 4 is missing, so 4 goes again
    // before the second finish succeeds.
    SiteDepot site;
    std::vector<std::string> morceaux;
    std::vector<std::string> numeros;
    site.serveur.route("PUT", "/api/depot/p-1/morceau",
                       [&](const soutien::RequeteRecue& q, httplib::Response& r) {
                           std::lock_guard v(site.verrou);
                           numeros.push_back(q.requete);
                           morceaux.push_back(q.corps);
                           r.set_content("{}", "application/json");
                       });
    int fins = 0;
    site.serveur.route("POST", "/api/depot/p-1/fin",
                       [&](const soutien::RequeteRecue&, httplib::Response& r) {
                           std::lock_guard v(site.verrou);
                           ++fins;
                           r.status = fins == 1 ? 409 : 200;
                           r.set_content(fins == 1 ? R"({"manquants":[4]})" : R"({"fileId":"f"})",
                                         "application/json");
                       });
    const auto f = site.essai.dossier.ecrire("long.bin", "aaaabbbbccccdd");
    depot::ContexteDepot contexte{site.essai.appli.reglages().adresse_site, "p-1", "j"};
    depot::FichierADeposer fichier;
    fichier.nom = "long.bin";
    fichier.octets = 14;
    // The size and date are recorded before the transfer, which compares them with the file to
    // notice a change.
    fichier.repere = depot::taille_et_date(f);
    site.script([](const json&, httplib::Response& r) {
        // `recu` matches the chunk list: chunks 1 and 3, of 4 bytes each, make 8.
        r.set_content(
            R"({"envoiId":"e-1","tailleMorceau":4,"morceauxTotal":4,"recu":8,"morceaux":[1,3]})",
            "application/json");
    });
    std::vector<depot::ProgresDepot> progres;
    const auto issue = soutien::executer(depot::envoyer_morceaux(
        contexte, f, fichier, [&](const depot::ProgresDepot& p) { progres.push_back(p); }));
    ASSERT_TRUE(issue) << issue.error();
    EXPECT_EQ(*issue, (json{{"fileId", "f"}}));
    EXPECT_EQ(numeros,
              (std::vector<std::string>{"envoi=e-1&n=2", "envoi=e-1&n=4", "envoi=e-1&n=4"}));
    EXPECT_EQ(morceaux, (std::vector<std::string>{"bbbb", "dd", "dd"}));
    ASSERT_EQ(progres.size(), 4u);
    // The resumption is reported first, with the two chunks already held. The next report counts
    // them as sent: 8 bytes plus the 4 of chunk 2 is 12.
    EXPECT_EQ(std::get<depot::Reprise>(progres[0]).nombre, 2u);
    EXPECT_EQ(std::get<depot::Avance>(progres[1]).envoye, 12u);

    // The file rewritten between its fingerprint and the opening (same size): nothing is sent.
    site.script([](const json&, httplib::Response& r) {
        r.set_content(R"({"envoiId":"e-2","tailleMorceau":4,"morceauxTotal":4})",
                      "application/json");
    });
    // The first entry leaves the access time alone, the second sets the modification time. The
    // size stays at 14, so the date alone reveals the change.
    struct timespec temps[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), temps, 0), 0);
    const auto change = soutien::executer(depot::envoyer_morceaux(contexte, f, fichier, {}));
    EXPECT_EQ(change.error(),
              "Le fichier a changé pendant l'envoi : il repartira entier au prochain passage.");
    // Still the three chunks of the first transfer: the change was noticed before any chunk of
    // "e-2" left.
    EXPECT_EQ(morceaux.size(), 3u);
}

// One transfer of a 14-byte file against a service whose "/init" answer each test gives: the
// chunks it gets, and its finish, which always answers `manquants` with a 409.
struct Transfert {
    Transfert() {
        site.serveur.route("PUT", "/api/depot/p-1/morceau",
                           [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                               std::function<void()> action;
                               {
                                   std::lock_guard v(site.verrou);
                                   // Keeps the text after "&n=", which is three characters long:
                                   // "envoi=e&n=2" gives "2". The number stays a string, so very
                                   // large ones are compared exactly.
                                   numeros.push_back(q.requete.substr(q.requete.find("&n=") + 3));
                                   corps.push_back(q.corps);
                                   action = sur_morceau;
                               }
                               if (action) {
                                   // Runs before the reply is sent, so whatever it does to the
                                   // file is done before the sender can go on to the next chunk.
                                   // The lock is already released by then.
                                   action();
                               }
                               r.set_content("{}", "application/json");
                           });
        site.serveur.route(
            "POST", "/api/depot/p-1/fin",
            [this](const soutien::RequeteRecue&, httplib::Response& r) {
                std::lock_guard v(site.verrou);
                ++fins;
                r.status = 409;
                r.set_content(json{{"manquants", manquants}}.dump(), "application/json");
            });
        fichier.nom = "long.bin";
        fichier.octets = 14;
        // Member initialisers run before this body, so `chemin` already names the written file
        // when its size and date are read.
        fichier.repere = depot::taille_et_date(chemin);
    }
    // Queues one opening answer and runs the transfer to its end, so the recorded lists are
    // complete when it returns.
    Resultat<json> envoyer(std::string init) {
        site.script(
            [init](const json&, httplib::Response& r) { r.set_content(init, "application/json"); });
        const depot::ContexteDepot contexte{site.essai.appli.reglages().adresse_site, "p-1", "j"};
        return soutien::executer(depot::envoyer_morceaux(contexte, chemin, fichier, {}));
    }

    SiteDepot site;
    // Depends on `site` being declared above it, since the file is written in that site's
    // temporary folder.
    std::filesystem::path chemin = site.essai.dossier.ecrire("long.bin", "aaaabbbbccccdd");
    depot::FichierADeposer fichier;
    std::vector<std::string> numeros;
    std::vector<std::string> corps;
    int fins = 0;
    json manquants = json::array();
    std::function<void()> sur_morceau;
};

// The same sentence covers a new date, a deleted file and content that no longer matches its
// fingerprint.
constexpr std::string_view CHANGE =
    "Le fichier a changé pendant l'envoi : il repartira entier au prochain passage.";

TEST(EnvoyerMorceaux, UnNombreDeMorceauxQuiNeDecritPasLeFichierNEnvoieRien) {
    // With 4-byte chunks, 14 bytes need exactly 4: three would cover 12 and leave "dd" out, zero
    // would send nothing, and the huge count goes far past the end.
    for (const char* total : {"1000000000000", "3", "0"}) {
        SCOPED_TRACE(total);
        Transfert t;
        const auto issue = t.envoyer(
            fmt::format(R"({{"envoiId":"e","tailleMorceau":4,"morceauxTotal":{}}})", total));
        EXPECT_EQ(issue.error(), "Le site demande des morceaux de 4 octets : refusé.");
        // The count is checked before the first chunk, so neither a chunk nor a finish reaches the
        // service.
        EXPECT_TRUE(t.numeros.empty());
        EXPECT_EQ(t.fins, 0);
    }
}

// After the first refused finish the claimed chunks are sent once more, and a second refusal ends
// the transfer. Each expected list is therefore chunks 1 to 4 followed by the missing ones a
// single time.
TEST(EnvoyerMorceaux, DeuxFinsQuiReclamentEncoreDonnentLaPhraseDesMorceauxManquants) {
    struct Cas {
        json manquants;
        std::vector<std::string> numeros; // every chunk sent, in order
        std::vector<std::string> corps;
    };
    const std::vector<Cas> cas = {
        // In the service's order; a number past the end is sent empty.
        {{5, 2}, {"1", "2", "3", "4", "5", "2"}, {"aaaa", "bbbb", "cccc", "dd", "", "bbbb"}},
        {json::array(), {"1", "2", "3", "4"}, {"aaaa", "bbbb", "cccc", "dd"}},
        // 2^62 + 1: its offset, 2^62 chunks of 4 bytes, would wrap around to 0.
        {{4'611'686'018'427'387'905ULL},
         {"1", "2", "3", "4", "4611686018427387905"},
         {"aaaa", "bbbb", "cccc", "dd", ""}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.manquants.dump());
        Transfert t;
        t.manquants = c.manquants;
        const auto issue = t.envoyer(R"({"envoiId":"e","tailleMorceau":4,"morceauxTotal":4})");
        EXPECT_EQ(issue.error(), "Le site dit qu'il manque encore des morceaux. Réessaie : l'envoi "
                                 "reprendra où il s'est arrêté.");
        // This holds for the empty list too: nothing is sent again, yet the finish is asked a
        // second time.
        EXPECT_EQ(t.fins, 2);
        EXPECT_EQ(t.numeros, c.numeros);
        // If the offset of the huge number did wrap to 0, its body would be "aaaa", the start of
        // the file, instead of empty.
        EXPECT_EQ(t.corps, c.corps);
    }
}

TEST(EnvoyerMorceaux, UnFichierChangeOuSupprimeEntreDeuxMorceauxArreteLEnvoi) {
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>>
        cas = {
            {"date changée",
             [](const std::filesystem::path& f) {
                 struct timespec temps[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
                 // `ASSERT_EQ` leaves the enclosing function with a bare return, which works here
                 // because the lambda returns nothing.
                 ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), temps, 0), 0);
             }},
            {"supprimé", [](const std::filesystem::path& f) { std::filesystem::remove(f); }},
        };
    for (const auto& [nom, changer] : cas) {
        SCOPED_TRACE(nom);
        Transfert t;
        // Capturing by reference is enough because `envoyer` does not return until the transfer
        // has ended.
        t.sur_morceau = [&t, &changer] { changer(t.chemin); };
        const auto issue = t.envoyer(R"({"envoiId":"e","tailleMorceau":4,"morceauxTotal":4})");
        EXPECT_EQ(issue.error(), CHANGE);
        // The file is checked again before chunk 2, so the change made during chunk 1 stops the
        // transfer there, with no finish.
        EXPECT_EQ(t.numeros, std::vector<std::string>{"1"});
        EXPECT_EQ(t.fins, 0);
    }
}

TEST(EnvoyerMorceaux, UnEnvoiEnUnBlocVaDeUnA64MioEtReverifieLEmpreinte) {
    SiteDepot site;
    const depot::ContexteDepot contexte{site.essai.appli.reglages().adresse_site, "p-1", "j"};
    const auto envoyer = [&](const std::filesystem::path& f, depot::FichierADeposer fichier) {
        return soutien::executer(depot::envoyer_morceaux(contexte, f, std::move(fichier), {}));
    };
    // The service asks for one request ("simple", its default here) whatever the size.
    const auto grand = site.essai.dossier.chemin() / "grand.bin";
    { std::ofstream(grand, std::ios::binary); }
    // 64 × 1,048,576 bytes, the largest size accepted in one block. The file is extended with
    // zeros, after the braces above have closed the stream that created it.
    std::filesystem::resize_file(grand, 67'108'864);
    depot::FichierADeposer fichier;
    fichier.nom = "grand.bin";
    // The sizes just outside the range, 0 and one byte past the limit. The refusal rests on the
    // declared size, as the file itself stays at 64 MiB.
    for (const std::uint64_t octets : {0ULL, 67'108'865ULL}) {
        fichier.octets = octets;
        EXPECT_EQ(envoyer(grand, fichier).error(),
                  fmt::format("Le site demande d'envoyer {} octets d'un bloc : refusé.", octets));
    }
    EXPECT_TRUE(site.simples.empty());

    // Same size, other content than the fingerprint describes: nothing goes out.
    const auto petit = site.essai.dossier.ecrire("petit.bin", "abc");
    fichier.octets = 3;
    // "abc" and "abd" are both 3 bytes long, so the size agrees and the fingerprint alone tells
    // them apart.
    fichier.sha256 = *depot::empreinte_fichier(site.essai.dossier.ecrire("autre.bin", "abd"));
    EXPECT_EQ(envoyer(petit, fichier).error(), CHANGE);
    EXPECT_TRUE(site.simples.empty());

    // Exactly at the limit and with the matching fingerprint, the same file is now accepted.
    fichier.octets = 67'108'864;
    fichier.sha256 = *depot::empreinte_fichier(grand);
    const auto issue = envoyer(grand, fichier);
    ASSERT_TRUE(issue) << issue.error();
    EXPECT_EQ(*issue, (json{{"octets", 67'108'864}}));
    ASSERT_EQ(site.simples.size(), 1U);
    EXPECT_EQ(site.simples[0].size(), 67'108'864U);
}

using soutien::dater;
using soutien::Ecrivain;

TEST(AttendreFinEcriture, SelonLAgeEtLesEcrivains) {
    // The manual clock starts from the real time so that file dates and the simulated wall clock
    // can be compared.
    const auto depart = std::chrono::system_clock::now();
    socle::horloge::Manuelle manuelle(depart);
    soutien::DossierTemporaire tmp;
    socle::Runtime runtime(essais_service::options_runtime());
    auto attendre = [&](const std::filesystem::path& f) {
        return essais_service::demarrer(runtime, depot::attendre_fin_ecriture(f));
    };

    const auto vieux = tmp.ecrire("vieux", "x");
    // Ten minutes is well past the 5 s threshold, so the answer comes without the clock being
    // moved.
    dater(vieux, depart - 10min);
    EXPECT_TRUE(attendre(vieux).get());
    EXPECT_FALSE(attendre(tmp / "absent").get());

    // Written 2 s ago: waits in steps of 0.5 s until it is 5 s old, then tries the opening.
    const auto recent = tmp.ecrire("recent", "x");
    dater(recent, depart - 2s);
    auto r = attendre(recent);
    const auto debut = socle::horloge::maintenant();
    // From 2 s old to 5 s old leaves 3 s, which is six steps of 0.5 s.
    EXPECT_EQ(essais_service::conduire(
                  manuelle, [&] { return essais_service::pret(r); }, 500ms),
              6);
    EXPECT_TRUE(r.get());
    EXPECT_EQ(socle::horloge::maintenant() - debut, 3s);

    // Held open for writing by another process and written every minute: false after 1,800 s.
    const auto tenu = tmp.ecrire("tenu", "x");
    Ecrivain ecrivain(tenu);
    // The writer is another process and takes time to open the file. Until the probe sees it, the
    // file would look finished and the wait could end with true.
    ASSERT_TRUE(essais_service::attendre_que([&] { return plateforme::ouvert_en_ecriture(tenu); }))
        << "the read-lease probe cannot see the writer here";
    // At 10 s the file is past the 5 s age rule, so the open writer is what keeps the wait going.
    dater(tenu, socle::horloge::mur() - 10s);
    r = attendre(tenu);
    const auto debut_tenu = socle::horloge::maintenant();
    // Before each 60 s step the file is dated 10 s earlier than the time the step leads to, so it
    // looks freshly written yet old enough for the writer to be probed.
    essais_service::conduire(
        manuelle, [&] { return essais_service::pret(r); }, 60s, 1,
        [&](int) { dater(tenu, socle::horloge::mur() + 60s - 10s); });
    EXPECT_FALSE(r.get());
    // The clock lands on multiples of 60 s: 30 steps give 1,800 s, which is not past the limit, so
    // the wait ends at the 31st, at 1,860 s.
    EXPECT_GT(socle::horloge::maintenant() - debut_tenu, 1800s);
    EXPECT_LE(socle::horloge::maintenant() - debut_tenu, 1860s);
}

} // namespace
} // namespace velk
