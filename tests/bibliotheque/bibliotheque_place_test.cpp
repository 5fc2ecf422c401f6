// The library index of an activity, and a project's place read through a fake hosted database.

#include "bibliotheque/bibliotheque_place.hpp"

#include <gtest/gtest.h>

#include "envois/depose.hpp"
#include "etat/json.hpp"
#include "etat/texte.hpp"
#include "ouvrir/ouverture.hpp"
#include "service/base_signee.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/executer.hpp"

namespace velk::bibliotheque {
namespace {

using nlohmann::json;
using rangement::ProjetSite;

// Joins the folders and the name with slashes, so that an expected place can be written as one
// string.
std::string chemin(const PlaceProjet& p) {
    std::string r;
    for (const auto& d : p.dossiers) {
        r += d + "/";
    }
    return r + p.nom;
}

// Gives one "id:path" text per project, in the order index_projets returns them, so the expected
// lists check the order as well.
std::vector<std::string> places(const rangement::ArbreSite& arbre, bool studio = false) {
    std::vector<std::string> r;
    for (const auto& p : index_projets(arbre, studio)) {
        r.push_back(p.id + ":" + chemin(p));
    }
    return r;
}

TEST(IndexProjets, NomsSursEtUniquesDansLeurDossier) {
    const std::string long150(150, 'a');
    const std::string long_a = std::string(120, 'b') + "1";
    const std::string long_b = std::string(120, 'b') + "2";
    // A project is given by its title, its folders, its parent project if it has one, and a flag.
    // With no standard folder to decide, the flag chooses between "Sortis" and "En cours".
    const rangement::ArbreSite arbre = {
        {"1", {"CON", {}, {}, false}},
        {"2", {"aux", {}, {}, false}},
        {"3", {long150, {}, {}, false}},
        {"4", {"a/b:c", {}, {}, true}},
        {"5", {"", {}, {}, false}},
        {"6", {"Été", {"Album"}, {}, false}},
        {"7", {"ete", {"album"}, {}, false}},
        {"8", {"ÉTÉ", {"Album"}, {}, false}},
        // Both cut to the same 120 characters: the numbered one must stay apart once cut again.
        {"9", {long_a, {}, {}, false}},
        {"a", {long_b, {}, {}, false}},
    };
    const auto r = places(arbre);
    // Names Windows reserves get an underscore, slashes and colons become hyphens, and an empty
    // title becomes "sans nom". Été, ete and ÉTÉ are one name once case and accents are ignored,
    // and so are Album and album, so the second and third are numbered although each keeps its own
    // spelling.
    EXPECT_EQ(r, (std::vector<std::string>{
                     "1:En cours/CON_",
                     "2:En cours/aux_",
                     "3:En cours/" + std::string(120, 'a'),
                     "4:Sortis/a-b-c",
                     "5:En cours/sans nom",
                     "6:En cours/Album/Été",
                     "7:En cours/album/ete (2)",
                     "8:En cours/Album/ÉTÉ (3)",
                     "9:En cours/" + std::string(120, 'b'),
                     "a:En cours/" + std::string(116, 'b') + " (2)",
                 }));
    // The limit counts characters, not bytes, and includes the number: project "a" keeps 116
    // letters because " (2)" takes the other 4.
    for (const auto& p : index_projets(arbre, false)) {
        EXPECT_LE(texte::nombre_caracteres(p.nom), 120u) << p.id;
    }
}

TEST(IndexProjets, DossiersStandardStudioEtProjetsEnfants) {
    const rangement::ArbreSite arbre = {
        {"1", {"Démo", {"Idees"}, {}, false}},
        {"2", {"Clip", {"Visuels", "Tournage"}, {}, true}},
        {"3", {"Single", {"en cours", "Face A"}, {}, false}},
        {"4", {"EP", {}, {}, true}},
        {"5", {"Titre 1", {}, std::string("4"), false}},
        {"6", {"Titre 1", {}, std::string("4"), false}},
        {"7", {"Orphelin", {}, std::string("absent"), false}},
    };
    // A standard folder wins over the flag and takes its usual spelling: "Idees" becomes "Idées",
    // and Clip stays in Visuels although its flag is true. A child goes into its parent's own
    // folder, so Titre 1 lands under Sortis/EP despite its false flag. A parent that is not in the
    // tree is ignored, and the project is placed like one without a parent.
    EXPECT_EQ(places(arbre), (std::vector<std::string>{
                                 "1:Idées/Démo",
                                 "2:Visuels/Tournage/Clip",
                                 "3:En cours/Face A/Single",
                                 "4:Sortis/EP",
                                 "5:Sortis/EP/Titre 1",
                                 "6:Sortis/EP/Titre 1 (2)",
                                 "7:En cours/Orphelin",
                             }));
    const rangement::ArbreSite studio = {
        {"1", {"A", {"Artiste"}, {}, false}},
        {"2", {"B", {"Artiste", "live"}, {}, true}},
        {"3", {"C", {"Artiste", "Album"}, {}, false}},
        {"4", {"D", {}, {}, false}},
    };
    // In studio mode the first folder stays in front and the standard folder comes second. C shows
    // it best: "En cours" is inserted between Artiste and Album. D has no folder, so nothing comes
    // before "En cours".
    EXPECT_EQ(places(studio, true), (std::vector<std::string>{
                                        "1:Artiste/En cours/A",
                                        "2:Artiste/Live/B",
                                        "3:Artiste/En cours/Album/C",
                                        "4:En cours/D",
                                    }));
}

TEST(DossierCanonique, RangeSelonLeDrapeau) {
    using V = std::vector<std::string>;
    EXPECT_EQ(depose::dossier_canonique({}, true), V{});
    EXPECT_EQ(depose::dossier_canonique({"a"}, true), V{"a"});
    // Without the flag, a standard name in second place replaces the "En cours" before it. "Album"
    // in the next case is not standard, so both names stay.
    EXPECT_EQ(depose::dossier_canonique({"En cours", "idees", "x"}, false), (V{"Idées", "x"}));
    EXPECT_EQ(depose::dossier_canonique({"En cours", "Album"}, false), (V{"En cours", "Album"}));
    // With the flag, the first two names change places and the rest follows unchanged. A single
    // name has nothing to swap with.
    EXPECT_EQ(depose::dossier_canonique({"a", "b"}, true), (V{"b", "a"}));
    // A standard name in third place replaces the first one: "a" disappears and "concerts" takes
    // its usual spelling after "b".
    EXPECT_EQ(depose::dossier_canonique({"a", "b", "concerts"}, true), (V{"b", "Concerts"}));
    EXPECT_EQ(depose::dossier_canonique({"a", "b", "c", "d"}, true), (V{"b", "a", "c", "d"}));
}

TEST(DossierDejaLie, LibreLieOuPris) {
    const registre::Projets projets = {{"/b/P", "p"}, {"/b/Q", "q"}};
    // The registry decides before the last argument does: /b/P is accepted with false because it
    // already belongs to p, and /b/Q is refused with true because it belongs to q. Only for /b/R,
    // which is not registered, does the argument change the answer.
    EXPECT_TRUE(ouvrir::dossier_deja_lie("/b/P", "p", projets, false));
    EXPECT_EQ(ouvrir::dossier_deja_lie("/b/Q", "p", projets, true).error(),
              "« /b/Q » est déjà le dossier d'un autre projet : rien n'est créé à côté.");
    EXPECT_TRUE(ouvrir::dossier_deja_lie("/b/R", "p", projets, true));
    EXPECT_EQ(ouvrir::dossier_deja_lie("/b/R", "p", projets, false).error(),
              "« /b/R » existe déjà et n'est relié à aucun projet : rien n'est écrit dedans ni à "
              "côté.");
}

const std::string PROJET = "11111111-2222-4333-8444-555555555555";
const std::string ORG = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// A fake database holding one membership, the activity's projects and folders.
struct Place : ::testing::Test, essais_service::BaseSignee {
    Place() : BaseSignee("cle-publique") {}
    soutien::DossierTemporaire maison;
    soutien::Environnement env;
    // These answers are public members because the case functions further down change them through
    // a plain Place reference. The slash in the activity's name is there to be cleaned out of the
    // path.
    json membres =
        json::array({{{"org_id", ORG},
                      {"role", "membre"},
                      {"status", "active"},
                      {"organizations", {{"id", ORG}, {"name", "Mon/Label"}, {"kind", "label"}}}}});
    json projets_org = json::array({{{"org_id", ORG}}});
    // Each field has a visible effect on the path: the title is a reserved name with an extension,
    // the folder is nested in another one, and the past release date puts the project under
    // "Sortis".
    json projets = json::array({{{"id", PROJET},
                                 {"title", "con.txt"},
                                 {"folder_id", "d2"},
                                 {"parent_id", nullptr},
                                 {"release_date", "2001-01-01"}}});
    json dossiers = json::array({{{"id", "d1"}, {"name", "EP"}, {"parent_id", nullptr}},
                                 {{"id", "d2"}, {"name", "Face A"}, {"parent_id", "d1"}}});

