/*
 * Checks the reading of the hosted database and the folders made from it on disk. Tests on the
 * Lectures fixture first get an AccesBase from session_et_cle, which carries address, key, user
 * and token, then pass it to the page and project readers. A second group needs no server: it
 * turns titles, folder records and session times into relative paths and creates them. The last
 * group runs preparer_dossiers_projet, which joins both halves: it reads the project, finds its
 * activity's folder in activites.json or its own in dossier.json, then reads folders and sessions
 * and creates what is missing.
 */
#include "service/dossier.hpp"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "outils_service.hpp"
#include "service/base_signee.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::dossier {
namespace {

using essais_service::AppliService;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string CLE = "cle-publique";
// The identifiers have the form of real ones because the readers refuse anything else before
// sending a request.
const std::string PROJET = "11111111-2222-4333-8444-555555555555";
const std::string ORG = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Tests use the count to prove that a line was logged once and not repeated. The search moves on
// by one character, so overlapping matches count: "aa" is found twice in "aaa".
std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
        ++n;
    }
    return n;
}

// Rows with the numbers from `debut` up to but not including `fin`. Different numbers make one
// page differ from the next, which matters because the reader stops when a page comes back
// unchanged.
json rangs(std::size_t debut, std::size_t fin) {
    json lignes = json::array();
    for (std::size_t i = debut; i < fin; ++i) {
        lignes.push_back({{"id", i}});
    }
    return lignes;
}

// The hosted database of project "abc" on abc.localhost, a signed-in user and the key known.
struct Lectures : ::testing::Test, essais_service::BaseSignee {
    Lectures() : BaseSignee(CLE) {}
    AccesBase acces(std::string phrase = "Tes activités s'afficheront") {
        auto a = soutien::executer(session_et_cle(essai.appli, std::move(phrase)));
        // The message is evaluated only when the check fails, so error() is not called on a result
        // that holds a value.
        EXPECT_TRUE(a) << a.error();
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded above and an empty access is returned.
        return a ? *a : AccesBase{};
    }
    std::vector<std::string> requetes() const {
        std::vector<std::string> r;
        for (const auto& q : base.requetes()) {
            r.push_back(q.requete);
        }
        return r;
    }
    // A single request with no filter and no paging, for the tests that look at how one answer is
    // treated.
    Resultat<std::vector<json>> une_page(const AccesBase& a) {
        return soutien::executer(requete_get(essai.appli, a, "t", {}));
    }
};

TEST_F(Lectures, LaSerieDemandeLeReseauPuisLaSessionPuisLaCle) {
    const auto a = acces();
    EXPECT_EQ(a.rest, fmt::format("https://abc.localhost:{}/rest/v1", base.port()));
    EXPECT_EQ(a.cle, CLE);
    EXPECT_EQ(a.utilisateur, "u-1");

    essai.deconnecter();
    // Signed out but still online, so the missing session is what is reported.
    EXPECT_EQ(soutien::executer(session_et_cle(essai.appli, "x")).error(), SANS_SESSION);
    // Now both network and session are missing, and the network's message wins. The caller's
    // phrase is set between "Pas de réseau." and "au retour.", so it has to be the start of a
    // sentence.
    reseau::perdu(essai.appli);
    EXPECT_EQ(soutien::executer(session_et_cle(essai.appli, "La descente reprendra")).error(),
              "Pas de réseau. La descente reprendra au retour.");
}

TEST_F(Lectures, ToutesLesPagesSeLisentParMille) {
    base.route("GET", "/rest/v1/t", [](const auto& q, httplib::Response& r) {
        std::smatch m;
        std::regex_search(q.requete, m, std::regex("offset=([0-9]+)"));
        // The page is cut from 2500 rows at the offset asked for: offsets 0 and 1000 give 1000
        // rows, and 2000 gives the last 500.
        const std::size_t debut = std::stoul(m[1]);
        r.set_content(rangs(debut, std::min<std::size_t>(debut + 1000, 2500)).dump(),
                      "application/json");
    });
    const auto lignes = soutien::executer(
        lire_toutes_les_pages(essai.appli, acces(), "t", {{"project_id", "eq.p"}}));
    ASSERT_TRUE(lignes) << lignes.error();
    EXPECT_EQ(lignes->size(), 2500U);
    // The third page is shorter than the limit, which ends the reading without a fourth request.
    // The fixed order by id keeps rows from moving between pages.
    EXPECT_EQ(requetes(), (std::vector<std::string>{
                              "project_id=eq.p&order=id&limit=1000&offset=0",
                              "project_id=eq.p&order=id&limit=1000&offset=1000",
                              "project_id=eq.p&order=id&limit=1000&offset=2000",
                          }));
}

