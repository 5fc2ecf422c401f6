// The merge of sibling projects: which registered folders are siblings, and the calls of one
// merge against a fake hosted database (slices of moves, a failing slice, folders rebuilt, an
// orphan folder, the root reused, a live file left).

#include "studio/freres.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "etat/registre.hpp"
#include "miroir/rest.hpp"
#include "service/base_signee.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "studio/studio.hpp"

namespace velk::studio {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The ids are in UUID form because trouver_freres drops a pair when either id is not. In the
// merges below A is the main project and B the duplicate, while C only serves as a second sibling
// in the search test.
const std::string A = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string B = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string C = "cccccccc-0000-4000-8000-000000000003";

TEST(Freres, LesFreresSousLaRacine) {
    soutien::DossierTemporaire t;
    // The outer folder is no project itself. Its child of the same name holds the set, which makes
    // that child the main project and the registered folders beside it its siblings.
    const auto exterieur = t / "Studio/Ana/Song Project";
    t.ecrire("Studio/Ana/Song Project/Song Project/Song.als", "s");
    t.ecrire("Studio/Ana/Song Project/Stems/basse.wav", "b");
    t.ecrire("Studio/Ana/Song Project/Voix/voix.wav", "v");
    t.ecrire("Studio/Ana/Song Project/Pareil/x.wav", "x");
    // Same layout as Song Project, but the outer folder has its own Live.als next to the inner
    // one, so its Stems folder must not be reported even though it is registered.
    t.ecrire("Studio/Ana/Live Project/Live Project/Live.als", "s");
    t.ecrire("Studio/Ana/Live Project/Live.als", "s"); // holds a set itself
    t.ecrire("Studio/Ana/Live Project/Stems/x.wav", "x");
    // "Studio" is a plain string prefix of "Studio2", so this tree would slip into a search under
    // Studio if the root were compared as text and not folder by folder.
    t.ecrire("Studio2/Bo Project/Bo Project/Bo.als", "s");
    t.ecrire("Studio2/Bo Project/Stems/x.wav", "x");

    // Each key is a folder path and each value its project id. Pareil has the same id as Song
    // Project, and a project cannot be its own duplicate, so that entry yields nothing.
    const registre::Projets projets = {
        {(exterieur / "Song Project").string(), A},
        {(exterieur / "Stems").string(), B},
        {(exterieur / "Voix").string(), C},
        {(exterieur / "Pareil").string(), A}, // the main project itself
        {(t / "Studio/Ana/Live Project/Live Project").string(), A},
        {(t / "Studio/Ana/Live Project/Stems").string(), B},
        {(t / "Studio2/Bo Project/Bo Project").string(), A},
        {(t / "Studio2/Bo Project/Stems").string(), C},
    };
    // Each expected entry gives the duplicate's id, its folder and the main project's id. The
    // vectors are compared in order, so Stems has to come before Voix.
    const auto attendus =
        std::vector<Frere>{{B, exterieur / "Stems", A}, {C, exterieur / "Voix", A}};
    EXPECT_EQ(trouver_freres(projets, (t / "Studio").string()), attendus);
    // A trailing slash on the root must change nothing, so the comparison cannot simply append a
    // separator to whatever root it is given.
    EXPECT_EQ(trouver_freres(projets, (t / "Studio/").string()), attendus);
    // "Studio" does not hold "Studio2"; an empty root holds everything.
    EXPECT_EQ(trouver_freres(projets, "").size(), 3u);
    // The three are Stems and Voix of Song Project plus Stems of Bo Project. Live Project adds
    // none, because its outer folder holds a set, and Pareil adds none either.
    EXPECT_EQ(trouver_freres(projets, "/").size(), 3u);
    EXPECT_TRUE(trouver_freres(projets, (t / "Ailleurs").string()).empty());

    // Identifiers that are not UUIDs never reach a service filter.
    const registre::Projets douteux = {{(exterieur / "Song Project").string(), A},
                                       {(exterieur / "Stems").string(), "x,id.neq.0"}};
    // Here the sibling's id is malformed, and in the next case the main project's is. Either one
    // is enough to drop the pair, since both ids end up in the requests of the merge.
    EXPECT_TRUE(trouver_freres(douteux, "").empty());
    const registre::Projets douteux2 = {{(exterieur / "Song Project").string(), "pas-un-id"},
                                        {(exterieur / "Stems").string(), B}};
    EXPECT_TRUE(trouver_freres(douteux2, "").empty());
}

// A duplicate on the fake database: its files and folders, and what the merge asked.
struct Fusion : ::testing::Test, essais_service::BaseSignee {
    // Held by each route handler while it uses the fields below. The tests read and change those
    // fields without it, but only before a merge starts or after it has returned.
    std::mutex verrou;
    std::vector<Json> fichiers; // rows of the duplicate's live files
    std::vector<Json> dossiers; // rows of its folders
    // The id that the root folder lookup answers. While it is empty the lookup returns an empty
    // list, and the merge then has to create the folder.
    std::optional<std::string> racine_existante;
    // The answer to the check made after the moves. The fake never removes moved files from
    // fichiers, so this flag alone decides whether the duplicate still seems to hold a file.
    bool fichier_vivant_ensuite = false;
    int deplacement_en_echec = 0; // the n-th move fails (from 1), 0: none
    std::vector<Json> creations;
    std::vector<Json> deplacements;
    int corbeilles = 0;

