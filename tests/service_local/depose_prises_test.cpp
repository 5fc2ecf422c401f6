// What the drop folder's handlers make of dropped projects, sounds and pictures on the stand-in
// service: projects created in the right folder and moved into the library, sounds in the idea
// box then the trash, pictures in the gallery then "Visuels"; nothing created or uploaded twice.

#include <gtest/gtest.h>

#include "bibliotheque/racine.hpp"
#include "envois/creations.hpp"
#include "envois/depose.hpp"
#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "live/gzip_essai.hpp"
#include "outils_service.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/jalons.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::essais {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Joins the steps of a parent path that starts with "r:", so "r:Client A", SEP and "En cours"
// together name the folder "En cours" inside "Client A".
constexpr char SEP = '\x1f';

// Items are laid in the drop folder with poser() and taken by passe() with the default handlers.
// Tests then compare four places: the service's rows, the local library under VELK, the drop
// folder with its record of handed-over items, and the journal. The service is shared by the
// suite, while the account, home, trash and application are new for each test.
class PrisesDuDepot : public SuiteServiceLocal<PrisesDuDepot> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        static int numero = 0;
        // Part of every email, item name and gallery slug made here, so that tests sharing the
        // service do not collide.
        ++numero;
        prefixe = fmt::format("p{}-", numero);
        courriel = fmt::format("depot{}@velk.test", numero);
        compte = nouveau_compte(s(), courriel);
        environnement.poser("HOME", maison.chemin().c_str());
        plateforme::Remplacements r;
        // The fixture keeps its own pointer to the test trash, so a test can make it refuse and
        // read what was thrown away. Installing it before the application exists keeps the tests
        // out of the real trash.
        r.corbeille = corbeille;
        remplacements.emplace(std::move(r));
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        // The default activity is the account's own and is not a studio. A test that wants a
        // studio calls studio() before laying any item.
        activite(compte.org, "Les Nuits", false);
    }
    void TearDown() override {
        // The uploads that the taken projects started use the test's application.
        EXPECT_TRUE(soutien::attendre_que([] { return depose::copies_en_cours() == 0; }, 60s));
        // The wait above comes first because uploads may outlast the pass that started them. Once
        // they are done, the runtime can go before the application.
        runtime.reset();
        // Both hooks are global to the process and the functions set by tests can capture local
        // variables by reference, so they must not survive the test.
        socle::JALONS().poser({});
        depose::avant_placement_pour_essai({});
        s().controle("DELETE", "pannes");
    }

    // Makes this the single activity in the library file and the current one for the fixture.
    // depot() and activite_locale() are computed from org and nom_activite at each call, so they
    // follow the change, but items already laid stay under the former org.
    void activite(const std::string& id, const std::string& nom, bool studio) {
        org = id;
        nom_activite = nom;
        maison.ecrire(
            conteneur() / "bibliotheque.json",
            json{{"activites", {{{"org", org}, {"nom", nom}, {"studio", studio}}}}}.dump());
    }
    // Creates a studio with the account as member and switches the fixture to it.
    std::string studio() {
        const std::string id = s().controle("POST", "activites",
                                            {{"nom", "Studio Nord"},
                                             {"genre", "studio"},
                                             {"membres", {{{"utilisateur", compte.id}}}}})["id"];
        activite(id, "Studio Nord", true);
        return id;
    }
    // Creates the project that receives pictures, marked by "bac", in the current activity.
    // Without this call the activity has no gallery, which one test relies on.
    std::string galerie() {
        return s().controle("POST", "lignes",
                            {{"table", "projects"},
                             {"lignes",
                              {{{"slug", prefixe + "galerie"},
                                {"org_id", org},
                                {"title", "Galerie"},
                                {"bac", true}}}}})[0]["id"];
    }

    fs::path conteneur() const { return maison / "Library/Group Containers/VELKBUREAU.essai"; }
    fs::path depot() const { return conteneur() / "depot" / org; }
    fs::path activite_locale() const { return maison / "VELK" / nom_activite; }
    // The key of an item, used both as the parent of what it contains and as its entry in the
    // record read by lire_remis().
    std::string id(const std::string& tige) const { return "n:" + prefixe + tige; }

    // A settled pose; a file gets its content beside it.
    void poser(const std::string& tige, std::string_view parent, const std::string& nom,
               std::optional<std::string> contenu) {
        // No content means a folder, which is described by its .json alone. For a file the content
        // is written first, so the description does not appear before the bytes it stands for.
        if (contenu) {
            maison.ecrire(depot() / (prefixe + tige), *contenu);
        }
        const auto chemin = maison.ecrire(
            depot() / (prefixe + tige + ".json"),
            json{{"parent", parent}, {"nom", nom}, {"dossier", !contenu.has_value()}}.dump());
        // An item modified an hour ago counts as settled, so the next pass takes it without the
        // test having to wait.
        fs::last_write_time(chemin, fs::file_time_type::clock::now() - 1h);
    }
    bool pose_presente(const std::string& tige) const {
        return fs::exists(depot() / (prefixe + tige + ".json"));
    }
    // Runs one full pass and waits for it. The get() also rethrows whatever stopped the pass,
    // which the interruption test depends on.
    void passe() {
        auto fin =
            essais_service::demarrer(*runtime, depose::traiter_depot(essai->appli, conteneur()));
        ASSERT_EQ(fin.wait_for(60s), std::future_status::ready);
        fin.get();
    }
    // Live projects of the current activity with exactly this title. Returning a list lets tests
    // prove that a second one was not made.
    std::vector<json> projets(const std::string& titre) {
        std::vector<json> trouves;
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["org_id"] == org && p["title"] == titre && p["deleted_at"].is_null()) {
                trouves.push_back(p);
            }
        }
        return trouves;
    }
    std::size_t nombre_de_projets() {
        std::size_t n = 0;
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            // Deleted projects count too, so a project created and then removed would still show
            // as a difference.
            n += p["org_id"] == org ? 1 : 0;
        }
        return n;
    }
    // Gives null when no folder has this id.
    json dossier_du_service(const std::string& id_dossier) {
        for (const auto& d : s().controle("GET", "lignes/project_folders")) {
            if (d["id"] == id_dossier) {
                return d;
            }
        }
        return nullptr;
    }
    // The names of the project's files, each with its folder chain ("Galerie/Tour/photo.jpg").
    std::vector<std::string> fichiers(const std::string& projet) {
        // Folders are indexed first so that each file's chain can be climbed without asking the
        // service again.
        std::map<std::string, json> dossiers;
        for (const auto& d : s().controle("GET", "lignes/file_folders")) {
            dossiers[d["id"]] = d;
        }
        std::vector<std::string> noms;
        for (const auto& f : s().controle("GET", "lignes/files")) {
            if (f["project_id"] != projet || !f["deleted_at"].is_null()) {
                continue;
            }
            std::string nom = f["name"];
            // Climbs from the file to the root, putting each folder in front: "photo.jpg" becomes
            // "Tour/photo.jpg", then "Galerie/Tour/photo.jpg". The climb ends when parent_id is
            // null and so no longer a string.
            for (json d = f["folder_id"]; d.is_string(); d = dossiers[d]["parent_id"]) {
                nom = std::string(dossiers[d]["name"]) + "/" + nom;
            }
            noms.push_back(nom);
        }
        std::sort(noms.begin(), noms.end());
        return noms;
    }
    std::size_t lignes(std::string_view texte) const {
        return soutien::occurrences(essai->journal(), texte);
    }

    soutien::DossierTemporaire maison;
    soutien::Environnement environnement;
    // Built from maison, so it has to stay declared after it.
    std::shared_ptr<plateforme::essai::CorbeilleEssai> corbeille =
        std::make_shared<plateforme::essai::CorbeilleEssai>(maison / "corbeille");
    std::optional<plateforme::PoseRemplacements> remplacements;
    std::string prefixe, courriel, org, nom_activite;
    Compte compte;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime;
};

