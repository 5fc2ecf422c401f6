#include "envois/creations.hpp"

#include <gtest/gtest.h>

#include "miroir/rest.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/ecriture_refusee.hpp"
#include "soutien/executer.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::creations {
namespace {

TEST(Creations, LuesApresEcritureEtOublieesUneAUne) {
    soutien::AppliEssai essai;
    EXPECT_FALSE(lire(essai.appli, "a"));
    const Creation a{"org-1", "Song", std::nullopt, std::string("d-1"), 10, std::nullopt};
    const Creation b{"org-1", "Kick.wav", std::string("p-2"), std::nullopt, 11, std::string("e-2")};
    ASSERT_TRUE(noter(essai.appli, "a", a));
    ASSERT_TRUE(noter(essai.appli, "b\nclé", b));
    EXPECT_EQ(lire(essai.appli, "a"), a);
    EXPECT_EQ(lire(essai.appli, "b\nclé"), b);
    oublier(essai.appli, "a");
    EXPECT_FALSE(lire(essai.appli, "a"));
    EXPECT_EQ(lire(essai.appli, "b\nclé"), b);
    oublier(essai.appli, "absent"); // nothing to forget, nothing written
    EXPECT_EQ(essai.journal(), "");
}

// Keys made from paths whose names are not UTF-8 (their lossy texts alike) stay two keys.
TEST(Creations, DesClesQuiNeSontPasDeLUtf8GardentLeursOctets) {
    soutien::AppliEssai essai;
    const Creation e9{"org-1", "Caf\uFFFD", std::nullopt, std::nullopt, 10, std::nullopt};
    const Creation e8{"org-1", "Caf\uFFFD", std::nullopt, std::nullopt, 11, std::nullopt};
    ASSERT_TRUE(noter(essai.appli, "studio\n/a/Caf\xE9", e9));
    ASSERT_TRUE(noter(essai.appli, "studio\n/a/Caf\xE8", e8));
    EXPECT_EQ(lire(essai.appli, "studio\n/a/Caf\xE9"), e9);
    EXPECT_EQ(lire(essai.appli, "studio\n/a/Caf\xE8"), e8);
    EXPECT_FALSE(lire(essai.appli, "studio\n/a/Caf\uFFFD"));
}

// A damaged record is kept aside before the first write over it, and reads as holding nothing.
TEST(Creations, UnFichierAbimeEstGardeDeCote) {
    soutien::AppliEssai essai;
    essai.dossier.ecrire(std::string(FICHIER), R"({"a":{"org":"o","titre":)");
    EXPECT_FALSE(lire(essai.appli, "a"));
    ASSERT_TRUE(noter(essai.appli, "b", Creation{"o", "t", std::nullopt, std::nullopt, 1, {}}));
    EXPECT_EQ(
        soutien::DossierTemporaire::lire(essai.dossier / (std::string(FICHIER) + ".illisible")),
        R"({"a":{"org":"o","titre":)");
    EXPECT_TRUE(lire(essai.appli, "b"));
}

// Without its intent on disk, nothing is asked of the service: the context names no server, so a
// call would fail with another sentence.
TEST(Creations, SansIntentionEcriteRienNEstDemandeAuService) {
    soutien::AppliEssai essai;
    miroir::ContexteRest contexte;
    contexte.site = "https://127.0.0.1:9";
    {
        soutien::EcritureRefusee refus(essai.dossier.chemin());
        const auto issue = soutien::executer(
            creer_projet(essai.appli, contexte, "c", "Song", "org", std::nullopt));
        ASSERT_FALSE(issue);
        EXPECT_NE(issue.error().find("creations-en-cours.json"), std::string::npos)
            << issue.error();
    }
    EXPECT_FALSE(lire(essai.appli, "c"));
    EXPECT_EQ(soutien::occurrences(essai.journal(), "créations : écriture de « "), 1U)
        << essai.journal();

    // A project the entry already names is given back as it is, with no call either.
    ASSERT_TRUE(
        noter(essai.appli, "c", Creation{"org", "Song", std::string("p-1"), std::nullopt, 1, {}}));
    const auto repris =
        soutien::executer(creer_projet(essai.appli, contexte, "c", "Song", "org", std::nullopt));
    ASSERT_TRUE(repris);
    EXPECT_EQ(repris->projet, "p-1");
    EXPECT_TRUE(repris->repris);
}

} // namespace
} // namespace velk::creations
