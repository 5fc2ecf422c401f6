// The readers of the project journal against the stand-in service, signed in as the demo
// account: a backlog longer than one read is worked off in two cursor steps.

#include <gtest/gtest.h>

#include "etat/registre.hpp"
#include "outils_service.hpp"
#include "plateforme/entree_disque.hpp"
#include "programme_local.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "suivi/suivi_site.hpp"

namespace velk::essais {
namespace {

// Both tests talk to the same running service, so rows the first one adds can still be there when
// the second starts. Each test therefore takes its own starting point in the journal before it
// makes the changes it counts.
class JournalDuSite : public SuiteServiceLocal<JournalDuSite> {
protected:
    // GoogleTest calls this once, before the suite's first test, not once per test.
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }

    // The demo activity: the one of its project "Maquette été".
    static std::string org_demo() {
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["title"] == "Maquette été") {
                return p["org_id"];
            }
        }
        // No project of that title gives an empty string; the caller asserts on it before using it
        // as an activity.
        return {};
    }
};

TEST_F(JournalDuSite, CinqCentUnEvenementsEnDeuxPasDeCurseur) {
    auto essai = appli_sur(s());
    ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
    const std::string org = org_demo();
    ASSERT_FALSE(org.empty());

    // The cursor is taken before any row is added, so whatever the demo account's journal already
    // holds stays behind it and the reads below return only this test's rows.
    const auto depart = soutien::executer(suivi_site::dernier_evenement(essai->appli, org));
    ASSERT_TRUE(depart) << depart.error();

    json lignes = json::array();
    // 501 rows is one more than a read returns: rows 0 to 499 fill the first read and row 500,
    // "f-500", is left alone for the second. Row 0 has a null objet_id to show how a null is read
    // back.
    for (int i = 0; i < 501; ++i) {
        lignes.push_back({{"org_id", org},
                          {"objet", "fichier"},
                          {"objet_id", i == 0 ? json(nullptr) : json(fmt::format("f-{}", i))},
                          {"action", "renomme"},
                          {"apres", {{"nom", fmt::format("son {}.wav", i)}}}});
    }
    // Another activity's events are not read.
    lignes.push_back({{"org_id", "00000000-0000-4000-8000-000000000000"},
                      {"objet", "fichier"},
                      {"action", "renomme"}});
    const auto ajoutees =
        s().controle("POST", "lignes", {{"table", "evenements_projet"}, {"lignes", lignes}});
    // 501 rows of the demo activity plus the foreign one. The checks below index this reply in
    // sending order: 0 is the first row, 500 the activity's last, 501 the foreign row.
    ASSERT_EQ(ajoutees.size(), 502U);

    const auto premiers =
        soutien::executer(suivi_site::lire_evenements(essai->appli, org, *depart));
    ASSERT_TRUE(premiers) << premiers.error();
    ASSERT_EQ(premiers->size(), 500U);
    EXPECT_EQ(premiers->front().id, ajoutees[0]["id"].get<std::uint64_t>());
    // A null objet_id is read as an empty string, a project_id that was never sent as no value,
    // and a missing avant as JSON null.
    EXPECT_EQ(premiers->front().objet_id, "");
    EXPECT_EQ(premiers->front().project_id, std::nullopt);
    EXPECT_EQ(premiers->front().apres, json({{"nom", "son 0.wav"}}));
    EXPECT_EQ(premiers->front().avant, nullptr);
    EXPECT_EQ((*premiers)[1].objet_id, "f-1");
    // The order matters because the last id becomes the next cursor: if a higher id stood earlier
    // in the list, the next read would return that row again.
    EXPECT_TRUE(std::is_sorted(premiers->begin(), premiers->end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));

    // The cursor is exclusive: given the id of the 500th row, the read starts at the 501st and
    // does not repeat the 500th.
    const auto reste =
        soutien::executer(suivi_site::lire_evenements(essai->appli, org, premiers->back().id));
    ASSERT_TRUE(reste) << reste.error();
    ASSERT_EQ(reste->size(), 1U);
    EXPECT_EQ(reste->front().id, ajoutees[500]["id"].get<std::uint64_t>());
    EXPECT_EQ(reste->front().objet_id, "f-500");

    // The foreign row was sent after "f-500", yet the latest event is still the activity's own.
    EXPECT_EQ(soutien::executer(suivi_site::dernier_evenement(essai->appli, org)),
              reste->front().id);
    const auto apres_tout =
        soutien::executer(suivi_site::lire_evenements(essai->appli, org, reste->front().id));
    // Reading from the end of the journal is a success with an empty list, not an error.
    ASSERT_TRUE(apres_tout) << apres_tout.error();
    EXPECT_TRUE(apres_tout->empty());
}

