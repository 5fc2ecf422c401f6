// Studio mode at work: the artists' project folders on the disk, and whole passes and loop turns
// against a fake service (hosted database and site on one HTTPS server), uploads scripted.

#include "studio/passage.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "envois/etat_montee.hpp"
#include "etat/registre.hpp"
#include "miroir/faits.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"
#include "soutien/textes_essai.hpp"
#include "studio/fichiers_projet.hpp"
#include "studio/lot.hpp"
#include "studio/studio.hpp"
#include "veille/reglages.hpp"

namespace velk::studio {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string STUDIO = "5a000000-0000-4000-8000-000000000001";
const std::string DOSSIER_ALICE = "d0000000-0000-4000-8000-0000000000a1";
const std::string DOSSIER_BOB = "d0000000-0000-4000-8000-0000000000b1";
const std::string CONTACT_ALICE = "c0000000-0000-4000-8000-0000000000a1";
const std::string ACTIVITE_BOB = "ac000000-0000-4000-8000-0000000000b1";

// Makes a predictable id in UUID form. The prefix is padded with zeros to 8 characters and the
// number to 12, so uuid("b", 1) gives b0000000-0000-4000-8000-000000000001. The pass ignores ids
// of any other form.
std::string uuid(std::string prefixe, int n) {
    prefixe.resize(8, '0');
    return fmt::format("{}-0000-4000-8000-{:012}", prefixe, n);
}

// Purely textual, so links are not resolved. A project reached through a link keeps the link's
// name in its path.
std::vector<fs::path> relatifs(const std::vector<fs::path>& chemins, const fs::path& base) {
    std::vector<fs::path> r;
    for (const auto& c : chemins) {
        r.push_back(c.lexically_relative(base));
    }
    return r;
}

TEST(ProjetsDeLArtiste, CeQuiEstMarcheEtCeQui_NeLEstPas) {
    soutien::DossierTemporaire t;
    const auto a = t / "Alice";
    t.ecrire("Alice/Single/Single.als", "s");
    t.ecrire("Alice/Single/Dessous/Autre/Autre.als", "s"); // below a project: never walked
    t.ecrire("Alice/2024/Song/Song.als", "s");
    // The outer folder holds no set, so the inner one is the project. Samples beside it is not
    // reported.
    t.ecrire("Alice/Demo Project/Demo Project/Demo.als", "s");
    t.ecrire("Alice/Demo Project/Samples/kick.wav", "k");
    // Each of these folders does contain a set, so only its name can keep it out. Caches, hidden
    // folders and session bundles are not entered.
    for (const auto* cache : {"Backup/B/B.als", "Samples/S/S.als", "Ableton Project Info/I/I.als",
                              ".git/G/G.als", "Old.logicx/O/O.logicx", "Song.band/N/N.band"}) {
        t.ecrire(fs::path("Alice") / cache, "s");
    }
    // A link back to the artist folder, and one to a folder outside it.
    fs::create_directory_symlink(a, a / "2024/boucle");
    // This folder lies outside the artist's own and is reached only through the link made next.
    // Links are followed, so the search needs a guard against the loop made above.
    t.ecrire("Ailleurs/Lien/Lien.als", "s");
    fs::create_directory_symlink(t / "Ailleurs", a / "vers-ailleurs");

    // The order counts in this comparison. Nothing under 2024/boucle may appear: that link leads
    // back to the artist folder, and following it would find the same projects again without end.
    EXPECT_EQ(relatifs(projets_de_l_artiste(a), a),
              (std::vector<fs::path>{"2024/Song", "Demo Project/Demo Project", "Single",
                                     "vers-ailleurs/Lien"}));
    // An artist folder that does not exist gives an empty list and no error.
    EXPECT_TRUE(projets_de_l_artiste(t / "Personne").empty());
}

TEST(ProjetsHorsStudio, SeulsLesRangesAilleurs) {
    const std::vector<ProjetStudio> lignes = {
        {"A", "d1"}, {"B", std::nullopt}, {"C", "d9"}, {"?", "d2"}, {"D", "d9"}};
    // B has no folder at all, so it is not filed elsewhere, and "?" is in d2, which is known. Only
    // the two rows in d9 remain.
    EXPECT_EQ(projets_hors_studio(lignes, {"d1", "d2"}),
              (std::vector<ProjetStudio>{{"C", "d9"}, {"D", "d9"}}));
    // With no known folder, the four rows that have one all count as outside. The unfiled row
    // still does not.
    EXPECT_EQ(projets_hors_studio(lignes, {}).size(), 4u);
}

// The service as the pass meets it: answers per artist, and what was asked of it.
struct Passe : ::testing::Test {
    // The certificate is issued for the host name that the application will be told to call, so
    // the HTTPS connection can be verified.
    soutien::ServeurEssai serveur{
        soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    // Held by pointer because its options need the server's port, which is known only once the
    // server exists. The constructor body builds it.
    std::unique_ptr<essais_service::AppliService> essai;
    soutien::DossierTemporaire racine;

    std::mutex verrou;
    // Every artist that a pass asks about needs an entry, because the handler looks the name up
    // with at().
    std::map<std::string, std::pair<int, std::string>> reponses; // artist -> status, body
    std::vector<std::string> artistes_demandes;
    std::vector<Json> projets_crees; // {titre, orgId}
    int refus_creation = 0;          // the next creations answered 401
    std::vector<Json> rangements, partages, contacts, etats, dossiers_crees;
    std::vector<std::string> sans_dossier;   // unfiled studio projects
    // Filled by each creation and by the tests for projects that exist beforehand. An id missing
    // from it looks deleted to the pass.
    std::map<std::string, std::string> orgs; // project -> organization, for the lines
    std::vector<std::string> lectures_lignes;
    std::vector<std::vector<std::string>> lots; // uploaded names, batch by batch
    // Names of uploads started but not yet put in a batch. It empties into lots as soon as the
    // first of them resumes.
    std::vector<std::string> en_cours;
    std::vector<std::string> chemins_envoyes; // the paths handed to the upload
    std::map<std::string, std::optional<std::string>> dossier_envoye; // name -> service folder
    std::vector<Json> lignes_projets_controle;
    std::vector<Json> dossiers_du_studio;

    // Points the application at the fake server, signs it in, clears the settings and lines shared
    // by the whole process, then installs the routes and the scripted upload. The routes must be
    // in place before a pass sends anything.
    Passe() {
        auto options =
            essais_service::options_site(fmt::format("https://abc.localhost:{}", serveur.port()));
        options.reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
        options.reglages.studio_org = STUDIO;
        options.reglages.studio_nom = "Orvan Dell";
        essai = std::make_unique<essais_service::AppliService>(options);
        essai->appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        // Signed in on the site this fake server stands for.
        essai->coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(essais_service::jeton_pour(3'000)),
            "abc.localhost"));
        reglages::oublier_reglages();
        {
            // The upload lines are reached without an application, so they outlive a test. They
            // are cleared here and again in the destructor to keep the counts of one test out of
            // the next.
            std::lock_guard v(etat_montee::LIGNES().verrou);
            etat_montee::LIGNES().lignes.clear();
        }
        router();
        remplacer_envoi_pour_essai(
            [this](std::string, FichierAMonter f) -> asio::awaitable<IssueEnvoi> {
                {
                    std::lock_guard v(verrou);
                    en_cours.push_back(f.nom);
                    chemins_envoyes.push_back(f.chemin);
                    dossier_envoye[f.nom] = f.dossier;
                }
                // Every upload of a batch starts before the first one ends.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                {
                    std::lock_guard v(verrou);
                    // The first upload to resume takes all the names as one batch and the others
                    // find the list empty. With four files, one entry of four names is added and
                    // three resumptions add nothing. The clear after the move is needed, since a
                    // moved-from vector has no guaranteed content.
                    if (!en_cours.empty()) {
                        lots.push_back(std::move(en_cours));
                        en_cours.clear();
                    }
                }
                // The file id depends only on the length of the name, so "a.wav" and "b.wav" would
                // share one. Tests must not tell files apart by it.
                co_return IssueEnvoi{std::string(uuid("f", static_cast<int>(f.nom.size()))), false};
            });
    }
    // The scripted upload refers to this fixture, so it is removed first, before any member is
    // destroyed.
    ~Passe() override {
        remplacer_envoi_pour_essai({});
        reglages::oublier_reglages();
        std::lock_guard v(etat_montee::LIGNES().verrou);
        etat_montee::LIGNES().lignes.clear();
    }

