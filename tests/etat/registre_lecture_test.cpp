/*
 * Checks how the registry is read from dossier.json: when a snapshot is reused, when the file is
 * read again, and what is served when it cannot be decoded. Most tests write the file into a
 * Poste, call registre::lire, then compare the snapshot with the read counter, the recorded pauses
 * and the journal. Comparing the snapshots' raw pointers tells a reused one from an equal one that
 * was decoded again. The last test needs no file and looks up paths in a registry built by hand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "etat/registre.hpp"
#include "registre_commun.hpp"
#include "socle/horloge.hpp"

namespace velk {
namespace {

using namespace registre_essais;
using registre::Registre;

// The tests count this text in the journal, so a change to the program's message must be made here
// too, accents and punctuation included.
constexpr std::string_view LIGNE_ILLISIBLE =
    "registre : dossier.json illisible, VELK le sert vide et n'écrira rien par-dessus ; relance "
    "VELK, et s'il reste illisible, le fichier est à regarder";

// A poste whose read pauses are recorded.
struct PosteCompte : Poste {
    // The hook keeps this, and the Poste base is built before pauses exists, so nothing may be
    // read while the base is being constructed. The hook only records the duration and returns, so
    // the retries take no real time.
    PosteCompte()
        : Poste([this] {
              registre::essai::Reglages r;
              r.pause_lecture = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
              return r;
          }()) {}
    std::vector<std::chrono::milliseconds> pauses;
};

// Goes through the program's own encoder, so the content is in the format the reader expects; the
// registry holds one folder and no file entry.
std::string registre_valide(std::string_view dossier, std::string_view projet) {
    Registre r;
    r.projets[std::string(dossier)] = std::string(projet);
    return registre::encoder(r);
}

TEST(RegistreLecture, CacheTantQueLeFichierNeChangePas) {
    PosteCompte poste;
    poste.dossier.ecrire("dossier.json", registre_valide("/a", "p1"));
    const auto premier = registre::lire(poste.appli);
    const auto second = registre::lire(poste.appli);
    EXPECT_EQ(premier.get(), second.get());
    EXPECT_EQ(premier->projets.at("/a"), "p1");
    EXPECT_EQ(poste.compteurs().lectures, 1U);

    // Same content, new last-write time: read again.
    fs::last_write_time(poste.fichier(),
                        fs::last_write_time(poste.fichier()) + std::chrono::seconds(3));
    // The time was moved by whole seconds, so the difference shows even on a file system with
    // coarse timestamps.
    const auto troisieme = registre::lire(poste.appli);
    EXPECT_NE(troisieme.get(), premier.get());
    EXPECT_EQ(*troisieme, *premier);
    EXPECT_EQ(poste.compteurs().lectures, 2U);
    EXPECT_TRUE(poste.pauses.empty());
}

TEST(RegistreLecture, FichierAbsentSansPauseNiJournal) {
    PosteCompte poste;
    const auto vide = registre::lire(poste.appli);
    EXPECT_EQ(*vide, Registre{});
    EXPECT_TRUE(poste.pauses.empty());
    EXPECT_EQ(poste.compteurs().lectures, 0U);
    // The absence is cached too: the same empty snapshot comes back until the file appears.
    EXPECT_EQ(registre::lire(poste.appli).get(), vide.get());

    poste.dossier.ecrire("dossier.json", registre_valide("/b", "p2"));
    EXPECT_EQ(registre::lire(poste.appli)->projets.at("/b"), "p2");
    EXPECT_EQ(poste.journal(), "");
}

TEST(RegistreLecture, FichierIllisibleSelonSaTaille) {
    struct Cas {
        const char* nom;
        std::string contenu;
        bool illisible;
    };
    // The flag depends on size, not on the kind of damage: "{" plus 1,024 spaces makes 1,025 bytes
    // and is flagged, while one space fewer makes 1,024 and is served as an empty registry without
    // the flag or the journal line.
    const std::vector<Cas> cas = {
        {"2 000 octets de JSON invalide", std::string(2'000, 'x'), true},
        {"1 025 octets", "{" + std::string(1'024, ' '), true},
        {"1 024 octets", "{" + std::string(1'023, ' '), false},
        {"500 octets", std::string(500, '{'), false},
        {"fichier vide", "", false},
        {"blancs seuls", "  \n ", false},
    };
    for (const auto& c : cas) {
        // A new poste for each case starts the counters, the pauses and the journal from nothing.
        PosteCompte poste;
        poste.dossier.ecrire("dossier.json", c.contenu);
        const auto lu = registre::lire(poste.appli);
        EXPECT_TRUE(lu->projets.empty() && lu->fichiers.empty()) << c.nom;
        EXPECT_EQ(lu->illisible, c.illisible) << c.nom;
        // Five reads, each followed by a 60 ms pause, the last one too.
        EXPECT_EQ(poste.compteurs().lectures, 5U) << c.nom;
        EXPECT_EQ(poste.pauses,
                  std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(60)))
            << c.nom;
        EXPECT_EQ(poste.lignes(LIGNE_ILLISIBLE), c.illisible ? 1 : 0) << c.nom;

        // Served from memory until the file changes.
        EXPECT_EQ(registre::lire(poste.appli).get(), lu.get()) << c.nom;
        EXPECT_EQ(poste.compteurs().lectures, 5U) << c.nom;
        EXPECT_EQ(poste.lignes(LIGNE_ILLISIBLE), c.illisible ? 1 : 0) << c.nom;
    }
}

TEST(RegistreLecture, CinqEssaisEspacesDeSoixanteMillisecondes) {
    socle::horloge::Manuelle horloge;
    Poste poste;
    registre::essai::regler(poste.appli, {}); // the real pause, on the hand clock
    poste.dossier.ecrire("dossier.json", std::string(2'000, 'x'));
    const auto debut = socle::horloge::maintenant();
    // Tells the loop below that the reader has returned; lu itself is not atomic and is read only
    // after the join.
    std::atomic<bool> fini{false};
    registre::Instantane lu;
    std::thread lecteur([&] {
        lu = registre::lire(poste.appli);
        fini = true;
    });
    int pauses = 0;
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fini && std::chrono::steady_clock::now() < limite) {
        // Time moves only once the reader is asleep, so each advance of 60 ms answers one pause.
        // The 50 ms are real time: when nobody sleeps within them, the loop looks at fini again.
        if (horloge.attendre_dormeurs(1, std::chrono::milliseconds(50))) {
            horloge.avancer(std::chrono::milliseconds(60));
            ++pauses;
        }
    }
    lecteur.join();
    EXPECT_EQ(pauses, 5);
    // Five pauses of 60 ms make exactly 300 ms on the hand clock, however long the test really
    // took.
    EXPECT_EQ(socle::horloge::maintenant() - debut, std::chrono::milliseconds(300));
    EXPECT_TRUE(lu->illisible);
    EXPECT_EQ(poste.compteurs().lectures, 5U);
}

TEST(RegistreLecture, UnFichierRepareEntreDeuxEssaisEstLu) {
    // Stands for a file another program holds for a moment: the second try reads it.
    Poste poste;
    poste.dossier.ecrire("dossier.json", "{ en cours");
    int pauses = 0;
    registre::essai::Reglages r;
    r.pause_lecture = [&](std::chrono::milliseconds) {
        // The repair happens during the first pause, after the first read has failed and before
        // the second begins.
        if (++pauses == 1) {
            poste.dossier.ecrire("dossier.json", registre_valide("/c", "p3"));
        }
    };
    registre::essai::regler(poste.appli, r);
    const auto lu = registre::lire(poste.appli);
    EXPECT_EQ(lu->projets.at("/c"), "p3");
    EXPECT_FALSE(lu->illisible);
    // A read that succeeds is not followed by a pause, hence two reads but only one pause.
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(poste.compteurs().lectures, 2U);
}

TEST(RegistreLecture, ClesDeDossiersSansBarreFinale) {
    Poste poste;
    Registre r;
    r.projets["/a/"] = "p1";
    r.projets["/b//"] = "p2";
    r.projets["/"] = "p3";
    r.projets["/c\\"] = "p4";
    r.projets["/d"] = "p5";
    r.fichiers["/a/f/"] = registre_essais::fiche("f");
    poste.dossier.ecrire("dossier.json", registre::encoder(r));
    const auto lu = registre::lire(poste.appli);
    // Every final slash goes, so "/b//" becomes "/b", but the root keeps its only one and a final
    // backslash stays part of the name.
    const registre::Projets attendus = {
        {"/a", "p1"}, {"/b", "p2"}, {"/", "p3"}, {"/c\\", "p4"}, {"/d", "p5"}};
    EXPECT_EQ(lu->projets, attendus);
    // File keys are left as they are.
    EXPECT_EQ(lu->fichiers.count("/a/f/"), 1U);
}

TEST(RegistreLecture, SansDossierDeDonnees) {
    app::Appli appli(std::nullopt);
    const auto lu = registre::lire(appli);
    EXPECT_EQ(*lu, Registre{});
    EXPECT_EQ(registre::lire(appli).get(), lu.get());
    // A change is dropped silently.
    EXPECT_FALSE(registre::modifier(appli, [](Registre& r) {
        r.projets["/x"] = "p";
        return true;
    }));
    // The callback reports a change with true, yet modifier returns false and the next snapshot is
    // still empty.
    EXPECT_TRUE(registre::lire(appli)->projets.empty());
    EXPECT_EQ(registre::ECRIVAIN(appli), nullptr);
}

TEST(RegistreLecture, ChangementsPerdusAvecUnFichierRemplaceSontNotes) {
    registre::essai::Reglages r;
    r.refuser_fil = true; // keeps the change in memory only
    Poste poste(r);
    poste.dossier.ecrire("dossier.json", registre_valide("/a", "p1"));
    registre::lier_dossier(poste.appli, "/m", "p9");
    // Shows that the unwritten change is visible in memory first; otherwise its absence after the
    // reload would prove nothing.
    ASSERT_EQ(registre::lire(poste.appli)->projets.count("/m"), 1U);

    poste.dossier.ecrire("dossier.json", registre_valide("/autre", "p2"));
    fs::last_write_time(poste.fichier(),
                        fs::last_write_time(poste.fichier()) + std::chrono::seconds(5));
    // The replaced file wins outright: the pending "/m" is not merged into what was read.
    const auto lu = registre::lire(poste.appli);
    EXPECT_EQ(lu->projets.count("/m"), 0U);
    EXPECT_EQ(lu->projets.at("/autre"), "p2");
    EXPECT_EQ(poste.lignes("registre : dossier.json a changé sur le disque, les changements pas "
                           "encore écrits sont perdus"),
              1);

    // Nothing was pending the second time.
    fs::last_write_time(poste.fichier(),
                        fs::last_write_time(poste.fichier()) + std::chrono::seconds(5));
    registre::lire(poste.appli);
    // The file's time moved again, but the first reload had already dropped the pending change, so
    // the count stays at one.
    EXPECT_EQ(poste.lignes("les changements pas encore écrits sont perdus"), 1);
}

} // namespace
} // namespace velk

namespace velk {
namespace {

TEST(RegistreLecture, ContientCheminRegardeLesProjetsAvantLesFichiersParComposants) {
    registre::Registre r;
    r.fichiers["/Studio/Chanson/a.wav"] = {};
    r.fichiers["/Studio2/b.wav"] = {};
    // The answer is the entry found at or below the folder, not the folder asked for.
    EXPECT_EQ(registre::contient_chemin(r, "/Studio"), "/Studio/Chanson/a.wav");
    r.projets["/Studio/Chanson"] = "p1";
    // The project folder is found before any file.
    EXPECT_EQ(registre::contient_chemin(r, "/Studio"), "/Studio/Chanson");
    // The folder itself counts as contained, and the final slash of the question makes no
    // difference.
    EXPECT_EQ(registre::contient_chemin(r, "/Studio/Chanson/"), "/Studio/Chanson");
    // "/Studio" does not hold "/Studio2", nor a folder its own parent.
    r.projets.erase("/Studio/Chanson");
    // Only "/Studio2/b.wav" is left, which begins with the text "/Studio" but has another first
    // component, so a plain prefix comparison would wrongly find it.
    r.fichiers.erase("/Studio/Chanson/a.wav");
    EXPECT_EQ(registre::contient_chemin(r, "/Studio"), std::nullopt);
    EXPECT_EQ(registre::contient_chemin(r, "/Studio2/b.wav/c"), std::nullopt);
    EXPECT_EQ(registre::contient_chemin(registre::Registre{}, "/"), std::nullopt);
}

} // namespace
} // namespace velk
