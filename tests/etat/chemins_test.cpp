/*
 * Tests where the application finds its folders: the home folder, the free space of its volume,
 * the platform data folder and the files kept in it. The answers depend on HOME and XDG_DATA_HOME,
 * so tests set them through Variable, whose destructor restores the previous value at the end of
 * the scope. Environment variables belong to the whole process, so these tests must not run in
 * parallel threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "etat/chemins.hpp"
#include "noyau/appli.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Sets or removes an environment variable for one test and puts it back afterwards.
class Variable {
public:
    // Remembers the present value before changing it; a null valeur removes the variable. setenv
    // copies the string, so valeur may point into a temporary.
    Variable(const char* nom, const char* valeur) : nom_(nom) {
        if (const char* v = std::getenv(nom)) {
            avant_ = v;
        }
        if (valeur != nullptr) {
            setenv(nom, valeur, 1);
        } else {
            unsetenv(nom);
        }
    }
    ~Variable() {
        if (avant_) {
            setenv(nom_, avant_->c_str(), 1);
        } else {
            unsetenv(nom_);
        }
    }
    // A copy would restore the variable a second time, possibly after a later change.
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    // Not copied: the name must outlive this object, as the string literals used here do.
    const char* nom_;
    // Empty when the variable was not set, which differs from set to an empty string: the
    // destructor then removes it.
    std::optional<std::string> avant_;
};

fs::path selon_mots_de_passe() {
    const passwd* p = getpwuid(getuid());
    return p != nullptr ? fs::path(p->pw_dir) : fs::path();
}

TEST(Chemins, DossierPersonnel) {
    {
        Variable home("HOME", "/srv/quelquun");
        EXPECT_EQ(chemins::dossier_personnel(), fs::path("/srv/quelquun"));
    }
    const auto attendu = selon_mots_de_passe();
    ASSERT_TRUE(attendu.is_absolute());
    // An empty HOME would otherwise make every folder relative to the working directory.
    for (const char* valeur : {static_cast<const char*>(nullptr), ""}) {
        Variable home("HOME", valeur);
        EXPECT_EQ(chemins::dossier_personnel(), attendu) << (valeur ? "vide" : "absente");
    }
}

TEST(Chemins, PlaceLibreDuVolumeDuDossierPersonnel) {
    {
        std::vector<fs::path> demandes;
        plateforme::Remplacements r;
        r.espace_libre = [&](const fs::path& chemin) -> std::uint64_t {
            demandes.push_back(chemin);
            return 42;
        };
        plateforme::PoseRemplacements pose(std::move(r));
        Variable home("HOME", "/srv/quelquun");
        EXPECT_EQ(chemins::place_libre(), 42U);
        // Nested on the same variable: it saves "/srv/quelquun" and, being destroyed first, puts
        // that back before home restores the original value. The name is not UTF-8, and the volume
        // asked about is then "/".
        Variable illisible("HOME", "/srv/\xff");
        EXPECT_EQ(chemins::place_libre(), 42U);
        EXPECT_EQ(demandes, (std::vector<fs::path>{"/srv/quelquun", "/"}));
    }
    soutien::DossierTemporaire tmp;
    {
        Variable home("HOME", tmp.chemin().c_str());
        EXPECT_GT(chemins::place_libre(), 0U);
    }
    // The system cannot tell: 0, which callers read as a full disk.
    Variable home("HOME", (tmp / "absent").c_str());
    EXPECT_EQ(chemins::place_libre(), 0U);
}

TEST(Chemins, DossierDesDonneesDeLaPlateforme) {
    Variable home("HOME", "/home/moi");
    {
        Variable xdg("XDG_DATA_HOME", "/donnees");
        EXPECT_EQ(chemins::dossier_donnees_plateforme("fr.velk.bureau"),
                  fs::path("/donnees/fr.velk.bureau"));
    }
    // A missing, empty or relative XDG_DATA_HOME is ignored in favour of .local/share under the
    // home folder.
    for (const char* valeur : {static_cast<const char*>(nullptr), "", "relatif/xdg"}) {
        Variable xdg("XDG_DATA_HOME", valeur);
        EXPECT_EQ(chemins::dossier_donnees_plateforme("fr.velk.bureau"),
                  fs::path("/home/moi/.local/share/fr.velk.bureau"));
    }
    Variable xdg("XDG_DATA_HOME", nullptr);
    Variable vide("HOME", "");
    EXPECT_EQ(chemins::dossier_donnees_plateforme("fr.velk.bureau"),
              selon_mots_de_passe() / ".local/share/fr.velk.bureau");
}

TEST(Chemins, FichierDonneesCreeLeDossierEtSesParents) {
    soutien::DossierTemporaire tmp;
    app::Appli appli(tmp / "a/b/donnees");
    EXPECT_EQ(chemins::fichier_donnees_sans_creer(appli, "dossier.json"),
              tmp / "a/b/donnees/dossier.json");
    // Checked before the creating call, which makes the whole chain a/b/donnees.
    EXPECT_FALSE(fs::exists(tmp / "a"));
    EXPECT_EQ(chemins::fichier_donnees(appli, "dossier.json"), tmp / "a/b/donnees/dossier.json");
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/donnees"));
}

TEST(Chemins, FichierDonneesSansDossierUtilisable) {
    soutien::DossierTemporaire tmp;
    app::Appli sans(std::nullopt);
    EXPECT_EQ(chemins::fichier_donnees(sans, "dossier.json"), std::nullopt);
    EXPECT_EQ(chemins::fichier_donnees_sans_creer(sans, "dossier.json"), std::nullopt);

    // A file where the folder should be: it cannot be created.
    tmp.ecrire("bouche", "");
    app::Appli bouche(tmp / "bouche/donnees");
    EXPECT_EQ(chemins::fichier_donnees(bouche, "dossier.json"), std::nullopt);

    app::Appli appli(tmp / "donnees");
    // Each of these names is refused: none is a plain file name directly inside the data folder.
    for (const char* nom : {"", ".", "..", "../envois.json", "a/b.json"}) {
        EXPECT_EQ(chemins::fichier_donnees(appli, nom), std::nullopt) << nom;
    }
}

} // namespace
} // namespace velk
