// The title clean-up against a fake database: what a folder with nothing to drop costs, an
// activity whose titles cannot be read, and the marker that ends every later run.

#include "veille/titres.hpp"

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::titres {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Titres : ::testing::Test {
    soutien::ServeurEssai base{soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    std::unique_ptr<essais_service::AppliService> essai;
    soutien::DossierTemporaire local;
    const std::string org = texte::nouvel_uuid();
    std::atomic<bool> titres_lisibles{false};

    void SetUp() override {
        auto options = essais_service::options_site();
        options.reglages.domaine_base = fmt::format("localhost:{}", base.port());
        essai = std::make_unique<essais_service::AppliService>(options);
        essai->appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        essai->connecter(3'000);
        (void)registre::lire(essai->appli);
        // Every project is titled after its folder; the activity's titles as the test says.
        base.route("GET", "/rest/v1/projects", [this](const auto& r, httplib::Response& res) {
            if (r.requete.starts_with("select=title&")) {
                if (titres_lisibles) {
                    res.set_content("[]", "application/json");
                } else {
                    res.status = 503;
                    res.set_content("occupé", "text/plain");
                }
                return;
            }
            const auto id = r.requete.substr(r.requete.find("id=eq.") + 6);
            res.set_content(
                json::array({{{"id", id}, {"title", titres_des[id]}, {"org_id", org}}}).dump(),
                "application/json");
        });
        base.repondre("POST", "/rest/v1/rpc/renommer_projet", 204);
    }

    std::map<std::string, std::string> titres_des;
    void lier(const std::string& nom) {
        const auto id = texte::nouvel_uuid();
        titres_des[id] = nom;
        fs::create_directories(local / nom);
        registre::lier_dossier(essai->appli, local / nom, id);
        registre::appliquer_en_attente(essai->appli);
    }
    void nettoyer() { soutien::executer(nettoyer_sans_attendre(essai->appli)); }
    fs::path marqueur() const { return essai->dossier / std::string(MARQUEUR); }
    std::size_t appels() const { return base.requetes().size(); }
};

TEST_F(Titres, UneActiviteIllisibleLaisseSansMarqueurEtLaFoisSuivanteAboutit) {
    // Nothing to drop from this name: not even a read.
    lier("Song");
    nettoyer();
    EXPECT_EQ(appels(), 0U);
    ASSERT_TRUE(fs::exists(marqueur()));
    fs::remove(marqueur());

    lier("Nuit Project");
    nettoyer();
    EXPECT_FALSE(fs::exists(marqueur()));
    EXPECT_EQ(soutien::occurrences(
                  essai->journal(),
                  "titres : 0 projet(s) renommé(s) sans « Project » ; 0 conflit(s), 1 ignoré(s)"),
              1U);
    const auto renommages = [&] {
        return std::ranges::count_if(base.requetes(), [](const auto& r) {
            return r.chemin == "/rest/v1/rpc/renommer_projet";
        });
    };
    EXPECT_EQ(renommages(), 0);

    titres_lisibles = true;
    nettoyer();
    ASSERT_TRUE(fs::exists(marqueur()));
    EXPECT_EQ(renommages(), 1);
    EXPECT_EQ(json::parse(base.requetes().back().corps).value("p_titre", ""), "Nuit");
    EXPECT_EQ(json::parse(base.requetes().back().corps).value("p_project", "").size(), 36U);
    EXPECT_EQ(soutien::DossierTemporaire::lire(marqueur()),
              R"({"conflits":[],"ignores":[],"renommes":1})");

    // With the marker there, nothing more is asked, nothing more is written.
    const auto avant = appels();
    nettoyer();
    EXPECT_EQ(appels(), avant);
    EXPECT_EQ(soutien::occurrences(essai->journal(), "titres : "), 3U);
}

// A rename refused because the session expired under the run leaves no marker: the next start
// runs the clean-up again, and with a session it ends with the marker.
TEST_F(Titres, UnRenommageRefusePourSessionExpireeLaisseSansMarqueur) {
    titres_lisibles = true;
    lier("Nuit Project");
    base.repondre("POST", "/rest/v1/rpc/renommer_projet", 401, R"({"message":"JWT expired"})");
    nettoyer();
    EXPECT_FALSE(fs::exists(marqueur())) << essai->journal();
    EXPECT_EQ(soutien::occurrences(
                  essai->journal(),
                  "titres : 0 projet(s) renommé(s) sans « Project » ; 0 conflit(s), 1 ignoré(s)"),
              1U);

    base.repondre("POST", "/rest/v1/rpc/renommer_projet", 204);
    nettoyer();
    ASSERT_TRUE(fs::exists(marqueur()));
    EXPECT_EQ(soutien::DossierTemporaire::lire(marqueur()),
              R"({"conflits":[],"ignores":[],"renommes":1})");
}

// A marker that cannot be written is said once in the journal; the next start tries again.
TEST_F(Titres, UnMarqueurQuiNePeutSEcrireSeDitDansLeJournal) {
    disque::refuser_ecriture_pour_essai([](const fs::path& p) -> std::optional<std::error_code> {
        if (p.filename().string().starts_with(std::string(MARQUEUR))) {
            return std::make_error_code(std::errc::read_only_file_system);
        }
        return std::nullopt;
    });
    nettoyer();
    disque::refuser_ecriture_pour_essai({});
    EXPECT_FALSE(fs::exists(marqueur()));
    EXPECT_EQ(soutien::occurrences(essai->journal(), "titres : écriture de « "), 1U)
        << essai->journal();
    EXPECT_EQ(soutien::occurrences(essai->journal(), "titres : 0 projet(s)"), 1U);
    nettoyer();
    EXPECT_TRUE(fs::exists(marqueur()));
}

} // namespace
} // namespace velk::titres
