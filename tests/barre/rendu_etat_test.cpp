// The renders state behind the tray's automatic-renders item: rendus.json read once, the light
// switched off, the state written back, both journals and the events.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/barre.hpp"
#include "etat/json.hpp"
#include "rendus/rendu.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk {
namespace {

using nlohmann::json;
using soutien::DossierTemporaire;

// Writes one mission as JSON; doubled braces are literal ones in fmt. The optional fields such as
// "projet" and "tentatives" are left out on purpose. The extra text lands just before the closing
// brace, so it has to begin with a comma: mission(1, "fini", R"(,"debut":-1)") ends in
// "sorties":["x"],"debut":-1}.
std::string mission(int n, std::string_view etat = "fini", std::string_view extra = "") {
    return fmt::format(R"({{"id":"m{}","als":"/a/{}.als","titre":"T{}","stems":false,)"
                       R"("etat":"{}","origine":"site","cree":{},"sorties":["x"]{}}})",
                       n, n, n, etat, n, extra);
}

// The missions are pasted between the brackets as they are, so several of them need commas already
// between them, and an empty string gives an empty list.
std::string etat_avec(std::string missions, bool feu = true) {
    return fmt::format(R"({{"feu_vert":{},"missions":[{}],"maitres":{{"a":"b"}}}})", feu, missions);
}

class EtatRendus : public ::testing::Test {
protected:
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the next line reads it.
    void ecrire(const std::string& texte) { std::ofstream(fichier()) << texte; }
    std::filesystem::path fichier() const { return essai.donnees() / "rendus.json"; }
    // Keeps the events of one name in the order they were emitted, so that a test can count them
    // without caring about the others.
    std::vector<plateforme::essai::EvenementEmis> evenements(std::string_view nom) const {
        std::vector<plateforme::essai::EvenementEmis> r;
        for (auto& e : essai.coquille.evenements()) {
            if (e.nom == nom) {
                r.push_back(e);
            }
        }
        return r;
    }
    soutien::AppliEssai essai;
};

TEST_F(EtatRendus, LesFichiersIllisiblesDonnentLEtatVide) {
    // Each text breaks one rule of the reader. A repeated key is refused even when both values
    // agree, at the top as well as inside a mission, and a single bad mission refuses the whole
    // file.
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"sans feu_vert", R"({"missions":[]})"},
        {"sans missions", R"({"feu_vert":true})"},
        {"état inconnu", etat_avec(mission(1, "perdu"))},
        {"clé répétée", R"({"feu_vert":true,"feu_vert":true,"missions":[]})"},
        {"clé répétée dans une mission", etat_avec(mission(1, "fini", R"(,"id":"bis")"))},
        {"champ requis absent", R"({"feu_vert":true,"missions":[{"id":"x"}]})"},
        {"entier négatif", etat_avec(mission(1, "fini", R"(,"debut":-1)"))},
        {"mission en tableau", R"({"feu_vert":true,"missions":[["a"]]})"},
        {"pas du JSON", "{feu"},
        {"texte après", R"({"feu_vert":true,"missions":[]} x)"},
    };
    for (const auto& [nom, texte] : cas) {
        EXPECT_FALSE(rendu::lire_missions(texte)) << nom;
    }
    // Only one case goes through the file, because the application reads it once and the fixture
    // has one application. There the refusal turns into the default state.
    ecrire(cas[0].second);
    EXPECT_EQ(rendu::lire_etat(essai.appli), rendu::EtatRendus{});
}

