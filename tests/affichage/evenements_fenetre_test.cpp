// The main window's event handlers, over the headless shell.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "alertes/maj.hpp"
#include "app/evenements_fenetre.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;
using plateforme::EtapeGlisser;
using plateforme::EvenementFenetre;
using plateforme::GenreEvenementFenetre;

// A granted check records its time at once, so a second request in the same second is refused.
// After a grant at 1000, 1299 is 299 seconds later and refused, while 1300 reaches the full 300
// and is granted.
TEST(Verification, UneFoisParCinqMinutesSaufDateFuture) {
    maj::DerniereVerification d;
    EXPECT_TRUE(main::reserver_verification(d, 1000));
    EXPECT_FALSE(main::reserver_verification(d, 1000));
    EXPECT_FALSE(main::reserver_verification(d, 1299));
    EXPECT_TRUE(main::reserver_verification(d, 1300));
    EXPECT_EQ(d.quand, 1300);
    // A time recorded in the future (the clock was set back) lets the check run.
    d.quand = 5000;
    // 1400 minus 5000 is negative, so a plain "less than 300 seconds ago" test would refuse every
    // check until 5300.
    EXPECT_TRUE(main::reserver_verification(d, 1400));
    EXPECT_EQ(d.quand, 1400);
}

// Drives the handlers through events injected into the headless shell under the window's label.
// The service callbacks only count or store, in atomics or under a mutex, because their effects
// may come from another thread.
struct Evenements : ::testing::Test {
    Evenements()
        : horloge(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))) {
        plateforme::ReglagesFenetre r;
        r.etiquette = "principale";
        EXPECT_TRUE(essai.coquille.creer_fenetre(r));
        services.envois_en_cours = [this] { return en_cours.load(); };
        services.verifier_maj = [this] { ++verifications; };
        services.deposer = [this](std::vector<std::filesystem::path> c) {
            std::lock_guard v(m);
            deposes.push_back(std::move(c));
        };
        EXPECT_TRUE(main::enregistrer_evenements_fenetre(essai.appli, "principale", services));
        // The flag is global to the process, so it is cleared here and in the destructor to keep
        // one test's focus out of the next.
        main::FENETRE_ACTIVE.store(false);
    }
    ~Evenements() override { main::FENETRE_ACTIVE.store(false); }

    void focus(bool f) {
        EvenementFenetre e;
        e.genre = GenreEvenementFenetre::focus;
        e.focus = f;
        essai.coquille.injecter_evenement("principale", e);
    }
    void glisser(EtapeGlisser etape, std::vector<std::filesystem::path> chemins = {}) {
        EvenementFenetre e;
        e.genre = GenreEvenementFenetre::glisser;
        e.glisser = etape;
        e.chemins = std::move(chemins);
        essai.coquille.injecter_evenement("principale", e);
    }

    // Declared before the application, the clock is built first and destroyed last.
    socle::horloge::Manuelle horloge;
    soutien::AppliEssai essai;
    main::ServicesFenetre services;
    std::atomic<bool> en_cours{false};
    std::atomic<int> verifications{0};
    std::mutex m;
    std::vector<std::vector<std::filesystem::path>> deposes;
};

TEST_F(Evenements, LeFocusLanceUneVerificationAuPlusToutesLesCinqMinutes) {
    focus(true);
    EXPECT_TRUE(main::FENETRE_ACTIVE.load());
    ASSERT_TRUE(soutien::attendre_que([&] { return verifications == 1; }));
    focus(false);
    EXPECT_FALSE(main::FENETRE_ACTIVE.load());
    focus(true);
    // The focus just before this comes 0 seconds after the first check and the next one 299, both
    // refused. Refusals must leave the recorded time alone, or the focus at 300 seconds would be
    // refused too.
    horloge.avancer(299s);
    focus(true);
    horloge.avancer(1s);
    focus(true);
    ASSERT_TRUE(soutien::attendre_que([&] { return verifications == 2; }));
    // The wait above ends as soon as the count reaches 2; this pause leaves time for an unwanted
    // third check to show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(verifications, 2);
}

