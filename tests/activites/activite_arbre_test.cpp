// The activity tree against a fake hosted database: the reads it makes and their query pairs,
// its lines and their order, what the registry learns, and its failures.

#include "activites/arbre.hpp"
#include "activites/montee.hpp"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "etat/registre_essai.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/garde.hpp"
#include "service/base_signee.hpp"
#include "soutien/chemins_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"

namespace velk::activite {
namespace {

using nlohmann::json;
using Paires = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

const std::string ORG = "0a000000-0000-4000-8000-000000000001";

// The number is zero-padded to 12 digits, so an id always has the 36 characters of a UUID for the
// small numbers used here: id_projet(1) ends in 000000000001. Other code cuts at fixed offsets and
// relies on this width: substr(30) keeps the last six digits for the slug, and substr(27) skips
// "eq." plus the 24 leading characters.
std::string id_projet(int n) {
    return fmt::format("0b000000-0000-4000-8000-{:012}", n);
}

// The query of a request as its decoded pairs, in the order sent.
Paires paires(const std::string& requete) {
    Paires r;
    std::size_t debut = 0;
    // An empty query gives no pair. For "a=1&b", the first turn takes "a=1" and moves debut to 4,
    // the second takes "b" up to the end, and debut becomes 6, past the size of 5, which stops the
    // loop. A trailing '&' would still give one last empty pair, so a stray separator shows in the
    // comparisons.
    while (debut <= requete.size() && !requete.empty()) {
        auto fin = requete.find('&', debut);
        if (fin == std::string::npos) {
            fin = requete.size();
        }
        const auto morceau = requete.substr(debut, fin - debut);
        const auto egal = morceau.find('=');
        // Decoding comes after the split, so an encoded '&' or '=' inside a value cannot be taken
        // for a separator. The flag true also turns '+' into a space. A piece without '=' becomes
        // a key with an empty value.
        r.emplace_back(httplib::detail::decode_url(morceau.substr(0, egal), true),
                       egal == std::string::npos
                           ? ""
                           : httplib::detail::decode_url(morceau.substr(egal + 1), true));
        debut = fin + 1;
    }
    return r;
}

// The first pair with the key wins. A missing key and a key sent with an empty value both give an
// empty string, so callers cannot tell them apart; the tests that care about presence compare
// whole lists of pairs instead.
std::string valeur(const Paires& p, std::string_view cle) {
    for (const auto& [c, v] : p) {
        if (c == cle) {
            return v;
        }
    }
    return {};
}

// The service side of one activity: its projects with their folders and files. The routes
// answer from this model, pages of 1,000 rows as the database does.
struct Modele {
    struct Projet {
        std::string id;
        std::string titre;
        std::vector<json> dossiers;
        std::vector<json> fichiers;
    };
    // Held by the route handlers while they read the model, and by a test that changes the model
    // between two calculations. The mutex is not recursive, and a test that kept it during
    // calculer would block the handlers.
    std::mutex verrou;
    std::vector<Projet> projets;
    std::set<std::string> pannes; // tables that answer 500

    // The reference points into the vector, so the next call may invalidate it: fill the project
    // before adding another one. The lock is released on return, so what is written through the
    // reference is not covered by it and has to be done before calculer sends requests.
    Projet& ajouter(int n, std::string titre) {
        std::lock_guard v(verrou);
        projets.push_back({id_projet(n), std::move(titre), {}, {}});
        return projets.back();
    }
};

// Builds a row of the "files" table in the shape the select asks for, with its versions embedded.
// By default the file sits at the top of the project, its current version is 1 and it has no
// version rows. The current version and the versions are raw JSON so that a test can pass text or
// null where a number or an array is expected.
json fichier(std::string id, std::string nom, json versions = json::array(), json dossier = nullptr,
             json version = 1) {
    return {{"id", std::move(id)},
            {"name", std::move(nom)},
            {"folder_id", std::move(dossier)},
            {"current_version", std::move(version)},
            {"file_versions", std::move(versions)}};
}

// Without a fingerprint the row carries an explicit null, which leaves the size as the one thing a
// local file can be compared with.
json version(int no, std::uint64_t taille, json empreinte = nullptr) {
    return {{"version_no", no}, {"size_bytes", taille}, {"empreinte", std::move(empreinte)}};
}

struct Arbre : ::testing::Test, essais_service::BaseSignee {
    soutien::DossierTemporaire temporaire;
    // The followed folder, four components deep: its project folders have five.
    const fs::path sons = temporaire / "Suivi";
    Modele modele;

