/*
 * Exercises the forgetting of an activity's followed folder and the writing of the followed-folder
 * list in activites.json. The fixture sets up two activities whose folder paths share a prefix,
 * then the tests forget o1 and compare the file, the registry, the mirror state, the journal and
 * the emitted events. Later tests call the list writer directly, with no data folder, with a
 * damaged file and with a file whose reading is refused.
 */
#include "activites/activite.hpp"

#include <gtest/gtest.h>

#include "etat/registre.hpp"
#include "etat/registre_essai.hpp"
#include "miroir/etat_miroir.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk::activite {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

constexpr std::string_view LIGNE_JAMAIS_LU =
    "registre : modification demandée avant toute lecture, ignorée";

// The search resumes one character after each match, so overlapping matches count too: "aa" in
// "aaa" gives 2.
std::size_t compter(const std::string& texte, std::string_view motif) {
    std::size_t n = 0;
    for (auto i = texte.find(motif); i != std::string::npos; i = texte.find(motif, i + 1)) {
        ++n;
    }
    return n;
}

registre::Fiche fiche(std::string id) {
    return {std::move(id), "p", 1, "", 4, 5, "poste"};
}

// An activity o1 following <sons>/Label (three linked projects, their files, one sound on disk),
// a sibling folder <sons>/Labels of activity o2, and o1's mirror switched on.
struct Activites {
    // With lire_registre at false, activites.json and the mirror state are still written, but the
    // registry is neither read nor given links or cards.
    explicit Activites(bool lire_registre = true) {
        registre::essai::Reglages r;
        r.refuser_fil = true; // wake-ups are counted, nothing is written
        registre::essai::regler(essai.appli, r);
        label = (sons / "Label").string();
        // "Labels" starts with the whole of "Label", so a plain text prefix test on paths would
        // wrongly take o2's entries along with o1's.
        labels = (sons / "Labels").string();
        son = sons.ecrire("Label/P1/voix.wav", "RIFF");
        // The paths are pasted in without escaping, so this is valid JSON only while the temporary
        // folder's path holds no quote or backslash.
        essai.dossier.ecrire("activites.json",
                             "{\n  \"o1\": \"" + label + "\",\n  \"o2\": \"" + labels + "\"\n}");
        miroir::EtatMiroir etat;
        etat.org = "o1";
        etat.racine = label;
        etat.actif = true;
        etat.fichiers_total = 7;
        miroir::enregistrer_etat(essai.appli, etat);
        if (lire_registre) {
            registre::lire(essai.appli);
            // The three shapes matter: a direct child, one with a trailing slash and one two
            // levels down. With p4 below they make the four projects that the write-failure test
            // counts.
            for (const char* p : {"/P1", "/P2/", "/Sous/P3"}) {
                registre::lier_dossier(essai.appli, label + p, "p");
            }
            registre::lier_dossier(essai.appli, labels, "p4");
            registre::noter_fiche(essai.appli, label + "/P1/voix.wav", fiche("f1"));
            registre::noter_fiche(essai.appli, labels + "/x.wav", fiche("f2"));
            // Applied before f3 is queued, so the tests start with both kinds of entry: cards
            // already in the registry and one still waiting.
            registre::appliquer_en_attente(essai.appli);
            // Still queued when the forgetting starts: it must not survive it.
            registre::noter_fiche(essai.appli, label + "/P2/basse.wav", fiche("f3"));
        }
    }
    std::uint64_t reveils() { return registre::essai::compteurs(essai.appli).reveils; }
    std::string suivis() { return DossierTemporaire::lire(essai.dossier / "activites.json"); }

    soutien::AppliEssai essai;
    DossierTemporaire sons;
    std::string label;
    std::string labels;
    fs::path son;
};

TEST(OublierActivite, ToutCeQuiTientAuDossierEstOublieRienNEstSupprime) {
    Activites a;
    // Read after the fixture's own wake-ups, so the later comparison sees only those caused by the
    // forgetting.
    const auto reveils = a.reveils();
    ASSERT_TRUE(oublier_activite(a.essai.appli, "o1"));

    EXPECT_EQ(a.suivis(), "{\n  \"o2\": \"" + a.labels + "\"\n}");
    const auto etat = miroir::etat_de_l_activite(a.essai.appli, "o1");
    ASSERT_TRUE(etat);
    // The mirror is switched off but not erased: its root and its total of 7 files stay as the
    // fixture saved them.
    EXPECT_FALSE(etat->actif);
    EXPECT_EQ(etat->racine, a.label);
    EXPECT_EQ(etat->fichiers_total, 7U);

    const auto lu = registre::lire(a.essai.appli);
    EXPECT_EQ(lu->projets, (registre::Projets{{a.labels, "p4"}}));
    // Only o2's card is left, so f1 has been removed and the queued f3 has not slipped in
    // afterwards.
    ASSERT_EQ(lu->fichiers.size(), 1U);
    EXPECT_EQ(lu->fichiers.count(a.labels + "/x.wav"), 1U);
    EXPECT_GT(a.reveils(), reveils);

    EXPECT_EQ(compter(a.essai.journal(),
                      "activité o1 : dossier « " + a.label + " » plus suivi, rien n'est supprimé"),
              1U);
    EXPECT_EQ(a.essai.coquille.evenements(), (std::vector<plateforme::essai::EvenementEmis>{
                                                 {std::nullopt, "velk-bureau-activites", "{}"}}));
    EXPECT_EQ(DossierTemporaire::lire(a.son), "RIFF");

    // A second time: nothing left to forget, nothing written, logged or emitted.
    const auto journal = a.essai.journal();
    const auto suivis = a.suivis();
    ASSERT_TRUE(oublier_activite(a.essai.appli, "o1"));
    EXPECT_EQ(a.suivis(), suivis);
    EXPECT_EQ(a.essai.journal(), journal);
    EXPECT_EQ(a.essai.coquille.evenements().size(), 1U);
}

