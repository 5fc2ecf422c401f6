/*
 * Checks how a watched folder is added and how the saved list is loaded again. Adds go through
 * ajouter, and their effect is read back from the returned value, from liste and the Veilles
 * state, and from the text of veilles.json. The loading cases go the other way: they write
 * veilles.json into the application's data folder, call charger, then look at the list and at the
 * vus set. That order matters, because charger works from what the file holds when it is called.
 */
#include <gtest/gtest.h>

#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "veille/veille.hpp"

namespace velk::veille {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

constexpr const char* PROJET = "0b6f3c1e-2a4d-4e5f-9a7b-8c9d0e1f2a3b";

// Folds success and refusal into one string, so a table of cases can compare phrases. An add that
// wrongly succeeds then shows its folder path in the failure message.
std::string texte(const Resultat<Veille>& r) {
    return r ? r->dossier : r.error();
}

TEST(AjoutDeVeille, LesRefusDeDossier) {
    soutien::AppliEssai essai;
    DossierTemporaire sons;
    fs::create_directories(sons / "Sons" / "Batterie");
    fs::create_directories(sons / "Sons 2");
    sons.ecrire("note.txt", "x");
    const auto racine = (sons / "Sons").string();
    ASSERT_TRUE(ajouter(essai.appli, racine, PROJET, "Démo", false));

    // Both phrases quote the title of the entry already in place. The refused adds below pass «
    // Autre », so quoting the new title would fail the comparison.
    const std::string DEJA = "Ce dossier est déjà veillé pour « Démo ».";
    const std::string IMBRIQUE =
        "Ce dossier en contient un déjà veillé, ou y est contenu (« Démo »).";
    const std::vector<std::pair<fs::path, std::string>> cas = {
        {sons / "absent", "Ce n'est pas un dossier."},
        {sons / "note.txt", "Ce n'est pas un dossier."},
        {racine, DEJA},
        // Only the exact text is the same folder; written otherwise it nests in itself.
        {racine + "/", IMBRIQUE},
        {racine + "/./", IMBRIQUE},
        {sons / "Sons" / "Batterie", IMBRIQUE},
        {sons.chemin(), IMBRIQUE},
    };
    for (const auto& [dossier, phrase] : cas) {
        SCOPED_TRACE(dossier);
        EXPECT_EQ(texte(ajouter(essai.appli, dossier, PROJET, "Autre", false)), phrase);
    }
    // A refusal leaves the list as it was, with the first entry alone.
    EXPECT_EQ(liste(essai.appli).size(), 1U);

    // "Sons 2" starts with the same characters as the watched "Sons" but is its sibling. A nesting
    // check on bare text prefixes would refuse it. The project id is also the same as before: one
    // project may have several folders.
    const auto voisin = ajouter(essai.appli, sons / "Sons 2", PROJET, "Autre", false);
    ASSERT_TRUE(voisin) << voisin.error();
    // A UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(voisin->id.size(), 36U);
    EXPECT_EQ(liste(essai.appli).size(), 2U);
    EXPECT_NE(essai.journal().find("veille posée sur « " + (sons / "Sons 2").string() +
                                   " » pour « Autre »"),
              std::string::npos);
}

TEST(AjoutDeVeille, UnImportCompteCeQuiEstDejaLa) {
    soutien::AppliEssai essai;
    DossierTemporaire sons;
    // Three of these seven entries count: a.wav, b.MP3 whatever the case of its extension, and
    // c.flac one level down. The text file, the "._" name, the file under a "VELK Rendu" folder
    // and the symbolic link are left out.
    sons.ecrire("a.wav", "x");
    sons.ecrire("b.MP3", "x");
    sons.ecrire("sous/c.flac", "x");
    sons.ecrire("note.txt", "x");
    sons.ecrire("._d.wav", "x");
    sons.ecrire("VELK Rendu 1/e.wav", "x");
    fs::create_symlink(sons / "a.wav", sons / "lien.wav");

    // The same call with false as its last argument records nothing, although f.wav is there. It
    // runs first because vus is one set for the whole application.
    DossierTemporaire ordinaire;
    ordinaire.ecrire("f.wav", "x");
    ASSERT_TRUE(ajouter(essai.appli, ordinaire.chemin(), PROJET, "Démo", false));
    EXPECT_TRUE(essai.appli.etat<Veilles>().vus.empty());

    ASSERT_TRUE(ajouter(essai.appli, sons.chemin(), PROJET, "Album", true));
    const auto& vus = essai.appli.etat<Veilles>().vus;
    EXPECT_EQ(vus,
              (std::unordered_set<std::string>{(sons / "a.wav").string(), (sons / "b.MP3").string(),
                                               (sons / "sous/c.flac").string()}));
    // The set is also written to disk, so a later load still knows these files.
    const auto fichier = DossierTemporaire::lire(essai.donnees() / "veilles.json");
    EXPECT_NE(fichier.find((sons / "sous/c.flac").string()), std::string::npos);
}

TEST(ChargementDesVeilles, UnDossierQuiNEstPasDeLUtf8EstRetrouveParSesOctets) {
    DossierTemporaire sons;
    // A lone E9 or E8 byte is not valid UTF-8. The two names differ by one byte, yet both become
    // "caf" and U+FFFD once made readable.
    const fs::path e9 = sons / std::string("caf\xE9");
    const fs::path e8 = sons / std::string("caf\xE8");
    sons.ecrire(e9 / "a.wav", "x");
    fs::create_directories(e8);
    soutien::AppliEssai avant;
    ASSERT_TRUE(ajouter(avant.appli, e9, PROJET, "Album", true));
    const std::string fichier = DossierTemporaire::lire(avant.donnees() / "veilles.json");
    EXPECT_NE(fichier.find("caf\\u0000e9/a.wav"), std::string::npos) << fichier;
    EXPECT_NE(
        avant.journal().find("veille posée sur « " + sons.chemin().string() + "/caf\xEF\xBF\xBD »"),
        std::string::npos);

    // A fresh load gives the folder's and the seen file's bytes back.
    soutien::AppliEssai apres;
    // The second application has its own data folder, so the saved text must be copied there
    // before charger runs.
    apres.dossier.ecrire("veilles.json", fichier);
    charger(apres.appli);
    const auto veilles = liste(apres.appli);
    ASSERT_EQ(veilles.size(), 1U);
    EXPECT_EQ(veilles[0].dossier, e9.native());
    EXPECT_TRUE(fs::is_directory(fs::path(veilles[0].dossier)));
    EXPECT_EQ(apres.appli.etat<Veilles>().vus,
              (std::unordered_set<std::string>{(e9 / "a.wav").native()}));
    // The pages get readable text.
    EXPECT_NE(json_veilles(veilles).find("caf\xEF\xBF\xBD\""), std::string::npos);

    // The same folder is known again; the one whose text reads alike is another folder.
    EXPECT_EQ(texte(ajouter(apres.appli, e9, PROJET, "Autre", false)),
              "Ce dossier est déjà veillé pour « Album ».");
    EXPECT_TRUE(ajouter(apres.appli, e8, PROJET, "Autre", false));
    EXPECT_EQ(liste(apres.appli).size(), 2U);
}

TEST(ChargementDesVeilles, FormesDuFichierEtDossiersBlancs) {
    // No pour_import key here: the entry still loads, with the value false expected below.
    const std::string A = R"({"id":"v1","dossier":"/a","projet":"p","projet_titre":"A"})";
    // The folder is a space, a tab and a space once the JSON is decoded. Such an entry is dropped
    // on load without harming its neighbours.
    const std::string BLANC =
        R"({"id":"v2","dossier":" \t ","projet":"p","projet_titre":"B","pour_import":true})";
    struct Cas {
        std::string contenu;
        std::size_t veilles;
        std::size_t vus;
    };
    // The first case holds two entries and three seen names, and gives 1 and 2: the blank folder
    // goes and the repeated "x" counts once. The second gives the same fields by position in
    // arrays, after leading white space. An unknown key is accepted, but text after the closing
    // brace is not.
    const std::vector<Cas> cas = {
        {"{\"veilles\":[" + A + "," + BLANC + "],\"vus\":[\"x\",\"x\",\"y\"]}", 1, 2},
        {"\n [[" + A + "],[\"x\"]]", 1, 1},
        {"{\"veilles\":[" + A + "],\"vus\":[\"x\"],\"autre\":1}", 1, 1},
        // A missing key or a key given twice makes the whole file unreadable, entries and all.
        {"{\"veilles\":[" + A + "]}", 0, 0},
        {"{\"veilles\":[" + A + "],\"vus\":[\"x\"],\"vus\":[\"y\"]}", 0, 0},
        {"{\"veilles\":[" + A + "],\"vus\":[\"x\"],\"veilles\":[" + A + "]}", 0, 0},
        {"{\"veilles\":[" + A + "],\"vus\":[]} x", 0, 0},
        {"  ", 0, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.contenu);
        soutien::AppliEssai essai;
        essai.dossier.ecrire("veilles.json", c.contenu);
        charger(essai.appli);
        const auto veilles = liste(essai.appli);
        EXPECT_EQ(veilles.size(), c.veilles);
        // The unreadable forms give an empty list, where index 0 would be out of range.
        if (!veilles.empty()) {
            EXPECT_EQ(veilles[0], (Veille{"v1", "/a", "p", "A", false}));
        }
        EXPECT_EQ(essai.appli.etat<Veilles>().vus.size(), c.vus);
    }
}

TEST(ChargementDesVeilles, UnFichierAbimeEstGardeAvantLaPremiereEcriture) {
    soutien::AppliEssai essai;
    // Well-formed JSON, but its entry lacks the folder and the project, which is enough to make
    // the file unreadable.
    const std::string abime = R"({"veilles":[{"id":"v1"}],"vus":[]})";
    essai.dossier.ecrire("veilles.json", abime);
    charger(essai.appli);
    EXPECT_TRUE(liste(essai.appli).empty());
    // Loading alone does not touch the damaged file.
    EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "veilles.json"), abime);

    DossierTemporaire sons;
    // This add is the first write. The old text must be set aside under the .illisible name before
    // veilles.json is replaced, or it would be lost.
    ASSERT_TRUE(ajouter(essai.appli, sons.chemin(), PROJET, "Démo", false));
    EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "veilles.json.illisible"), abime);
    EXPECT_NE(DossierTemporaire::lire(essai.donnees() / "veilles.json"), abime);
}

} // namespace
} // namespace velk::veille