    Arbre() {
        registre::essai::Reglages r;
        r.refuser_fil = true; // the registry changes in memory; nothing is written
        registre::essai::regler(essai.appli, r);
        // The account belongs to a single activity, ORG. Asking for another id is how the "not in
        // your list" error is reached.
        base.repondre("GET", "/rest/v1/organization_members", 200,
                      json::array({{{"org_id", ORG},
                                    {"role", "membre"},
                                    {"organizations", {{"id", ORG}, {"name", "Label"}}}}})
                          .dump());
        base.route("GET", "/rest/v1/projects",
                   [this](const auto& q, auto& rep) { servir_projets(q, rep); });
        // The table name is captured by value: the handler outlives the loop variable. Both tables
        // share one handler and differ in the rows it picks.
        for (const std::string table : {"file_folders", "files"}) {
            base.route("GET", "/rest/v1/" + table,
                       [this, table](const auto& q, auto& rep) { servir_page(table, q, rep); });
        }
    }

    // Creates the folder and maps ORG to it in activites.json. A test that skips this call runs
    // with an activity that has no followed folder.
    void suivre() {
        fs::create_directories(sons);
        essai.dossier.ecrire("activites.json", json{{ORG, sons.string()}}.dump());
    }
    fs::path ecrire(const fs::path& relatif, const std::string& contenu) {
        return temporaire.ecrire("Suivi" / relatif, contenu);
    }

    // Applies the id filter alone; the title search, the order and the limit are ignored, and rows
    // come back in insertion order. A test of the search must therefore check the query that was
    // sent, not expect the fake to have filtered.
    void servir_projets(const soutien::RequeteRecue& q, httplib::Response& rep) {
        const auto p = paires(q.requete);
        // The listing with counts is recognised by the embedded "files!" relation, which
        // SELECT_PROJETS does not contain. The same route thus serves both forms of the listing.
        const bool comptes = valeur(p, "select").find("files!") != std::string::npos;
        const auto id = valeur(p, "id");
        std::lock_guard v(modele.verrou);
        json lignes = json::array();
        for (const auto& projet : modele.projets) {
            if (!id.empty() && id != "eq." + projet.id) {
                continue;
            }
            json l = {{"id", projet.id},
                      {"slug", "slug-" + projet.id.substr(30)},
                      {"org_id", ORG},
                      {"title", projet.titre},
                      {"created_at", "2024-01-01T00:00:00Z"},
                      {"organizations", {{"name", "Label"}}}};
            // One object per file, so the number of tracks is the length of this array: three
            // files in the model give a pistes_site of 3. Without the relation the key is absent
            // altogether.
            if (comptes) {
                l["files"] = json::array();
                for (const auto& f : projet.fichiers) {
                    l["files"].push_back({{"id", f["id"]}});
                }
            }
            lignes.push_back(std::move(l));
        }
        rep.set_content(lignes.dump(), "application/json");
    }

    void servir_page(const std::string& table, const soutien::RequeteRecue& q,
                     httplib::Response& rep) {
        const auto p = paires(q.requete);
        std::lock_guard v(modele.verrou);
        // The failure is per table, so the projects can be listed normally while the reading of
        // their files fails.
        if (modele.pannes.contains(table)) {
            rep.status = 500;
            return;
        }
        // std::stoul throws on an empty string, so this handler requires both offset and limit in
        // the query.
        const auto offset = std::stoul(valeur(p, "offset"));
        const auto limit = std::stoul(valeur(p, "limit"));
        json lignes = json::array();
        for (const auto& projet : modele.projets) {
            if (valeur(p, "project_id") != "eq." + projet.id) {
                continue;
            }
            const auto& rangs = table == "files" ? projet.fichiers : projet.dossiers;
            // The slice follows the limit of the request. With 1,001 rows and a limit of 1,000,
            // offset 0 gives rows 0 to 999 and offset 1000 gives the last one; with exactly 1,000
            // rows, offset 1000 gives an empty array.
            for (std::size_t i = offset; i < rangs.size() && i < offset + limit; ++i) {
                lignes.push_back(rangs[i]);
            }
        }
        rep.set_content(lignes.dump(), "application/json");
    }

    Resultat<ArbreActivite> calculer(std::optional<std::string> recherche = std::nullopt,
                                     std::optional<std::string> projet = std::nullopt) {
        return soutien::executer(arbre(essai.appli, ORG, std::move(recherche), std::move(projet)));
    }

    std::vector<std::string> titres(const ArbreActivite& a) {
        std::vector<std::string> t;
        for (const auto& p : a.projets) {
            t.push_back(p.titre);
        }
        return t;
    }