    void SetUp() override {
        env.poser("HOME", maison.chemin().c_str());
        // The captured part of the address is the table name. The handler reads the members when a
        // request arrives, so a test can change them between two calls. It applies no filter from
        // the query, which is why the query texts are checked separately.
        base.route("GET", "/rest/v1/(.+)",
                   [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                       const auto& table = q.captures.at(0);
                       json corps = json::array();
                       if (table == "organization_members") {
                           corps = membres;
                       } else if (table == "projects") {
                           // The projects table is read twice for one place: first for the
                           // activity that owns the project, then for the list of that activity's
                           // projects. The start of the query tells the two apart.
                           corps = q.requete.starts_with("select=org_id") ? projets_org : projets;
                       } else if (table == "project_folders") {
                           corps = dossiers;
                       }
                       r.set_content(corps.dump(), "application/json");
                   });
    }
    // Runs the lookup to its end and gives either the path or the sentence of the step that
    // refused.
    Resultat<std::filesystem::path> place() {
        return soutien::executer(place_verifiee(essai.appli, PROJET));
    }
    // Lists the tables asked for since the first `avant` requests, in order, by cutting the common
    // prefix off each address.
    std::vector<std::string> tables_lues(std::size_t avant) const {
        std::vector<std::string> r;
        const auto q = base.requetes();
        for (std::size_t i = avant; i < q.size(); ++i) {
            r.push_back(q[i].chemin.substr(std::string("/rest/v1/").size()));
        }
        return r;
    }
};

TEST_F(Place, DonneLeCheminDansLaBibliotheque) {
    const auto p = place();
    ASSERT_TRUE(p) << p.error();
    // HOME gives the root, "Mon/Label" becomes "Mon-Label", the release date gives "Sortis", and
    // d2 inside d1 gives "EP/Face A". The underscore goes before the extension, since Windows
    // reserves "con" whatever follows the dot.
    EXPECT_EQ(*p, maison / "VELK/Mon-Label/Sortis/EP/Face A/con_.txt");
    const auto q = base.requetes();
    // Owner of the project, memberships, projects, then folders. A page holds up to 1000 rows and
    // these are far shorter, so no second page is requested.
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0].requete, "select=org_id&id=eq." + PROJET);
    EXPECT_EQ(q[2].requete, "select=id%2Ctitle%2Cfolder_id%2Cparent_id%2Crelease_date&org_id=eq." +
                                ORG + "&deleted_at=is.null&order=id&limit=1000&offset=0");
    EXPECT_EQ(q[3].requete,
              "select=id%2Cparent_id%2Cname&deleted_at=is.null&order=id&limit=1000&offset=0");
}

