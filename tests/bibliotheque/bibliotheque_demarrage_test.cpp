/*
 * Exercises the library's startup work: the pass over linked folders, the pin of the library root
 * in the GTK bookmarks, and a file copy. The fixture points HOME and XDG_CONFIG_HOME into a
 * temporary folder, so the root and the bookmarks land there, while the links and the pin's marker
 * live in the test application's data folder. A test lays out files, makes the call, then compares
 * the journal and the disk with what it expects.
 */
#include "bibliotheque/bibliotheque_demarrage.hpp"
#include "bibliotheque/infos_ableton.hpp"
#include "bibliotheque/racine.hpp"

#include "etat/texte.hpp"

#include "live/gzip_essai.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/environnement.hpp"
#include "soutien/textes_essai.hpp"

#include <gtest/gtest.h>

namespace velk::bibliotheque {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;
using soutien::occurrences;

// A temporary home and configuration folder beside the test application's data folder.
class Demarrage : public ::testing::Test {
protected:
    // All three members are built before this body runs, so the application already exists when
    // the variables change. The tested calls must therefore look HOME up when they run, and a test
    // may set it again first.
    Demarrage() {
        environnement.poser("HOME", (tmp / "maison").c_str());
        environnement.poser("XDG_CONFIG_HOME", (tmp / "configuration").c_str());
    }
    // Writes a set as Live stores it, XML packed with gzip. In each pair the first text is the
    // relative path of a sound and the second its absolute path, which may be empty.
    fs::path set(const fs::path& chemin,
                 std::initializer_list<std::pair<std::string, std::string>> references) {
        return tmp.ecrire(chemin, essai::gzip(essai::xml_de_set(references)));
    }
    void lier(const std::string& projet, const fs::path& dossier) {
        fs::create_directories(dossier);
        relier(essai, projet, dossier);
    }
    fs::path signets() const { return tmp / "configuration/gtk-3.0/bookmarks"; }
    fs::path marque() const { return essai.donnees() / MARQUE_ACCES_RAPIDE; }

