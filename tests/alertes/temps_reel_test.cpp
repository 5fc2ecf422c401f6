#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cstdlib>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "alertes/alertes.hpp"
#include "alertes/session_essai.hpp"
#include "interface/acces.hpp"
#include "service/reseau.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/autorite_essai.hpp"
#include "soutien/serveur_essai.hpp"
#include "soutien/serveur_temps_reel.hpp"

namespace velk::alertes {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

template <class F> soutien::OptionsTempsReel options_serveur(F regler) {
    soutien::OptionsTempsReel o;
    o.certificat = certificat_reference();
    regler(o);
    return o;
}
soutien::OptionsTempsReel options_serveur() {
    return options_serveur([](auto&) {});
}

// After the server wrote its reply, the listener needs a moment to read it.
void laisser_lire() {
    std::this_thread::sleep_for(300ms);
}

// The join is out and the listener waits on its ticks (their schedule starts there).
void attendre_ecoute(Banc& banc, socle::horloge::Manuelle& horloge) {
    ASSERT_TRUE(soutien::attendre_que([&] {
        return banc.essai.journal().find("écoute ouverte sur les notifications") !=
               std::string::npos;
    }));
    laisser_lire();
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
}

TEST(TempsReel, MessagesEnvoyes) {
    EXPECT_EQ(message_battement(2),
              R"({"event":"heartbeat","payload":{},"ref":"2","topic":"phoenix"})");
    EXPECT_EQ(
        message_jeton("T", 4),
        R"({"event":"access_token","payload":{"access_token":"T"},"ref":"4","topic":"realtime:bureau"})");
    EXPECT_EQ(
        message_rejoindre("T", "U"),
        R"({"event":"phx_join","payload":{"access_token":"T","config":{"postgres_changes":[{"event":"INSERT","filter":"user_id=eq.U","schema":"public","table":"notifications"}]}},"ref":"1","topic":"realtime:bureau"})");
}

TEST(TempsReel, BattementsRepondusEtJetonChangeUneFois) {
    socle::horloge::Manuelle horloge;
    soutien::ServeurTempsReel serveur(options_serveur());
    Banc banc(serveur.port());
    auto fin = banc.ecouter();
    ASSERT_TRUE(serveur.attendre_recus(1));
    EXPECT_EQ(serveur.recus()[0], message_rejoindre(jeton("1"), UTILISATEUR));
    const auto tete = serveur.tetes().at(0);
    EXPECT_NE(tete.find("GET /realtime/v1/websocket?apikey=" + cle_publique() + "&vsn=1.0.0 "),
              std::string::npos)
        << tete;
    EXPECT_EQ(tete.find("User-Agent"), std::string::npos) << tete;
    attendre_ecoute(banc, horloge);
    EXPECT_TRUE(banc.ouvert);
    horloge.avancer(30s);
    ASSERT_TRUE(serveur.attendre_recus(2));
    EXPECT_EQ(serveur.recus()[1], message_battement(2));
    ASSERT_TRUE(serveur.attendre_envoyes(2)); // join reply, heartbeat reply
    laisser_lire();
    banc.poser_session(jeton("2"), std::string(UTILISATEUR));
    horloge.avancer(30s); // 60 s: heartbeat, then the token check
    ASSERT_TRUE(serveur.attendre_recus(4));
    EXPECT_EQ(serveur.recus()[2], message_battement(3));
    EXPECT_EQ(serveur.recus()[3], message_jeton(jeton("2"), 4));
    ASSERT_TRUE(serveur.attendre_envoyes(3));
    laisser_lire();
    horloge.avancer(30s); // 90 s
    ASSERT_TRUE(serveur.attendre_recus(5));
    EXPECT_EQ(serveur.recus()[4], message_battement(5));
    ASSERT_TRUE(serveur.attendre_envoyes(4));
    laisser_lire();
    horloge.avancer(30s); // 120 s: heartbeat, token unchanged
    ASSERT_TRUE(serveur.attendre_recus(6));
    EXPECT_EQ(serveur.recus()[5], message_battement(6));
    laisser_lire();
    EXPECT_EQ(serveur.recus().size(), 6u);
    EXPECT_EQ(fin.wait_for(0s), std::future_status::timeout);

    serveur.fermer();
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fin.get(), "le serveur a fermé");
    EXPECT_TRUE(banc.ouvert);
}

// Silence: the second unanswered heartbeat ends it; a ping or a non-JSON text does not count
// as an answer.
TEST(TempsReel, DeuxBattementsSansReponse) {
    socle::horloge::Manuelle horloge;
    soutien::ServeurTempsReel serveur(
        options_serveur([](auto& o) { o.repondre_battements = false; }));
    Banc banc(serveur.port());
    auto fin = banc.ecouter();
    ASSERT_TRUE(serveur.attendre_recus(1));
    ASSERT_TRUE(serveur.attendre_envoyes(1));
    attendre_ecoute(banc, horloge);
    horloge.avancer(30s);
    ASSERT_TRUE(serveur.attendre_recus(2));
    serveur.envoyer_ping();
    serveur.envoyer("pas du JSON");
    ASSERT_TRUE(serveur.attendre_envoyes(2));
    laisser_lire();
    horloge.avancer(30s);
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fin.get(), "deux battements sans réponse : la connexion est morte");
    EXPECT_FALSE(reseau::en_ligne(banc.essai.appli));
}

