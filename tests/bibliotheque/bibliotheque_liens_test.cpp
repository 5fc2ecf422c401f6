/*
 * Checks the two JSON files of the data folder that map a project to a folder: the links and the
 * pending integrations. The tests change them through the writing functions or by hand, then
 * compare the raw text, the readers' answer and the journal. Three rules run through them: a
 * writer keeps the entries it was not asked to change, a file that cannot be read or parsed is
 * left as it is, and a folder is kept by its exact bytes even when they are not UTF-8.
 */
#include "bibliotheque/infos_ableton.hpp"
#include "bibliotheque/racine.hpp"

#include "soutien/appli_essai.hpp"
#include "soutien/environnement.hpp"
#include "soutien/lecture_refusee.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace velk::bibliotheque {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

class Liens : public ::testing::Test {
protected:
    fs::path liens() const { return essai.donnees() / FICHIER_LIENS; }
    fs::path integrations() const { return essai.donnees() / FICHIER_INTEGRATIONS; }
    // Creates the folder before returning its path, because the reader of the links leaves out an
    // entry whose folder is not there.
    fs::path dossier(const std::string& nom) const {
        fs::create_directories(tmp / nom);
        return tmp / nom;
    }

    DossierTemporaire tmp;
    soutien::AppliEssai essai;
};

TEST_F(Liens, UnPremierLienEcritUnMembrePuisLesChangementsGardentLesAutres) {
    EXPECT_TRUE(lire_liens(essai).empty());
    const fs::path demo = dossier("Démo");
    relier(essai, "p1", demo);
    // The text is compared whole, so the two-space indent and the absence of a final newline are
    // part of the expected format.
    EXPECT_EQ(DossierTemporaire::lire(liens()), "{\n  \"p1\": \"" + demo.string() + "\"\n}");
    EXPECT_NE(essai.journal().find("bibliothèque : « " + demo.string() + " » gardé sur ce Mac"),
              std::string::npos);
    EXPECT_EQ(dossier_lie(essai, "p1"), demo);
    EXPECT_EQ(dossier_lie(essai, "p2"), std::nullopt);

    // Relinking replaces; another project is added beside it.
    const fs::path nuit = dossier("Nuit");
    relier(essai, "p2", demo);
    relier(essai, "p1", nuit);
    // p1 and p2 both pointed to Démo for a moment, which is allowed here; moving p1 to Nuit must
    // leave p2 alone.
    EXPECT_EQ(lire_liens(essai), (LiensBibliotheque{{"p1", nuit.string()}, {"p2", demo.string()}}));

    // Removing a project that has no link still rewrites the file, in its own form.
    tmp.ecrire(liens(), R"({"p1":")" + nuit.string() + R"("})");
    ASSERT_TRUE(delier(essai, "absent"));
    EXPECT_EQ(DossierTemporaire::lire(liens()), "{\n  \"p1\": \"" + nuit.string() + "\"\n}");
    ASSERT_TRUE(delier(essai, "p1"));
    // Removing the last link leaves an empty object; the file itself stays.
    EXPECT_EQ(DossierTemporaire::lire(liens()), "{}");
}

TEST_F(Liens, LeLienDUnDossierDisparuEstCacheMaisGarde) {
    const fs::path garde = dossier("Garde");
    const fs::path fichier = tmp.ecrire("pas-un-dossier", "x");
    // Three links, of which one leads to a folder that does not exist, one to a plain file and one
    // to a real folder. Only the last may come out of the reader.
    tmp.ecrire(liens(), R"({"vieux":")" + (tmp / "Disparu").string() + R"(","fichier":")" +
                            fichier.string() + R"(","garde":")" + garde.string() + R"("})");
    EXPECT_EQ(lire_liens(essai), (LiensBibliotheque{{"garde", garde.string()}}));
    EXPECT_EQ(dossier_lie(essai, "vieux"), std::nullopt);

    // The writer must start from the entries in the file, not from the filtered answer of
    // lire_liens. Otherwise adding "neuf" would erase "vieux", whose folder is merely absent for
    // now.
    relier(essai, "neuf", garde);
    const auto contenu = DossierTemporaire::lire(liens());
    EXPECT_NE(contenu.find("\"vieux\": \"" + (tmp / "Disparu").string() + "\""), std::string::npos);
    EXPECT_NE(contenu.find("\"neuf\""), std::string::npos);
}

