// A new project's folder made here from a template, against the stand-in service: the refusals
// with their codes (none of which touches the disk), then Live and Pro Tools projects made,
// linked, uploaded and opened.

#include <gtest/gtest.h>

#include <atomic>

#include "bibliotheque/racine.hpp"
#include "etat/registre.hpp"
#include "outils_service.hpp"
#include "ouvrir/creation.hpp"
#include "plateforme/remplacements.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/disque_ample.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using soutien::DossierTemporaire;

// Both template folders are relative to the home, so the tests write templates there through
// `maison`, the same folder that HOME names.
constexpr std::string_view MODELES_LIVE = "Music/Ableton/User Library/Templates";
constexpr std::string_view MODELES_PRO_TOOLS = "Documents/Pro Tools/Session Templates";

class CreationProjet : public SuiteServiceLocal<CreationProjet> {
protected:
    // As the first member declared here, this is built before the application and the runtime and
    // destroyed after them. The launch closure captures `this` and uses members declared further
    // down, so it must not be called before the fixture is complete.
    plateforme::PoseRemplacements pose{[this] {
        auto r = soutien::disque_ample();
        r.application_pour_extension = [](std::string_view) { return std::nullopt; };
        r.lancer_programme =
            [this](
                const std::string& programme,
                const std::vector<std::string>& arguments) -> std::expected<int, std::error_code> {
            // The program comes first and its arguments follow, so opening one session is recorded
            // as two strings.
            std::vector<std::string> l{programme};
            l.insert(l.end(), arguments.begin(), arguments.end());
            // Held for both recorded fields, because the launch can come from the runtime while
            // the test reads them under the same mutex.
            std::lock_guard verrou(mutex);
            lances.push_back(std::move(l));
            // Asks the service for its files at the very moment of the launch. A list read after
            // the creation could not show whether the upload came before the opening.
            fichiers_au_lancement = fichiers_du_projet();
            return 4242;
        };
        return r;
    }()};

    // The environment is set before the application is built, so that paths taken from HOME, the
    // data folder or the Wine prefix fall inside the temporary home.
    void SetUp() override {
        env.poser("HOME", maison.chemin().c_str());
        env.poser("XDG_DATA_HOME", (maison / ".local/share").c_str());
        env.poser("WINEPREFIX", (maison / ".wine").c_str());
        static int numero = 0;
        const auto courriel = fmt::format("creation{}@velk.test", ++numero);
        compte = nouveau_compte(s(), courriel);
        // This title later names the folder, while the title passed to `creer` names the session.
        // Keeping the two different lets the tests tell which one was used.
        projet =
            s().controle("POST", "projets", {{"titre", "Nuit Claire"}, {"org", compte.org}})["id"];
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        (void)registre::lire(essai->appli);
        // Sessions go to the program itself, so that the seam sees the launch.
        essai->coquille.echouer("ouvrir_chemin", "aucune application", -1);
    }
    // Stops the runtime while the other members are still alive, since work left on it may use the
    // application. In a test that never made one, resetting the null pointer does nothing.
    void TearDown() override { runtime.reset(); }

    fs::path installer(const std::string& dossier, const std::string& programme) {
        const auto p = maison.ecrire(fmt::format("opt/{}/{}", dossier, programme), "#!/bin/sh\n");
        // Replaces the permissions of the written file with read, write and execute for its owner,
        // because a plain written file is not executable.
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    void declarer(const json& ids) {
        const auto r =
            s().rest("POST", "rpc/definir_mes_logiciels", compte.jeton, json{{"p_ids", ids}});
        // A fatal assertion returns only from this helper: the test is marked failed but goes on
        // after the call.
        ASSERT_LT(r.statut, 300) << r.corps;
    }
    // Reads the whole table through the control route and filters it here. The launch replacement
    // calls it too, not just the test's own code.
    std::vector<std::string> fichiers_du_projet() const {
        std::vector<std::string> noms;
        for (const auto& f : s().controle("GET", "lignes/files")) {
            // Rows with a deletion date are still in the table, so they have to be skipped by
            // hand.
            if (f["project_id"] == projet && f["deleted_at"].is_null()) {
                noms.push_back(f["name"]);
            }
        }
        return noms;
    }
    // Empty program and template leave both choices to the creation, and a missing id means the
    // fixture's project. The call returns once the creation has ended, so it cannot be used to run
    // two at once.
    std::expected<ouvrir::ReponseCreation, ouvrir::EchecCreation>
    creer(std::string titre, std::string logiciel = "", std::string modele = "",
          std::optional<std::string> id = std::nullopt) {
        // Made at the first call and kept, so later creations in the same test share one runtime.
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        auto fin = essais_service::demarrer(
            *runtime, ouvrir::creer_projet(essai->appli, id.value_or(projet), std::move(titre),
                                           std::move(logiciel), std::move(modele)));
        // Drives the manual clock until the future is ready; a negative result means it did not
        // get there. EXPECT is needed because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_GE(essais_service::conduire(
                      manuelle, [&] { return essais_service::pret(fin); }, 1s),
                  0)
            << essai->journal() << s().journal();
        return fin.get();
    }
    // Keeps the order in which the shell recorded the events, which is what lets a test check that
    // creation comes before opening.
    std::vector<std::string> etapes() const {
        std::vector<std::string> e;
        for (const auto& ev : essai->coquille.evenements()) {
            if (ev.nom == "velk-bureau-ouverture") {
                e.push_back(json::parse(ev.charge)["etape"]);
            }
        }
        return e;
    }

    DossierTemporaire maison;
    soutien::Environnement env;
    Compte compte;
    std::string projet;
    std::mutex mutex;
    std::vector<std::vector<std::string>> lances;
    // Overwritten at each launch, so it describes the latest one, whereas `lances` keeps them all.
    std::vector<std::string> fichiers_au_lancement;
    socle::horloge::Manuelle manuelle;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

