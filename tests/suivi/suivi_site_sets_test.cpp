// Whether a Live set of a project needs a file's current name before a rename reaches it.

#include <gtest/gtest.h>

#include "etat/inventaire.hpp"
#include "live/gzip_essai.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "suivi/suivi_site.hpp"

namespace velk::suivi_site {
namespace {

namespace fs = std::filesystem;

struct SetsDuProjet : ::testing::Test {
    soutien::AppliEssai essai;
    soutien::DossierTemporaire tmp;
    CheminsParId dossiers{{"p1", tmp / "Song"}};
    CacheSets cache;

    void set(const std::string& relatif, const std::string& son) {
        tmp.ecrire(relatif, essai::gzip(essai::xml_de_set({{"Samples/" + son, ""}})));
    }
    bool besoin(const fs::path& chemin, std::optional<std::string> projet = "p1") {
        EvenementProjet e;
        e.project_id = std::move(projet);
        return soutien::executer(un_set_en_a_besoin(essai.appli, chemin, e, dossiers, cache));
    }
};

TEST_F(SetsDuProjet, UnNomDontUnSetABesoinResteSurLeMac) {
    set("Song/Song.als", "Kick 01.wav");
    set("Song/Samples/Caché.als", "hat.wav"); // not read: inside "Samples"
    set("Song/._Song.als", "snare.wav");      // not read: begins with "."
    set("Song/Sous/SONG.ALS", "Bass.wav");    // read
    EXPECT_TRUE(besoin(tmp / "Song/kick_01.WAV"));
    EXPECT_TRUE(besoin(tmp / "Song/x/bass.wav"));
    EXPECT_FALSE(besoin(tmp / "Song/hat.wav"));
    EXPECT_FALSE(besoin(tmp / "Song/snare.wav"));
    // "Samples" exactly in the path keeps the name; "samples" does not.
    EXPECT_TRUE(besoin(tmp / "Song/Samples/libre.wav"));
    EXPECT_FALSE(besoin(tmp / "Song/samples/libre.wav"));
    // No folder for the project: unknown, so kept.
    EXPECT_TRUE(besoin(tmp / "Autre/libre.wav", "p2"));
    EXPECT_TRUE(besoin(tmp / "Autre/libre.wav", std::nullopt));
    EXPECT_NE(essai.journal().find("suivi du site : « " + (tmp / "Song/kick_01.WAV").string() +
                                   " » garde son nom sur le Mac, un set en a besoin"),
              std::string::npos);
    // One read per folder and pass.
    EXPECT_EQ(cache.size(), 1U);
}

TEST_F(SetsDuProjet, UnSetAbimeRefuseToutLeProjetPourLaPasse) {
    set("Song/Song.als", "Kick.wav");
    tmp.ecrire("Song/Vieux.als", "pas du gzip");
    EXPECT_EQ(sons_des_sets(tmp / "Song"), std::nullopt);
    EXPECT_TRUE(besoin(tmp / "Song/libre.wav"));
    // The unknown answer is kept for the pass, even once the set is mended.
    set("Song/Vieux.als", "Bass.wav");
    EXPECT_TRUE(besoin(tmp / "Song/autre.wav"));
    cache.clear();
    EXPECT_FALSE(besoin(tmp / "Song/autre.wav"));
    EXPECT_EQ(sons_des_sets(tmp / "Manque"), std::nullopt);
    tmp.ecrire("Propre/Sous/a.wav", "a");
    EXPECT_EQ(sons_des_sets(tmp / "Propre"), SonsDesSets(std::unordered_set<std::string>{}));
    inventaire::refuser_pour_essai([&](const fs::path& d) { return d == tmp / "Propre/Sous"; });
    EXPECT_EQ(sons_des_sets(tmp / "Propre"), std::nullopt);
    inventaire::refuser_pour_essai({});
}

} // namespace
} // namespace velk::suivi_site