TEST_F(PrisesDuDepot, UnSetALaRacineDevientUnProjetDansEnCoursSansDossierDuSite) {
    // The title loses the extension and the bracketed part, so "Song [v2].als" gives "Song".
    poser("set", depose::RACINE_DEPOSE, "Song [v2].als", "<Ableton/>");
    passe();
    const auto song = projets("Song");
    ASSERT_EQ(song.size(), 1u) << essai->journal();
    // "En cours" exists in the local library but has no folder on the site, so the project sits at
    // the site's root.
    EXPECT_TRUE(song[0]["folder_id"].is_null());
    const fs::path dest = activite_locale() / "En cours" / "Song";
    // The library names the session after its project.
    EXPECT_TRUE(fs::is_regular_file(dest / "Song.als"));
    EXPECT_FALSE(pose_presente("set"));
    // A completed hand-over leaves three traces: the item is gone, its key is recorded with the
    // project, and the project is linked to its local folder.
    const auto remis = depose::lire_remis(depot());
    ASSERT_TRUE(remis.contains(id("set")));
    EXPECT_EQ(remis.at(id("set")).projet, song[0]["id"].get<std::string>());
    EXPECT_EQ(bibliotheque::lire_liens(essai->appli).at(song[0]["id"]), dest.string());
    EXPECT_EQ(lignes(fmt::format("dépôt du Finder : projet créé « Song » ({})",
                                 song[0]["id"].get<std::string>())),
              1u);
}

