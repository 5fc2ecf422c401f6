// The report of files not uploaded, against a stand-in database: what is sent, what is not sent
// again, and what is remembered in the signatures file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "etat/registre.hpp"
#include "miroir/aides.hpp"
#include "miroir/faits.hpp"
#include "miroir/journaux.hpp"
#include "miroir/non_montes.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"
#include "soutien/textes_essai.hpp"
#include "veille/reglages.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using essais_service::AppliService;
using nlohmann::json;

// Every test file gets this fixed modification time, so a journal entry made with the same second
// matches the file on disk. With the time of writing, the entry noted for `deja.wav` below would
// not match and that file would turn up in the list.
constexpr std::time_t AUTREFOIS = 1'700'000'000;
const std::string A = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string B = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string C = "cccccccc-0000-4000-8000-000000000003";

// Each test links folders under a temporary root, runs the report, then compares what the local
// server received with what the signatures file holds. The server is declared before the
// application because its port goes into the application's options.
struct Rapport : ::testing::Test {
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    std::unique_ptr<AppliService> essai;
    soutien::DossierTemporaire local;
    std::mutex verrou;
    std::string refuse; // the project whose report the database refuses

    // The settings are forgotten before and after each test, so that the retry request one test
    // loads cannot make the next one resend lists it expects to be skipped.
    void SetUp() override {
        reglages::oublier_reglages();
        auto options = essais_service::options_site();
        options.reglages.domaine_base = fmt::format("localhost:{}", base.port());
        essai = std::make_unique<AppliService>(options);
        essai->appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        essai->connecter(3'000);
        // The handler runs on a thread of the server while the test changes `refuse` from its own,
        // hence the lock. 204 accepts a report and 500 refuses it; either way the request has been
        // received and is counted by `recus`.
        base.route("POST", "/rest/v1/rpc/signaler_non_montes",
                   [this](const soutien::RequeteRecue& r, httplib::Response& res) {
                       const std::scoped_lock garde(verrou);
                       // `refuse` starts empty and real project ids are not, so every named
                       // project is accepted at first. A body without `p_projet` reads as "" and
                       // gets the 500, which makes a malformed report show up as a failure.
                       if (json::parse(r.corps, nullptr, false).value("p_projet", "") == refuse) {
                           res.status = 500;
                           res.set_content("panne", "text/plain");
                       } else {
                           res.status = 204;
                       }
                   });
    }
    void TearDown() override { reglages::oublier_reglages(); }

    fs::path racine() const { return local.chemin() / "Racine"; }
    // Creates Racine/Clients/<nom> on disk and links it to the project in the registry. A folder
    // made without this call, such as Clients/Libre below, belongs to no project.
    fs::path lier(const std::string& nom, const std::string& projet) {
        const auto dossier = racine() / "Clients" / nom;
        fs::create_directories(dossier);
        registre::lier_dossier(essai->appli, dossier, projet);
        return dossier;
    }
    fs::path ecrire(const fs::path& relatif, const std::string& contenu) {
        const auto chemin = local.ecrire(fs::path("Racine") / relatif, contenu);
        // Access and modification times are both set after the write, because writing the content
        // would move the modification time back to now.
        const timespec temps[2] = {{AUTREFOIS, 0}, {AUTREFOIS, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
        return chemin;
    }
    // Walks the root with the projects linked at the moment of the call, so a test must link its
    // folders and write its files before it reports.
    std::vector<miroir::FichierMiroir> parcours() {
        const auto sous = miroir::projets_sous_racine(essai->appli, racine());
        return miroir::parcourir(racine(), sous.projets, sous.au_dessus).fichiers;
    }
    // Without arguments the report covers every project and a fresh walk of the root. A list of
    // projects narrows it, and a list of files replaces the walk. The coroutine has finished when
    // this returns, so `recus` can be read straight after.
    void rapporter(std::optional<std::vector<std::string>> projets = std::nullopt,
                   std::optional<std::vector<miroir::FichierMiroir>> fichiers = std::nullopt) {
        soutien::executer(miroir::rapport_non_montes(
            essai->appli, fichiers ? std::move(*fichiers) : parcours(), racine(), projets));
    }
    // The reports received since the last call, by project.
    std::map<std::string, json> recus() {
        // Two reports for one project between two calls would leave just the last in the map: its
        // size counts projects, not requests.
        std::map<std::string, json> r;
        const auto requetes = base.requetes();
        for (std::size_t i = vus; i < requetes.size(); ++i) {
            if (requetes[i].chemin == "/rest/v1/rpc/signaler_non_montes") {
                const auto corps = json::parse(requetes[i].corps);
                r[corps["p_projet"].get<std::string>()] = corps["p_fichiers"];
            }
        }
        // The cursor also passes the requests for other routes, such as the settings read, so the
        // next call starts at what arrives after this one.
        vus = requetes.size();
        return r;
    }
    fs::path fichier_signatures() const {
        return *essai->appli.dossier_donnees() / miroir::FICHIER_NON_MONTES;
    }
    // A damaged file gives a discarded JSON value here instead of an exception, so the comparison
    // that follows fails and the test goes on.
    json signatures() const {
        return json::parse(soutien::DossierTemporaire::lire(fichier_signatures()), nullptr, false);
    }
    // Counts over the whole journal of the test, not since the last report: a count that stays at
    // 1 after a second report shows that no new line was written.
    std::size_t lignes_envoyees(std::string_view nombre) const {
        return soutien::occurrences(
            essai->journal(),
            fmt::format("non montés : liste envoyée au site pour {} projet(s)", nombre));
    }
    std::size_t vus = 0;
};

// An empty list is news the first time, since no signature is remembered for the project. After
// that its signature "[]" matches and nothing is sent, until a retry request sets the comparison
// aside.
TEST_F(Rapport, ListeVideUneFoisPuisAChaqueDemandeDeReessai) {
    lier("A", A);
    rapporter();
    EXPECT_EQ(recus(), (std::map<std::string, json>{{A, json::array()}}));
    EXPECT_EQ(soutien::DossierTemporaire::lire(fichier_signatures()), (json{{A, "[]"}}.dump()));
    EXPECT_EQ(lignes_envoyees("1"), 1U);

    rapporter();
    EXPECT_TRUE(recus().empty());
    EXPECT_EQ(lignes_envoyees("1"), 1U);

    // The service asks for a retry: the same list goes at every report while it stays asked.
    base.repondre(
        "POST", "/rest/v1/rpc/bureau_reglages_projets", 200,
        json::array({json::array({{{"projet", A}, {"reessayerDemandeLe", "hier"}}})}).dump());
    // Loads the settings answered above into memory, where the report finds the retry request;
    // std::nullopt means that no error came back.
    ASSERT_EQ(soutien::executer(reglages::lire_activite(essai->appli, "org")), std::nullopt);
    rapporter();
    EXPECT_EQ(recus().size(), 1U);
    rapporter();
    EXPECT_EQ(recus().size(), 1U);
}

// Of the files written here, a.wav and b.wav alone make items: deja.wav is known to the journal of
// facts, Libre is linked to no project and Seul.wav lies outside every project.
TEST_F(Rapport, ArticlesTriesParCheminEtEssaisDuJournalDesEchecs) {
    lier("A", A);
    const auto b = ecrire("Clients/A/b.wav", "bbb");
    ecrire("Clients/A/a.wav", "aa");
    const auto deja = ecrire("Clients/A/deja.wav", "déjà");
    // The size and time given are those of the file on disk, so the fact still holds and the file
    // counts as uploaded.
    miroir::noter_fait(essai->appli, deja, fs::file_size(deja), AUTREFOIS, "f");
    ecrire("Clients/Libre/Libre.als", "set d'un projet que le registre ne relie pas");
    ecrire("Seul.wav", "hors de tout projet");
    auto fichiers = parcours();
    // The report keeps the walk's order only until it sorts; an empty file gives no item.
    std::ranges::reverse(fichiers);
    // A copy of a real entry with its path and size replaced: the report is handed a zero-byte
    // file directly, whatever the walk would have done with one.
    auto vide = fichiers.front();
    vide.chemin = racine() / "Clients/A/vide.wav";
    vide.taille = 0;
    fichiers.push_back(vide);
    rapporter(std::nullopt, fichiers);
    const auto pas_encore = "Pas encore monté, montée au prochain passage";
    // The sizes are those of the contents, 2 bytes for "aa" and 3 for "bbb", and `essais` is 0
    // because the failure journal knows neither file yet.
    EXPECT_EQ(
        recus(),
        (std::map<std::string, json>{
            {A,
             json::array(
                 {{{"chemin", "a.wav"}, {"essais", 0}, {"octets", 2}, {"raison", pas_encore}},
                  {{"chemin", "b.wav"}, {"essais", 0}, {"octets", 3}, {"raison", pas_encore}}})}}));

    // A new failure of a file still missing changes the list: it goes again.
    miroir::FichierMiroir echoue = fichiers.front();
    echoue.chemin = b;
    miroir::noter_echec(essai->appli, echoue, "Lecture impossible : Input/output error");
    rapporter();
    const auto r = recus();
    ASSERT_EQ(r.size(), 1U);
    // Index 1 is b.wav, sorted after a.wav. The noted failure turns `essais` from 0 to 1, and the
    // reason sent keeps "Lecture impossible." without the system's detail after the colon.
    EXPECT_EQ(
        r.at(A)[1],
        (json{
            {"chemin", "b.wav"}, {"essais", 1}, {"octets", 3}, {"raison", "Lecture impossible."}}));
    // The failure is still in the journal but nothing has changed since the last list, so the
    // signature matches again.
    rapporter();
    EXPECT_TRUE(recus().empty());
}

// One report covers three projects and the server refuses the middle one. A and C must still be
// sent and remembered, while B keeps its old signature so that its list is seen as changed next
// time.
TEST_F(Rapport, UnRefusSurTroisGardeLAncienneSignature) {
    for (const auto& [nom, projet] : {std::pair{"A", A}, {"B", B}, {"C", C}}) {
        lier(nom, projet);
    }
    rapporter();
    EXPECT_EQ(recus().size(), 3U);
    const auto avant = signatures();

    for (const auto* nom : {"A", "B", "C"}) {
        ecrire(fs::path("Clients") / nom / "neuf.wav", "neuf");
    }
    {
        // The lock is released at the end of this block, before the report runs. If it were held
        // during the report, the handler would wait for it while the test waits for the answer.
        const std::scoped_lock garde(verrou);
        refuse = B;
    }
    rapporter();
    // The refused request arrived too, so three reports are received, while the journal line
    // counts the two that were accepted.
    EXPECT_EQ(recus().size(), 3U);
    EXPECT_EQ(lignes_envoyees("2"), 1U);
    const auto apres = signatures();
    EXPECT_EQ(apres[B], avant[B]);
    EXPECT_NE(apres[A], avant[A]);
    EXPECT_NE(apres[C], avant[C]);

    // The refused list goes again at the next report, alone.
    {
        const std::scoped_lock garde(verrou);
        refuse.clear();
    }
    rapporter();
    const auto r = recus();
    EXPECT_EQ(r.size(), 1U);
    EXPECT_TRUE(r.contains(B));
}

// The signatures file is merged when a report covers some projects, and rebuilt from nothing when
// it is missing or unreadable.
TEST_F(Rapport, ListeDeProjetsFichierManquantOuAbime) {
    lier("A", A);
    lier("B", B);
    rapporter();
    ASSERT_EQ(recus().size(), 2U);
    const auto avant = signatures();
    ecrire("Clients/A/neuf.wav", "neuf");
    ecrire("Clients/B/neuf.wav", "neuf");

    // Only the listed project: the other is neither sent nor forgotten.
    rapporter(std::vector<std::string>{A});
    const auto r = recus();
    EXPECT_EQ(r.size(), 1U);
    EXPECT_TRUE(r.contains(A));
    EXPECT_EQ(signatures()[B], avant[B]);

    // Without the file every project goes; a damaged file is kept aside before it is replaced.
    fs::remove(fichier_signatures());
    rapporter();
    EXPECT_EQ(recus().size(), 2U);
    // An unfinished string makes the whole file invalid JSON, so no signature can be recovered and
    // both lists go again although neither has changed.
    local.ecrire(fichier_signatures(), "{\"tronqué");
    rapporter();
    EXPECT_EQ(recus().size(), 2U);
    EXPECT_EQ(
        soutien::DossierTemporaire::lire(fs::path(fichier_signatures().string() + ".illisible")),
        "{\"tronqué");
    EXPECT_EQ(signatures().size(), 2U);
}

// The key "x" belongs to no linked project, so any rewrite from the report would show up in the
// text. The file must come out byte for byte as it went in.
TEST_F(Rapport, SansSessionRienNEstEnvoyeNiEcrit) {
    lier("A", A);
    local.ecrire(fichier_signatures(), R"({"x":"y"})");
    essai->deconnecter();
    rapporter();
    EXPECT_TRUE(recus().empty());
    EXPECT_EQ(soutien::DossierTemporaire::lire(fichier_signatures()), R"({"x":"y"})");
}

} // namespace
} // namespace velk