    static Json corps(const soutien::RequeteRecue& q) { return Json::parse(q.corps); }

    void router() {
        // Registers a call that only records its body and answers 204. The target list is captured
        // by reference, which is sound because the lists passed below are members of the fixture.
        auto rpc = [this](const std::string& nom, std::vector<Json>& ou) {
            serveur.route("POST", "/rest/v1/rpc/" + nom,
                          [this, &ou](const soutien::RequeteRecue& q, auto& r) {
                              std::lock_guard v(verrou);
                              ou.push_back(corps(q));
                              r.status = 204;
                          });
        };
        rpc("move_project", rangements);
        rpc("partager_avec_le_studio", partages);
        rpc("studio_etat_artiste", etats);
        serveur.route("POST", "/rest/v1/project_contacts",
                      [this](const soutien::RequeteRecue& q, auto& r) {
                          std::lock_guard v(verrou);
                          // This header asks the database to skip a link that already exists
                          // instead of refusing the insert, so repeating it does no harm.
                          EXPECT_EQ(q.entetes.find("Prefer")->second,
                                    "resolution=ignore-duplicates,return=minimal");
                          contacts.push_back(corps(q));
                          r.status = 201;
                      });
        serveur.route(
            "POST", "/rest/v1/rpc/creer_dossier_fichiers",
            [this](const soutien::RequeteRecue& q, auto& r) {
                std::lock_guard v(verrou);
                dossiers_crees.push_back(corps(q));
                // Ids follow the order of creation: the first folder gets uuid("e", 1) and the
                // second uuid("e", 2). Tests use this to check which folder became the parent.
                r.set_content(
                    Json{{"id", uuid("e", static_cast<int>(dossiers_crees.size()))}}.dump(),
                    "application/json");
            });
        serveur.route("POST", "/rest/v1/rpc/dossier_artiste_du_studio",
                      [this](const soutien::RequeteRecue& q, auto& r) {
                          std::lock_guard v(verrou);
                          const auto nom = corps(q)["p_dossier"].get<std::string>();
                          EXPECT_EQ(corps(q)["p_studio"], STUDIO);
                          artistes_demandes.push_back(nom);
                          const auto& [statut, texte] = reponses.at(nom);
                          r.status = statut;
                          r.set_content(texte, "application/json");
                      });
        serveur.route("POST", "/api/projet", [this](const soutien::RequeteRecue& q, auto& r) {
            std::lock_guard v(verrou);
            // A refused creation is counted down but not recorded. Projets_crees therefore holds
            // only those that went through.
            if (refus_creation > 0) {
                --refus_creation;
                r.status = 401;
                r.set_content(R"({"message":"JWT expired"})", "application/json");
                return;
            }
            projets_crees.push_back(corps(q));
            // Taken after the project was added, so the first id ends in 1. The activity is stored
            // under it, and the later read of project lines then finds the new project.
            const auto id = uuid("b", static_cast<int>(projets_crees.size()));
            orgs[id] = corps(q)["orgId"];
            r.status = 201;
            r.set_content(Json{{"id", id}, {"existant", false}}.dump(), "application/json");
        });
        // Three reads share this path and are told apart by the start of the query: lines by id
        // and activity, titles for the folder control, and otherwise the studio's projects without
        // a folder.
        serveur.route("GET", "/rest/v1/projects", [this](const soutien::RequeteRecue& q, auto& r) {
            std::lock_guard v(verrou);
            Json lignes = Json::array();
            if (q.requete.starts_with("select=id%2Corg_id")) {
                lectures_lignes.push_back(q.requete);
                for (const auto& [id, org] : orgs) {
                    // A known project is returned only if its id appears in the query, much as the
                    // service's own filter would do. Unknown ids are left out without an error.
                    if (q.requete.find(id) != std::string::npos) {
                        lignes.push_back({{"id", id}, {"org_id", org}});
                    }
                }
            } else if (q.requete.starts_with("select=title")) {
                // Only the first page has rows. Any later offset gets an empty list, which ends a
                // reader that goes page by page.
                if (q.requete.find("offset=0") != std::string::npos) {
                    lignes = lignes_projets_controle;
                }
            } else if (q.requete.find("offset=0") != std::string::npos) {
                for (const auto& id : sans_dossier) {
                    lignes.push_back({{"id", id}});
                }
            }
            r.set_content(lignes.dump(), "application/json");
        });
        serveur.route("GET", "/rest/v1/project_folders",
                      [this](const soutien::RequeteRecue& q, auto& r) {
                          std::lock_guard v(verrou);
                          r.set_content(q.requete.find("offset=0") != std::string::npos
                                            ? Json(dossiers_du_studio).dump()
                                            : "[]",
                                        "application/json");
                      });
    }

