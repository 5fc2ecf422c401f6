/*
 * Checks the upload-state lines from their stored text to the calls that report them. The first
 * tests cover pure functions: writing and reading a line, turning it into the record that is sent,
 * and merging lines from several sources. The Passes tests then run whole passes against a local
 * server: a pass gathers lines from the file, the producers and the Reserve of the pass before,
 * sends them by activity, and rewrites the file with what is still owed. PASSE() and LIGNES() are
 * shared by the whole process, so the fixture empties them around each test, and time moves only
 * by hand.
 */
#include "envois/etat_montee.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "miroir/recompte.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::etat_montee {

// Failures show the stored form rather than the bytes of the record.
void PrintTo(const Ligne& l, std::ostream* os) {
    *os << texte_ligne(l);
}

namespace {

using essais_service::AppliService;
using nlohmann::json;
using namespace std::chrono_literals;

// The default project matters: a line without one is neither sent nor kept, so tests that expect a
// call need it.
Ligne une_ligne(std::string org, std::string dossier,
                std::optional<std::string> projet = std::string("p-1")) {
    Ligne l = ligne_en_attente(std::move(dossier), std::move(projet));
    l.org = std::move(org);
    return l;
}

std::vector<Ligne> lignes(std::string_view org, std::size_t nombre) {
    std::vector<Ligne> v;
    for (std::size_t i = 0; i < nombre; ++i) {
        v.push_back(une_ligne(std::string(org), fmt::format("/musique/{:04}", i)));
    }
    return v;
}

// Resets the state that outlives a test. The inner block releases the lock of PASSE() before the
// one of LIGNES() is taken, so the two are not held together.
void vider_les_producteurs() {
    {
        auto& passe = PASSE();
        std::lock_guard verrou(passe.verrou);
        passe.org.reset();
        passe.lignes.clear();
        passe.changees.clear();
    }
    std::lock_guard verrou(LIGNES().verrou);
    LIGNES().lignes.clear();
}

// --- Lines and their forms ---

TEST(LignesDeMontee, FormeEnregistreeOctetParOctet) {
    // The expected text fixes the key order, the unescaped UTF-8 and the final newline, as well as
    // the values. An absent project or reason is written as null, not left out.
    Ligne pleine{"o", "p", "/m/É", 3, 40, 5, 50, 1, "en_pause", "place_mac", 1'700'000'000};
    EXPECT_EQ(texte_ligne(pleine),
              R"({"org":"o","projet":"p","dossier":"/m/É","fichiers":3,"octets":40,"montes":5,)"
              R"("octets_montes":50,"echecs":1,"etat":"en_pause","motif":"place_mac",)"
              R"("quand":1700000000})"
              "\n");
    EXPECT_EQ(texte_ligne(ligne_en_attente("d", std::nullopt)),
              R"({"org":"","projet":null,"dossier":"d","fichiers":0,"octets":0,"montes":0,)"
              R"("octets_montes":0,"echecs":0,"etat":"en_attente","motif":null,"quand":0})"
              "\n");

    for (const auto& l : {pleine, ligne_en_attente("d", std::nullopt)}) {
        auto texte = texte_ligne(l);
        // texte_ligne ends with a newline, while lire_ligne takes the line without it, as
        // std::getline delivers it.
        texte.pop_back();
        EXPECT_EQ(lire_ligne(texte), l);
    }
}

TEST(LignesDeMontee, RelectureDesFormesAdmisesEtRefusees) {
    Ligne attendue{"o", "p", "d", 1, 2, 3, 4, 5, "fini", std::nullopt, 9};
    Ligne sans_org = attendue;
    sans_org.org.clear();
    Ligne sans_projet = attendue;
    sans_projet.projet.reset();
    // The part shared by the object forms. It stops before "quand" so that a case can add that key
    // or leave it out.
    const std::string reste =
        R"("dossier":"d","fichiers":1,"octets":2,"montes":3,"octets_montes":4,"echecs":5,)"
        R"("etat":"fini")";
    struct Cas {
        std::string texte;
        std::optional<Ligne> lue;
    };
    // Two forms are read: an array of exactly eleven values in field order, and an object. In an
    // object, unknown keys are ignored, a missing "org" becomes empty, and a missing "projet" or
    // "motif" means none.
    const std::vector<Cas> cas = {
        {R"(["o","p","d",1,2,3,4,5,"fini",null,9])", attendue},
        {R"({"org":"o","projet":"p",)" + reste + R"(,"quand":9,"autre":[1]})", attendue},
        {R"({"projet":"p",)" + reste + R"(,"motif":null,"quand":9})", sans_org},
        {R"({"org":"o",)" + reste + R"(,"quand":9})", sans_projet},
        {R"({"org":"o","projet":null,)" + reste + R"(,"quand":9})", sans_projet},
        // Refused: no "quand", a repeated key, an array short of a value, broken JSON, a null
        // "org", a count that is text, negative or a fraction, an array that is too long.
        {R"({"org":"o","projet":"p",)" + reste + "}", std::nullopt},
        {R"({"org":"o","org":"o","projet":"p",)" + reste + R"(,"quand":9})", std::nullopt},
        {R"(["o","p","d",1,2,3,4,5,"fini",null])", std::nullopt},
        {R"({"org":"o","projet":)", std::nullopt},
        {R"({"org":null,"projet":"p",)" + reste + R"(,"quand":9})", std::nullopt},
        {R"(["o","p","d","1",2,3,4,5,"fini",null,9])", std::nullopt},
        {R"(["o","p","d",-1,2,3,4,5,"fini",null,9])", std::nullopt},
        {R"(["o","p","d",1.5,2,3,4,5,"fini",null,9])", std::nullopt},
        {R"(["o","p","d",1,2,3,4,5,"fini",null,9,0])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(lire_ligne(c.texte), c.lue) << c.texte;
    }
}

TEST(LignesDeMontee, LEnregistrementEnvoyeBorneLesMonteesEtNeDitLeMotifQuEnPause) {
    // Without a project there is nothing to attach the record to, so no record is made at all.
    EXPECT_EQ(ligne(ligne_en_attente("d", std::nullopt)), std::nullopt);

    // The uploaded counts exceed the totals on purpose: 7 files out of 3 are sent as 3, and 900
    // bytes out of 100 as 100. Below the totals, as with 1 and 40 further down, they go through
    // unchanged.
    Ligne l{"o", "p", "d", 3, 100, 7, 900, 2, "en_cours", "place_mac", 9};
    EXPECT_EQ(ligne(l), (json{{"projectId", "p"},
                              {"fichiersMac", 3},
                              {"octetsMac", 100},
                              {"fichiersMontes", 3},
                              {"octetsMontes", 100},
                              {"echecs", 2},
                              {"etat", "en_cours"},
                              {"motifPause", nullptr}}));
    l.montes = 1;
    l.octets_montes = 40;
    EXPECT_EQ((*ligne(l))["fichiersMontes"], 1);
    EXPECT_EQ((*ligne(l))["octetsMontes"], 40);

    struct Cas {
        std::string etat;
        std::optional<std::string> motif;
        json attendu;
    };
    // The reason is sent only when the state is exactly "en_pause"; the trailing space in the last
    // case is enough to suppress it.
    for (const auto& c : std::vector<Cas>{{"en_pause", "place_mac", "place_mac"},
                                          {"en_pause", std::nullopt, nullptr},
                                          {"fini", "place_mac", nullptr},
                                          {"en_pause ", "suspendu", nullptr}}) {
        l.etat = c.etat;
        l.motif = c.motif;
        EXPECT_EQ((*ligne(l))["motifPause"], c.attendu) << c.etat;
    }
}

// Two lines are the same when both activity and folder match. A new line wins over a kept one, and
// a kept one over the one in the file.
TEST(LignesDeMontee, FusionParActiviteEtDossier) {
    // Sets a different count on each copy of a line, so the result shows which source won.
    auto avec = [](Ligne l, std::uint64_t montes) {
        l.montes = montes;
        return l;
    };
    struct Cas {
        std::string nom;
        std::vector<Ligne> du_fichier, gardees, nouvelles;
        std::optional<std::string> org;
        std::vector<Ligne> attendues;
    };
    // A line without an activity takes the one passed in, and is left out if there is none. The
    // result is sorted by bytes, by activity and then by folder: "Z" (0x5A) comes before "a"
    // (0x61), and "É", whose first UTF-8 byte is 0xC3, comes last.
    const std::vector<Cas> cas = {
        {"la nouvelle remplace celle qui attendait",
         {avec(une_ligne("a", "d"), 1)},
         {avec(une_ligne("a", "d"), 2)},
         {avec(une_ligne("a", "d"), 3)},
         std::nullopt,
         {avec(une_ligne("a", "d"), 3)}},
        {"la gardée remplace celle du fichier",
         {avec(une_ligne("a", "d"), 1), une_ligne("a", "e")},
         {avec(une_ligne("a", "d"), 2)},
         {},
         std::nullopt,
         {avec(une_ligne("a", "d"), 2), une_ligne("a", "e")}},
        {"sans projet, ni envoyée ni gardée",
         {},
         {},
         {une_ligne("a", "d", std::nullopt), une_ligne("a", "e")},
         std::nullopt,
         {une_ligne("a", "e")}},
        {"sans activité, celle de la table",
         {une_ligne("", "f")},
         {},
         {une_ligne("", "d")},
         "a",
         {une_ligne("a", "d"), une_ligne("a", "f")}},
        {"sans activité ni table, laissée",
         {une_ligne("", "f")},
         {},
         {une_ligne("", "d")},
         std::nullopt,
         {}},
        {"ordre des octets",
         {},
         {},
         {une_ligne("É", "a"), une_ligne("a", "b"), une_ligne("Z", "z"), une_ligne("Z", "Éa"),
          une_ligne("Z", "Zz")},
         std::nullopt,
         {une_ligne("Z", "Zz"), une_ligne("Z", "z"), une_ligne("Z", "Éa"), une_ligne("a", "b"),
          une_ligne("É", "a")}},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(fusionner(c.du_fichier, c.gardees, c.nouvelles, c.org), c.attendues) << c.nom;
    }
}

// --- Passes against the hosted database ---

// The hosted database on abc.localhost, a signed-in user, the key known; every call to
// "noter_montee" recorded with the hand-moved instant it arrived at.
struct Passes : ::testing::Test {
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    // Must stay after base, since options() reads the port of the running server.
    AppliService essai{options()};
    socle::horloge::Manuelle manuelle;
    std::mutex verrou_instants;
    std::vector<socle::horloge::Instant> instants;
    // Read after manuelle has been built, so secondes() counts from the starting point of the
    // hand-moved clock.
    socle::horloge::Instant debut = socle::horloge::maintenant();

    static constexpr const char* RPC = "/rest/v1/rpc/noter_montee";

    soutien::OptionsAppliEssai options() {
        auto o = essais_service::options_site();
        o.reglages.domaine_base = fmt::format("localhost:{}", base.port());
        return o;
    }
    void SetUp() override {
        // Lines left in the process-wide producers by an earlier test would otherwise join the
        // first pass.
        vider_les_producteurs();
        essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        essai.connecter(3'000);
        repondre({});
    }
    void TearDown() override {
        // The read hook is global and one test gives it a lambda that captures the fixture, so it
        // has to be removed before the fixture is destroyed, even when that test stops early.
        disque::refuser_lecture_pour_essai({});
        vider_les_producteurs();
    }

    // The status of each call from now on, in turn; 200 once the list runs out.
    void repondre(std::vector<int> statuts) {
        // The counter is shared because the handler outlives this function and may be copied. Each
        // call to repondre starts a new count: with {200, 503} the first call gets 200, the second
        // 503, and the third 200 again.
        auto appel = std::make_shared<std::size_t>(0);
        base.route("POST", RPC, [this, statuts, appel](const auto&, httplib::Response& r) {
            // The handler runs on the server's side while the test reads the instants, so both
            // take this lock.
            std::lock_guard v(verrou_instants);
            instants.push_back(socle::horloge::maintenant());
            const auto rang = (*appel)++;
            r.status = rang < statuts.size() ? statuts[rang] : 200;
            r.set_content(r.status == 200 ? "" : R"({"message":"refus"})", "application/json");
        });
    }
    // Seconds after the start of the test at which each call arrived.
    std::vector<long> secondes() {
        std::lock_guard v(verrou_instants);
        std::vector<long> s;
        for (const auto i : instants) {
            s.push_back(static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(i - debut).count()));
        }
        return s;
    }
    std::vector<json> appels() const {
        std::vector<json> a;
        for (const auto& q : base.requetes()) {
            // Requests to other paths are left out. The list keeps growing over the whole test, so
            // a test with several passes has to compare with an earlier size.
            if (q.chemin == RPC) {
                a.push_back(json::parse(q.corps));
            }
        }
        return a;
    }

    std::filesystem::path fichier() const { return essai.donnees() / FICHIER; }
    std::string contenu() const { return soutien::DossierTemporaire::lire(fichier()); }
    void remplir(const std::vector<Ligne>& l) {
        std::string t;
        for (const auto& x : l) {
            t += texte_ligne(x);
        }
        essai.dossier.ecrire(FICHIER, t);
    }
    std::vector<std::string> dossiers_du_fichier() const {
        std::vector<std::string> d;
        for (const auto& l : lignes_du_fichier()) {
            d.push_back(l.dossier);
        }
        return d;
    }
    std::vector<Ligne> lignes_du_fichier() const {
        std::vector<Ligne> v;
        std::istringstream flux(contenu());
        for (std::string l; std::getline(flux, l);) {
            // value() throws on a line that does not read, so a badly written file fails the test
            // instead of being skipped over.
            v.push_back(lire_ligne(l).value());
        }
        return v;
    }

    // One pass, its waits moved by hand one second at a time.
    Reserve une_passe(Reserve reserve = {}) {
        // Each pass gets its own runtime. What must survive from one pass to the next travels in
        // the Reserve, which is moved in here and handed back at the end.
        socle::Runtime runtime{essais_service::options_runtime()};
        auto fin = essais_service::demarrer(runtime, passe(essai.appli, std::move(reserve)));
        EXPECT_GE(essais_service::conduire(
                      manuelle, [&] { return essais_service::pret(fin); }, 1s),
                  0);
        return fin.get();
    }
};

TEST_F(Passes, LesAppelsPortentDeuxCentsLignesDUneActiviteCinqSecondesApart) {
    // 450 lines of one activity make calls of 200, 200 and 50. The wait falls between calls, not
    // before the first, hence 0, 5 and 10 seconds.
    ajouter_lignes(lignes("org-a", 450));
    une_passe();
    const auto a = appels();
    ASSERT_EQ(a.size(), 3U);
    EXPECT_EQ(secondes(), (std::vector<long>{0, 5, 10}));
    std::vector<std::size_t> tailles;
    for (const auto& x : a) {
        EXPECT_EQ(x["p_org"], "org-a");
        tailles.push_back(x["p_lignes"].size());
    }
    EXPECT_EQ(tailles, (std::vector<std::size_t>{200, 200, 50}));
    // The second call starts at index 200, which shows that no line is lost or repeated at the
    // boundary.
    EXPECT_EQ(a[1]["p_lignes"][0], *ligne(une_ligne("org-a", "/musique/0200")));
    EXPECT_TRUE(std::filesystem::exists(fichier()));
    // Once everything is accepted the file is left in place but empty.
    EXPECT_EQ(contenu(), "");
    EXPECT_TRUE(LIGNES().lignes.empty());
}

TEST_F(Passes, LeMiroirEtLesAutresProducteursDonnentUnAppelParActivite) {
    {
        auto& passe = PASSE();
        std::lock_guard verrou(passe.verrou);
        passe.org = "org-m";
        // These lines carry no activity of their own and take the one of PASSE(), "org-m".
        for (auto& l : lignes("", 12)) {
            // The key is inserted before the line is moved from, since the move may leave its
            // folder empty.
            passe.changees.insert(l.dossier);
            passe.lignes.emplace(l.dossier, std::move(l));
        }
        // Two keys unchanged since the last report, one changed key without a line.
        passe.changees.erase("/musique/0010");
        passe.changees.erase("/musique/0011");
        passe.changees.insert("/ailleurs");
    }
    ajouter_lignes(lignes("org-b", 10));
    une_passe();
    const auto a = appels();
    ASSERT_EQ(a.size(), 2U);
    EXPECT_EQ(secondes(), (std::vector<long>{0, 5}));
    // The calls follow the byte order of the activities, whichever producer the lines came from.
    EXPECT_EQ(a[0]["p_org"], "org-b");
    EXPECT_EQ(a[0]["p_lignes"].size(), 10U);
    EXPECT_EQ(a[1]["p_org"], "org-m");
    EXPECT_EQ(a[1]["p_lignes"].size(), 10U);
    std::lock_guard verrou(PASSE().verrou);
    // The changed keys are used up, including the one without a line, while the 12 lines stay for
    // later passes.
    EXPECT_TRUE(PASSE().changees.empty());
    EXPECT_EQ(PASSE().lignes.size(), 12U);
}

TEST_F(Passes, SansLigneNulAppelEtUnFichierVide) {
    // A waiting line without a project is not kept either.
    remplir({une_ligne("a", "d", std::nullopt)});
    une_passe();
    EXPECT_TRUE(appels().empty());
    EXPECT_TRUE(std::filesystem::exists(fichier()));
    EXPECT_EQ(contenu(), "");
}

TEST_F(Passes, UnRefus4xxAbandonneSesLignesEtLaPasseContinue) {
    // The 404 meets the three lines of "org-a", which are dropped and noted in the journal. The
    // pass still goes on to "org-b", and nothing is left in the file.
    repondre({404});
    ajouter_lignes(lignes("org-a", 3));
    ajouter_lignes(lignes("org-b", 2));
    une_passe();
    EXPECT_EQ(appels().size(), 2U);
    EXPECT_EQ(contenu(), "");
    EXPECT_NE(essai.journal().find("état de montée : 3 ligne(s) abandonnée(s) (noter_montee "
                                   "refusé (404 Not Found) : {\"message\":\"refus\"})"),
              std::string::npos)
        << essai.journal();
}

TEST_F(Passes, UnEchecQuiNEstPasUnRefusGardeTouteLaSuite) {
    struct Cas {
        std::string nom;
        std::function<void()> preparer;
        std::size_t appels;
    };
    // The HTTP client may send a request again once on a connection cut before any reply.
    const std::vector<Cas> cas = {
        {"401", [this] { repondre({401}); }, 1},
        {"503", [this] { repondre({503}); }, 1},
        {"coupé", [this] { base.couper("POST", RPC); }, 2},
        {"sans session", [this] { essai.deconnecter(); }, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // The requests of the earlier cases are still recorded, so only those beyond this count
        // belong to the case.
        const auto avant = appels().size();
        const auto journal = essai.journal();
        c.preparer();
        remplir({une_ligne("org-a", "/vieux")});
        // With "/vieux" from the file, "org-a" has 202 lines and "org-b" one. A complete pass
        // would take three calls, so stopping after the first can be seen.
        ajouter_lignes(lignes("org-a", 201));
        ajouter_lignes(lignes("org-b", 1));
        une_passe();
        const auto a = appels();
        // For the cut connection one or two attempts are accepted. In the other cases both bounds
        // meet, at one call, or at none without a session.
        ASSERT_LE(a.size() - avant, c.appels);
        ASSERT_GE(a.size() - avant, std::min<std::size_t>(c.appels, 1));
        for (auto i = avant; i < a.size(); ++i) {
            EXPECT_EQ(a[i], a[avant]); // only the first call of the pass
        }
        // 1 line from the file, 201 and 1 from the producer: nothing is lost. The file is
        // rewritten in sorted order, so "/musique/0000" comes ahead of "/vieux".
        EXPECT_EQ(lignes_du_fichier().size(), 203U);
        EXPECT_EQ(lignes_du_fichier().front().dossier, "/musique/0000");
        // These failures add nothing to the journal, unlike lines that are dropped.
        EXPECT_EQ(essai.journal(), journal);
    }
}

TEST_F(Passes, UnFichierAbimeEstGardeAvantDEtreRemplace) {
    // A broken line among sound ones is dropped; the file is not kept aside for it.
    essai.dossier.ecrire(FICHIER, texte_ligne(une_ligne("a", "d")) + "{\"org\":\n");
    // The 500 keeps the sound line owed, so it is written back and can be compared.
    repondre({500});
    une_passe();
    EXPECT_EQ(lignes_du_fichier(), (std::vector<Ligne>{une_ligne("a", "d")}));
    EXPECT_FALSE(std::filesystem::exists(essai.donnees() / "montee-a-envoyer.jsonl.illisible"));

    // Nothing in it reads: it is kept, then replaced by the lines of the pass.
    const std::string abime = "\x01\x02 pas une ligne\n{]\n";
    essai.dossier.ecrire(FICHIER, abime);
    repondre({500});
    ajouter_lignes({une_ligne("a", "e")});
    une_passe();
    EXPECT_EQ(
        soutien::DossierTemporaire::lire(essai.donnees() / "montee-a-envoyer.jsonl.illisible"),
        abime);
    EXPECT_EQ(dossiers_du_fichier(), (std::vector<std::string>{"e"}));

    // A file that cannot be read at all, nor kept, is left alone; the lines wait in the task.
    disque::refuser_lecture_pour_essai([this](const std::filesystem::path& p) {
        return p == fichier() ? std::optional(std::make_error_code(std::errc::io_error))
                              : std::nullopt;
    });
    ajouter_lignes({une_ligne("a", "f")});
    // One 500 for each of the next two passes. The pass after them finds the list used up and gets
    // 200.
    repondre({500, 500});
    auto reserve = une_passe();
    EXPECT_TRUE(reserve.illisible_laisse);
    const auto journal = essai.journal();
    // The Reserve of the first pass goes into the second, and the journal does not grow again.
    reserve = une_passe(std::move(reserve));
    EXPECT_EQ(essai.journal(), journal); // said once
    disque::refuser_lecture_pour_essai({});
    EXPECT_EQ(dossiers_du_fichier(), (std::vector<std::string>{"e"}));
    // After two failed passes the line "f" is held once, not once per pass.
    EXPECT_EQ(reserve.gardees.size(), 1U);

    // Once it reads again, the lines kept in the task go with its own.
    une_passe(std::move(reserve));
    EXPECT_EQ(contenu(), "");
    // The two lines are "e", still in the file, and "f", carried by the Reserve. They share an
    // activity and so go in one call.
    EXPECT_EQ(appels().back()["p_lignes"].size(), 2U);
}

TEST_F(Passes, UneReecritureRateeGardeLesLignesPourLaPasseSuivante) {
    // The temporary file of the write cannot be made: a folder stands in its place.
    const auto bouchon = essai.donnees() / "montee-a-envoyer.jsonl.ecriture";
    // A directory under the name of the temporary file makes the rewrite fail while the real file
    // stays readable.
    std::filesystem::create_directories(bouchon);
    const auto ancienne = une_ligne("org-a", "/accepte");
    remplir({ancienne});
    ajouter_lignes({une_ligne("org-b", "/refuse")});
    // "org-a" sorts first and is accepted, then "org-b" gets the 503. Only the second is still
    // owed, although the file that could not be rewritten still lists the first.
    repondre({200, 503});
    auto reserve = une_passe();
    ASSERT_EQ(appels().size(), 2U);
    EXPECT_EQ(lignes_du_fichier(), (std::vector<Ligne>{ancienne})); // unchanged
    ASSERT_EQ(reserve.gardees.size(), 1U);

    // The line taken from the producer goes now; the one the service took does not go again.
    std::filesystem::remove(bouchon);
    une_passe(std::move(reserve));
    const auto a = appels();
    ASSERT_EQ(a.size(), 3U);
    EXPECT_EQ(a[2]["p_org"], "org-b");
    EXPECT_EQ(a[2]["p_lignes"][0], *ligne(une_ligne("org-b", "/refuse")));
    EXPECT_EQ(contenu(), "");
}

TEST_F(Passes, LaTachePasseTrenteSecondesApresLaFinDeLaPassePrecedente) {
    // Being local to the test body, the runtime is destroyed before the fixture members that the
    // task refers to.
    socle::Runtime runtime{essais_service::options_runtime()};
    // 21 activities: 21 calls, 100 s of waits between them.
    for (int i = 0; i < 21; ++i) {
        ajouter_lignes({une_ligne(fmt::format("org-{:02}", i), "/d")});
    }
    runtime.lancer(tache(essai.appli, miroir::recompter_dossiers));
    std::function<void(int)> ajouter = [](int pas) {
        // Second 135 lies after the end of the first pass at 130 and before the next pass, so this
        // line can only go out with the second one.
        if (pas == 135) {
            ajouter_lignes({une_ligne("org-z", "/d")});
        }
    };
    EXPECT_GE(essais_service::conduire(
                  manuelle, [this] { return appels().size() == 22; }, 1s, 1, ajouter),
              0);
    const auto s = secondes();
    ASSERT_EQ(s.size(), 22U);
    // The task waits 30 seconds before its first pass. Its 21 calls are 5 seconds apart, so the
    // last comes at 30 + 20 × 5 = 130. The next pass comes 30 seconds after that end, at 160;
    // counting from the start of the pass would have given 60.
    EXPECT_EQ(s.front(), 30);
    EXPECT_EQ(s[20], 130);
    EXPECT_EQ(s[21], 160);
}

} // namespace
} // namespace velk::etat_montee