TEST_F(PrisesDuDepot, UnDossierDansSortisResteEnCoursIciEtALaRacineDuSite) {
    // The item asks for "Sortis", yet the project lands in "En cours" locally and has no folder on
    // the site. The name comes from the dropped folder, and the set inside makes it a project.
    poser("nuit", "r:Sortis", "Nuit", std::nullopt);
    poser("nuit-set", id("nuit"), "Nuit.als", "<Ableton/>");
    passe();
    const auto nuit = projets("Nuit");
    ASSERT_EQ(nuit.size(), 1u) << essai->journal();
    EXPECT_TRUE(nuit[0]["folder_id"].is_null());
    EXPECT_TRUE(fs::is_regular_file(activite_locale() / "En cours" / "Nuit" / "Nuit.als"));
}

TEST_F(PrisesDuDepot, ChezUnStudioLeProjetVaDansLeDossierDuClient) {
    // Has to come before poser(), which writes under the current activity's folder.
    studio();
    // For a studio the first step is the client. It becomes a root folder on the site, while the
    // "En cours" below it appears in the local path alone.
    poser("album", std::string("r:Client A") + SEP + "En cours", "Album", std::nullopt);
    poser("album-set", id("album"), "Album.als", "<Ableton/>");
    passe();
    const auto album = projets("Album");
    ASSERT_EQ(album.size(), 1u) << essai->journal();
    ASSERT_TRUE(album[0]["folder_id"].is_string());
    const auto client = dossier_du_service(album[0]["folder_id"]);
    EXPECT_EQ(client["name"], "Client A");
    EXPECT_TRUE(client["parent_id"].is_null());
    EXPECT_TRUE(
        fs::is_regular_file(activite_locale() / "Client A" / "En cours" / "Album" / "Album.als"));
}

TEST_F(PrisesDuDepot, UnSetDejaEnregistreEstRefuseSansAppel) {
    const std::string texte = "<Ableton>connu</Ableton>";
    const fs::path ancien = maison.ecrire(maison / "Ailleurs" / "Ancien" / "Vieux.als", texte);
    // Records the existing set by size and fingerprint. The dropped copy has the same bytes under
    // another name, so it can be recognised by its content alone.
    registre::noter_fichier(essai->appli, ancien, "f1", "p1", 1,
                            *empreinte::calculer(ancien, texte.size()), texte.size(), 0, "poste");
    // The record is queued first and has to be applied before the pass can find it.
    registre::appliquer_en_attente(essai->appli);
    const std::size_t avant = nombre_de_projets();
    poser("copie", depose::RACINE_DEPOSE, "Copie.als", texte);
    passe();
    // The second pass shows that the refusal is said once, not at each pass.
    passe();
    EXPECT_EQ(nombre_de_projets(), avant);
    EXPECT_EQ(lignes("(C'est déjà un projet VELK (« Ancien »). Pour le ranger dans un dossier, "
                     "déplace-le sur le site.)"),
              1u)
        << essai->journal();
    // The refused item is left in the drop folder. The message names "Ancien", the folder holding
    // the known set, and not the file "Vieux".
    EXPECT_TRUE(pose_presente("copie"));
}