TEST(TempsReel, UnPhxReplyRemetLeCompteAZero) {
    socle::horloge::Manuelle horloge;
    soutien::ServeurTempsReel serveur(
        options_serveur([](auto& o) { o.repondre_battements = false; }));
    Banc banc(serveur.port());
    auto fin = banc.ecouter();
    ASSERT_TRUE(serveur.attendre_recus(1));
    attendre_ecoute(banc, horloge);
    horloge.avancer(30s);
    ASSERT_TRUE(serveur.attendre_recus(2));
    serveur.envoyer(
        R"({"event":"phx_reply","payload":{"status":"ok"},"ref":"2","topic":"phoenix"})");
    // A record without a title is ignored; one with a title is announced.
    serveur.envoyer(R"({"event":"postgres_changes","payload":{"data":{"record":{"id":"x"}}}})");
    serveur.envoyer(
        R"({"event":"postgres_changes","payload":{"data":{"record":{"id":"y","title":"Salut","type":"t"}}}})");
    ASSERT_TRUE(serveur.attendre_envoyes(4));
    laisser_lire();
    horloge.avancer(30s);
    ASSERT_TRUE(serveur.attendre_recus(3));
    laisser_lire();
    EXPECT_EQ(fin.wait_for(0s), std::future_status::timeout);
    const auto notes = banc.essai.coquille.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].titre, "Salut");
    serveur.envoyer(R"({"event":"phx_close","payload":{},"ref":null,"topic":"realtime:bureau"})");
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(
        fin.get(),
        R"(canal fermé : {"event":"phx_close","payload":{},"ref":null,"topic":"realtime:bureau"})");
    // Closed by the service a minute after it accepted: as good as refused.
    EXPECT_FALSE(banc.ouvert);
}

TEST(TempsReel, RejoindreRefuse) {
    soutien::ServeurTempsReel serveur(options_serveur([](auto& o) { o.refuser_rejoindre = true; }));
    Banc banc(serveur.port());
    auto fin = banc.ecouter();
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fin.get().starts_with("abonnement refusé : {\"event\":\"phx_reply\""));
    // Refused: the run was never opened, and said nothing of an opening.
    EXPECT_FALSE(banc.ouvert);
    EXPECT_EQ(banc.essai.journal().find("écoute ouverte"), std::string::npos);
}

// Messages pile up while the loop is busy (here in the poll that follows the join): past the
// bound of the incoming queue the connection is dropped, to reconnect and poll, rather than
// hold them all.
TEST(TempsReel, UneFileEntranteDebordeeReprendLaConnexion) {
    socle::horloge::Manuelle horloge;
    soutien::ServeurTempsReel serveur(options_serveur());
    soutien::ServeurEssai rest(certificat_reference());
    std::promise<void> liberer;
    auto libere = liberer.get_future().share();
    rest.route("GET", "/rest/v1/notifications",
               [libere](const soutien::RequeteRecue&, httplib::Response& r) {
                   (void)libere.wait_for(30s);
                   r.set_content("[]", "application/json");
               });
    Banc banc(serveur.port(), std::string(UTILISATEUR), fmt::format("localhost:{}", rest.port()));
    {
        auto& etat = banc.essai.appli.etat<Alertes>();
        std::lock_guard v(etat.verrou_dernier_vu);
        etat.dernier_vu = "2026-01-01T00:00:00Z";
    }
    auto fin = banc.ecouter();
    // Whatever happens below, the poll is let go and the listener ends before the bench goes.
    struct Fin {
        std::promise<void>& liberer;
        std::future<std::string>& fin;
        bool libere = false;
        void lacher() {
            if (!std::exchange(libere, true)) {
                liberer.set_value();
            }
        }
        ~Fin() {
            lacher();
            if (fin.valid()) {
                (void)fin.wait_for(20s);
            }
        }
    } garde{liberer, fin};
    ASSERT_TRUE(rest.attendre_requetes(1, 10s));
    constexpr int ENVOIS = 700;
    for (int i = 0; i < ENVOIS; ++i) {
        serveur.envoyer(
            R"({"event":"phx_reply","payload":{"status":"ok"},"ref":"2","topic":"phoenix"})");
    }
    // The join's reply and one more than the queue holds: the reader then gives up (and the
    // server's later writes fail).
    ASSERT_TRUE(serveur.attendre_envoyes(1 + 513));
    laisser_lire();
    garde.lacher();
    ASSERT_EQ(fin.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fin.get(), "trop de messages en attente, la connexion est reprise");
    EXPECT_TRUE(banc.ouvert);
}

