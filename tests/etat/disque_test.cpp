/*
 * Tests that state files survive concurrent writers, killed processes, refused access and a full
 * disk. A write goes first to a neighbour named after the target plus ".ecriture", then takes its
 * place by a rename, so a reader sees the old or the new content. garder_illisible sets aside a
 * copy of a damaged file, and ecrire_suivi adds one journal line per file for a series of
 * failures. The Illisible fixture gives tests a journal to inspect, and DisquePlein mounts a small
 * file system. Refusals are set up by scoped objects and end with their block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "etat/disque.hpp"
#include "noyau/appli.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/ecriture_refusee.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// Contents of distinct sizes and patterns, so that any mix of two or a cut shows.
std::string motif(char graine, std::size_t taille) {
    std::string s(taille, '\0');
    for (std::size_t i = 0; i < taille; ++i) {
        // The seed shifts the whole pattern, so two contents with different seeds differ at every
        // shared index: at i = 24, 'A' gives 'B' and 'B' gives 'C'. The pattern repeats after 23
        // bytes.
        s[i] = static_cast<char>(graine + static_cast<char>(i % 23));
    }
    return s;
}

TEST(Disque, EcritureAtomiqueRemplaceLaCible) {
    DossierTemporaire tmp;
    // The new content is shorter than the old one, so writing over it in place would leave a tail
    // behind.
    const auto cible = tmp.ecrire("veilles.json", "ancien contenu, plus long que le nouveau");
    ASSERT_TRUE(disque::ecrire_atomique(cible, "{}"));
    EXPECT_EQ(DossierTemporaire::lire(cible), "{}");
    EXPECT_FALSE(fs::exists(tmp / "veilles.json.ecriture"));
}

TEST(Disque, TemporaireTronqueEtLaisseLaCible) {
    DossierTemporaire tmp;
    const auto cible = tmp.ecrire("dossier.json", "cible");
    tmp.ecrire("dossier.json.ecriture", "reste d'une écriture interrompue, bien plus long");
    // This is the first half alone: the temporary file is complete but not renamed, so the target
    // still holds its old content.
    const auto temporaire = disque::ecrire_temporaire(cible, "neuf");
    ASSERT_TRUE(temporaire);
    EXPECT_EQ(*temporaire, tmp / "dossier.json.ecriture");
    EXPECT_EQ(DossierTemporaire::lire(*temporaire), "neuf");
    EXPECT_EQ(DossierTemporaire::lire(cible), "cible");
}

TEST(Disque, EchecsRendusTelsQuels) {
    DossierTemporaire tmp;
    const auto absent = disque::ecrire_atomique(tmp / "absent/envois.json", "[]");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);

    // A rename that fails leaves the target as it was and no temporary file.
    fs::create_directories(tmp / "envois.json/occupe");
    // The target name is held by a folder that is not empty, and a file cannot be renamed over it.
    const auto refuse = disque::ecrire_atomique(tmp / "envois.json", "[]");
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.error().category(), std::system_category());
    EXPECT_FALSE(fs::exists(tmp / "envois.json.ecriture"));
    EXPECT_TRUE(fs::is_directory(tmp / "envois.json/occupe"));

    // A parent that is a file: nothing created anywhere.
    tmp.ecrire("fichier", "x");
    const auto sous_fichier = disque::ecrire_atomique(tmp / "fichier/envois.json", "[]");
    ASSERT_FALSE(sous_fichier);
    EXPECT_EQ(sous_fichier.error(), std::errc::not_a_directory);
    EXPECT_EQ(DossierTemporaire::lire(tmp / "fichier"), "x");
}

TEST(Disque, EcrivainsSimultanesNeMelangentRien) {
    DossierTemporaire tmp;
    const auto cible = tmp / "envois.json";
    std::vector<std::string> contenus;
    for (int i = 0; i < 6; ++i) {
        // Sizes run from 20'000 to 59'595 bytes, and each content has its own seed, so a cut or
        // spliced file equals none of the six.
        contenus.push_back(motif(static_cast<char>('A' + i), 20'000 + 7'919 * i));
    }
    // The target must exist before the reader starts, or a first read of nothing would count as a
    // bad one.
    ASSERT_TRUE(disque::ecrire_atomique(cible, contenus[0]));

    std::atomic<bool> fini{false};
    std::atomic<int> mauvais{0};
    std::thread lecteur([&] {
        while (!fini) {
            const auto lu = DossierTemporaire::lire(cible);
            if (std::find(contenus.begin(), contenus.end(), lu) == contenus.end()) {
                ++mauvais;
            }
        }
    });
    std::vector<std::thread> ecrivains;
    std::atomic<int> echecs{0};
    for (const auto& contenu : contenus) {
        ecrivains.emplace_back([&] {
            for (int n = 0; n < 15; ++n) {
                if (!disque::ecrire_atomique(cible, contenu)) {
                    ++echecs;
                }
            }
        });
    }
    for (auto& e : ecrivains) {
        e.join();
    }
    // Set only after the writers are joined, so the reader covers the whole run.
    fini = true;
    lecteur.join();
    EXPECT_EQ(echecs, 0);
    EXPECT_EQ(mauvais, 0);
}

// A writer killed at any moment leaves the old or the new content, never a mix or nothing.
TEST(Disque, EcritureAtomiqueSurvitAUnArretBrutal) {
    DossierTemporaire tmp;
    const auto cible = tmp / "dossier.json";
    const std::string premier = motif('a', 96'000);
    const std::string second = motif('K', 50'001);
    ASSERT_TRUE(disque::ecrire_atomique(cible, premier));

    // Kills are spread over one write's length, measured here, since the disk's speed varies.
    const auto debut = std::chrono::steady_clock::now();
    ASSERT_TRUE(disque::ecrire_atomique(cible, premier));
    // The bounds keep the window usable when the measured write was extremely fast or slow:
    // between 1 and 50 milliseconds.
    const auto duree =
        std::clamp<long>(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - debut)
                                               .count()),
                         1'000, 50'000);

    std::mt19937 alea(12345);
    std::uniform_int_distribution<long> attente_us(0, duree);
    std::uniform_int_distribution<int> ecritures(1, 3);
    int vus_second = 0;
    for (int essai = 0; essai < 30; ++essai) {
        int avance[2];
        ASSERT_EQ(pipe(avance), 0);
        const pid_t enfant = fork();
        ASSERT_GE(enfant, 0);
        // The child loops until it is killed, so it never returns into the test framework. It
        // sends one byte through the pipe after each write.
        if (enfant == 0) {
            close(avance[0]);
            // Even turns write second, odd ones premier: after one write second is in place, after
            // two premier, after three second again.
            for (unsigned n = 0;; ++n) {
                (void)disque::ecrire_atomique(cible, n % 2 == 0 ? second : premier);
                (void)!write(avance[1], "!", 1);
            }
        }
        // With the parent's write end closed, a child that dies early makes read return 0 instead
        // of blocking, and the assertion stops the test.
        close(avance[1]);
        // A few whole writes first, then a kill somewhere in the next one.
        for (int n = ecritures(alea); n > 0; --n) {
            pollfd attente{avance[0], POLLIN, 0};
            char octet = 0;
            // Waits up to ten seconds for the child's byte, so a stuck child fails the test rather
            // than hanging it.
            ASSERT_EQ(poll(&attente, 1, 10'000), 1);
            ASSERT_EQ(read(avance[0], &octet, 1), 1);
        }
        usleep(static_cast<useconds_t>(attente_us(alea)));
        kill(enfant, SIGKILL);
        close(avance[0]);
        int statut = 0;
        ASSERT_EQ(waitpid(enfant, &statut, 0), enfant);
        ASSERT_TRUE(WIFSIGNALED(statut));

        const auto lu = DossierTemporaire::lire(cible);
        ASSERT_TRUE(lu == premier || lu == second)
            << "essai " << essai << " : " << lu.size() << " octets";
        vus_second += lu == second ? 1 : 0;
    }
    // Both contents must have been seen in place, or the kills never landed mid-loop.
    EXPECT_GT(vus_second, 0);
}

// Fixture whose application keeps its data in a temporary folder, where journal.txt also lands.
// tmp is declared before appli, which needs its path, so it is constructed first and destroyed
// last.
class Illisible : public ::testing::Test {
protected:
    DossierTemporaire tmp;
    app::Appli appli{tmp.chemin()};

    std::string journal() const { return DossierTemporaire::lire(tmp / "journal.txt"); }
};

TEST_F(Illisible, CopieGardeeLeFichierResteEnPlace) {
    const auto cible = tmp.ecrire("envois.json", "[{\"id\": tronqué");
    EXPECT_TRUE(disque::garder_illisible(appli, cible));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "envois.json.illisible"), "[{\"id\": tronqué");
    EXPECT_EQ(DossierTemporaire::lire(cible), "[{\"id\": tronqué");
    EXPECT_NE(
        journal().find(
            "disque : « envois.json » illisible, copie gardée sous « envois.json.illisible »"),
        std::string::npos);

    // The same damage seen again at the next start keeps nothing more.
    EXPECT_TRUE(disque::garder_illisible(appli, cible));
    // garder_illisible recognises the content already kept, so the second call succeeds without
    // taking the name ".2".
    EXPECT_FALSE(fs::exists(tmp / "envois.json.illisible.2"));
}

TEST_F(Illisible, UneCopiePlusAncienneNEstJamaisEcrasee) {
    const auto cible = tmp.ecrire("alertes.json", "premier dégât");
    ASSERT_TRUE(disque::garder_illisible(appli, cible));
    tmp.ecrire("alertes.json", "second dégât");
    ASSERT_TRUE(disque::garder_illisible(appli, cible));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "alertes.json.illisible"), "premier dégât");
    EXPECT_EQ(DossierTemporaire::lire(tmp / "alertes.json.illisible.2"), "second dégât");

    // Once every name is taken, only the last one gives way to the newest damage.
    for (int n = 3; n <= 21; ++n) {
        // Twenty names exist: the bare ".illisible", then ".2" to ".20". Damage 3 to 20 fills the
        // free ones in turn, and damage 21 replaces damage 20 under ".20".
        tmp.ecrire("alertes.json", "dégât " + std::to_string(n));
        ASSERT_TRUE(disque::garder_illisible(appli, cible));
    }
    EXPECT_EQ(DossierTemporaire::lire(tmp / "alertes.json.illisible"), "premier dégât");
    EXPECT_EQ(DossierTemporaire::lire(tmp / "alertes.json.illisible.19"), "dégât 19");
    EXPECT_EQ(DossierTemporaire::lire(tmp / "alertes.json.illisible.20"), "dégât 21");
    EXPECT_FALSE(fs::exists(tmp / "alertes.json.illisible.21"));
}

TEST_F(Illisible, RienAGarder) {
    tmp.ecrire("vide.json", "");
    tmp.ecrire("blanc.json", " \n\t");
    for (const char* nom : {"absent.json", "vide.json", "blanc.json"}) {
        // Nothing worth keeping counts as success: no file, no bytes or only white space gives
        // true, with no copy and no journal line.
        EXPECT_TRUE(disque::garder_illisible(appli, tmp / nom)) << nom;
        EXPECT_FALSE(fs::exists(tmp / (std::string(nom) + ".illisible"))) << nom;
    }
    EXPECT_EQ(journal(), "");
}

TEST_F(Illisible, SeulUnFichierAbsentEstAbsent) {
    using Issue = disque::Lecture::Issue;
    tmp.ecrire("lu.json", "[1]");
    fs::create_directories(tmp / "dossier.json");
    tmp.ecrire("refuse.json", "[2]");
    // In force until the end of the test, so the garder_illisible call below also meets the
    // refusal.
    soutien::LectureRefusee refus({tmp / "refuse.json"});
    const std::vector<std::pair<const char*, Issue>> cas = {
        {"absent.json", Issue::absent},
        {"lu.json", Issue::lu},
        {"dossier.json", Issue::illisible}, // a folder in its place
        {"refuse.json", Issue::illisible},  // access refused
    };
    for (const auto& [nom, issue] : cas) {
        const auto lecture = disque::lire_fichier(tmp / nom);
        EXPECT_EQ(lecture.issue, issue) << nom;
        // erreur is set exactly when the issue is illisible; an absent file carries no error.
        EXPECT_EQ(static_cast<bool>(lecture.erreur), issue == Issue::illisible) << nom;
    }
    EXPECT_EQ(disque::lire_fichier(tmp / "lu.json").octets, "[1]");

    // What cannot be read cannot be kept aside: the owner must then leave it alone.
    EXPECT_FALSE(disque::garder_illisible(appli, tmp / "refuse.json"));
    EXPECT_NE(journal().find("disque : « refuse.json » illisible, impossible d'en garder une "
                             "copie : Permission denied"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(tmp / "refuse.json.illisible"));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "refuse.json"), "[2]");
}

TEST_F(Illisible, CopieImpossibleLeDit) {
    // The file is there but cannot be read: a folder in its place.
    fs::create_directories(tmp / "imports.json");
    EXPECT_FALSE(disque::garder_illisible(appli, tmp / "imports.json"));
    EXPECT_NE(journal().find("disque : « imports.json » illisible, impossible d'en garder une "
                             "copie : "),
              std::string::npos);
}

// A state file that cannot be written: one journal line, then silence until a write succeeds,
// and never a temporary file left behind.
TEST_F(Illisible, UneEcritureImpossibleSeDitUneFoisJusquAuRetour) {
    const auto cible = tmp / "veilles.json";
    // The line is built from the target's full path, so compter counts the failures of
    // veilles.json only, not those of autre.json.
    const auto ligne = [&] {
        return "veille : écriture de « " + cible.string() + " » impossible : " +
               std::make_error_code(std::errc::read_only_file_system).message();
    };
    const auto compter = [&] {
        const std::string texte = journal();
        std::size_t n = 0;
        for (auto p = texte.find(ligne()); p != std::string::npos; p = texte.find(ligne(), p + 1)) {
            ++n;
        }
        return n;
    };
    {
        soutien::EcritureRefusee refus(tmp.chemin());
        EXPECT_FALSE(disque::ecrire_suivi(appli, "veille", cible, "[1]"));
        EXPECT_FALSE(disque::ecrire_suivi(appli, "veille", cible, "[2]"));
        // The line is said for each file on its own.
        EXPECT_FALSE(disque::ecrire_suivi(appli, "veille", tmp / "autre.json", "[]"));
        EXPECT_FALSE(fs::exists(cible));
        EXPECT_FALSE(fs::exists(tmp / "veilles.json.ecriture"));
    }
    EXPECT_EQ(compter(), 1U);
    EXPECT_NE(journal().find("« " + (tmp / "autre.json").string() + " » impossible"),
              std::string::npos);

    // The success clears the remembered failure without adding a line, which is why the count
    // stays at 1 here and goes to 2 after the next refusal.
    EXPECT_TRUE(disque::ecrire_suivi(appli, "veille", cible, "[3]"));
    EXPECT_EQ(DossierTemporaire::lire(cible), "[3]");
    EXPECT_EQ(compter(), 1U);
    {
        // Once written again, a new failure is news again.
        soutien::EcritureRefusee refus(tmp.chemin());
        EXPECT_FALSE(disque::ecrire_suivi(appli, "veille", cible, "[4]"));
    }
    EXPECT_EQ(compter(), 2U);
    EXPECT_EQ(DossierTemporaire::lire(cible), "[3]");

    // Appends are refused alike.
    {
        soutien::EcritureRefusee refus(tmp.chemin());
        EXPECT_FALSE(disque::ajouter(tmp / "lignes.jsonl", "{}\n"));
    }
    ASSERT_TRUE(disque::ajouter(tmp / "lignes.jsonl", "{}\n"));
    ASSERT_TRUE(disque::ajouter(tmp / "lignes.jsonl", "[]\n"));
    EXPECT_EQ(DossierTemporaire::lire(tmp / "lignes.jsonl"), "{}\n[]\n");
}

// A full disk, for real where this machine lets a test mount a small file system.
class DisquePlein : public ::testing::Test {
protected:
    // Mounting needs privileges that a test run may not have, so a failed mount skips the test
    // instead of failing it.
    void SetUp() override {
        point = tmp / "petit";
        fs::create_directory(point);
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
            GTEST_SKIP() << "no small file system to fill here: " << std::strerror(errno);
        }
        // Set only after the mount succeeded: TearDown runs after a skip too and must not unmount
        // then.
        monte = true;
    }
    void TearDown() override {
        // Runs before tmp is destroyed, so the mount is gone from the folder by then. MNT_DETACH
        // detaches even if something is still open in it.
        if (monte) {
            ::umount2(point.c_str(), MNT_DETACH);
        }
    }
    DossierTemporaire tmp;
    fs::path point;
    bool monte = false;
};

TEST_F(DisquePlein, NiTemporaireNiCibleAbimee) {
    const auto cible = point / "envois.json";
    ASSERT_TRUE(disque::ecrire_atomique(cible, "[]"));
    // 256 KiB cannot fit in the 64 KiB mounted, so the write runs out of room and the target keeps
    // "[]".
    const auto plein = disque::ecrire_atomique(cible, std::string(256 * 1024, 'x'));
    ASSERT_FALSE(plein);
    EXPECT_EQ(plein.error(), std::errc::no_space_on_device);
    EXPECT_EQ(DossierTemporaire::lire(cible), "[]");
    EXPECT_FALSE(fs::exists(point / "envois.json.ecriture"));
    // The room the failed write took is free again: a small write goes through.
    EXPECT_TRUE(disque::ecrire_atomique(cible, std::string(16 * 1024, 'y')));
    // 16 KiB fits only if the failed write's temporary file no longer takes up the 64 KiB.
    EXPECT_EQ(fs::file_size(cible), 16U * 1024U);
}

} // namespace
} // namespace velk