TEST_F(Lectures, UneBaseQuiIgnoreLeDecalageNeRemplitPasLaMemoire) {
    // The same full page at every offset: the read stops at the first repeat.
    base.repondre("GET", "/rest/v1/t", 200, rangs(0, 1000).dump());
    const auto lignes = soutien::executer(lire_toutes_les_pages(essai.appli, acces(), "t", {}));
    // The 1000 rows already read are not returned as if they were the whole table: the call fails.
    EXPECT_EQ(lignes.error(), BASE_INJOIGNABLE);
    // Two requests: the second page is needed to see that it equals the first.
    EXPECT_EQ(requetes().size(), 2U);
    EXPECT_EQ(occurrences(essai.journal(),
                          "dossiers : t → la même page revient, lecture arrêtée à 1000 lignes"),
              1U);
}

TEST_F(Lectures, Un401AuMilieuReleveLeJetonEtRefaitSeulementCettePage) {
    // Atomic because the handler runs on the server's side, not in the test's own thread.
    std::atomic<int> refus{0};
    base.route("GET", "/rest/v1/t", [&](const auto& q, httplib::Response& r) {
        // The counter moves only for offset 1000, since the right side is skipped for other pages.
        // The first such request is refused and the second is served.
        if (q.requete.ends_with("offset=1000") && refus++ == 0) {
            // Meanwhile the site's page has renewed the session.
            essai.connecter(3'500);
            r.status = 401;
            r.set_content(R"({"message":"JWT expired"})", "application/json");
            return;
        }
        // Offset 0 gives a full page and offset 1000 gives 500 rows, hence the 1500 expected
        // below.
        const std::size_t debut = q.requete.ends_with("offset=0") ? 0 : 1000;
        r.set_content(rangs(debut, debut == 0 ? 1000 : 1500).dump(), "application/json");
    });
    const auto a = acces();
    // Copied before the reading, because the token held by `a` is replaced when the refused page
    // is tried again.
    const auto premier = a.jeton();
    const auto lignes = soutien::executer(lire_toutes_les_pages(essai.appli, a, "t", {}));
    ASSERT_TRUE(lignes) << lignes.error();
    EXPECT_EQ(lignes->size(), 1500U);
    const auto q = base.requetes();
    // One request for the first page and two for the second: the rows already read are not asked
    // for again.
    ASSERT_EQ(q.size(), 3U);
    EXPECT_TRUE(q[1].requete.ends_with("offset=1000"));
    EXPECT_TRUE(q[2].requete.ends_with("offset=1000"));
    EXPECT_EQ(q[1].entete("Authorization"), "Bearer " + premier);
    EXPECT_NE(q[2].entete("Authorization"), q[1].entete("Authorization"));
    // The whole series now holds the new token.
    EXPECT_EQ(q[2].entete("Authorization"), "Bearer " + a.jeton());
    EXPECT_EQ(occurrences(essai.journal(), "dossiers : t → 401, jeton relevé, nouvel essai"), 1U);
}

TEST_F(Lectures, Un401SansNouveauJetonNEstPasRepete) {
    base.repondre("GET", "/rest/v1/t", 401, "refusé");
    EXPECT_EQ(une_page(acces()).error(), BASE_INJOIGNABLE);
    // The session still holds the token that was just refused, so sending it again would bring the
    // same answer.
    EXPECT_EQ(base.requetes().size(), 1U);
    EXPECT_EQ(occurrences(essai.journal(), "dossiers : t → 401 Unauthorized refusé"), 1U);
}

TEST_F(Lectures, LesAutresEchecsDonnentUnePhraseEtUneLigne) {
    const auto a = acces();
    base.repondre("GET", "/rest/v1/t", 503, std::string(400, 'x'));
    // The site answered with a fault of its own: it was not slow.
    EXPECT_EQ(une_page(a).error(), SITE_EN_PANNE);
    // The body has 400 characters and the log keeps 300. The newline in the searched text proves
    // the cut, since a longer run of "x" would not match.
    EXPECT_EQ(occurrences(essai.journal(),
                          "dossiers : t → 503 Service Unavailable " + std::string(300, 'x') + "\n"),
              1U);

    // Status 200 is not enough: the body has to be a list of rows. An object and a text that is
    // not JSON are both refused.
    for (const std::string corps : {R"({"message":"x"})", "pas du json"}) {
        base.repondre("GET", "/rest/v1/t", 200, corps);
        EXPECT_EQ(une_page(a).error(), BASE_INJOIGNABLE) << corps;
    }
    base.repondre("GET", "/rest/v1/t", 404, "");
    EXPECT_EQ(une_page(a).error(), BASE_INJOIGNABLE);
    // An answer with an error status still proves that the server was reached, so none of these
    // failures marks the network as lost.
    EXPECT_TRUE(reseau::en_ligne(essai.appli));
}

TEST_F(Lectures, UnSiteMuetCoupeLeReseau) {
    const auto a = acces();
    // Here the connection is cut with no HTTP answer at all, and that does change the shared
    // network state.
    base.couper("GET", "/rest/v1/t");
    EXPECT_EQ(une_page(a).error(), PAS_DE_RESEAU);
    EXPECT_FALSE(reseau::en_ligne(essai.appli));
}

TEST_F(Lectures, LaListeDesProjetsConstruitSesFiltres) {
    // The second row has a numeric id and is left out of the result. The third lacks title,
    // activity and dates: it is kept with default names and empty texts, and its empty file list
    // counts as 0.
    base.repondre("GET", "/rest/v1/projects", 200,
                  R"([{"id":"p1","title":"Démo","org_id":"o","created_at":"2024",
                       "organizations":{"name":"Ana"},"files":[{"id":"f"}],"slug":"demo"},
                      {"id":2},{"id":"p3","files":[]}])");
    const auto a = acces();
    // The characters that have a meaning in a filter are removed from the search text: "  a*b (c).
    // " becomes "ab c", then "ab+c" in the query. The last argument asks for the files, which adds
    // their join and the filter that leaves out deleted ones.
    const auto liste = soutien::executer(
        lister_projets(essai.appli, a, ORG, PROJET, std::string("  a*b (c). "), true));
    ASSERT_TRUE(liste) << liste.error();
    EXPECT_EQ(*liste, (std::vector<ProjetSite>{{"p1", "Démo", "Ana", "o", "2024", "demo", 1},
                                               {"p3", "Sans titre", "Activité", "", "", {}, 0}}));
    EXPECT_EQ(requetes().back(),
              "org_id=eq." + ORG + "&id=eq." + PROJET +
                  "&title=ilike.*ab+c*&files.deleted_at=is.null"
                  "&select=id%2Cslug%2Corg_id%2Ctitle%2Ccreated_at%2Cupdated_at%2C"
                  "organizations%21projects_org_id_fkey%28name%29%2Cfiles%21files_project_id_"
                  "fkey%28id%29&deleted_at=is.null&order=updated_at.desc&limit=1000");

    (void)soutien::executer(
        lister_projets(essai.appli, a, std::nullopt, std::nullopt, std::string("   "), false));
    // A search text made of blanks adds no title filter, and without the files their join is gone
    // as well.
    EXPECT_EQ(requetes().back(), "select=id%2Cslug%2Corg_id%2Ctitle%2Ccreated_at%2Cupdated_at%2C"
                                 "organizations%21projects_org_id_fkey%28name%29&deleted_at=is.null"
                                 "&order=updated_at.desc&limit=1000");

    // An identifier that is not one cannot reach the filter.
    const auto avant = base.requetes().size();
    EXPECT_EQ(soutien::executer(lister_projets(essai.appli, a, std::string("x&org_id=neq.y"),
                                               std::nullopt, std::nullopt, false))
                  .error(),
              "identifiant refusé : « x&org_id=neq.y »");
    // The refusal comes before any request, so the text of a false identifier does not leave the
    // application.
    EXPECT_EQ(base.requetes().size(), avant);
}

