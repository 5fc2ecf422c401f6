/*
 * Checks the lock that tells the service which workstation has a project open. Single takes run
 * against a fake HTTPS server, and their result, journal line and local records are compared with
 * the scripted reply. The background task runs under hand-moved time in rounds of 30 s, where it
 * takes, renews and gives back locks according to the set that Live is said to have open. Held and
 * taken-over projects are recorded for the whole process, so each fixture clears them at its end.
 */
#include "ouvrir/verrou.hpp"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/preparer.hpp"
#include "envois/envois_file.hpp"
#include "etat/registre.hpp"
#include "ouvrir/ouvrir.hpp"
#include "service/outils_service.hpp"
#include "socle/runtime.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::verrou {
namespace {

using essais_service::AppliService;
using nlohmann::json;
using namespace std::chrono_literals;

// P is the project that the registry ties to a folder in the task tests; Q has no folder there.
const std::string P = "3f1c9a2e-5b7d-4e8f-9a0b-1c2d3e4f5a6b";
const std::string Q = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

// The service's lock route on the fake HTTPS server: each method answers from its script,
// every request is recorded. The user is signed in with a token that outlives every test.
struct Service {
    // Declared before the application, whose options need the port of the server already
    // listening.
    soutien::ServeurEssai serveur{
        soutien::AutoriteEssai::principale().emettre({"localhost"}, {"127.0.0.1"})};
    std::mutex verrou;
    std::map<std::string, std::function<void(httplib::Response&)>> reponses;
    AppliService essai{[this] {
        return essais_service::options_site(fmt::format("https://localhost:{}", serveur.port()));
    }()};

    // By default each method succeeds. The routes are set once and look up the script when a
    // request comes, so a test can change a reply while the task runs.
    Service() {
        repondre("POST", 200, R"({"pris":true})");
        repondre("PUT", 200, R"({"pris":true})");
        repondre("DELETE", 204, "");
        for (const auto* methode : {"POST", "PUT", "DELETE"}) {
            serveur.route(methode, "/api/lock/.*",
                          [this, methode](const soutien::RequeteRecue&, httplib::Response& r) {
                              std::lock_guard v(verrou);
                              reponses.at(methode)(r);
                          });
        }
        connecter();
    }
    // These records outlive the fixture, and a project left in them would change the next test.
    ~Service() {
        for (const auto& p : {P, Q}) {
            noter_tenu(p, false);
            noter_repris_ailleurs(p, false);
        }
    }
    void connecter() {
        essai.coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token",
            essais_service::valeur_session(essais_service::jeton_pour(1'000'000)), "localhost"));
    }
    // The reply keeps its own copies of the status and body. It is swapped under the mutex because
    // the server reads it from its own thread.
    void repondre(const std::string& methode, int statut, std::string corps) {
        std::lock_guard v(verrou);
        reponses[methode] = [statut, corps](httplib::Response& r) {
            r.status = statut;
            if (!corps.empty()) {
                r.set_content(corps, "application/json");
            }
        };
    }
    std::vector<soutien::RequeteRecue> requetes(const std::string& methode) const {
        std::vector<soutien::RequeteRecue> r;
        for (auto& q : serveur.requetes()) {
            if (q.methode == methode) {
                r.push_back(q);
            }
        }
        return r;
    }
    // Runs the coroutine to its end and returns its outcome, always with the same software name.
    IssueVerrou prendre(const std::string& projet) {
        return soutien::executer(verrou::prendre(essai.appli, projet, "Ableton Live"));
    }
};

const std::string DEPUIS = "2024-05-06T07:08:00Z";
// A JSON fragment without braces, so that a case can put "pris" before it. It is built from
// DEPUIS, which must stay defined above it.
const std::string STUDIO_B = R"("par":"Studio B","logiciel":"Cubase","depuis":")" + DEPUIS + "\"";

