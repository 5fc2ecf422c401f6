/*
 * Checks how the per-user folders are worked out from the environment. Each test sets or removes
 * variables through an Environnement object first and only then asks for a folder, because the
 * answer depends on what the environment holds at the time of the call. The application and web
 * view folders are then checked as sub-folders of those same bases.
 */
#include "plateforme/dossiers.hpp"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "soutien/environnement.hpp"

namespace velk::plateforme {
namespace {

using soutien::Environnement;

TEST(DossiersConnus, VariablesXdgPuisDefautsSousLeDossierPersonnel) {
    struct Cas {
        DossierConnu genre;
        const char* variable;
        const char* valeur;
        std::optional<std::filesystem::path> attendu;
    };
    // The XDG rules want absolute paths, so a relative or empty value counts as absent and gives
    // the default under HOME. The runtime folder has no default: without an absolute value there
    // is no answer at all. A null valeur stands for a variable that is not set.
    const Cas cas[] = {
        {DossierConnu::donnees, "XDG_DATA_HOME", "/x/donnees", "/x/donnees"},
        {DossierConnu::donnees, "XDG_DATA_HOME", "relatif", "/home/u/.local/share"},
        {DossierConnu::donnees, "XDG_DATA_HOME", "", "/home/u/.local/share"},
        {DossierConnu::configuration, "XDG_CONFIG_HOME", nullptr, "/home/u/.config"},
        {DossierConnu::configuration, "XDG_CONFIG_HOME", "/x/conf", "/x/conf"},
        {DossierConnu::cache, "XDG_CACHE_HOME", nullptr, "/home/u/.cache"},
        {DossierConnu::execution, "XDG_RUNTIME_DIR", nullptr, std::nullopt},
        {DossierConnu::execution, "XDG_RUNTIME_DIR", "run/user", std::nullopt},
        {DossierConnu::execution, "XDG_RUNTIME_DIR", "/run/user/1000", "/run/user/1000"},
    };
    for (const auto& c : cas) {
        Environnement env;
        env.poser("HOME", "/home/u");
        env.poser(c.variable, c.valeur);
        EXPECT_EQ(dossier_connu(c.genre), c.attendu)
            << c.variable << "=" << (c.valeur ? c.valeur : "(absent)");
    }
    Environnement env;
    env.poser("XDG_DATA_HOME", "/x/donnees");
    EXPECT_EQ(dossier_application(DossierConnu::donnees, "fr.velk.bureau"),
              std::filesystem::path("/x/donnees/fr.velk.bureau"));
    // Joined blindly, this name would give /x/donnees/../ailleurs, outside the data folder; an
    // empty one would give the shared data folder itself.
    EXPECT_FALSE(dossier_application(DossierConnu::donnees, "../ailleurs"));
    EXPECT_FALSE(dossier_application(DossierConnu::donnees, ""));
}

TEST(DossiersConnus, LesDonneesDesVuesWebSontSousLesDossiersDuProgramme) {
    Environnement env;
    env.poser("XDG_DATA_HOME", "/x/donnees");
    env.poser("XDG_CACHE_HOME", "/x/cache");
    auto d = dossiers_vue_web("fr.velk.bureau");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->donnees, "/x/donnees/fr.velk.bureau/vue-web");
    EXPECT_EQ(d->cache, "/x/cache/fr.velk.bureau/vue-web");
    // The cookies sit under the data folder, so emptying the cache folder does not touch them.
    EXPECT_EQ(d->cookies, "/x/donnees/fr.velk.bureau/vue-web/cookies.sqlite");
}

TEST(DossiersConnus, UnHomeVideNeDonneJamaisUnCheminRelatif) {
    Environnement env;
    // Joining an empty HOME with .config would give a path relative to the current folder.
    env.poser("HOME", "");
    env.poser("XDG_CONFIG_HOME", nullptr);
    auto personnel = dossier_connu(DossierConnu::personnel);
    ASSERT_TRUE(personnel); // from the password database
    EXPECT_TRUE(personnel->is_absolute());
    auto config = dossier_connu(DossierConnu::configuration);
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, *personnel / ".config");
}

} // namespace
} // namespace velk::plateforme