TEST_F(EtatRendus, LesChampsFacultatifsEtInconnusSontLusSansBruit) {
    const auto lu = rendu::lire_missions(R"({"feu_vert":true,"missions":[)" +
                                         mission(1, "en_cours", R"(,"autre":[1,2])") +
                                         R"(],"ignore":{"x":1}})");
    ASSERT_TRUE(lu);
    EXPECT_TRUE(lu->maitres.empty());
    ASSERT_EQ(lu->missions.size(), 1U);
    const auto& m = lu->missions[0];
    // A missing counter reads as 0, a missing optional text as no value.
    EXPECT_EQ(m.tentatives, 0U);
    EXPECT_EQ(m.projet, std::nullopt);
    // Parsing alone keeps a mission that was running as running. It is lire_etat that shows it as
    // waiting, as the next test checks.
    EXPECT_EQ(m.etat, rendu::EtatMission::en_cours);

    // Written back: every field in its place, none as null.
    const auto texte = rendu::ecrire_missions(*lu);
    EXPECT_NE(texte.find(R"("projet": null)"), std::string::npos);
    EXPECT_NE(texte.find(R"("chance_version": null)"), std::string::npos);
    // Unknown fields are accepted on reading but not carried into the file that is written.
    EXPECT_EQ(texte.find("autre"), std::string::npos);
    EXPECT_LT(texte.find("\"feu_vert\""), texte.find("\"missions\""));
    EXPECT_LT(texte.find("\"missions\""), texte.find("\"maitres\""));
    // The written text has to read back to an equal state, explicit nulls included.
    EXPECT_EQ(rendu::lire_missions(texte), lu);
}

TEST_F(EtatRendus, EteindreGardeLesDeuxCentsDernieresEtPrevient) {
    std::string missions;
    for (int i = 0; i < 250; ++i) {
        // Builds m0 to m249, with only the last one left running.
        missions += (i ? "," : "") + mission(i, i == 249 ? "en_cours" : "fini");
    }
    ecrire(etat_avec(missions));
    auto lu = rendu::lire_etat(essai.appli);
    ASSERT_EQ(lu.missions.size(), 250U);
    EXPECT_TRUE(lu.feu_vert);
    // Read once per run: a later change of the file is not seen.
    ecrire(R"({"feu_vert":false,"missions":[]})");
    EXPECT_EQ(rendu::lire_etat(essai.appli).missions.size(), 250U);
    // Seen as waiting, kept as it is until the next save.
    EXPECT_EQ(lu.missions.back().etat, rendu::EtatMission::en_attente);

    bool coche = true;
    // The test takes the tray's place in the hook, which is free because no tray was built here.
    ASSERT_TRUE(main::COCHE_RENDUS(essai.appli).remplir([&coche](bool c) { coche = c; }));
    rendu::regler_feu_vert(essai.appli, false);
    EXPECT_FALSE(coche);

    const auto ecrit = rendu::lire_missions(DossierTemporaire::lire(fichier()));
    ASSERT_TRUE(ecrit);
    EXPECT_FALSE(ecrit->feu_vert);
    ASSERT_EQ(ecrit->missions.size(), 200U);
    // 250 missions less the 200 kept drops m0 to m49, so the oldest one left is m50.
    EXPECT_EQ(ecrit->missions.front().id, "m50");
    EXPECT_EQ(ecrit->missions.back().etat, rendu::EtatMission::en_attente);
    EXPECT_EQ(ecrit->maitres, (std::map<std::string, std::string>{{"a", "b"}}));

    const auto resume = evenements("velk-bureau:rendus");
    ASSERT_EQ(resume.size(), 1U);
    // The summary counts what was kept, 200, and not the 250 that were read.
    EXPECT_EQ(json::parse(resume[0].charge), (json{{"feuVert", false}, {"missions", 200}}));
    const auto rendus = evenements("rendus");
    ASSERT_EQ(rendus.size(), 1U);
    EXPECT_EQ(json::parse(rendus[0].charge)["missions"].size(), 200U);
    const auto journal = evenements("rendus-journal");
    ASSERT_EQ(journal.size(), 1U);
    // The payload is JSON text, which is why the quotes are part of the expected string.
    EXPECT_EQ(journal[0].charge, "\"feu vert éteint\"");
    EXPECT_NE(essai.journal().find("rendu : feu vert éteint"), std::string::npos);
    const auto ligne = DossierTemporaire::lire(essai.donnees() / "rendus-journal.txt");
    // Something comes before the message on the line, so only its end is compared.
    EXPECT_TRUE(ligne.ends_with(" feu vert éteint\n")) << ligne;
}

