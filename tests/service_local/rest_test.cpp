#include <gtest/gtest.h>

#include "outils_service.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::essais {
namespace {

// Keeps the order of the rows, so a comparison also checks the sort. A row without a title gives
// an empty string and thus a mismatch, rather than being passed over.
std::vector<std::string> titres(const json& lignes) {
    std::vector<std::string> t;
    for (const auto& l : lignes)
        t.push_back(l.value("title", ""));
    return t;
}

// One account with 25 projects P01 to P25 in one activity, the even ones deleted after P20,
// and a second account whose project must never show.
class Rest : public SuiteServiceLocal<Rest> {
protected:
    // Runs once for the suite and is static, hence the static pointers, which TearDownTestSuite
    // deletes. The project rows go in through the control route, which lets the test choose their
    // ids and dates.
    static void SetUpTestSuite() {
        demarrer_service();
        auto& s = *service_;
        compte_ = new Compte(nouveau_compte(s, "lecteur@velk.test"));
        autre_ = new Compte(nouveau_compte(s, "voisin@velk.test"));
        org_ = new std::string(
            s.controle("POST", "activites",
                       {{"nom", "Label"}, {"membres", {{{"utilisateur", compte_->id}}}}})["id"]);
        json lignes = json::array();
        // The number is padded to 12 digits, so P03 has the id ending in 000000000003 and the
        // tests can write ids by hand. The day follows the number too, so P25 is the newest. P22
        // and P24 are deleted, which leaves 23 live rows.
        for (int i = 1; i <= 25; ++i)
            lignes.push_back(
                {{"id", fmt::format("00000000-0000-4000-8000-{:012}", i)},
                 {"org_id", *org_},
                 {"title", fmt::format("P{:02}", i)},
                 {"updated_at", fmt::format("2024-01-{:02}T10:00:00.000000+00:00", i)},
                 {"deleted_at", i > 20 && i % 2 == 0 ? json("2024-02-01T00:00:00.000000+00:00")
                                                     : json(nullptr)}});
        s.controle("POST", "lignes", {{"table", "projects"}, {"lignes", lignes}});
        s.controle("POST", "lignes",
                   {{"table", "files"},
                    {"lignes",
                     {{{"project_id", "00000000-0000-4000-8000-000000000001"}, {"name", "a.wav"}},
                      {{"project_id", "00000000-0000-4000-8000-000000000001"},
                       {"name", "b.wav"},
                       {"deleted_at", "2024-03-01T00:00:00.000000+00:00"}}}}});
        // The neighbour's project has the same title as one of the first account's. A search by
        // title alone can then tell whether rows are filtered by owner.
        nouveau_projet(s, *autre_, "P01");
    }
    // This hides the base class's own hook, which must therefore be called by hand. The pointers
    // are freed first.
    static void TearDownTestSuite() {
        delete org_;
        delete autre_;
        delete compte_;
        SuiteServiceLocal::TearDownTestSuite();
    }
    Reponse lire(const std::string& requete, std::vector<std::string> entetes = {}) const {
        return s().rest("GET", requete, compte_->jeton, std::nullopt, std::move(entetes));
    }

