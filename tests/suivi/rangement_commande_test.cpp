// The tidying command file, the once-per-version step and its loop.

#include "suivi/rangement_commande.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "service/base_signee.hpp"
#include "service/reseau.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "suivi/rangement_passe.hpp"

namespace velk::rangement {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ORG = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string P1 = "11111111-2222-4333-8444-555555555555";

// Steps on by one character after each match, so overlapping matches would count too. The tests
// use the count to tell a line written once from a line written again.
std::size_t occurrences(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
        ++n;
    }
    return n;
}

TEST(IssueDeCommande, SEcritCommeLeJournalLAttend) {
    EXPECT_EQ(texte_issue(Resultat<std::uint64_t>(3)), "Ok(3)");
    EXPECT_EQ(texte_issue(Resultat<std::uint64_t>(Echec(std::string("a \"b\" \\ c\n\x01\x7f é")))),
              R"(Err("a \"b\" \\ c\n\u{1}\u{7f} é"))");
    // `erreurs` stays empty to show that an empty list prints as [] and keeps its place; each move
    // of the plan prints as a pair in parentheses.
    Bilan b;
    b.deplaces = 1;
    b.en_place = 2;
    b.jetes = 3;
    b.en_attente_de_live = {"L"};
    b.ambigus = {"a \"1\"", "b"};
    b.plan = {{"/suivi/Vrac/P", "/suivi/En cours/Albums/P"}};
    EXPECT_EQ(texte_issue(Resultat<Bilan>(b)),
              R"(Ok(Bilan { deplaces: 1, en_place: 2, jetes: 3, en_attente_de_live: ["L"], )"
              R"(ambigus: ["a \"1\"", "b"], erreurs: [], plan: [("/suivi/Vrac/P", )"
              R"("/suivi/En cours/Albums/P")] }))");
    EXPECT_EQ(texte_issue(Resultat<Bilan>(Echec(std::string("Pas de réseau.")))),
              R"(Err("Pas de réseau."))");
}

// Each test starts with no command, no announced moves and no running program, against a site with
// one folder and no project. A command is written to `commande` and found again in `fait` once it
// has been consumed.
struct FichierCommande : ::testing::Test, essais_service::BaseSignee {
    soutien::DossierTemporaire tmp;
    fs::path suivi = tmp / "suivi";
    fs::path commande = essai.donnees() / "rangement-commande.txt";
    fs::path fait = essai.donnees() / "rangement-commande.fait";
    // Optional because the replacements are built in the constructor's body. Declared after `tmp`,
    // it is destroyed first, while the folder that holds the fake trash still exists.
    std::optional<plateforme::PoseRemplacements> pose;

    FichierCommande() {
        // These memories and the counter belong to the process, not to the fixture, so they are
        // cleared before and after each test; otherwise one test's announcements would raise the
        // allowance of the next.
        oublier_memoires_pour_essai();
        DEPLACEMENTS_ANNONCES() = 0;
        plateforme::Remplacements r;
        r.corbeille = std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
        r.noms_de_processus = [] { return std::vector<std::string>{}; };
        pose.emplace(std::move(r));
        base.repondre("GET", "/rest/v1/project_folders", 200,
                      R"([{"id":"f1","parent_id":null,"name":"Albums"}])");
        base.repondre("GET", "/rest/v1/projects", 200, "[]");
    }
    ~FichierCommande() override {
        oublier_memoires_pour_essai();
        DEPLACEMENTS_ANNONCES() = 0;
    }
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the command is read. Binary mode keeps newlines and odd bytes as given.
    void ecrire(std::string_view contenu) { std::ofstream(commande, std::ios::binary) << contenu; }
    // The journal's lines added by one reading of the command file.
    std::string lire_ici() {
        // The length before the reading marks where the new lines begin; this works because the
        // journal is only added to.
        const auto avant = essai.journal().size();
        soutien::executer(lire_commande(essai.appli));
        return essai.journal().substr(avant);
    }
    // Records the mirrored activity that a trial command or the once-per-version step works on.
    // Without this call there is no activity, and "essai" with a project id has nothing to tidy.
    void etat(bool actif = true) {
        miroir::EtatMiroir e;
        e.org = ORG;
        e.racine = suivi.string();
        e.actif = actif;
        miroir::enregistrer_etat(essai.appli, e);
    }
};