TEST_F(PrisesDuDepot, UneDestinationLieeRecoitLesFichiersSousDesNomsDates) {
    const fs::path dest = activite_locale() / "En cours" / "Song";
    maison.ecrire(dest / "Song.als", "<Ableton>ici</Ableton>");
    // The link tells the pass that this folder already belongs to a project, so the dropped set
    // joins it instead of creating another.
    bibliotheque::relier(essai->appli, "0d5c7a52-0d1b-4c6e-9a53-5a3e7f6f2c99", dest);
    const std::size_t avant = nombre_de_projets();
    poser("set", depose::RACINE_DEPOSE, "Song.als", "<Ableton>déposé</Ableton>");
    passe();
    EXPECT_EQ(nombre_de_projets(), avant);
    // The set already there keeps its content even though the dropped one has the same name.
    EXPECT_EQ(soutien::DossierTemporaire::lire(dest / "Song.als"), "<Ableton>ici</Ableton>");
    std::vector<std::string> dates;
    for (const auto& e : fs::directory_iterator(dest)) {
        if (e.is_regular_file() && e.path().filename() != "Song.als") {
            dates.push_back(e.path().filename().string());
        }
    }
    ASSERT_EQ(dates.size(), 1u);
    // The date changes from run to run, so the two ends of the name are checked and its middle is
    // left out.
    EXPECT_TRUE(dates[0].starts_with("Song (dépôt 20")) << dates[0];
    EXPECT_TRUE(dates[0].ends_with(").als")) << dates[0];
    EXPECT_EQ(lignes(fmt::format("dépôt du Finder : « {} » entre dans le projet déjà sur ce poste "
                                 "(1 fichier(s) posé(s), rien d'écrasé)",
                                 dest.string())),
              1u)
        << essai->journal();
    EXPECT_FALSE(pose_presente("set"));
}

TEST_F(PrisesDuDepot, UnDeplacementEchoueApresLaCreationReprendSansSecondProjet) {
    const fs::path cible = activite_locale() / "En cours" / "Song" / "Song.als";
    // Called with each target just before a file is placed there. Writing the target at that
    // moment makes the move fail after the service has already created the project, which an
    // obstacle laid beforehand could not guarantee.
    depose::avant_placement_pour_essai([&](const fs::path& c) {
        if (c == cible) {
            maison.ecrire(c, "pris");
        }
    });
    poser("set", depose::RACINE_DEPOSE, "Song.als", "<Ableton/>");
    passe();
    // Without this the second pass would meet the same obstacle again.
    depose::avant_placement_pour_essai({});
    EXPECT_EQ(lignes("existe déjà"), 1u) << essai->journal();
    EXPECT_TRUE(pose_presente("set"));
    // With the way clear, the next pass resumes from the project already created, so there is
    // still a single "Song" and the dropped bytes reach the library.
    fs::remove(cible);
    passe();
    EXPECT_EQ(projets("Song").size(), 1u);
    EXPECT_EQ(soutien::DossierTemporaire::lire(cible), "<Ableton/>");
    EXPECT_FALSE(pose_presente("set"));
}

TEST_F(PrisesDuDepot, UnMoveProjectRefuseReprendSansSecondProjet) {
    // Creating a project and moving it into its site folder are separate calls. Refusing the
    // second one once leaves a project that exists but is not yet in its place.
    s().controle(
        "PUT", "pannes",
        {{"refuser", {{"route", "/rest/v1/rpc/move_project"}, {"fois", 1}, {"statut", 500}}}});
    poser("nuit", std::string("r:En cours") + SEP + "Albums", "Nuit", std::nullopt);
    poser("nuit-set", id("nuit"), "Nuit.als", "<Ableton/>");
    passe();
    EXPECT_EQ(lignes("move_project refusé (500"), 1u) << essai->journal();
    // The item stays until the whole sequence has succeeded, which is what lets the next pass
    // finish the move.
    EXPECT_TRUE(pose_presente("nuit"));
    passe();
    const auto nuit = projets("Nuit");
    ASSERT_EQ(nuit.size(), 1u) << essai->journal();
    ASSERT_TRUE(nuit[0]["folder_id"].is_string());
    EXPECT_EQ(dossier_du_service(nuit[0]["folder_id"])["name"], "Albums");
    EXPECT_TRUE(
        fs::is_regular_file(activite_locale() / "En cours" / "Albums" / "Nuit" / "Nuit.als"));
    // One line over both passes: the second found the project and did not create it again.
    EXPECT_EQ(lignes("projet créé « Nuit »"), 1u);
}

