#include "plateforme/associations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "plateforme/processus.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::plateforme {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// GIO reads the data folders once per process: a desktop of our own is put in front of them
// before any test runs. It knows three types: one whose application is on PATH, one whose
// application is not, and one that no application opens.
class BureauDEssai : public ::testing::Environment {
public:
    void SetUp() override {
        dossier_ = std::make_unique<DossierTemporaire>();
        const fs::path donnees = dossier_->chemin() / "donnees";
        // GIO reads the compiled type database only, as the desktop's tools leave it; the test
        // compiles it.
        std::string types = "<?xml version=\"1.0\"?>\n<mime-info "
                            "xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
        for (const char* nom : {"present", "absent", "seul"}) {
            types += std::string("<mime-type type=\"application/x-velk-") + nom +
                     "\"><glob pattern=\"*.velk" + nom + "\"/></mime-type>\n";
        }
        types += "</mime-info>\n";
        dossier_->ecrire("donnees/mime/packages/velk-essai.xml", types);
        const auto application = [&](const char* nom, const char* programme, const char* type) {
            dossier_->ecrire(std::string("donnees/applications/") + nom + ".desktop",
                             std::string("[Desktop Entry]\nType=Application\nName=") + nom +
                                 "\nExec=" + programme + " %f\nMimeType=" + type + ";\n");
        };
        application("velk-present", "velk-programme-present", "application/x-velk-present");
        application("velk-absent", "velk-programme-absent", "application/x-velk-absent");
        dossier_->ecrire("donnees/applications/mimeinfo.cache",
                         "[MIME Cache]\napplication/x-velk-present=velk-present.desktop;\n"
                         "application/x-velk-absent=velk-absent.desktop;\n");
        const fs::path programme = dossier_->ecrire("bin/velk-programme-present", "#!/bin/sh\n");
        fs::permissions(programme, fs::perms::owner_all);
        const char* systeme = std::getenv("XDG_DATA_DIRS");
        const std::string dossiers =
            donnees.string() + ":" +
            (systeme != nullptr && *systeme != '\0' ? std::string(systeme)
                                                    : std::string("/usr/local/share:/usr/share"));
        setenv("XDG_DATA_DIRS", dossiers.c_str(), 1);
        const char* chemin = std::getenv("PATH");
        const std::string recherche =
            (dossier_->chemin() / "bin").string() + ":" + (chemin != nullptr ? chemin : "");
        setenv("PATH", recherche.c_str(), 1);
        bin_ = dossier_->chemin() / "bin";
        racine_ = dossier_->chemin();
    }
    void TearDown() override { dossier_.reset(); }
    static fs::path bin() { return bin_; }
    // The type database is compiled by the test that needs it (tens of milliseconds; ctest runs
    // every test of this executable in a process of its own). GIO reads it at its first type
    // query, which no other test here makes.
    static bool compiler_les_types() {
        Commande compiler;
        compiler.programme = "update-mime-database";
        compiler.arguments = {(racine_ / "donnees/mime").string()};
        const auto compile = executer_commande(compiler);
        return compile && compile->code == 0;
    }

private:
    std::unique_ptr<DossierTemporaire> dossier_;
    static inline fs::path bin_;
    static inline fs::path racine_;
};
[[maybe_unused]] auto* const ENVIRONNEMENT = ::testing::AddGlobalTestEnvironment(new BureauDEssai);

TEST(Associations, ApplicationDuBureauTrouveeSurLeChemin) {
    ASSERT_TRUE(BureauDEssai::compiler_les_types()) << "update-mime-database (shared-mime-info)";
    EXPECT_EQ(application_pour_extension("velkpresent"),
              BureauDEssai::bin() / "velk-programme-present");
    EXPECT_EQ(application_pour_extension("velkabsent"), std::nullopt);  // not on PATH
    EXPECT_EQ(application_pour_extension("velkseul"), std::nullopt);    // no application
    EXPECT_EQ(application_pour_extension("velkinconnu"), std::nullopt); // unknown type
}

} // namespace
} // namespace velk::plateforme
