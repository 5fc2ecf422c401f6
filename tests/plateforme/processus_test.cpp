/*
 * Checks running a command to its end, starting a program without waiting for it, and listing
 * processes and the files they hold open. executer_commande returns a SortieCommande as soon as
 * the program could be started, whatever its exit code; the error side is kept for a failed
 * launch. Most tests use small shell scripts whose output or timing reveals how the call behaves.
 * The last one swaps the real functions for replacements during a scope.
 */
#include "plateforme/processus.hpp"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plateforme/remplacements.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/fichier_tenu.hpp"

namespace velk::plateforme {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Commande sh(std::string script, std::chrono::milliseconds limite = 10s) {
    Commande c;
    c.programme = "/bin/sh";
    c.arguments = {"-c", std::move(script)};
    c.limite = limite;
    return c;
}

TEST(ExecuterCommande, CaptureLesDeuxSortiesEtLeCode) {
    // A non-zero exit is still a result, not an error. The two streams must arrive apart, and
    // without any trimming of the line break.
    auto r = executer_commande(sh("printf 'ligne\\n'; printf 'ennui' >&2; exit 3"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->code, 3);
    EXPECT_FALSE(r->delai_depasse);
    EXPECT_EQ(r->sortie, "ligne\n");
    EXPECT_EQ(r->erreurs, "ennui");
}

TEST(ExecuterCommande, LesArgumentsPassentSansInterpretation) {
    Commande c = sh("for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    // After -c and the script, the shell takes the first extra argument as $0, so "sh" is not
    // printed and "$@" starts at "a b". The empty argument must survive as [].
    c.arguments.insert(c.arguments.end(), {"sh", "a b", "c'd", "$HOME", "*", ""});
    auto r = executer_commande(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sortie, "[a b][c'd][$HOME][*][]");
}

TEST(ExecuterCommande, TueLaCommandeALaLimiteEtGardeCeQuiEtaitEcrit) {
    const auto debut = std::chrono::steady_clock::now();
    // The sleeper is a child of the shell: the whole group goes at the limit.
    auto r = executer_commande(sh("echo debut; sleep 30 & wait", 300ms));
    const auto duree = std::chrono::steady_clock::now() - debut;
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->delai_depasse);
    // A command killed by a signal has no exit code; the signal is given in its place, 9 being
    // SIGKILL.
    EXPECT_FALSE(r->code);
    EXPECT_EQ(r->signal, 9);
    EXPECT_EQ(r->sortie, "debut\n");
    EXPECT_LT(duree, 5s);
}

TEST(ExecuterCommande, NAttendPasUnDescendantQuiGardeLaSortie) {
    const auto debut = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe and keeps it open for 3 seconds. Reading until
    // the end of the pipe would take that long, so finishing in under 2 seconds shows that the end
    // of the shell itself is what counts.
    auto r = executer_commande(sh("sleep 3 & echo fini", 20s));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->sortie, "fini\n");
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 2s);
}

TEST(ExecuterCommande, DossierCheminDeRechercheTailleEtEchecDeLancement) {
    soutien::DossierTemporaire tmp;
    Commande pwd;
    pwd.programme = "pwd"; // looked up in PATH
    pwd.dossier = tmp.chemin();
    auto r = executer_commande(pwd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sortie, tmp.chemin().string() + "\n");

    Commande longue = sh("head -c 100000 /dev/zero");
    // The output is cut at 1000 bytes but must still be drained. The 100000 bytes are more than a
    // default Linux pipe holds, so if reading stopped at the limit, head would block or die on a
    // closed pipe instead of ending with 0.
    longue.taille_max = 1000;
    auto l = executer_commande(longue);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->sortie.size(), 1000u);
    EXPECT_EQ(l->code, 0);

    Commande absente;
    // A program that is missing on the test machine: the launch itself fails, so there is an error
    // and no exit code.
    absente.programme = "/usr/bin/codesign";
    auto a = executer_commande(absente);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), std::errc::no_such_file_or_directory);
}

TEST(LancerProgramme, LeProgrammeTourneSansQuOnLAttende) {
    soutien::DossierTemporaire tmp;
    const auto marque = tmp / "lance";
    // "a b" becomes $0 and the path $1, so the script writes its first argument into the file. The
    // short sleep makes the file appear after the call has had time to return.
    auto pid = lancer_programme("/bin/sh",
                                {"-c", "sleep 0.2; echo \"$0\" > \"$1\"", "a b", marque.string()});
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_GT(*pid, 0);
    // Nobody waits for the program, so the test polls for its effect and gives up after ten
    // seconds.
    const auto limite = std::chrono::steady_clock::now() + 10s;
    while (soutien::DossierTemporaire::lire(marque) != "a b\n" &&
           std::chrono::steady_clock::now() < limite) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(soutien::DossierTemporaire::lire(marque), "a b\n");
    // Although the program is not waited for, a failed start is still reported to the caller.
    auto absent = lancer_programme("/nulle/part/live", {});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
}