TEST_F(PrisesDuDepot, LesSonsPrisAilleursSontCopiesPuisToutLeDossierMonte) {
    // The sound lies outside the project folder, so the set would lose it if the folder went up
    // alone.
    const fs::path kick = maison.ecrire(maison / "A" / "kick.wav", "RIFF kick");
    const fs::path dossier = maison / "VELK" / "Les Nuits" / "En cours" / "Song";
    maison.ecrire(
        dossier / "Song.als",
        essai::gzip(fmt::format("<Ableton><Path Value=\"{}\" /></Ableton>", kick.string())));
    const std::string projet = nouveau_projet(s(), compte, "Song");
    // Called directly, without an item in the drop folder. It copies the sounds from outside
    // first, then uploads the folder.
    auto fin = essais_service::demarrer(
        *runtime, depose::copier_sons_externes(essai->appli, dossier, projet));
    ASSERT_EQ(fin.wait_for(60s), std::future_status::ready);
    fin.get();
    EXPECT_EQ(soutien::DossierTemporaire::lire(dossier / "Samples/Imported/kick.wav"), "RIFF kick");
    // The expected text ends with the line break, so anything added after "Samples/Imported" on
    // that line would make the count zero.
    EXPECT_EQ(lignes(fmt::format("dépôt du Finder : « {} » : 1 son(s) pris hors du projet copiés "
                                 "dans Samples/Imported\n",
                                 dossier.string())),
              1u)
        << essai->journal();
    // The copied sound goes up with the set and keeps its place in the folder chain.
    EXPECT_EQ(fichiers(projet),
              (std::vector<std::string>{"Samples/Imported/kick.wav", "Song.als"}));
}

TEST_F(PrisesDuDepot, UnSonVaDansLaBoiteAIdeesPuisALaCorbeilleSousSonNom) {
    // The journal quotes the name as dropped, with its two leading spaces, while the uploaded file
    // and the trashed one are both "Kick.wav".
    poser("kick", depose::RACINE_DEPOSE, "  Kick.wav", "RIFF kick");
    passe();
    EXPECT_EQ(lignes("dépôt du Finder : «   Kick.wav » dans la boîte à idées"), 1u)
        << essai->journal();
    const auto remis = depose::lire_remis(depot());
    ASSERT_TRUE(remis.contains(id("kick")));
    ASSERT_TRUE(remis.at(id("kick")).projet);
    EXPECT_EQ(fichiers(*remis.at(id("kick")).projet), (std::vector<std::string>{"Kick.wav"}));
    // In the drop folder the bytes lie under the item's key. They are renamed before going to the
    // trash, so that the user finds the sound there under its own name.
    EXPECT_EQ(corbeille->jetes(), (std::vector<fs::path>{depot() / "Kick.wav"}));
    EXPECT_FALSE(pose_presente("kick"));
    EXPECT_FALSE(fs::exists(depot() / (prefixe + "kick")));
}

TEST_F(PrisesDuDepot, UneCorbeilleRefuseeNeRemontePasLeSonMaisUnContenuChangeOui) {
    // The upload succeeds and the trash then refuses, leaving a sound that is already on the
    // service but still in the drop folder.
    corbeille->refuser(plateforme::EchecCorbeille{5, "non"});
    poser("kick", depose::RACINE_DEPOSE, "Kick.wav", "RIFF kick");
    passe();
    EXPECT_EQ(lignes("n'a pas pu aller à la Corbeille (5)"), 1u) << essai->journal();
    // After the refusal the bytes are back under the item's key, where the next pass looks for
    // them.
    EXPECT_TRUE(fs::exists(depot() / (prefixe + "kick")));
    passe();
    // Still one line after two passes: unchanged content is not sent again.
    EXPECT_EQ(lignes("« Kick.wav » dans la boîte à idées"), 1u);
    // New bytes under the same key are a new sound as far as the upload is concerned, so the count
    // goes from 1 to 2.
    maison.ecrire(depot() / (prefixe + "kick"), "RIFF kick, joué autrement");
    passe();
    EXPECT_EQ(lignes("« Kick.wav » dans la boîte à idées"), 2u);
    // Once the trash accepts, the pass has just the removal left to do. The count stays at 2 and a
    // single file is thrown away.
    corbeille->refuser(std::nullopt);
    passe();
    EXPECT_EQ(lignes("« Kick.wav » dans la boîte à idées"), 2u);
    EXPECT_EQ(corbeille->jetes(), (std::vector<fs::path>{depot() / "Kick.wav"}));
    EXPECT_FALSE(pose_presente("kick"));
}