// --- Local folders ---

TEST(NomLocal, FaitUnNomDeDossierDUnTitre) {
    // A slash or colon becomes " - ". A hyphen inside a word is left alone unless such a
    // replacement takes place: "Mix-Down" stays, but "Mix-Down / Live" becomes "Mix - Down -
    // Live". Final dots and spaces are dropped, and a title with nothing left gets the default
    // name. The literal with the control character is split in two because "b" is a hexadecimal
    // digit and would be read as part of the escape.
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"Live 2024/05", "Live 2024 - 05"},
        {"Mix: final", "Mix - final"},
        {"Mix-Down", "Mix-Down"},
        {"A - B/C", "A - B - C"},
        {"Mix-Down / Live", "Mix - Down - Live"},
        {"  deux\t\u00a0 blancs  ", "deux blancs"},
        {"a\x01"
         "b",
         "a b"},
        {". . ..", "Sans nom"},
        {"Fin...", "Fin"},
        {"", "Sans nom"},
    };
    for (const auto& [titre, nom] : cas) {
        EXPECT_EQ(nom_local(titre), nom) << titre;
    }
    // 200 characters at most, and no more bytes than leave room for a suffix under the 255
    // that Linux takes; cut between characters.
    EXPECT_EQ(nom_local(std::string(250, 'x')), std::string(200, 'x'));
    std::string accents;
    for (int i = 0; i < 150; ++i) {
        accents += "é";
    }
    // Here the byte limit acts before the character limit: 150 letters of two bytes make 300
    // bytes, and 240 bytes hold 120 of them.
    EXPECT_EQ(nom_local(accents), accents.substr(0, 240));
    const auto decale = nom_local("a" + accents);
    // The leading "a" shifts the letters by one byte, so a cut at 240 would split one. The name
    // stops at 239 bytes: one, plus 119 letters of two bytes.
    EXPECT_EQ(decale, "a" + accents.substr(0, 238));
    EXPECT_TRUE(texte::est_utf8(decale));
}

