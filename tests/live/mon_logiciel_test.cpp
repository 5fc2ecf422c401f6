/*
 * Checks the two exchanges with the hosted database about a user's programs: reading the declared
 * list, and guessing a program from what is installed, then sending it. A local server holds a
 * scripted reply per method and path and records the requests, which the tests read back. The
 * application is pointed at that server's port, and `connecter` must come first for anything to be
 * asked. The guess sleeps before it acts, so its tests drive a hand-moved clock.
 */
#include "live/mon_logiciel.hpp"

#include <gtest/gtest.h>

#include "live/logiciels.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

#include <chrono>
#include <filesystem>

namespace velk::mon_logiciel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The hosted database on 127.0.0.1 and a user signed in for long enough.
struct MesLogiciels : ::testing::Test {
    // Must be declared before `essai`, whose options read this server's port while the members are
    // being built. The certificate's name joins the "abc" given in `connecter` to the "localhost"
    // of the base domain; change them together.
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    essais_service::AppliService essai{[this] {
        auto options = essais_service::options_site();
        options.reglages.domaine_base = fmt::format("localhost:{}", base.port());
        return options;
    }()};

    void connecter() {
        essai.appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle-publique"};
        essai.connecter(3'000);
    }
    // An empty list, a failure and an unreadable reply all come back as a null row and read
    // "(rien)" here, so the journal is what tells a silent failure from a reported one.
    std::string_view lire() {
        const auto* ligne = soutien::executer(lire_mes_logiciels(essai.appli));
        return ligne == nullptr ? std::string_view("(rien)") : ligne->id;
    }
};

TEST_F(MesLogiciels, LePremierDeLaListeDeclareeSeulement) {
    connecter();
    struct Cas {
        std::string reponse;
        std::string_view logiciel;
    };
    // Anything but an array starting with a known identifier gives nothing: an object, a bare
    // string, an object inside the array, text that is not JSON. An unknown first element is not
    // skipped in favour of the known one after it.
    const std::vector<Cas> cas = {
        // Only the first element counts, trimmed and lower-cased.
        {R"(["FL-Studio","ableton"])", "fl-studio"},
        {R"([" Ableton ","fl-studio"])", "ableton"},
        {"[]", "(rien)"},
        {R"([{"id":"ableton"}])", "(rien)"},
        {R"({"id":"ableton"})", "(rien)"},
        {R"("ableton")", "(rien)"},
        {R"(["inconnu","ableton"])", "(rien)"},
        {"pas du json", "(rien)"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.reponse);
        base.repondre("POST", "/rest/v1/rpc/mes_logiciels", 200, c.reponse);
        EXPECT_EQ(lire(), c.logiciel);
    }
    // The request names no user and carries no argument, just an empty object.
    EXPECT_EQ(base.requetes().back().corps, "{}");
}

TEST_F(MesLogiciels, UnEchecNeDonneRienSansLigneDeJournal) {
    // Signed out: the service is not asked.
    EXPECT_EQ(lire(), "(rien)");
    EXPECT_TRUE(base.requetes().empty());

    connecter();
    // The body is a valid list on purpose: with a 500 status it must not be read.
    base.repondre("POST", "/rest/v1/rpc/mes_logiciels", 500, R"(["ableton"])");
    EXPECT_EQ(lire(), "(rien)");
    base.couper("POST", "/rest/v1/rpc/mes_logiciels");
    EXPECT_EQ(lire(), "(rien)");
    EXPECT_EQ(essai.journal().find("mes_logiciels"), std::string::npos);
}

// The guess against the hosted database faked: a profile with no choice, Ableton Live installed.
struct Devinette : MesLogiciels {
    socle::horloge::Manuelle manuelle;
    soutien::DossierTemporaire programmes;

    // Runs one guess from start to end and can be called again, since creating an existing folder
    // is harmless. The task sleeps first, so the clock may move only once a sleeper is there;
    // moved earlier, the 300 s would pass unseen.
    void deviner() {
        fs::create_directories(programmes.chemin() / "Ableton Live 12");
        socle::Runtime runtime{essais_service::options_runtime()};
        auto fin = essais_service::demarrer(runtime,
                                            deviner_et_envoyer(essai.appli, {programmes.chemin()}));
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
        manuelle.avancer(300s);
        // This limit is in real time and turns a stuck task into a failure. The `get` after it
        // rethrows whatever exception the task ended with.
        ASSERT_EQ(fin.wait_for(30s), std::future_status::ready);
        fin.get();
    }
    // Counts sends over the whole test, so the 1 expected after the second guess also shows that
    // the first sent nothing.
    std::size_t envois() const {
        std::size_t n = 0;
        for (const auto& r : base.requetes()) {
            n += r.chemin == "/rest/v1/rpc/definir_mes_logiciels" ? 1 : 0;
        }
        return n;
    }
};

TEST_F(Devinette, SansProfilOuRefuseeElleNeLaisseAucuneTrace) {
    connecter();
    // The user's identifier goes into the profile's filter: the service's form only.
    essai.coquille.ajouter_cookie(essais_service::cookie(
        "sb-abc-auth-token",
        essais_service::valeur_session(essais_service::jeton_pour(3'000), "ana@velk.test",
                                       "7f0c2a9e-3b1d-4c5e-9a8f-1b2c3d4e5f60")));
    const auto marqueur = essai.donnees() / std::string(MARQUEUR_ENVOI);
    // No profile row for the user: nothing is sent.
    base.repondre("GET", "/rest/v1/profiles", 200, "[]");
    deviner();
    ASSERT_FALSE(base.requetes().empty());
    // The last request is the profile read: the guess stopped there.
    EXPECT_EQ(base.requetes().back().chemin, "/rest/v1/profiles");
    EXPECT_EQ(base.requetes().back().requete,
              "select=logiciel_prefere&id=eq.7f0c2a9e-3b1d-4c5e-9a8f-1b2c3d4e5f60");
    EXPECT_EQ(envois(), 0U);

    // The service refuses the guess: no line, no marker.
    base.repondre("GET", "/rest/v1/profiles", 200, R"([{"logiciel_prefere":null}])");
    base.repondre("POST", "/rest/v1/rpc/definir_mes_logiciels", 403, R"({"message":"non"})");
    deviner();
    ASSERT_EQ(envois(), 1U);
    EXPECT_EQ(base.requetes().back().corps, R"({"p_ids":["ableton"]})");
    EXPECT_EQ(essai.journal().find("mon logiciel"), std::string::npos) << essai.journal();
    EXPECT_FALSE(fs::exists(marqueur));
}

} // namespace
} // namespace velk::mon_logiciel
