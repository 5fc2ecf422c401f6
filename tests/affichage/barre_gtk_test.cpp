// The tray icon and notifications of the GTK shell without a desktop: no tray host and a
// notification service that never answers. The program must go on in both cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "outils_affichage.hpp"

namespace velk {
namespace {

using namespace essais_affichage;

// A session bus of this test's own, where the notification service is "activated" by a program
// that never takes its name: a call to it waits for the bus's time limits.
//
// The process's bus connection ends the process when the bus goes away, so the bus outlives the
// test: a small watcher stops it once this process has ended.
class BusMuet {
public:
    explicit BusMuet(const soutien::DossierTemporaire& dossier) {
        const auto services = dossier / "services";
        std::filesystem::create_directories(services);
        std::ofstream(services / "org.freedesktop.Notifications.service")
            << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/sleep 30\n";
        const auto prise = dossier / "bus";
        const auto config = dossier / "bus.conf";
        std::ofstream(config) << fmt::format(
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <servicedir>{}</servicedir>
  <limit name="service_start_timeout">60000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
            prise.string(), services.string());
        // Nothing of it may keep the test's output open, or the test runner waits for it.
        const auto script = fmt::format("exec </dev/null >/dev/null 2>&1; "
                                        "dbus-daemon --nofork --config-file='{}' & d=$!; "
                                        "while kill -0 {} 2>/dev/null; do sleep 1; done; kill $d",
                                        config.string(), ::getpid());
        if (!plateforme::lancer_programme("sh", {"-c", script})) {
            return;
        }
        const auto echeance = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(prise) && std::chrono::steady_clock::now() < echeance) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (std::filesystem::exists(prise)) {
            adresse_ = "unix:path=" + prise.string();
        }
    }
    const std::string& adresse() const { return adresse_; }

private:
    std::string adresse_;
};

TEST(BarreGtk, SansHoteNiServiceDeNotificationsLeProgrammeContinue) {
    soutien::DossierTemporaire dossier;
    BusMuet bus(dossier);
    ASSERT_FALSE(bus.adresse().empty()) << "dbus-daemon n'a pas démarré";
    // The process's bus connection is made once, by the first user of the session bus: under
    // ctest that is this test's shell. Later shells of the same process share it.
    const char* avant = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> adresse_avant =
        avant != nullptr ? std::optional<std::string>(avant) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.adresse().c_str(), 1);
    struct Remettre {
        const std::optional<std::string>& adresse;
        ~Remettre() {
            if (adresse) {
                ::setenv("DBUS_SESSION_BUS_ADDRESS", adresse->c_str(), 1);
            } else {
                ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            }
        }
    } remettre{adresse_avant};

    auto coquille = plateforme::gtk::creer_coquille({}, options_dans(dossier));
    // Shared with the notifying thread, which is not joined: a call stuck on the bus must fail
    // the test, not hang it.
    struct Vu {
        std::mutex m;
        std::vector<std::string> avis;
        std::optional<Resultat<void>> notification;
    };
    auto vu = std::make_shared<Vu>();

    auto issue = tourner(
        *coquille,
        [&]() -> Resultat<void> {
            plateforme::ReglagesBarre b;
            b.id = "velk";
            b.infobulle = "VELK";
            b.menu = {plateforme::EntreeMenu::element("ouvrir", "Ouvrir VELK"),
                      plateforme::EntreeMenu::element("quitter", "Quitter VELK")};
            b.entree_secondaire = "ouvrir";
            b.sur_avis = [vu](const std::string& a) {
                std::lock_guard v(vu->m);
                vu->avis.push_back(a);
            };
            EXPECT_TRUE(coquille->creer_barre(b).has_value());
            EXPECT_TRUE(coquille->regler_infobulle("velk", "Synchro : à jour").has_value());
            // From another thread, as the program's notices come; the call must come back while
            // the service is silent.
            std::thread([vu, c = coquille.get()] {
                auto r = c->notifier({"VELK", "Rien à envoyer", {}});
                std::lock_guard v(vu->m);
                vu->notification = r;
            }).detach();
            return {};
        },
        [&] {
            std::lock_guard v(vu->m);
            return vu->notification.has_value() && !vu->avis.empty();
        },
        // Inside the bus's own 25 s limit on a call: a show made in the caller's thread would
        // still be waiting when this ends.
        std::chrono::seconds(20));
    ASSERT_TRUE(issue.a_temps);
    EXPECT_EQ(issue.fin.code, 0);
    EXPECT_TRUE(coquille->barre_existe("velk"));
    std::lock_guard v(vu->m);
    EXPECT_TRUE(vu->notification->has_value());
    // The missing tray host is told once.
    const auto hote = std::count_if(vu->avis.begin(), vu->avis.end(), [](const std::string& a) {
        return a.find("zone de notification") != std::string::npos;
    });
    EXPECT_EQ(hote, 1) << fmt::format("{}", fmt::join(vu->avis, " | "));
}

} // namespace
} // namespace velk
