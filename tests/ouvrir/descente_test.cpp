// The service tree of a project and the activity lists, read from a fake hosted database that
// serves its tables page by page.

#include "ouvrir/descente.hpp"

#include <mutex>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::descente {
namespace {

using essais_service::AppliService;
using nlohmann::json;

const std::string PROJET = "11111111-2222-4333-8444-555555555555";
const std::string ORG = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Identifiers in the service's form: F1 and F2 also go through the list given to arbres_distants,
// which refuses an entry of another form.
const std::string F1 = "f0000000-0000-4000-8000-000000000001";
const std::string F2 = "f0000000-0000-4000-8000-000000000002";

// Keys in en_plus are added to the row or replace its own. Those left out exercise the defaults:
// no current_version reads as 1, and no file_versions gives size 0 and an empty hash.
json fichier(std::string id, std::string nom, json en_plus = json::object()) {
    json f = {{"id", std::move(id)}, {"name", std::move(nom)}};
    f.update(en_plus);
    return f;
}

// The database of project "abc" on abc.localhost, holding a few tables, a signed-in user.
struct Arbre : ::testing::Test {
    // Must stay declared before essai: members are built in declaration order, and the initialiser
    // of essai calls options(), which needs the port of this server.
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    AppliService essai{options()};
    // Guards tables: the route's handler takes it to read them, remplir and the activity test to
    // fill them.
    std::mutex verrou;
    std::map<std::string, json> tables; // "files" are the live rows, "noms" the disk names

