/*
 * Checks the system trash through GIO, its failures, and the trash that replaces it in tests. A
 * global environment redirects the data folder first, and the tests find both the trash and their
 * own files through that same variable. The last two tests put a stub function and then a
 * CorbeilleEssai in GIO's place, so a refusal can be provoked at will.
 */
#include "plateforme/corbeille.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/linux/corbeille_gio.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::plateforme {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// GIO reads XDG_DATA_HOME once per process: it is pointed at a temporary folder before any test
// runs, so that nothing is ever trashed into the real trash.
class DonneesTemporaires : public ::testing::Environment {
public:
    void SetUp() override {
        dossier_ = std::make_unique<DossierTemporaire>();
        setenv("XDG_DATA_HOME", dossier_->chemin().c_str(), 1);
    }
    void TearDown() override { dossier_.reset(); }
    // Valid only after SetUp(), which sets the variable: building a path from a null pointer is
    // undefined.
    static fs::path poubelle() { return fs::path(std::getenv("XDG_DATA_HOME")) / "Trash"; }

private:
    std::unique_ptr<DossierTemporaire> dossier_;
};
// Registered during static initialisation, hence before RUN_ALL_TESTS() calls SetUp(). googletest
// owns the object and deletes it, so it must not be deleted here.
[[maybe_unused]] auto* const ENVIRONNEMENT =
    ::testing::AddGlobalTestEnvironment(new DonneesTemporaires);

TEST(Corbeille, UnFichierEtUnDossierVontALaCorbeilleDuSysteme) {
    // Beside the trash, on the same file system: the home trash takes them.
    const fs::path base = fs::path(std::getenv("XDG_DATA_HOME")) / "projets";
    fs::create_directories(base / "Projet" / "Samples");
    // The unnamed stream is closed at the end of the statement, so the content is written out
    // before the file is trashed.
    std::ofstream(base / "mix.wav") << "son";
    std::ofstream(base / "Projet" / "Samples" / "kick.wav") << "k";

    for (const auto& nom : {"mix.wav", "Projet"}) {
        auto r = corbeille_systeme().jeter(base / nom);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_FALSE(fs::exists(base / nom));
        // The trash keeps each item under files and its description under info, with the same name
        // plus ".trashinfo"; both must be there.
        EXPECT_TRUE(fs::exists(DonneesTemporaires::poubelle() / "files" / nom));
        EXPECT_TRUE(fs::exists(DonneesTemporaires::poubelle() / "info" /
                               (std::string(nom) + ".trashinfo")));
    }
    EXPECT_EQ(DossierTemporaire::lire(DonneesTemporaires::poubelle() / "files" / "Projet" /
                                      "Samples" / "kick.wav"),
              "k");
}

TEST(Corbeille, UnEchecEstSignaleEtRienNEstSupprime) {
    auto absent = corbeille_systeme().jeter(fs::path(std::getenv("XDG_DATA_HOME")) / "absent");
    ASSERT_FALSE(absent);
    EXPECT_FALSE(absent.error().message.empty());

    // Where the system refuses (a mount without a trash, for example), the item stays.
    DossierTemporaire tmp;
    const auto fichier = tmp.ecrire("session.als", "set");
    // The function passed in replaces the call that trashes the item. Its code and message must
    // come back unchanged in the error.
    CorbeilleGio refus([](const fs::path&, int& code, std::string& message) {
        code = 15;
        message = "Trashing on system internal mounts is not supported";
        return false;
    });
    auto r = refus.jeter(fichier);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 15);
    EXPECT_EQ(r.error().message, "Trashing on system internal mounts is not supported");
    // The content is read back to show that a refusal is not followed by a plain deletion.
    EXPECT_EQ(DossierTemporaire::lire(fichier), "set");
}

TEST(Corbeille, LaCorbeilleDEssaiGardeOuRefuse) {
    DossierTemporaire tmp;
    // Shared ownership lets the test keep configuring and questioning the trash after handing it
    // to the replacements.
    auto essai = std::make_shared<essai::CorbeilleEssai>(tmp / "corbeille");
    Remplacements r;
    r.corbeille = essai;
    PoseRemplacements pose(r);

    const auto a = tmp.ecrire("a/piste.wav", "1");
    const auto b = tmp.ecrire("b/piste.wav", "2");
    ASSERT_TRUE(corbeille_systeme().jeter(a));
    ASSERT_TRUE(corbeille_systeme().jeter(b));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "corbeille" / "piste.wav"), "1");
    // Both files are called piste.wav. The second gets the suffix ".2" instead of overwriting the
    // first.
    EXPECT_EQ(DossierTemporaire::lire(tmp / "corbeille" / "piste.wav.2"), "2");

    essai->refuser(EchecCorbeille{5, "refusé"});
    const auto c = tmp.ecrire("c.wav", "3");
    EXPECT_FALSE(corbeille_systeme().jeter(c));
    EXPECT_TRUE(fs::exists(c));
    // The two lists hold the original paths in the order of the calls, not the names given inside
    // the trash.
    EXPECT_EQ(essai->jetes(), (std::vector<fs::path>{a, b}));
    EXPECT_EQ(essai->refuses(), (std::vector<fs::path>{c}));
}

} // namespace
} // namespace velk::plateforme