TEST_F(CreationProjet, LesRefusPortentLeurCodeEtNeTouchentPasAuDisque) {
    // Live and its template are present and Pro Tools is not, so each row below is refused for its
    // own reason and not for something else lacking.
    installer("Ableton Live 12", "Ableton Live 12");
    maison.ecrire(fmt::format("{}/Default.als", MODELES_LIVE), "modèle");
    // A label for the trace, then the four inputs of `creer`, then the three parts of the expected
    // refusal.
    struct Cas {
        const char* nom;
        std::string titre;
        std::string logiciel;
        std::string modele;
        std::optional<std::string> id;
        std::string code;
        std::uint16_t statut;
        std::string message;
    };
    // The unknown program is quoted back with its own blanks, hence three spaces before Cubismo
    // and two after. Titles are judged without their outer blanks, so " .. " counts as "..". The
    // template "default.als" differs from the installed one only by its capital, which is enough
    // to refuse it.
    const std::vector<Cas> cas = {
        {"logiciel inconnu", "Titre", "  Cubismo ", "", std::nullopt, "logiciel_inconnu", 400,
         "Logiciel inconnu : «   Cubismo  »."},
        {"pas installé", "Titre", "Pro Tools", "", std::nullopt, "logiciel_absent", 424,
         "Pro Tools n'est pas installé sur ce PC : installe-le, ou choisis un autre logiciel dans "
         "« Mes logiciels »."},
        {"blancs", "   ", "ableton", "", std::nullopt, "titre_invalide", 400,
         "Le titre du projet est vide ou trop long."},
        {"point", ".", "ableton", "", std::nullopt, "titre_invalide", 400,
         "Le titre du projet est vide ou trop long."},
        {"deux points", " .. ", "ableton", "", std::nullopt, "titre_invalide", 400,
         "Le titre du projet est vide ou trop long."},
        {"projet inconnu", "Titre", "ableton", "", "00000000-0000-4000-8000-000000000000",
         "projet_inconnu", 404, "Ce projet n'est pas dans ta liste."},
        {"casse du modèle", "Titre", "ableton", "default.als", std::nullopt, "modele_absent", 424,
         "Aucun modèle de Ableton Live trouvé sur ce PC : enregistre un projet comme modèle dans "
         "Ableton Live."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto r = creer(c.titre, c.logiciel, c.modele, c.id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (ouvrir::EchecCreation{c.code, c.statut, c.message}));
        // Checked after every row, so that a refusal that wrote something is caught under its own
        // name.
        EXPECT_FALSE(fs::exists(maison / "VELK")) << c.nom;
    }
    // No stage was announced either: these refusals come before the "creation" event.
    EXPECT_TRUE(etapes().empty());

    // No program named and none to choose: the service's list names an unknown one, nothing is
    // installed and no project here says which.
    fs::remove_all(maison / "opt");
    declarer({"inconnu"});
    const auto r = creer("Titre");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "logiciel_inconnu");
    // Same code as the first row of the table, but 412 instead of 400: here the request named no
    // program and none could be chosen for it.
    EXPECT_EQ(r.error().statut, 412);
    EXPECT_EQ(r.error().message, "VELK ne sait pas quel logiciel de musique tu utilises : "
                                 "choisis « Mes logiciels » dans ton compte.");
    EXPECT_FALSE(fs::exists(maison / "VELK"));
}