TEST_F(PrisesDuDepot, LesImagesVontDansLaGalerieEtLesVisuels) {
    // Asked for before the pass because pictures need a gallery to go to.
    const std::string bac = galerie();
    maison.ecrire(activite_locale() / "Visuels" / "Anciens" / "vieux.jpg", "jpg");
    poser("tour", "r:Visuels", "Tour", std::nullopt);
    poser("tour-photo", id("tour"), "photo.jpg", "jpg 1");
    // This picture is dropped into "Anciens", a folder the library already had. It ends directly
    // under "Visuels" and "Galerie", whereas "Tour", itself dropped, keeps its level in both
    // places.
    poser("seule", std::string("r:Visuels") + SEP + "Anciens", "seule.jpg", "jpg 2");
    passe();
    EXPECT_EQ(fichiers(bac),
              (std::vector<std::string>{"Galerie/Tour/photo.jpg", "Galerie/seule.jpg"}))
        << essai->journal();
    // The local copy under "Visuels" mirrors the gallery's folders, and the bytes are checked to
    // tell the two pictures apart.
    EXPECT_EQ(
        soutien::DossierTemporaire::lire(activite_locale() / "Visuels" / "Tour" / "photo.jpg"),
        "jpg 1");
    EXPECT_EQ(soutien::DossierTemporaire::lire(activite_locale() / "Visuels" / "seule.jpg"),
              "jpg 2");
    EXPECT_FALSE(pose_presente("tour-photo"));
    EXPECT_FALSE(pose_presente("seule"));
}

TEST_F(PrisesDuDepot, UneImageDejaDansLesVisuelsOuSansGalerieResteDitUneFois) {
    // Both pictures lack a gallery, but this one is also blocked by a local file, and that is the
    // reason the journal gives for it.
    maison.ecrire(activite_locale() / "Visuels" / "pris.jpg", "déjà là");
    poser("pris", depose::RACINE_DEPOSE, "pris.jpg", "jpg");
    poser("libre", depose::RACINE_DEPOSE, "libre.jpg", "jpg");
    passe();
    // Each reason is still logged once after this second pass, and both pictures stay in the drop
    // folder.
    passe();
    EXPECT_EQ(lignes(fmt::format("« pris.jpg » reste sur ce Mac, pas monté (« {} » existe déjà sur "
                                 "ce Mac : renomme-le dans le Finder.)",
                                 (activite_locale() / "Visuels" / "pris.jpg").string())),
              1u)
        << essai->journal();
    EXPECT_EQ(lignes("« libre.jpg » reste sur ce Mac, pas monté (cette activité n'a pas de Galerie "
                     "sur VELK.)"),
              1u);
    // The picture already in "Visuels" is not overwritten.
    EXPECT_EQ(soutien::DossierTemporaire::lire(activite_locale() / "Visuels" / "pris.jpg"),
              "déjà là");
    EXPECT_TRUE(pose_presente("pris"));
    EXPECT_TRUE(pose_presente("libre"));
}