// What a person does on the stand-in's project page reaches the followed folder: a folder
// renamed there is renamed here, the registry following; the project put in the trash lands in
// the followed folder's trash folder.
TEST_F(JournalDuSite, UnDossierRenommeEtUnProjetJeteSurLaPageDuSite) {
    auto essai = appli_sur(s());
    ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
    const auto demo = projet_demo(s());
    ASSERT_FALSE(demo.id.empty());
    std::string slug;
    std::string proprietaire;
    // The page's address needs the slug, and the session must be opened for the project's owner,
    // so both are picked up in one read.
    for (const auto& p : s().controle("GET", "lignes/projects")) {
        if (p["id"] == demo.id) {
            slug = p["slug"];
            proprietaire = p["owner_id"];
        }
    }
    const auto session = s().controle("POST", "jetons", {{"utilisateur", proprietaire}});
    std::string cookie = "Cookie: ";
    for (const auto& morceau : session["cookies"]) {
        cookie += morceau.get<std::string>() + "; ";
    }
    const auto poster = [&](const std::string& champs) {
        return s().envoyer({"POST",
                            s().site("/app/projects/" + slug),
                            {cookie, "Content-Type: application/x-www-form-urlencoded"},
                            champs,
                            std::nullopt});
    };
    // A form that is accepted answers with a 303 redirect, so the status alone tells whether the
    // action went through.
    ASSERT_EQ(poster("action=creer_dossier&nom=Brouillons&parent=").statut, 303);
    std::string dossier;
    // The form's answer is only checked for its status; the new folder's id, which the renaming
    // needs, is found by project and name.
    for (const auto& d : s().controle("GET", "lignes/file_folders")) {
        if (d["project_id"] == demo.id && d["name"] == "Brouillons") {
            dossier = d["id"];
        }
    }
    ASSERT_FALSE(dossier.empty());

    soutien::DossierTemporaire tmp;
    const auto suivi = tmp / "suivi";
    // The project sits one level down, under "en cours", so that the last checks can show this
    // relative path kept inside the trash folder.
    const auto projet = suivi / "en cours/Maquette été";
    tmp.ecrire("suivi/en cours/Maquette été/Brouillons/idée.wav", "son");
    registre::lier_dossier(essai->appli, projet, demo.id);
    // Registered as it is on the disk: a file changed here since its upload stays out of the
    // site's trash.
    const auto ici = plateforme::examiner_entree(projet / "Brouillons/idée.wav");
    ASSERT_TRUE(ici);
    registre::noter_fichier(essai->appli, projet / "Brouillons/idée.wav",
                            "00000000-0000-4000-8000-00000000abcd", demo.id, 1, "", 3, ici->modifie,
                            "poste");
    // The link and the file entry are applied before the first pass, so the passes work from a
    // registry that knows the folder.
    registre::appliquer_en_attente(essai->appli);
    const auto passer = [&] {
        return soutien::executer(suivi_site::passe_activite(essai->appli, demo.org, suivi));
    };
    // The creation of "Brouillons" happened before this pass, so it is not counted: 0 here, then 1
    // for each later action on the page.
    ASSERT_EQ(passer(), 0U); // the first pass notes where the journal stands

    ASSERT_EQ(poster(fmt::format("action=renommer_dossier&dossier={}&nom=Final", dossier)).statut,
              303);
    const auto renomme = passer();
    ASSERT_TRUE(renomme) << renomme.error();
    EXPECT_EQ(*renomme, 1U);
    // The file under the new name and the old folder gone together prove a move, not a copy.
    EXPECT_TRUE(fs::exists(projet / "Final/idée.wav"));
    EXPECT_FALSE(fs::exists(projet / "Brouillons"));
    EXPECT_TRUE(registre::lire(essai->appli)
                    ->fichiers.contains(registre::cle_de(projet / "Final/idée.wav")));

    ASSERT_EQ(poster("action=jeter_projet&retour=projets").statut, 303);
    const auto jete = passer();
    ASSERT_TRUE(jete) << jete.error();
    EXPECT_EQ(*jete, 1U);
    // The file is found under "Final", not "Brouillons": the project was moved as the previous
    // pass had left it.
    EXPECT_TRUE(fs::exists(suivi / "_Corbeille VELK/en cours/Maquette été/Final/idée.wav"));
    EXPECT_FALSE(fs::exists(projet));
    EXPECT_NE(essai->journal().find("rangés dans « _Corbeille VELK » (rien de supprimé)"),
              std::string::npos);
}

} // namespace
} // namespace velk::essais