    // The requests after the activities' listing, as (table, pairs).
    std::vector<std::pair<std::string, Paires>> lectures() {
        std::vector<std::pair<std::string, Paires>> r;
        for (const auto& q : base.requetes()) {
            if (q.chemin != "/rest/v1/organization_members") {
                // The 9 characters removed are "/rest/v1/", which leaves the bare table name. The
                // requests keep their order of arrival, so back() is the latest one.
                r.emplace_back(q.chemin.substr(9), paires(q.requete));
            }
        }
        return r;
    }
};

const std::string SELECT_PROJETS =
    "id,slug,org_id,title,created_at,updated_at,organizations!projects_org_id_fkey(name)";

// Two calculations in a row: the first has to match folder and file by comparison, the second has
// to rely on what the registry kept from the first.
TEST_F(Arbre, DemoUnTrouveParSonNomPuisParSonChemin) {
    suivre();
    const auto voix = ecrire("Démo 1/voix.wav", "0123456789");
    ecrire("Sans projet/Prises/b.wav", "abc");
    // "Démo 1" and "DEMO-1" agree once accents, case and separators are set aside. The file's
    // version has no fingerprint, so the match rests on the name and on the size, 10 bytes on both
    // sides.
    auto& demo = modele.ajouter(1, "DEMO-1");
    demo.fichiers.push_back(fichier("f1", "voix.wav", json::array({version(1, 10)})));
    modele.ajouter(2, "Service seul").fichiers.push_back(fichier("f9", "x.wav"));

    const auto premier = calculer();
    ASSERT_TRUE(premier) << premier.error() << essai.journal();
    EXPECT_FALSE(premier->borne);
    EXPECT_EQ(premier->activite.org, ORG);
    ASSERT_EQ(titres(*premier),
              (std::vector<std::string>{"Démo 1", "Sans projet", "Service seul"}));

    const auto& trouve = premier->projets[0];
    EXPECT_EQ(trouve.id, id_projet(1));
    EXPECT_EQ(trouve.slug, "slug-" + id_projet(1).substr(30));
    EXPECT_EQ(trouve.chemin, (sons / "Démo 1").string());
    EXPECT_TRUE(trouve.present);
    EXPECT_FALSE(trouve.garde);
    EXPECT_EQ(trouve.pistes_site, 1U);
    ASSERT_EQ(trouve.fichiers.size(), 1U);
    EXPECT_EQ(trouve.fichiers[0].etat, EtatFichierActivite::suivi);
    EXPECT_EQ(trouve.comptes, (std::map<std::string, std::size_t>{{"suivi", 1}}));

    // A folder unknown to the service has no id and no tracks there, yet its file is listed with
    // its sub-folder and its 3 bytes, ready to be sent.
    const auto& seul = premier->projets[1];
    EXPECT_EQ(seul.id, std::nullopt);
    EXPECT_EQ(seul.pistes_site, 0U);
    ASSERT_EQ(seul.fichiers.size(), 1U);
    EXPECT_EQ(seul.fichiers[0],
              (FichierActivite{"b.wav", "Prises", (sons / "Sans projet/Prises/b.wav").string(),
                               std::nullopt, "à envoyer", 3, EtatFichierActivite::a_envoyer}));

    // A project absent from the disk still gets the path it would have in the followed folder. Its
    // track count comes from the listing; its file list stays empty because its tables are not
    // read.
    const auto& distant = premier->projets[2];
    EXPECT_FALSE(distant.present);
    EXPECT_EQ(distant.chemin, (sons / "Service seul").string());
    EXPECT_EQ(distant.pistes_site, 1U);
    EXPECT_TRUE(distant.fichiers.empty());
    EXPECT_TRUE(distant.comptes.empty());

    // Two listings of the tables, each query pair in its place.
    const auto egal = "eq." + id_projet(1);
    // The comparison is exact, so it also proves what is not asked: nothing is read for "Service
    // seul", which has no folder, nor for "Sans projet", which has no id. One page per table is
    // enough because each holds fewer than 1,000 rows.
    const std::vector<std::pair<std::string, Paires>> attendues = {
        {"projects",
         {{"org_id", "eq." + ORG},
          {"files.deleted_at", "is.null"},
          {"select", SELECT_PROJETS + ",files!files_project_id_fkey(id)"},
          {"deleted_at", "is.null"},
          {"order", "updated_at.desc"},
          {"limit", "1000"}}},
        {"file_folders",
         {{"select", "id,parent_id,name"},
          {"project_id", egal},
          {"order", "id"},
          {"limit", "1000"},
          {"offset", "0"}}},
        {"files",
         {{"select",
           "id,name,folder_id,current_version,file_versions(version_no,empreinte,size_bytes)"},
          {"project_id", egal},
          {"deleted_at", "is.null"},
          {"order", "id"},
          {"limit", "1000"},
          {"offset", "0"}}},
    };
    EXPECT_EQ(lectures(), attendues);

    // The registry learnt the folder and the file: renamed on the service, the project is still
    // found, and the file is not read again.
    const auto lu = registre::lire(essai.appli);
    EXPECT_EQ(lu->projets.at((sons / "Démo 1").string()), id_projet(1));
    const auto& f = lu->fichiers.at(voix.string());
    EXPECT_EQ(f.fichier, "f1");
    EXPECT_EQ(f.origine, "rapproche");
    EXPECT_EQ(f.taille, 10U);
    EXPECT_FALSE(lu->projets.contains((sons / "Sans projet").string()));

    {
        // The inner block releases the lock before the second calculation, whose requests need it.
        std::lock_guard v(modele.verrou);
        modele.projets[0].titre = "Tout autre titre";
    }
    // The counter is taken before the second calculation and compared after it: equal values mean
    // that no fingerprint was computed in between.
    const auto lues = empreintes_lues();
    const auto second = calculer();
    ASSERT_TRUE(second) << second.error();
    // The line bears the folder's name, not the service's title, so the new title does not show
    // even though the project is the same.
    EXPECT_EQ(second->projets[0].titre, "Démo 1");
    EXPECT_EQ(second->projets[0].id, id_projet(1));
    EXPECT_EQ(second->projets[0].fichiers.at(0).etat, EtatFichierActivite::suivi);
    EXPECT_EQ(empreintes_lues(), lues);
}

// The two sizes sit on either side of the page limit. The folder named "Dernier" is the last row,
// so for the project of 1,001 rows it can be found only if the second page was read and joined to
// the first.
TEST_F(Arbre, LesDossiersDuSiteSontLusParPagesDeMille) {
    suivre();
    ecrire("Mille/x.wav", "1");
    ecrire("Mille un/x.wav", "1");
    for (const auto& [n, titre, nombre] :
         {std::tuple{1, "Mille", 1000}, std::tuple{2, "Mille un", 1001}}) {
        auto& p = modele.ajouter(n, titre);
        for (int i = 0; i < nombre; ++i) {
            p.dossiers.push_back(
                {{"id", fmt::format("d{:04}", i)}, {"parent_id", nullptr}, {"name", "D"}});
        }
        // The last row of the folders names the file's folder.
        p.dossiers.back()["name"] = "Dernier";
        p.fichiers.push_back(
            fichier("f" + std::to_string(n), "y.wav", json::array(), p.dossiers.back()["id"]));
    }
    const auto a = calculer();
    ASSERT_TRUE(a) << a.error();
    for (const auto& p : a->projets) {
        // The local x.wav comes first and the service's y.wav last, so back() is the file whose
        // folder is under test.
        const auto& recu = p.fichiers.back();
        EXPECT_EQ(recu.nom, "y.wav");
        EXPECT_EQ(recu.sous_dossier, "Dernier") << p.titre;
    }
    std::vector<std::string> pages;
    for (const auto& [table, p] : lectures()) {
        if (table == "file_folders") {
            pages.push_back(valeur(p, "project_id").substr(27) + "@" + valeur(p, "offset"));
        }
    }
    // A full page cannot tell whether more rows follow, so 1,000 rows also cost a second request,
    // which comes back empty. With 1,001 rows that second request brings the last row.
    EXPECT_EQ(pages, (std::vector<std::string>{"000000000001@0", "000000000001@1000",
                                               "000000000002@0", "000000000002@1000"}));
}

// Both folders match a project by name, so there would be something to learn. The error of one
// table read must replace the whole tree, and the registry must not keep matches from a
// calculation that did not finish.
TEST_F(Arbre, UneLectureDeFichiersEnEchecEmporteToutLArbreSansRienApprendre) {
    suivre();
    ecrire("Alpha/a.wav", "1");
    ecrire("Beta/b.wav", "1");
    modele.ajouter(1, "Alpha");
    modele.ajouter(2, "Beta");
    modele.pannes.insert("files");
    const auto a = calculer();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(),
              "Le site a un problème en ce moment. VELK réessaiera tout seul dans un moment.");
    EXPECT_TRUE(registre::lire(essai.appli)->projets.empty());
}

// The restricted project exists on the service but not on disk, next to a folder that matches
// another project, so the test shows that this other project is neither returned nor read.
TEST_F(Arbre, RestreintAUnProjetAvecSonNombreDeFichiers) {
    suivre();
    ecrire("Autre/a.wav", "1");
    modele.ajouter(1, "Autre");
    auto& r = modele.ajouter(2, "Restreint");
    r.fichiers = {fichier("f1", "a.wav"), fichier("f2", "b.wav"), fichier("f3", "c.wav")};
    const auto a = calculer(std::nullopt, id_projet(2));
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(titres(*a), (std::vector<std::string>{"Restreint"}));
    EXPECT_EQ(a->projets[0].pistes_site, 3U);
    EXPECT_FALSE(a->projets[0].present);

    // Without counts first, then R alone with its count; the folder "Autre" reads nothing.
    const auto l = lectures();
    // Exactly two requests: both are listings of projects, and neither file_folders nor files is
    // read, since "Restreint" has no local folder to compare with. Its count of 3 comes from the
    // second listing.
    ASSERT_EQ(l.size(), 2U);
    EXPECT_EQ(l[0].second, (Paires{{"org_id", "eq." + ORG},
                                   {"select", SELECT_PROJETS},
                                   {"deleted_at", "is.null"},
                                   {"order", "updated_at.desc"},
                                   {"limit", "1000"}}));
    EXPECT_EQ(valeur(l[1].second, "id"), "eq." + id_projet(2));
    EXPECT_EQ(valeur(l[1].second, "files.deleted_at"), "is.null");
}

// The model holds no project, so the titles come from the local folders and the service's side is
// judged by the filter it receives. That listing is also the last request, as there is no project
// whose tables could be read next.
TEST_F(Arbre, LaRechercheFiltreLesDeuxCotesSaufSiSaCleEstVide) {
    suivre();
    ecrire("Démo 1/a.wav", "1");
    ecrire("Autre/a.wav", "1");
    const auto cherche = calculer("  démo ");
    ASSERT_TRUE(cherche) << cherche.error();
    EXPECT_EQ(titres(*cherche), (std::vector<std::string>{"Démo 1"}));
    // The surrounding spaces are gone but the accent is kept in the text sent to the service.
    EXPECT_EQ(valeur(lectures().back().second, "title"), "ilike.*démo*");

    // Nothing but punctuation remains in "(!)", so its comparison key is empty and both local
    // folders stay. The service is still sent a filter, with the parentheses removed and the '!'
    // kept.
    const auto sans_cle = calculer("(!)");
    ASSERT_TRUE(sans_cle) << sans_cle.error();
    EXPECT_EQ(titres(*sans_cle), (std::vector<std::string>{"Autre", "Démo 1"}));
    EXPECT_EQ(valeur(lectures().back().second, "title"), "ilike.*!*");
}

TEST_F(Arbre, LesPresentsDabordPuisLesTitresEnMinusculesEtLeMarqueurDeGarde) {
    suivre();
    ecrire("Zulu/a.wav", "1");
    ecrire("Écho/a.wav", "1");
    ecrire(fs::path("Écho") / miroir::MARQUEUR_GARDE, "");
    // An empty folder: it appears as present because a project of the service bears its name.
    fs::create_directories(sons / "Présent");
    modele.ajouter(1, "Beta");
    modele.ajouter(2, "alpha");
    modele.ajouter(3, "Présent");
    const auto a = calculer();
    ASSERT_TRUE(a) << a.error();
    // Presence is compared before the title, which puts "Zulu" ahead of "alpha". Within each group
    // lower case makes "alpha" precede "Beta", and "Écho" follows "Zulu" because accented letters
    // sort after the ASCII ones.
    EXPECT_EQ(titres(*a), (std::vector<std::string>{"Présent", "Zulu", "Écho", "alpha", "Beta"}));
    std::vector<bool> presents, gardes;
    for (const auto& p : a->projets) {
        presents.push_back(p.present);
        gardes.push_back(p.garde);
    }
    EXPECT_EQ(presents, (std::vector<bool>{true, true, true, false, false}));
    // The project folder is five components deep or more under the temporary folder.
    ASSERT_GE(chemins::composants(sons / "Écho").size(), 5U);
    EXPECT_EQ(gardes, (std::vector<bool>{false, false, true, false, false}));
}

TEST_F(Arbre, SansDossierSuiviChaqueProjetDuSiteEstAbsent) {
    auto& p = modele.ajouter(1, "Seul");
    p.fichiers = {fichier("f1", "a.wav"), fichier("f2", "b.wav")};
    const auto a = calculer();
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(a->projets.size(), 1U);
    // Without a followed folder there is no place to propose, so the path is empty too, unlike
    // that of a service-only project in a followed activity. The count of 2 still comes from the
    // listing.
    EXPECT_EQ(a->projets[0], (ProjetActivite{"Seul",
                                             {},
                                             id_projet(1),
                                             "slug-" + id_projet(1).substr(30),
                                             std::nullopt,
                                             std::nullopt,
                                             {},
                                             2,
                                             false,
                                             false}));

    const auto inconnue =
        soutien::executer(arbre(essai.appli, "autre", std::nullopt, std::nullopt));
    EXPECT_EQ(inconnue.error(), "Cette activité n'est pas dans ta liste.");
}

TEST_F(Arbre, UnFichierQueLeMiroirLaisseHorsProjetDitPourquoiAuPanneauEtAuSite) {
    suivre();
    const auto seul = ecrire("Vrac/b.wav", "abc");
    ecrire("Vrac/c.wav", "abcd");
    auto& vrac = modele.ajouter(1, "Vrac");
    vrac.fichiers.push_back(fichier("f9", "autre.wav"));
    // The state names the same activity and the same root as the followed folder, and lists just
    // one of the two local files, so that c.wav serves as the control.
    miroir::EtatMiroir etat;
    etat.org = ORG;
    etat.racine = sons.string();
    etat.hors_projet = {seul.string()};
    miroir::enregistrer_etat(essai.appli, etat);

    const auto a = calculer();
    ASSERT_TRUE(a) << a.error();
    const auto& ligne = a->projets.at(0);
    ASSERT_EQ(ligne.titre, "Vrac");
    std::map<std::string, std::optional<std::string>> raisons;
    for (const auto& f : ligne.fichiers) {
        raisons[f.nom] = f.raison;
        if (f.raison) {
            // When there is a reason, it takes the place of the usual readable state.
            EXPECT_EQ(f.etat_lisible, f.raison);
        }
    }
    EXPECT_EQ(raisons, (std::map<std::string, std::optional<std::string>>{
                           {"autre.wav", std::nullopt},
                           {"b.wav", std::string(RAISON_HORS_PROJET)},
                           {"c.wav", std::nullopt}}));
    EXPECT_NE(json_arbre(*a).find(R"("raison":")"), std::string::npos);
    // The reply made for the site is built from the same line as the panel's, so the reason has to
    // reach both, and on b.wav alone.
    const auto etat_site = reponse_etat(id_projet(1), &ligne);
    for (const auto& local : etat_site["locaux"]) {
        EXPECT_EQ(local.contains("raison"), local["nom"] == "b.wav") << local.dump();
    }
}

TEST_F(Arbre, UnProjetRelieEstALaPlaceDeSonLienAvecSesSousDossiersEtSonSet) {
    suivre();
    // Linked in the followed folder, with no sound at its top: the walk alone would take its
    // sub-folders for projects of their own.
    const auto nuit = sons / "En cours" / "Nuit";
    const auto set = ecrire("En cours/Nuit/Nuit.als", "set de nuit");
    const auto decoupe = ecrire("En cours/Nuit/Découpes/a.wav", "RIFF découpe");
    const auto prise = ecrire("En cours/Nuit/Prises voix/b.wav", "RIFF prise");
    // A project linked inside it keeps its own files.
    const auto remix = ecrire("En cours/Nuit/Remix/r.wav", "RIFF remix");
    // Moved into the library, outside the followed folder, under another name than its title.
    const auto brume = temporaire / "VELK" / "Brume";
    const auto basse = temporaire.ecrire("VELK/Brume/Basse.wav", "RIFF basse");
    // Gives the service's row the real size and fingerprint of the local file, so that the two
    // sides agree on content. The file must already be written when this is called.
    const auto sur_le_site = [](const fs::path& f) {
        const auto taille = fs::file_size(f);
        return version(1, taille, *empreinte::calculer(f, taille));
    };
    auto& p1 = modele.ajouter(1, "Nuit");
    p1.dossiers = {{{"id", "d1"}, {"parent_id", nullptr}, {"name", "Découpes"}},
                   {{"id", "d2"}, {"parent_id", nullptr}, {"name", "Prises voix"}}};
    p1.fichiers = {fichier("f1", "Nuit.als", json::array({sur_le_site(set)})),
                   fichier("f2", "a.wav", json::array({sur_le_site(decoupe)}), "d1"),
                   fichier("f3", "b.wav", json::array({sur_le_site(prise)}), "d2")};
    // The title differs from the folder's name "Brume", and the folder lies outside the followed
    // one, so the link in the registry is what can bring the two together. "Remix de nuit" and the
    // folder "Remix" are set up the same way.
    modele.ajouter(2, "EP Brume").fichiers = {
        fichier("f4", "Basse.wav", json::array({sur_le_site(basse)}))};
    modele.ajouter(3, "Service seul").fichiers = {fichier("f5", "x.wav")};
    modele.ajouter(4, "Remix de nuit").fichiers = {
        fichier("f6", "r.wav", json::array({sur_le_site(remix)}))};
    (void)registre::lire(essai.appli);
    ASSERT_TRUE(registre::lier_dossier(essai.appli, nuit, id_projet(1)));
    ASSERT_TRUE(registre::lier_dossier(essai.appli, brume, id_projet(2)));
    ASSERT_TRUE(registre::lier_dossier(essai.appli, nuit / "Remix", id_projet(4)));

    const auto a = calculer();
    ASSERT_TRUE(a) << a.error() << essai.journal();
    // Four lines and no more: "Découpes" and "Prises voix" are sub-folders of "Nuit", not
    // projects, while the linked "Remix" has its own line. Linked projects show their folder's
    // name and are sorted with the others.
    ASSERT_EQ(titres(*a), (std::vector<std::string>{"Brume", "Nuit", "Remix", "Service seul"}));
    const auto& b = a->projets[0];
    EXPECT_EQ(b.id, id_projet(2));
    EXPECT_TRUE(b.present);
    EXPECT_EQ(b.chemin, brume.string());
    EXPECT_EQ(b.comptes, (std::map<std::string, std::size_t>{{"suivi", 1}}));
    const auto& n = a->projets[1];
    EXPECT_EQ(n.id, id_projet(1));
    EXPECT_EQ(n.chemin, nuit.string());
    EXPECT_EQ(n.pistes_site, 3U);
    // The files are collected in the order of the reply: the set at the top of the project first,
    // then the sub-folders. The absence of r.wav shows that the outer project does not claim the
    // files of the one linked inside it.
    std::vector<std::pair<std::optional<std::string>, std::string>> places;
    for (const auto& f : n.fichiers) {
        places.emplace_back(f.sous_dossier, f.nom);
        EXPECT_EQ(f.etat, EtatFichierActivite::suivi) << f.nom;
    }
    EXPECT_EQ(places,
              (std::vector<std::pair<std::optional<std::string>, std::string>>{
                  {std::nullopt, "Nuit.als"}, {"Découpes", "a.wav"}, {"Prises voix", "b.wav"}}));
    const auto& r = a->projets[2];
    EXPECT_EQ(r.id, id_projet(4));
    ASSERT_EQ(r.fichiers.size(), 1U);
    EXPECT_EQ(r.fichiers[0].etat, EtatFichierActivite::suivi);
    EXPECT_FALSE(a->projets[3].present);
    // The page tests paint this very reply, the temporary folder written as a home folder.
    auto reponse = json_arbre(*a);
    const std::string temp = temporaire.chemin().string();
    // The temporary path changes from run to run, so each occurrence is replaced before comparing
    // with the stored reply. The search resumes at the place just replaced.
    for (auto p = reponse.find(temp); p != std::string::npos; p = reponse.find(temp, p)) {
        reponse.replace(p, temp.size(), "/home/ana");
    }
    // Both sides are parsed, so spacing and key order do not count here; the exact text is checked
    // by JsonArbre.
    EXPECT_EQ(json::parse(reponse), json::parse(soutien::DossierTemporaire::lire(
                                        fs::path(VELK_DOSSIER_ESSAIS) / "pages/arbre-relie.json")))
        << reponse;

    // The site's state of the library's project comes from the same tree.
    const auto seul = calculer(std::nullopt, id_projet(2));
    ASSERT_TRUE(seul) << seul.error();
    ASSERT_EQ(seul->projets.size(), 1U);
    EXPECT_TRUE(seul->projets[0].present);
    EXPECT_EQ(reponse_etat(id_projet(2), &seul->projets[0])["comptes"], json({{"suivi", 1}}));
}

TEST(FichierDuSite, VersionDossiersEtNom) {
    CarteDossiers dossiers;
    // A chain of 33 folders: c0 at the top, c32 holding the file.
    for (int i = 0; i <= 32; ++i) {
        // Each folder points to the one before it and c0 has no parent. Going up from c32, the
        // 32nd folder reached is c1, so n0 is the name left out.
        dossiers[fmt::format("c{}", i)] = {i == 0 ? std::nullopt
                                                  : std::optional(fmt::format("c{}", i - 1)),
                                           fmt::format("n{}", i)};
    }
    // Serves the names that hold a path: "a/b/c.wav" in X becomes c.wav in "X/a/b", whereas "a/b/"
    // has nothing after its last slash and is kept whole, in "X".
    dossiers["x"] = {std::nullopt, "X"};
    // The slash belongs to the name of a single folder. It is replaced, as is the colon, giving
    // "Session - A - B", so that it does not add a level to the local path.
    dossiers["s"] = {std::nullopt, "Session: A/B"};
    std::string trente_deux;
    for (int i = 1; i <= 32; ++i) {
        trente_deux += (i > 1 ? "/" : "") + fmt::format("n{}", i);
    }

    // The version rows follow a rule of choice. With 3 current among 1, 2 and 4, size and
    // fingerprint come from 4, the highest, but the version stays 3. With 2 current and present,
    // its size 20 wins over version 5. The numbers "1" and -2 are both unreadable and count as
    // equal, so the last row gives size 2, and the current version "3", being text, falls back to
    // 1. Null or empty versions give size 0.
    const struct {
        std::string cas;
        json ligne;
        std::optional<FichierSite> attendu;
    } cas[] = {
        {"current 3 among 1, 2 and 4",
         fichier("a", "v.wav",
                 json::array({version(1, 1, "e1"), version(4, 4, "e4"), version(2, 2, "e2")}),
                 nullptr, 3),
         FichierSite{"a", "v.wav", std::nullopt, "e4", 4, 3}},
        {"the current one when present; an empty fingerprint is none",
         fichier("a", "v.wav", json::array({version(2, 20, ""), version(5, 5, "e5")}), nullptr, 2),
         FichierSite{"a", "v.wav", std::nullopt, std::nullopt, 20, 2}},
        {"highest among unreadable numbers: the last of equals",
         fichier("a", "v.wav",
                 json::array({{{"version_no", "1"}, {"size_bytes", 1}},
                              {{"version_no", -2}, {"size_bytes", 2}}}),
                 nullptr, "3"),
         FichierSite{"a", "v.wav", std::nullopt, std::nullopt, 2, 1}},
        {"33 folders keep the 32 nearest", fichier("a", "v.wav", json::array(), "c32"),
         FichierSite{"a", "v.wav", trente_deux, std::nullopt, 0, 1}},
        {"a/b/c.wav in X", fichier("a", "a/b/c.wav", nullptr, "x"),
         FichierSite{"a", "c.wav", "X/a/b", std::nullopt, 0, 1}},
        {"a name ending with a slash stays", fichier("a", "a/b/", nullptr, "x"),
         FichierSite{"a", "a/b/", "X", std::nullopt, 0, 1}},
        {"names made local, an unknown folder ends the chain",
         fichier("a", "p.wav", json::array(), "s"),
         FichierSite{"a", "p.wav", "Session - A - B", std::nullopt, 0, 1}},
        {"no name",
         {{"id", "a"}, {"folder_id", "inconnu"}},
         FichierSite{"a", "Piste", std::nullopt, std::nullopt, 0, 1}},
        {"no text id", {{"id", 4}, {"name", "v.wav"}}, std::nullopt},
    };
    // A row whose id is not text yields no file at all, while a missing name becomes "Piste" and
    // an unknown folder puts the file at the top.
    for (const auto& c : cas) {
        EXPECT_EQ(fichier_du_site(c.ligne, dossiers), c.attendu) << c.cas;
    }
    // The directories inside the name go below the folder already known, not in place of it.
    EXPECT_EQ(separer_chemin("Prises/Voix.wav", "Session"),
              (std::pair<std::string, std::optional<std::string>>{"Voix.wav", "Session/Prises"}));
}

// Compares the text itself, so the order of the keys is part of what is fixed. Empty optionals
// such as slug, artiste and chemin are written as null, but a file without a reason has no
// "raison" key.
TEST(JsonArbre, LesClesDansLeurOrdre) {
    ArbreActivite a;
    a.activite = {"o1", "Label", "label", "label", "membre", "/sons"};
    ProjetActivite p;
    p.titre = "T";
    p.id = "p1";
    p.present = true;
    p.pistes_site = 1;
    // The state is held twice, as readable text and as an enum value, and the reply carries both,
    // as etat_lisible and etat.
    p.fichiers = {
        {"v.wav", std::nullopt, "/sons/T/v.wav", "f1", "suivi", 3, EtatFichierActivite::suivi}};
    p.comptes = {{"suivi", 1}};
    a.projets = {p};
    a.borne = true;
    EXPECT_EQ(json_arbre(a),
              R"({"activite":{"org":"o1","nom":"Label","genre":"label","genre_lisible":"label",)"
              R"("role":"membre","dossier":"/sons"},"projets":[{"id":"p1","slug":null,"titre":"T",)"
              R"("artiste":null,"chemin":null,"present":true,"garde":false,"pistes_site":1,)"
              R"("fichiers":[{"nom":"v.wav","sous_dossier":null,"chemin":"/sons/T/v.wav",)"
              R"("fichier":"f1","taille":3,"etat":"suivi","etat_lisible":"suivi"}],)"
              R"("comptes":{"suivi":1}}],"borne":true})");
}

} // namespace
} // namespace velk::activite
