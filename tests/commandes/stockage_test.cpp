// The panel's storage box: the settings it saves and the saver's state it reads.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bibliotheque/racine.hpp"
#include "bibliotheque/stockage.hpp"
#include "panneau_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/ecriture_refusee.hpp"
#include "soutien/environnement.hpp"

namespace velk {
namespace {

using namespace essais_commandes;
namespace fs = std::filesystem;

// The free space the system reports, whatever the volume.
plateforme::Remplacements libres(std::uint64_t octets) {
    plateforme::Remplacements r;
    // The byte count is captured by value, so the hook stays valid after this function has
    // returned.
    r.espace_libre = [octets](const std::filesystem::path&) { return octets; };
    return r;
}
using soutien::DossierTemporaire;

// Builds the exact text expected on disk: two-space indent, this key order, no final newline. The
// doubled braces are fmt escapes for single ones.
std::string fichier(bool actif, unsigned delai, unsigned limite, unsigned derniers) {
    return fmt::format("{{\n  \"actif\": {},\n  \"delai_jours\": {},\n  \"limite_go\": {},\n"
                       "  \"derniers\": {}\n}}",
                       actif, delai, limite, derniers);
}
// The same four values in the compact form the command answers with, in the same key order as the
// file.
std::string reponse(bool actif, unsigned delai, unsigned limite, unsigned derniers) {
    return fmt::format(R"({{"actif":{},"delai_jours":{},"limite_go":{},"derniers":{}}})", actif,
                       delai, limite, derniers);
}
// Puts the prefix of an argument that could not be read before its detail, so the cases below
// state the detail alone.
std::string erreur(std::string_view detail) {
    return fmt::format("invalid args `reglages` for command `stockage_regler`: {}", detail);
}

// GoogleTest builds a new fixture for each test, so no saved settings or log lines carry over from
// one test to the next.
struct Stockage : ::testing::Test {
    Panneau p;
    fs::path reglages() const { return p.donnees() / stockage::FICHIER_REGLAGES; }
    // The value is spliced in as raw JSON text, so it must be valid JSON by itself. This lets a
    // case pass an array or a bare string as well as an object.
    ReponseCommande regler(const std::string& valeur) {
        return p.panneau("stockage_regler", R"({"reglages": )" + valeur + "}");
    }
};

// A field left out takes its default (true, 30, 0, 5), and a number out of range is brought to the
// nearest bound: a delay of 0 becomes 1, 366 becomes 365, 51 becomes 50 and 100001 becomes 100000.
// An unknown key is ignored. An array fills the fields by position, so [false, 10] sets actif and
// delai_jours.
TEST_F(Stockage, LesReglagesSontRamenesEcritsEtNotes) {
    struct Cas {
        const char* argument;
        bool actif;
        unsigned delai, limite, derniers;
    } cas[] = {
        {R"({"delai_jours": 0})", true, 1, 0, 5},
        {R"({"delai_jours": 365})", true, 365, 0, 5},
        {R"({"delai_jours": 366})", true, 365, 0, 5},
        {R"({"derniers": 51})", true, 30, 0, 50},
        {R"({"limite_go": 100001, "autre": "x"})", true, 30, 100000, 5},
        {R"({"actif": false})", false, 30, 0, 5},
        {R"([false, 10])", false, 10, 0, 5},
        {R"([])", true, 30, 0, 5},
        {R"({"derniers": 7, "actif": false, "limite_go": 3, "delai_jours": 9})", false, 9, 3, 7},
    };
    // The cases share one panel and each save replaces the previous one. The row with derniers 51
    // expects a delay of 30 although the row before it saved 365: a missing field returns to its
    // default, not to the stored value.
    for (const auto& c : cas) {
        EXPECT_EQ(regler(c.argument), ok(reponse(c.actif, c.delai, c.limite, c.derniers)))
            << c.argument;
        EXPECT_EQ(DossierTemporaire::lire(reglages()),
                  fichier(c.actif, c.delai, c.limite, c.derniers))
            << c.argument;
        // Reading back through the library shows that the file's text also parses to the same
        // settings.
        EXPECT_EQ(stockage::lire_reglages(p.appli),
                  (stockage::Reglages{c.actif, c.delai, c.limite, c.derniers}));
    }
    // The [false, 10] row alone gives these four values, hence a count of one. The closing newline
    // in the searched text pins the end of the log line.
    EXPECT_EQ(p.lignes("stockage : réglages Reglages { actif: false, delai_jours: 10, "
                       "limite_go: 0, derniers: 5 }\n"),
              1U);
    // Searching for the prefix counts one log line per accepted save, whatever its values.
    EXPECT_EQ(p.lignes("stockage : réglages "), std::size(cas));
    EXPECT_FALSE(fs::exists(p.donnees() / "stockage.json.ecriture"));
}

// Values of the wrong type are refused, not brought into range. 4294967296 is one above the
// largest u32 and fails, while 100001 in the previous test fits a u32 and is lowered to the limit.
// An explicit null is also an error, unlike a missing field.
TEST_F(Stockage, UnArgumentIllisibleNEcritRien) {
    struct Cas {
        const char* argument;
        const char* detail;
    } cas[] = {
        {R"({"actif": "oui"})", R"(invalid type: string "oui", expected a boolean)"},
        {R"({"delai_jours": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"delai_jours": 2.5})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"limite_go": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"derniers": null})", "invalid type: null, expected u32"},
        {R"([true, 1, 2, 3, 4])", "invalid length 5, expected fewer elements in array"},
        {R"("actif")", R"(invalid type: string "actif", expected a map or a sequence)"},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(regler(c.argument), refus(erreur(c.detail))) << c.argument;
        // The argument is judged before the window.
        EXPECT_EQ(p.site("stockage_regler", std::string(R"({"reglages": )") + c.argument + "}"),
                  refus(erreur(c.detail)))
            << c.argument;
    }
    EXPECT_EQ(p.panneau("stockage_regler"),
              refus(erreur("command stockage_regler missing required key reglages")));
    // With a readable argument the site's window gets its own refusal, so the errors above did
    // come from reading the argument first.
    EXPECT_EQ(p.site("stockage_regler", R"({"reglages": {"actif": false}})"), refus(REFUS_SITE));
    EXPECT_FALSE(fs::exists(reglages()));
    // The shorter prefix also catches log lines other than the settings one.
    EXPECT_EQ(p.lignes("stockage : "), 0U);
}

TEST_F(Stockage, UneEcritureRateeGardeLAncienFichier) {
    // Leaves a known file with actif false, so that a partial or lost write below would show.
    ASSERT_EQ(regler(R"({"actif": false})"), ok(reponse(false, 30, 0, 5)));
    {
        // The block limits how long writes are refused, so the checks after it run in normal
        // conditions.
        const soutien::EcritureRefusee refus_ecriture(p.donnees());
        EXPECT_EQ(regler(R"({"actif": true, "delai_jours": 3})"),
                  refus(std::make_error_code(std::errc::read_only_file_system).message()));
    }
    EXPECT_EQ(DossierTemporaire::lire(reglages()), fichier(false, 30, 0, 5));
    EXPECT_EQ(stockage::lire_reglages(p.appli).actif, false);
    // The one line comes from the first save: a failed write logs no settings line.
    EXPECT_EQ(p.lignes("stockage : réglages "), 1U);
    EXPECT_FALSE(fs::exists(p.donnees() / "stockage.json.ecriture"));

    // Without a data folder nothing is created.
    app::Appli sans_donnees(std::nullopt);
    // The command is called directly because the fixture's panel has a data folder.
    commandes::Appel appel;
    appel.appli = &sans_donnees;
    // An empty object is a valid argument, so the call gets past argument reading and reaches the
    // missing folder.
    appel.arguments = {{"reglages", nlohmann::json::object()}};
    EXPECT_EQ(commandes::stockage_regler(appel), refus("Dossier des données introuvable."));
}

TEST_F(Stockage, LEtatSeLitDepuisLePanneauEtLeSite) {
    soutien::Environnement env;
    DossierTemporaire maison;
    // HOME points at a temporary folder so that the result does not depend on the real user's
    // files.
    env.poser("HOME", maison.chemin().c_str());
    const plateforme::PoseRemplacements disque(libres(9));
    const auto projet = maison.ecrire("VELK/Projet/a.als", "12345");
    maison.ecrire("VELK/Projet/.garder-sur-le-mac", "");
    p.dossier.ecrire(bibliotheque::FICHIER_LIENS,
                     nlohmann::json{{"p", (maison / "VELK/Projet").string()}}.dump());
    p.dossier.ecrire("liberes/Vieux/b.wav", "123");
    ASSERT_EQ(regler(R"({"limite_go": 2})"), ok(reponse(true, 30, 2, 5)));

    // Here the keys are in alphabetical order, also inside reglages, where derniers comes before
    // limite_go. The settings answer above uses another order.
    const std::string attendu =
        R"({"a_liberer":0,"gardes":1,"libres":9,"octets":5,"octets_a_liberer":0,"projets":1,)"
        R"("quarantaine":3,"reglages":{"actif":true,"delai_jours":30,"derniers":5,"limite_go":2}})";
    EXPECT_EQ(p.panneau("stockage_etat"), ok(attendu));
    EXPECT_EQ(p.panneau("stockage_etat", R"({"ignore": 1})"), ok(attendu));
    // A read that changes nothing: the site's window may ask it too.
    EXPECT_EQ(p.site("stockage_etat"), ok(attendu));
}

TEST_F(Stockage, LePassageDemandeEstRefuseAuSiteEtRendSesComptes) {
    soutien::Environnement env;
    DossierTemporaire maison;
    env.poser("HOME", maison.chemin().c_str());
    // A pass would serve this request: it says whether one ran.
    p.dossier.ecrire("stockage-commande.json", R"({"projets": ["ailleurs"]})");
    // The site is tried first because the panel's pass consumes the request file; the other way
    // round, the file could no longer show that the site's call ran nothing.
    EXPECT_EQ(p.site("stockage_passer"), refus(REFUS_SITE));
    EXPECT_TRUE(fs::exists(p.donnees() / "stockage-commande.json"));

    // The request names a project that does not exist here, so the pass frees nothing and still
    // answers with both counts.
    EXPECT_EQ(p.panneau("stockage_passer"), ok(R"({"octets":0,"projets":0})"));
    EXPECT_FALSE(fs::exists(p.donnees() / "stockage-commande.json"));
    EXPECT_FALSE(fs::exists(p.donnees() / "stockage-premier-passage.json"));
}

} // namespace
} // namespace velk