TEST(LancerProgramme, LeProgrammeNeGardeAucunDesDescripteursDeCeluiCi) {
    soutien::DossierTemporaire tmp;
    const auto fichier = fs::weakly_canonical(tmp.ecrire("Projet/x.wav", "x"));
    const int fd = ::open(fichier.c_str(), O_RDONLY); // inheritable on purpose
    ASSERT_GE(fd, 0);
    // Runs long enough to be alive during the listing. This process then closes its own
    // descriptor, so only an inherited one could still hold the file open.
    auto pid = lancer_programme("/bin/sleep", {"30"});
    ::close(fd);
    ASSERT_TRUE(pid) << pid.error().message();
    const auto ouverts = fichiers_ouverts_ailleurs();
    ::kill(*pid, SIGKILL);
    EXPECT_EQ(std::ranges::find(ouverts, fichier), ouverts.end());
}

TEST(Processus, LaListeContientCeProcessusEtSonExecutable) {
    const auto liste = lister_processus();
    auto moi = std::find_if(liste.begin(), liste.end(),
                            [](const Processus& p) { return p.pid == getpid(); });
    ASSERT_NE(moi, liste.end());
    // The kernel's own short name is the reference, so the listed name is compared with that and
    // not with the first argument.
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    EXPECT_EQ(moi->nom, comm);
    ASSERT_FALSE(moi->arguments.empty());
    auto exe = chemin_executable();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(std::filesystem::exists(*exe));
}

TEST(Processus, LesFichiersOuvertsParUnAutreProcessusSeulement) {
    soutien::DossierTemporaire tmp;
    tmp.ecrire("Projet/Set.als", "set");
    tmp.ecrire("Projet/Mien.wav", "x");
    // Links are resolved beforehand because the listing gives the real paths of open files, and a
    // temporary folder may be reached through a link.
    const auto tenu = fs::weakly_canonical(tmp / "Projet/Set.als");
    const auto mien = fs::weakly_canonical(tmp / "Projet/Mien.wav");
    auto contient = [](const std::vector<fs::path>& liste, const fs::path& p) {
        return std::ranges::find(liste, p) != liste.end();
    };
    {
        soutien::FichierTenu enfant(tenu);
        // Opened after the child started, which would have inherited it: this process's own
        // descriptor is never seen.
        std::ifstream garde(mien);
        ASSERT_TRUE(garde);
        const auto ouverts = fichiers_ouverts_ailleurs();
        EXPECT_TRUE(contient(ouverts, tenu));
        EXPECT_FALSE(contient(ouverts, mien));
        // Under /proc, descriptors also lead to pipes, sockets and removed files, the latter
        // marked " (deleted)". None of these is a usable path, so none may appear in the list.
        for (const auto& p : ouverts) {
            EXPECT_TRUE(p.is_absolute()) << p;
            EXPECT_FALSE(p.string().starts_with("/proc/")) << p;
            EXPECT_FALSE(p.string().ends_with(" (deleted)")) << p;
        }
        EXPECT_EQ(std::ranges::count(ouverts, tenu), 1);
    }
    // Once the holder is gone the file leaves the list, so the answer is computed anew and not
    // remembered.
    EXPECT_FALSE(contient(fichiers_ouverts_ailleurs(), tenu));
}

TEST(Processus, LesRemplacementsRepondentTantQuIlsSontPoses) {
    {
        Remplacements r;
        r.executer_commande =
            [](const Commande& c) -> std::expected<SortieCommande, std::error_code> {
            SortieCommande s;
            s.code = 0;
            s.sortie = "estimated duration: 183.9 sec (" + c.programme + ")";
            return s;
        };
        r.lister_processus = [] { return std::vector<Processus>{{42, "Live", {"Live"}}}; };
        // The replacements are in force as long as this object lives; the end of the block brings
        // the real functions back.
        PoseRemplacements pose(std::move(r));
        Commande c;
        c.programme = "/usr/bin/afinfo";
        // The path inside the text shows that the command given by the caller reaches the
        // replacement.
        EXPECT_EQ(executer_commande(c)->sortie, "estimated duration: 183.9 sec (/usr/bin/afinfo)");
        EXPECT_EQ(lister_processus().at(0).nom, "Live");
    }
    Commande c;
    c.programme = "/usr/bin/afinfo";
    // The real function answers again and fails, which relies on this program being absent from
    // the test machine.
    EXPECT_FALSE(executer_commande(c));
}

} // namespace
} // namespace velk::plateforme
