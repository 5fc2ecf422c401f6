// The one-time clean-up of project titles against the stand-in service: which projects lose
// their trailing "Project", which keep it, the paging of an activity's titles and the marker.

#include <gtest/gtest.h>

#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/textes_essai.hpp"
#include "veille/titres.hpp"

namespace velk::essais {
namespace {

class Titres : public SuiteServiceLocal<Titres> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        static int numero = 0;
        courriel = fmt::format("titres{}@velk.test", ++numero);
        compte = nouveau_compte(s(), courriel);
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        (void)registre::lire(essai->appli);
    }

    std::string activite() {
        return s().controle("POST", "activites",
                            {{"nom", "Label"}, {"membres", {{{"utilisateur", compte.id}}}}})["id"];
    }
    std::string projet(const std::string& org, const std::string& titre) {
        return s().controle("POST", "projets", {{"titre", titre}, {"org", org}})["id"];
    }
    // A project of the activity linked to a folder of that relative path.
    std::string lier(const std::string& org, const std::string& relatif, const std::string& titre) {
        const auto id = projet(org, titre);
        const auto dossier = local.chemin() / relatif;
        fs::create_directories(dossier);
        registre::lier_dossier(essai->appli, dossier, id);
        return id;
    }
    std::string titre(const std::string& id) {
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["id"] == id) {
                return p["title"];
            }
        }
        return {};
    }
    void nettoyer() {
        registre::appliquer_en_attente(essai->appli);
        soutien::executer(titres::nettoyer_sans_attendre(essai->appli));
    }
    fs::path marqueur() const { return essai->dossier / std::string(titres::MARQUEUR); }
    std::size_t lignes(std::string_view texte) const {
        return soutien::occurrences(essai->journal(), texte);
    }
    std::size_t lectures_projets() const {
        return soutien::occurrences(s().journal(), "GET /rest/v1/projects ");
    }

    soutien::DossierTemporaire local;
    std::string courriel;
    Compte compte;
    std::unique_ptr<soutien::AppliEssai> essai;
};

TEST_F(Titres, RenommeLesTitresDeDossierSaufQuandLeTitrePropreExiste) {
    struct Cas {
        std::string dossier;
        std::string titre;
        std::string attendu;
    };
    // Each case in an activity of its own, with the other projects it holds.
    const std::vector<std::pair<std::vector<std::string>, std::vector<Cas>>> activites = {
        // Renamed.
        {{}, {{"A/Song Project", "Song Project", "Song"}}},
        // A live project titled "song" already: kept.
        {{"song"}, {{"B/Song Project", "Song Project", "Song Project"}}},
        // The only other "Song" is in the trash: renamed.
        {{}, {{"C/Song Project", "Song Project", "Song"}}},
        // Two folders cleaning to Song: the first (in path order) renamed, the second kept.
        {{},
         {{"D/a/Song Project", "Song Project", "Song"},
          {"D/b/Song projet", "Song projet", "Song projet"}}},
        // Already renamed, and a folder with nothing to drop.
        {{}, {{"E/Song Project", "Song", "Song"}, {"F/Song", "Song", "Song"}}},
        // A double blank: the project's own title already has the clean key.
        {{}, {{"G/Deux  Mots", "Deux  Mots", "Deux  Mots"}}},
    };
    std::vector<std::pair<std::string, std::string>> attendus;
    std::string corbeille;
    for (std::size_t i = 0; i < activites.size(); ++i) {
        const auto org = activite();
        for (const auto& autre : activites[i].first) {
            (void)projet(org, autre);
        }
        if (i == 2) {
            corbeille = projet(org, "Song");
            s().rest("POST", "rpc/trash_project", compte.jeton, json{{"p_id", corbeille}});
        }
        for (const auto& c : activites[i].second) {
            attendus.emplace_back(lier(org, c.dossier, c.titre), c.attendu);
        }
    }
    nettoyer();
    for (const auto& [id, attendu] : attendus) {
        EXPECT_EQ(titre(id), attendu) << id;
    }
    EXPECT_EQ(lignes("titres : 3 projet(s) renommé(s) sans « Project » ; 3 conflit(s), 0 "
                     "ignoré(s)"),
              1U)
        << essai->journal();
    const auto marque = json::parse(soutien::DossierTemporaire::lire(marqueur()));
    const auto conflit = [](const char* t) {
        return fmt::format(
            "« {} » : le titre sans « Project » existe déjà dans l'activité, gardé tel quel", t);
    };
    EXPECT_EQ(marque,
              (json{{"conflits",
                     {conflit("Song Project"), conflit("Song projet"), conflit("Deux  Mots")}},
                    {"ignores", json::array()},
                    {"renommes", 3}}));
    // Compact, keys in their order.
    EXPECT_TRUE(soutien::DossierTemporaire::lire(marqueur()).starts_with(R"({"conflits":[)"));

    // Done for good: the next run ends at once.
    const auto avant = lectures_projets();
    nettoyer();
    EXPECT_EQ(lignes("titres : "), 1U);
    EXPECT_EQ(lectures_projets(), avant);
}

TEST_F(Titres, UnRegistreVideLaisseLeMarqueurEtMilleTitresSeLisentEnDeuxPages) {
    nettoyer();
    EXPECT_EQ(soutien::DossierTemporaire::lire(marqueur()),
              R"({"conflits":[],"ignores":[],"renommes":0})");
    EXPECT_EQ(lignes("titres : 0 projet(s) renommé(s) sans « Project » ; 0 conflit(s), 0 "
                     "ignoré(s)"),
              1U);

    fs::remove(marqueur());
    const auto org = activite();
    json lignes_projets = json::array();
    for (int i = 0; i < 999; ++i) {
        lignes_projets.push_back({{"id", texte::nouvel_uuid()},
                                  {"slug", fmt::format("t{}", i)},
                                  {"org_id", org},
                                  {"title", fmt::format("Titre {}", i)}});
    }
    s().controle("POST", "lignes", {{"table", "projects"}, {"lignes", lignes_projets}});
    const auto id = lier(org, "Nuit Project", "Nuit Project");
    const auto avant = lectures_projets();
    nettoyer();
    // The project itself, then two pages of its activity's 1,000 titles.
    EXPECT_EQ(lectures_projets() - avant, 3U) << s().journal();
    EXPECT_EQ(titre(id), "Nuit");
    EXPECT_EQ(lignes("titres : 1 projet(s) renommé(s)"), 1U);
}

TEST_F(Titres, SansSessionRienNeSEcrit) {
    const auto org = activite();
    const auto id = lier(org, "Nuit Project", "Nuit Project");
    registre::appliquer_en_attente(essai->appli);
    // The same registry on a program that nobody signed in to.
    auto seul = appli_sur(s());
    (void)registre::lire(seul->appli);
    registre::lier_dossier(seul->appli, local.chemin() / "Nuit Project", id);
    registre::appliquer_en_attente(seul->appli);
    soutien::executer(titres::nettoyer_sans_attendre(seul->appli));
    EXPECT_FALSE(fs::exists(seul->dossier / std::string(titres::MARQUEUR)));
    EXPECT_EQ(soutien::occurrences(seul->journal(), "titres : "), 0U);
    EXPECT_EQ(titre(id), "Nuit Project");
}

} // namespace
} // namespace velk::essais