TEST_F(EtatRendus, AllumerNeChangeRien) {
    // The light is already on in this file. Asking for it again must not write, emit or log
    // anything, and the file is compared byte for byte to show that it was not saved again.
    ecrire(etat_avec(""));
    rendu::regler_feu_vert(essai.appli, true);
    EXPECT_TRUE(essai.coquille.evenements().empty());
    EXPECT_EQ(DossierTemporaire::lire(fichier()), etat_avec(""));
    EXPECT_FALSE(std::filesystem::exists(essai.donnees() / "rendus-journal.txt"));
    EXPECT_EQ(essai.journal().find("rendu"), std::string::npos);
}

TEST_F(EtatRendus, EteindreUnFeuDejaEteintEnregistreEtPrevientQuandMeme) {
    // There is no file at first, so the light starts off. Each call still saves and emits, hence
    // two events of each name, and the saved file reads back as the default state.
    rendu::regler_feu_vert(essai.appli, false);
    rendu::regler_feu_vert(essai.appli, false);
    EXPECT_EQ(evenements("rendus").size(), 2U);
    EXPECT_EQ(evenements("velk-bureau:rendus").size(), 2U);
    EXPECT_EQ(evenements("rendus-journal").size(), 2U);
    EXPECT_EQ(rendu::lire_missions(DossierTemporaire::lire(fichier())), rendu::EtatRendus{});
}

TEST_F(EtatRendus, UnFichierAbimeEstGardeAvantDEtreRemplace) {
    ecrire("{abîmé");
    EXPECT_EQ(rendu::lire_etat(essai.appli), rendu::EtatRendus{});
    // Reading alone leaves it in place.
    EXPECT_EQ(DossierTemporaire::lire(fichier()), "{abîmé");
    // Saving is what moves the damaged text aside, before the new state takes its name. The
    // temporary file used for writing must be gone afterwards.
    rendu::regler_feu_vert(essai.appli, false);
    EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "rendus.json.illisible"), "{abîmé");
    EXPECT_TRUE(rendu::lire_missions(DossierTemporaire::lire(fichier())));
    EXPECT_FALSE(std::filesystem::exists(essai.donnees() / "rendus.json.ecriture"));
}

TEST_F(EtatRendus, LeJournalDesRendusChangeDeGenerationAuDelaDeSaTaille) {
    const auto journal = essai.donnees() / "rendus-journal.txt";
    const auto ancien = essai.donnees() / "rendus-journal.1.txt";
    // The limit is inclusive: a journal of exactly the maximum size is still appended to, and one
    // byte more moves it to the older generation before the line is written to a fresh file.
    for (const std::uintmax_t taille : {rendu::TAILLE_JOURNAL_MAX, rendu::TAILLE_JOURNAL_MAX + 1}) {
        // Clears the previous round's result; removing a file that does not exist is no error.
        std::filesystem::remove(ancien);
        std::ofstream(journal, std::ios::trunc) << std::string(taille, 'x');
        rendu::regler_feu_vert(essai.appli, false);
        if (taille == rendu::TAILLE_JOURNAL_MAX) {
            EXPECT_FALSE(std::filesystem::exists(ancien));
            EXPECT_GT(std::filesystem::file_size(journal), taille);
        } else {
            EXPECT_EQ(std::filesystem::file_size(ancien), taille);
            EXPECT_TRUE(DossierTemporaire::lire(journal).ends_with(" feu vert éteint\n"));
            // The fresh journal holds little more than the new line, which shows that the old
            // content was moved and not copied.
            EXPECT_LT(std::filesystem::file_size(journal), 100U);
        }
    }
}

} // namespace
} // namespace velk