TEST(OublierActivite, SansDossierSuiviRienNEstFait) {
    soutien::AppliEssai essai;
    // An activity that follows no folder is a success, not an error, and activites.json is not
    // created just to say so.
    ASSERT_TRUE(oublier_activite(essai.appli, "o1"));
    EXPECT_FALSE(fs::exists(essai.dossier / "activites.json"));
    EXPECT_TRUE(essai.coquille.evenements().empty());
    EXPECT_EQ(essai.journal(), "");
}

TEST(OublierActivite, UnRegistrePasEncoreLuEstLuAvantDEtreChange) {
    Activites a(false);
    // Written once the fixture is built and the registry still unread, so these links can be
    // filtered only if oublier_activite reads the file before changing anything.
    a.essai.dossier.ecrire("dossier.json", "{\n  \"projets\": {\n    \"" + a.label +
                                               "/P1\": \"p\",\n    \"" + a.labels +
                                               "\": \"p4\"\n  },\n  \"fichiers\": {}\n}");

    ASSERT_TRUE(oublier_activite(a.essai.appli, "o1"));
    EXPECT_EQ(registre::lire(a.essai.appli)->projets, (registre::Projets{{a.labels, "p4"}}));
    // This journal line would mean that the change was asked for too early and dropped, leaving
    // o1's link in place.
    EXPECT_EQ(compter(a.essai.journal(), LIGNE_JAMAIS_LU), 0U);
    EXPECT_EQ(a.suivis(), "{\n  \"o2\": \"" + a.labels + "\"\n}");
    EXPECT_FALSE(miroir::etat_de_l_activite(a.essai.appli, "o1")->actif);
    EXPECT_EQ(a.essai.coquille.evenements().size(), 1U);
}

TEST(OublierActivite, UnEchecDEcritureNeChangeRien) {
    Activites a;
    // The atomic write's temporary name taken by a folder: the write fails even for root.
    fs::create_directory(a.essai.dossier / "activites.json.ecriture");
    const auto suivis = a.suivis();

    EXPECT_EQ(oublier_activite(a.essai.appli, "o1"),
              Resultat<void>(Echec("L'écriture sur le disque a échoué.")));
    EXPECT_EQ(a.suivis(), suivis);
    EXPECT_NE(a.essai.journal().find("disque : "), std::string::npos);
    // Mirror, links and events are all as before, which holds only if the file is written before
    // any of them is touched. Changing them first would leave o1 half forgotten when the disk
    // fails.
    EXPECT_TRUE(miroir::etat_de_l_activite(a.essai.appli, "o1")->actif);
    EXPECT_EQ(registre::lire(a.essai.appli)->projets.size(), 4U);
    EXPECT_TRUE(a.essai.coquille.evenements().empty());
}

TEST(DossiersSuivis, EcritureEtSesEchecs) {
    soutien::AppliEssai essai;
    // o2 is passed first yet o1 is written first, so the output follows key order. The quotes in
    // o1's path are escaped in the file and come back unchanged on reading.
    ASSERT_TRUE(ecrire_dossiers_suivis(essai.appli, {{"o2", "/b"}, {"o1", "/a \"x\""}}));
    EXPECT_EQ(DossierTemporaire::lire(essai.dossier / "activites.json"),
              "{\n  \"o1\": \"/a \\\"x\\\"\",\n  \"o2\": \"/b\"\n}");
    EXPECT_EQ(lire_dossiers_suivis(essai.appli).at("o1"), "/a \"x\"");
    // An empty list still replaces the file, with an empty object, so the entries written above do
    // not linger.
    ASSERT_TRUE(ecrire_dossiers_suivis(essai.appli, {}));
    EXPECT_EQ(DossierTemporaire::lire(essai.dossier / "activites.json"), "{}");

    app::Appli sans_donnees(std::nullopt);
    EXPECT_EQ(ecrire_dossiers_suivis(sans_donnees, {{"o1", "/a"}}),
              Resultat<void>(Echec("Dossier des données introuvable.")));
}

TEST(DossiersSuivis, UnFichierAbimeEstGardeAvantDEtreRemplace) {
    soutien::AppliEssai essai;
    // The text stops after o2's key and cannot be parsed. Its exact bytes must be kept under the
    // .illisible name before the new list takes its place.
    essai.dossier.ecrire("activites.json", R"({"o1": "/a", "o2": )");
    ASSERT_TRUE(ecrire_dossiers_suivis(essai.appli, {{"o3", "/c"}}));
    EXPECT_EQ(DossierTemporaire::lire(essai.dossier / "activites.json.illisible"),
              R"({"o1": "/a", "o2": )");
    // Only o3 remains: o1 is not picked out of the damaged text, even though its entry was
    // complete.
    EXPECT_EQ(lire_dossiers_suivis(essai.appli).size(), 1U);
}

TEST(DossiersSuivis, UnFichierQuiNeSeLitPasNEstPasRemplace) {
    soutien::AppliEssai essai;
    const auto chemin = essai.dossier.ecrire("activites.json", R"({"o1": "/a"})");
    // The content is valid here and only its reading fails. Writing over it would lose o1's
    // folder, so the writer must give up with an error.
    soutien::LectureRefusee refus({chemin});
    EXPECT_EQ(ecrire_dossiers_suivis(essai.appli, {{"o3", "/c"}}),
              Resultat<void>(Echec("L'écriture sur le disque a échoué.")));
    EXPECT_EQ(DossierTemporaire::lire(chemin), R"({"o1": "/a"})");
}

} // namespace
} // namespace velk::activite
