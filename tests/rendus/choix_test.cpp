// The render choices: rendus-choix.json read once, one choice applied and written at a time, a
// damaged file kept aside, racing writers, and the live-version test.

#include "rendus/choix.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk::choix {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// Each test gets its own data folder through essai. texte() reads the file on disk, so a test can
// tell what was written from what lire_choix returns.
class Choix : public ::testing::Test {
protected:
    fs::path fichier() const { return essai.donnees() / "rendus-choix.json"; }
    std::string texte() const { return DossierTemporaire::lire(fichier()); }
    soutien::AppliEssai essai;
};

TEST_F(Choix, LaFormeDuFichierEtSesLectures) {
    ChoixRendus c;
    c.rendre_live = true;
    c.projets_exclus = {"b", "a"};
    // Given out of order on purpose: the output is sorted by byte, and a backslash comes before z.
    // The single backslash in the key is written as two in the JSON.
    c.sessions = {{"z/S.als", false}, {"\\/a/S.als", true}};
    EXPECT_EQ(json_des_choix(c), R"({
  "rendre_live": true,
  "projets_exclus": [
    "a",
    "b"
  ],
  "sessions": {
    "\\/a/S.als": true,
    "z/S.als": false
  },
  "recopie_en_base": false
})");
    EXPECT_EQ(lire_texte(json_des_choix(c)), c);
    EXPECT_EQ(json_des_choix({}), R"({
  "rendre_live": false,
  "projets_exclus": [],
  "sessions": {},
  "recopie_en_base": false
})");

    ChoixRendus live;
    live.rendre_live = true;
    EXPECT_EQ(lire_texte(R"( {"rendre_live": true} )"), live);
    // Repeated entries of the list collapse to one, an unknown key is ignored, and an absent field
    // keeps its default.
    ChoixRendus gardes;
    gardes.recopie_en_base = true;
    gardes.projets_exclus = {"p"};
    EXPECT_EQ(lire_texte(R"({"recopie_en_base":true,"projets_exclus":["p","p"],"autre":[1]})"),
              gardes);
    // One bad part refuses the whole text: a key given twice, a value of the wrong type, a root
    // that is no object, or a second value after the first.
    for (const auto* mauvais : {
             R"({"rendre_live":true,"rendre_live":false})",
             R"({"sessions":{"a":true,"a":false}})",
             R"({"rendre_live":"oui"})",
             R"({"rendre_live":null})",
             R"({"projets_exclus":[1]})",
             R"({"sessions":{"a":1}})",
             R"([])",
             R"({} {})",
         }) {
        EXPECT_EQ(lire_texte(mauvais), std::nullopt) << mauvais;
    }
}

TEST_F(Choix, UnChoixALaFois) {
    // Written before the first lire_choix, since the file is read once and a later edit on disk
    // would go unseen.
    essai.dossier.ecrire("rendus-choix.json", R"({"rendre_live":true})");
    EXPECT_TRUE(lire_choix(essai.appli).rendre_live);
    EXPECT_TRUE(lire_choix(essai.appli).projets_exclus.empty());

    ASSERT_TRUE(ecrire_choix(essai.appli, "projet", "p", false));
    ASSERT_TRUE(ecrire_choix(essai.appli, "projet", "p", false));
    EXPECT_EQ(lire_choix(essai.appli).projets_exclus, (std::set<std::string>{"p"}));
    // Ticking a project that is not unticked still rewrites the file.
    fs::remove(fichier());
    ASSERT_TRUE(ecrire_choix(essai.appli, "projet", "q", true));
    // The file was removed just above, so finding p in it again shows that the write starts from
    // the choices held in memory, not from the disk.
    EXPECT_EQ(lire_texte(texte())->projets_exclus, (std::set<std::string>{"p"}));

    ASSERT_TRUE(ecrire_choix(essai.appli, "session", "a/b", false));
    EXPECT_EQ(lire_choix(essai.appli).sessions, (std::map<std::string, bool>{{"a/b", false}}));
    ASSERT_TRUE(ecrire_choix(essai.appli, "session", "a/b", true));
    // Only the exact word "projet" reaches projets_exclus. A capital letter or an empty kind falls
    // through to sessions, where the key is stored as given.
    ASSERT_TRUE(ecrire_choix(essai.appli, "Projet", "P", false));
    ASSERT_TRUE(ecrire_choix(essai.appli, "", "vide", false));
    const auto attendu = std::map<std::string, bool>{{"P", false}, {"a/b", true}, {"vide", false}};
    EXPECT_EQ(lire_choix(essai.appli).sessions, attendu);
    EXPECT_EQ(lire_texte(texte())->sessions, attendu);
    // The flag read at the start must survive all these writes, as each one rewrites the whole
    // file.
    EXPECT_TRUE(lire_texte(texte())->rendre_live);
}

TEST_F(Choix, UnRenommageRateNeChangeRien) {
    ASSERT_TRUE(ecrire_choix(essai.appli, "projet", "p", false));
    const auto avant = lire_choix(essai.appli);
    fs::remove(fichier());
    // A folder with something in it now stands at the file's path, so the final rename onto it
    // fails with is_a_directory.
    fs::create_directories(fichier() / "dedans");
    const auto ecrit = ecrire_choix(essai.appli, "projet", "q", false);
    ASSERT_FALSE(ecrit);
    EXPECT_EQ(ecrit.error(), std::make_error_code(std::errc::is_a_directory).message());
    // The choices in memory must stay as they were too, or q would look excluded until the next
    // start and then come back.
    EXPECT_EQ(lire_choix(essai.appli), avant);
    EXPECT_TRUE(fs::is_directory(fichier() / "dedans"));
}