TEST(NomLocal, NumeroteLesHomonymesDUneActiviteParDateDeCreation) {
    // The list is not in date order, and "demo" differs from "Demo" only by case. The two count as
    // the same name, so that they do not meet in one folder on a disk that ignores case. "d"
    // belongs to another activity and needs no number.
    const std::vector<ProjetSite> projets = {
        {"c", "Demo", "", "o1", "2024-03", {}, 0},
        {"a", "Demo", "", "o1", "2024-01", {}, 0},
        {"b", "demo", "", "o1", "2024-02", {}, 0},
        {"d", "Demo", "", "o2", "2024-04", {}, 0},
    };
    // The oldest keeps the plain name and the others get their number by date. A project created
    // later therefore does not rename the folders of the earlier ones.
    const auto noms = chemins_des_dossiers(projets);
    EXPECT_EQ(noms.at("a"), "Demo");
    EXPECT_EQ(noms.at("b"), "demo (2)");
    EXPECT_EQ(noms.at("c"), "Demo (3)");
    EXPECT_EQ(noms.at("d"), "Demo");
}

TEST(Disposition, PlaceLesDossiersSousLaRacineEtLesSeances) {
    const ProjetSite projet{"p", "Chanson", "", "o", "", {}, 0};
    // "Kicks" comes before its parent, so parents have to be looked up in the whole list. The
    // folder whose parent is absent and the one of another project must not appear in the result.
    std::vector<DossierSite> dossiers = {
        {"k", "p", "Kicks", "s"},
        {"s", "p", "Samples", {}},
        {"x", "p", "Orphelin", "absent"},
        {"z", "autre", "Ailleurs", {}},
    };
    // A chain of 33 folders: the deepest needs 32 lookups, one more would need 33.
    for (int i = 1; i <= 33; ++i) {
        // The first folder lies at the root and each later one is inside the one before, so n33
        // has 32 parents above it.
        dossiers.push_back({"n" + std::to_string(i), "p", "N" + std::to_string(i),
                            i == 1 ? std::nullopt : std::optional("n" + std::to_string(i - 1))});
    }
    // One level too deep: it is left out, while the 33 above it stay.
    dossiers.push_back({"n34", "p", "N34", "n33"});
    const std::vector<Seance> seances = {{"p", "pas une date"}, {"q", "2024-05-17T14:30:00Z"}};

    const auto d = disposer_projets(projet, dossiers, seances);
    std::vector<fs::path> chemins;
    for (const auto& e : d) {
        chemins.push_back(e.chemin);
        // Every entry carries the totals for the whole project. The 35 folders are Kicks, Samples
        // and the chain of 33; the session of project "q" is not counted.
        EXPECT_EQ(e.dossiers, 35U);
        EXPECT_EQ(e.seances, 1U);
    }
    // One entry for the project's root, 35 for folders and one for the session.
    ASSERT_EQ(chemins.size(), 37U);
    EXPECT_EQ(chemins[0], "Chanson");
    // Entries follow the order of the input, so a child can come before its parent, and whoever
    // creates them has to make missing parents on the way.
    EXPECT_EQ(chemins[1], "Chanson/Samples/Kicks");
    EXPECT_EQ(chemins[2], "Chanson/Samples");
    fs::path profond = "Chanson";
    for (int i = 1; i <= 33; ++i) {
        profond /= "N" + std::to_string(i);
    }
    EXPECT_EQ(chemins[35], profond);
    // A start time that cannot be read as a date is used as the folder's name as it stands, so the
    // session is not lost.
    EXPECT_EQ(chemins[36], "Chanson/Séances/pas une date");
}

