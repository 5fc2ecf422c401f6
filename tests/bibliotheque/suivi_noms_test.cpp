// The library following the service's names: the journal's file renames, the folders moved to
// their library place, the sets named after their projects. Against a fake database.

#include "bibliotheque/suivi_noms.hpp"

#include <gtest/gtest.h>

#include "bibliotheque/racine.hpp"
#include "etat/disque.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "ouvrir/dossiers_deplaces.hpp"
#include "service/base_signee.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/executer.hpp"
#include "suivi/rangement.hpp"

#include <regex>

namespace velk::bibliotheque {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string ORG = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string P1 = "11111111-2222-4333-8444-555555555555";

// The assertion leaves this helper alone, not the test that calls it, but it still marks the test
// as failed.
void poser(const fs::path& chemin, std::string_view texte) {
    ASSERT_TRUE(disque::ecrire_atomique(chemin, texte));
}

struct SuiviDesNoms : ::testing::Test, essais_service::BaseSignee {
    SuiviDesNoms() : BaseSignee("cle-publique") {}
    soutien::DossierTemporaire maison;
    soutien::Environnement env;
    // The route reads this list and the events at each request, so a test can change them between
    // two passes.
    json projets = json::array();
    std::vector<json> evenements; // oldest first
    // Holds the cursor sent with each request for a page, which gives both the number of pages
    // read and their starting points.
    std::vector<std::uint64_t> pages_lues;
    // Live counts as not running unless a test says otherwise, so nothing holds the renames back.
    live::EtatLive live{{}, live::Absent{}, {}};

    void SetUp() override {
        env.poser("HOME", maison.chemin().c_str());
        // One route answers for all the tables; the name caught in the path tells which one is
        // asked for, and an unknown one gets an empty list.
        base.route(
            "GET", "/rest/v1/(.+)", [this](const soutien::RequeteRecue& q, httplib::Response& r) {
                const auto& table = q.captures.at(0);
                json corps = json::array();
                // The single active membership gives the organisation whose name, "Label", is also
                // the folder name used below the library root.
                if (table == "organization_members") {
                    corps = json::array(
                        {{{"org_id", ORG},
                          {"role", "membre"},
                          {"status", "active"},
                          {"organizations", {{"id", ORG}, {"name", "Label"}, {"kind", "label"}}}}});
                } else if (table == "projects") {
                    corps = projets;
                } else if (table == "files") {
                    // The title sought travels in the query, so a project named "Muet" is enough
                    // to make the service fail, and "Deux" to make it report a file already there.
                    if (q.requete.find("Muet") != std::string::npos) {
                        r.status = 503;
                        return;
                    }
                    if (q.requete.find("Deux") != std::string::npos) {
                        corps = json::array({{{"id", "f-deux"}}});
                    }
                } else if (table == "evenements_projet") {
                    std::smatch m;
                    // The request in descending order asks where the journal ends, so it gets the
                    // newest identifier alone, or nothing when the journal is empty.
                    if (q.requete.find("order=id.desc") != std::string::npos) {
                        if (!evenements.empty()) {
                            corps.push_back({{"id", evenements.back()["id"]}});
                        }
                    } else if (std::regex_search(q.requete, m, std::regex("id=gt\\.([0-9]+)"))) {
                        // A page holds the events strictly after the cursor, oldest first, and
                        // stops at 500, the size by which the reader knows a page is full.
                        const std::uint64_t apres = std::stoull(m[1]);
                        pages_lues.push_back(apres);
                        for (const auto& e : evenements) {
                            if (e["id"].get<std::uint64_t>() > apres && corps.size() < 500) {
                                corps.push_back(e);
                            }
                        }
                    }
                }
                r.set_content(corps.dump(), "application/json");
            });
    }