TEST_F(CreationProjet, UnProjetLiveEstFaitRelieEnvoyePuisOuvert) {
    const auto programme = installer("Ableton Live 12 Suite", "Ableton Live 12 Suite");
    maison.ecrire(fmt::format("{}/Default.als", MODELES_LIVE), "modèle live");
    // An unknown program on the service: the local choice takes the installed one.
    declarer({"inconnu"});
    // A link to a folder that is gone does not count as the project's folder.
    registre::lier_dossier(essai->appli, maison / "disparu", projet);

    const std::string titre(200, 'a');
    const auto r = creer(titre);
    ASSERT_TRUE(r) << r.error().code << " " << r.error().message << essai->journal();
    // The session name is cut to 120 characters before the extension is added, so 200 letters give
    // a file name of 124.
    const std::string session = std::string(120, 'a') + ".als";
    EXPECT_EQ(r->session, session);
    EXPECT_EQ(r->logiciel, "Ableton Live");
    EXPECT_EQ(r->projet, projet);
    EXPECT_TRUE(r->ouvert);
    // The answer gives the folder relative to the VELK folder, so the tests join it to that path
    // before looking at the disk.
    EXPECT_FALSE(r->dossier.starts_with("/")) << r->dossier;
    const auto dossier = maison / "VELK" / r->dossier;
    EXPECT_EQ(fs::path(r->dossier).filename(), "Nuit Claire");
    EXPECT_EQ(DossierTemporaire::lire(dossier / session), "modèle live");
    EXPECT_TRUE(fs::is_directory(dossier / "Ableton Project Info"));
    // The registry goes from absolute path to project and the library from project to folder; both
    // must agree, despite the dead link added earlier.
    EXPECT_EQ(registre::lire(essai->appli)->projets.at(dossier.string()), projet);
    EXPECT_EQ(bibliotheque::dossier_lie(essai->appli, projet), dossier);
    EXPECT_NE(essai->journal().find(fmt::format("nouveau projet : « {} » créé depuis « {} »",
                                                (dossier / session).string(),
                                                (maison / MODELES_LIVE / "Default.als").string())),
              std::string::npos);
    // Compared as text, so the field names, the types and the layout all count.
    EXPECT_EQ(ouvrir::json_creation(*r), json({{"projet", projet},
                                               {"dossier", r->dossier},
                                               {"session", session},
                                               {"logiciel", "Ableton Live"},
                                               {"ouvert", true}})
                                             .dump());

    // Created, then uploaded, then opened in the program.
    EXPECT_EQ(etapes(), (std::vector<std::string>{"creation", "ouverture"}));
    std::lock_guard verrou(mutex);
    ASSERT_EQ(lances.size(), 1U);
    EXPECT_EQ(lances[0],
              (std::vector<std::string>{programme.string(), (dossier / session).string()}));
    // The session was already listed by the service when the program was launched, which proves
    // that the upload came first.
    EXPECT_EQ(fichiers_au_lancement, std::vector<std::string>{session});

    // Once made, the project has its folder here.
    const auto encore = creer("Autre");
    ASSERT_FALSE(encore);
    // The new title changes nothing, because the link belongs to the project and not to the
    // session's name.
    EXPECT_EQ(encore.error(), (ouvrir::EchecCreation{"deja_relie", 409,
                                                     "Ce projet a déjà son dossier sur ce PC : "
                                                     "ouvre-le."}));
}