// A 200 counts as taken unless "pris" is the boolean false: an empty body or a text value still
// takes. A 409 means open elsewhere, with default words for fields that are missing or of the
// wrong type. With a 500 the body is ignored, even when it says taken.
TEST(Prendre, LesReponsesDuServiceEtLeursLignes) {
    const Ailleurs studio_b{"Studio B", "Cubase", DEPUIS};
    const Ailleurs inconnu{"quelqu'un", "son logiciel", ""};
    const std::string texte_studio_b =
        "verrou : " + P + " " + texte_ouvert_par("Studio B", "Cubase", DEPUIS);
    const struct {
        int statut;
        std::string corps;
        IssueVerrou issue;
        std::string ligne;
    } cas[] = {
        {200, R"({"pris":true})", Pris{}, "verrou : pris pour " + P},
        {200, "", Pris{}, "verrou : pris pour " + P},
        {200, R"({"pris":"non"})", Pris{}, "verrou : pris pour " + P},
        {200, "{\"pris\":false," + STUDIO_B + "}", studio_b, texte_studio_b},
        {409, "{" + STUDIO_B + "}", studio_b, texte_studio_b},
        {409, "", inconnu, "verrou : " + P + " Ouvert par quelqu'un dans son logiciel"},
        {409, R"({"par":3,"logiciel":null})", inconnu,
         "verrou : " + P + " Ouvert par quelqu'un dans son logiciel"},
        {500, R"({"pris":true})", Indisponible{"réponse 500"},
         "verrou : indisponible pour " + P + " (réponse 500), rien n'est bloqué"},
    };
    for (const auto& c : cas) {
        Service s;
        // Marked as taken over beforehand, so that the checks below can tell a take, which clears
        // the mark, from the other outcomes, which leave it.
        noter_repris_ailleurs(P, true);
        s.repondre("POST", c.statut, c.corps);
        EXPECT_EQ(s.prendre(P), c.issue) << c.statut << " " << c.corps;
        EXPECT_NE(s.essai.journal().find(c.ligne), std::string::npos) << s.essai.journal();
        // Only a take records anything; the rest is the caller's.
        const bool pris = std::holds_alternative<Pris>(c.issue);
        EXPECT_EQ(tenu(P), pris) << c.corps;
        EXPECT_EQ(repris_ailleurs(P), !pris) << c.corps;

        const auto envoyees = s.requetes("POST");
        ASSERT_EQ(envoyees.size(), 1U);
        EXPECT_EQ(envoyees[0].chemin, "/api/lock/" + P);
        EXPECT_TRUE(envoyees[0].entete("Authorization").starts_with("Bearer ey"));
        // The whole body is compared, so a field added to the request makes this fail.
        EXPECT_EQ(json::parse(envoyees[0].corps),
                  (json{{"appareil", nom_du_poste()}, {"logiciel", "Ableton Live"}}));
    }
}

TEST(Prendre, SansServiceNiSessionNiIdentifiantRienNEstBloque) {
    const auto ligne = [](const std::string& projet, const std::string& raison) {
        return fmt::format("verrou : indisponible pour {} ({}), rien n'est bloqué", projet, raison);
    };
    {
        Service s;
        s.serveur.couper("POST", "/api/lock/.*");
        const auto issue = s.prendre(P);
        ASSERT_TRUE(std::holds_alternative<Indisponible>(issue));
        // The words of a connection failure are not fixed, so the journal line is checked against
        // the message that the outcome carries.
        const auto& message = std::get<Indisponible>(issue).message;
        EXPECT_FALSE(message.empty());
        EXPECT_NE(s.essai.journal().find(ligne(P, message)), std::string::npos)
            << s.essai.journal();
        EXPECT_FALSE(tenu(P));
    }
    {
        Service s;
        // The same cookie name with an empty value puts an end to the session, and the take stops
        // before sending a request.
        s.essai.coquille.ajouter_cookie(
            essais_service::cookie("sb-abc-auth-token", "", "localhost"));
        EXPECT_EQ(s.prendre(P), IssueVerrou(Indisponible{"session"}));
        EXPECT_NE(s.essai.journal().find(ligne(P, "session")), std::string::npos);
        EXPECT_TRUE(s.serveur.requetes().empty());
    }
    // An identifier that would change the address never reaches it.
    for (const std::string& projet : {P + "/../autre", std::string("../" + P), std::string(""),
                                      std::string("3F1C9A2E-5B7D-4E8F-9A0B-1C2D3E4F5A6G")}) {
        Service s;
        // The last identifier has the right length and dashes but ends in G, which is not a
        // hexadecimal digit.
        EXPECT_EQ(s.prendre(projet), IssueVerrou(Indisponible{"identifiant invalide"})) << projet;
        EXPECT_NE(s.essai.journal().find(ligne(projet, "identifiant invalide")), std::string::npos);
        EXPECT_TRUE(s.serveur.requetes().empty());
    }
}

