#include "socle/verrous_cles.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "socle/runtime.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;

// Tasks of one test that take a key and keep it until the test lets it go.
struct Preneurs {
    socle::VerrousCles verrous;
    std::vector<std::string> ordre;
    std::map<std::string, std::optional<socle::VerrousCles::Garde>> tenus;

    static asio::awaitable<void> prendre(Preneurs* p, std::string nom, std::string cle) {
        auto garde = co_await p->verrous.prendre(cle);
        p->ordre.push_back(nom);
        p->tenus[nom].emplace(std::move(garde));
    }
};

TEST(VerrousCles, UneCleAUnSeulDetenteurEtOublieCeuxQuiNAttendentPlus) {
    asio::io_context contexte;
    auto travail = asio::make_work_guard(contexte);
    Preneurs p;
    asio::cancellation_signal annulation;
    bool b_annule = false;
    socle::lancer(contexte.get_executor(), Preneurs::prendre(&p, "A", "/p/Kick.wav"));
    asio::co_spawn(contexte, Preneurs::prendre(&p, "B", "/p/Kick.wav"),
                   asio::bind_cancellation_slot(
                       annulation.slot(), [&](std::exception_ptr e) { b_annule = e != nullptr; }));
    socle::lancer(contexte.get_executor(), Preneurs::prendre(&p, "C", "/p/Kick.wav"));
    socle::lancer(contexte.get_executor(), Preneurs::prendre(&p, "D", "/p/Snare.wav"));
    contexte.poll();
    // Another key is free; the same key waits, in arrival order.
    EXPECT_EQ(p.ordre, (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(p.verrous.en_usage(), 2U);

    annulation.emit(asio::cancellation_type::all);
    contexte.poll();
    EXPECT_TRUE(b_annule);
    p.tenus["A"].reset();
    contexte.poll();
    EXPECT_EQ(p.ordre, (std::vector<std::string>{"A", "D", "C"}));

    p.tenus["C"].reset();
    p.tenus["D"].reset();
    contexte.poll();
    // Nobody holds nor waits: nothing of the keys is kept.
    EXPECT_EQ(p.verrous.en_usage(), 0U);
}

} // namespace
} // namespace velk