    soutien::OptionsAppliEssai options() {
        auto o = essais_service::options_site();
        // With the key "abc" set in SetUp, the database's host becomes abc.localhost on this port,
        // the name the certificate above is issued for.
        o.reglages.domaine_base = fmt::format("localhost:{}", base.port());
        return o;
    }
    void SetUp() override {
        essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle-publique"};
        essai.connecter(3'000);
        // One route serves the tables by name. Of the query it looks at the offset and the disk
        // name filter; other filters are not applied, so a test stores the rows it wants returned
        // and checks the text of the query separately.
        base.route("GET", "/rest/v1/([a-z_]+)", [this](const auto& q, httplib::Response& r) {
            std::smatch m;
            std::regex_search(q.requete, m, std::regex("offset=([0-9]+)"));
            // A query without an offset starts at the first row.
            const std::size_t debut = m.empty() ? 0 : std::stoul(m[1]);
            auto table = q.captures.at(0);
            // The tree reads "files" twice, for the disk names and for the live rows. The path is
            // the same, so the filter tells which set of rows to serve.
            if (table == "files" && q.requete.find("nom_disque=not.is.null") != std::string::npos) {
                table = "noms";
            }
            std::lock_guard v(verrou);
            // A table no test has filled is created here as a JSON null, whose size is 0, so the
            // answer is an empty array and not an error.
            const auto& lignes = tables[table];
            json page = json::array();
            // The page size matches the limit=1000 of the queries. A shorter page tells the reader
            // it is the last; a full one makes it ask for the next offset.
            for (std::size_t i = debut; i < lignes.size() && i < debut + 1000; ++i) {
                page.push_back(lignes[i]);
            }
            r.set_content(page.dump(), "application/json");
        });
    }
    // Replaces the three tables together, so a case in a loop keeps no rows from the one before.
    void remplir(json dossiers, json noms, json fichiers) {
        std::lock_guard v(verrou);
        tables["file_folders"] = std::move(dossiers);
        tables["noms"] = std::move(noms);
        tables["files"] = std::move(fichiers);
    }
    dossier::AccesBase acces() {
        auto a = soutien::executer(dossier::session_et_cle(essai.appli, "L'ouverture"));
        // EXPECT and not ASSERT, which cannot be used in a function returning a value. On failure
        // the test goes on with an empty access.
        EXPECT_TRUE(a) << a.error();
        return a ? *a : dossier::AccesBase{};
    }
    // Without a list the whole project is read; with one, the file reads are narrowed to those
    // identifiers.
    Resultat<ArbreDistant> lire(std::optional<std::vector<std::string>> liste = std::nullopt) {
        return soutien::executer(arbres_distants(essai.appli, acces(), PROJET, std::move(liste)));
    }
    // Path and query in order of arrival since the server was built, the query still
    // percent-encoded.
    std::vector<std::pair<std::string, std::string>> requetes() const {
        std::vector<std::pair<std::string, std::string>> r;
        for (const auto& q : base.requetes()) {
            r.emplace_back(q.chemin, q.requete);
        }
        return r;
    }
};

TEST_F(Arbre, LesLignesDonnentLesFichiersDuSite) {
    // The folders A and B are each other's parent. Climbing from A and stopping at 65 names gives
    // A, B, A and so on; put back in root-first order, index 64 is the file's own folder, and
    // being even it is "A".
    std::vector<std::string> boucle;
    for (int i = 0; i < 65; ++i) {
        boucle.push_back(i % 2 == 0 ? "A" : "B");
    }
    struct Cas {
        const char* quoi;
        json dossiers, noms, fichiers;
        FichierDistant attendu;
    };
    // With current_version 2 the file takes size 2048 and hash "abc" from the second entry. With 3
    // no entry matches: the version stays 3, with size 0 and an empty hash.
    const json versions =
        json::array({{{"version_no", 1}, {"size_bytes", 10}},
                     {{"version_no", 2}, {"size_bytes", 2048}, {"contenu_sha256", "abc"}}});
    // The first case lists the child folder before its parent, so the path cannot depend on row
    // order. In the last, folder_id 7 gives no folder, version -2 becomes 1, and the matching
    // version's size "12" and hash 5 become 0 and empty: a bad value costs its field, not the
    // file.
    const std::vector<Cas> cas = {
        {"version courante et chemin de dossiers",
         json::array({{{"id", "d1"}, {"name", "Pistes"}, {"parent_id", "d0"}},
                      {{"id", "d0"}, {"name", "Album"}, {"parent_id", nullptr}}}),
         json::array(),
         json::array(
             {fichier(F1, "Kick.wav",
                      {{"folder_id", "d1"}, {"current_version", 2}, {"file_versions", versions}})}),
         {F1, PROJET, {"Album", "Pistes"}, "Kick.wav", "abc", 2048, 2}},
        {"une boucle s'arrête au 65e nom, le dernier étant le dossier du fichier",
         json::array({{{"id", "a"}, {"name", "A"}, {"parent_id", "b"}},
                      {{"id", "b"}, {"name", "B"}, {"parent_id", "a"}}}),
         json::array(),
         json::array({fichier(F1, "x.als", {{"folder_id", "a"}})}),
         {F1, PROJET, boucle, "x.als", "", 0, 1}},
        {"un son garde son nom du disque",
         json::array(),
         json::array({{{"id", F1}, {"nom_disque", "kick_final.wav"}}}),
         json::array({fichier(F1, "Kick.wav")}),
         {F1, PROJET, {}, "kick_final.wav", "", 0, 1}},
        {"un autre fichier garde le nom du site",
         json::array(),
         json::array({{{"id", F1}, {"nom_disque", "notes.txt"}}}),
         json::array({fichier(F1, "Notes")}),
         {F1, PROJET, {}, "Notes", "", 0, 1}},
        {"la version courante manque",
         json::array(),
         json::array(),
         json::array(
             {fichier(F1, "Basse.wav", {{"current_version", 3}, {"file_versions", versions}})}),
         {F1, PROJET, {}, "Basse.wav", "", 0, 3}},
        {"des valeurs d'un autre type prennent leur défaut",
         json::array({{{"id", 7}, {"name", "X"}}}),
         json::array({{{"id", F1}, {"nom_disque", 3}}}),
         json::array({fichier(
             F1, "a.wav",
             {{"folder_id", 7},
              {"current_version", -2},
              {"file_versions",
               json::array({{{"version_no", 1}, {"size_bytes", "12"}, {"contenu_sha256", 5}}})}})}),
         {F1, PROJET, {}, "a.wav", "", 0, 1}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.quoi);
        // A row without a text "id" or "name" is left out.
        auto fichiers = c.fichiers;
        fichiers.push_back({{"id", 9}, {"name", "perdu"}});
        fichiers.push_back({{"id", F2}});
        remplir(c.dossiers, c.noms, fichiers);
        const auto arbre = lire();
        ASSERT_TRUE(arbre) << arbre.error();
        // Comparing with a list of one also proves that the two incomplete rows were dropped.
        EXPECT_EQ(*arbre, ArbreDistant{c.attendu});
    }
}

TEST_F(Arbre, MilleFichiersLisentUneSecondePageEtUneListeGardeTousLesDossiers) {
    json fichiers = json::array();
    // Exactly one full page: the reader cannot know it was the last, so it asks for offset 1000
    // and gets an empty page.
    for (int i = 0; i < 1000; ++i) {
        fichiers.push_back(fichier(fmt::format("f{:04}", i), "s.wav"));
    }
    remplir(json::array(), json::array(), fichiers);
    const auto arbre = lire();
    ASSERT_TRUE(arbre) << arbre.error();
    EXPECT_EQ(arbre->size(), 1000U);
    const auto egal = "project_id=eq." + PROJET;
    const auto suite = "&order=id&limit=1000&offset=";
    // The equality fixes the order of the reads (folders, disk names, live files) and that nothing
    // else reached this server.
    EXPECT_EQ(requetes(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"/rest/v1/file_folders", "select=id%2Cparent_id%2Cname&" + egal + suite + "0"},
                  {"/rest/v1/files",
                   "select=id%2Cnom_disque&" + egal + "&nom_disque=not.is.null" + suite + "0"},
                  {"/rest/v1/files",
                   "select=id%2Cname%2Cfolder_id%2Ccurrent_version%2Cfile_versions%28version_no%2C"
                   "size_bytes%2Ccontenu_sha256%29&" +
                       egal + "&deleted_at=is.null" + suite + "0"},
                  {"/rest/v1/files",
                   "select=id%2Cname%2Cfolder_id%2Ccurrent_version%2Cfile_versions%28version_no%2C"
                   "size_bytes%2Ccontenu_sha256%29&" +
                       egal + "&deleted_at=is.null" + suite + "1000"},
              }));