    static Compte* compte_;
    static Compte* autre_;
    static std::string* org_;
};

Compte* Rest::compte_ = nullptr;
Compte* Rest::autre_ = nullptr;
std::string* Rest::org_ = nullptr;

TEST_F(Rest, LesFiltresEtLOrdreDonnentLesBonnesLignes) {
    const auto org = "org_id=eq." + *org_;
    struct Cas {
        std::string requete;
        std::vector<std::string> attendus;
    };
    // Deleted rows are not hidden unless the filter asks: the page at offset 23 holds P24, while
    // the newest three live rows skip P24 and P22. An empty in list gives no rows and no error.
    // The ilike pattern ignores case and matches P10 to P19, from which neq takes P10 away; P01
    // does not match, as its P is followed by a 0.
    const std::vector<Cas> cas = {
        {"select=title&title=eq.P07&" + org, {"P07"}},
        {"select=title&" + org + "&title=in.(P03,P11,%22P19%22)&order=title.desc",
         {"P19", "P11", "P03"}},
        {"select=title&" + org + "&title=in.()", {}},
        {"select=title&" + org + "&deleted_at=not.is.null&order=title", {"P22", "P24"}},
        {"select=title&" + org + "&title=gte.P20&deleted_at=is.null&order=title",
         {"P20", "P21", "P23", "P25"}},
        {"select=title&" + org + "&or=(title.eq.P02,title.lt.P02)&order=title", {"P01", "P02"}},
        {"select=title&" + org + "&title=ilike.*p1*&title=neq.P10&order=title.asc",
         {"P11", "P12", "P13", "P14", "P15", "P16", "P17", "P18", "P19"}},
        {"select=title&" + org + "&deleted_at=is.null&order=updated_at.desc,id&limit=3",
         {"P25", "P23", "P21"}},
        {"select=title&" + org + "&order=title&limit=2&offset=23", {"P24", "P25"}},
    };
    for (const auto& k : cas) {
        SCOPED_TRACE(k.requete);
        const auto r = lire("projects?" + k.requete);
        // Stops at an error, whose body is not a list of rows and could not be read by titres.
        ASSERT_EQ(r.statut, 200) << r.corps;
        EXPECT_EQ(titres(r.js()), k.attendus);
    }
}

// The total in the range is a star unless the caller asks for an exact count. With the count, a
// partial page answers 206 and a complete one 200. The total is 25 and not 23, since deleted rows
// are counted too.
TEST_F(Rest, LesPagesPortentLeursIntervalles) {
    const auto base = "projects?select=title&org_id=eq." + *org_ + "&order=title";
    const auto page = lire(base + "&limit=5&offset=5");
    EXPECT_EQ(page.statut, 200);
    EXPECT_EQ(page.entete("content-range"), "5-9/*");
    EXPECT_EQ(titres(page.js()), (std::vector<std::string>{"P06", "P07", "P08", "P09", "P10"}));

    const auto comptee = lire(base + "&limit=5", {"Prefer: count=exact"});
    EXPECT_EQ(comptee.statut, 206);
    EXPECT_EQ(comptee.entete("content-range"), "0-4/25");
    const auto tout = lire(base, {"Prefer: count=exact"});
    EXPECT_EQ(tout.statut, 200);
    EXPECT_EQ(tout.entete("content-range"), "0-24/25");
    // Past the end without a count, the answer is an empty list with no range. With a count, the
    // service knows that offset 30 is beyond the 25 rows and answers 416.
    const auto vide = lire(base + "&limit=1000&offset=1000");
    EXPECT_EQ(vide.corps, "[]");
    EXPECT_EQ(vide.entete("content-range"), "*/*");
    EXPECT_EQ(lire(base + "&offset=30", {"Prefer: count=exact"}).statut, 416);
    EXPECT_EQ(lire(base + "&limit=-1").statut, 400);
}

TEST_F(Rest, LesRelationsEmbarqueesSuiventLesIndicesEtLeursFiltres) {
    // The name after the exclamation mark picks the foreign key to follow. The filter on
    // files.deleted_at acts on the embedded rows only: b.wav goes, P01 stays. A relation to one
    // row gives an object, or null when there is none, and a relation to many gives an array.
    const auto r = lire("projects?id=eq.00000000-0000-4000-8000-000000000001&files.deleted_at=is."
                        "null&select=id,title,organizations!projects_org_id_fkey(name),"
                        "files!files_project_id_fkey(name),project_folders!projects_folder_id_"
                        "fkey(name)");
    ASSERT_EQ(r.statut, 200) << r.corps;
    EXPECT_EQ(r.js(), json::parse(R"([{"id":"00000000-0000-4000-8000-000000000001","title":"P01",
        "organizations":{"name":"Label"},"files":[{"name":"a.wav"}],"project_folders":null}])"));
    EXPECT_EQ(lire("projects?select=id,inconnue(id)").js()["code"], "PGRST200");
    EXPECT_EQ(lire("projects?select=id&colonne=eq.1").js()["code"], "42703");
}

