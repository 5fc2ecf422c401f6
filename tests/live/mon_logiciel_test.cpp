#include "live/mon_logiciel.hpp"

#include <gtest/gtest.h>

#include "live/logiciels.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::mon_logiciel {
namespace {

// The hosted database on 127.0.0.1 and a user signed in for long enough.
struct MesLogiciels : ::testing::Test {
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
    EXPECT_EQ(base.requetes().back().corps, "{}");
}

TEST_F(MesLogiciels, UnEchecNeDonneRienSansLigneDeJournal) {
    // Signed out: the service is not asked.
    EXPECT_EQ(lire(), "(rien)");
    EXPECT_TRUE(base.requetes().empty());

    connecter();
    base.repondre("POST", "/rest/v1/rpc/mes_logiciels", 500, R"(["ableton"])");
    EXPECT_EQ(lire(), "(rien)");
    base.couper("POST", "/rest/v1/rpc/mes_logiciels");
    EXPECT_EQ(lire(), "(rien)");
    EXPECT_EQ(essai.journal().find("mes_logiciels"), std::string::npos);
}

} // namespace
} // namespace velk::mon_logiciel
