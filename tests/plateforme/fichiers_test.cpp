/*
 * Checks three file services: a rename that never replaces its target, the test for a file open
 * for writing elsewhere, and the free space of a volume. The rename tests run once for each of two
 * implementations, passed in as a function pointer, so both are held to the same results. The
 * open-file tests need a second process, which Detenteur forks and drives through two pipes.
 */
#include "socle/fichiers_plateforme.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plateforme/linux/fichiers_interne.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::plateforme {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;
using Renommer = std::expected<void, std::error_code> (*)(const fs::path&, const fs::path&);

class RenommerSansRemplacer : public ::testing::TestWithParam<Renommer> {};

TEST_P(RenommerSansRemplacer, RefuseUneCibleExistanteSansToucherAuContenu) {
    DossierTemporaire tmp;
    const auto source = tmp.ecrire("source.wav", "nouveau");
    const auto fichier = tmp.ecrire("pris.wav", "ancien");
    fs::create_directory(tmp / "dossier-vide");
    tmp.ecrire("dossier-plein/dedans", "garde");

    // The kinds of target matter because a plain rename would treat them differently: it silently
    // replaces a file, and reports a file moved over a folder with another code. Here all of them
    // must give file_exists.
    for (const auto& cible : {fichier, tmp / "dossier-vide", tmp / "dossier-plein"}) {
        auto r = GetParam()(source, cible);
        ASSERT_FALSE(r) << cible;
        EXPECT_EQ(r.error(), std::errc::file_exists) << cible;
    }
    EXPECT_EQ(DossierTemporaire::lire(source), "nouveau");
    EXPECT_EQ(DossierTemporaire::lire(fichier), "ancien");
    EXPECT_TRUE(fs::is_directory(tmp / "dossier-vide"));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "dossier-plein" / "dedans"), "garde");

    // A folder over an existing empty folder is refused as well.
    tmp.ecrire("projet/piste.wav", "son");
    // A plain POSIX rename would succeed here, since it lets a folder take the place of an empty
    // one.
    auto r = GetParam()(tmp / "projet", tmp / "dossier-vide");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::file_exists);
    EXPECT_EQ(DossierTemporaire::lire(tmp / "projet" / "piste.wav"), "son");
}

TEST_P(RenommerSansRemplacer, DeplaceVersUnNomLibre) {
    DossierTemporaire tmp;
    const auto source = tmp.ecrire("a.wav", "son");
    tmp.ecrire("projet/piste.wav", "p");
    ASSERT_TRUE(GetParam()(source, tmp / "b.wav"));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "b.wav"), "son");
    ASSERT_TRUE(GetParam()(tmp / "projet", tmp / "rangé"));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "rangé" / "piste.wav"), "p");

    // A missing source keeps its own error code and is not confused with a taken name.
    auto absent = GetParam()(tmp / "absent", tmp / "c");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
}

INSTANTIATE_TEST_SUITE_P(Formes, RenommerSansRemplacer,
                         ::testing::Values(&renommer_sans_remplacer,
                                           &interne::renommer_sans_renameat2),
                         [](const auto& cas) {
                             // The index follows the order of the Values list above; changing that
                             // order means changing these names too.
                             return std::string(cas.index == 0 ? "renameat2" : "sans_renameat2");
                         });

// A child process that holds the file open with `drapeaux` until told to end.
class Detenteur {
public:
    // One pipe tells the parent that the child has tried to open the file, the other tells the
    // child to end. The constructor blocks until the first byte comes, so the file is already
    // open, or known to have failed, when it returns.
    Detenteur(const fs::path& chemin, int drapeaux) {
        int pret[2];
        int fin[2];
        if (pipe(pret) != 0 || pipe(fin) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(pret[0]);
            // If the child kept this writing end, its read below would never see the end of the
            // pipe and it would never exit.
            close(fin[1]);
            const int fd = open(chemin.c_str(), drapeaux);
            const char c = fd >= 0 ? 'o' : 'n';
            [[maybe_unused]] auto e = write(pret[1], &c, 1);
            char x;
            // Nothing is ever written to this pipe: the read returns when the parent closes its
            // end, which also happens if the parent dies.
            [[maybe_unused]] auto l = read(fin[0], &x, 1);
            // Ends the child at once, without running exit handlers or going on into the test
            // code.
            _exit(0);
        }
        close(pret[1]);
        close(fin[0]);
        fin_ = fin[1];
        char c = 0;
        ouvert_ = read(pret[0], &c, 1) == 1 && c == 'o';
        close(pret[0]);
    }
    ~Detenteur() { finir(); }
    // May be called early and again by the destructor; the -1 makes the second call do nothing.
    // After waitpid the child is gone and its descriptor closed, so a check right after this call
    // sees the file free.
    void finir() {
        if (fin_ >= 0) {
            close(fin_);
            fin_ = -1;
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ouvert() const { return ouvert_; }

private:
    pid_t pid_ = -1;
    int fin_ = -1;
    bool ouvert_ = false;
};

TEST(OuvertEnEcriture, VraiTantQuUnAutreProcessusEcrit) {
    DossierTemporaire tmp;
    const auto chemin = tmp.ecrire("en-cours.wav", "début");
    EXPECT_FALSE(ouvert_en_ecriture(chemin));
    {
        Detenteur ecrivain(chemin, O_WRONLY | O_APPEND);
        ASSERT_TRUE(ecrivain.ouvert());
        EXPECT_TRUE(ouvert_en_ecriture(chemin));
        ecrivain.finir();
        EXPECT_FALSE(ouvert_en_ecriture(chemin));
    }
    {
        // A process that only reads does not count, even though it holds the file open.
        Detenteur lecteur(chemin, O_RDONLY);
        ASSERT_TRUE(lecteur.ouvert());
        EXPECT_FALSE(ouvert_en_ecriture(chemin));
    }
    // Nothing to tell about: free.
    EXPECT_FALSE(ouvert_en_ecriture(tmp / "absent.wav"));
    EXPECT_FALSE(ouvert_en_ecriture(tmp.chemin()));
}

TEST(EspaceLibre, DuVolumeOuZeroQuandOnNePeutLeDire) {
    DossierTemporaire tmp;
    EXPECT_GT(espace_libre(tmp.chemin()), 0u);
    // Zero stands for "cannot be told" here, so a caller cannot distinguish it from a full volume.
    EXPECT_EQ(espace_libre(tmp / "absent" / "dossier"), 0u);
}

} // namespace
} // namespace velk::plateforme