    DossierTemporaire tmp;
    soutien::Environnement environnement;
    soutien::AppliEssai essai;
};

TEST_F(Demarrage, SansLienRienNEstEcrit) {
    verifier_liens(essai);
    EXPECT_EQ(essai.journal().find("bibliothèque"), std::string::npos);
}

TEST_F(Demarrage, LesSonsIntrouvablesDesSetsDuDossierLie) {
    const fs::path projet = tmp / "Projet";
    tmp.ecrire("Projet/ailleurs/rangé/kick.wav", "son");
    // Both paths given for kick.wav lead nowhere, yet a file of that name lies deeper in the
    // project, in ailleurs/rangé, so only bass.wav counts as missing.
    const fs::path song = set("Projet/Song.als", {{"Samples/kick.wav", "/nulle/part/kick.wav"},
                                                  {"Samples/bass.wav", "/nulle/part/bass.wav"}});
    // Seven missing sounds against a list that stops at five names: the journal line must give the
    // full count, 7, but name only a.wav to e.wav.
    const fs::path sept = set("Projet/Sept.als", {{"s/a.wav", ""},
                                                  {"s/b.wav", ""},
                                                  {"s/c.wav", ""},
                                                  {"s/d.wav", ""},
                                                  {"s/e.wav", ""},
                                                  {"s/f.wav", ""},
                                                  {"s/g.wav", ""}});
    // A set in a sub-folder is its own project's business.
    set("Projet/Sous/Autre.als", {{"x/perdu.wav", ""}});
    lier("p", projet);

    verifier_liens(essai);
    const auto journal = essai.journal();
    EXPECT_NE(journal.find("bibliothèque : « " + song.string() +
                           " » nomme 1 son(s) introuvable(s) : bass.wav\n"),
              std::string::npos)
        << journal;
    EXPECT_NE(
        journal.find("bibliothèque : « " + sept.string() +
                     " » nomme 7 son(s) introuvable(s) : a.wav, b.wav, c.wav, d.wav, e.wav\n"),
        std::string::npos)
        << journal;
    EXPECT_EQ(occurrences(journal, "introuvable"), 2U);
    EXPECT_EQ(journal.find("perdu.wav"), std::string::npos);
    // The link placed the project's marker; the sets below it belong to that project.
    EXPECT_TRUE(a_des_infos_ableton(projet));
    EXPECT_FALSE(a_des_infos_ableton(projet / "Sous"));
}

TEST_F(Demarrage, LesSetsDesSousDossiersSeulsNeSontPasExamines) {
    const fs::path activite = tmp / "Activité";
    set("Activité/Morceau/M.als", {{"x/perdu.wav", ""}});
    fs::create_directories(activite);
    // Linked before the set: the pass itself places the marker.
    tmp.ecrire(essai.donnees() / FICHIER_LIENS, R"({"a": ")" + activite.string() + R"("})");
    verifier_liens(essai);
    const auto journal = essai.journal();
    EXPECT_EQ(occurrences(journal, "introuvable"), 0U);
    // The marker goes into Morceau, which holds the set itself, and not into the linked folder
    // above it.
    EXPECT_EQ(occurrences(journal, "« Ableton Project Info » posé dans « " +
                                       (activite / "Morceau").string() + " »"),
              1U);
}

TEST_F(Demarrage, LEpingleUneFoisPuisPlusRien) {
    const fs::path racine = tmp / "maison/VELK";
    const std::string uri = "file://" + racine.string();
    const std::string ligne =
        "bibliothèque : « " + racine.string() + " » épinglé dans l'Accès rapide";

    // The first call does the whole job: it creates the root, writes the bookmark, notes it in the
    // journal and leaves an empty marker file.
    epingler_acces_rapide(essai);
    EXPECT_TRUE(fs::is_directory(racine));
    EXPECT_EQ(DossierTemporaire::lire(signets()), uri + "\n");
    EXPECT_EQ(occurrences(essai.journal(), ligne), 1U);
    EXPECT_TRUE(fs::exists(marque()));
    EXPECT_EQ(DossierTemporaire::lire(marque()), "");

    epingler_acces_rapide(essai);
    // The wider text also matches the failure message, so the second call must have written no
    // line of either kind about the pin.
    EXPECT_EQ(occurrences(essai.journal(), "Accès rapide"), 1U);

    // Without the marker the pin is done again; the bookmark already there is enough.
    fs::remove(marque());
    epingler_acces_rapide(essai);
    EXPECT_EQ(occurrences(essai.journal(), ligne), 2U);
    EXPECT_EQ(DossierTemporaire::lire(signets()), uri + "\n");
    EXPECT_TRUE(fs::exists(marque()));
}

TEST_F(Demarrage, DesSignetsQuiNePeuventEtreEcritsSontReessayes) {
    // The bookmarks' folder is a file: nothing can be written there, even as root.
    tmp.ecrire("configuration/gtk-3.0", "");
    const std::string ligne =
        "bibliothèque : « " + (tmp / "maison/VELK").string() + " » pas épinglé dans l'Accès rapide";
    epingler_acces_rapide(essai);
    EXPECT_EQ(occurrences(essai.journal(), ligne), 1U);
    // No marker after a failure: that is what lets the next call try again and write its line a
    // second time.
    EXPECT_FALSE(fs::exists(marque()));
    epingler_acces_rapide(essai);
    EXPECT_EQ(occurrences(essai.journal(), ligne), 2U);
}

TEST_F(Demarrage, UneRacineAvecDesApostrophes) {
    environnement.poser("HOME", (tmp / "Chez l'ami’s").c_str());
    epingler_acces_rapide(essai);
    const fs::path racine = tmp / "Chez l'ami’s/VELK";
    EXPECT_NE(essai.journal().find("bibliothèque : « " + racine.string() + " » épinglé"),
              std::string::npos);
    const auto contenu = DossierTemporaire::lire(signets());
    ASSERT_TRUE(contenu.ends_with("\n"));
    // The first newline is also the last character, so the file holds exactly one bookmark.
    EXPECT_EQ(contenu.find('\n'), contenu.size() - 1);
    // Comparing after percent-decoding leaves open which characters the URI escapes; they only
    // have to decode to the same path.
    EXPECT_EQ(texte::decoder_pourcents(contenu.substr(0, contenu.size() - 1)),
              "file://" + racine.string());
}

TEST_F(Demarrage, CopierUnFichier) {
    const fs::path source = tmp.ecrire("source.wav", "douze octets");
    const fs::path destination = tmp / "Projet/Backup/vieux/source.wav";
    // The destination comes first, and its missing folders Projet/Backup/vieux are made on the
    // way. The result is the number of bytes copied, 12 for this text.
    EXPECT_EQ(copier_fichier(destination, source), 12U);
    EXPECT_EQ(DossierTemporaire::lire(destination), "douze octets");

    tmp.ecrire(destination, "un contenu plus long, remplacé");
    tmp.ecrire(source, "neuf");
    EXPECT_EQ(copier_fichier(destination, source), 4U);
    // Exactly the four new bytes: nothing of the longer old content may remain after them.
    EXPECT_EQ(DossierTemporaire::lire(destination), "neuf");

    EXPECT_FALSE(copier_fichier(tmp / "autre.wav", tmp / "absent.wav"));
    // A missing source must not leave an empty destination behind.
    EXPECT_FALSE(fs::exists(tmp / "autre.wav"));
    // A folder chain that cannot be made: a file stands in its way.
    EXPECT_FALSE(copier_fichier(tmp / "source.wav/sous/x.wav", source));
}

} // namespace
} // namespace velk::bibliotheque