TEST(TempsReel, SessionFermeeAuControleDuJeton) {
    socle::horloge::Manuelle horloge;
    soutien::ServeurTempsReel serveur(options_serveur());
    Banc banc(serveur.port());
    auto fin = banc.ecouter();
    ASSERT_TRUE(serveur.attendre_recus(1));
    attendre_ecoute(banc, horloge);
    horloge.avancer(30s);
    ASSERT_TRUE(serveur.attendre_envoyes(2));
    laisser_lire();
    plateforme::Cookie c;
    c.nom = fmt::format("sb-{}-auth-token", REF);
    c.valeur = "illisible";
    c.domaine = "localhost";
    banc.essai.coquille.ajouter_cookie(std::move(c));
    horloge.avancer(30s);
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fin.get(), "session fermée");
}

TEST(TempsReel, SansUtilisateurUuid) {
    soutien::ServeurTempsReel serveur(options_serveur());
    for (const std::optional<std::string>& u :
         {std::optional<std::string>{}, std::optional<std::string>{"x&filter=autre"}}) {
        Banc banc(serveur.port(), u);
        auto fin = banc.ecouter();
        ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(fin.get(), "session sans utilisateur");
    }
    EXPECT_EQ(serveur.connexions(), 0u);
}

TEST(TempsReel, PoigneeBloqueeFinitATrenteSecondes) {
    socle::horloge::Manuelle horloge;
    soutien::ServeurTempsReel serveur(options_serveur([](auto& o) { o.bloquer_poignee = true; }));
    Banc banc(serveur.port());
    auto fin = banc.ecouter();
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    horloge.avancer(29s);
    EXPECT_EQ(fin.wait_for(200ms), std::future_status::timeout);
    horloge.avancer(1s);
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fin.get(), "connexion refusée : pas de réponse en 30 s");
    EXPECT_FALSE(banc.ouvert);
}

TEST(TempsReel, CertificatDUnAutreHoteRefuse) {
    soutien::ServeurTempsReel serveur(options_serveur([](auto& o) {
        o.certificat = soutien::AutoriteEssai::principale().emettre({"autre.exemple"}, {});
    }));
    Banc banc(serveur.port());
    auto fin = banc.ecouter();
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fin.get().starts_with("connexion refusée : "));
    EXPECT_EQ(serveur.connexions(), 0u);
    EXPECT_TRUE(reseau::en_ligne(banc.essai.appli));
}

TEST(TempsReel, ConnexionRefuseeMarqueLeReseauPerdu) {
    int port = 0;
    {
        soutien::ServeurTempsReel ferme(options_serveur());
        port = ferme.port();
    }
    Banc banc(port);
    auto fin = banc.ecouter();
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fin.get().starts_with("connexion refusée : "));
    EXPECT_FALSE(reseau::en_ligne(banc.essai.appli));
}

// The application's end cancels the notification watcher on its own strand, while the
// listener runs on a strand of its own. A cancellation still ends a listener that is connected;
// and one that crosses the listener's own end (here at once: the session names no user) never
// reaches what the ended listener has freed, which the sanitizers see within a few hundred
// rounds when it does.
TEST(TempsReel, UneAnnulationFinitLEcouteSansToucherCeQuiEstLibere) {
    namespace asio = boost::asio;
    // Starts the listener in a task of its own strand; gives the cancellation signal and the end.
    const auto lancer = [](Banc& banc) {
        auto brin = asio::make_strand(banc.runtime.contexte());
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto fini = std::make_shared<std::promise<void>>();
        auto futur = fini->get_future();
        asio::co_spawn(
            brin,
            [](app::Appli& a, bool* o) -> asio::awaitable<void> {
                (void)co_await ecouter_temps_reel(a, *o);
            }(banc.essai.appli, &banc.ouvert),
            asio::bind_cancellation_slot(
                signal->slot(), [fini, signal](std::exception_ptr) { fini->set_value(); }));
        const auto annuler = [brin, signal] {
            asio::post(brin, [signal] { signal->emit(asio::cancellation_type::all); });
        };
        return std::pair{annuler, std::move(futur)};
    };
    {
        soutien::ServeurTempsReel serveur(options_serveur());
        Banc banc(serveur.port());
        auto [annuler, fin] = lancer(banc);
        ASSERT_TRUE(soutien::attendre_que([&] {
            return banc.essai.journal().find("écoute ouverte sur les notifications") !=
                   std::string::npos;
        }));
        annuler();
        EXPECT_EQ(fin.wait_for(10s), std::future_status::ready);
    }
    Banc banc(9, std::nullopt);
    for (int tour = 0; tour < 400; ++tour) {
        auto [annuler, fin] = lancer(banc);
        annuler();
        ASSERT_EQ(fin.wait_for(10s), std::future_status::ready) << tour;
    }
}

} // namespace
} // namespace velk::alertes