TEST_F(Evenements, UneVerificationPeriodiqueRecenteEmpecheCelleDuFocus) {
    {
        // The last check is set 100 seconds before the clock's starting time, inside the 300
        // second limit. The block releases the lock before the focus event is handled.
        auto& d = maj::DERNIERE_VERIFICATION(essai.appli);
        std::lock_guard v(d.verrou);
        d.quand = 1'700'000'000 - 100;
    }
    focus(true);
    EXPECT_TRUE(main::FENETRE_ACTIVE.load());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(verifications, 0);
}

TEST_F(Evenements, LeGlisserPrevientLaPageEtSeulLeDepotDepose) {
    glisser(EtapeGlisser::entree, {"/tmp/a.wav"});
    glisser(EtapeGlisser::survol);
    glisser(EtapeGlisser::sortie);
    glisser(EtapeGlisser::entree, {"/tmp/a.wav"});
    // A drop also ends the hover, hence the fifth message with false.
    glisser(EtapeGlisser::depot, {"/tmp/a.wav", "/tmp/b.aif"});
    std::vector<std::string> charges;
    for (const auto& e : essai.coquille.evenements()) {
        EXPECT_EQ(e.nom, "velk-bureau-survol");
        charges.push_back(e.charge);
    }
    EXPECT_EQ(charges, (std::vector<std::string>{R"({"dedans":true})", R"({"dedans":true})",
                                                 R"({"dedans":false})", R"({"dedans":true})",
                                                 R"({"dedans":false})"}));
    ASSERT_TRUE(soutien::attendre_que([&] {
        std::lock_guard v(m);
        return !deposes.empty();
    }));
    std::lock_guard v(m);
    // One entry proves that the two entries into the window, which also carried a path, deposited
    // nothing.
    ASSERT_EQ(deposes.size(), 1U);
    EXPECT_EQ(deposes[0], (std::vector<std::filesystem::path>{"/tmp/a.wav", "/tmp/b.aif"}));
}

TEST_F(Evenements, LaFermetureCacheLaFenetreTantQueDesEnvoisAttendent) {
    en_cours = true;
    ASSERT_TRUE(essai.coquille.fermer("principale"));
    auto f = essai.coquille.fenetre("principale");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->visible);
    en_cours = false;
    ASSERT_TRUE(essai.coquille.fermer("principale"));
    EXPECT_FALSE(essai.coquille.fenetre_existe("principale"));
    // A single exit request, with code 0, shows that the earlier close, which only hid the window,
    // asked for none.
    EXPECT_EQ(essai.coquille.sorties_demandees(), std::vector<int>{0});
}

TEST_F(Evenements, UneFileIllisibleNeFermePasLaFenetre) {
    // A queue that cannot be read says nothing of the uploads: the window only hides.
    services.envois_en_cours = []() -> bool { throw std::runtime_error("verrou cassé"); };
    // Only the queue callback is set, as this window receives no focus or drag event.
    main::ServicesFenetre seuls;
    seuls.envois_en_cours = services.envois_en_cours;
    plateforme::ReglagesFenetre r;
    r.etiquette = "autre";
    ASSERT_TRUE(essai.coquille.creer_fenetre(r));
    ASSERT_TRUE(main::enregistrer_evenements_fenetre(essai.appli, "autre", seuls));
    ASSERT_TRUE(essai.coquille.fermer("autre"));
    EXPECT_TRUE(essai.coquille.fenetre_existe("autre"));
    EXPECT_TRUE(essai.coquille.sorties_demandees().empty());
    EXPECT_NE(essai.journal().find("envoi : file illisible à la fermeture (verrou cassé)"),
              std::string::npos);
}

} // namespace
} // namespace velk
