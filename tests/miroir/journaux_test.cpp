/*
 * Checks what the miroir journals put on disk and what is read back from them: refused files,
 * files brought back, the running total of freed space, and the order in which files are sorted.
 * Tests that need a data folder create their own AppliEssai, call the noting function, then
 * compare raw bytes or the values read again. What is known about brought-back files also lives
 * outside the app object, so the tests that touch it call oublier_rapatries() at both ends. A
 * Manuelle clock fixes the time for as long as it is in scope.
 */
#include "miroir/journaux.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "miroir/non_montes.hpp"
#include "miroir/parcours.hpp"
#include "miroir/place_liberee.hpp"
#include "miroir/rapatries.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;
using soutien::AppliEssai;
using soutien::DossierTemporaire;

// The shared input of the journal tests. The expected line joins dossier and projet with a slash,
// which gives "En cours/Chanson", and takes taille as a number.
FichierMiroir fichier_marche() {
    FichierMiroir f;
    f.chemin = "/m/En cours/Chanson/a.wav";
    f.dossier = "En cours";
    f.projet = "Chanson";
    f.nom = "a.wav";
    f.nature = "piste";
    f.taille = 42;
    return f;
}

TEST(JournalEchecs, LigneCompacteRaisonMasqueeEtCoupee) {
    // The clock is not passed to anything: while this object lives, noter_echec reads its time, so
    // "quand" can be compared exactly.
    socle::horloge::Manuelle horloge(
        socle::horloge::InstantMur(std::chrono::seconds(1'700'000'000)));
    AppliEssai essai;
    noter_echec(essai, fichier_marche(), "Refusé par le site (403).");
    // 400 characters of two bytes each: the cut counts characters.
    noter_echec(
        essai, fichier_marche(), std::string(200, 'a') + [] {
            std::string e;
            for (int i = 0; i < 200; ++i) {
                e += "é";
            }
            return e;
        }());
    // The bracketed detail carries a bearer token, which must be replaced before the line reaches
    // the disk.
    noter_echec(essai, fichier_marche(),
                "Refusé par le site (500). [POST /init, réponse : {\"x\":\"Bearer "
                "eyJhbGciOiJIUzI1NiJ9.e30.sig\"}]");

    const std::string octets = DossierTemporaire::lire(essai.donnees() / FICHIER_ECHECS);
    std::vector<std::string> lignes;
    // Every record must end with a newline. Without the ASSERT, a missing one would make fin npos,
    // and npos + 1 wraps to 0, so the loop would start again from the first byte forever.
    for (std::size_t debut = 0; debut < octets.size();) {
        const std::size_t fin = octets.find('\n', debut);
        ASSERT_NE(fin, std::string::npos);
        lignes.push_back(octets.substr(debut, fin - debut));
        debut = fin + 1;
    }
    ASSERT_EQ(lignes.size(), 3U);
    // Compared byte for byte: keys in alphabetical order, no spaces, accents left unescaped, and
    // the time as a string while the size is a number.
    EXPECT_EQ(lignes[0], R"({"chemin":"/m/En cours/Chanson/a.wav","icloud":false,)"
                         R"("projet":"En cours/Chanson","quand":"1700000000",)"
                         R"("raison":"Refusé par le site (403).","taille":42})");
    // 200 + 100 = 300 characters, which take 400 bytes. A cut at 300 bytes would have kept only 50
    // of the accented letters.
    std::string coupee(200, 'a');
    for (int i = 0; i < 100; ++i) {
        coupee += "é";
    }
    EXPECT_EQ(nlohmann::json::parse(lignes[1])["raison"], coupee);
    EXPECT_EQ(lignes[2].find("eyJhbGci"), std::string::npos) << lignes[2];
    // The marker must be present too: the absence of the token alone would also hold if the whole
    // reason had been dropped.
    EXPECT_NE(lignes[2].find("[jeton retiré]"), std::string::npos) << lignes[2];
}

// Both journals of paths: a file whose name is not UTF-8 is known again by its bytes after a
// fresh read, a look-alike name is not, and a line of the older form still reads.
TEST(JournauxDeChemins, UnNomQuiNEstPasDeLUtf8EstRetrouveParSesOctets) {
    AppliEssai essai;
    DossierTemporaire sons;
    // Neither \xE9 nor \xE8 is valid UTF-8 before a dot. With a replacement character both names
    // would become the same text, so only a form that keeps the byte can tell them apart.
    const fs::path e9 = sons.ecrire(std::string("caf\xE9.wav"), "9");
    const fs::path e8 = sons.ecrire(std::string("caf\xE8.wav"), "8");
    const fs::path demo = sons.ecrire("Démo.wav", "d");
    // One row per journal, so that both go through the same steps: noter writes a path, connu asks
    // for it again, and ancienne_ligne holds the path as plain text.
    struct Cas {
        std::string fichier;
        std::function<void(const fs::path&)> noter;
        std::function<bool(const fs::path&)> connu;
        std::string ancienne_ligne;
    };
    const std::vector<Cas> cas = {
        {std::string(FICHIER_ECHECS),
         [&](const fs::path& p) {
             FichierMiroir f = fichier_marche();
             f.chemin = p;
             noter_echec(essai, f, "Lecture impossible");
         },
         [&](const fs::path& p) { return lire_echecs(essai).contains(p.native()); },
         R"({"chemin":")" + demo.string() + R"(","raison":"x"})"},
        {FICHIER_RAPATRIES, [&](const fs::path& p) { noter_rapatrie(essai, p); },
         [&](const fs::path& p) {
             // Forgetting first forces the answer to come from the file. Otherwise what
             // noter_rapatrie left in memory could answer, and the written line would go untested.
             oublier_rapatries();
             return est_rapatrie(essai, p);
         },
         R"({"chemin":")" + demo.string() + R"("})"},
    };
    oublier_rapatries();
    for (const auto& c : cas) {
        SCOPED_TRACE(c.fichier);
        c.noter(e9);
        const std::string texte = DossierTemporaire::lire(essai.donnees() / c.fichier);
        // The bad byte is stored as an escaped NUL followed by its two hex digits. A NUL cannot
        // occur in a real path, so this form cannot be confused with a genuine name.
        EXPECT_NE(texte.find("caf\\u0000e9.wav"), std::string::npos) << texte;
        EXPECT_TRUE(c.connu(e9));
        EXPECT_FALSE(c.connu(e8));
        EXPECT_EQ(DossierTemporaire::lire(e9), "9");

        essai.dossier.ecrire(c.fichier, c.ancienne_ligne + "\n");
        EXPECT_TRUE(c.connu(demo));
        // The older line replaced the whole journal, so e9 must now be unknown, which shows that
        // connu really reads the file.
        EXPECT_FALSE(c.connu(e9));
    }
    oublier_rapatries();
}

TEST(JournalEchecs, ApresUneLigneCoupee) {
    AppliEssai essai;
    // A record that stops halfway with no newline, as an interrupted write leaves it. The next
    // record must start on a line of its own, or it would be glued to this half and become
    // unreadable as well.
    essai.dossier.ecrire(std::string(FICHIER_ECHECS), R"({"chemin":"/m/x","rai)");
    noter_echec(essai, fichier_marche(), "x");
    const std::string octets = DossierTemporaire::lire(essai.donnees() / FICHIER_ECHECS);
    // The first newline closes the broken half, so everything after it must parse as the new
    // record.
    const std::size_t saut = octets.find('\n');
    ASSERT_NE(saut, std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(octets.substr(saut + 1))["raison"], "x");
}

TEST(JournalEchecs, SansDossierDeDonnees) {
    // Without a data folder nothing is written anywhere, not even beside the program (a path
    // made from no folder would land in the working folder), and no total is read.
    DossierTemporaire ici;
    // The working folder belongs to the whole process. It is moved to an empty folder so that a
    // file written through a relative path would show up there.
    const auto avant = fs::current_path();
    fs::current_path(ici.chemin());
    app::Appli sans_donnees(std::nullopt);
    noter_echec(sans_donnees, fichier_marche(), "x");
    ajouter_place_liberee(sans_donnees, 5);
    EXPECT_FALSE(chemin_place_liberee(sans_donnees));
    EXPECT_FALSE(place_liberee(sans_donnees));
    // Restored before ici goes out of scope, so that later tests do not run from a temporary
    // folder.
    fs::current_path(avant);
    EXPECT_TRUE(fs::is_empty(ici.chemin()));
}

TEST(PlaceLiberee, LeTotalGrandit) {
    AppliEssai essai;
    ajouter_place_liberee(essai, 10);
    EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "place-liberee.json"), R"({"octets":10})");
    ajouter_place_liberee(essai, 5);
    EXPECT_EQ(place_liberee(essai), 15U);
    // An unreadable total starts again from 0.
    for (const std::string illisible : {R"({"octets":-5})", R"({"octets":"12"})"}) {
        essai.dossier.ecrire("place-liberee.json", illisible);
        // Both texts are valid JSON but hold no usable count. The string is not converted either:
        // "12" would otherwise give 19 instead of 7.
        ajouter_place_liberee(essai, 7);
        EXPECT_EQ(place_liberee(essai), 7U) << illisible;
    }
}

TEST(MaintenantTexte, ChiffresSansZeroDevant) {
    {
        socle::horloge::Manuelle horloge(socle::horloge::InstantMur(std::chrono::seconds(0)));
        EXPECT_EQ(maintenant_texte(), "0");
    }
    {
        // A time before the epoch is held at "0", so the text never carries a minus sign.
        socle::horloge::Manuelle horloge(socle::horloge::InstantMur(std::chrono::seconds(-5)));
        EXPECT_EQ(maintenant_texte(), "0");
    }
    socle::horloge::Manuelle horloge(socle::horloge::InstantMur(std::chrono::seconds(1'234)));
    EXPECT_EQ(maintenant_texte(), "1234");
}

} // namespace
} // namespace velk::miroir

namespace velk::miroir {
namespace {

// The path is given separately from the name and folders, so a test can build entries whose sort
// keys are equal while their paths differ.
FichierMiroir marche(std::string chemin, std::string dossier, std::string projet, std::string nom,
                     std::string nature = "piste", std::vector<std::string> sous = {}) {
    FichierMiroir f;
    f.chemin = std::move(chemin);
    f.dossier = std::move(dossier);
    f.projet = std::move(projet);
    f.sous_dossiers = std::move(sous);
    f.nom = std::move(nom);
    f.nature = std::move(nature);
    f.taille = 1;
    return f;
}

TEST(TrierFichiers, RapatriesDAbordPuisLOrdreDesDossiersStable) {
    oublier_rapatries();
    AppliEssai essai;
    noter_rapatrie(essai, "/m/Zed/Q/rapatrie.wav");
    // Two files whose names differ only in bytes that are not UTF-8: equal keys.
    const std::vector<FichierMiroir> marches = {
        marche("/m/Zed/P/a.wav", "Zed", "P", "a.wav"),
        marche("/m/Fourre-tout/P/a.wav", "Fourre-tout", "P", "a.wav"),
        marche("/m/A/P/\xff.wav", "A", "P", "\uFFFD.wav"),
        marche("/m/En cours/Chanson/Samples/b.wav", "En cours", "Chanson", "b.wav", "piste",
               {"Samples"}),
        marche("/m/A/P/\xfe.wav", "A", "P", "\uFFFD.wav"),
        marche("/m/En cours/Chanson/c.als", "En cours", "Chanson", "c.als", "session"),
        marche("/m/Zed/Q/rapatrie.wav", "Zed", "Q", "rapatrie.wav"),
        marche("/m/En cours/Chanson/c.als", "En cours", "Chanson", "c.als", "piste"),
    };
    std::vector<std::string> ordre;
    for (const FichierMiroir& f : trier_fichiers(essai, marches)) {
        ordre.push_back(f.chemin.native());
    }
    // The brought-back file leads although it was listed next to last. Then come "En cours", the
    // ordinary folders A and Zed, and "Fourre-tout" at the end. Inside Chanson, c.als precedes
    // Samples/b.wav because files directly in the project go before those in subfolders. The \xff
    // path stays ahead of \xfe as in the input, so equal keys keep their order and the path does
    // not break the tie.
    EXPECT_EQ(ordre, (std::vector<std::string>{"/m/Zed/Q/rapatrie.wav", "/m/En cours/Chanson/c.als",
                                               "/m/En cours/Chanson/c.als",
                                               "/m/En cours/Chanson/Samples/b.wav",
                                               "/m/A/P/\xff.wav", "/m/A/P/\xfe.wav",
                                               "/m/Zed/P/a.wav", "/m/Fourre-tout/P/a.wav"}));
    // The session before the other kind of the same name.
    EXPECT_EQ(trier_fichiers(essai, marches)[1].nature, "session");
    oublier_rapatries();
}

} // namespace
} // namespace velk::miroir