    // Two of the paths serve two different reads each. A query that starts with "select=id&" asks
    // whether something exists, and the other form lists all the rows of the duplicate.
    Fusion() {
        base.route("GET", "/rest/v1/files", [this](const soutien::RequeteRecue& q, auto& r) {
            std::lock_guard v(verrou);
            if (q.requete.starts_with("select=id&")) {
                r.set_content(fichier_vivant_ensuite ? R"([{"id":"reste"}])" : "[]",
                              "application/json");
                return;
            }
            r.set_content(Json(fichiers).dump(), "application/json");
        });
        base.route("GET", "/rest/v1/file_folders", [this](const soutien::RequeteRecue& q, auto& r) {
            std::lock_guard v(verrou);
            if (q.requete.starts_with("select=id&")) {
                // The lookup returns at most one row, holding only the id. That id then becomes
                // the target for root files and the parent of the rebuilt top folders.
                r.set_content(racine_existante ? Json::array({{{"id", *racine_existante}}}).dump()
                                               : "[]",
                              "application/json");
                return;
            }
            r.set_content(Json(dossiers).dump(), "application/json");
        });
        base.route("POST", "/rest/v1/rpc/creer_dossier_fichiers",
                   [this](const soutien::RequeteRecue& q, auto& r) {
                       std::lock_guard v(verrou);
                       auto corps = Json::parse(q.corps);
                       creations.push_back(corps);
                       // The new id is derived from the requested name, so a test can predict it:
                       // a folder "Voix" gets "neuf-Voix", which must then appear as the parent of
                       // its children.
                       r.set_content(
                           Json{{"id", "neuf-" + corps["p_nom"].get<std::string>()}}.dump(),
                           "application/json");
                   });
        base.route("POST", "/rest/v1/rpc/deplacer_fichiers",
                   [this](const soutien::RequeteRecue& q, auto& r) {
                       std::lock_guard v(verrou);
                       // The move is recorded before its outcome is chosen, so the size is the
                       // rank of this move, counted from 1. With deplacement_en_echec at 3, the
                       // third push makes the size 3 and answers 500. At 0 nothing fails, as the
                       // size is at least 1 here. A refused move stays in the list.
                       deplacements.push_back(Json::parse(q.corps));
                       if (static_cast<int>(deplacements.size()) == deplacement_en_echec) {
                           r.status = 500;
                           r.set_content("panne", "text/plain");
                           return;
                       }
                       r.status = 204;
                   });
        base.route("POST", "/rest/v1/rpc/trash_project",
                   [this](const soutien::RequeteRecue& q, auto& r) {
                       std::lock_guard v(verrou);
                       // Only the duplicate may go to the trash. A request that named the main
                       // project A would fail here.
                       EXPECT_EQ(Json::parse(q.corps), (Json{{"p_id", B}}));
                       ++corbeilles;
                       r.status = 204;
                   });
    }