TEST_F(Choix, SansDossierDeDonneesRienNEstEcrit) {
    plateforme::essai::CoquilleEssai coquille;
    // Built without a data folder, apart from the fixture's own application, so there is no path
    // to read or write.
    app::Appli sans(coquille, std::nullopt);
    const auto ecrit = ecrire_choix(sans, "projet", "p", false);
    ASSERT_FALSE(ecrit);
    EXPECT_EQ(ecrit.error(), "dossier de l'application introuvable");
    EXPECT_EQ(fichier_choix(sans), std::nullopt);
    EXPECT_EQ(lire_choix(sans), ChoixRendus{});
}

TEST_F(Choix, UnFichierAbimeEstGardeAvantDEtreRemplace) {
    essai.dossier.ecrire("rendus-choix.json", "{abîmé");
    EXPECT_EQ(lire_choix(essai.appli), ChoixRendus{});
    // Reading alone leaves the damaged file in place; it is set aside only when a write is about
    // to replace it.
    EXPECT_EQ(texte(), "{abîmé");
    ASSERT_TRUE(ecrire_choix(essai.appli, "session", "s", true));
    EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "rendus-choix.json.illisible"), "{abîmé");
    EXPECT_EQ(lire_texte(texte())->sessions, (std::map<std::string, bool>{{"s", true}}));
}

TEST_F(Choix, UnFichierQuiNePeutEtreGardeNEstPasRemplace) {
    const auto texte_garde = std::string(R"({"projets_exclus":["p"]})");
    essai.dossier.ecrire("rendus-choix.json", texte_garde);
    // The file exists and is valid but its reading is refused, which must not be taken for an
    // absent file: writing the defaults over it would lose p.
    soutien::LectureRefusee refus({fichier()});
    EXPECT_EQ(lire_choix(essai.appli), ChoixRendus{});
    // Two rounds, because a first refusal must not count as having dealt with the file and let the
    // next write through.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ecrire_choix(essai.appli, "projet", "q", false),
                  Resultat<void>(Echec(std::string(PAS_MIS_DE_COTE))));
        EXPECT_EQ(changer_choix(essai.appli, [](ChoixRendus& c) { c.rendre_live = true; }),
                  Resultat<void>(Echec(std::string(PAS_MIS_DE_COTE))));
    }
    EXPECT_EQ(texte(), texte_garde);
    EXPECT_EQ(lire_choix(essai.appli), ChoixRendus{});
    EXPECT_FALSE(fs::exists(essai.donnees() / "rendus-choix.json.illisible"));
}

// Both writers use their own keys, a0 to a14 and b0 to b14, so 30 sessions must remain. A change
// built on a stale copy would drop a key or put rendre_live back to false.
TEST(ChoixConcurrents, DeuxEcrivainsEtLeLiveNePerdentAucunChoix) {
    constexpr int TOURS = 10;
    constexpr int CHOIX = 15;
    for (int tour = 0; tour < TOURS; ++tour) {
        soutien::AppliEssai essai;
        const auto ecrivain = [&essai](std::string prefixe) {
            for (int i = 0; i < CHOIX; ++i) {
                EXPECT_TRUE(ecrire_choix(essai.appli, "session", fmt::format("{}{}", prefixe, i),
                                         i % 2 == 0));
            }
        };
        std::thread a(ecrivain, "a");
        std::thread b(ecrivain, "b");
        std::thread live([&essai, tour] {
            // The wait grows from 0 to 9 yields over the rounds, to move the live change to
            // different points among the other writes.
            for (int i = 0; i < tour; ++i) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(changer_choix(essai.appli, [](ChoixRendus& c) { c.rendre_live = true; }));
        });
        a.join();
        b.join();
        live.join();
        const auto ecrit =
            lire_texte(DossierTemporaire::lire(essai.donnees() / "rendus-choix.json"));
        ASSERT_TRUE(ecrit);
        // Memory and disk are both checked, since a late write of older choices could leave the
        // file behind the memory.
        for (const auto& c : {lire_choix(essai.appli), *ecrit}) {
            EXPECT_TRUE(c.rendre_live) << "tour " << tour;
            EXPECT_EQ(c.sessions.size(), 2U * CHOIX) << "tour " << tour;
        }
    }
}

TEST(MentionneLive, UnMotEntier) {
    // Case and accents are ignored, even an accent coded as a separate combining mark. Digits,
    // underscores, hyphens and brackets end a word.
    for (const auto* oui : {"Live", "live 2", "Set_live", "LIVE-final", "Été live", "live2",
                            "2live", "Concert (Live)", "LI\xCC\x81VE"}) {
        EXPECT_TRUE(mentionne_live(oui)) << oui;
    }
    // Letters on either side, accented ones included, make it another word, so éliveé does not
    // count.
    for (const auto* non : {"Olive", "Lively", "delivery", "", "liv e", "éliveé", "Set"}) {
        EXPECT_FALSE(mentionne_live(non)) << non;
    }
}

} // namespace
} // namespace velk::choix
