/*
 * Checks that a second launch hands its arguments and working folder to the copy already running.
 * InstanceUnique::prendre either makes the caller the first copy or passes its Lancement on and
 * reports Transmise; the first copy then receives launches through the callback given to ecouter.
 * Recus collects them from the listener thread, and a test waits on it before looking at the
 * content. The remaining tests cover what surrounds this: a leftover socket, release, and who may
 * own the folder.
 */
#include "plateforme/instance_unique.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "soutien/dossier_temporaire.hpp"

namespace velk::plateforme {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Launches handed over to the first copy, as its listener thread delivers them.
struct Recus {
    // Guards lancements, which is filled on the listener thread and waited for on the test's
    // thread.
    std::mutex m;
    std::condition_variable signal;
    std::vector<Lancement> lancements;

    std::function<void(Lancement)> rappel() {
        return [this](Lancement l) {
            {
                std::lock_guard v(m);
                lancements.push_back(std::move(l));
            }
            // Signalled after the lock is released, so the woken waiter can take the mutex at
            // once.
            signal.notify_all();
        };
    }
    // The condition is checked before sleeping, so launches that arrived earlier are counted and
    // no signal is missed. Returns false if fewer than n have come after ten seconds, which turns
    // a lost launch into a failure rather than a hang.
    bool attendre(std::size_t n) {
        std::unique_lock v(m);
        return signal.wait_for(v, std::chrono::seconds(10), [&] { return lancements.size() >= n; });
    }
};

ReglagesInstance reglages(const fs::path& dossier) {
    ReglagesInstance r;
    r.identifiant = "fr.velk.essai";
    r.dossier = dossier;
    r.attente = milliseconds(2000);
    return r;
}

// Gives the first copy, or null after recording why: an error, or a launch handed to another copy.
// ADD_FAILURE is used because the fatal ASSERT macros need a function returning void; callers must
// therefore test the pointer.
std::unique_ptr<InstanceUnique> premiere(const ReglagesInstance& r) {
    auto issue = InstanceUnique::prendre(r, Lancement{{"velk-bureau"}, "/"});
    if (!issue) {
        ADD_FAILURE() << issue.error();
        return nullptr;
    }
    if (!std::holds_alternative<std::unique_ptr<InstanceUnique>>(*issue)) {
        ADD_FAILURE() << "expected to be the first copy";
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<InstanceUnique>>(*issue));
}

// An error and becoming the first copy both give false, so true means precisely that another copy
// took the launch.
bool transmise(const ReglagesInstance& r, const Lancement& l) {
    auto issue = InstanceUnique::prendre(r, l);
    return issue && std::holds_alternative<InstanceUnique::Transmise>(*issue);
}

TEST(InstanceUnique, UneSecondeCopieTransmetSesArgumentsEtSonDossier) {
    soutien::DossierTemporaire tmp;
    const auto r = reglages(tmp / "instance");
    auto copie = premiere(r);
    ASSERT_TRUE(copie);
    Recus recus;
    copie->ecouter(recus.rappel());

    // Bytes that are not UTF-8 and empty arguments cross unchanged.
    const Lancement deuxieme{
        {"/usr/bin/velk-bureau", "velk-bureau://auth/callback?code=x y", "", "\xff\xfe"},
        "/home/quelqu'un/ailleurs"};
    // The call must succeed before the content is checked, since it reports only that the launch
    // was taken.
    EXPECT_TRUE(transmise(r, deuxieme));
    ASSERT_TRUE(recus.attendre(1));
    EXPECT_EQ(recus.lancements[0], deuxieme);
}

TEST(InstanceUnique, UnLancementArriveAvantLEcouteEstGarde) {
    soutien::DossierTemporaire tmp;
    const auto r = reglages(tmp / "instance");
    auto copie = premiere(r);
    ASSERT_TRUE(copie);
    const Lancement l1{{"velk-bureau", "a"}, "/"};
    const Lancement l2{{"velk-bureau", "b"}, "/tmp"};
    ASSERT_TRUE(transmise(r, l1));
    // Both hand-overs succeed while no callback is set, so a second copy does not have to wait for
    // the first to start listening. The launches are later delivered in the order they came.
    ASSERT_TRUE(transmise(r, l2));
    Recus recus;
    copie->ecouter(recus.rappel());
    ASSERT_TRUE(recus.attendre(2));
    EXPECT_EQ(recus.lancements[0], l1);
    EXPECT_EQ(recus.lancements[1], l2);
}

TEST(InstanceUnique, UnProcessusLanceEnSecondSortAvecLeCodeZero) {
    soutien::DossierTemporaire tmp;
    const auto r = reglages(tmp / "instance");
    auto copie = premiere(r);
    ASSERT_TRUE(copie);
    Recus recus;
    copie->ecouter(recus.rappel());

    const pid_t enfant = fork();
    ASSERT_GE(enfant, 0);
    if (enfant == 0) {
        const bool ok = transmise(r, Lancement{{"velk-bureau", "velk-bureau://lien"}, "/srv"});
        // The child must stop here, otherwise it would carry on through the rest of the test as a
        // second runner. The exit code is the only result it can pass back.
        _exit(ok ? 0 : 1);
    }
    int statut = -1;
    ASSERT_EQ(waitpid(enfant, &statut, 0), enfant);
    // Rules out death by a signal, for which the exit code below would have no meaning.
    ASSERT_TRUE(WIFEXITED(statut));
    EXPECT_EQ(WEXITSTATUS(statut), 0);
    ASSERT_TRUE(recus.attendre(1));
    EXPECT_EQ(recus.lancements[0].arguments,
              (std::vector<std::string>{"velk-bureau", "velk-bureau://lien"}));
    EXPECT_EQ(recus.lancements[0].dossier, fs::path("/srv"));
}

TEST(InstanceUnique, UnSocketLaisseParUneCopieDisparueEstRepris) {
    soutien::DossierTemporaire tmp;
    const auto dossier = tmp / "instance";
    ASSERT_EQ(mkdir(dossier.c_str(), 0700), 0);
    // A copy that died left its socket file behind; nobody listens on it and the lock is free.
    const auto chemin = dossier / "instance.sock";
    sockaddr_un adresse{};
    adresse.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(adresse.sun_path, chemin.c_str(), sizeof adresse.sun_path - 1);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file and closing the socket does not remove it, which is just the
    // state a dead copy leaves.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse), 0);
    close(s);
    ASSERT_TRUE(fs::exists(chemin));

    const auto r = reglages(dossier);
    auto copie = premiere(r);
    ASSERT_TRUE(copie);
    Recus recus;
    copie->ecouter(recus.rappel());
    EXPECT_TRUE(transmise(r, Lancement{{"velk-bureau", "x"}, "/"}));
    EXPECT_TRUE(recus.attendre(1));
}

TEST(InstanceUnique, ApresLiberationUnNouveauLancementEstLaPremiereCopie) {
    soutien::DossierTemporaire tmp;
    const auto r = reglages(tmp / "instance");
    auto copie = premiere(r);
    ASSERT_TRUE(copie);
    copie->liberer();
    // The socket file goes at the release, while the object itself still exists.
    EXPECT_FALSE(fs::exists(tmp / "instance" / "instance.sock"));
    auto relancee = premiere(r);
    ASSERT_TRUE(relancee);
    Recus recus;
    relancee->ecouter(recus.rappel());
    EXPECT_TRUE(transmise(r, Lancement{{"velk-bureau"}, "/"}));
    EXPECT_TRUE(recus.attendre(1));
}

TEST(InstanceUnique, RefuseUnDossierQuiNEstPasAuSeulUtilisateur) {
    soutien::DossierTemporaire tmp;
    // Owned by someone else, or a link that could point anywhere.
    const auto etranger = tmp / "etranger";
    fs::create_directory(etranger);
    // Giving a folder away needs root or the matching capability; without it the assertion ends
    // the test here.
    ASSERT_EQ(chown(etranger.c_str(), 65534, 65534), 0);
    fs::create_directory(tmp / "vrai");
    fs::create_directory_symlink(tmp / "vrai", tmp / "lien");

    for (const auto& dossier : {etranger, tmp / "lien"}) {
        auto issue = InstanceUnique::prendre(reglages(dossier), Lancement{{"velk-bureau"}, "/"});
        EXPECT_FALSE(issue) << dossier;
    }
    // A folder of ours left open to others is closed again before use.
    const auto ouvert = tmp / "ouvert";
    fs::create_directory(ouvert);
    // Set separately because the umask would trim the permissions given at creation.
    ASSERT_EQ(chmod(ouvert.c_str(), 0777), 0);
    auto copie = premiere(reglages(ouvert));
    ASSERT_TRUE(copie);
    // The word struct is needed: the function stat hides the type of the same name.
    struct stat s {};
    ASSERT_EQ(stat(ouvert.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u);
}

} // namespace
} // namespace velk::plateforme