    app::Appli& appli() { return essai->appli; }
    // Rewrites the whole state file with studio mode on, dropping all counters. The extra text is
    // raw JSON that must begin with a comma, such as ,"depuis":1.
    void etat(const std::string& en_plus = "") {
        essai->dossier.ecrire(
            "studio-artists.json",
            fmt::format(R"({{"racine":"{}","actif":true{}}})", racine.chemin().string(), en_plus));
    }
    // Reads the file back from the disk, so it shows what the pass saved. A state file must exist,
    // as the result is dereferenced unchecked.
    ConfigStudio config() { return *lire_config(appli()); }
    // Scripts a linked artist. A missing contact or activity is sent as JSON null, the key staying
    // present. With an activity, new projects are created there and shared, and without one they
    // go to the studio's own.
    void relie(const std::string& artiste, const std::string& dossier,
               std::optional<std::string> contact = {}, std::optional<std::string> activite = {}) {
        reponses[artiste] = {200, Json{{"etat", "relie"},
                                       {"dossierStudio", dossier},
                                       {"contact", contact ? Json(*contact) : Json()},
                                       {"activiteArtiste", activite ? Json(*activite) : Json()}}
                                      .dump()};
    }
    // Runs one whole pass to its end, so the recorded requests can be read without the lock
    // afterwards.
    Resultat<void> passer() { return soutien::executer(passage(appli())); }
    std::string journal() { return essai->journal(); }
    std::vector<etat_montee::Ligne> lignes_envoyees() {
        std::lock_guard v(etat_montee::LIGNES().verrou);
        return etat_montee::LIGNES().lignes;
    }
};

TEST_F(Passe, DeuxArtistesCreesRangesEtMontesPuisRienDeNeuf) {
    // A hidden folder at the root holds a set but is no artist. It must not show up among the
    // names asked about.
    racine.ecrire(".cache/X/X.als", "x");
    for (int i = 1; i <= 5; ++i) {
        racine.ecrire(fmt::format("Alice/Song/prise{}.wav", i), "audio");
    }
    racine.ecrire("Alice/Song/Song.als", "set");
    racine.ecrire("Bob/Album 2/Untitled/Untitled.als", "set");
    etat();
    relie("Alice", DOSSIER_ALICE, CONTACT_ALICE);
    relie("Bob", DOSSIER_BOB, std::nullopt, ACTIVITE_BOB);

    ASSERT_TRUE(passer());
    EXPECT_EQ(artistes_demandes, (std::vector<std::string>{"Alice", "Bob"}));
    // Alice's project in the studio's activity, filed and linked to her contact; Bob's in his
    // own activity under the name of the folder above "Untitled", shared with the studio.
    ASSERT_EQ(projets_crees.size(), 2u);
    // No activity was given for Alice, so the project is created in the studio's. Its title is the
    // folder's own name.
    EXPECT_EQ(projets_crees[0], (Json{{"titre", "Song"}, {"orgId", STUDIO}}));
    EXPECT_EQ(projets_crees[1], (Json{{"titre", "Album 2"}, {"orgId", ACTIVITE_BOB}}));
    const auto song = uuid("b", 1);
    const auto album = uuid("b", 2);
    // One entry only: Bob's project is not filed by this call, since sharing it already names the
    // studio folder.
    EXPECT_EQ(rangements, (std::vector<Json>{{{"p_project", song}, {"p_folder", DOSSIER_ALICE}}}));
    EXPECT_EQ(contacts,
              (std::vector<Json>{
                  {{"project_id", song}, {"contact_id", CONTACT_ALICE}, {"role", "client"}}}));
    EXPECT_EQ(partages,
              (std::vector<Json>{
                  {{"p_project", album}, {"p_org_studio", STUDIO}, {"p_dossier", DOSSIER_BOB}}}));
    const auto j = journal();
    EXPECT_NE(j.find("studio : projet « Song » créé chez Orvan Dell, dans « Alice »"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("studio : projet « Album 2 » créé dans l'activité de l'artiste, partagé avec "
                     "Orvan Dell, dans « Bob »"),
              std::string::npos);
    // The new id is linked to the folder in the registry. The next pass finds it there and does
    // not create the project again.
    EXPECT_EQ(registre::lire(appli())->projets.at((racine / "Alice/Song").string()), song);

    // Six files: four at once, then the last two.
    ASSERT_EQ(lots.size(), 3u);
    // At most four files go up together, so Alice's five recordings and one set make 4 + 2. Bob's
    // single file follows in a batch of its own, as batches never mix projects here.
    EXPECT_EQ(lots[0].size(), 4u);
    EXPECT_EQ(lots[1].size(), 2u);
    EXPECT_EQ(lots[2], (std::vector<std::string>{"Untitled.als"}));

    const auto c = config();
    EXPECT_EQ(c.projets_crees, 2u);
    // Alice's six files and Bob's one.
    EXPECT_EQ(c.fichiers_montes, 7u);
    EXPECT_EQ(c.erreurs, 0u);
    EXPECT_TRUE(c.actif);
    EXPECT_NE(j.find("studio : « Alice » COMPLET ; fini (0.00 Go montés en tout, 1 projets créés, "
                     "0 erreurs)"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("studio : passage complet fini : 0.0 Go, 2 projets créés, 0 erreurs\n"),
              std::string::npos)
        << j;
    ASSERT_EQ(etats.size(), 2u);
    // Alice has nothing left to send, so she is reported complete. The single session is Song.als;
    // the recordings are not counted as sessions.
    EXPECT_EQ(
        etats[0],
        (Json{
            {"p_studio", STUDIO}, {"p_dossier", "Alice"}, {"p_complet", true}, {"p_sessions", 1}}));
    // One line per project, with its activity, closed "fini".
    const auto lignes = lignes_envoyees();
    ASSERT_EQ(lignes.size(), 2u);
    EXPECT_EQ(lignes[0].org, STUDIO);
    EXPECT_EQ(lignes[0].projet, song);
    EXPECT_EQ(lignes[0].etat, "fini");
    EXPECT_EQ(lignes[0].montes, 6u);
    // The line carries the activity that owns the project, which for Bob is his own and not the
    // studio's.
    EXPECT_EQ(lignes[1].org, ACTIVITE_BOB);

    // Nothing new: no artist is asked about, nothing goes up, the summary counts them.
    artistes_demandes.clear();
    ASSERT_TRUE(passer());
    EXPECT_TRUE(artistes_demandes.empty());
    // Still the three batches of the first pass. Each artist was complete and nothing had changed
    // on the disk, so both are skipped before any question to the service.
    EXPECT_EQ(lots.size(), 3u);
    EXPECT_NE(journal().find("2 projets créés, 0 erreurs, 2 artistes sans rien de neuf"),
              std::string::npos);

    // A new file brings Alice back, and only her project's new file goes up.
    racine.ecrire("Alice/Song/prise6.wav", "audio");
    ASSERT_TRUE(passer());
    // Bob stays skipped: the decision is taken artist by artist, not for the whole root.
    EXPECT_EQ(artistes_demandes, (std::vector<std::string>{"Alice"}));
    ASSERT_EQ(lots.size(), 4u);
    EXPECT_EQ(lots[3], (std::vector<std::string>{"prise6.wav"}));
    EXPECT_EQ(projets_crees.size(), 2u);
    EXPECT_EQ(contacts.size(), 1u); // linked once, when it was created
    EXPECT_EQ(rangements.size(), 1u);
}

// Two folders whose names read the same once made text ("Caf\uFFFD"), and one the registry
// spells in lower case: each folder on the disk is a project of its own, linked once.
TEST_F(Passe, UnDossierParSuiteDOctetsUnProjetChacunReliUneFois) {
    // A single byte E9 or E8 is not valid UTF-8, so both names turn into the same replacement
    // character as text. Only the raw bytes tell the two folders apart.
    const fs::path e9 = racine / "Alice" / fs::path(std::string("Caf\xE9"));
    const fs::path e8 = racine / "Alice" / fs::path(std::string("Caf\xE8"));
    racine.ecrire(e9 / "a.als", "set");
    racine.ecrire(e8 / "b.als", "set");
    racine.ecrire("Alice/Song/Song.als", "set");
    etat();
    relie("Alice", DOSSIER_ALICE, CONTACT_ALICE);
    (void)registre::lire(appli());
    const std::string ancien = uuid("e", 1);
    // An older link to "song" in lower case. On a case-sensitive disk that is not the folder
    // "Song", so the pass must not lend this id to it.
    ASSERT_TRUE(registre::lier_dossier(appli(), racine / "Alice/song", ancien));

    ASSERT_TRUE(passer());
    ASSERT_EQ(projets_crees.size(), 3u);
    // The keys have to come from cle_de, because a plain text conversion would give the first two
    // folders the same key.
    const auto projets = registre::lire(appli())->projets;
    const std::set<std::string> ids{projets.at(registre::cle_de(e9)),
                                    projets.at(registre::cle_de(e8)),
                                    projets.at(registre::cle_de(racine / "Alice/Song"))};
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_FALSE(ids.contains(ancien));
    // The old entry stays as it was. The new link for "Song" was added beside it and did not
    // replace it.
    EXPECT_EQ(projets.at(registre::cle_de(racine / "Alice/song")), ancien);
    // The files went up from their own paths, byte for byte.
    std::set<std::string> envoyes(chemins_envoyes.begin(), chemins_envoyes.end());
    // Compared in native form, so a path that had passed through a lossy text conversion would
    // fail here.
    EXPECT_EQ(envoyes, (std::set<std::string>{(e9 / "a.als").native(), (e8 / "b.als").native(),
                                              (racine / "Alice/Song/Song.als").native()}));

    // Nothing new the second time: no project made, none linked again.
    const auto relies = [this] {
        // Counts the journal lines about a link. Links made twice would show here even if the
        // registry looked the same.
        const std::string j = journal();
        int n = 0;
        for (auto i = j.find("» relié au projet"); i != std::string::npos;
             i = j.find("» relié au projet", i + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(relies(), 4); // "song" by the test, then the three folders
    ASSERT_TRUE(passer());
    EXPECT_EQ(projets_crees.size(), 3u);
    EXPECT_EQ(relies(), 4);
    EXPECT_EQ(chemins_envoyes.size(), 3u);
}

TEST_F(Passe, SousDossiersUneFoisEtLotCoupeAvantLesSessionsRangees) {
    racine.ecrire("Alice/Song/Song.als", "set");
    racine.ecrire("Alice/Song/Audio/Drums/kick.wav", "k");
    racine.ecrire("Alice/Song/Audio/Drums/snare.wav", "s");
    // An old copy of the session, in a sub-folder. The brackets in its name are ordinary
    // characters and must reach the upload unchanged.
    racine.ecrire("Alice/Song/Backup/Song [2024].als", "old");
    etat();
    relie("Alice", DOSSIER_ALICE);
    ASSERT_TRUE(passer());
    // The session kept in a sub-folder starts a batch of its own.
    ASSERT_EQ(lots.size(), 2u);
    // The three are Song.als and the two samples. There was room for a fourth file, so it is the
    // stored session that cut the batch, not the limit.
    EXPECT_EQ(lots[0].size(), 3u);
    EXPECT_EQ(lots[1], (std::vector<std::string>{"Song [2024].als"}));
    std::vector<std::pair<std::string, Json>> faits;
    for (const auto& d : dossiers_crees) {
        faits.emplace_back(d["p_nom"], d["p_parent"]);
    }
    // Drums is created under the id that Audio just received, and only once although two files
    // need it. Backup comes later because its file goes up in the second batch.
    EXPECT_EQ(faits, (std::vector<std::pair<std::string, Json>>{
                         {"Audio", nullptr}, {"Drums", uuid("e", 1)}, {"Backup", nullptr}}));
    EXPECT_EQ(dossier_envoye.at("kick.wav"), uuid("e", 2));
    EXPECT_EQ(dossier_envoye.at("snare.wav"), uuid("e", 2));
    // A file at the top of the project is sent without a folder, and none is created for it.
    EXPECT_EQ(dossier_envoye.at("Song.als"), std::nullopt);
    EXPECT_TRUE(contacts.empty()); // no contact given
}

TEST_F(Passe, EtatsSignalesUneFoisEtReponsesIncompletes) {
    for (const auto* n : {"Alice", "Bob", "Cleo", "Dan"}) {
        racine.ecrire(fmt::format("{}/Song/Song.als", n), "set");
    }
    etat();
    // Alice is known but waiting. Bob's reply below has a folder but no state, which is read as
    // "inconnu", so a folder alone never allows an upload.
    reponses["Alice"] = {200, R"({"etat":"en_attente"})"};
    reponses["Bob"] = {200, R"({"dossierStudio":")" + DOSSIER_BOB + R"("})"};
    // Identifiers that are not UUIDs count as absent.
    reponses["Cleo"] = {200, R"({"etat":"relie","dossierStudio":"x) or (1=1"})"};
    // A failing answer for one artist is logged and the pass goes on, which is why every passer()
    // below still succeeds.
    reponses["Dan"] = {500, "panne"};
    ASSERT_TRUE(passer());
    ASSERT_TRUE(passer());
    // The state changes before the third pass. It is logged again because it differs from the last
    // one reported.
    reponses["Alice"] = {200, R"({"etat":"bloque"})"};
    ASSERT_TRUE(passer());
    const auto j = journal();
    // Two passes saw this state and one line was written. A state is reported when it changes, not
    // on every pass.
    EXPECT_EQ(soutien::occurrences(j, "studio : « Alice » (en_attente) : rien ne monte"), 1u) << j;
    EXPECT_EQ(soutien::occurrences(j, "studio : « Alice » (bloque) : rien ne monte"), 1u);
    EXPECT_EQ(soutien::occurrences(j, "studio : « Bob » (inconnu) : rien ne monte"), 1u);
    // Unlike a state, a missing folder is reported on every pass, so three passes give three
    // lines. The same holds for Dan's failed read.
    EXPECT_EQ(
        soutien::occurrences(j, "studio : « Cleo » : pas de dossier chez le studio, rien ne monte"),
        3u);
    EXPECT_EQ(soutien::occurrences(j, "studio : « Dan » : lecture du rapprochement impossible "
                                      "(dossier_artiste_du_studio refusé (500 Internal Server "
                                      "Error) : panne)"),
              3u);
    EXPECT_TRUE(projets_crees.empty());
    EXPECT_EQ(config().erreurs, 3u);
    // Without anything uploaded, no pass is ever complete enough to skip an artist.
    EXPECT_EQ(soutien::occurrences(j, "artistes sans rien de neuf"), 0u);
}

TEST_F(Passe, UnInconnuDevientClientAvecDepuis) {
    racine.ecrire("Alice/Song/Song.als", "set");
    racine.ecrire("Bob/Song/Song.als", "set");
    // "depuis" turns an unknown artist whose folder changed since that time into a client. A value
    // of 1 lets every folder on the disk qualify.
    etat(R"(,"depuis":1)");
    reponses["Alice"] = {200, R"({"etat":"inconnu"})"};
    reponses["Bob"] = {200, R"({"etat":"inconnu"})"};
    // Alice's folder is found by its name key; Bob's is made.
    dossiers_du_studio = {Json{{"id", DOSSIER_ALICE}, {"name", " alice "}}};
    // Creation is expected for Bob alone. " alice " already matches Alice once case and outer
    // spaces are ignored, and a request in her name would fail the comparison.
    serveur.route("POST", "/rest/v1/rpc/creer_dossier_activite",
                  [this](const soutien::RequeteRecue& q, auto& r) {
                      EXPECT_EQ(
                          corps(q),
                          (Json{{"p_org", STUDIO}, {"p_name", "Bob"}, {"p_parent", nullptr}}));
                      r.set_content(Json{{"id", DOSSIER_BOB}}.dump(), "application/json");
                  });
    // The contact is looked up through the folder. Only Alice's folder has one, so Bob's project
    // is filed without any contact link.
    serveur.route("GET", "/rest/v1/contacts", [](const soutien::RequeteRecue& q, auto& r) {
        r.set_content(q.requete.find(DOSSIER_ALICE) != std::string::npos
                          ? Json::array({{{"id", CONTACT_ALICE}}}).dump()
                          : "[]",
                      "application/json");
    });
    ASSERT_TRUE(passer());
    const auto j = journal();
    EXPECT_NE(
        j.find("studio : « Alice » est un client de Orvan Dell (dossier " + DOSSIER_ALICE + ")"),
        std::string::npos)
        << j;
    EXPECT_NE(j.find("studio : « Bob » est un client de Orvan Dell (dossier " + DOSSIER_BOB + ")"),
              std::string::npos);
    // Once they have a folder, both artists go on in the same pass: their projects are created and
    // filed without waiting for the next one.
    ASSERT_EQ(rangements.size(), 2u);
    EXPECT_EQ(rangements[0]["p_folder"], DOSSIER_ALICE);
    EXPECT_EQ(rangements[1]["p_folder"], DOSSIER_BOB);
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0]["contact_id"], CONTACT_ALICE);
}

TEST_F(Passe, SessionExpireeGardeLEtatEtFinitLePassage) {
    racine.ecrire("Alice/Song/Song.als", "set");
    // The unknown key is a marker. A save writes only the keys it knows, so its absence at the end
    // proves that the state was written although the pass failed.
    etat(R"(,"erreurs":2,"inconnue":1)");
    reponses["Alice"] = {401, R"({"message":"JWT expired"})"};
    const auto issue = passer();
    // An expired session ends the whole pass, where the 500 given for one artist above does not:
    // without a session, every later call would be refused too.
    ASSERT_FALSE(issue);
    EXPECT_EQ(issue.error(), "session expirée (dossier_artiste_du_studio refusé (401 "
                             "Unauthorized) : {\"message\":\"JWT expired\"})");
    // Saved: the unknown key is gone.
    EXPECT_EQ(
        soutien::DossierTemporaire::lire(essai->dossier / "studio-artists.json").find("inconnue"),
        std::string::npos);
}

TEST_F(Passe, CreationRefuseeDeuxFoisUnSeulRenouvellement) {
    racine.ecrire("Alice/Song/Song.als", "set");
    etat();
    relie("Alice", DOSSIER_ALICE);
    // One refusal for the first try and one for the try after the session is renewed.
    refus_creation = 2;
    ASSERT_TRUE(passer());
    // Zero left and no project created together mean exactly two requests. A third one would have
    // been accepted and recorded.
    EXPECT_EQ(refus_creation, 0);
    EXPECT_TRUE(projets_crees.empty());
    // The second refusal becomes one error for this project and the pass still succeeds. The
    // artist stays "en cours", so the next pass tries again.
    EXPECT_EQ(config().erreurs, 1u);
    EXPECT_NE(journal().find("studio : « Alice/Song » : création refusée (création du projet « "
                             "Song » refusée (401 Unauthorized)"),
              std::string::npos)
        << journal();
    EXPECT_NE(journal().find("studio : « Alice » en cours ; fini"), std::string::npos);
}

// Everything already on the service: nothing created, nothing sent, the artist complete and
// silent; a project whose automatic import is off leaves the artist incomplete.
TEST_F(Passe, ToutDejaMonteEtImportCoupe) {
    racine.ecrire("Alice/A/A.als", "set");
    racine.ecrire("Alice/A/Audio/a.wav", "son");
    racine.ecrire("Bob/B/B.als", "set");
    etat();
    relie("Alice", DOSSIER_ALICE);
    relie("Bob", DOSSIER_BOB);
    const auto a = uuid("b", 7);
    const auto b = uuid("b", 8);
    // Both projects are linked beforehand and given an activity just below, so the pass finds them
    // registered and alive and has nothing to create.
    registre::lier_dossier(appli(), racine / "Alice/A", a);
    registre::lier_dossier(appli(), racine / "Bob/B", b);
    orgs[a] = STUDIO;
    orgs[b] = STUDIO;
    for (const auto* f : {"Alice/A/A.als", "Alice/A/Audio/a.wav"}) {
        // The size and change time are read the way the pass reads them. The recorded fact then
        // matches exactly and the file counts as already uploaded.
        const auto c = examiner_fichier(racine / f, registre::Registre{}, IndexFaits{});
        miroir::noter_fait(appli(), racine / f, c->taille, c->modifie, uuid("f", 1));
    }
    // Turns the automatic import off for Bob's project only. Its file was never noted as uploaded,
    // so the artist cannot be complete.
    reglages::poser_import_auto(b, false);
    ASSERT_TRUE(passer());
    EXPECT_TRUE(lots.empty());
    EXPECT_TRUE(projets_crees.empty());
    ASSERT_EQ(etats.size(), 2u);
    EXPECT_EQ(etats[0]["p_complet"], true);
    EXPECT_EQ(etats[1]["p_complet"], false);
    const auto j = journal();
    // A complete artist for whom nothing was sent gets no line, so idle passes do not fill the
    // journal.
    EXPECT_EQ(j.find("studio : « Alice »"), std::string::npos) << j;
    EXPECT_NE(j.find("studio : « Bob » en cours ; fini"), std::string::npos);
    const auto lignes = lignes_envoyees();
    // Only Alice's project has a line. It counts 2 files done although none went up now, because
    // files already uploaded are included.
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0].etat, "fini");
    EXPECT_EQ(lignes[0].montes, 2u);
    EXPECT_TRUE(dossiers_crees.empty());

    // After that complete pass, a project that lost its folder on the service brings the
    // artist back even though nothing is new on the disk.
    sans_dossier = {a};
    ASSERT_TRUE(passer());
    // The project is filed again in Alice's folder. It is neither recreated nor are its files sent
    // a second time.
    EXPECT_EQ(rangements, (std::vector<Json>{{{"p_project", a}, {"p_folder", DOSSIER_ALICE}}}));
    EXPECT_EQ(artistes_demandes, (std::vector<std::string>{"Alice", "Bob", "Alice", "Bob"}));
}

TEST_F(Passe, Plafond) {
    racine.ecrire("Alice/B/B.als", "set");
    racine.ecrire("Alice/B/gros.wav", "123456");
    // The set weighs 3 bytes and brings the total to 665,999,999,999. The 6 bytes of gros.wav
    // would then make 666,000,000,005, which is past the cap.
    etat(R"(,"octets_montes":665999999996)");
    relie("Alice", DOSSIER_ALICE);
    ASSERT_TRUE(passer());
    // The set fits under the cap, the big file does not: nothing is sent.
    EXPECT_EQ(lots.size(), 0u);
    const auto c = config();
    // Reaching the cap turns studio mode off in the saved state, so the stop holds across passes
    // and restarts until someone turns it on again.
    EXPECT_FALSE(c.actif);
    // Unchanged: the cap is checked against planned sizes before anything is sent, so even the
    // small set is held back.
    EXPECT_EQ(c.octets_montes, 665999999996u);
    EXPECT_NE(journal().find("studio : le volume monté dépasserait 10 $ par mois : montée arrêtée, "
                             "Tobrel décide"),
              std::string::npos);
    EXPECT_TRUE(lignes_envoyees().empty());
    EXPECT_TRUE(etats.empty());
    // The loop's next turn runs no pass: studio mode is off.
    ASSERT_TRUE(passer());
    // Still the one question of the first pass. The second call succeeded without asking about any
    // artist.
    EXPECT_EQ(artistes_demandes.size(), 1u);
}

TEST_F(Passe, EssaiSeulementBobEtDepuis) {
    racine.ecrire("Alice/Song/Song.als", "set");
    racine.ecrire("Bob/Song/Song.als", "set");
    // Limits the pass to the named artists. Zed has no folder on the disk, which is neither an
    // error nor a reason to stop.
    etat(R"(,"seulement":["Bob","Zed"])");
    relie("Bob", DOSSIER_BOB);
    ASSERT_TRUE(passer());
    EXPECT_EQ(artistes_demandes, (std::vector<std::string>{"Bob"}));
    // A trial turns studio mode off when it ends, so the other artists are not uploaded until
    // someone allows it.
    EXPECT_FALSE(config().actif);
    EXPECT_NE(journal().find("studio : essai fini sur Bob, Zed : 0.00 Go, 1 fichiers, 1 projets "
                             "créés, 0 erreurs ; la suite attend la vérification"),
              std::string::npos)
        << journal();

    // A `depuis` after every folder's change leaves every artist out.
    artistes_demandes.clear();
    // The state is rewritten, which also turns studio mode back on. Without that, the empty list
    // below would prove nothing about "depuis".
    etat(R"(,"depuis":99999999999)");
    ASSERT_TRUE(passer());
    EXPECT_TRUE(artistes_demandes.empty());
}

TEST_F(Passe, ProjetSansDossierRangeEtLignesParTranches) {
    // 51 registered projects: their lines are checked 50, then 1; one deleted, one not an id.
    for (int i = 0; i < 51; ++i) {
        const auto nom = fmt::format("P{:02}", i);
        racine.ecrire(fmt::format("Alice/{}/{}.als", nom, nom), "set");
        // Ids follow the index, so P03 is uuid("b", 103). The last folder gets a malformed id,
        // which leaves 50 valid ones.
        const auto id = i == 50 ? std::string("pas-un-id") : uuid("b", 100 + i);
        registre::lier_dossier(appli(), racine / "Alice" / nom, id);
        // P07 gets no activity, so the service does not return its line and the pass sees a
        // deleted project.
        if (i != 7) {
            orgs[id] = STUDIO;
        }
    }
    sans_dossier = {uuid("b", 103)};
    etat();
    relie("Alice", DOSSIER_ALICE);
    ASSERT_TRUE(passer());
    // Only P03 is listed as unfiled by the service, so it is the only one moved. The other
    // registered projects keep the folder they have.
    EXPECT_EQ(rangements,
              (std::vector<Json>{{{"p_project", uuid("b", 103)}, {"p_folder", DOSSIER_ALICE}}}));
    EXPECT_NE(journal().find("studio : « " + (racine / "Alice/P03").string() +
                             " » rangé dans le dossier de « Alice » (il n'avait pas de dossier)"),
              std::string::npos);
    // The 50 valid ids fill one read exactly. A second one would mean that the malformed id had
    // been counted in the slices.
    EXPECT_EQ(lectures_lignes.size(), 1u); // the line not in UUID form never reaches a filter
    // 51 folders, less the deleted P07 and the one with the malformed id.
    EXPECT_EQ(lignes_envoyees().size(), 49u);
}

// The loop: the control once when a state file is there at its time, then a turn every 600 s.
TEST_F(Passe, BoucleControleUneFoisSansPasseQuandInactif) {
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime{essais_service::options_runtime()};
    // Studio mode is off here, yet a state file exists. The folder control needs only the file,
    // while a pass needs the mode to be on.
    essai->dossier.ecrire("studio-artists.json", fmt::format(R"({{"racine":"{}","actif":false}})",
                                                             racine.chemin().string()));
    racine.ecrire("Alice/Song/Song.als", "set");
    relie("Alice", DOSSIER_ALICE);
    const auto efface = uuid("d", 9); // a deleted studio folder is still the studio's
    dossiers_du_studio = {Json{{"id", DOSSIER_ALICE}}, Json{{"id", efface}}};
    // The first two rows are in folders the studio does not have, and the second also lacks a
    // title, shown as "?". The third is in a deleted studio folder and raises nothing.
    lignes_projets_controle = {Json{{"title", "Song"}, {"folder_id", uuid("d", 5)}},
                               Json{{"folder_id", uuid("d", 6)}},
                               Json{{"title", "Rangé"}, {"folder_id", efface}}};
    auto fin = essais_service::demarrer(runtime, boucle(appli(), 2));
    // Time moves 60 s at a time until the loop has done its two turns. A result of 0 would mean it
    // ended without ever waiting.
    ASSERT_GT(essais_service::conduire(
                  manuelle, [&] { return essais_service::pret(fin); }, 60s),
              0);
    fin.get();
    const auto j = journal();
    EXPECT_NE(j.find("studio : ALERTE « Song » est rangé dans un dossier hors du studio (" +
                     uuid("d", 5) + ")\n"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("studio : ALERTE « ? » est rangé dans un dossier hors du studio"),
              std::string::npos);
    EXPECT_EQ(soutien::occurrences(j, "studio : ALERTE"), 2u);
    // The summary line is written only when every project is in a studio folder. With alerts it
    // must be absent.
    EXPECT_EQ(soutien::occurrences(j, "contrôle des dossiers, "), 0u);
    EXPECT_TRUE(artistes_demandes.empty());
}

TEST_F(Passe, BoucleSansFichierAuDepartPuisPassesEnErreur) {
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime{essais_service::options_runtime()};
    // No state file exists when the loop starts or when the control is due, so the control is
    // skipped for good and not put off.
    auto fin = essais_service::demarrer(runtime, boucle(appli(), 2));
    ASSERT_GT(essais_service::conduire(
                  manuelle, [&] { return essais_service::pret(fin); }, 60s, 1,
                  [&](int pas) {
                      // The moves last 60 s, so the file appears after the control's time but
                      // before the first turn, and both turns then meet a root that is not there.
                      if (pas == 2) { // after the control's time: a root that cannot be listed
                          essai->dossier.ecrire("studio-artists.json",
                                                fmt::format(R"({{"racine":"{}","actif":true}})",
                                                            (racine / "absente").string()));
                      }
                  }),
              0);
    fin.get();
    const auto j = journal();
    EXPECT_EQ(soutien::occurrences(j, "studio : contrôle"), 0u) << j;
    // One line for each of the two turns. A failed pass does not end the loop; it is logged and
    // the next turn comes 10 minutes later.
    EXPECT_EQ(soutien::occurrences(j, "studio : pause (« " + (racine / "absente").string() +
                                          " » illisible ("),
              2u)
        << j;
    EXPECT_EQ(soutien::occurrences(j, "), reprise dans 10 min"), 2u);
}

TEST_F(Passe, BoucleControleResumeAvecZero) {
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime{essais_service::options_runtime()};
    etat();
    // A single turn, with studio mode on and an empty root. The fake has no project to list, so
    // the control finds zero filed projects and nothing outside.
    auto fin = essais_service::demarrer(runtime, boucle(appli(), 1));
    ASSERT_GT(essais_service::conduire(
                  manuelle, [&] { return essais_service::pret(fin); }, 60s),
              0);
    fin.get();
    const auto j = journal();
    EXPECT_NE(j.find("studio : contrôle des dossiers, 0 projets rangés, tous dans les dossiers du "
                     "studio"),
              std::string::npos)
        << j;
    // An empty root is a finished pass with zero counts, unlike the unreadable root in the test
    // above.
    EXPECT_NE(j.find("studio : passage complet fini : 0.0 Go, 0 projets créés, 0 erreurs"),
              std::string::npos);
}

TEST(StudioSansIdentifiant, RienNeSeDemande) {
    soutien::DossierTemporaire racine;
    auto options = soutien::OptionsAppliEssai{};
    // The id has to be in UUID form before it may go into any request. No fake service is set up
    // here, so both calls must stop at this check.
    options.reglages.studio_org = "pas-un-uuid";
    soutien::AppliEssai essai(options);
    essai.dossier.ecrire("studio-artists.json", fmt::format(R"({{"racine":"{}","actif":true}})",
                                                            racine.chemin().string()));
    const auto issue = soutien::executer(passage(essai.appli));
    ASSERT_FALSE(issue);
    EXPECT_EQ(issue.error(), "identifiant du studio non réglé");
    // The control returns no result to its caller, so its failure can be seen only in the journal.
    soutien::executer(controler_dossiers(essai.appli));
    EXPECT_NE(essai.journal().find(
                  "studio : contrôle des dossiers impossible (identifiant du studio non réglé)"),
              std::string::npos);
}

} // namespace
} // namespace velk::studio
