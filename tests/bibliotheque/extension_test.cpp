// The extension's cycles: session.json written for this user only, the failure logged without a
// pass or a tree, the drop folders' pass after the session, and the tree written on the first
// good cycle, every fifth, and after a change.

#include "bibliotheque/extension.hpp"

#include <gtest/gtest.h>

#include "etat/registre.hpp"
#include "service/base_signee.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"

#include <sys/stat.h>

namespace velk::fichiers {
namespace {

namespace fs = std::filesystem;

struct CyclesExtension : ::testing::Test, essais_service::BaseSignee {
    CyclesExtension() : BaseSignee("cle-publique") {}
    soutien::DossierTemporaire maison;
    std::uint64_t cycles = 0;
    int arbres = 0;
    EcrivainArbre arbre = [this](app::Appli&) -> boost::asio::awaitable<void> {
        ++arbres;
        co_return;
    };
    // The pass's answers, one per call (false once they run out), and the containers it got.
    std::vector<bool> reponses_passe;
    std::vector<std::optional<fs::path>> passes;
    PasseDepot passe = [this](app::Appli&,
                              std::optional<fs::path> conteneur) -> boost::asio::awaitable<bool> {
        const bool reponse = passes.size() < reponses_passe.size() && reponses_passe[passes.size()];
        passes.push_back(std::move(conteneur));
        co_return reponse;
    };
    fs::path groupe() const { return maison / "Library/Group Containers/VELKBUREAU.essai"; }
    void cycle(const std::optional<fs::path>& lieu) {
        soutien::executer(cycle_extension(essai.appli, lieu, cycles, arbre, passe));
    }
    static unsigned mode(const fs::path& p) {
        struct stat s {};
        EXPECT_EQ(::stat(p.c_str(), &s), 0);
        return s.st_mode & 0777;
    }
};

TEST_F(CyclesExtension, LaSessionEstEcritePourCetUtilisateurSeul) {
    cycle(groupe());
    const auto texte = soutien::DossierTemporaire::lire(groupe() / "session.json");
    EXPECT_TRUE(texte.starts_with(R"({"cle":"cle-publique","jeton":")")) << texte;
    EXPECT_NE(texte.find(R"(","org":")" + std::string(ORGANISATION_EXTENSION) +
                         R"(","rest":"https://abc.)"),
              std::string::npos)
        << texte;
    EXPECT_TRUE(texte.ends_with(R"(","site":")" + essai.appli.reglages().adresse_site + "\"}"));
    EXPECT_EQ(mode(groupe()), 0700u);
    EXPECT_EQ(mode(groupe() / "session.json"), 0600u);
    EXPECT_EQ(arbres, 1);
    EXPECT_EQ(cycles, 1u);
}

TEST_F(CyclesExtension, UnCycleManqueNeCompteNiNEcritLArbre) {
    cycle(std::nullopt);
    essai.deconnecter();
    cycle(groupe());
    const auto journal = essai.journal();
    EXPECT_NE(journal.find("fichiers : session pas transmise à l'extension (pas de dossier "
                           "personnel)"),
              std::string::npos);
    EXPECT_NE(journal.find("fichiers : session pas transmise à l'extension (pas de session)"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(groupe() / "session.json"));
    EXPECT_EQ(arbres, 0);
    EXPECT_EQ(cycles, 0u);
    EXPECT_TRUE(passes.empty());
}

TEST_F(CyclesExtension, UnePasseQuiARemisQuelqueChoseFaitRefaireLArbre) {
    auto& a_refaire = registre::ARBRE_A_REFAIRE(essai.appli);
    a_refaire = false;
    reponses_passe = {false, false, true, false};
    std::vector<int> ecrits;
    for (int n = 1; n <= 4; ++n) {
        const int avant = arbres;
        cycle(groupe());
        if (arbres != avant) {
            ecrits.push_back(n);
        }
    }
    // The third pass handed something over: that cycle writes the tree, and the flag is down.
    EXPECT_EQ(ecrits, (std::vector<int>{1, 3}));
    EXPECT_FALSE(a_refaire.load());
    ASSERT_EQ(passes.size(), 4u);
    EXPECT_EQ(passes[0], std::optional(groupe()));
}

TEST_F(CyclesExtension, LArbreSuitLesCyclesEtLesChangements) {
    auto& a_refaire = registre::ARBRE_A_REFAIRE(essai.appli);
    std::vector<int> ecrits;
    // Cycle 2 after a change; cycle 6 (the fifth counted) writes whatever the flag, which stays
    // raised for cycle 7.
    for (int n = 1; n <= 8; ++n) {
        if (n == 2 || n == 6) {
            a_refaire = true;
        }
        const int avant = arbres;
        cycle(groupe());
        if (arbres != avant) {
            ecrits.push_back(n);
        }
    }
    EXPECT_EQ(ecrits, (std::vector<int>{1, 2, 6, 7}));
}

} // namespace
} // namespace velk::fichiers
