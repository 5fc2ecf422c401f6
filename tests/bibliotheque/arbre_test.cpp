// The library tree file: what it holds, what a failed read keeps, the measures by batches, and the
// companion tool's output logged once. Against a fake database, with a bundle made for the test.

#include "bibliotheque/arbre.hpp"

#include <gtest/gtest.h>

#include "bibliotheque/racine.hpp"
#include "etat/disque.hpp"
#include "etat/registre.hpp"
#include "service/base_signee.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/executer.hpp"

#include <regex>

namespace velk::bibliotheque {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string ORG = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string P1 = "11111111-2222-4333-8444-555555555551";
const std::string P2 = "11111111-2222-4333-8444-555555555552";
const std::string P3 = "11111111-2222-4333-8444-555555555553";

// A signed-in application on a fake database, a temporary home and a shell script standing for the
// companion tool. A test sets the fields first, then calls poser_outil and ecrire, and looks at
// the resulting file, the journal or the requests.
struct ArbreDesActivites : ::testing::Test, essais_service::BaseSignee {
    ArbreDesActivites() : BaseSignee("cle-publique") {}
    soutien::DossierTemporaire maison;
    soutien::Environnement env;
    json projets = json::array();
    bool projets_en_panne = false;
    // Size of each batch of project ids received by the measures call, in order of arrival.
    std::vector<std::size_t> lots;
    // This text and the status below are copied into the script when poser_outil writes it, so a
    // change made after that call has no effect.
    std::string sortie_outil = "Label";
    int statut_outil = 0;

    void SetUp() override {
        // Points the home folder at the temporary one before the code under test runs, so that
        // whatever it resolves from HOME stays inside the test.
        env.poser("HOME", maison.chemin().c_str());
        base.route(
            "GET", "/rest/v1/(.+)", [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                // The first capture is the table name. A table without a branch here answers with
                // an empty list and not an error.
                const auto& table = q.captures.at(0);
                json corps = json::array();
                if (table == "organization_members") {
                    corps = json::array({{{"org_id", ORG},
                                          {"role", "membre"},
                                          {"status", "active"},
                                          {"organizations",
                                           {{"id", ORG}, {"name", "Label"}, {"kind", "studio"}}}}});
                } else if (table == "projects") {
                    if (projets_en_panne) {
                        r.status = 500;
                        return;
                    }
                    // Serves pages of at most 1000 rows from the requested offset, or from 0 when
                    // there is none. With 4500 projects, offset 4000 gives the last 500 rows, and
                    // an offset past the end gives an empty page.
                    std::smatch m;
                    std::size_t debut = 0;
                    if (std::regex_search(q.requete, m, std::regex("offset=([0-9]+)"))) {
                        debut = std::stoul(m[1]);
                    }
                    for (std::size_t i = debut; i < projets.size() && i < debut + 1000; ++i) {
                        corps.push_back(projets[i]);
                    }
                }
                r.set_content(corps.dump(), "application/json");
            });
        base.route(
            "POST", "/rest/v1/rpc/mesures_des_projets",
            [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                const auto ids = json::parse(q.corps).at("p_projets");
                lots.push_back(ids.size());
                json corps = json::array();
                for (const auto& id : ids) {
                    // Only P1 gets a usable measure, with an extra field "x" that the reader has
                    // to ignore.
                    if (id == P1) {
                        corps.push_back({{"projet", id}, {"modifie", "2026-12-01"}, {"x", 1}});
                    }
                }
                corps.push_back({{"projet", P2}}); // no "modifie": passed over
                r.set_content(corps.dump(), "application/json");
            });
    }