    // Merges B into A with a fresh REST context taken from the fixture's application. The name is
    // that of the folder which receives the duplicate's root files inside the main project.
    Resultat<Rattachement> fusionner(const std::string& nom = "Stems") {
        auto contexte = soutien::executer(miroir::contexte_rest(essai.appli));
        EXPECT_TRUE(contexte) << contexte.error();
        return soutien::executer(rattacher_frere(*contexte, B, A, nom));
    }
    // Gives the number of files in each move, in the order received and with refused moves
    // included, so a test can check how the files were sliced.
    std::vector<std::size_t> tailles_deplacees() {
        std::vector<std::size_t> t;
        for (const auto& d : deplacements) {
            t.push_back(d["p_files"].size());
        }
        return t;
    }
};

TEST_F(Fusion, DeuxCentCinquanteFichiersEnTroisDeplacements) {
    // The ids run from f000 to f249, padded so that each has a fixed position that can be checked
    // later. A null folder_id sends every one of them to the root folder.
    for (int i = 0; i < 250; ++i) {
        fichiers.push_back({{"id", fmt::format("f{:03}", i)}, {"folder_id", nullptr}});
    }
    const auto issue = fusionner();
    ASSERT_TRUE(issue) << issue.error();
    EXPECT_EQ(issue->deplaces, 250u);
    EXPECT_TRUE(issue->a_la_corbeille);
    // A move carries at most 100 files, so 250 files make 100 + 100 + 50. The order matters in
    // this comparison: the short slice comes last.
    EXPECT_EQ(tailles_deplacees(), (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(deplacements[0]["p_projet"], A);
    EXPECT_EQ(deplacements[0]["p_dossier"], "neuf-Stems");
    // The third slice starts at file 200, so its index 49 is file 249. This shows that the last
    // file is neither lost nor sent twice.
    EXPECT_EQ(deplacements[2]["p_files"][49], "f249");
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0]["p_nom"], "Stems");
    // A null parent puts the new folder at the top level of the main project.
    EXPECT_TRUE(creations[0]["p_parent"].is_null());
    EXPECT_EQ(corbeilles, 1);
    // The root lookup names the main project and the folder, encoded by the client.
    const auto requetes = base.requetes();
    // Only parts of the query are looked for, so the order of its parameters is free. Both filters
    // must be in the same request, otherwise a folder of another project could match.
    EXPECT_TRUE(std::any_of(requetes.begin(), requetes.end(), [](const auto& q) {
        return q.chemin == "/rest/v1/file_folders" &&
               q.requete.find("name=eq.Stems") != std::string::npos &&
               q.requete.find("project_id=eq." + A) != std::string::npos;
    }));
}

TEST_F(Fusion, UnEchecAuTroisiemeDeplacementPuisLaFinAuProchainPassage) {
    for (int i = 0; i < 250; ++i) {
        fichiers.push_back({{"id", fmt::format("f{:03}", i)}, {"folder_id", nullptr}});
    }
    // Two slices go through, which is 200 files, and the third is answered with a 500. The merge
    // must stop there and report it.
    deplacement_en_echec = 3;
    auto issue = fusionner();
    ASSERT_FALSE(issue);
    EXPECT_NE(issue.error().find("deplacer_fichiers refusé (500"), std::string::npos)
        << issue.error();
    // The duplicate still holds 50 files at this point, so trashing it now would take them along.
    // A failed move must end the merge before that call.
    EXPECT_EQ(corbeilles, 0);
    // The next run finds the 50 files still in the duplicate, and the root already made.
    fichiers.erase(fichiers.begin(), fichiers.begin() + 200);
    // The fake does not turn creations into existing folders by itself, so the test sets the id
    // that the first run received for "Stems".
    racine_existante = "neuf-Stems";
    // Cleared so that the sizes below belong to the second run alone. The creations are kept on
    // purpose: their count staying at 1 proves that no second root was made.
    deplacements.clear();
    deplacement_en_echec = 0;
    issue = fusionner();
    ASSERT_TRUE(issue) << issue.error();
    EXPECT_EQ(issue->deplaces, 50u);
    EXPECT_EQ(tailles_deplacees(), (std::vector<std::size_t>{50}));
    EXPECT_EQ(creations.size(), 1u); // the root reused
    EXPECT_EQ(corbeilles, 1);
}

TEST_F(Fusion, LesDossiersSontRebatisEtUnOrphelinVaALaRacine) {
    // With the root already there, the creations list holds nothing but the rebuilt sub-folders.
    racine_existante = "racine-A";
    // The child is listed before its parent, so the merge has to create folders in parent order
    // and not in row order. The last two rows have no usable id or no name, and no folder may be
    // made for them.
    dossiers = {
        {{"id", "d-enfant"}, {"parent_id", "d-parent"}, {"name", "Prises"}},
        {{"id", "d-orphelin"}, {"parent_id", "d-inconnu"}, {"name", "Orphelin"}},
        {{"id", "d-parent"}, {"parent_id", nullptr}, {"name", "Voix"}},
        {{"id", 7}, {"name", "Sans id"}},
        {{"id", "d-sans-nom"}, {"parent_id", nullptr}},
    };
    // Four rows have a text id and one has a number. The numeric one is skipped, hence the count
    // of 4 below and not 5.
    fichiers = {
        {{"id", "f-haut"}, {"folder_id", nullptr}},
        {{"id", "f-prise"}, {"folder_id", "d-enfant"}},
        {{"id", "f-orphelin"}, {"folder_id", "d-orphelin"}},
        {{"id", "f-voix"}, {"folder_id", "d-parent"}},
        {{"id", 12}, {"folder_id", "d-parent"}},
    };
    const auto issue = fusionner();
    ASSERT_TRUE(issue) << issue.error();
    EXPECT_EQ(issue->deplaces, 4u);
    ASSERT_EQ(creations.size(), 2u); // the root found, the orphan never built
    EXPECT_EQ(creations[0]["p_nom"], "Voix");
    EXPECT_EQ(creations[0]["p_parent"], "racine-A");
    EXPECT_EQ(creations[1]["p_nom"], "Prises");
    // The parent is the id just given to the new "Voix", not the duplicate's own "d-parent", which
    // means nothing in the main project.
    EXPECT_EQ(creations[1]["p_parent"], "neuf-Voix");
    // Grouping the files by target folder makes the check independent of the order in which the
    // folders are served. Within one folder the order still counts.
    std::map<std::string, std::vector<std::string>> par_dossier;
    for (const auto& d : deplacements) {
        for (const auto& f : d["p_files"]) {
            par_dossier[d["p_dossier"].get<std::string>()].push_back(f.get<std::string>());
        }
    }
    // The orphan's parent is unknown, so its file joins the root files. It is kept, but it loses
    // its folder name.
    EXPECT_EQ(par_dossier, (std::map<std::string, std::vector<std::string>>{
                               {"racine-A", {"f-haut", "f-orphelin"}},
                               {"neuf-Prises", {"f-prise"}},
                               {"neuf-Voix", {"f-voix"}}}));
}

TEST_F(Fusion, UnFichierVivantGardeLeDoublonHorsDeLaCorbeille) {
    fichiers = {{{"id", "f1"}, {"folder_id", nullptr}}};
    fichier_vivant_ensuite = true;
    const auto issue = fusionner();
    ASSERT_TRUE(issue) << issue.error();
    EXPECT_EQ(issue->deplaces, 1u);
    // The file was moved and the merge still succeeds. This flag is how the caller learns that the
    // duplicate was left in place and has to be tried again.
    EXPECT_FALSE(issue->a_la_corbeille);
    EXPECT_EQ(corbeilles, 0);
}

// The run: the registry's siblings under the studio root, the list of those merged.
struct PassageFreres : Fusion {
    soutien::DossierTemporaire studio;
    // This initializer reads studio, so it has to stay declared after it: members are built in
    // declaration order.
    fs::path exterieur = studio / "Ana/Song Project";

