#include "live/ableton.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/preparer.hpp"
#include "live/abonnements_essai.hpp"
#include "plateforme/essai/socket_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::ableton {
namespace {

namespace horloge = socle::horloge;
using namespace std::chrono_literals;
using Noms = std::optional<std::vector<std::string>>;
using plateforme::essai::SocketEssai;

constexpr std::string_view ECOUTE = "ableton : Live écouté (lecture seule)\n";
constexpr std::string_view TU = "ableton : Live s'est tu\n";
constexpr std::string_view SANS_SCRIPT = "ableton : Live ouvert, AbletonOSC ne répond pas (à "
                                         "choisir dans Préférences de Live, Link, Tempo et MIDI)\n";

using soutien::occurrences;

// The probe's rounds on the process-list double and scripted sockets, one per round, whose
// reads answer from `reponses` (a datagram per read, then time-outs).
struct Guet {
    horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    Noms noms;
    plateforme::PoseRemplacements pose{[this] {
        plateforme::Remplacements r;
        r.noms_de_processus = [this] { return noms; };
        return r;
    }()};
    std::vector<std::shared_ptr<SocketEssai>> sockets;
    std::vector<std::vector<std::uint8_t>> reponses;
    bool refuser = false;
    OptionsGuet options;
    bool note = false;

    Guet() {
        options.port_live = 4100;
        options.port_programme = 4101;
        options.creer_socket = [this] {
            auto s = std::make_shared<SocketEssai>();
            s->refuser_liaison(refuser);
            // A session that starts ends once its silence has passed on hand-moved time.
            s->quand_attente([this](std::chrono::microseconds d) { manuelle.avancer(d); });
            for (const auto& r : reponses) {
                s->ajouter(r);
            }
            sockets.push_back(s);
            return s;
        };
    }