TEST_F(Rest, UneJointureInterieureNeGardeQueLesLignesDontLEmbarqueRepond) {
    const auto org = "org_id=eq." + *org_;
    struct Cas {
        std::string requete;
        std::vector<std::string> attendus;
    };
    // In the second case the filters ask for b.wav and for live files together. b.wav is deleted,
    // so no embedded row remains and P01 drops out. In the last case P02 has no file and stays all
    // the same.
    const std::vector<Cas> cas = {
        // Only P01 has files; its live one passes the embedded filter.
        {"select=title,files!inner(name)&" + org + "&files.deleted_at=is.null&order=title",
         {"P01"}},
        {"select=title,files!files_project_id_fkey!inner(name)&" + org +
             "&files.name=eq.b.wav&files.deleted_at=is.null",
         {}},
        // The limit counts the rows that remain, not those of the whole table.
        {"select=title,files!inner(name)&" + org + "&order=title.desc&limit=1", {"P01"}},
        // "!left" is the plain embedding: every row stays.
        {"select=title,files!left(name)&" + org + "&title=lte.P02&order=title", {"P01", "P02"}},
    };
    for (const auto& c : cas) {
        const auto r = lire("projects?" + c.requete);
        ASSERT_EQ(r.statut, 200) << c.requete << " : " << r.corps;
        EXPECT_EQ(titres(r.js()), c.attendus) << c.requete;
    }
    const auto r =
        lire("projects?select=title,files!inner(name)&" + org + "&files.deleted_at=is.null",
             {"Prefer: count=exact"});
    // The exact count is taken after the join as well: one project remains, so the total is 1 and
    // not 25.
    EXPECT_EQ(r.entete("content-range"), "0-0/1");
}

TEST_F(Rest, LesLignesDAutruiNeSeVoientNiNeSeTouchent) {
    EXPECT_EQ(titres(lire("projects?select=title&title=eq.P01").js()),
              std::vector<std::string>{"P01"}); // the neighbour's P01 stays hidden
    const auto a_moi = "00000000-0000-4000-8000-000000000003";
    // A row of another account behaves as if it did not exist: the update succeeds on zero rows
    // and returns an empty list. P03 is read again further down to show that its title did not
    // change.
    const auto chez_autrui =
        s().rest("PATCH", std::string("projects?id=eq.") + a_moi, autre_->jeton,
                 json{{"title", "volé"}}, {"Prefer: return=representation"});
    EXPECT_EQ(chez_autrui.statut, 200);
    EXPECT_EQ(chez_autrui.corps, "[]");
    // An insert cannot quietly match nothing, so here the refusal is explicit: 403 with 42501,
    // PostgreSQL's code for insufficient privilege. The function called next answers 403 too.
    const auto dossier = s().rest("POST", "file_folders", autre_->jeton,
                                  json{{"project_id", a_moi}, {"name", "intrus"}});
    EXPECT_EQ(dossier.statut, 403);
    EXPECT_EQ(dossier.js()["code"], "42501");
    EXPECT_EQ(s().rest("POST", "rpc/creer_dossier_fichiers", autre_->jeton,
                       json{{"p_projet", a_moi}, {"p_nom", "x"}, {"p_parent", nullptr}})
                  .statut,
              403);
    EXPECT_EQ(s().rest("POST", "organizations", compte_->jeton, json{{"name", "x"}}).statut, 403);
    EXPECT_EQ(titres(lire(std::string("projects?select=title&id=eq.") + a_moi).js()),
              std::vector<std::string>{"P03"});
    const auto absent = s().rest("POST", "rpc/trash_file", compte_->jeton,
                                 json{{"p_id", "00000000-0000-4000-8000-0000000000ff"}});
    EXPECT_EQ(absent.statut, 400);
    EXPECT_NE(absent.corps.find(R"("message":"not_found")"), std::string::npos);
}

