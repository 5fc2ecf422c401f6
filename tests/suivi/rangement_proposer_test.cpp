// The tidying proposal: one question per new proposal, moves only after "Ranger".

#include "suivi/rangement_passe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "etat/registre.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "service/base_signee.hpp"
#include "socle/horloge.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/executer.hpp"
#include "suivi/suivi_mac_controle.hpp"

namespace velk::rangement {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ORG = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Builds the proposal's text as the message expects it: numbered from 1, with a newline between
// lines and none at the end.
std::string lignes_numerotees(std::size_t n) {
    std::string texte;
    for (std::size_t i = 1; i <= n; ++i) {
        texte += fmt::format("{}• Vrac/S{} → En cours/S{}", i > 1 ? "\n" : "", i, i);
    }
    return texte;
}

// Twelve lines are shown in full. With 13 the first twelve stay and the rest is counted as "1
// autre"; with 14 it becomes "2 autres", so both the singular and the plural are covered.
TEST(MessageDAccord, DouzeLignesPuisLeReste) {
    const std::string debut = "Sur le site, ces projets ont changé d'état ou de dossier. VELK peut "
                              "ranger leurs dossiers sur ce PC de la même façon :\n\n";
    const std::string fin = "\n\nRien ne bouge sans ton accord.";
    EXPECT_EQ(message_d_accord(lignes_numerotees(12), 12), debut + lignes_numerotees(12) + fin);
    EXPECT_EQ(message_d_accord(lignes_numerotees(13), 13),
              debut + lignes_numerotees(12) + "\n… et 1 autre" + fin);
    EXPECT_EQ(message_d_accord(lignes_numerotees(14), 14),
              debut + lignes_numerotees(12) + "\n… et 2 autres" + fin);
}

// The common start is one project, p1, lying in "Vrac" here and in "Albums" on the site, with no
// program running. The question is answered in the background, so tests wait for journal lines
// before they look at the disk.
struct Proposition : ::testing::Test, essais_service::BaseSignee {
    soutien::DossierTemporaire tmp;
    fs::path suivi = tmp / "suivi";
    fs::path fichier = essai.donnees() / "rangement-proposee.txt";
    // Optional so that `remplacer` can change the list of running programs in the middle of a
    // test.
    std::optional<plateforme::PoseRemplacements> pose;

    Proposition() {
        // What was already asked is also remembered in the process; without this, a proposal from
        // an earlier test could pass for an old one and no question would come.
        oublier_memoires_pour_essai();
        remplacer({});
        base.repondre("GET", "/rest/v1/project_folders", 200,
                      R"([{"id":"f1","parent_id":null,"name":"Albums"}])");
        site({"p1"});
    }
    ~Proposition() override { oublier_memoires_pour_essai(); }