// The moment is brought to UTC, then shifted by the local offset in seconds: 23:30 at +01:00 is
// 22:30 UTC, and five hours less gives 17 h 30. Seconds are dropped, not rounded. A date that does
// not parse leaves out the time and keeps the rest of the sentence.
TEST(TexteOuvertPar, HeureLocaleOuRienQuandLaDateNeSeLitPas) {
    const struct {
        std::string depuis;
        std::int64_t decalage;
        std::string texte;
    } cas[] = {
        {"2024-05-06T07:08:00Z", 7'200, "Ouvert par Studio B dans Cubase depuis 09 h 08"},
        {"2024-05-06T23:30:00+01:00", -5 * 3'600, "Ouvert par Studio B dans Cubase depuis 17 h 30"},
        {"2024-05-06T00:05:59.5-02:00", 0, "Ouvert par Studio B dans Cubase depuis 02 h 05"},
        {"hier", 7'200, "Ouvert par Studio B dans Cubase"},
        {"", 0, "Ouvert par Studio B dans Cubase"},
        {"2024-05-06 07:08", 0, "Ouvert par Studio B dans Cubase"},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(texte_ouvert_par("Studio B", "Cubase", c.depuis, c.decalage), c.texte)
            << c.depuis;
    }
}

// The text before " de " or " d'" is kept, and the text after "'s ", with straight or curly
// apostrophes. One cut is made, so "Poste d’Ana de Lyon" keeps "d’Ana". A name that is absent or
// blank becomes "PC".
TEST(NomDuPoste, LaPartiePossessiveTombe) {
    const struct {
        std::optional<std::string> machine;
        std::string nom;
    } cas[] = {
        {"MacBook Pro de la régie", "MacBook Pro"},
        {"Régie's iMac", "iMac"},
        {"Régie’s iMac", "iMac"},
        {"Poste d'Ana", "Poste"},
        {"Poste d’Ana de Lyon", "Poste d’Ana"}, // " de " is tried first
        {"  studio-b\n", "studio-b"},
        {"de", "de"},
        {" de Lyon", "de Lyon"}, // trimmed before the separators are looked for
        {"Ana's ", "Ana's"},     // the blank after it went with the trimming
        {"", "PC"},
        {"  ", "PC"},
        {std::nullopt, "PC"},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(nom_du_poste(c.machine), c.nom) << c.machine.value_or("(rien)");
    }
    // The real machine's name is unknown to the test, so all it can ask is that there is one.
    EXPECT_FALSE(nom_du_poste().empty());
}

// A lock goes back when its project is not among the open ones and 300 s have passed since the
// take. Exactly 300 s is enough, another open project changes nothing, and an open one is kept
// however long it has been held.
TEST(ARendre, FermeEtPrisDepuisTroisCentsSecondes) {
    const auto t0 = socle::horloge::Instant{} + 1'000s;
    const VerrousTenus::value_type entree{P, t0};
    EXPECT_FALSE(a_rendre(entree, {}, t0 + 299s));
    EXPECT_TRUE(a_rendre(entree, {}, t0 + 300s));
    EXPECT_TRUE(a_rendre(entree, {Q}, t0 + 300s));
    EXPECT_FALSE(a_rendre(entree, {Q, P}, t0 + 3'000s));
}

// --- The task ---

TEST(SuivreVerrous, LanceParLeCrochetSurLeRuntimeDeLaCoquille) {
    const auto& etapes = main::etapes_preparation();
    const auto it =
        std::ranges::find(etapes, std::string_view("verrou::veiller"), &main::Etape::nom);
    // Must hold before the iterator is read below.
    ASSERT_NE(it, etapes.end());
    EXPECT_EQ(it->genre, main::GenreEtape::tache_coquille);
    EXPECT_TRUE(it->faire);
}

// The task on its own run time under hand-moved time, Live's answer scripted by the test, the
// registry holding P's folder.
struct Tache : Service {
    // Built after the Service part, which therefore signed in under real time; the constructor
    // signs in again for this reason.
    socle::horloge::Manuelle manuelle;
    std::mutex verrou_sonde;
    live::DocumentLive document = live::Absent{};
    std::unique_ptr<socle::Runtime> runtime;

    Tache() {
        connecter(); // a token that counts from the hand-moved wall clock
        registre::Registre r;
        // Ties a folder to P, which is how the task gets from the path of an open set to a
        // project.
        r.projets["/musique/Chanson"] = P;
        essai.dossier.ecrire("dossier.json", registre::encoder(r));
    }
    // The runtime goes first, because its task reads the scripted document through this fixture
    // and could still change the records that the Service part is about to clear.
    ~Tache() { runtime.reset(); }

    // Takes effect at the next round, when the task asks again what Live has open.
    void montrer(live::DocumentLive d) {
        std::lock_guard v(verrou_sonde);
        document = std::move(d);
    }
    void demarrer() {
        socle::Runtime::Options o;
        o.nom = "essai-verrous";
        runtime = std::make_unique<socle::Runtime>(o);
        runtime->lancer(suivre_verrous(essai.appli, [this] {
            std::lock_guard v(verrou_sonde);
            return document;
        }));
    }
    // Rounds until `secondes` after the start (a multiple of 30), each run to its end.
    void jusqu_a(int secondes) {
        // The time counts from the start, not from the last call, so a test passes growing values;
        // a value already reached does nothing.
        while (ecoule < secondes) {
            // The task must be asleep before time moves, or the step would be missed. The second
            // wait, after the move, lets the round finish so that the caller can count its
            // requests.
            ASSERT_TRUE(manuelle.attendre_dormeurs(1, 60s));
            manuelle.avancer(30s);
            ecoule += 30;
            ASSERT_TRUE(manuelle.attendre_dormeurs(1, 60s)) << "tour de " << ecoule << " s";
        }
    }
    std::size_t nombre(const std::string& methode) const { return requetes(methode).size(); }
    std::optional<std::uint64_t> ouvert_le(const std::string& projet) {
        const auto o = ouvrir::lire_ouvertures(essai.appli);
        const auto it = o.find(projet);
        return it == o.end() ? std::nullopt : std::optional(it->second);
    }
    // Initialised after the clock above, so this is the hand-moved wall time at which the test
    // begins.
    std::uint64_t depart = temps_mur();
    int ecoule = 0;
    static std::uint64_t temps_mur() {
        return static_cast<std::uint64_t>(essais_service::secondes_mur());
    }
};

TEST(SuivreVerrous, UnSetEnregistreEstPrisUneFoisEtNoteToutesLesSixCentsSecondes) {
    Tache t;
    t.montrer(live::Ouvert{"/musique/Chanson/Chanson.als"});
    t.demarrer();
    // The first round comes at 30 s, so the take and the recorded opening both date from then.
    t.jusqu_a(30);
    ASSERT_EQ(t.nombre("POST"), 1U);
    EXPECT_EQ(json::parse(t.requetes("POST")[0].corps)["logiciel"], "Ableton Live");
    EXPECT_TRUE(tenu(P));
    EXPECT_EQ(t.ouvert_le(P), t.depart + 30);

    // Renewed every 120 s; neither taken nor recorded again before 600 s have passed.
    t.jusqu_a(600);
    EXPECT_EQ(t.nombre("POST"), 1U);
    // Renewals fall at 120, 240, 360, 480 and 600 s, counted from the start of the task and not
    // from the take at 30 s.
    EXPECT_EQ(t.nombre("PUT"), 5U);
    EXPECT_EQ(t.ouvert_le(P), t.depart + 30);
    // The opening noted at 30 s is 600 s old at this round, so it is noted again.
    t.jusqu_a(630);
    EXPECT_EQ(t.ouvert_le(P), t.depart + 630);
    EXPECT_EQ(t.nombre("DELETE"), 0U);

    // A set outside every registered folder takes nothing; P, closed, goes back 300 s after
    // its take.
    t.montrer(live::Ouvert{"/ailleurs/Autre.als"});
    // P was taken at 30 s, so its 300 s are long past and it goes back at the first round that no
    // longer sees it open.
    t.jusqu_a(660);
    EXPECT_EQ(t.nombre("POST"), 1U);
    ASSERT_EQ(t.nombre("DELETE"), 1U);
    EXPECT_EQ(t.requetes("DELETE")[0].chemin, "/api/lock/" + P);
    EXPECT_FALSE(tenu(P));
    EXPECT_EQ(ouvrir::lire_ouvertures(t.essai.appli).size(), 1U);
}

TEST(SuivreVerrous, UnVerrouDuPontRevientApresTroisCentsSecondesSaufEnvoiEnCours) {
    Tache t;
    // Both are held from time 0 without a request, as neither goes through the task's own take.
    noter_tenu(P, true); // taken by the bridge at the start
    noter_tenu(Q, true);
    {
        auto& file = t.essai.appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        envois::Tache envoi;
        envoi.id = "e-1";
        envoi.projet = Q;
        // An upload still waiting in the queue keeps the lock of its project, which is what holds
        // Q back at 300 s.
        envoi.etat = envois::EtatTache::attente;
        file.taches.push_back(envoi);
    }
    t.demarrer();
    t.jusqu_a(270);
    EXPECT_EQ(t.nombre("DELETE"), 0U);
    EXPECT_EQ(t.nombre("PUT"), 4U); // both, at 120 s and 240 s
    t.jusqu_a(300);
    ASSERT_EQ(t.nombre("DELETE"), 1U);
    EXPECT_EQ(t.requetes("DELETE")[0].chemin, "/api/lock/" + P);
    EXPECT_NE(t.essai.journal().find("verrou : rendu pour " + P), std::string::npos);
    EXPECT_TRUE(tenu(Q));

    // Once the upload is over, Q goes back at the next round, whatever the reply.
    t.repondre("DELETE", 500, "");
    {
        auto& file = t.essai.appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        file.taches.front().etat = envois::EtatTache::fait;
    }
    t.jusqu_a(330);
    EXPECT_EQ(t.nombre("DELETE"), 2U);
    EXPECT_FALSE(tenu(Q));
    EXPECT_EQ(t.nombre("POST"), 0U);
}

// Unknown is not the same as absent: Live may still have the project open, so giving the lock back
// or clearing marks would be premature. Renewals go on at 120, 240 and 360 s to keep what is held.
TEST(SuivreVerrous, UnSetInconnuArretePrisesRetoursEtMenageMaisPasLesRenouvellements) {
    Tache t;
    noter_tenu(P, true);
    noter_repris_ailleurs(Q, true);
    t.montrer(live::Inconnu{});
    t.demarrer();
    t.jusqu_a(360);
    EXPECT_EQ(t.nombre("POST"), 0U);
    EXPECT_EQ(t.nombre("DELETE"), 0U);
    EXPECT_EQ(t.nombre("PUT"), 3U);
    EXPECT_TRUE(tenu(P));
    EXPECT_TRUE(repris_ailleurs(Q));

    t.montrer(live::Absent{});
    // Now that Live is known to be closed, one round catches up: P, held for more than 300 s, goes
    // back and the mark on Q is cleared.
    t.jusqu_a(390);
    EXPECT_EQ(t.nombre("DELETE"), 1U);
    EXPECT_FALSE(repris_ailleurs(Q));
}

TEST(SuivreVerrous, RenouvellementRefuseReprisAilleursSansNouvellePriseTantQueCEstOuvert) {
    Tache t;
    t.montrer(live::Ouvert{"/musique/Chanson/Chanson.als"});
    t.demarrer();
    t.jusqu_a(90);
    ASSERT_TRUE(tenu(P));
    // The next renewal is due at 120 s and meets this refusal.
    t.repondre("PUT", 409, "{" + STUDIO_B + "}");
    t.jusqu_a(120);
    EXPECT_FALSE(tenu(P));
    EXPECT_TRUE(repris_ailleurs(P));
    EXPECT_NE(t.essai.journal().find("verrou : perdu pour " + P +
                                     " (repris ailleurs) ; la suite monte en copie"),
              std::string::npos);
    // Six more rounds with the set still open: the mark stops a new take, which would contest the
    // lock with the other workstation.
    t.jusqu_a(300);
    EXPECT_EQ(t.nombre("POST"), 1U);
    EXPECT_EQ(t.nombre("PUT"), 1U); // nothing held any more

    // Closed, it leaves the taken-over projects; opened again, it is asked for again, and a
    // take refused by the service marks it taken over without asking at every round.
    t.montrer(live::Absent{});
    t.jusqu_a(330);
    EXPECT_FALSE(repris_ailleurs(P));
    t.repondre("POST", 409, "");
    // A set in a subfolder still belongs to the project registered for the folder above it.
    t.montrer(live::Ouvert{"/musique/Chanson/Sous-dossier/Chanson.als"});
    // Three rounds with the set open bring a single new request: the refused take marks P, and the
    // mark silences the next rounds.
    t.jusqu_a(420);
    EXPECT_EQ(t.nombre("POST"), 2U);
    EXPECT_TRUE(repris_ailleurs(P));
    EXPECT_FALSE(tenu(P));
}

} // namespace
} // namespace velk::verrou