TEST_F(Rest, UneValeurAvecGuillemetsOuDuSqlNeChangePasLaRequete) {
    const std::vector<std::string> pieges = {"l'été \"chaud\"", "x' OR '1'='1",
                                             "'); DROP TABLE projects; --", "a\\b,c)(", "%_*"};
    for (const auto& titre : pieges) {
        SCOPED_TRACE(titre);
        const auto cree =
            s().rest("POST", "projects?select=title", compte_->jeton,
                     json{{"org_id", *org_}, {"title", titre}}, {"Prefer: return=representation"});
        ASSERT_EQ(cree.statut, 201) << cree.corps;
        EXPECT_EQ(cree.js()[0]["title"], titre);
        const auto trouve = lire("projects?select=title&title=eq." + encoder(titre));
        EXPECT_EQ(titres(trouve.js()), std::vector<std::string>{titre});
        // Inside an in list, a value holding commas or parentheses must be put between double
        // quotes, with a backslash before each quote or backslash. Thus a\b,c)( is sent as
        // "a\\b,c)(", and its comma and parentheses no longer end the item or the list.
        std::string entre_guillemets = "\"";
        for (char c : titre)
            entre_guillemets += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        entre_guillemets += "\"";
        const auto liste =
            lire("projects?select=title&title=in.(P01," + encoder(entre_guillemets) + ")");
        EXPECT_EQ(titres(liste.js()), (std::vector<std::string>{"P01", titre}));
    }
    const auto tout = lire("projects?select=id&org_id=eq." + *org_, {"Prefer: count=exact"});
    // With the five titles added, the range is 0-29 out of 30. It also shows that each creation
    // made exactly one row.
    EXPECT_EQ(tout.entete("content-range"),
              fmt::format("0-{}/{}", 24 + pieges.size(), 25 + pieges.size()));
    // Here the SQL stands where a column name is expected, in the selection, the order and the
    // filter. Such names are refused with 400, whereas the same kind of text as a value is plain
    // data.
    for (const auto& requete :
         {std::string("projects?select=") + encoder("id,(SELECT email FROM utilisateurs)"),
          std::string("projects?order=") + encoder("title; DROP TABLE projects"),
          std::string("projects?") + encoder("title) OR (1") + "=eq.x"}) {
        SCOPED_TRACE(requete);
        EXPECT_EQ(lire(requete).statut, 400);
    }
    EXPECT_EQ(lire(encoder("projects; DROP TABLE projects")).statut, 404);
    EXPECT_EQ(lire("utilisateurs").statut, 404);
    // The table is still there with its 30 rows after all these requests.
    EXPECT_EQ(lire("projects?select=id&org_id=eq." + *org_).js().size(), 25 + pieges.size());
}

TEST_F(Rest, LesEcrituresRendentCeQuElleOntFait) {
    const auto projet = "00000000-0000-4000-8000-000000000005";
    const auto cree = s().rest("POST", "file_folders?select=id,name,parent_id", compte_->jeton,
                               json{{"project_id", projet}, {"name", "Pistes"}},
                               {"Prefer: return=representation"});
    ASSERT_EQ(cree.statut, 201) << cree.corps;
    const auto dossier = cree.js()[0]["id"].get<std::string>();
    EXPECT_EQ(cree.js()[0]["parent_id"], nullptr);
    EXPECT_EQ(
        s().rest("POST", "file_folders", compte_->jeton, json{{"project_id", projet}, {"nom", "x"}})
            .js()["code"],
        "PGRST204");
    const auto modifie = s().rest("PATCH", "file_folders?id=eq." + dossier, compte_->jeton,
                                  json{{"name", "Stems"}}, {"Prefer: return=representation"});
    EXPECT_EQ(modifie.js()[0]["name"], "Stems");
    // Without the request for a representation, the same kind of update answers 204 and no body.
    // The new name also matters below: the function is asked for a root folder called Stems 2 and
    // must find this one.
    EXPECT_EQ(s().rest("PATCH", "file_folders?id=eq." + dossier, compte_->jeton,
                       json{{"name", "Stems 2"}})
                  .statut,
              204);
    const auto rpc =
        s().rest("POST", "rpc/creer_dossier_fichiers", compte_->jeton,
                 json{{"p_projet", projet}, {"p_nom", "Stems 2"}, {"p_parent", nullptr}});
    EXPECT_EQ(rpc.js()["id"], dossier); // the existing folder, not a second one
    EXPECT_EQ(s().rest("DELETE", "file_folders?id=eq." + dossier, compte_->jeton).statut, 204);
    EXPECT_EQ(lire("file_folders?select=id&id=eq." + dossier).corps, "[]");

    // A duplicate key is refused, and ignored when the caller asks so.
    const auto contact =
        s().rest("POST", "contacts?select=id", compte_->jeton,
                 json{{"org_id", *org_}, {"name", "Artiste"}}, {"Prefer: return=representation"})
            .js()[0]["id"];
    // The same link is sent three times: created, then refused with 23505, PostgreSQL's unique
    // violation, then accepted with 201 because the header asks to ignore duplicates.
    const json lien = {{"project_id", projet}, {"contact_id", contact}, {"role", "client"}};
    EXPECT_EQ(s().rest("POST", "project_contacts", compte_->jeton, lien).statut, 201);
    EXPECT_EQ(s().rest("POST", "project_contacts", compte_->jeton, lien).js()["code"], "23505");
    EXPECT_EQ(s().rest("POST", "project_contacts", compte_->jeton, lien,
                       {"Prefer: resolution=ignore-duplicates,return=minimal"})
                  .statut,
              201);
}

