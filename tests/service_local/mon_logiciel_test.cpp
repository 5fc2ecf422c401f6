// The preferred software guessed and sent when the site holds no choice, against the stand-in
// service: which profiles get a guess, what the guess is made of, and what is left behind.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "live/mon_logiciel.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks when the program guesses the preferred software and sends it to the profile, and when it
// must leave the profile alone. Each case makes a new account and appli, optionally declares a
// choice beforehand, then runs the guessing task through its wait on a manual clock, with a
// temporary folder in place of the real install folders. The outcome is read in three places: the
// profile's row, the journal and the marker file in the appli's data folder.
constexpr std::string_view LIGNE =
    "mon logiciel : rien de choisi sur le site, « Ableton Live » deviné et envoyé";

class MonLogiciel : public SuiteServiceLocal<MonLogiciel> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }

    struct Poste {
        Compte compte;
        std::unique_ptr<soutien::AppliEssai> essai;
        fs::path marqueur() const {
            return essai->donnees() / std::string(mon_logiciel::MARQUEUR_ENVOI);
        }
    };
    Poste poste(bool connecte = true) {
        // Static, so numbering continues from one test to the next: the service is shared by the
        // suite and an address must not be used twice.
        static int numero = 0;
        const auto courriel = fmt::format("logiciel{}@velk.test", ++numero);
        Poste p{nouveau_compte(s(), courriel), appli_sur(s())};
        // Without this step the account still exists on the service, but the appli has no session.
        if (connecte) {
            connecter(s(), *p.essai, courriel);
        }
        return p;
    }
    void declarer(const Poste& p, const json& ids) {
        // Integer division accepts the whole 2xx range: 204 / 100 is 2, and 404 / 100 is 4.
        ASSERT_EQ(
            s().rest("POST", "rpc/definir_mes_logiciels", p.compte.jeton, json{{"p_ids", ids}})
                    .statut /
                100,
            2);
    }
    json profil(const Poste& p) {
        for (const auto& l : s().controle("GET", "lignes/profiles")) {
            if (l["id"] == p.compte.id) {
                return l;
            }
        }
        return nullptr;
    }
    // The task through its 300 s wait, over the install folders given.
    void deviner(Poste& p, bool installe) {
        // The task is given this folder alone, so what is installed on the machine running the
        // test does not affect the guess.
        std::vector<fs::path> candidats{programmes.chemin()};
        if (installe) {
            fs::create_directories(programmes.chemin() / "Ableton Live 12 Suite");
        } else {
            // The folder is shared by the cases of a test, so an install left by the previous case
            // has to be removed.
            fs::remove_all(programmes.chemin() / "Ableton Live 12 Suite");
        }
        socle::Runtime runtime{essais_service::options_runtime()};
        auto fin = essais_service::demarrer(
            runtime, mon_logiciel::deviner_et_envoyer(p.essai->appli, std::move(candidats)));
        // The task must already be asleep when the clock jumps 300 s, or its wait could begin
        // after the jump and never end.
        ASSERT_TRUE(manuelle.attendre_dormeurs(1));
        manuelle.avancer(300s);
        ASSERT_EQ(fin.wait_for(30s), std::future_status::ready);
        // Rethrows an exception that ended the task; waiting for the future would not show it.
        fin.get();
    }

    socle::horloge::Manuelle manuelle;
    soutien::DossierTemporaire programmes;
};

TEST_F(MonLogiciel, UnProfilSansChoixRecoitLaDevinetteUneFois) {
    struct Cas {
        const char* nom;
        std::optional<json> declare; // what the profile holds before, none for a new one
        bool marqueur_perime = false;
    };
    const std::vector<Cas> cas = {
        {"profil neuf (null)", std::nullopt},
        {"texte vide", json::array({""})},
        {"marqueur d'un envoi ancien", std::nullopt, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto p = poste();
        if (c.declare) {
            declarer(p, *c.declare);
        }
        if (c.marqueur_perime) {
            // The old marker names another program, so finding "ableton" in it afterwards shows
            // that it neither prevented the guess nor was left as it was. The temporary stream
            // closes at the end of the statement, before the task runs.
            std::ofstream(p.marqueur()) << R"({"logiciel":"fl-studio"})";
        }
        deviner(p, true);
        EXPECT_EQ(profil(p)["logiciel_prefere"], "ableton");
        EXPECT_EQ(soutien::occurrences(p.essai->journal(), LIGNE), 1U) << p.essai->journal();
        EXPECT_EQ(soutien::DossierTemporaire::lire(p.marqueur()), R"({"logiciel":"ableton"})");
    }
}

TEST_F(MonLogiciel, RienNEstEnvoyeSansRaisonDeDeviner) {
    struct Cas {
        const char* nom;
        bool connecte;
        std::optional<json> declare;
        bool installe;
    };
    // Each case lacks one condition and meets the other two: no earlier choice, a program found,
    // someone signed in. A guess sent here thus points to the condition that was ignored.
    const std::vector<Cas> cas = {
        {"déjà choisi sur le site", true, json::array({"reaper", "ableton"}), true},
        {"rien d'installé ni de compté", true, std::nullopt, false},
        {"personne de connecté", false, std::nullopt, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto p = poste(c.connecte);
        if (c.declare) {
            declarer(p, *c.declare);
        }
        // The whole row is kept and not just logiciel_prefere, so a change to another column is
        // caught too.
        const auto avant = profil(p);
        deviner(p, c.installe);
        // A guess would have replaced the whole list with the one program guessed.
        EXPECT_EQ(profil(p), avant);
        EXPECT_EQ(p.essai->journal().find("mon logiciel"), std::string::npos);
        // The marker must be absent as well, since it records a sending that did not take place.
        EXPECT_FALSE(fs::exists(p.marqueur()));
    }
}

} // namespace
} // namespace velk::essais