// The program cut between the service's creation and its own record of it: after the restart the
// item becomes that project, and no second one is made.
TEST_F(PrisesDuDepot, UneCoupureApresLaCreationNeFaitQuUnProjet) {
    // Derives from nothing, so a handler that catches std::exception cannot absorb it and it
    // reaches the caller like a real stop.
    struct Coupure {};
    poser("set", depose::RACINE_DEPOSE, "Song.als", "<Ableton/>");
    // Stops the program at the point just after the service has made the project and before the
    // hand-over is recorded.
    socle::JALONS().poser([](std::string_view point) {
        if (point == "creations:projet_cree") {
            throw Coupure{};
        }
    });
    EXPECT_THROW(passe(), Coupure);
    socle::JALONS().poser({});
    ASSERT_EQ(projets("Song").size(), 1u) << essai->journal();
    EXPECT_TRUE(pose_presente("set"));
    // The state the next pass starts from: the project exists on the service, the item is still
    // there, and the record knows nothing of it.
    EXPECT_FALSE(depose::lire_remis(depot()).contains(id("set")));

    passe();
    const auto song = projets("Song");
    ASSERT_EQ(song.size(), 1u) << essai->journal();
    EXPECT_FALSE(pose_presente("set"));
    const fs::path dest = activite_locale() / "En cours" / "Song";
    EXPECT_TRUE(fs::is_regular_file(dest / "Song.als"));
    EXPECT_EQ(depose::lire_remis(depot()).at(id("set")).projet, song[0]["id"].get<std::string>());
    // The registry also has to tie the folder to the resumed project, so that later passes
    // recognise it.
    EXPECT_EQ(registre::lire(essai->appli)->projets.at(registre::cle_de(dest)), song[0]["id"]);
    EXPECT_EQ(lignes(fmt::format("dépôt du Finder : projet « Song » ({}) repris, créé avant une "
                                 "coupure",
                                 song[0]["id"].get<std::string>())),
              1u)
        << essai->journal();
    EXPECT_EQ(lignes("existe déjà"), 0u);
    // Recorded where it belongs, the creation leaves no record behind.
    EXPECT_FALSE(
        creations::lire(essai->appli, fmt::format("depot\n{}\n{}", depot().string(), id("set"))));
}

// A name already taken in the drop folder keeps the sound there, answered, for a later pass;
// what went up is on disk, so that no later pass, in this run or the next, sends it again.
TEST_F(PrisesDuDepot, UnNomPrisDansLeDepotGardeLeSonEtLeDit) {
    // Takes the name the sound needs on its way to the trash, so the upload can succeed and the
    // renaming fail.
    const fs::path obstacle = maison.ecrire(depot() / "Kick.wav", "autre chose");
    poser("kick", depose::RACINE_DEPOSE, "Kick.wav", "RIFF kick");
    passe();
    EXPECT_EQ(lignes(fmt::format("« Kick.wav » reste sur ce Mac, pas monté (« {} » existe déjà)",
                                 obstacle.string())),
              1u)
        << essai->journal();
    EXPECT_TRUE(pose_presente("kick"));
    // The bytes stay under the item's key and the obstacle keeps the plain name.
    EXPECT_EQ(soutien::DossierTemporaire::lire(depot() / (prefixe + "kick")), "RIFF kick");
    EXPECT_FALSE(depose::lire_remis(depot()).contains(id("kick")));
    EXPECT_TRUE(corbeille->jetes().empty());
    // The creation record is keyed by the drop folder's path and the item's key. Holding both the
    // project and the fingerprint, it shows that these bytes have gone up even though the
    // hand-over is not complete.
    const auto envoi =
        creations::lire(essai->appli, fmt::format("depot\n{}\n{}", depot().string(), id("kick")));
    ASSERT_TRUE(envoi);
    EXPECT_TRUE(envoi->projet && envoi->empreinte);

    // With the name free, the pass finishes the hand-over: one idea box line over both passes, one
    // file in the trash, and the item recorded.
    fs::remove(obstacle);
    passe();
    EXPECT_EQ(lignes("« Kick.wav » dans la boîte à idées"), 1u) << essai->journal();
    EXPECT_EQ(corbeille->jetes(), (std::vector<fs::path>{depot() / "Kick.wav"}));
    EXPECT_FALSE(pose_presente("kick"));
    EXPECT_TRUE(depose::lire_remis(depot()).contains(id("kick")));
}

// A name with nothing left once cleaned gives the safe names' fallback, not an empty title.
TEST_F(PrisesDuDepot, UnTitreVideDevientSansNom) {
    // Three spaces clean down to nothing, so the fallback serves both as the project's title and
    // as its local folder. The set inside a dropped folder keeps its own name, "A.als".
    poser("vide", depose::RACINE_DEPOSE, "   ", std::nullopt);
    poser("vide-set", id("vide"), "A.als", "<Ableton/>");
    passe();
    ASSERT_EQ(projets("sans nom").size(), 1u) << essai->journal();
    EXPECT_TRUE(fs::is_regular_file(activite_locale() / "En cours" / "sans nom" / "A.als"));
    EXPECT_FALSE(pose_presente("vide"));
}

} // namespace
} // namespace velk::essais