// A damaged file is read as no link, and no writer replaces it: its entries stay on the disk.
TEST_F(Liens, UnFichierAbimeNEstNiLuNiRecrit) {
    const fs::path projet = dossier("Projet");
    // A set stands in the folder because markers go where sets are; the final check on the marker
    // would say little about a folder without one.
    tmp.ecrire("Projet/Song.als", "");
    const std::string lien = R"("p": ")" + projet.string() + R"(")";
    const struct {
        const char* nom;
        std::string contenu;
        std::string raison; // the reader's part of the failure text
    } cas[] = {
        {"tableau", "[]", "invalid type: sequence, expected a map"},
        {"vide", "", ""},
        {"tronqué", "{" + lien, ""},
        {"nombre", "{" + lien + R"(, "q": 3})", "invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        for (const auto& fichier : {liens(), integrations()}) {
            tmp.ecrire(fichier, c.contenu);
        }
        // Nothing is salvaged from a damaged file. In the "tronqué" and "nombre" cases the entry
        // for p is well formed, yet a missing brace or one number among the values makes the whole
        // file count as unreadable.
        EXPECT_TRUE(lire_liens(essai).empty());
        EXPECT_EQ(dossier_lie(essai, "p"), std::nullopt);

        // All three writers must refuse, but they report differently: relier and
        // inscrire_integration write the reason to the journal, while delier hands it back as an
        // error.
        relier(essai, "r", projet);
        inscrire_integration(essai, "r", projet);
        const auto echec = delier(essai, "p");
        const std::string texte =
            "bibliotheque-liens.json illisible, rien n'est récrit (" + c.raison;
        ASSERT_FALSE(echec);
        EXPECT_TRUE(echec.error().starts_with(texte)) << echec.error();
        const auto journal = essai.journal();
        EXPECT_NE(journal.find("bibliothèque : « " + projet.string() + " » pas relié (" + texte),
                  std::string::npos)
            << journal;
        EXPECT_NE(journal.find("bibliothèque : « " + projet.string() +
                               " » pas inscrit (integrer.json illisible, rien n'est récrit (" +
                               c.raison),
                  std::string::npos)
            << journal;
        // Compared byte for byte, so even a reformatting of the same content would fail.
        EXPECT_EQ(DossierTemporaire::lire(liens()), c.contenu);
        EXPECT_EQ(DossierTemporaire::lire(integrations()), c.contenu);
    }
    // No marker follows a link that was not made.
    EXPECT_FALSE(fs::exists(projet / DOSSIER_INFOS_ABLETON));
}

TEST_F(Liens, UnFichierQuiNePeutEtreLuNEstPasRecrit) {
    // The content is valid JSON, so only the refused read can stop the writer. Taking that failure
    // for an empty map would overwrite the file and lose the link of p.
    tmp.ecrire(liens(), R"({"p": "/x"})");
    soutien::LectureRefusee refus({liens()});
    relier(essai, "q", dossier("Q"));
    EXPECT_NE(essai.journal().find("pas relié (bibliotheque-liens.json illisible, rien n'est "
                                   "récrit (Permission denied))"),
              std::string::npos)
        << essai.journal();
    EXPECT_EQ(DossierTemporaire::lire(liens()), R"({"p": "/x"})");
}

TEST_F(Liens, LIntegrationSousLaRacineNeChangeRien) {
    soutien::Environnement environnement;
    environnement.poser("HOME", tmp.chemin().c_str());
    ASSERT_EQ(racine(), tmp / "VELK");
    // The root itself, the root with a trailing slash and a folder deep below it must all count as
    // inside. None of them is created here, so the answer has to come from the path.
    for (const auto& dedans : {tmp / "VELK", tmp / "VELK/", tmp / "VELK/en cours/Démo"}) {
        inscrire_integration(essai, "p", dedans);
    }
    EXPECT_FALSE(fs::exists(integrations()));
    EXPECT_EQ(essai.journal().find("bibliothèque"), std::string::npos);

    // A sibling whose name continues the root's is outside it.
    inscrire_integration(essai, "p", tmp / "VELKX/Démo");
    // A bare comparison of the first characters would take VELKX for something under VELK and
    // write nothing. The folder does not exist either, and is recorded all the same.
    EXPECT_EQ(DossierTemporaire::lire(integrations()),
              "{\n  \"p\": \"" + (tmp / "VELKX/Démo").string() + "\"\n}");
    EXPECT_NE(essai.journal().find("bibliothèque : « " + (tmp / "VELKX/Démo").string() +
                                   " » y passera quand Live l'aura fermé"),
              std::string::npos);
}