// Follows one place on the disk through three states: made and linked, present but linked to
// nothing, then holding only a file that does not count as content.
TEST_F(CreationProjet, UnProjetProToolsAUnModeleChoisiEtSesDossiers) {
    installer("Avid Pro Tools", "Pro Tools");
    maison.ecrire(fmt::format("{}/Base.ptx", MODELES_PRO_TOOLS), "base");
    maison.ecrire(fmt::format("{}/Autre.ptx", MODELES_PRO_TOOLS), "autre");

    // A place holding something that is not linked is refused; one holding only ".DS_Store" is
    // used.
    const auto premier = creer("Session", "pro tools", "Base.ptx");
    ASSERT_TRUE(premier) << premier.error().message << essai->journal();
    const auto dossier = maison / "VELK" / premier->dossier;
    // The link is removed from both the registry and the library while the files stay. Otherwise
    // the next creation would be refused as "deja_relie" and never reach the check of the place.
    registre::oublier_sous(essai->appli, dossier);
    ASSERT_TRUE(bibliotheque::delier(essai->appli, projet));
    auto r = creer("Session", "pro tools", "Base.ptx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ouvrir::EchecCreation{
                             "place_prise", 409,
                             "« " + dossier.string() +
                                 " » existe déjà et n'est relié à aucun projet : rien n'est écrit "
                                 "dedans ni à côté."}));
    fs::remove_all(dossier);
    // `ecrire` takes a path relative to the home, so the absolute folder is converted first.
    // Writing the file also brings back the folder just removed.
    maison.ecrire(fs::relative(dossier / ".DS_Store", maison.chemin()), "");

    // The outer blanks go, and the slash and the colon each become a dash, giving "Titre-à-part".
    // The program is accepted here with capitals and above without.
    r = creer(" Titre/à:part ", "Pro Tools", "Autre.ptx");
    ASSERT_TRUE(r) << r.error().message << essai->journal();
    // The folder comes from the project's title, which has not changed, so the same place is used
    // again instead of a second one beside it.
    EXPECT_EQ(r->dossier, premier->dossier);
    EXPECT_EQ(r->session, "Titre-à-part.ptx");
    EXPECT_EQ(DossierTemporaire::lire(dossier / r->session), "autre");
    for (const auto* sous : {"Audio Files", "Bounced Files", "Session File Backups"}) {
        EXPECT_TRUE(fs::is_directory(dossier / sous)) << sous;
    }
    EXPECT_FALSE(fs::exists(dossier / "Ableton Project Info"));
}

// Two creations of one project overlap after both could have seen it without a folder. Exactly one
// may succeed, whichever it is.
TEST_F(CreationProjet, DeuxCreationsEnsembleNeCopientLeModeleQuUneFois) {
    installer("Ableton Live 12", "Ableton Live 12");
    maison.ecrire(fmt::format("{}/Default.als", MODELES_LIVE), "modèle");
    // The first creation to look for its library place is held there, once it has found that
    // the project has no folder here yet; the other one is let go meanwhile.
    s().controle(
        "PUT", "pannes",
        {{"bloquer", {{"route", "/rest/v1/organization_members"}, {"fois", 1}, {"secondes", 60}}}});
    // Made by hand because `creer` waits for each creation to end, and this test needs both under
    // way together.
    runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
    auto un = essais_service::demarrer(
        *runtime, ouvrir::creer_projet(essai->appli, projet, "Un", "ableton", ""));
    auto deux = essais_service::demarrer(
        *runtime, ouvrir::creer_projet(essai->appli, projet, "Deux", "ableton", ""));
    // Waits until the block has caught its one request and both creations have asked for the
    // projects. Releasing it sooner could let them run one after the other and prove nothing.
    ASSERT_TRUE(essais_service::attendre_que([&] {
        return s().controle("GET", "pannes")["bloquer"]["fois"] == 0 &&
               soutien::occurrences(s().journal(), "GET /rest/v1/projects →") >= 2;
    })) << s().journal();
    s().controle("PUT", "pannes", {{"bloquer", nullptr}});
    EXPECT_GE(
        essais_service::conduire(
            manuelle, [&] { return essais_service::pret(un) && essais_service::pret(deux); }, 1s),
        0)
        << essai->journal();

    const auto r_un = un.get();
    const auto r_deux = deux.get();
    // Passes only if one has a value and the other has not; two successes or two refusals both
    // fail.
    ASSERT_NE(r_un.has_value(), r_deux.has_value())
        << (r_un ? r_un.error().message : "") << (r_deux ? "" : r_deux.error().message);
    const auto& fait = r_un ? *r_un : *r_deux;
    EXPECT_EQ((r_un ? r_deux : r_un).error(),
              (ouvrir::EchecCreation{"deja_relie", 409,
                                     "Ce projet a déjà son dossier sur ce PC : ouvre-le."}));
    const auto dossier = maison / "VELK" / fait.dossier;
    std::vector<std::string> sessions;
    // Live's own subfolder is skipped, so that only files are counted and a second copied template
    // would show up.
    for (const auto& e : fs::directory_iterator(dossier)) {
        if (e.is_regular_file()) {
            sessions.push_back(e.path().filename());
        }
    }
    EXPECT_EQ(sessions, std::vector<std::string>{fait.session});
    EXPECT_EQ(soutien::occurrences(essai->journal(), "nouveau projet : "), 1U);
    std::lock_guard verrou(mutex);
    // The refused creation must not open the winner's session either.
    EXPECT_EQ(lances.size(), 1U);
}

} // namespace
} // namespace velk::essais
