// What a killed pass leaves for the next start: the journal of the projects created here (the
// latest line of a folder wins, other activities and torn lines are skipped), the mark of a pass
// in progress (said once after a cut), and the state temporaries of dead processes removed at
// start while a live process's are kept.

#include "miroir/reprise.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "bibliotheque/racine.hpp"
#include "etat/registre.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/textes_essai.hpp"

extern char** environ;

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;

pid_t lancer(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

TEST(Reprise, LeJournalDesCreationsDonneLaDerniereLigneDeChaqueDossierDeLActivite) {
    soutien::AppliEssai essai;
    noter_creation(essai.appli, "org-a", "/r/Clients/Démo", "p1");
    noter_creation(essai.appli, "org-b", "/r/Clients/Autre", "p2");
    // A line torn by a crash is skipped; the next one is still read whole.
    std::ofstream(essai.donnees() / std::string(FICHIER_CREATIONS), std::ios::app)
        << R"({"chemin":"/r/Clients/Au)";
    noter_creation(essai.appli, "org-a", "/r/Clients/Autre", "p3");
    noter_creation(essai.appli, "org-a", "/r/Clients/Démo", "p4");
    noter_creation(essai.appli, "org-a", "", "p5");

    const std::unordered_map<std::string, std::string> attendus = {{"/r/Clients/Démo", "p4"},
                                                                   {"/r/Clients/Autre", "p3"}};
    EXPECT_EQ(projets_crees_ici(essai.appli, "org-a"), attendus);
    EXPECT_EQ(projets_crees_ici(essai.appli, "org-c"),
              (std::unordered_map<std::string, std::string>{}));
}

TEST(Reprise, UnDossierSansLienVivantEstRelieAuProjetQuiLuiAEteCreeIci) {
    soutien::AppliEssai essai;
    (void)registre::lire(essai.appli);
    soutien::DossierTemporaire disque;
    const auto racine = disque.chemin() / "R";
    for (const char* d : {"R/Clients/A", "R/Clients/B", "R/Clients/C", "R/Clients/D", "X/E"}) {
        fs::create_directories(disque.chemin() / d);
    }
    const auto cle = [&](const char* relatif) {
        return registre::cle_de(disque.chemin() / relatif);
    };
    noter_creation(essai.appli, "org", cle("R/Clients/A"), "pA"); // live, no link: linked
    noter_creation(essai.appli, "org", cle("R/Clients/B"), "pB"); // gone from the service
    noter_creation(essai.appli, "org", cle("R/Clients/C"), "pC"); // linked to another live one
    noter_creation(essai.appli, "org", cle("R/Clients/D"), "pD"); // linked to a gone one
    noter_creation(essai.appli, "org", cle("X/E"), "pE");         // outside the root
    noter_creation(essai.appli, "org", cle("R/Clients/F"), "pF"); // no longer on disk
    registre::lier_dossier(essai.appli, disque.chemin() / "R/Clients/C", "pAutre");
    registre::lier_dossier(essai.appli, disque.chemin() / "R/Clients/D", "pParti");
    std::vector<service::ProjetDuSite> vivants;
    for (const char* id : {"pA", "pC", "pD", "pE", "pF", "pAutre"}) {
        vivants.push_back({id, id});
    }

    EXPECT_EQ(relier_crees_ici(essai.appli, "org", racine, vivants), 2U);
    const auto apres = registre::lire(essai.appli);
    const std::map<std::string, std::string> attendus = {
        {cle("R/Clients/A"), "pA"}, {cle("R/Clients/C"), "pAutre"}, {cle("R/Clients/D"), "pD"}};
    const std::map<std::string, std::string> liens(apres->projets.begin(), apres->projets.end());
    EXPECT_EQ(liens, attendus);
    // Recorded for integration as a creation is, in case the cut came before that record.
    const bibliotheque::Integrations integrations = {{"pA", cle("R/Clients/A")},
                                                     {"pD", cle("R/Clients/D")}};
    EXPECT_EQ(bibliotheque::lire_integrations(essai.appli), integrations);
    // Nothing left to do for the next pass.
    EXPECT_EQ(relier_crees_ici(essai.appli, "org", racine, vivants), 0U);
}

TEST(Reprise, UnePasseCoupeeEstDiteUneFoisAuDepartSuivant) {
    soutien::AppliEssai essai;
    const auto marque = essai.donnees() / "miroir-org-a.en-cours";
    {
        const PasseEnCours passe(essai.appli, "org-a");
        EXPECT_TRUE(fs::exists(marque));
    }
    // Ended: the next pass has nothing to say.
    EXPECT_FALSE(fs::exists(marque));
    { const PasseEnCours passe(essai.appli, "org-a"); }
    EXPECT_EQ(soutien::occurrences(essai.journal(), PASSE_INTERROMPUE), 0U);

    // A mark left by a killed process.
    essai.dossier.ecrire("miroir-org-a.en-cours", "1700000000");
    { const PasseEnCours passe(essai.appli, "org-a"); }
    { const PasseEnCours passe(essai.appli, "org-a"); }
    EXPECT_EQ(soutien::occurrences(essai.journal(), PASSE_INTERROMPUE), 1U);
    EXPECT_FALSE(fs::exists(marque));
}

TEST(Reprise, AuDepartLesTemporairesDesProcessusMortsPartentEtCeuxDesVivantsRestent) {
    soutien::AppliEssai essai;
    const pid_t mort = lancer({"/bin/true"});
    ASSERT_GT(mort, 0);
    ASSERT_EQ(::waitpid(mort, nullptr, 0), mort);
    const pid_t vivant = lancer({"/bin/sleep", "60"});
    ASSERT_GT(vivant, 0);

    const std::vector<std::string> partent = {
        fmt::format("miroir-org-a.json.{}", mort),
        fmt::format("miroir.json.{}", mort),
    };
    const std::vector<std::string> restent = {
        fmt::format("miroir-org-a.json.{}", vivant),
        fmt::format("miroir-org-a.json.{}", ::getpid()),
        "miroir-org-a.json",
        fmt::format("miroir-org-a.json.{}x", mort),
        fmt::format("autre.json.{}", mort),
        fmt::format("miroir-org-a.txt.{}", mort),
        "miroir-org-a.json.0",
    };
    for (const auto& nom : partent) {
        essai.dossier.ecrire(nom, "{}");
    }
    for (const auto& nom : restent) {
        essai.dossier.ecrire(nom, "{}");
    }
    retirer_temporaires(essai.appli);
    ::kill(vivant, SIGKILL);
    ::waitpid(vivant, nullptr, 0);

    for (const auto& nom : partent) {
        EXPECT_FALSE(fs::exists(essai.donnees() / nom)) << nom;
    }
    for (const auto& nom : restent) {
        EXPECT_TRUE(fs::exists(essai.donnees() / nom)) << nom;
    }
}

} // namespace
} // namespace velk::miroir
