#include <gtest/gtest.h>

#include "etat/inventaire.hpp"
#include "suivi/canari.hpp"

#include "soutien/dossier_temporaire.hpp"

namespace velk::canari {
namespace {

namespace fs = std::filesystem;

TEST(CompterSurLeDisque, FichiersNonVidesSansLiensNiNomsPasses) {
    soutien::DossierTemporaire tmp;
    const fs::path racine = tmp / "Projet";
    tmp.ecrire("Projet/vide.wav", "");
    tmp.ecrire("Projet/dix.wav", "0123456789");
    tmp.ecrire("Projet/Sons/trois.wav", "abc");
    tmp.ecrire("Projet/Sons/Profond/deux.wav", "ab");
    // Skipped by the mirror: a companion file, a download in progress, a made folder's content.
    tmp.ecrire("Projet/._dix.wav", "xxxx");
    tmp.ecrire("Projet/Sons/Kick.wav.velkpart", "xxxx");
    tmp.ecrire("Projet/_Corbeille VELK/jete.wav", "xxxxxxxx");
    // Links are neither entered nor counted.
    tmp.ecrire("Ailleurs/gros.wav", std::string(100, 'x'));
    fs::create_directory_symlink(tmp / "Ailleurs", racine / "Lien");
    fs::create_symlink(tmp / "Ailleurs/gros.wav", racine / "gros.wav");
    EXPECT_EQ(compter(racine), (Compte{3, 15}));

    // What cannot be listed adds nothing; the walk goes on with the rest.
    inventaire::refuser_pour_essai([&](const fs::path& p) { return p == racine / "Sons"; });
    EXPECT_EQ(compter(racine), (Compte{1, 10}));
    inventaire::refuser_pour_essai({});

    // The given folder's own name is not tested.
    tmp.ecrire("._cache/a.wav", "a");
    EXPECT_EQ(compter(tmp / "._cache"), (Compte{1, 1}));
    EXPECT_EQ(compter(tmp / "absent"), Compte{});
    EXPECT_EQ(compter(racine / "dix.wav"), Compte{});
}

} // namespace
} // namespace velk::canari