    // With a list, the file reads are narrowed; the folders are read whole.
    const auto avant = base.requetes().size();
    ASSERT_TRUE(lire(std::vector<std::string>{F1, F2}));
    const auto q = requetes();
    // Four more reads, because the fake server ignores the list and still returns 1000 files,
    // hence a second page.
    ASSERT_EQ(q.size(), avant + 4);
    // A file's path needs the folders above it, which a list of files does not name.
    EXPECT_EQ(q[avant].second.find("in."), std::string::npos);
    const auto parmi = "id=in.%28" + F1 + "%2C" + F2 + "%29";
    EXPECT_NE(q[avant + 1].second.find(parmi), std::string::npos) << q[avant + 1].second;
    EXPECT_NE(q[avant + 2].second.find(parmi), std::string::npos) << q[avant + 2].second;

    // Nothing but the service's identifiers goes into the filter.
    EXPECT_EQ(lire(std::vector<std::string>{"x),name.ilike.*"}).error(),
              "identifiant refusé : « x),name.ilike.* »");
}

TEST_F(Arbre, UnEchecDeLectureFaitEchouerLArbre) {
    // The folder read still succeeds, so this shows that a later failure gives an error and not a
    // partial tree.
    base.repondre("GET", "/rest/v1/files", 503, "");
    EXPECT_EQ(lire().error(), dossier::SITE_EN_PANNE);
}

TEST_F(Arbre, LesListesDUneActivite) {
    {
        // The inner block frees the lock before the reads below; the handler takes the same mutex
        // and would otherwise wait while the test waits for its answer.
        std::lock_guard v(verrou);
        // "pf2" has no name and the third row's identifier is not text, so the map keeps "pf1"
        // alone.
        tables["project_folders"] = json::array(
            {{{"id", "pf1"}, {"name", "Albums"}}, {{"id", "pf2"}}, {{"id", 3}, {"name", "X"}}});
        // "p2" names a folder missing from the map and stays, without a folder name; "p3" has no
        // text title and is left out.
        tables["projects"] = json::array({{{"id", "p1"}, {"title", "Brume"}, {"folder_id", "pf1"}},
                                          {{"id", "p2"}, {"title", "Nuit"}, {"folder_id", "pf9"}},
                                          {{"id", "p3"}, {"title", nullptr}}});
    }
    const auto a = acces();
    const auto dossiers = soutien::executer(lire_dossiers_projets(essai.appli, a));
    ASSERT_TRUE(dossiers) << dossiers.error();
    EXPECT_EQ(*dossiers, (std::unordered_map<std::string, std::string>{{"pf1", "Albums"}}));
    const auto projets = soutien::executer(lire_projets_activite(essai.appli, a, ORG, *dossiers));
    ASSERT_TRUE(projets) << projets.error();
    EXPECT_EQ(*projets, (std::vector<service::ProjetDuSiteRange>{{"p1", "Brume", "Albums"},
                                                                 {"p2", "Nuit", std::nullopt}}));
    const auto q = requetes();
    ASSERT_EQ(q.size(), 2U);
    // The project folders are asked for without an organisation; the projects below are filtered
    // by ORG.
    EXPECT_EQ(q[0], (std::pair<std::string, std::string>{
                        "/rest/v1/project_folders",
                        "select=id%2Cname&deleted_at=is.null&order=id&limit=1000&offset=0"}));
    EXPECT_EQ(q[1],
              (std::pair<std::string, std::string>{
                  "/rest/v1/projects", "select=id%2Ctitle%2Cfolder_id&org_id=eq." + ORG +
                                           "&deleted_at=is.null&order=id&limit=1000&offset=0"}));
}

TEST(CheminPartiel, AjouteVelkpartAuNomEntier) {
    // The suffix follows the extension instead of replacing it, so "Kick.wav" and "Kick.als" in
    // one folder would not share a partial file.
    EXPECT_EQ(chemin_partiel("/p/Kick.wav"), std::filesystem::path("/p/Kick.wav.velkpart"));
    EXPECT_EQ(chemin_partiel("/p/Notes"), std::filesystem::path("/p/Notes.velkpart"));
}

} // namespace
} // namespace velk::descente