TEST(Disposition, NommeUneSeanceDansLeDecalageDonne) {
    EXPECT_EQ(nom_de_seance("2024-05-17T14:30:00Z", 3'600), "2024-05-17 15h30");
    EXPECT_EQ(nom_de_seance("2024-05-17T14:30:00.123+02:00", 0), "2024-05-17 12h30");
    EXPECT_EQ(nom_de_seance("2024-12-31T23:30:00Z", 3'600), "2025-01-01 00h30");
    // With no offset to apply, the clock time stays as written.
    EXPECT_EQ(nom_de_seance("2024-05-07T09:05:00-05:00", std::nullopt), "2024-05-07 09h05");
    // In order: a day that does not exist, a space in place of the "T", another date format, no
    // offset from UTC, and text after the end.
    for (const auto* mauvais : {"2024-02-30T10:00:00Z", "2024-05-17 14:30", "17/05/2024",
                                "2024-05-17T14:30:00", "2024-05-17T14:30:00Zx"}) {
        EXPECT_FALSE(nom_de_seance(mauvais, 0)) << mauvais;
    }
}

TEST(Disposition, LesCheminsDeviennentRelatifsALaRacine) {
    // The comparison goes by whole path parts: "Chansons/x" begins with the letters of "Chanson"
    // but is not inside it, so it stays unchanged. The root itself becomes the empty path, which
    // creer_sous_dossiers takes as its base folder.
    EXPECT_EQ(
        chemins_relatifs({"Chanson", "Chanson/Samples/Kicks", "Chansons/x", "Autre"}, "Chanson"),
        (std::vector<fs::path>{"", "Samples/Kicks", "Chansons/x", "Autre"}));
}

TEST(Disposition, CreeCeQuiManqueEtLaisseCeQuiEstLa) {
    soutien::DossierTemporaire t;
    const auto base = t.chemin() / "Projet";
    fs::create_directories(base);
    std::ofstream(base / "Fichier") << "x";
    // Only "A/B" counts as created. The base is already there, a regular file holds the name
    // "Fichier" and is left alone, and "A" was made on the way to "A/B".
    const auto n = creer_sous_dossiers(base, {"", "Fichier", "A/B", "A"});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1U);
    EXPECT_TRUE(fs::is_directory(base / "A" / "B"));
    EXPECT_TRUE(fs::is_regular_file(base / "Fichier"));
    EXPECT_EQ(creer_sous_dossiers(base, {}), 0U);
    // Nothing can be created below a regular file, so the system's error is handed back in place
    // of a count.
    EXPECT_EQ(creer_sous_dossiers(base / "Fichier", {"sous"}).error().value() != 0, true);
}

TEST_F(Lectures, PreparerUnProjetCreeSesDossiersEtSesSeances) {
    const auto activite = essai.donnees() / "Sons";
    { std::ofstream(essai.donnees() / "activites.json") << json{{ORG, activite.string()}}.dump(2); }
    base.route("GET", "/rest/v1/projects", [](const auto& q, httplib::Response& r) {
        const json demo = {{"id", PROJET},
                           {"title", "Démo: finale"},
                           {"org_id", ORG},
                           {"created_at", "2024-02"},
                           {"organizations", {{"name", "Ana"}}}};
        const json plus_ancien = {{"id", "99999999-2222-4333-8444-555555555555"},
                                  {"title", "démo - finale"},
                                  {"org_id", ORG},
                                  {"created_at", "2024-01"}};
        // Tells the request for one project from the one for the activity's list. A plain search
        // for "id=eq." would not do, because "org_id=eq." contains it.
        const bool un_seul =
            q.requete.find("&id=eq.") != std::string::npos || q.requete.starts_with("id=eq.");
        r.set_content((un_seul ? json::array({demo}) : json::array({demo, plus_ancien})).dump(),
                      "application/json");
    });
    base.repondre(
        "GET", "/rest/v1/file_folders", 200,
        json::array({{{"id", "s"}, {"project_id", PROJET}, {"name", "Samples"}},
                     {{"id", "k"}, {"project_id", PROJET}, {"name", "Kicks"}, {"parent_id", "s"}}})
            .dump());
    // The second row's time is a number and is passed over.
    base.repondre("GET", "/rest/v1/bookings", 200,
                  R"([{"starts_at":"pas une date"},{"starts_at":3}])");
    // The first session is the one already read from bookings and counts once. The cancelled one
    // and the row without a session are left out, so two remain in all.
    base.repondre("GET", "/rest/v1/booking_projects", 200,
                  R"([{"bookings":{"starts_at":"pas une date"}},
                      {"bookings":{"starts_at":"annulée","annulee_le":"2024-01-01"}},
                      {"bookings":{"starts_at":"autre date"}},{"x":1}])");

    const auto chemin = soutien::executer(preparer_dossiers_projet(essai.appli, PROJET));
    ASSERT_TRUE(chemin) << chemin.error();
    // The older project of the same name keeps the plain name.
    EXPECT_EQ(*chemin, activite / "Démo - finale (2)");
    EXPECT_TRUE(fs::is_directory(*chemin / "Samples" / "Kicks"));
    EXPECT_TRUE(fs::is_directory(*chemin / "Séances" / "pas une date"));
    EXPECT_TRUE(fs::is_directory(*chemin / "Séances" / "autre date"));
    EXPECT_FALSE(fs::exists(*chemin / "Séances" / "annulée"));
    // Five created: the project's folder, Samples, Kicks and the two sessions. "Séances" is made
    // on the way and is not counted.
    EXPECT_EQ(occurrences(essai.journal(),
                          "dossier « Démo: finale » : 2 dossier(s), 2 séance(s) — 5 créé(s)"),
              1U);
    std::vector<std::string> tables;
    for (const auto& q : base.requetes()) {
        tables.push_back(q.chemin);
    }
    // Projects are read twice: first the project itself, then its activity's list, which is needed
    // to number folders of the same name.
    EXPECT_EQ(tables, (std::vector<std::string>{"/rest/v1/projects", "/rest/v1/projects",
                                                "/rest/v1/file_folders", "/rest/v1/bookings",
                                                "/rest/v1/booking_projects"}));
    EXPECT_EQ(base.requetes()[2].requete,
              "select=id%2Cproject_id%2Cparent_id%2Cname&project_id=eq." + PROJET +
                  "&order=id&limit=1000&offset=0");
}

// The database of one activity whose projects the test gives, with no folders or sessions.
struct Preparer : Lectures {
    void SetUp() override {
        Lectures::SetUp();
        activite = essai.donnees() / "Sons";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the application reads it.
        std::ofstream(essai.donnees() / "activites.json") << json{{ORG, activite.string()}}.dump(2);
        base.repondre("GET", "/rest/v1/file_folders", 200, "[]");
        base.repondre("GET", "/rest/v1/bookings", 200, "[]");
        base.repondre("GET", "/rest/v1/booking_projects", 200, "[]");
    }
    // `titre` for the project, and an older project of the same activity with the same title.
    void projets(const std::string& titre) {
        // The title is captured by copy because the server calls the handler later, when the
        // argument of `projets` no longer exists.
        base.route("GET", "/rest/v1/projects", [titre](const auto& q, httplib::Response& r) {
            const json projet = {{"id", PROJET},
                                 {"title", titre},
                                 {"org_id", ORG},
                                 {"created_at", "2024-02"},
                                 {"organizations", {{"name", "Ana"}}}};
            const json ancien = {{"id", "99999999-2222-4333-8444-555555555555"},
                                 {"title", titre},
                                 {"org_id", ORG},
                                 {"created_at", "2024-01"}};
            // "org_id=eq." contains "id=eq.", so the second condition is needed to recognise the
            // request for a single project.
            const bool un_seul = q.requete.find("id=eq.") != std::string::npos &&
                                 q.requete.find("org_id=eq.") == std::string::npos;
            r.set_content((un_seul ? json::array({projet}) : json::array({projet, ancien})).dump(),
                          "application/json");
        });
    }
    // Shows whether the activity's list was read on top of the project itself: one read or two.
    std::size_t lectures_des_projets() const {
        std::size_t n = 0;
        for (const auto& q : base.requetes()) {
            n += q.chemin == "/rest/v1/projects";
        }
        return n;
    }
    fs::path activite;
};

TEST_F(Preparer, UnTitreLongDonneUnDossierQueLinuxAccepte) {
    // 300 bytes of title: cut at 240, then " (2)" for the older namesake.
    std::string titre;
    for (int i = 0; i < 150; ++i) {
        titre += "é";
    }
    projets(titre);
    const auto chemin = soutien::executer(preparer_dossiers_projet(essai.appli, PROJET));
    ASSERT_TRUE(chemin) << chemin.error();
    const auto nom = chemin->filename().string();
    // The suffix is added after the cut: 240 bytes plus the four of " (2)" make 244, below the
    // limit of 255.
    EXPECT_EQ(nom, titre.substr(0, 240) + " (2)");
    EXPECT_LE(nom.size(), 255U);
    EXPECT_TRUE(fs::is_directory(*chemin));
}

TEST_F(Preparer, UnDossierDejaLieAuProjetEstRepris) {
    projets("Chanson");
    const auto lie = activite / "Mon dossier à moi";
    registre::Registre r;
    // The link in the registry decides the folder, although its name has nothing to do with the
    // title. The folder does not exist yet and is created at that place.
    r.projets = {{lie.string(), PROJET}};
    std::ofstream(essai.donnees() / "dossier.json", std::ios::binary) << registre::encoder(r);
    base.repondre("GET", "/rest/v1/file_folders", 200,
                  R"([{"id":"s","project_id":")" + PROJET + R"(","name":"Samples"}])");

    const auto chemin = soutien::executer(preparer_dossiers_projet(essai.appli, PROJET));
    ASSERT_TRUE(chemin) << chemin.error();
    EXPECT_EQ(*chemin, lie);
    EXPECT_TRUE(fs::is_directory(lie / "Samples"));
    // No name to choose: the activity's project list is not read.
    EXPECT_EQ(lectures_des_projets(), 1U);
    // No second folder is made from the title beside the linked one.
    EXPECT_FALSE(fs::exists(activite / "Chanson"));
}

TEST_F(Lectures, PreparerUnProjetDitCeQuiManque) {
    base.repondre("GET", "/rest/v1/projects", 200, "[]");
    EXPECT_EQ(soutien::executer(preparer_dossiers_projet(essai.appli, PROJET)).error(),
              "Ce projet n'est pas dans ta liste.");
    // The project is now found, but this test writes no activites.json, so its activity has no
    // folder on disk. The message gives the activity's name from the database.
    base.repondre(
        "GET", "/rest/v1/projects", 200,
        json::array({{{"id", PROJET}, {"org_id", ORG}, {"organizations", {{"name", "Ana"}}}}})
            .dump());
    EXPECT_EQ(soutien::executer(preparer_dossiers_projet(essai.appli, PROJET)).error(),
              "Choisis d'abord le dossier de l'activité « Ana ».");
    const auto avant = base.requetes().size();
    EXPECT_EQ(soutien::executer(preparer_dossiers_projet(essai.appli, "p),id.neq.(x")).error(),
              "identifiant refusé : « p),id.neq.(x »");
    // The count is unchanged: a malformed identifier is refused before the project is looked up.
    EXPECT_EQ(base.requetes().size(), avant);
}

} // namespace
} // namespace velk::dossier