TEST_F(Rest, LesFonctionsDesDossiersEtDuJournal) {
    const auto projet = "00000000-0000-4000-8000-000000000009";
    const auto parent =
        s().rest("POST", "rpc/creer_dossier_fichiers", compte_->jeton,
                 json{{"p_projet", projet}, {"p_nom", "Samples"}, {"p_parent", nullptr}})
            .js()["id"];
    const auto enfant =
        s().rest("POST", "rpc/creer_dossier_fichiers", compte_->jeton,
                 json{{"p_project", projet}, {"p_nom", "Kicks"}, {"p_parent", parent}});
    ASSERT_EQ(enfant.statut, 200) << enfant.corps;
    EXPECT_EQ(s().rest("POST", "rpc/creer_dossier_fichiers", compte_->jeton,
                       json{{"p_projet", projet}, {"p_nom", "Kicks"}})
                  .statut,
              404); // p_parent is part of the function's signature

    const auto activite =
        s().rest("POST", "rpc/creer_dossier_activite", compte_->jeton,
                 json{{"p_org", *org_}, {"p_name", "Albums"}, {"p_parent", nullptr}});
    const auto dossier = activite.js()["id"].get<std::string>();
    // The move returns no body, so the new folder is read back through the project's embedded
    // relation.
    EXPECT_EQ(s().rest("POST", "rpc/move_project", compte_->jeton,
                       json{{"p_project", projet}, {"p_folder", dossier}})
                  .statut,
              204);
    EXPECT_EQ(
        lire(std::string("projects?select=project_folders!projects_folder_id_fkey(name)&id=eq.") +
             projet)
            .js()[0]["project_folders"]["name"],
        "Albums");
    EXPECT_EQ(s().rest("POST", "rpc/renommer_projet", compte_->jeton,
                       json{{"p_project", projet}, {"p_titre", "P09 bis"}})
                  .statut,
              204);
    // The newest event comes first by id, and the limit keeps just the renaming. Its before and
    // after hold the title alone, the one field that changed.
    const auto journal = lire("evenements_projet?select=objet,action,avant,apres&project_id=eq." +
                              std::string(projet) + "&order=id.desc&limit=1");
    EXPECT_EQ(journal.js(),
              json::parse(R"([{"objet":"projet","action":"renomme","avant":{"titre":"P09"},
                               "apres":{"titre":"P09 bis"}}])"));
    const auto reglages =
        s().rest("POST", "rpc/bureau_reglages_projets", compte_->jeton, json{{"p_org", *org_}});
    ASSERT_TRUE(reglages.js().is_array());
    ASSERT_TRUE(reglages.js()[0].is_array());
    // No test of this suite changes the import setting, so what is read here is its default value.
    EXPECT_EQ(reglages.js()[0][0]["importAuto"], true);
    EXPECT_EQ(s().rest("POST", "rpc/inconnue", compte_->jeton, json::object()).js()["code"],
              "PGRST202");
}

} // namespace
} // namespace velk::essais