TEST_F(FichierCommande, ChaqueContenuDonneSaLigne) {
    struct Cas {
        std::string contenu;
        std::string ligne; // "" for none
        std::uint64_t annonces;
    };
    const std::string inconnue = "rangement : commande inconnue « ";
    // Blanks are trimmed at both ends but kept inside an unknown command. A count may carry a plus
    // sign, echoed as typed: "+5" adds 5. 18446744073709551615 is the largest 64-bit unsigned
    // value and passes; one more does not fit, and the whole command is then unknown, as with a
    // minus sign, trailing letters or a second number.
    for (const auto& c : std::vector<Cas>{
             {"annuler", R"(rangement, annulation : Err("Rien à annuler."))", 0},
             {"ANNULER", inconnue + "ANNULER »", 0},
             {" annuler\n  encore \n", inconnue + "annuler\n  encore »", 0},
             {"annoncer +5", "rangement : +5 déplacement(s) annoncés à la main", 5},
             {"\tannoncer\n7 ", "rangement : 7 déplacement(s) annoncés à la main", 7},
             {"annoncer 18446744073709551615",
              "rangement : 18446744073709551615 déplacement(s) annoncés à la main",
              18446744073709551615ULL},
             {"annoncer -5", inconnue + "annoncer -5 »", 0},
             {"annoncer 5x", inconnue + "annoncer 5x »", 0},
             {"annoncer 18446744073709551616", inconnue + "annoncer 18446744073709551616 »", 0},
             {"annoncer +", inconnue + "annoncer + »", 0},
             {"annoncer", inconnue + "annoncer »", 0},
             {"annoncer 1 2", inconnue + "annoncer 1 2 »", 0},
             {"essai", inconnue + "essai »", 0},
             {"", inconnue + " »", 0},
             {" \n\t ", inconnue + " »", 0},
             {"essai " + P1, "", 0}, // no mirrored activity: consumed, nothing logged
         }) {
        // Set back for each case, so that the count checked below comes from this command alone.
        DEPLACEMENTS_ANNONCES() = 0;
        ecrire(c.contenu);
        const std::string lignes = lire_ici();
        if (c.ligne.empty()) {
            EXPECT_EQ(lignes, "") << c.contenu;
        } else {
            // The added newline makes the match reach the end of the journal line, so extra text
            // after the expected message fails the test.
            EXPECT_EQ(occurrences(lignes, c.ligne + "\n"), 1U) << c.contenu << "\n" << lignes;
        }
        EXPECT_EQ(DEPLACEMENTS_ANNONCES().load(), c.annonces) << c.contenu;
        // Unknown commands are consumed like good ones, so a mistyped one is not reported again at
        // each start. The copy keeps the raw content, blanks included.
        EXPECT_FALSE(fs::exists(commande)) << c.contenu;
        EXPECT_EQ(soutien::DossierTemporaire::lire(fait), c.contenu);
    }
    // The next start finds no command; the last one stays in rangement-commande.fait.
    EXPECT_EQ(lire_ici(), "");
    EXPECT_EQ(soutien::DossierTemporaire::lire(fait), "essai " + P1);
}

TEST_F(FichierCommande, UnFichierQuiNEstPasDuTexteResteEnPlace) {
    // The byte 0xFF cannot occur in UTF-8. Such a file is neither run, logged nor moved aside, and
    // a second reading treats it the same way.
    ecrire("annuler\xff");
    EXPECT_EQ(lire_ici(), "");
    EXPECT_EQ(lire_ici(), "");
    EXPECT_TRUE(fs::exists(commande));
    EXPECT_FALSE(fs::exists(fait));
}

TEST_F(FichierCommande, AnnulerDefaitLesGestes) {
    tmp.ecrire("suivi/En cours/P/set.als", "x");
    // The gesture is noted without being made: the set is written straight to the place it would
    // have reached. Undoing takes it from `vers` back to `de`, and "Vrac", which does not exist
    // here, has to be made on the way.
    noter_geste(essai.appli, Geste{suivi / "Vrac/P", suivi / "En cours/P", {}});
    ecrire("annuler");
    EXPECT_EQ(occurrences(lire_ici(), "rangement, annulation : Ok(1)\n"), 1U);
    EXPECT_TRUE(fs::exists(suivi / "Vrac/P/set.als"));
}

