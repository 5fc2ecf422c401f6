// The clone of another local copy of a project into its new place, on real trees.

#include "ouvrir/ouverture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "etat/registre.hpp"
#include "ouvrir/descente_plan.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::ouvrir {
namespace {

namespace fs = std::filesystem;

// Whole seconds, which is enough because fichier sets times with no nanoseconds. If stat fails,
// the expectation records it and the zeroed structure gives 0.
std::int64_t mtime(const fs::path& p) {
    struct stat s {};
    EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
    return s.st_mtim.tv_sec;
}

struct Clone : ::testing::Test {
    soutien::AppliEssai essai;
    soutien::DossierTemporaire tmp;
    // Declared after tmp, which its initialiser uses.
    fs::path nouveau = tmp / "VELK/P";

    void SetUp() override { (void)registre::lire(essai.appli); }
    void lier(const fs::path& dossier, const std::string& projet = "p") {
        registre::lier_dossier(essai.appli, dossier, projet);
    }
    // Writes a file, sets its time, then, if an id is given, records it at version 4 with the same
    // size and time, so the file agrees with its record. The time has to be set after the write,
    // which would change it.
    fs::path fichier(const fs::path& relatif, const std::string& contenu, std::int64_t quand,
                     std::optional<std::string> id = std::nullopt) {
        const auto chemin = tmp.ecrire(relatif, contenu);
        const std::array<struct timespec, 2> t = {timespec{quand, 0}, timespec{quand, 0}};
        ::utimensat(AT_FDCWD, chemin.c_str(), t.data(), 0);
        if (id) {
            registre::noter_fichier(essai.appli, chemin, *id, "p", 4, "", contenu.size(),
                                    static_cast<std::uint64_t>(quand), "site");
        }
        return chemin;
    }
};

TEST_F(Clone, CopieLaCopiePleineSansRienRemplacerNiSuivreDeLien) {
    // Linked to "p" but empty: the clone must pass it over for "ancien", which holds files.
    fs::create_directories(tmp / "vide");
    lier(tmp / "vide");
    fichier("ancien/Set.als", "set", 1'000'000, "f1");
    fs::permissions(tmp / "ancien/Set.als", fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::owner_exec | fs::perms::group_read);
    fichier("ancien/Samples/Kick.wav", std::string(3'000'000, 'k'), 1'000'100, "f2");
    fichier("ancien/sans fiche.txt", "?", 1'000'200);
    fichier("ancien/Kick2.wav.velkpart", "moitié", 1'000'300);
    fichier("ancien/Snare.wav.velknouveau", "mise à côté", 1'000'400);
    // Also stands in the new place, with other contents, so it is neither replaced nor counted.
    fichier("ancien/deja.txt", "ancien", 2'000'000, "f3");
    fs::create_directories(tmp / "dehors");
    tmp.ecrire("dehors/secret.txt", "x");
    // Both links lead out of the source; following them would bring files from "dehors" into the
    // project.
    fs::create_directory_symlink(tmp / "dehors", tmp / "ancien/lien-dossier");
    fs::create_symlink(tmp / "dehors/secret.txt", tmp / "ancien/lien.txt");
    lier(tmp / "ancien");
    lier(tmp / "VELK", "p"); // holds the new place: never a source
    lier(tmp / "autre", "q");
    fichier("VELK/P/deja.txt", "nouveau", 3'000'000);
    registre::appliquer_en_attente(essai.appli);

    const auto bilan = cloner_depuis_ailleurs(essai.appli, "p", nouveau);
    ASSERT_EQ(bilan.source, tmp / "ancien");
    EXPECT_EQ(bilan.fichiers, 3u);
    // 3 bytes for "Set.als", 3,000,000 for "Kick.wav" and 1 for "sans fiche.txt".
    EXPECT_EQ(bilan.octets, 3'000'004u);
    EXPECT_EQ(soutien::DossierTemporaire::lire(nouveau / "deja.txt"), "nouveau");
    EXPECT_EQ(soutien::DossierTemporaire::lire(nouveau / "Samples/Kick.wav").size(), 3'000'000u);
    // The time must survive the copy: the record carried over holds the source's time, and a
    // different one would make the copy look changed.
    EXPECT_EQ(mtime(nouveau / "Samples/Kick.wav"), 1'000'100);
    // The copy keeps its source's permission bits (within the umask).
    EXPECT_EQ(fs::status(nouveau / "Set.als").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                  fs::perms::group_read);
    EXPECT_TRUE(fs::exists(nouveau / "sans fiche.txt"));
    for (const char* absent :
         {"Kick2.wav.velkpart", "Snare.wav.velknouveau", "lien-dossier", "lien.txt"}) {
        // symlink_status looks at the link itself, so a copied link would be noticed even if its
        // target were missing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(nouveau / absent))) << absent;
    }
    EXPECT_NE(essai.journal().find("ouvrir : 3 fichier(s) (3 Mo) clonés depuis « " +
                                   (tmp / "ancien").string() + " », rien ne redescend pour eux"),
              std::string::npos);

    // The copies carry their sources' records: a plan of the same service files brings nothing.
    const auto reg = registre::lire(essai.appli);
    EXPECT_EQ(reg->fichiers.at((nouveau / "Set.als").string()).fichier, "f1");
    EXPECT_FALSE(reg->fichiers.contains((nouveau / "sans fiche.txt").string()));
    // Version 4 is the one fichier records, so the copies are up to date. With the set of present
    // identifiers left empty, the empty plan rests on the copied files and their records.
    const descente::ArbreDistant arbre = {{"f1", "p", {}, "Set.als", "", 3, 4},
                                          {"f2", "p", {"Samples"}, "Kick.wav", "", 3'000'000, 4}};
    const auto plan =
        descente::planifier(tmp.chemin(), {}, arbre, {{nouveau.string(), "p"}},
                            descente::recherches_reelles(reg), {}, "nouvelle version");
    EXPECT_EQ(plan, descente::PlanDescente{});
}

TEST_F(Clone, SansAutreCopieNeFaitRienNiNeNoteRien) {
    // None of the three links can serve as a source: the new place itself, a folder that was never
    // created, and a symbolic link to a folder.
    lier(nouveau);
    lier(tmp / "disparu");
    fs::create_directories(tmp / "cible");
    fs::create_symlink(tmp / "cible", tmp / "lien");
    lier(tmp / "lien");
    const auto bilan = cloner_depuis_ailleurs(essai.appli, "p", nouveau);
    EXPECT_FALSE(bilan.source);
    EXPECT_EQ(essai.journal().find("clonés"), std::string::npos);
}

} // namespace
} // namespace velk::ouvrir
