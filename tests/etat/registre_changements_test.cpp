/*
 * Tests the changes made to the registry in memory: queued records applied in batches, folders
 * linked to projects, whole subtrees forgotten or moved, and candidates merged in. Changes go
 * through functions that take the poste's appli, and registre::lire then gives a snapshot to
 * compare. The count of wake-ups tells a real change from one that altered nothing. Path rules and
 * the choice of a project's folder are tested on plain values as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "etat/registre.hpp"
#include "registre_commun.hpp"

namespace velk {
namespace {

using namespace registre_essais;
using registre::Fiche;
using registre::Registre;

// A poste without a writer thread: wake-ups are only counted, nothing is written.
struct PosteSansFil : Poste {
    // The settings must exist before the base class is built, so a lambda prepares them inside the
    // initializer list; the constructor's body would run too late.
    PosteSansFil()
        : Poste([] {
              registre::essai::Reglages r;
              r.refuser_fil = true;
              return r;
          }()) {}
    // The count keeps growing with the poste, so a test whose setup already changes the registry
    // takes a reading first and compares against it.
    std::uint64_t reveils() { return compteurs().reveils; }
};

TEST(RegistreChangements, LaFileSAppliqueParLotsDeDeuxCents) {
    PosteSansFil poste;
    registre::lire(poste.appli);
    // One record short of a full batch: readers must still see no file at all.
    for (int i = 0; i < 199; ++i) {
        registre::noter_fichier(poste.appli, "/f" + std::to_string(i), "f" + std::to_string(i), "p",
                                1, "", 1, 1, "poste");
    }
    EXPECT_TRUE(registre::lire(poste.appli)->fichiers.empty());
    EXPECT_EQ(registre::ECRIVAIN(poste.appli), nullptr);

    // The 200th applies all of them at once; noting a path again keeps the later record.
    registre::noter_fiche(poste.appli, "/f3", fiche("f3-bis", 2));
    const auto lu = registre::lire(poste.appli);
    EXPECT_EQ(lu->fichiers.size(), 199U);
    EXPECT_EQ(lu->fichiers.at("/f3"), fiche("f3-bis", 2));
    EXPECT_EQ(lu->fichiers.at("/f198").fichier, "f198");
    EXPECT_EQ(poste.reveils(), 1U);

    // Applying an empty queue changes nothing and wakes nothing.
    registre::appliquer_en_attente(poste.appli);
    EXPECT_EQ(poste.reveils(), 1U);
    registre::noter_fiche(poste.appli, "/g", fiche("g"));
    // One queued record is far from a full batch, so it reaches the readers only through this
    // explicit call.
    registre::appliquer_en_attente(poste.appli);
    EXPECT_EQ(registre::lire(poste.appli)->fichiers.size(), 200U);
    EXPECT_EQ(poste.reveils(), 2U);
}

TEST(RegistreChangements, LesLecteursGardentLeurInstantane) {
    PosteSansFil poste;
    const auto avant = registre::lire(poste.appli);
    // A reader still holds the registry here, so the change must go to a copy: "avant" stays
    // empty, and "apres" later misses "/b" in the same way.
    registre::lier_dossier(poste.appli, "/a", "p1");
    EXPECT_TRUE(avant->projets.empty());
    auto apres = registre::lire(poste.appli);
    EXPECT_EQ(apres->projets.at("/a"), "p1");
    registre::lier_dossier(poste.appli, "/b", "p2");
    EXPECT_EQ(apres->projets.count("/b"), 0U);

    // Once no reader holds it, the registry is changed in place: no copy.
    const auto* adresse = registre::lire(poste.appli).get();
    apres.reset();
    registre::lier_dossier(poste.appli, "/c", "p3");
    const auto enfin = registre::lire(poste.appli);
    EXPECT_EQ(enfin.get(), adresse);
    EXPECT_EQ(enfin->projets.size(), 3U);
}

TEST(RegistreChangements, LierUnDossier) {
    PosteSansFil poste;
    registre::lire(poste.appli);
    EXPECT_TRUE(registre::lier_dossier(poste.appli, "/m/Démo", "p1"));
    EXPECT_EQ(poste.lignes("registre : « /m/Démo » relié au projet p1"), 1);
    // exchange reads the flag and clears it in one step. Without the clearing, the check after the
    // repeated link could not tell an old flag from a new one.
    EXPECT_TRUE(registre::ARBRE_A_REFAIRE(poste.appli).exchange(false));
    EXPECT_EQ(poste.reveils(), 1U);

    // The same link again: held, with no line, no wake-up, no flag.
    EXPECT_TRUE(registre::lier_dossier(poste.appli, "/m/Démo", "p1"));
    EXPECT_EQ(poste.lignes("relié au projet"), 1);
    EXPECT_FALSE(registre::ARBRE_A_REFAIRE(poste.appli).load());
    EXPECT_EQ(poste.reveils(), 1U);

    // A folder belongs to one project at a time: the new link replaces the old one, and counts as
    // a change with its own line and wake-up.
    registre::lier_dossier(poste.appli, "/m/Démo", "p2");
    EXPECT_EQ(registre::lire(poste.appli)->projets.at("/m/Démo"), "p2");
    EXPECT_EQ(poste.lignes("registre : « /m/Démo » relié au projet p2"), 1);
    EXPECT_EQ(poste.reveils(), 2U);

    // Folders the program makes itself are never projects.
    for (const char* refuse : {"/m/_Exports Label/Morceau", "/m/VELK Rendu", "/m/_Corbeille VELK/x",
                               "/m/Set (rendu).als"}) {
        EXPECT_FALSE(registre::lier_dossier(poste.appli, refuse, "p3")) << refuse;
        EXPECT_EQ(poste.lignes(std::string("registre : « ") + refuse +
                               " » refusé comme dossier de projet (exports ou rendu)"),
                  1)
            << refuse;
    }
    EXPECT_EQ(registre::lire(poste.appli)->projets.size(), 1U);
    EXPECT_EQ(poste.reveils(), 2U);
}

TEST(RegistreChangements, OublierSousParComposants) {
    PosteSansFil poste;
    registre::modifier(poste.appli, [](Registre& r) {
        // "/ab" starts with the same letters as "/a" but is its neighbour, not its child.
        // Comparing plain string prefixes would wrongly forget it along with "/ab/c.wav".
        r.projets = {{"/a", "p1"}, {"/ab", "p2"}, {"/a/b", "p3"}};
        r.fichiers = {{"/a/b.wav", fiche("1")}, {"/ab/c.wav", fiche("2")}, {"/a", fiche("3")}};
        return true;
    });
    // This record is still waiting in the queue when its folder is forgotten. It must not show up
    // afterwards: "/ab/c.wav" has to be the only file left.
    registre::noter_fiche(poste.appli, "/a/en-attente.wav", fiche("4"));
    const auto reveils = poste.reveils();

    registre::oublier_sous(poste.appli, "/a");
    const auto lu = registre::lire(poste.appli);
    EXPECT_EQ(lu->projets, (registre::Projets{{"/ab", "p2"}}));
    ASSERT_EQ(lu->fichiers.size(), 1U);
    EXPECT_EQ(lu->fichiers.count("/ab/c.wav"), 1U);
    // Only growth is required, not an exact number of wake-ups, as the queued record may play a
    // part in it.
    EXPECT_GT(poste.reveils(), reveils);

    // Nothing under the folder: no wake-up, unless the caller asks for one.
    const auto ensuite = poste.reveils();
    registre::oublier_sous(poste.appli, "/rien");
    EXPECT_EQ(poste.reveils(), ensuite);
    registre::oublier_sous(poste.appli, "/rien", true);
    EXPECT_EQ(poste.reveils(), ensuite + 1);
    // An empty path covers nothing.
    registre::oublier_sous(poste.appli, "");
    EXPECT_EQ(registre::lire(poste.appli)->projets.size(), 1U);
}

TEST(RegistreChangements, ChangerDePrefixe) {
    struct Cas {
        const char* ancien;
        const char* nouveau;
        const char* cle;
        std::optional<std::string> attendu;
    };
    // Components are compared, not characters, so "/Sons//A" matches "/Sons/A" while "/Sons/AB"
    // does not. A final slash or backslash on the key is dropped, but the part after the prefix is
    // kept as written, doubled slash included. nullopt means that the key lies outside the old
    // folder, and the old prefix "/" covers every absolute path.
    const std::vector<Cas> cas = {
        {"/Sons/A", "/Musique/A", "/Sons/A/Demo/", "/Musique/A/Demo"},
        {"/Sons/A", "/Musique/A", "/Sons/A", "/Musique/A"},
        {"/Sons/A", "/Musique/A", "/Sons/A/", "/Musique/A"},
        {"/Sons/A", "/Musique/A", "/Sons/A\\", "/Musique/A"},
        {"/Sons/A", "/Musique/A", "/Sons/AB/Demo", std::nullopt},
        {"/Sons/A", "/Musique/A", "/Sons", std::nullopt},
        {"/Sons/A/", "/Z/", "/Sons/A/sous/f.wav", "/Z/sous/f.wav"},
        {"/Sons/A", "/Z", "/Sons/A/sous//f.wav", "/Z/sous//f.wav"},
        {"/Sons/A", "/Z", "/Sons//A/f.wav", "/Z/f.wav"},
        {"/", "/racine", "/x/y", "/racine/x/y"},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(registre::changer_prefixe(c.ancien, c.nouveau, c.cle), c.attendu) << c.cle;
    }
}

TEST(RegistreChangements, DeplacerUnDossier) {
    PosteSansFil poste;
    registre::modifier(poste.appli, [](Registre& r) {
        // "/A" and "/A/" are two keys of the map but name the same folder, and "/Z" is already
        // taken. After the move these three entries leave one, which with "/AB" makes the two
        // expected below.
        r.projets = {{"/A", "p1"}, {"/A/", "p2"}, {"/AB", "p3"}, {"/Z", "ancien"}};
        r.fichiers = {{"/A/sous/f.wav", fiche("1")},
                      {"/Z/sous/f.wav", fiche("remplace")},
                      {"/AB/g.wav", fiche("2")}};
        return true;
    });
    registre::deplacer(poste.appli, "/A", "/Z");
    const auto lu = registre::lire(poste.appli);
    // The moved record wins over the one already at the target, "remplace".
    EXPECT_EQ(lu->fichiers.at("/Z/sous/f.wav").fichier, "1");
    EXPECT_EQ(lu->fichiers.count("/A/sous/f.wav"), 0U);
    EXPECT_EQ(lu->fichiers.at("/AB/g.wav").fichier, "2");
    ASSERT_EQ(lu->projets.size(), 2U);
    EXPECT_EQ(lu->projets.count("/AB"), 1U);
    // "/A" and "/A/" both became "/Z", over the entry it held.
    EXPECT_NE(lu->projets.at("/Z"), "ancien");

    // Nothing moves: no wake-up.
    const auto reveils = poste.reveils();
    registre::deplacer(poste.appli, "/rien", "/ailleurs");
    EXPECT_EQ(poste.reveils(), reveils);
}

TEST(RegistreChangements, DeplacerSousLuiMemeNePerdRien) {
    PosteSansFil poste;
    registre::modifier(poste.appli, [](Registre& r) {
        // "/a/f.wav" moves to "/a/x/f.wav", a key that is itself about to move. Renaming entries
        // one by one in place could overwrite "bas" or move a record twice, so each new key has to
        // come from the keys as they were before the move.
        r.fichiers = {{"/a/f.wav", fiche("haut")}, {"/a/x/f.wav", fiche("bas")}};
        return true;
    });
    registre::deplacer(poste.appli, "/a", "/a/x");
    const auto lu = registre::lire(poste.appli);
    ASSERT_EQ(lu->fichiers.size(), 2U);
    EXPECT_EQ(lu->fichiers.at("/a/x/f.wav").fichier, "haut");
    EXPECT_EQ(lu->fichiers.at("/a/x/x/f.wav").fichier, "bas");
}

TEST(RegistreChangements, Fusionner) {
    PosteSansFil poste;
    const auto dossier = poste.dossier / "Projet";
    const auto rendu = poste.dossier / "VELK Rendu";
    fs::create_directories(dossier);
    fs::create_directories(rendu);
    const auto fichier = poste.dossier.ecrire("Projet/a.wav", "son");
    registre::modifier(poste.appli, [&](Registre& r) {
        r.fichiers[fichier.string()] = fiche("a");
        return true;
    });

    // The snapshot handed to fusionner is what the candidates are compared with to find out what
    // is new.
    const auto vu = registre::lire(poste.appli);
    Registre candidats;
    candidats.projets[dossier.string()] = "p1";
    // Of the three project candidates only "p1" may enter: this folder does not exist, and the
    // next one exists but is a render folder that lier_dossier would refuse as well.
    candidats.projets[(poste.dossier / "absent").string()] = "p2";
    candidats.projets[rendu.string()] = "p3";
    candidats.fichiers[fichier.string()] = fiche("a"); // the same as seen
    candidats.fichiers[(poste.dossier / "absent.wav").string()] = fiche("b");
    const auto reveils = poste.reveils();
    registre::fusionner(poste.appli, vu, candidats);
    auto lu = registre::lire(poste.appli);
    EXPECT_EQ(lu->projets, (registre::Projets{{dossier.string(), "p1"}}));
    EXPECT_EQ(lu->fichiers.size(), 1U);
    EXPECT_EQ(poste.reveils(), reveils + 1);

    // Nothing new: no lock, no wake-up.
    registre::fusionner(poste.appli, registre::lire(poste.appli), candidats);
    EXPECT_EQ(poste.reveils(), reveils + 1);

    // A changed Fiche is taken.
    Registre change;
    // The path is already known, but its version differs from the stored one, and that is enough
    // to replace the record.
    change.fichiers[fichier.string()] = fiche("a", 7);
    registre::fusionner(poste.appli, registre::lire(poste.appli), change);
    EXPECT_EQ(registre::lire(poste.appli)->fichiers.at(fichier.string()).version, 7U);
}

TEST(RegistreChangements, DossierDUnProjet) {
    Poste poste;
    // The names are chosen so that the empty folder comes first in path order. Picking "z-plein"
    // then proves that content counts before order.
    const auto plein = poste.dossier / "z-plein";
    const auto vide = poste.dossier / "a-vide";
    const auto autre_plein = poste.dossier / "m-plein";
    fs::create_directories(vide);
    // A folder holding nothing but .DS_Store, which the macOS Finder leaves behind, counts as
    // empty.
    poste.dossier.ecrire("a-vide/.DS_Store", "");
    poste.dossier.ecrire("z-plein/son.wav", "x");
    poste.dossier.ecrire("m-plein/son.wav", "x");

    registre::Projets projets = {{vide.string(), "p"}, {plein.string(), "p"}, {"/ailleurs", "q"}};
    EXPECT_EQ(registre::dossiers_du_projet(projets, "p"),
              (std::map<std::string, fs::path>{{"p", plein}}));
    // Now two folders hold something, and path order decides between them: "m-plein" comes before
    // "z-plein".
    projets[autre_plein.string()] = "p";
    EXPECT_EQ(registre::dossiers_du_projet(projets, "p").at("p"), autre_plein);
    // Neither holds anything: path order.
    EXPECT_EQ(registre::dossiers_du_projet({{"/n2", "p"}, {"/n1", "p"}}, "p").at("p"),
              fs::path("/n1"));
    // A project without any folder gives an empty map, so callers must look before using at, which
    // throws on a missing key.
    EXPECT_TRUE(registre::dossiers_du_projet(projets, "inconnu").empty());
}

} // namespace
} // namespace velk
