// The start-up task of studio mode's sibling merge: once, 600 s after the start.

#include "app/passe_studio.hpp"

#include <gtest/gtest.h>

#include "etat/registre.hpp"
#include "etat/registre_essai.hpp"
#include "noyau/taches.hpp"
#include "service/base_signee.hpp"
#include "socle/horloge.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::main {
namespace {

using namespace std::chrono_literals;

struct PasseStudio : ::testing::Test, essais_service::BaseSignee {
    soutien::DossierTemporaire studio;

    std::size_t lectures() const {
        std::size_t n = 0;
        for (const auto& q : base.requetes()) {
            n += q.chemin == "/rest/v1/files";
        }
        return n;
    }
};

TEST_F(PasseStudio, UneFusionApres600sPuisPlusRien) {
    // The registry writer's pause before each write would otherwise be one more sleeper on the
    // hand-moved clock, taken for the task's own sleep or keeping the count above zero.
    registre::essai::Reglages reglages;
    reglages.pause_ecrivain = [] {};
    registre::essai::regler(essai.appli, reglages);
    studio.ecrire("Ana/Song Project/Song Project/Song.als", "s");
    studio.ecrire("Ana/Song Project/Stems/basse.wav", "b");
    registre::lier_dossier(essai.appli, studio / "Ana/Song Project/Song Project",
                           "aaaaaaaa-0000-4000-8000-000000000001");
    registre::lier_dossier(essai.appli, studio / "Ana/Song Project/Stems",
                           "bbbbbbbb-0000-4000-8000-000000000002");
    registre::appliquer_en_attente(essai.appli);
    essai.dossier.ecrire("studio-artists.json", fmt::format(R"({{"racine":"{}","actif":true}})",
                                                            studio.chemin().string()));
    base.repondre("GET", "/rest/v1/files", 200, "[]");
    base.repondre("GET", "/rest/v1/file_folders", 200, "[]");
    base.repondre("POST", "/rest/v1/rpc/creer_dossier_fichiers", 200, R"({"id":"racine"})");
    base.repondre("POST", "/rest/v1/rpc/trash_project", 204);

    socle::horloge::Manuelle manuelle;
    auto fond = essai.appli.runtime_fond();
    ASSERT_TRUE(fond) << fond.error();
    lancer_tache(essai.appli, fond->get(), passe_studio_differee(essai.appli));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(599s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(lectures(), 0U);
    manuelle.avancer(1s);
    ASSERT_TRUE(essais_service::attendre_que([&] {
        return essai.journal().find("« Stems » rattaché") != std::string::npos;
    })) << essai.journal();
    EXPECT_EQ(lectures(), 2U); // the duplicate's files, then the check for those left
    // The task has ended: no later merge.
    ASSERT_TRUE(essais_service::attendre_que([&] { return manuelle.dormeurs() == 0; }))
        << essai.journal();
    manuelle.avancer(3600s);
    EXPECT_EQ(lectures(), 2U);
}

} // namespace
} // namespace velk::main