    fs::path bibliotheque() const { return maison / "VELK/Label"; }
    // There is one cursor file for each organisation, its identifier being part of the name.
    fs::path curseur() const { return essai.donnees() / ("suivi-site-" + ORG + ".noms.json"); }
    // With no folder, parent or release date, the place expected for the project is "En cours"
    // followed by its title.
    void projet(const std::string& id, const std::string& titre) {
        projets.push_back({{"id", id},
                           {"title", titre},
                           {"folder_id", nullptr},
                           {"parent_id", nullptr},
                           {"release_date", nullptr}});
    }
    void renomme(std::uint64_t id, const std::string& fichier, const std::string& nom) {
        evenements.push_back({{"id", id},
                              {"project_id", P1},
                              {"objet", "fichier"},
                              {"objet_id", fichier},
                              {"action", "renomme"},
                              {"avant", json::object()},
                              {"apres", {{"nom", nom}}}});
    }
    // This event concerns a project, not a file: it renames nothing and serves to move the cursor
    // forward.
    void autre(std::uint64_t id) {
        evenements.push_back(
            {{"id", id}, {"objet", "projet"}, {"objet_id", P1}, {"action", "renomme"}});
    }
    void passe() {
        // The state of Live is asked for through a function, so the pass sees its value at the
        // time of asking and not a copy made beforehand.
        soutien::executer(suivre_les_noms(essai.appli, [this] { return live; }));
    }
    std::string lu(const fs::path& p) const { return soutien::DossierTemporaire::lire(p); }
};

// Without a linked folder there is nothing to follow, and the pass must end before its first
// request.
TEST_F(SuiviDesNoms, SansLienRienNEstLu) {
    passe();
    EXPECT_TRUE(base.requetes().empty());
}

// Without a cursor, the past is not replayed: the cursor is placed on the newest event, and the
// renames before it are left alone.
TEST_F(SuiviDesNoms, LeCurseurCommenceAuDernierEvenement) {
    const fs::path dossier = bibliotheque() / "En cours/Song";
    projet(P1, "Song");
    fs::create_directories(dossier);
    relier(essai.appli, P1, dossier);
    autre(7);
    passe();
    EXPECT_EQ(lu(curseur()), R"({"curseur":7})");
    // A cursor that is negative, textual, fractional or written with an exponent is treated like a
    // missing one. Even 1.0 and 1e3 are refused, though they equal whole numbers.
    for (const char* abime : {R"({"curseur":-5})", R"({"curseur":"12"})", R"({"curseur":1.0})",
                              R"({"curseur":1e3})", "pas du json"}) {
        poser(curseur(), abime);
        // The new event moves the end of the journal by one, from 8 up to 12 over the five rounds,
        // so a file left over from the round before cannot satisfy the check.
        autre(evenements.back()["id"].get<std::uint64_t>() + 1);
        passe();
        EXPECT_EQ(lu(curseur()),
                  fmt::format(R"({{"curseur":{}}})", evenements.back()["id"].get<std::uint64_t>()))
            << abime;
    }
    // Starting over must not read any page of events: only the end of the journal was asked for.
    EXPECT_TRUE(pages_lues.empty());
}

// A rename on the site is applied to the file the registry knows under that identifier, provided
// it lies in the project's folder and its name is not one a set relies on.
TEST_F(SuiviDesNoms, LesFichiersRenommesSurLeSiteLeSontIci) {
    const fs::path dossier = bibliotheque() / "En cours/Song";
    projet(P1, "Song");
    maison.ecrire("VELK/Label/En cours/Song/kick.wav", "k");
    maison.ecrire("VELK/Label/En cours/Song/Samples/hat.wav", "h");
    maison.ecrire("VELK/Label/En cours/Song/samples/bass.wav", "b");
    maison.ecrire("elsewhere/snare.wav", "s");
    relier(essai.appli, P1, dossier);
    registre::lier_dossier(essai.appli, dossier, P1);
    // The registry ties each path to a service identifier; the events name files by that
    // identifier alone, so without these entries none could be found.
    const auto fiche = [&](const fs::path& p, const std::string& id) {
        registre::noter_fichier(essai.appli, p, id, P1, 1, "", 1, 0, "site");
    };
    fiche(dossier / "kick.wav", "f-kick");
    fiche(dossier / "Samples/hat.wav", "f-hat");
    fiche(dossier / "samples/bass.wav", "f-bass");
    fiche(maison / "elsewhere/snare.wav", "f-snare");
    // The entries are put in a queue first, and have to be applied before the pass looks for them.
    registre::appliquer_en_attente(essai.appli);
    // A valid cursor just before the first event makes the pass read 11 to 15 instead of jumping
    // to the end.
    poser(curseur(), R"({"curseur":10})");
    // Two renames of one file are applied in turn: the second finds the file only if the registry
    // followed the first.
    renomme(11, "f-kick", "Kick 1.wav");
    renomme(12, "f-kick", "Kick 2.wav");
    renomme(13, "f-hat", "Hat 2.wav");
    renomme(14, "f-bass", "Bass 2.wav");
    renomme(15, "f-snare", "Snare 2.wav");
    passe();
    EXPECT_EQ(lu(dossier / "Kick 2.wav"), "k");
    EXPECT_FALSE(fs::exists(dossier / "Kick 1.wav"));
    // The folder "Samples" in this exact spelling holds back the rename, while the file in
    // "samples" takes its new name.
    EXPECT_EQ(lu(dossier / "Samples/hat.wav"), "h");
    EXPECT_EQ(lu(dossier / "samples/Bass 2.wav"), "b");
    EXPECT_EQ(lu(maison / "elsewhere/snare.wav"), "s");
    // An event that renames nothing is still passed: 13 and 15 left their files alone, and the
    // cursor reaches 15 so they are not examined again.
    EXPECT_EQ(lu(curseur()), R"({"curseur":15})");
    const auto registre = registre::lire(essai.appli);
    EXPECT_EQ(registre->fichiers.at((dossier / "Kick 2.wav").string()).fichier, "f-kick");
    const auto journal = essai.journal();
    // The journal keeps the step through "Kick 1.wav", although that name no longer exists at the
    // end.
    EXPECT_NE(journal.find("suivi du site : « " + (dossier / "kick.wav").string() + " » → « " +
                           (dossier / "Kick 1.wav").string() + " »"),
              std::string::npos);
    EXPECT_NE(journal.find("« " + (dossier / "Samples/hat.wav").string() +
                           " » garde son nom sur le Mac, un set en a besoin"),
              std::string::npos);
}

TEST_F(SuiviDesNoms, LesPagesEtLiveQuiRetient) {
    const fs::path dossier = bibliotheque() / "En cours/Song";
    projet(P1, "Song");
    maison.ecrire("VELK/Label/En cours/Song/kick.wav", "k");
    relier(essai.appli, P1, dossier);
    registre::lier_dossier(essai.appli, dossier, P1);
    registre::noter_fichier(essai.appli, dossier / "kick.wav", "f-kick", P1, 1, "", 1, 0, "site");
    registre::appliquer_en_attente(essai.appli);
    // A full page is followed by another; past 20 pages the rest waits for the next pass.
    const struct {
        // 499 events make a page that is not full, so one request is enough. With 500 the page is
        // full and a second, empty one is needed to learn that nothing follows. With 10,001 the
        // pass stops after 20 pages of 500, at 10,000.
        std::uint64_t evenements;
        std::size_t pages;
        std::uint64_t curseur;
    } lectures[] = {{499, 1, 499}, {500, 2, 500}, {10'001, 20, 10'000}};
    for (const auto& cas : lectures) {
        // Each case starts again from 0, since the cursor left by the one before would hide the
        // first events.
        poser(curseur(), R"({"curseur":0})");
        evenements.clear();
        pages_lues.clear();
        for (std::uint64_t id = 1; id <= cas.evenements; ++id) {
            autre(id);
        }
        passe();
        EXPECT_EQ(pages_lues.size(), cas.pages) << cas.evenements;
        EXPECT_EQ(lu(curseur()), fmt::format(R"({{"curseur":{}}})", cas.curseur)) << cas.evenements;
    }

    // Live runs with a set it cannot name: the pass stops before the event.
    renomme(10'002, "f-kick", "Kick 1.wav");
    // This event could be passed without harm, but it comes after the one held back, and order
    // forbids jumping over it.
    autre(10'003);
    live.courant = live::Inconnu{};
    passe();
    // The pass went from 10,000 over the harmless 10,001 and stopped before 10,002, which stays to
    // be done.
    EXPECT_EQ(lu(curseur()), R"({"curseur":10001})");
    EXPECT_TRUE(fs::exists(dossier / "kick.wav"));
    live.courant = live::Absent{};
    // Once Live is gone, the next pass takes up the held event, renames the file, and goes on to
    // the end.
    passe();
    EXPECT_EQ(lu(curseur()), R"({"curseur":10003})");
    EXPECT_TRUE(fs::exists(dossier / "Kick 1.wav"));
}

// The number is padded to 12 digits to keep the shape of a UUID: 3 gives a last group of
// 000000000003.
std::string id_de(int n) {
    return fmt::format("11111111-2222-4333-8444-{:012}", n);
}

// A folder is moved when it lies in the activity folder and its path differs from the expected
// place by more than a spelling with the same key; a change of letter case alone is also applied.
TEST_F(SuiviDesNoms, LesDossiersVontALeurPlace) {
    const fs::path en_cours = bibliotheque() / "En cours";
    const struct {
        std::string titre;
        fs::path lie;
    } cas[] = {
        {"Mon Projet", en_cours / "mon projet"},     // letter case only: renamed
        {"Autre Projet", en_cours / "Autre-Projet"}, // same key: stays
        {"Dehors", maison / "ailleurs/dehors"},      // outside the activity folder: never moved
        {"Loin", bibliotheque() / "Sortis/Loin"},    // moves into its place
    };
    for (std::size_t i = 0; i < std::size(cas); ++i) {
        projet(id_de(int(i)), cas[i].titre);
        fs::create_directories(cas[i].lie);
        relier(essai.appli, id_de(int(i)), cas[i].lie);
    }
    // A folder already at the place of "Loin" is never overwritten.
    maison.ecrire("VELK/Label/En cours/Loin/garde.txt", "g");
    passe();
    EXPECT_TRUE(fs::exists(en_cours / "Mon Projet"));
    EXPECT_FALSE(fs::exists(en_cours / "mon projet"));
    EXPECT_TRUE(fs::exists(en_cours / "Autre-Projet"));
    EXPECT_TRUE(fs::exists(maison / "ailleurs/dehors"));
    EXPECT_TRUE(fs::exists(bibliotheque() / "Sortis/Loin"));
    EXPECT_EQ(lu(en_cours / "Loin/garde.txt"), "g");
    EXPECT_NE(essai.journal().find("bibliothèque : « " + (bibliotheque() / "Sortis/Loin").string() +
                                   " » reste en place (« " + (en_cours / "Loin").string() +
                                   " » existe déjà : rien n'est écrasé)"),
              std::string::npos);
    // The undo file has one line for the one folder that moved; those that stayed must leave none.
    EXPECT_EQ(lu(essai.donnees() / "rangement-annuler.jsonl"),
              "{\"de\":\"" + (en_cours / "mon projet").string() + "\",\"vers\":\"" +
                  (en_cours / "Mon Projet").string() + "\"}\n");
    // The link follows the folder, otherwise the project would still point to a path that is gone.
    EXPECT_EQ(lire_liens(essai.appli).at(id_de(0)), (en_cours / "Mon Projet").string());
    // The new place is handed over once: the first call takes it away, so the second finds
    // nothing.
    EXPECT_EQ(ouvrir::prendre_deplacement(id_de(0)), en_cours / "Mon Projet");
    EXPECT_EQ(ouvrir::prendre_deplacement(id_de(0)), std::nullopt);
    EXPECT_EQ(ouvrir::prendre_deplacement(id_de(3)), std::nullopt);
}

// The place is free when the pass looks at it and taken when the move happens, so the move itself
// has to refuse an existing target.
TEST_F(SuiviDesNoms, UnDossierApparuALaPlaceJusteAvantLeDeplacementNestPasEcrase) {
    const fs::path lie = bibliotheque() / "Sortis/Loin";
    const fs::path place = bibliotheque() / "En cours/Loin";
    projet(P1, "Loin");
    maison.ecrire("VELK/Label/Sortis/Loin/kick.wav", "k");
    relier(essai.appli, P1, lie);
    // The hook is global and refers to variables of this test, so the destructor removes it
    // however the test ends.
    struct SansSeam {
        ~SansSeam() { rangement::avant_deplacement_pour_essai({}); }
    } sans_seam;
    // An empty folder is what a plain rename would silently replace.
    for (const bool vide : {true, false}) {
        // The hook runs just before the move and receives the target, which it creates to play the
        // part of another program.
        rangement::avant_deplacement_pour_essai([&](const fs::path& cible) {
            fs::create_directories(cible);
            if (!vide) {
                poser(cible / "garde.txt", "g");
            }
        });
        passe();
        EXPECT_EQ(lu(lie / "kick.wav"), "k") << vide;
        EXPECT_FALSE(fs::exists(place / "kick.wav")) << vide;
        EXPECT_EQ(fs::exists(place / "garde.txt"), !vide);
        // The link stays on the old folder, and neither a move to hand over nor an undo line is
        // recorded, since nothing moved.
        EXPECT_EQ(lire_liens(essai.appli).at(P1), lie.string());
        EXPECT_EQ(ouvrir::prendre_deplacement(P1), std::nullopt);
        EXPECT_FALSE(fs::exists(essai.donnees() / "rangement-annuler.jsonl"));
        EXPECT_NE(essai.journal().find("bibliothèque : « " + lie.string() + " » reste en place"),
                  std::string::npos);
        // The target is cleared so that the second round also starts with a free place; otherwise
        // the earlier check would already stop the move.
        fs::remove_all(place);
    }
}

// Above 30 differences for one organisation the pass moves none at all, not even the first 30, and
// says so in the journal.
TEST_F(SuiviDesNoms, TrenteEtUnEcartsRienNeBouge) {
    for (int i = 0; i < 31; ++i) {
        projet(id_de(i), fmt::format("Titre {}", i));
        const fs::path lie = bibliotheque() / fmt::format("vrac/titre {}", i);
        fs::create_directories(lie);
        relier(essai.appli, id_de(i), lie);
    }
    passe();
    EXPECT_NE(essai.journal().find("bibliothèque : 31 écarts avec le site pour « Label », rien de "
                                   "déplacé"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(bibliotheque() / "vrac/titre 30"));

    // With 30, all move.
    projets.erase(projets.end() - 1);
    // The last project and its folder go together, which brings the count down to exactly 30,
    // still within the limit.
    fs::remove_all(bibliotheque() / "vrac/titre 30");
    passe();
    EXPECT_TRUE(fs::exists(bibliotheque() / "En cours/Titre 29"));
    EXPECT_FALSE(fs::exists(bibliotheque() / "vrac/titre 0"));
}

// The main set takes the project's title when it can be told without doubt and the service
// confirms that the new name is free. A refusal leaves the file where it is and goes to the
// journal.
TEST_F(SuiviDesNoms, LesSetsPrennentLeTitre) {
    const fs::path en_cours = bibliotheque() / "En cours";
    const std::pair<std::string, std::vector<std::string>> cas[] = {
        {"Nouveau", {"nouveau.als"}},  // letter case: renamed
        {"Fête", {"Fete !.als"}},      // same key: untouched
        {"Seul", {"brouillon.als"}},   // the one main set: renamed
        {"Paire", {"a.als", "b.als"}}, // two, no old name: untouched
        {"Deux", {"autre.als"}},       // the service has "Deux.als": untouched
        {"Muet", {"autre.als"}},       // the service does not answer: untouched
    };
    for (std::size_t i = 0; i < std::size(cas); ++i) {
        projet(id_de(int(i)), cas[i].first);
        for (const auto& set : cas[i].second) {
            // The helper writes below the temporary home and expects a path relative to it, hence
            // the conversion.
            maison.ecrire(fs::relative(en_cours / cas[i].first / set, maison.chemin()), "x");
        }
        relier(essai.appli, id_de(int(i)), en_cours / cas[i].first);
    }
    // Moved in this pass from its old name: the set of that name follows, not "live".
    projet(id_de(9), "Titre");
    // Two sets would normally leave the choice open, as for "Paire"; the old folder name settles
    // it, because "Ancien.als" bears it exactly.
    maison.ecrire("VELK/Label/En cours/Ancien/Ancien.als", "a");
    maison.ecrire("VELK/Label/En cours/Ancien/Ancien live.als", "l");
    relier(essai.appli, id_de(9), en_cours / "Ancien");
    passe();
    EXPECT_TRUE(fs::exists(en_cours / "Nouveau/Nouveau.als"));
    EXPECT_FALSE(fs::exists(en_cours / "Nouveau/nouveau.als"));
    EXPECT_TRUE(fs::exists(en_cours / "Fête/Fete !.als"));
    EXPECT_TRUE(fs::exists(en_cours / "Seul/Seul.als"));
    EXPECT_TRUE(fs::exists(en_cours / "Paire/a.als"));
    EXPECT_TRUE(fs::exists(en_cours / "Paire/b.als"));
    EXPECT_TRUE(fs::exists(en_cours / "Deux/autre.als"));
    EXPECT_TRUE(fs::exists(en_cours / "Muet/autre.als"));
    // The letters tell the sets apart after the move: "a" must be found under the new title, and
    // "l" under its old name in the moved folder.
    EXPECT_EQ(lu(en_cours / "Titre/Titre.als"), "a");
    EXPECT_EQ(lu(en_cours / "Titre/Ancien live.als"), "l");
    EXPECT_NE(essai.journal().find("bibliothèque : « Deux.als » existe déjà sur le site (ou pas de "
                                   "réponse) : « " +
                                   (en_cours / "Deux/autre.als").string() + " » garde son nom"),
              std::string::npos);
    // A service that fails gets the same treatment and the same message as a name already taken:
    // without an answer, the name is not presumed free.
    EXPECT_NE(essai.journal().find("bibliothèque : « Muet.als » existe déjà sur le site (ou pas de "
                                   "réponse) : « " +
                                   (en_cours / "Muet/autre.als").string() + " » garde son nom"),
              std::string::npos);
}

} // namespace
} // namespace velk::bibliotheque
