// The readers of the service's project journal against a fake database, and the cursor file.

#include <gtest/gtest.h>

#include "service/base_signee.hpp"
#include "service/config.hpp"
#include "service/dossier.hpp"
#include "service/outils_service.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"
#include "suivi/suivi_site.hpp"

namespace velk::suivi_site {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string ORG = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Joining path and query lets a test compare the whole list of requests at once, so a missing,
// extra or reordered request fails as surely as a wrong filter.
struct JournalDuSite : ::testing::Test, essais_service::BaseSignee {
    std::vector<std::string> requetes() const {
        std::vector<std::string> r;
        for (const auto& q : base.requetes()) {
            r.push_back(q.chemin + "?" + q.requete);
        }
        return r;
    }
};

TEST_F(JournalDuSite, LeDernierEvenementEnUneLigne) {
    base.repondre("GET", "/rest/v1/evenements_projet", 200, R"([{"id":42}])");
    EXPECT_EQ(soutien::executer(dernier_evenement(essai.appli, ORG)), 42U);
    // The list has one entry: finding the newest id costs a single request, sorted downwards and
    // cut to one row.
    EXPECT_EQ(requetes(),
              (std::vector<std::string>{"/rest/v1/evenements_projet?select=id&org_id=eq." + ORG +
                                        "&order=id.desc&limit=1"}));
    // No event, or an id that is not one, gives 0 and no error.
    for (const char* lignes : {"[]", R"([{"id":"7"}])", R"([{"id":-1}])"}) {
        // Answering the same route again replaces the previous answer, so each turn sees its own
        // rows. The string "7" is not converted and -1 does not wrap round to a huge unsigned id.
        base.repondre("GET", "/rest/v1/evenements_projet", 200, lignes);
        EXPECT_EQ(soutien::executer(dernier_evenement(essai.appli, ORG)), 0U) << lignes;
    }
    // A failed request must stay distinct from an empty journal: 0 is a usable position, an error
    // is not.
    base.repondre("GET", "/rest/v1/evenements_projet", 503, "occupé");
    EXPECT_EQ(soutien::executer(dernier_evenement(essai.appli, ORG)).error(),
              dossier::SITE_EN_PANNE);
}

TEST_F(JournalDuSite, LesEvenementsApresLeCurseur) {
    // Row 14 has a number as its action, so it is dropped alone while 13 and 15 are kept. A null
    // objet_id reads as an empty string, an absent project_id as no value, and absent avant and
    // apres as JSON null.
    base.repondre("GET", "/rest/v1/evenements_projet", 200, R"([
        {"id":13,"project_id":"p","objet":"fichier","objet_id":null,"action":"renomme",
         "avant":{"nom":"a"},"apres":{"nom":"b"}},
        {"id":14,"objet":"projet","action":1},
        {"id":15,"objet":"projet","objet_id":"p","action":"sortie"}])");
    const auto lus = soutien::executer(lire_evenements(essai.appli, ORG, 12));
    ASSERT_TRUE(lus) << lus.error();
    EXPECT_EQ(*lus, (std::vector<EvenementProjet>{
                        {13, "p", "fichier", "", "renomme", {{"nom", "a"}}, {{"nom", "b"}}},
                        {15, std::nullopt, "projet", "p", "sortie", nullptr, nullptr}}));
    // The bound is strict, so event 12, already at the cursor, is not read again. Ascending ids
    // let the events be replayed in order, at most 500 per read.
    EXPECT_EQ(requetes(),
              (std::vector<std::string>{"/rest/v1/evenements_projet?select=id%2Cproject_id%2Cobjet%"
                                        "2Cobjet_id%2Caction%2Cavant%2Capres&org_id=eq." +
                                        ORG + "&id=gt.12&order=id&limit=500"}));
}

TEST_F(JournalDuSite, UnIdentifiantDeFormeEtrangereNeDemandeRien) {
    // The identifier ends up both in a query and in a file name, so all three functions turn down
    // the same malformed values.
    for (const std::string& org : std::vector<std::string>{"../x", "a/b", ORG + ")", ""}) {
        SCOPED_TRACE(org);
        const std::string refus = fmt::format("identifiant refusé : « {} »", org);
        EXPECT_EQ(soutien::executer(dernier_evenement(essai.appli, org)).error(), refus);
        EXPECT_EQ(soutien::executer(lire_evenements(essai.appli, org, 0)).error(), refus);
        EXPECT_EQ(chemin_etat(essai.appli, org), std::nullopt);
    }
    // Checked after the loop, this covers both readers for every refused value: the refusal comes
    // before any request.
    EXPECT_TRUE(base.requetes().empty());
    EXPECT_EQ(chemin_etat(essai.appli, ORG), essai.donnees() / ("suivi-site-" + ORG + ".json"));
    app::Appli sans_donnees(std::nullopt);
    EXPECT_EQ(chemin_etat(sans_donnees, ORG), std::nullopt);
}

TEST(CurseurDuSuivi, SeulUnEntierPositifDe64BitsEstUnCurseur) {
    soutien::DossierTemporaire tmp;
    const fs::path chemin = tmp / "suivi-site.json";
    // A raw NUL hides what follows it from the parser: the text after it must still count.
    const std::string nul_puis_texte("{\"curseur\":3}\0x", 15);
    // 18446744073709551616 is 2^64, one more than 64 bits can hold. A bare 12 is valid JSON but
    // not an object, and {"curseur":3 lacks its closing brace.
    for (const std::string& texte :
         std::vector<std::string>{R"({"curseur":-1})", R"({"curseur":"12"})", "[]", "12",
                                  R"({"curseur":18446744073709551616})", R"({"curseur":1.5})",
                                  R"({"autre":3})", R"({"curseur":3)", "", nul_puis_texte}) {
        tmp.ecrire("suivi-site.json", texte);
        EXPECT_EQ(lire_curseur(chemin), std::nullopt) << texte;
    }
    // The largest 64-bit value, 2^64 - 1, is still a cursor, and blanks around the object do no
    // harm.
    tmp.ecrire("suivi-site.json", R"( {"curseur":18446744073709551615} )");
    EXPECT_EQ(lire_curseur(chemin), Curseur{18'446'744'073'709'551'615U});
    EXPECT_EQ(lire_curseur(tmp / "absent.json"), std::nullopt);
    // A path that names a folder reads as no cursor, like a missing file.
    EXPECT_EQ(lire_curseur(tmp.chemin()), std::nullopt);

    ASSERT_TRUE(ecrire_curseur(chemin, Curseur{1234}));
    EXPECT_EQ(soutien::DossierTemporaire::lire(chemin), R"({"curseur":1234})");
    EXPECT_EQ(lire_curseur(chemin), Curseur{1234});
    // No file with the .ecriture suffix may remain beside the cursor after a successful write.
    EXPECT_FALSE(fs::exists(tmp / "suivi-site.json.ecriture"));
    // The parent folder does not exist here, and the failure comes back as false.
    EXPECT_FALSE(ecrire_curseur(tmp / "absent/suivi-site.json", Curseur{1}));
}

} // namespace
} // namespace velk::suivi_site
