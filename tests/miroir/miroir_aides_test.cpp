/*
 * Checks the helpers that tell what is already done and where a file belongs: views of the journal
 * of facts, folder comparison, project keys under a root, and the small decisions on kind, change
 * and membership. The tests that need stored data write it into the data folder of an AppliEssai
 * and read it back through the helper. The others run tables of plain values through a single
 * function.
 */
#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "miroir/aides.hpp"
#include "miroir/faits.hpp"
#include "miroir/lignes.hpp"
#include "soutien/appli_essai.hpp"
#include "studio/studio_collecte.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;

TEST(VuesDuJournal, LiensDansLOrdreIndexEtDernierFaitDUnChemin) {
    soutien::AppliEssai essai;
    noter_fait(essai, "/m/a.wav", 1, 2, "f1");
    noter_fait(essai, "/m/b.wav", 3, 4, "vide");
    noter_fait(essai, "/m/a.wav", 5, 6, "f2");
    noter_fait(essai, "/m/c.wav", 7, 8, "f3");
    noter_fait(essai, "/m/c.wav", 7, 9, "vide");

    // The links keep all five lines in the order written, repeated paths and "vide" included.
    EXPECT_EQ(liens_faits(essai), (std::vector<LienFait>{{"/m/a.wav", "f1"},
                                                         {"/m/b.wav", "vide"},
                                                         {"/m/a.wav", "f2"},
                                                         {"/m/c.wav", "f3"},
                                                         {"/m/c.wav", "vide"}}));
    // The index keeps one size and date per path, those of the last line. A "vide" line counts
    // here: c.wav gives {7, 9}, not {7, 8}.
    EXPECT_EQ(index_faits(essai),
              (IndexFaits{{"/m/a.wav", {5, 6}}, {"/m/b.wav", {3, 4}}, {"/m/c.wav", {7, 9}}}));

    EXPECT_EQ(fait_du_chemin(essai, "/m/a.wav"), (Fait{"/m/a.wav", 5, 6, "f2"}));
    // Its only line is "vide", which is no link, so there is no fact to return even though the
    // index above knows the path.
    EXPECT_EQ(fait_du_chemin(essai, "/m/b.wav"), std::nullopt);
    EXPECT_EQ(fait_du_chemin(essai, "/m/c.wav"), std::nullopt); // the later "vide" decides
    EXPECT_EQ(fait_du_chemin(essai, "/m/d.wav"), std::nullopt);

    // With no data folder the views are empty rather than failing.
    app::Appli sans_donnees(std::nullopt);
    EXPECT_TRUE(liens_faits(sans_donnees).empty());
    EXPECT_TRUE(index_faits(sans_donnees).empty());
}

TEST(EstSous, AccentsToleresCasseGardee) {
    const struct {
        fs::path chemin;
        fs::path dossier;
        bool sous;
    } cas[] = {
        {"/Musique/été", "/Musique/été", true},
        {"/Musique/été/Chanson.als", "/Musique/ete", true},
        {"/Musique/ete/Chanson.als", "/Musique/été", true},
        // A precomposed capital keeps its accent; a decomposed one loses it.
        {"/Musique/\u00C9t\u00E9", "/Musique/Ete", false},
        {"/Musique/E\u0301te\u0301/x", "/Musique/Ete", true},
        {"/musique/x", "/Musique", false},
        {"/Musique", "/Musique/ete", false}, // the folder is not under a deeper path
        {"/Musique/Cæsar", "/Musique/Caesar", false},
        {"/Musiques/x", "/Musique", false},
        {"/Musique//ete/", "/Musique/ete", true},
    };
    // Whole path components are compared, not text prefixes: "/Musiques/x" starts with "/Musique"
    // but is not under it, while doubled and trailing slashes make no difference.
    for (const auto& c : cas) {
        EXPECT_EQ(est_sous(c.chemin, c.dossier), c.sous) << c.chemin << " sous " << c.dossier;
    }
}

TEST(ProjetsSousRacine, ClesDesProjetsEtDesDossiersAuDessus) {
    soutien::AppliEssai essai;
    registre::Registre r;
    // Only p1, p2 and p3 yield keys: p4 is the root itself, p5 has "/R" deeper in its path, and p6
    // differs from the root by case.
    r.projets = {{"/R/Artiste/Projet", "p1"},    {"/R/Projet2", "p2"},
                 {"/R/Été/Album/Morceau", "p3"}, {"/R", "p4"},
                 {"/Autre/R/Projet", "p5"},      {"/r/Projet6", "p6"}};
    essai.dossier.ecrire("dossier.json", registre::encoder(r));

    const auto lu = projets_sous_racine(essai.appli, "/R");
    // Keys are lowercased and lose their accents, so "Été" becomes "ete", whereas est_sous keeps a
    // precomposed capital.
    EXPECT_EQ(lu.projets,
              (ClesDossiers{{"artiste", "projet"}, {"projet2"}, {"ete", "album", "morceau"}}));
    // Only folders strictly between the root and a project are listed. Projet2 sits directly under
    // the root and adds none.
    EXPECT_EQ(lu.au_dessus, (ClesDossiers{{"artiste"}, {"ete"}, {"ete", "album"}}));
}

TEST(EstSolo, SeulLePremierKindSoloEnMinuscules) {
    using nlohmann::json;
    EXPECT_FALSE(est_solo({}));
    EXPECT_TRUE(est_solo({json{{"kind", "solo"}}, json{{"kind", "label"}}}));
    EXPECT_FALSE(est_solo({json{{"kind", "SOLO"}}}));
    EXPECT_FALSE(est_solo({json{{"kind", "label"}}, json{{"kind", "solo"}}}));
    EXPECT_FALSE(est_solo({json{{"genre", "solo"}}}));
    // An element that is not an object must give false, not raise an error.
    EXPECT_FALSE(est_solo({json("solo")}));
}

TEST(AMonter, DejaFaitSeulementAvecLaMemeTailleEtLaMemeDate) {
    FichierMiroir f;
    f.chemin = "/R/A/P/x.wav";
    f.taille = 10;
    f.modifie = 100;
    const std::string cle = "/R/A/P/x.wav";
    // A match in either index is enough, but size and date must agree within one entry. In the
    // fourth row the journal has the right size and the other index the right date, and the file
    // must still go up. Paths are compared with their case, as the "X.wav" row shows.
    const struct {
        IndexFaits journal;
        IndexFaits autre;
        bool a_monter;
    } cas[] = {
        {{{cle, {10, 100}}}, {}, false},
        {{}, {{cle, {10, 100}}}, false},
        {{{cle, {11, 100}}}, {}, true},
        {{{cle, {10, 101}}}, {{cle, {9, 100}}}, true},
        {{{"/R/A/P/X.wav", {10, 100}}}, {}, true},
        {{}, {}, true},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(a_monter(c.journal, c.autre, f), c.a_monter);
    }
}

TEST(PairesHorsEnsemble, UnDossierHorsDeLEnsembleSeulement) {
    const std::unordered_set<std::string> ensemble{"d1"};
    // A project without a folder is never reported: only a folder that is present and missing from
    // the set gives the pair back, unchanged.
    EXPECT_EQ(paires_hors_ensemble(ensemble, {"Titre", std::nullopt}), std::nullopt);
    EXPECT_EQ(paires_hors_ensemble(ensemble, {"Titre", "d1"}), std::nullopt);
    EXPECT_EQ(paires_hors_ensemble(ensemble, {"Titre", "d2"}),
              (studio::ProjetStudio{"Titre", "d2"}));
}

} // namespace
} // namespace velk::miroir