    fs::path paquet() const { return maison / "Applications/VELK.app"; }
    fs::path conteneur() const { return maison / "groupe"; }
    fs::path fichier() const { return conteneur() / "bibliotheque.json"; }
    void poser_outil() {
        const fs::path outil = paquet() / "Contents/MacOS/velk-fichiers-domaine";
        fs::create_directories(outil.parent_path());
        // The script exits with 9 unless its first argument is --activites, so a wrong call shows
        // up as a failed tool. It prints two spaces before the text, which the journal must not
        // show.
        ASSERT_TRUE(disque::ecrire_atomique(
            outil, fmt::format("#!/bin/sh\n[ \"$1\" = --activites ] || exit 9\nprintf '  {}\\n'\n"
                               "exit {}\n",
                               sortie_outil, statut_outil)));
        // Without the execute permission the script could not be started at all.
        fs::permissions(outil, fs::perms::owner_all);
        fs::create_directories(conteneur());
    }
    void projet(const std::string& id, const std::string& titre) {
        projets.push_back({{"id", id},
                           {"title", titre},
                           {"folder_id", nullptr},
                           {"parent_id", nullptr},
                           {"release_date", nullptr}});
    }
    void ecrire() { soutien::executer(ecrire_arbre(essai.appli, {paquet(), conteneur()})); }
    std::string lu() const { return soutien::DossierTemporaire::lire(fichier()); }
    // Counts the occurrences in the whole journal, resuming one character after each match.
    std::size_t compte(const std::string& ligne) const {
        const auto journal = essai.journal();
        std::size_t n = 0;
        for (auto p = journal.find(ligne); p != std::string::npos; p = journal.find(ligne, p + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(ArbreDesActivites, SansPaquetNiConteneurRienNEstFait) {
    poser_outil();
    // Each pair lacks one of the two places, and the call after the loop gives neither. The
    // absence of requests shows that this is decided before the database is asked.
    for (const LieuxArbre& lieux :
         {LieuxArbre{std::nullopt, conteneur()}, LieuxArbre{paquet(), std::nullopt}}) {
        soutien::executer(ecrire_arbre(essai.appli, lieux));
    }
    soutien::executer(ecrire_arbre(essai.appli));
    EXPECT_TRUE(base.requetes().empty());
    EXPECT_FALSE(fs::exists(fichier()));
    EXPECT_EQ(compte("fichiers :"), 0u);
}

TEST_F(ArbreDesActivites, LeFichierDecritLaBibliothequeEtLOutilEstNoteUneFois) {
    poser_outil();
    projet(P2, "Même");
    // Both titles are the same and P2 is served first, yet the file lists P1 first and gives P2
    // the suffix "(2)". The result therefore does not depend on the order of the answer.
    projet(P1, "Même");
    const fs::path lie = maison / "ailleurs/Song";
    fs::create_directories(lie);
    relier(essai.appli, P1, lie);
    ecrire();
    // The exact text fixes the order of the keys too. P2 has a null "modifie" because its measure
    // had none. The last raw string needs the x delimiter: the title ends in a parenthesis
    // followed by a quote, which would close a plain one early.
    EXPECT_EQ(
        lu(),
        R"({"activites":[{"nom":"Label","org":")" + ORG + R"(","projets":[{"id":")" + P1 +
            R"(","lien":")" + lie.string() +
            R"(","modifie":"2026-12-01","place":["En cours"],"titre":"Même"},{"id":")" + P2 +
            R"x(","lien":null,"modifie":null,"place":["En cours"],"titre":"Même (2)"}],"studio":true}]})x");
    ecrire();
    // The second run gets the same output from the tool and does not log it again. The line break
    // in the searched text makes sure that no status follows the label.
    EXPECT_EQ(compte("fichiers : emplacements du Finder : Label\n"), 1u);
}

