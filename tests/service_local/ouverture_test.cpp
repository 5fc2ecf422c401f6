// Opening projects of the stand-in service, signed in as the demo account: the library place,
// session and named sounds first, the rest in the background, and places that are not free.

#include <gtest/gtest.h>

#include "etat/registre.hpp"
#include "outils_service.hpp"
#include "ouvrir/ouverture.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/disque_ample.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using soutien::DossierTemporaire;

// Fixture that signs an application in to the local service and opens projects under a temporary
// HOME. SetUp finds the project ids and signs in, ouvrir drives one opening to its result, and
// TearDown clears the faults before stopping the runtime.
class OuvertureServiceLocal : public SuiteServiceLocal<OuvertureServiceLocal> {
protected:
    // Declared first, so it is built before the fixture's other members and destroyed after them.
    plateforme::PoseRemplacements disque{soutien::disque_ample()};

    // Runs once for the whole suite, so the tests share one service and the rows or faults that
    // one of them leaves there.
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }

    void SetUp() override {
        // HOME has to point at the temporary folder before the application is made, since the
        // tests expect project places under maison.
        env.poser("HOME", maison.chemin().c_str());
        // The ids are looked up by title, so the tests hold no copy of the demo data's
        // identifiers.
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["title"] == "EP Brume") {
                brume = p["id"];
                org = p["org_id"];
            } else if (p["title"] == "Live au Trabendo") {
                vide = p["id"];
            }
        }
        ASSERT_FALSE(brume.empty());
        essai = appli_sur(s());
        // A fatal assertion inside a helper leaves only that helper; this wrapper makes SetUp stop
        // as well.
        ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
        (void)registre::lire(essai->appli);
    }
    void TearDown() override {
        // Faults live in the service, which outlasts the test, so a held route would otherwise
        // still be held for the next one. This also runs when a test stops at a failed ASSERT.
        s().controle("DELETE", "pannes");
        runtime.reset();
    }
    Resultat<fs::path> ouvrir(const std::string& projet, bool session_d_abord = true) {
        // Made at the first opening and kept for the next ones in the same test, so work left in
        // the background can go on after ouvrir returns.
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        auto fin = essais_service::demarrer(
            *runtime, ouvrir::ouvrir_projet(essai->appli, projet, projet, session_d_abord));
        // The opening runs on the runtime while this loop works with the manual clock until the
        // future is ready; a negative result is reported with both journals.
        EXPECT_GE(essais_service::conduire(
                      manuelle, [&] { return essais_service::pret(fin); }, 1s),
                  0)
            << essai->journal() << s().journal();
        return fin.get();
    }
    // Gives the storage path of the first version listed for the file, or an empty string when
    // none matches. The opening test builds the route to hold from it.
    std::string chemin_stocke(const std::string& fichier) {
        for (const auto& v : s().controle("GET", "lignes/file_versions")) {
            if (v["file_id"] == fichier) {
                return v["storage_path"];
            }
        }
        return {};
    }

    DossierTemporaire maison;
    soutien::Environnement env;
    std::string brume;
    std::string vide; // a project without files
    std::string org;
    socle::horloge::Manuelle manuelle;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

TEST_F(OuvertureServiceLocal, LeSetEtSesSonsDAbordLeResteEnFondPuisRienNeRedescend) {
    const std::string notes =
        s().controle("POST", "fichiers",
                     {{"projet", brume}, {"nom", "Notes.txt"}, {"contenu", "paroles"}})["fileId"];
    // The rest stays held at the storage until released: the opening must not wait for it.
    s().controle(
        "PUT", "pannes",
        {{"bloquer", {{"route", "/stockage/objet/" + chemin_stocke(notes)}, {"secondes", 120}}}});

    const auto dossier = ouvrir(brume);
    ASSERT_TRUE(dossier) << dossier.error() << essai->journal();
    EXPECT_EQ(*dossier, maison / "VELK/Les Nuits Courtes/En cours/EP Brume");
    EXPECT_TRUE(fs::exists(*dossier / "EP Brume.als"));
    EXPECT_EQ(fs::file_size(*dossier / "Pistes/Batterie.wav"), 88'244u);
    EXPECT_TRUE(fs::exists(*dossier / "Pistes/Basse.wav"));
    // The absence shows that ouvrir came back while the download was still held.
    EXPECT_FALSE(fs::exists(*dossier / "Notes.txt"));
    const auto journal = essai->journal();
    EXPECT_NE(journal.find("ouvrir : projet " + brume +
                           " local (4 à descendre, 0 coquille(s) "
                           "téléchargée(s))"),
              std::string::npos)
        << journal;
    EXPECT_EQ(registre::lire(essai->appli)->projets.at(dossier->string()), brume);

    s().controle("DELETE", "pannes");
    // Content and registration are awaited together: the file may be readable before the register
    // lists it, and the next opening counts on both.
    EXPECT_TRUE(soutien::attendre_que([&] {
        return DossierTemporaire::lire(*dossier / "Notes.txt") == "paroles" &&
               registre::lire(essai->appli)->fichiers.contains((*dossier / "Notes.txt").string());
    })) << essai->journal();

    // Everything is here and registered: the next opening brings nothing down.
    const auto encore = ouvrir(brume, false);
    ASSERT_TRUE(encore) << encore.error();
    EXPECT_EQ(*encore, *dossier);
    // The journal still holds the first opening's line, but that one says 4, so a match on 0 can
    // come only from a later opening.
    EXPECT_NE(essai->journal().find("(0 à descendre, 0 coquille(s)"), std::string::npos);
}

TEST_F(OuvertureServiceLocal, UnePlacePriseOuPleineEstRefusee) {
    const auto place = maison / "VELK/Les Nuits Courtes/En cours/EP Brume";
    // Only the register speaks for the other project here: the test itself puts nothing on disk
    // before this first refusal.
    registre::lier_dossier(essai->appli, place, "un-autre-projet");
    auto r = ouvrir(brume);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "« " + place.string() +
                             " » est déjà le dossier d'un autre projet : rien n'est créé à côté.");

    // Without this the first refusal would come again; forgetting the link leaves the folder's
    // presence on disk as the reason tested next.
    registre::oublier_sous(essai->appli, place);
    maison.ecrire("VELK/Les Nuits Courtes/En cours/EP Brume/à moi.txt", "x");
    r = ouvrir(brume);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "« " + place.string() +
                             " » existe déjà et n'est relié à aucun projet : rien n'est écrit "
                             "dedans ni à côté.");
    EXPECT_FALSE(fs::exists(place / "EP Brume.als"));

    // A project without files gets its folder and brings nothing down.
    r = ouvrir(vide);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, maison / "VELK/Les Nuits Courtes/En cours/Live au Trabendo");
    EXPECT_TRUE(fs::is_directory(*r));
    EXPECT_NE(essai->journal().find("ouvrir : projet " + vide +
                                    " local (0 à descendre, 0 coquille(s) téléchargée(s))"),
              std::string::npos);

    // A project the account may not see never gets a place.
    r = ouvrir("00000000-0000-4000-8000-000000000000");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Ce projet n'est pas dans ta liste.");
}

} // namespace
} // namespace velk::essais