TEST_F(Place, RefuseAvecLaPhraseDeLEtape) {
    struct Cas {
        const char* quoi;
        std::function<void(Place&)> preparer;
        std::string phrase;
        // The tables that must have been read, in order. They show where the lookup stopped: a
        // refusal in an early step must prevent the later requests.
        std::vector<std::string> tables;
    };
    const std::vector<Cas> cas = {
        {"projet invisible",
         [](Place& t) { t.projets_org = json::array(); },
         "Ce projet n'est pas dans ta liste.",
         {"projects"}},
        {"activité quittée",
         [](Place& t) { t.membres = json::array(); },
         "Cette activité n'est pas dans ton compte.",
         {"projects", "organization_members"}},
        {"projet supprimé",
         [](Place& t) { t.projets = json::array(); },
         "Ce projet n'a pas de place dans la bibliothèque.",
         {"projects", "organization_members", "projects", "project_folders"}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.quoi);
        const auto avant = base.requetes().size();
        // The tuple holds copies, so the assignment at the end of the loop gives the next case the
        // original answers back.
        const auto sauve = std::tuple{membres, projets_org, projets};
        c.preparer(*this);
        const auto p = place();
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), c.phrase);
        // Only a deleted project needs all four requests: its absence shows once the activity's
        // projects have been listed.
        EXPECT_EQ(tables_lues(avant), c.tables);
        std::tie(membres, projets_org, projets) = sauve;
    }
}

} // namespace
} // namespace velk::bibliotheque