    void remplacer(std::vector<std::string> processus) {
        pose.reset();
        plateforme::Remplacements r;
        r.corbeille = std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
        // The list is captured by value, since the function is called long after `remplacer` has
        // returned.
        r.noms_de_processus = [processus] { return processus; };
        pose.emplace(std::move(r));
    }
    // These projects, each in "Albums" on the site and in "Vrac" here.
    void site(const std::vector<std::string>& ids) {
        // Sets both sides at once: the set and its link on disk, and the row in the site's answer.
        // Each id serves as title and folder name too. A later call replaces the answer, so it
        // must name again the projects that are to stay.
        std::string lignes;
        for (const auto& id : ids) {
            tmp.ecrire(fs::path("suivi/Vrac") / id / "set.als", "x");
            registre::lier_dossier(essai.appli, suivi / "Vrac" / id, id);
            lignes += fmt::format(R"({}{{"id":"{}","title":"{}","folder_id":"f1"}})",
                                  lignes.empty() ? "" : ",", id, id);
        }
        base.repondre("GET", "/rest/v1/projects", 200, "[" + lignes + "]");
    }
    // Returns once the proposal has been dealt with, which is not yet the answer to the question
    // nor the moves that follow it.
    Resultat<void> proposer_ici() { return soutien::executer(proposer(essai.appli, ORG, suivi)); }
    std::size_t questions() const { return essai.coquille.dialogues().size(); }
    std::size_t lignes(std::string_view texte) const {
        const std::string j = essai.journal();
        std::size_t n = 0;
        for (auto p = j.find(texte); p != std::string::npos; p = j.find(texte, p + 1)) {
            ++n;
        }
        return n;
    }
    // Counts over the whole journal, so a test that expects a second identical line must ask for
    // 2; asking for 1 would be satisfied by the first.
    bool attendre_ligne(std::string_view texte, std::size_t n = 1) const {
        return soutien::attendre_que([&] { return lignes(texte) >= n; });
    }
};

TEST_F(Proposition, UneMemePropositionNEstPoseeQuUneFois) {
    ASSERT_TRUE(proposer_ici());
    // Nobody answers: the headless shell closes the dialog, which is a refusal.
    ASSERT_TRUE(attendre_ligne("rangement : proposition laissée (Pas maintenant)"));
    ASSERT_EQ(questions(), 1U);
    const auto question = essai.coquille.dialogues()[0].message;
    EXPECT_EQ(question.titre, "VELK : ranger tes dossiers ?");
    EXPECT_EQ(question.boutons, (std::vector<std::string>{"Ranger", "Pas maintenant"}));
    // The blank line on each side shows that this move is the whole list, with nothing before or
    // after it.
    EXPECT_NE(question.texte.find("\n\n• Vrac/p1 → En cours/Albums/p1\n\n"), std::string::npos);
    EXPECT_EQ(lignes("rangement : proposé à Tobrel, 1 déplacement(s) : • Vrac/p1 → En "
                     "cours/Albums/p1"),
              1U);
    // The file holds the same text as the list in the question. Comparing a new plan with it is
    // how a repeated proposal is recognised.
    EXPECT_EQ(soutien::DossierTemporaire::lire(fichier), "• Vrac/p1 → En cours/Albums/p1");
    EXPECT_TRUE(fs::exists(suivi / "Vrac/p1")); // refused: nothing moved

    // Asked again at once, the same plan raises no question.
    ASSERT_TRUE(proposer_ici());
    // After a restart the file stands for the proposal already asked.
    oublier_memoires_pour_essai();
    ASSERT_TRUE(proposer_ici());
    EXPECT_EQ(questions(), 1U);
    EXPECT_EQ(lignes("rangement : proposé à Tobrel"), 1U);

    // Another proposal is asked.
    site({"p1", "p2"});
    ASSERT_TRUE(proposer_ici());
    ASSERT_TRUE(attendre_ligne("rangement : proposition laissée (Pas maintenant)", 2));
    EXPECT_EQ(questions(), 2U);
    // The first move was refused but is still due, so the new proposal lists both moves, not just
    // the added one.
    EXPECT_EQ(soutien::DossierTemporaire::lire(fichier),
              "• Vrac/p1 → En cours/Albums/p1\n• Vrac/p2 → En cours/Albums/p2");
}

TEST_F(Proposition, ToutBloqueVideLaPropositionEtNeDemandeRien) {
    // Makes an empty home folder in effect: it exists, but holds no log of Live.
    tmp.ecrire("vide/x", "");
    soutien::Environnement env;
    env.poser("HOME", (tmp / "vide").c_str()); // Live runs, its set cannot be told
    remplacer({"Live"});
    // Stands for a proposal from an earlier run. With every move held back there is nothing to
    // propose, and the file goes away.
    std::ofstream(fichier) << "• ancienne";
    ASSERT_TRUE(proposer_ici());
    EXPECT_EQ(lignes("rangement : « " + (suivi / "Vrac/p1").string() +
                     " » ouvert, en ouverture ou pas entièrement téléchargé : pas proposé"),
              1U);
    EXPECT_FALSE(fs::exists(fichier));
    EXPECT_EQ(questions(), 0U);
    EXPECT_EQ(lignes("proposé à Tobrel"), 0U);
}

TEST_F(Proposition, UnRefusNeBougeRien) {
    // The answer is the button's index in the question's list: 0 is "Ranger" and 1 is "Pas
    // maintenant".
    essai.coquille.repondre_message(plateforme::ReponseMessage{1});
    ASSERT_TRUE(proposer_ici());
    ASSERT_TRUE(attendre_ligne("rangement : proposition laissée (Pas maintenant)"));
    EXPECT_TRUE(fs::exists(suivi / "Vrac/p1/set.als"));
    // No move was made, so the undo journal is not even created.
    EXPECT_FALSE(fs::exists(essai.donnees() / "rangement-annuler.jsonl"));
}

TEST_F(Proposition, LAccordDeplaceAvecLignesDAnnulationSousLaRetenue) {
    site({"p1", "p2"});
    std::vector<bool> retenu;
    // Installed before the proposal, because the moves start in the background as soon as the
    // answer comes. It notes for each move whether the watcher of local changes was being held.
    avant_deplacement_pour_essai(
        [&](const fs::path&) { retenu.push_back(suivi_mac::controle_retenu()); });
    essai.coquille.repondre_message(plateforme::ReponseMessage{0});
    ASSERT_TRUE(proposer_ici());
    // Both moves must be logged before the hook is removed, since it writes to a local variable
    // from the background work.
    ASSERT_TRUE(attendre_ligne("rangement (accepté) : « ", 2));
    avant_deplacement_pour_essai({});
    // One entry per move, and both true: the hold covers the second move as well as the first.
    EXPECT_EQ(retenu, (std::vector<bool>{true, true}));
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/p1/set.als"));
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/p2/set.als"));
    EXPECT_EQ(lignes("rangement (accepté) : « " + (suivi / "Vrac/p1").string() + " » → « " +
                     (suivi / "En cours/Albums/p1").string() + " »"),
              1U);
    // The hold is released after the moves, so the test waits for it: the next check must come
    // back to at most 10 s away.
    ASSERT_TRUE(soutien::attendre_que([&] {
        const auto reste = *suivi_mac::prochain_controle() - socle::horloge::maintenant();
        return reste <= 10s;
    }));
    // The folder the moves emptied goes to the trash with them, its own undo line after theirs.
    ASSERT_TRUE(attendre_ligne("rangement (accepté) : 1 dossier(s) vide(s) à la Corbeille"));
    EXPECT_FALSE(fs::exists(suivi / "Vrac"));
    EXPECT_TRUE(fs::exists(suivi / "En cours"));
    const auto annuler =
        soutien::DossierTemporaire::lire(essai.donnees() / "rangement-annuler.jsonl");
    // Two moves and one trashed folder make three lines.
    EXPECT_EQ(std::count(annuler.begin(), annuler.end(), '\n'), 3);
    // The qualified name is needed, as the local text `annuler` hides the function. All three
    // gestures are undone, so "Vrac" comes back from the trash and the projects go back into it.
    EXPECT_EQ(rangement::annuler(essai.appli), Resultat<std::uint64_t>(3));
    EXPECT_TRUE(fs::exists(suivi / "Vrac/p1/set.als"));
}

// A failed dry run is not an empty plan: the error goes back to the caller, no question is asked,
// and the remembered proposal stays, where an empty plan would have removed it.
TEST_F(Proposition, UnEchecDuPassageABlancRevientAuDemandeur) {
    base.repondre("GET", "/rest/v1/projects", 500, "panne");
    std::ofstream(fichier) << "• gardée";
    const auto echec = proposer_ici();
    EXPECT_FALSE(echec);
    EXPECT_EQ(soutien::DossierTemporaire::lire(fichier), "• gardée");
    EXPECT_EQ(questions(), 0U);
}

} // namespace
} // namespace velk::rangement