TEST_F(FichierCommande, UnEssaiRangePourDeLeProjetDansChaqueActivite) {
    etat(false); // every mirrored activity, switched on or not
    tmp.ecrire("suivi/Vrac/P/set.als", "x");
    tmp.ecrire("suivi/Vrac/Q/set.als", "x");
    registre::lier_dossier(essai.appli, suivi / "Vrac/P", P1);
    registre::lier_dossier(essai.appli, suivi / "Vrac/Q", "q");
    // Both projects belong in "Albums", so a full pass would move both. That Q stays put shows
    // that the command's id narrows the pass. Doubled braces are literal ones for fmt.
    base.repondre(
        "GET", "/rest/v1/projects", 200,
        fmt::format(R"([{{"id":"{}","title":"P","folder_id":"f1"}},{{"id":"q","title":"Q",)"
                    R"("folder_id":"f1"}}])",
                    P1));
    ecrire("essai " + P1);
    const std::string lignes = lire_ici();
    // A real pass has made its moves: its plan is a dry run's only.
    EXPECT_EQ(occurrences(lignes, fmt::format("rangement, essai sur {} : Ok(Bilan {{ deplaces: 1, "
                                              "en_place: 0, jetes: 0, en_attente_de_live: [], "
                                              "ambigus: [], erreurs: [], plan: [] }})\n",
                                              P1)),
              1U)
        << lignes;
    // A real pass, on that project only.
    EXPECT_TRUE(fs::exists(suivi / "En cours/Albums/P/set.als"));
    EXPECT_TRUE(fs::exists(suivi / "Vrac/Q/set.als"));
}

// Adds the file that remembers for which version the tidying proposal was last carried through.
struct UneFoisParVersion : FichierCommande {
    fs::path version = essai.donnees() / "rangement-version.txt";
    std::string attendue = essai.appli.reglages().version;
};

TEST_F(UneFoisParVersion, LaVersionNEstEcriteQueSiToutesLesPropositionsOntReussi) {
    etat();
    fs::create_directories(suivi);
    // Offline, the step fails before anything is proposed. The version must then stay unwritten,
    // since writing it would end the retries for this version.
    reseau::perdu(essai.appli);
    soutien::executer(une_fois_par_version(essai.appli));
    EXPECT_EQ(occurrences(essai.journal(), "rangement : Pas de réseau. Le rangement se refera au "
                                           "retour.\n"),
              1U);
    EXPECT_FALSE(fs::exists(version));

    // Retried 300 s later by the loop, which ends once the version is written.
    socle::horloge::Manuelle manuelle;
    // Declared after the manual clock, the runtime is destroyed before it, so no loop is left
    // sleeping on a clock that is gone.
    socle::Runtime runtime(essais_service::options_runtime());
    auto fin = essais_service::demarrer(runtime, boucle(essai.appli));
    // The loop has to be asleep before the clock moves. If time advanced first, the sleep would
    // start from the new time and nothing would wake it.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    reseau::retrouve(essai.appli);
    manuelle.avancer(300s);
    // These ten seconds are real time, a limit that turns a stuck loop into a failure instead of a
    // hang.
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(soutien::DossierTemporaire::lire(version), attendue);

    // Done for this version: nothing more is asked, even offline.
    reseau::perdu(essai.appli);
    const auto avant = essai.journal();
    // The version is read with its surrounding blanks ignored. Being offline makes the check
    // sharp: if the step went on, it would add the "Pas de réseau." line and the journal would
    // differ.
    std::ofstream(version) << "  " << attendue << "\n";
    soutien::executer(une_fois_par_version(essai.appli));
    EXPECT_EQ(essai.journal(), avant);
}

TEST_F(UneFoisParVersion, LaBoucleSArreteApres288Tours) {
    etat();
    // A version other than the running one means that the step is still to be done, just as a
    // missing file does.
    std::ofstream(version) << "0.0.1";
    reseau::perdu(essai.appli);
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime(essais_service::options_runtime());
    auto fin = essais_service::demarrer(runtime, boucle(essai.appli));
    // Time is driven forward 300 s at a step until the loop ends by itself. 288 steps make 86,400
    // s, so the loop gives up after one day, with one failed try logged for each step.
    const int pas = essais_service::conduire(
        manuelle, [&] { return essais_service::pret(fin); }, 300s);
    EXPECT_EQ(pas, 288);
    EXPECT_EQ(occurrences(essai.journal(), "rangement : Pas de réseau."), 288U);
    // Giving up is not success: the old version stays, so the next start tries again.
    EXPECT_EQ(soutien::DossierTemporaire::lire(version), "0.0.1");
}

} // namespace
} // namespace velk::rangement