    // Prepares one sibling pair on the disk and in the registry, with a single file to move. The
    // state file has "actif" false, so the tests also show that siblings are merged while studio
    // mode is off.
    PassageFreres() {
        studio.ecrire("Ana/Song Project/Song Project/Song.als", "s");
        studio.ecrire("Ana/Song Project/Stems/basse.wav", "b");
        registre::lier_dossier(essai.appli, exterieur / "Song Project", A);
        registre::lier_dossier(essai.appli, exterieur / "Stems", B);
        registre::appliquer_en_attente(essai.appli);
        essai.dossier.ecrire("studio-artists.json",
                             Json{{"racine", studio.chemin().string()}, {"actif", false}}.dump());
        fichiers = {{{"id", "f1"}, {"folder_id", nullptr}}};
    }
    // The list is a JSON array of the ids of merged duplicates, compared as raw text. It lives in
    // the application's folder, not under the studio root.
    std::string liste() {
        return soutien::DossierTemporaire::lire(essai.dossier / "studio-freres.json");
    }
};

TEST_F(PassageFreres, LeDoublonFusionneEstNoteEtNeRevientPlus) {
    soutien::executer(rattacher_freres(essai.appli));
    EXPECT_EQ(liste(), "[\"" + B + "\"]");
    EXPECT_NE(essai.journal().find("studio : « Stems » rattaché à son projet principal (1 "
                                   "fichier(s) déplacés sur le site), sa fiche est à la corbeille "
                                   "de VELK (restaurable)"),
              std::string::npos)
        << essai.journal();
    // The second run must send no request at all, so the list has to be consulted before the
    // service is.
    const auto avant = base.requetes().size();
    soutien::executer(rattacher_freres(essai.appli));
    EXPECT_EQ(base.requetes().size(), avant);
}

TEST_F(PassageFreres, UnEchecOuUnFichierRestantNeNotentRien) {
    // The only move fails, so the run logs the reason and writes no list. Writing B down here
    // would keep it from ever being tried again.
    deplacement_en_echec = 1;
    soutien::executer(rattacher_freres(essai.appli));
    EXPECT_NE(essai.journal().find("studio : « Stems » pas rattaché (deplacer_fichiers refusé "
                                   "(500 Internal Server Error) : panne) ; on réessaiera"),
              std::string::npos)
        << essai.journal();
    EXPECT_FALSE(fs::exists(essai.dossier / "studio-freres.json"));

    deplacement_en_echec = 0;
    // This time the move succeeds, but the check afterwards still finds a file. That also counts
    // as unfinished, so the list stays absent for the next run.
    fichier_vivant_ensuite = true;
    soutien::executer(rattacher_freres(essai.appli));
    EXPECT_NE(essai.journal().find("studio : « Stems » garde des fichiers après le déplacement ; "
                                   "on réessaiera"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(essai.dossier / "studio-freres.json"));
}

TEST_F(PassageFreres, UneListeIllisibleEstGardeeAvantDEtreRemplacee) {
    // The array is cut short and cannot be parsed. The run treats it as an empty list, merges B
    // again and then writes a whole new file.
    essai.dossier.ecrire("studio-freres.json", "[\"abc\",");
    soutien::executer(rattacher_freres(essai.appli));
    EXPECT_EQ(liste(), "[\"" + B + "\"]");
    // The unreadable text is kept byte for byte beside the new list, so replacing it loses
    // nothing.
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.dossier / "studio-freres.json.illisible"),
              "[\"abc\",");
}

TEST_F(PassageFreres, SansEtatDuStudioNiFrereRienNEstDemande) {
    fs::remove(essai.dossier / "studio-artists.json");
    // One baseline serves both runs below. Neither a missing state file nor a root without
    // siblings may cause a request.
    const auto avant = base.requetes().size();
    soutien::executer(rattacher_freres(essai.appli));
    EXPECT_EQ(base.requetes().size(), avant);
    // A root that holds no sibling.
    essai.dossier.ecrire("studio-artists.json",
                         Json{{"racine", (studio / "Bo").string()}, {"actif", true}}.dump());
    soutien::executer(rattacher_freres(essai.appli));
    EXPECT_EQ(base.requetes().size(), avant);
    EXPECT_FALSE(fs::exists(essai.dossier / "studio-freres.json"));
}

} // namespace
} // namespace velk::studio