    void tour() { tour_de_guet(essai.appli, options, note, {}); }
};

std::vector<std::uint8_t> message(std::string_view adresse) {
    return osc_encoder(adresse);
}

TEST(Guet, SeulUnProcessusNommeLiveOuvreLeLien) {
    struct Cas {
        Noms noms;
        bool lien;
    };
    const std::vector<Cas> cas = {
        {std::nullopt, false},
        {std::vector<std::string>{}, false},
        {std::vector<std::string>{"bash", "  Live  "}, true},
        {std::vector<std::string>{"Live\n"}, true},
        {std::vector<std::string>{"Live 12"}, false},
        {std::vector<std::string>{"Ableton Live"}, false},
        {std::vector<std::string>{"live"}, false},
    };
    for (const auto& c : cas) {
        Guet g;
        g.noms = c.noms;
        g.tour();
        EXPECT_EQ(g.sockets.size(), c.lien ? 1U : 0U);
        if (c.lien) {
            const auto& s = *g.sockets[0];
            using A = SocketEssai::Adresse;
            EXPECT_EQ(s.liaisons(), std::vector<A>{A("127.0.0.1", 4101)});
            EXPECT_EQ(s.connexions(), std::vector<A>{A("127.0.0.1", 4100)});
            EXPECT_EQ(s.envois(), std::vector<SocketEssai::Octets>{message("/live/test")});
            EXPECT_EQ(s.lectures(), 4U);
        }
    }
}

TEST(Guet, LaLigneSansScriptUneFoisParPresenceDeLive) {
    Guet g;
    g.noms = std::vector<std::string>{"Live"};
    for (int i = 0; i < 3; ++i) {
        g.tour();
    }
    EXPECT_EQ(occurrences(g.essai.journal(), SANS_SCRIPT), 1U);
    // Live leaves, comes back: the line once more.
    g.noms = std::nullopt;
    g.tour();
    g.noms = std::vector<std::string>{"Live"};
    g.tour();
    g.tour();
    EXPECT_EQ(occurrences(g.essai.journal(), SANS_SCRIPT), 2U);
    EXPECT_EQ(g.sockets.size(), 5U);
}

TEST(Guet, UneLiaisonRefuseeLaisseLaLigneCommeElleEst) {
    Guet g;
    g.noms = std::vector<std::string>{"Live"};
    g.refuser = true;
    g.tour();
    EXPECT_FALSE(g.note);
    EXPECT_EQ(g.sockets[0]->envois().size(), 0U);
    g.refuser = false;
    g.tour();
    EXPECT_TRUE(g.note);
    g.refuser = true;
    g.tour();
    EXPECT_TRUE(g.note);
    g.refuser = false;
    g.tour();
    EXPECT_EQ(occurrences(g.essai.journal(), SANS_SCRIPT), 1U);
}

TEST(Guet, SeulLaReponseALiveTestOuvreLaSession) {
    Guet g;
    g.noms = std::vector<std::string>{"Live"};
    // Four misses: another address, an undecodable datagram, a near name, another reply.
    g.reponses = {message("/live/song/get/tempo"),
                  {0x2f},
                  message("/live/tests"),
                  message("/live/error"),
                  message("/live/test")};
    g.tour();
    EXPECT_EQ(occurrences(g.essai.journal(), ECOUTE), 0U);
    EXPECT_TRUE(g.note);

    // The answer on the second read: a session, which ends in silence.
    g.reponses = {message("/live/song/get/tempo"), message("/live/test")};
    const auto debut = horloge::maintenant();
    g.tour();
    const auto journal = g.essai.journal();
    EXPECT_EQ(occurrences(journal, ECOUTE), 1U);
    EXPECT_EQ(occurrences(journal, TU), 1U);
    EXPECT_LT(journal.find(ECOUTE), journal.find(TU));
    EXPECT_GT(horloge::maintenant() - debut, 12s);
    EXPECT_FALSE(g.note);
    EXPECT_FALSE(ecoute_active().load());
    // The session spoke through the same socket: the subscriptions follow the test.
    const auto envois = g.sockets[1]->envois();
    ASSERT_GE(envois.size(), 2U);
    EXPECT_EQ(envois[1], message("/live/song/start_listen/is_playing"));
}

// --- Real sockets on the loopback address ---

// A socket of the test's on 127.0.0.1, bound to `port` (0: any free port).
struct Prise {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    explicit Prise(std::uint16_t port = 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const timeval tv{0, 100'000}; // reads give up after 100 ms
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Prise() { ::close(fd); }
    Prise(const Prise&) = delete;
    Prise& operator=(const Prise&) = delete;

    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    void envoyer(std::uint16_t vers, std::string_view adresse, std::vector<ArgumentOsc> args = {}) {
        const auto octets = osc_encoder(adresse, args);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(vers);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next message, read within `limite`; the sender's port in `depuis`.
    std::optional<MessageOsc> recevoir(std::uint16_t& depuis,
                                       std::chrono::milliseconds limite = 10s) {
        const auto fin = std::chrono::steady_clock::now() + limite;
        std::vector<std::uint8_t> tampon(65536);
        while (std::chrono::steady_clock::now() < fin) {
            sockaddr_in a{};
            socklen_t n = sizeof a;
            const auto lu = ::recvfrom(fd, tampon.data(), tampon.size(), 0,
                                       reinterpret_cast<sockaddr*>(&a), &n);
            if (lu >= 0) {
                depuis = ntohs(a.sin_port);
                return osc_decoder(std::span(tampon.data(), static_cast<std::size_t>(lu)));
            }
        }
        return std::nullopt;
    }
};

std::uint16_t port_libre() {
    return Prise().port();
}

TEST(Guet, UnFauxLiveSurLaBoucleLocale) {
    horloge::Manuelle manuelle;
    plateforme::Remplacements r;
    r.noms_de_processus = [] { return Noms(std::vector<std::string>{"Live"}); };
    plateforme::PoseRemplacements pose(std::move(r));
    Prise live;
    Prise intrus;
    std::mutex verrou;
    std::optional<EcouteLive> vu;
    // Last: the probe thread, which sees all of the above, ends with it.
    soutien::AppliEssai essai;

    OptionsGuet options;
    options.port_live = live.port();
    options.port_programme = port_libre();
    options.suite.ordres = [&](app::Appli&, EcouteLive& e, plateforme::SocketUdp&) {
        std::lock_guard v(verrou);
        vu = e;
    };
    ASSERT_TRUE(essai.appli.lancer_fil([&essai, options](std::stop_token arret) {
        guetter_live(essai.appli, std::move(arret), options);
    }));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(3s);

    std::uint16_t programme = 0;
    const auto test = live.recevoir(programme);
    ASSERT_TRUE(test);
    EXPECT_EQ(test->adresse, "/live/test");
    EXPECT_EQ(programme, options.port_programme);
    live.envoyer(programme, "/live/test");
    std::vector<std::string> abonnements;
    for (int i = 0; i < 9; ++i) {
        std::uint16_t depuis = 0;
        const auto m = live.recevoir(depuis);
        ASSERT_TRUE(m);
        abonnements.push_back(m->adresse);
    }
    EXPECT_EQ(abonnements, essai::ABONNEMENTS);

    // Another local process speaks first: the session never hears it.
    intrus.envoyer(programme, "/live/song/get/signature_numerator", {std::int32_t{7}});
    live.envoyer(programme, "/live/song/get/tempo", {128.0f});
    live.envoyer(programme, "/live/song/get/beat", {std::int32_t{16}});
    live.envoyer(programme, "/live/track/get/playing_slot_index",
                 {std::int32_t{0}, std::int32_t{3}});
    ASSERT_TRUE(soutien::attendre_que([&] {
        std::lock_guard v(verrou);
        return vu && vu->index == 3;
    }));
    {
        std::lock_guard v(verrou);
        EXPECT_EQ(vu->tempo, 128.0);
        EXPECT_EQ(vu->temps, 16.0);
        EXPECT_EQ(vu->pistes.at(0), 3);
        EXPECT_EQ(vu->numerateur, 4);
    }
    EXPECT_TRUE(ecoute_active().load());

    // Live falls silent.
    manuelle.avancer(13s);
    EXPECT_TRUE(soutien::attendre_que(
        [&] { return essai.journal().find(std::string(TU)) != std::string::npos; }));
    EXPECT_EQ(occurrences(essai.journal(), ECOUTE), 1U);
    EXPECT_FALSE(ecoute_active().load());
}

// The hook's thread: with the processes unlisted it wakes every 3 s, opens nothing, and ends
// with the application.
TEST(Guet, LeFilDuCrochetSeReveilleToutesLesTroisSecondesEtSArrete) {
    horloge::Manuelle manuelle;
    std::atomic<int> demandes{0};
    plateforme::Remplacements r;
    r.noms_de_processus = [&demandes] {
        ++demandes;
        return Noms();
    };
    plateforme::PoseRemplacements pose(std::move(r));
    {
        soutien::AppliEssai essai;
        const auto& etapes = main::etapes_preparation();
        const auto etape = std::find_if(etapes.begin(), etapes.end(), [](const main::Etape& e) {
            return e.nom == "ableton::guetter_live";
        });
        ASSERT_NE(etape, etapes.end());
        ASSERT_EQ(etape->genre, main::GenreEtape::fil);
        ASSERT_TRUE(main::executer_etapes(essai.appli, {*etape}));
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
        manuelle.avancer(2s);
        EXPECT_EQ(demandes.load(), 0);
        manuelle.avancer(1s);
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
        EXPECT_EQ(demandes.load(), 1);
        manuelle.avancer(6s);
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
        EXPECT_EQ(demandes.load(), 3);
        EXPECT_EQ(essai.journal().find("ableton : "), std::string::npos);
    }
    // The application went: its thread ended at the stop signal.
    EXPECT_EQ(manuelle.dormeurs(), 0U);
}

} // namespace
} // namespace velk::ableton
