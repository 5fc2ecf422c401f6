// The panel's watched folders: the list, watching a folder for a project or for an import,
// stopping a watch, and the two folder pickers.

#include <gtest/gtest.h>

#include "panneau_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "veille/veille.hpp"

namespace velk {
namespace {

using namespace essais_commandes;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Going through Json escapes quotes, backslashes and control characters in the arguments.
std::string args(const fs::path& dossier, std::string_view projet, std::string_view titre) {
    return Json{{"dossier", dossier.string()}, {"projet", projet}, {"titre", titre}}.dump();
}

// The panel and the temporary folder are new for each test, so the lists and event counts start
// empty.
struct Veilles : ::testing::Test {
    Panneau p;
    soutien::DossierTemporaire sons;

    // Batterie inside Sons gives the nested pair for the overlap refusals, and note.txt is a path
    // that exists without being a folder.
    void SetUp() override {
        fs::create_directories(sons / "Sons" / "Batterie");
        fs::create_directories(sons / "Sons 2");
        sons.ecrire("note.txt", "x");
    }
    // Gives the announcements since the panel was built, not since the last call, so the tests
    // compare running totals.
    std::vector<plateforme::essai::EvenementEmis> annonces() {
        return p.evenements(veille::EVENEMENT_VEILLES);
    }
};

// One added watch must show the same record in four places: the command's answer, the library's
// list, the event and the later reads.
TEST_F(Veilles, VeillerPoseLaVeilleEtAnnonceLaListeUneFois) {
    EXPECT_EQ(p.panneau("veilles"), ok("[]"));
    const auto reponse = p.panneau("veiller", args(sons / "Sons", " p1 ", "Démo"));
    ASSERT_TRUE(reponse) << reponse.error();
    const auto veilles = veille::liste(p.appli);
    ASSERT_EQ(veilles.size(), 1U);
    // The project as the page gave it, untrimmed; the record as the pages read it.
    EXPECT_EQ(veilles[0].projet, " p1 ");
    EXPECT_FALSE(veilles[0].pour_import);
    // The expected text is written from the stored record, so the test need not know values set
    // when the watch is added, such as its id.
    std::string attendu;
    veille::ecrire_veille(veilles[0], attendu);
    EXPECT_EQ(*reponse, attendu);
    const auto emis = annonces();
    ASSERT_EQ(emis.size(), 1U);
    // No window is named as the target, and the payload is the whole list, not just the new
    // record.
    EXPECT_EQ(emis[0].fenetre, std::nullopt);
    EXPECT_EQ(emis[0].charge, "[" + attendu + "]");
    EXPECT_EQ(p.panneau("veilles"), ok("[" + attendu + "]"));
    EXPECT_EQ(p.site("veilles"), ok("[" + attendu + "]"));
}

// One watch is placed first, so the list and the announcement count have a known value that the
// refusals must leave as they are.
TEST_F(Veilles, LesRefusDeVeillerNAjoutentRienNiNAnnoncent) {
    ASSERT_TRUE(p.panneau("veiller", args(sons / "Sons", "p1", "Démo")));
    const auto avant = veille::liste(p.appli);
    // One sentence serves both directions: Batterie lies inside the watched folder, and the
    // temporary root contains it. The quoted title is that of the existing watch, not the X being
    // added.
    const std::string IMBRIQUE =
        "Ce dossier en contient un déjà veillé, ou y est contenu (« Démo »).";
    const std::vector<std::pair<std::string, std::string>> cas = {
        // Blank once Unicode white space is trimmed: tested before the folder.
        {args(sons / "absent", "   ", "X"), "Choisis d'abord le projet à nourrir."},
        {args(sons / "Sons 2", " \u00a0\u3000\t", "X"), "Choisis d'abord le projet à nourrir."},
        {args(sons / "Sons 2", "", "X"), "Choisis d'abord le projet à nourrir."},
        // The texts of the watched folders reach the page unchanged.
        {args(sons / "absent", "p2", "X"), "Ce n'est pas un dossier."},
        {args(sons / "note.txt", "p2", "X"), "Ce n'est pas un dossier."},
        {args(sons / "Sons", "p2", "X"), "Ce dossier est déjà veillé pour « Démo »."},
        {args(sons / "Sons" / "Batterie", "p2", "X"), IMBRIQUE},
        {args(sons.chemin(), "p2", "X"), IMBRIQUE},
    };
    for (const auto& [arguments, phrase] : cas) {
        EXPECT_EQ(p.panneau("veiller", arguments), refus(phrase)) << arguments;
    }
    // Comparing whole records also catches a refusal that changes the existing watch without
    // adding one.
    EXPECT_EQ(veille::liste(p.appli), avant);
    // This one event belongs to the watch placed at the start.
    EXPECT_EQ(annonces().size(), 1U);
}

TEST_F(Veilles, LaFenetreDuSiteNePoseRienEtLesArgumentsPassentAvant) {
    // Both commands must follow the same order: read the arguments, then check the window.
    for (const char* commande : {"veiller", "surveiller_import"}) {
        EXPECT_EQ(p.site(commande, args(sons / "Sons", "p1", "Démo")), refus(REFUS_SITE))
            << commande;
        // Sent from the site's window on purpose: the missing title is reported, and not the site
        // refusal that complete arguments get just above.
        const auto sans_titre = p.site(commande, R"({"dossier":"/x","projet":"p1"})");
        EXPECT_EQ(sans_titre, refus(fmt::format("invalid args `titre` for command `{}`: command {} "
                                                "missing required key titre",
                                                commande, commande)));
        // Read in the table's order: the first one wrong is the one named.
        const auto mal = p.panneau(commande, R"({"dossier":1,"projet":2,"titre":"t"})");
        // Both dossier and projet have the wrong type. The assertion must stop the test here,
        // since the error is read next.
        ASSERT_FALSE(mal);
        EXPECT_EQ(
            mal.error().find(fmt::format("invalid args `dossier` for command `{}`", commande)), 0U);
    }
    EXPECT_TRUE(veille::liste(p.appli).empty());
    EXPECT_TRUE(annonces().empty());
}

// An import watch differs from a project watch in three ways: an empty project is accepted, the
// answer is null instead of the record, and pour_import is true.
TEST_F(Veilles, SurveillerUnImportAccepteLeProjetVideEtCompteCeQuiEstDejaLa) {
    const auto avant = sons.ecrire("Sons 2/avant.wav", "x");
    sons.ecrire("Sons 2/notes.txt", "x");
    EXPECT_EQ(p.panneau("surveiller_import", args(sons / "Sons 2", "", "")), ok("null"));
    // Created after the watch began, so it must stay out of the set of files already seen.
    const auto apres = sons.ecrire("Sons 2/apres.wav", "x");
    const auto veilles = veille::liste(p.appli);
    ASSERT_EQ(veilles.size(), 1U);
    EXPECT_EQ(veilles[0].projet, "");
    EXPECT_TRUE(veilles[0].pour_import);
    {
        auto& etat = p.appli.etat<veille::Veilles>();
        // The set is read under its own lock, which the block releases before the panel is called
        // again.
        std::lock_guard verrou(etat.verrou_vus);
        // Of the three files, just avant.wav is recorded: notes.txt was there in time but is not
        // kept, and apres.wav came too late.
        EXPECT_EQ(etat.vus, (std::unordered_set<std::string>{avant.string()}));
    }
    const auto emis = annonces();
    ASSERT_EQ(emis.size(), 1U);
    EXPECT_EQ(emis[0].charge, veille::liste_json(p.appli));
    // The path seen at the start is also saved to disk, not just held in memory.
    EXPECT_NE(soutien::DossierTemporaire::lire(p.dossier / "veilles.json").find(avant.string()),
              std::string::npos);
    // The quotation marks enclose nothing because the first watch was given an empty title. The
    // check for an already watched folder covers imports too.
    EXPECT_EQ(p.panneau("surveiller_import", args(sons / "Sons 2", "p1", "X")),
              refus("Ce dossier est déjà veillé pour «  »."));
    EXPECT_EQ(annonces().size(), 1U);
    (void)apres;
}

TEST_F(Veilles, CesserUneVeilleInconnueReecritEtAnnonceMaisPasDepuisLeSite) {
    ASSERT_TRUE(p.panneau("veiller", args(sons / "Sons", "p1", "Démo")));
    const auto id = veille::liste(p.appli).at(0).id;
    const auto fichier = p.dossier / "veilles.json";

    // From the site's window: nothing removed, nothing written, nothing announced.
    fs::remove(fichier);
    // The site gets the same null as a successful stop, so the answer proves nothing. The file was
    // deleted beforehand so that a write would show by its return.
    EXPECT_EQ(p.site("cesser_veille", Json{{"id", id}}.dump()), ok("null"));
    EXPECT_EQ(veille::liste(p.appli).size(), 1U);
    EXPECT_FALSE(fs::exists(fichier));
    EXPECT_EQ(annonces().size(), 1U);

    // An unknown id removes nothing, yet the list is still written and announced again. The file's
    // return and the second event show it.
    EXPECT_EQ(p.panneau("cesser_veille", R"({"id":"inconnu"})"), ok("null"));
    EXPECT_TRUE(fs::exists(fichier));
    EXPECT_EQ(veille::liste(p.appli).size(), 1U);
    ASSERT_EQ(annonces().size(), 2U);
    EXPECT_EQ(annonces().back().charge, veille::liste_json(p.appli));

    EXPECT_EQ(p.panneau("cesser_veille", Json{{"id", id}}.dump()), ok("null"));
    EXPECT_TRUE(veille::liste(p.appli).empty());
    ASSERT_EQ(annonces().size(), 3U);
    // Stopping the last watch announces an empty array, so a page can clear its list from the
    // event alone.
    EXPECT_EQ(annonces().back().charge, "[]");
}

// Both pickers: the chosen local folder as text, null for everything else.
TEST_F(Veilles, LesDeuxSelecteursRepondentLeDossierOuNull) {
    using plateforme::AdresseChoisie;
    using plateforme::CheminChoisi;
    const auto choisi = sons / "Sons" / "Batterie";
    // The two commands differ here by the dialog's title alone; the answers expected below are the
    // same.
    const std::vector<std::pair<std::string, std::string>> selecteurs = {
        {"choisir_dossier", "Quel dossier VELK doit-il veiller ?"},
        {"import_choisir", "Quel dossier importer dans VELK ?"},
    };
    for (const auto& [commande, titre] : selecteurs) {
        SCOPED_TRACE(commande);
        // Dialogs add up across both rounds, so each round looks at those opened after this count.
        const auto avant = p.coquille.dialogues().size();
        p.coquille.repondre_dossier(CheminChoisi(choisi));
        EXPECT_EQ(p.panneau(commande), ok(Json(choisi.string()).dump()));
        // A local folder given as a file address is turned back into a plain path.
        p.coquille.repondre_dossier(AdresseChoisie{"file://" + choisi.string()});
        EXPECT_EQ(p.site(commande), ok(Json(choisi.string()).dump()));
        p.coquille.repondre_dossier(std::nullopt);
        EXPECT_EQ(p.panneau(commande), ok("null"));
        // An address that is not local gives null, the same answer as a cancelled dialog.
        p.coquille.repondre_dossier(AdresseChoisie{"sftp://serveur/Sons"});
        EXPECT_EQ(p.panneau(commande), ok("null"));
        // A dialog that cannot be shown throws in the blocking pool's job.
        p.coquille.echouer("choisir_dossier");
        EXPECT_EQ(p.panneau(commande), ok("null"));
        const auto dialogues = p.coquille.dialogues();
        // Five calls leave four dialogs: the one made to fail is not recorded.
        ASSERT_EQ(dialogues.size(), avant + 4);
        for (auto i = avant; i < dialogues.size(); ++i) {
            EXPECT_EQ(dialogues[i].dossier.titre, titre);
            EXPECT_EQ(dialogues[i].dossier.dossier_depart, std::nullopt);
        }
    }
    // The picker adds nothing itself.
    EXPECT_TRUE(veille::liste(p.appli).empty());
    // One line per picker, from its failed dialog. Cancelling or choosing a remote address does
    // not write this line.
    EXPECT_EQ(p.lignes("panneau : le choix du dossier a échoué"), 2U);
}

} // namespace
} // namespace velk