TEST_F(Liens, DeuxEcrivainsEnMemeTempsSontTousDeuxGardes) {
    const fs::path projet = dossier("Projet");
    constexpr int PAR_FIL = 40;
    // Each call reads the whole map, adds one entry and writes it back. If two threads could
    // interleave these steps, the later write would drop the other's entry and the final count
    // would fall below 80. The prefixes keep the keys apart, a0 to a39 and b0 to b39.
    auto ecrire = [&](const std::string& prefixe) {
        for (int i = 0; i < PAR_FIL; ++i) {
            relier(essai, prefixe + std::to_string(i), projet);
        }
    };
    std::thread a(ecrire, "a");
    std::thread b(ecrire, "b");
    // Both joins come before the count, and before the locals that the lambda holds by reference
    // go away.
    a.join();
    b.join();
    EXPECT_EQ(lire_liens(essai).size(), 2U * PAR_FIL);
}

// Both files map a project to a folder: each keeps a folder whose name is not UTF-8 by its bytes,
// two such folders whose texts read alike stay two, and a file of the older form reads as it is.
TEST_F(Liens, UnDossierQuiNEstPasDeLUtf8EstRetrouveParSesOctets) {
    // Pairs a file with its own writer and reader, so that both files go through the same steps in
    // one loop.
    struct Cas {
        fs::path fichier;
        std::function<void(const std::string&, const fs::path&)> ecrire;
        std::function<std::map<std::string, std::string>()> lire;
    };
    const std::vector<Cas> cas = {
        {liens(), [&](const std::string& p, const fs::path& d) { relier(essai, p, d); },
         [&] { return lire_liens(essai); }},
        {integrations(),
         [&](const std::string& p, const fs::path& d) { inscrire_integration(essai, p, d); },
         [&] { return lire_integrations(essai); }},
    };
    // A lone E9 or E8 byte is not valid UTF-8, but Linux accepts it in a file name. Shown as text,
    // both names look the same.
    const fs::path e9 = dossier("caf\xE9");
    const fs::path e8 = dossier("caf\xE8");
    const fs::path demo = dossier("Démo");
    for (const auto& c : cas) {
        SCOPED_TRACE(c.fichier.filename().string());
        c.ecrire("p9", e9);
        c.ecrire("p8", e8);
        const std::string texte = DossierTemporaire::lire(c.fichier);
        EXPECT_NE(texte.find("caf\\u0000e9"), std::string::npos) << texte;
        // Each read is a fresh read of the file.
        const auto lus = c.lire();
        ASSERT_EQ(lus.size(), 2U);
        EXPECT_EQ(lus.at("p9"), e9.native());
        EXPECT_EQ(lus.at("p8"), e8.native());
        EXPECT_TRUE(fs::is_directory(fs::path(lus.at("p9"))));

        // A file written before the escapes: its UTF-8 folders read unchanged.
        tmp.ecrire(c.fichier, R"({"d":")" + demo.string() + R"("})");
        EXPECT_EQ(c.lire(), (std::map<std::string, std::string>{{"d", demo.native()}}));
    }

    relier(essai, "p9", e9);
    EXPECT_EQ(dossier_lie(essai, "p9"), e9);
    // The journal is text, so the byte appears there as the replacement character U+FFFD, written
    // EF BF BD in UTF-8.
    EXPECT_NE(
        essai.journal().find("« " + tmp.chemin().string() + "/caf\xEF\xBF\xBD » gardé sur ce Mac"),
        std::string::npos)
        << essai.journal();

    // The integration done is taken off by its bytes; the folder that reads alike stays.
    inscrire_integration(essai, "p9", e9);
    inscrire_integration(essai, "p8", e8);
    // An entry goes only if project and folder both match. p8 is named here with the bytes of p9's
    // folder, so its real entry, which ends in E8, must stay.
    ASSERT_TRUE(retirer_integrations(essai, {{"p9", e9.native()}, {"p8", e9.native()}}));
    // The entry "d" remains from the file written by hand at the end of the loop.
    EXPECT_EQ(lire_integrations(essai), (Integrations{{"d", demo.native()}, {"p8", e8.native()}}));
}

} // namespace
} // namespace velk::bibliotheque