TEST_F(ArbreDesActivites, UnEchecDeLOutilEstNoteAvecSonStatut) {
    // Set before poser_outil, which writes the status into the script.
    statut_outil = 3;
    poser_outil();
    ecrire();
    EXPECT_EQ(compte("fichiers : emplacements du Finder : Label (l'outil a échoué : 3)"), 1u);
    // With the tool gone it cannot start, which is logged differently from a tool that ran and
    // failed. In either case the tree file is still written.
    fs::remove(paquet() / "Contents/MacOS/velk-fichiers-domaine");
    ecrire();
    EXPECT_EQ(compte("fichiers : l'outil de l'emplacement n'a pas pu tourner ("), 1u);
    EXPECT_TRUE(fs::exists(fichier()));
}

TEST_F(ArbreDesActivites, LesMesuresVontParLotsDeDeuxMille) {
    poser_outil();
    for (int i = 0; i < 4500; ++i) {
        // Padding the number to 12 digits keeps each id in the shape of a UUID.
        projet(fmt::format("11111111-2222-4333-8444-{:012}", i), fmt::format("P{}", i));
    }
    ecrire();
    // 4500 projects make two full batches of 2000 and a last one of 500, whatever the size of the
    // pages they were read in.
    EXPECT_EQ(lots, (std::vector<std::size_t>{2000, 2000, 500}));
}

TEST_F(ArbreDesActivites, UnArbreIlliblePrendLObjetPrecedentSIlExiste) {
    poser_outil();
    projets_en_panne = true;
    ecrire();
    // With no earlier file there is nothing to fall back on, so the activity is left out and the
    // list is empty.
    EXPECT_EQ(lu(), R"({"activites":[]})");
    EXPECT_EQ(compte("fichiers : « Label » pas relue, arbre précédent gardé ("), 1u);
    // Two activities are on file, but only the one whose id matches the unreadable activity is
    // taken over. It is kept whole, even the unknown "zz", with its keys sorted on writing; the
    // other is dropped because it is not among the memberships.
    const std::string ancien =
        R"({"activites":[{"org":"autre"},{"org":")" + ORG + R"(","zz":[1],"nom":"Ancien"}]})";
    ASSERT_TRUE(disque::ecrire_atomique(fichier(), ancien));
    ecrire();
    EXPECT_EQ(lu(), R"({"activites":[{"nom":"Ancien","org":")" + ORG + R"(","zz":[1]}]})");
}

TEST_F(ArbreDesActivites, LesDossiersDuRegistreCompletentLesLiens) {
    poser_outil();
    projet(P1, "Un");
    projet(P2, "Deux");
    projet(P3, "Trois");
    const fs::path racine = maison / "VELK";
    const fs::path dehors = maison / "dehors/Un";
    const fs::path dedans = racine / "Label/Un";
    const fs::path vide = racine / "Label/a-Deux";
    const fs::path plein = racine / "Label/b-Deux";
    for (const auto& d : {dehors, dedans, vide, plein}) {
        fs::create_directories(d);
    }
    // One set file is enough to make this folder win over its empty sibling.
    ASSERT_TRUE(disque::ecrire_atomique(plein / "x.als", "x"));
    // P1 has a folder outside the root, linked first, and one inside; P2 has two inside, the empty
    // one first by name and by linking. Neither the order of linking nor the name may decide. P3's
    // folder does not exist.
    for (const auto& [dossier, id] : {std::pair{dehors, P1},
                                      {dedans, P1},
                                      {vide, P2},
                                      {plein, P2},
                                      {racine / "Label/disparu", P3}}) {
        registre::lier_dossier(essai.appli, dossier, id);
    }
    ecrire();
    const auto arbre = json::parse(lu());
    // Keyed by id, so that the checks do not depend on the order of the projects in the file.
    std::map<std::string, json> liens;
    for (const auto& p : arbre["activites"][0]["projets"]) {
        liens[p["id"]] = p["lien"];
    }
    EXPECT_EQ(liens[P1], dedans.string());
    EXPECT_EQ(liens[P2], plein.string());
    // A linked folder that is not on disk gives no link at all, not a dead path.
    EXPECT_TRUE(liens[P3].is_null());
}

} // namespace
} // namespace velk::bibliotheque
