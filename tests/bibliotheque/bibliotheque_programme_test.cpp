/*
 * Starts the real program twice on one temporary root and judges it from outside, by its log, its
 * exit code and the GTK bookmarks file. Both starts share that root, so the second finds what the
 * first left behind. Each start is polled until its expected log line shows up, then stopped with
 * SIGTERM and must end with status 0.
 */
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/programme.hpp"
#include "soutien/textes_essai.hpp"
#include "velk/reglages_construction.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace velk::bibliotheque {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using soutien::DossierTemporaire;
using soutien::occurrences;
using soutien::Programme;

// The real program pins its library folder at its first start, and only then.
TEST(ProgrammeBibliotheque, LaPremiereMiseEnRouteEpingleLaBibliotheque) {
    DossierTemporaire racine;
    const auto journal = racine / "donnees" / construction::IDENTIFIANT / "journal.txt";
    const auto signets = racine / "configuration/gtk-3.0/bookmarks";
    const std::string ligne =
        "bibliothèque : « " + (racine / "maison/VELK").string() + " » épinglé dans l'Accès rapide";
    // The first start waits for the pin, the second for its own start line.
    const struct {
        const char* nom;
        std::string attendu;
        // Counts run over the whole log, which both starts append to: the second start is
        // recognised by the second "démarre", not by the first one.
        std::size_t fois;
    } departs[] = {{"premiere", ligne, 1}, {"seconde", "démarre", 2}};
    for (const auto& depart : departs) {
        Programme programme(racine.chemin(), {"--sans-fenetre"}, depart.nom);
        ASSERT_TRUE(programme.lance());
        ASSERT_TRUE(soutien::attendre_que(
            [&] {
                // An early exit also ends the wait, so a crash is reported at once with the
                // program's output rather than after 60 s.
                return occurrences(DossierTemporaire::lire(journal), depart.attendu) ==
                           depart.fois ||
                       programme.fini();
            },
            60s))
            << programme.sortie();
        ASSERT_FALSE(programme.fini()) << programme.sortie();
        programme.signaler(SIGTERM);
        EXPECT_EQ(programme.attendre(60s), 0) << programme.sortie();
    }
    // Read after both runs, so a second pin would make this 2.
    EXPECT_EQ(occurrences(DossierTemporaire::lire(journal), "Accès rapide"), 1U);
    EXPECT_EQ(DossierTemporaire::lire(signets),
              "file://" + (racine / "maison/VELK").string() + "\n");
    EXPECT_TRUE(fs::is_directory(racine / "maison/VELK"));
}

} // namespace
} // namespace velk::bibliotheque
