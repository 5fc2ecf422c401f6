// Files of a mirrored folder placed on the stand-in service: projects, root folders, folders
// inside projects and the service file each one updates.

#include <gtest/gtest.h>

#include <fstream>

#include "bibliotheque/racine.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "miroir/placement.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::essais {
namespace {

namespace fs = std::filesystem;
using miroir::Emplacement;
using miroir::FichierMiroir;

// Root folders are matched by this key, so it must ignore blanks around the name and letter case
// while keeping a one-letter difference: "  Clients \t" and "clients" share a key, "Client" has
// another. Tests below that fill `etat.racines` use the same function for the map's key.
TEST(CleDeNom, RognepuisCleDuNom) {
    EXPECT_EQ(miroir::cle_de_nom("  Clients \t"), texte::cle_nom("Clients"));
    EXPECT_EQ(miroir::cle_de_nom("Clients"), miroir::cle_de_nom("clients"));
    EXPECT_NE(miroir::cle_de_nom("Clients"), miroir::cle_de_nom("Client"));
}

// One account, signed in, with an activity of its own; each test places files of a mirrored
// folder in that activity, one pass per call to `placer`.
class Placement : public SuiteServiceLocal<Placement> {
protected:
    // gtest runs this once for the suite, so the tests share one service; the helpers below
    // therefore filter the rows they read by activity, project or id.
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        static int numero = 0;
        const std::string courriel = fmt::format("place{}@velk.test", ++numero);
        compte = nouveau_compte(s(), courriel);
        org = s().controle("POST", "activites",
                           {{"nom", "Label"}, {"membres", {{{"utilisateur", compte.id}}}}})["id"];
        essai = appli_sur(s());
        // A fatal failure inside `connecter` returns from that helper alone; the macro is what
        // stops SetUp too, so a test does not run with an application that is not signed in.
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        etat.org = org;
    }
    // Stopped here by hand: members are destroyed in reverse order of declaration, so
    // `miroir_etat` and `etat` would otherwise go before the runtime whose coroutines hold
    // references to them.
    void TearDown() override { runtime.reset(); }

    // A walked file of `dossier`/`projet`/`sous_dossiers`/`nom` under the mirrored root.
    FichierMiroir fichier(std::string dossier, std::string projet,
                          std::vector<std::string> sous_dossiers, std::string nom) {
        // Describes a file without writing one: the size and kind are fixed values. For example
        // ("Clients", "Démo", {"Samples"}, "Kick.wav") gives the path
        // Clients/Démo/Samples/Kick.wav under `local`. An empty `dossier` puts the project
        // directly under the mirrored root.
        FichierMiroir f;
        fs::path chemin = local.chemin();
        if (!dossier.empty()) {
            chemin /= dossier;
        }
        chemin = chemin / projet;
        for (const auto& d : sous_dossiers) {
            chemin /= d;
        }
        // The path has to be complete before the moves that follow, which empty the strings it is
        // made from.
        f.chemin = chemin / nom;
        f.dossier = std::move(dossier);
        f.projet = std::move(projet);
        f.sous_dossiers = std::move(sous_dossiers);
        f.nom = std::move(nom);
        f.nature = "piste";
        f.taille = 4;
        return f;
    }

    // The activity as a pass reads it from the service.
    miroir::ActivitePlacement activite() {
        // Builds two views of the activity's projects: the ids still alive, and the folder of each
        // project. Tests that need a state the service does not have change the returned copy and
        // pass it to `placer` themselves.
        miroir::ActivitePlacement a;
        a.org = org;
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["org_id"] != org) {
                continue;
            }
            if (p["deleted_at"].is_null()) {
                a.projets_vivants.insert(p["id"].get<std::string>());
            }
            // Filled for deleted projects too, since the test on `deleted_at` guards just the set
            // of living ones. `nullopt` means that the project is known but lies in no root
            // folder, which differs from having no entry.
            a.dossiers_des_projets[p["id"]] = p["folder_id"].is_string()
                                                  ? std::optional<std::string>(p["folder_id"])
                                                  : std::nullopt;
        }
        return a;
    }

    // Places the files in order, in the current pass state; stops at nothing.
    std::vector<Resultat<Emplacement>> placer(const std::vector<FichierMiroir>& fichiers,
                                              const miroir::ActivitePlacement& a) {
        // The coroutine uses this frame by reference (`fichiers`, `a`, and the lambda itself), so
        // `placer` must not return before it ends; the wait on the future below ensures that.
        auto tache = [&]() -> boost::asio::awaitable<std::vector<Resultat<Emplacement>>> {
            std::vector<Resultat<Emplacement>> issues;
            // One context serves the whole batch. If it cannot be had, the batch yields a single
            // failed result, however many files were given.
            auto contexte = co_await miroir::contexte_rest(essai->appli);
            if (!contexte) {
                issues.push_back(Echec(contexte.error()));
                co_return issues;
            }
            for (const auto& f : fichiers) {
                // Awaited one after the other on purpose: what a file leaves in `etat`, such as
                // the project created for it, has to be there when the next file of the same
                // project is placed.
                issues.push_back(co_await miroir::placer_fichier(essai->appli, *contexte, a, etat,
                                                                 miroir_etat, f));
            }
            co_return issues;
        };
        auto fin = essais_service::demarrer(*runtime, tache());
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
        // timeout `get()` still blocks until the coroutine ends, so its references stay valid.
        EXPECT_EQ(fin.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return fin.get();
    }
    // Reads the activity afresh at each call, so projects made by an earlier call are included;
    // the other overload takes a prepared activity as it is.
    std::vector<Resultat<Emplacement>> placer(const std::vector<FichierMiroir>& fichiers) {
        return placer(fichiers, activite());
    }

    json projet(const std::string& id) {
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["id"] == id) {
                return p;
            }
        }
        return nullptr;
    }
    // Root folders of the activity `org`. Those of a personal activity carry a null `org_id` and
    // do not appear here, so the personal test searches the rows itself.
    std::vector<json> racines() {
        std::vector<json> r;
        for (const auto& d : s().controle("GET", "lignes/project_folders")) {
            if (d["org_id"] == org) {
                r.push_back(d);
            }
        }
        return r;
    }
    // A flat list: nested folders are in it beside top ones, and `parent_id` tells them apart.
    std::vector<json> dossiers_de(const std::string& projet) {
        std::vector<json> r;
        for (const auto& d : s().controle("GET", "lignes/file_folders")) {
            if (d["project_id"] == projet) {
                r.push_back(d);
            }
        }
        return r;
    }
    // The folder the registry links to the project.
    std::string lien(const std::string& projet) {
        // The registry maps folder key to project id, so finding a project's folder means walking
        // the values. An empty string means that no folder is linked to it.
        for (const auto& [dossier, id] : registre::lire(essai->appli)->projets) {
            if (id == projet) {
                return dossier;
            }
        }
        return {};
    }

    soutien::DossierTemporaire local;
    Compte compte;
    std::string org;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime;
    // Memory of one pass. It is kept between calls to `placer` in a test, so a test that wants a
    // second pass must clear it and set `org` again.
    miroir::EtatPlacement etat;
    // Not cleared with the pass: the notes in `ranges_ailleurs` add up from one pass to the next.
    miroir::EtatMiroir miroir_etat;
};

TEST_F(Placement, UnProjetNeufEstCreeRangeLieEtInscritPuisReservi) {
    // Two files of one project, then one of a second project in the same root folder: enough to
    // tell what is created per project, what per root folder, and what is reused.
    const auto issues =
        placer({fichier("Clients", "Démo", {}, "a.wav"), fichier("Clients", "Démo", {}, "b.wav"),
                fichier("Clients", "Autre", {}, "c.wav")});
    ASSERT_EQ(issues.size(), 3u);
    for (const auto& i : issues) {
        ASSERT_TRUE(i) << i.error() << essai->journal();
    }
    const std::string id = issues[0]->projet;
    EXPECT_EQ(issues[1]->projet, id); // the second file of the project creates nothing
    EXPECT_NE(issues[2]->projet, id);
    // No folder because the file lies at the top of its project; no service file because a new
    // project has none to update, so the file would be a new one.
    EXPECT_EQ(issues[0]->dossier, std::nullopt);
    EXPECT_EQ(issues[0]->fichier, std::nullopt);
    EXPECT_EQ(projet(id)["title"], "Démo");
    // One root folder Clients, created for the first project and reused for the second.
    const auto r = racines();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["name"], "Clients");
    EXPECT_EQ(projet(id)["folder_id"], r[0]["id"]);
    EXPECT_EQ(projet(issues[2]->projet)["folder_id"], r[0]["id"]);
    EXPECT_EQ(lien(id), registre::cle_de(local.chemin() / "Clients" / "Démo"));
    EXPECT_NE(essai->journal().find(fmt::format("miroir : projet créé « Démo » ({})", id)),
              std::string::npos);
    // Read back from disk as text, since the new project's id must have been written out and not
    // just held in memory.
    std::ifstream integrations(essai->donnees() / bibliotheque::FICHIER_INTEGRATIONS);
    std::stringstream contenu;
    contenu << integrations.rdbuf();
    EXPECT_NE(contenu.str().find(id), std::string::npos) << contenu.str();
}

TEST_F(Placement, SansSesDossiersRacinesLaPasseNeRangeAucunProjet) {
    // With this flag the project is still created and the file placed; what is left out is making
    // the root folder and moving the project into it.
    etat.sans_rangement = true;
    const auto issues = placer({fichier("Clients", "Démo", {}, "a.wav")});
    ASSERT_TRUE(issues[0]) << issues[0].error();
    EXPECT_TRUE(racines().empty());
    EXPECT_TRUE(projet(issues[0]->projet)["folder_id"].is_null());
}

TEST_F(Placement, UnLienVersUnProjetSupprimeDonneUnProjetNeufEtUnLienRemplace) {
    const std::string ancien = nouveau_projet(s(), compte, "Ancien", org);
    const std::string vivant = nouveau_projet(s(), compte, "Gardé", org);
    auto a = activite();
    // The change is made in the copy alone: the service still has the project, so the new one can
    // come from nothing but its absence from `projets_vivants`.
    a.projets_vivants.erase(ancien); // deleted on the service since the link was made
    registre::lier_dossier(essai->appli, local.chemin() / "Sur VELK" / "Démo", ancien);
    registre::lier_dossier(essai->appli, local.chemin() / "Sur VELK" / "Gardé", vivant);
    const auto issues = placer(
        {fichier("Sur VELK", "Démo", {}, "a.wav"), fichier("Sur VELK", "Gardé", {}, "a.wav")}, a);
    ASSERT_TRUE(issues[0]) << issues[0].error();
    ASSERT_TRUE(issues[1]) << issues[1].error();
    EXPECT_NE(issues[0]->projet, ancien);
    EXPECT_EQ(lien(issues[0]->projet), registre::cle_de(local.chemin() / "Sur VELK" / "Démo"));
    // The local folder's link now names the new project, so the old one must have no link left.
    // "Gardé", linked in the same way but still alive, shows that a good link is kept.
    EXPECT_EQ(lien(ancien), "");
    EXPECT_EQ(issues[1]->projet, vivant);
}

TEST_F(Placement, LesHomonymesPortentLeurDossierEtCertainsDossiersNeRangentRien) {
    auto a = activite();
    // Maps a name's key to the folders that hold a project of that name. The title then takes the
    // last part of the folder: "Clients/En cours" gives "Démo (En cours)", "Archives" gives "Démo
    // (Archives)".
    a.homonymes[texte::cle_nom("Démo")] = {"Clients/En cours", "Archives"};
    const auto issues = placer(
        {fichier("Clients/En cours", "Démo", {}, "a.wav"), fichier("Archives", "Démo", {}, "a.wav"),
         fichier("Sur VELK", "Un", {}, "a.wav"), fichier("En cours", "Deux", {}, "a.wav"),
         fichier("SORTIS", "Trois", {}, "a.wav"), fichier("Clients/2024", "Quatre", {}, "a.wav"),
         // taken at the first level: in no arranging folder, so in no root folder either
         fichier("", "Cinq", {}, "a.wav")},
        a);
    for (const auto& i : issues) {
        ASSERT_TRUE(i) << i.error() << essai->journal();
    }
    EXPECT_EQ(projet(issues[0]->projet)["title"], "Démo (En cours)");
    EXPECT_EQ(projet(issues[1]->projet)["title"], "Démo (Archives)");
    // Only Archives is a root folder the mirror files into.
    const auto r = racines();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["name"], "Archives");
    // The five other files are placed too, but their projects stay in no folder: "Sur VELK", "En
    // cours" and "SORTIS" by their name, "Clients/2024" as a nested path, and the empty folder.
    for (std::size_t i = 2; i < issues.size(); ++i) {
        EXPECT_TRUE(projet(issues[i]->projet)["folder_id"].is_null()) << i;
    }
    EXPECT_TRUE(miroir_etat.ranges_ailleurs.empty());
}

TEST_F(Placement, UnProjetRangeAilleursEstNoteUneFoisParPasseJamaisDeplace) {
    const std::string id = nouveau_projet(s(), compte, "Rangé", org);
    const std::string dossier =
        s().rest("POST", "rpc/creer_dossier_activite", compte.jeton,
                 json{{"p_org", org}, {"p_name", "clients"}, {"p_parent", nullptr}})
            .js()["id"];
    // Moved before `activite()` is read below, so the pass sees the project as already lying in a
    // folder and must leave it there.
    s().rest("POST", "rpc/move_project", compte.jeton,
             json{{"p_project", id}, {"p_folder", dossier}});
    registre::lier_dossier(essai->appli, local.chemin() / "Clients" / "Rangé", id);
    auto a = activite();
    // The pass knows the activity's root folders by name key: "clients" stands for Clients.
    etat.racines[miroir::cle_de_nom("clients")] = dossier;
    const auto premiere =
        placer({fichier("Clients", "Rangé", {}, "a.wav"), fichier("Clients", "Rangé", {}, "b.wav"),
                fichier("Clients", "Neuf", {}, "c.wav")},
               a);
    for (const auto& i : premiere) {
        ASSERT_TRUE(i) << i.error() << essai->journal();
    }
    // Two files of "Rangé" were placed in this pass, yet the list holds one line: the note is made
    // per project and not per file.
    EXPECT_EQ(
        miroir_etat.ranges_ailleurs,
        std::vector<std::string>{"Clients/Rangé (rangé ailleurs sur le site, laissé tel quel)"});
    // The new project goes into the existing root folder "clients": none created.
    EXPECT_EQ(racines().size(), 1u);
    EXPECT_EQ(projet(premiere[2]->projet)["folder_id"], dossier);
    // A second pass notes it again.
    etat = {};
    etat.org = org;
    etat.racines[miroir::cle_de_nom("clients")] = dossier;
    ASSERT_TRUE(placer({fichier("Clients", "Rangé", {}, "a.wav")}, a)[0]);
    EXPECT_EQ(miroir_etat.ranges_ailleurs.size(), 2u);
    EXPECT_EQ(projet(id)["folder_id"], dossier);
}

TEST_F(Placement, UneActivitePersonnelleCreeSesRacinesParCreateFolder) {
    // `org` moves to the account's own activity so that `activite()` reads its projects, while an
    // empty `etat.org` tells the pass that it works for no shared activity.
    org = compte.org;
    etat.org.reset();
    const auto issues = placer({fichier("Perso", "Idée", {}, "a.wav")});
    ASSERT_TRUE(issues[0]) << issues[0].error() << essai->journal();
    // Without this flag the loop would pass silently if no "Perso" row existed, since its
    // expectations would not run.
    bool trouve = false;
    for (const auto& d : s().controle("GET", "lignes/project_folders")) {
        if (d["name"] == "Perso") {
            trouve = true;
            EXPECT_TRUE(d["org_id"].is_null());
            EXPECT_EQ(projet(issues[0]->projet)["folder_id"], d["id"]);
        }
    }
    EXPECT_TRUE(trouve);
}

TEST_F(Placement, LesSousDossiersSontCreesUneFoisEtLeFichierTrouveParNomExactEtDossier) {
    const std::string id = nouveau_projet(s(), compte, "Album", org);
    registre::lier_dossier(essai->appli, local.chemin() / "Sur VELK" / "Album", id);
    // "Samples" exists on the service before the pass, so the test can tell a folder found again
    // from one created twice. "Kicks" does not exist and has to be made inside it.
    const auto samples =
        s().rest("POST", "rpc/creer_dossier_fichiers", compte.jeton,
                 json{{"p_project", id}, {"p_nom", "Samples"}, {"p_parent", nullptr}})
            .js()["id"]
            .get<std::string>();
    const std::string dans_samples = s().controle(
        "POST", "fichiers",
        {{"projet", id}, {"nom", "Kick.wav"}, {"contenu", "x"}, {"dossier", samples}})["fileId"];
    const std::string en_haut = s().controle(
        "POST", "fichiers", {{"projet", id}, {"nom", "Voix.wav"}, {"contenu", "y"}})["fileId"];
    // Each file checks one rule of the search: right name in a new folder, a second file in that
    // folder, an exact match, another case, a match at the top, and a name that exists in
    // "Samples" but not at the top.
    const auto issues = placer({fichier("Sur VELK", "Album", {"Samples", "Kicks"}, "Kick.wav"),
                                fichier("Sur VELK", "Album", {"Samples", "Kicks"}, "Snare.wav"),
                                fichier("Sur VELK", "Album", {"Samples"}, "Kick.wav"),
                                fichier("Sur VELK", "Album", {"Samples"}, "kick.wav"),
                                fichier("Sur VELK", "Album", {}, "Voix.wav"),
                                fichier("Sur VELK", "Album", {}, "Kick.wav")});
    for (const auto& i : issues) {
        ASSERT_TRUE(i) << i.error() << essai->journal();
    }
    const auto dossiers = dossiers_de(id);
    ASSERT_EQ(dossiers.size(), 2u); // Samples (found again, not doubled) and Kicks
    std::string kicks;
    for (const auto& d : dossiers) {
        if (d["name"] == "Kicks") {
            kicks = d["id"];
            EXPECT_EQ(d["parent_id"], samples);
        }
    }
    ASSERT_FALSE(kicks.empty());
    EXPECT_EQ(issues[0]->dossier, kicks);
    EXPECT_EQ(issues[1]->dossier, kicks);
    EXPECT_EQ(issues[0]->fichier, std::nullopt); // same name, another folder
    EXPECT_EQ(issues[2]->dossier, samples);
    EXPECT_EQ(issues[2]->fichier, dans_samples);
    EXPECT_EQ(issues[3]->fichier, std::nullopt); // another case
    EXPECT_EQ(issues[4]->dossier, std::nullopt);
    EXPECT_EQ(issues[4]->fichier, en_haut);
    EXPECT_EQ(issues[5]->fichier, std::nullopt);
}

TEST_F(Placement, UnDeplacementRefuseSauteSonFichierSansEtreRetente) {
    // A root folder the service does not hold: the move is refused.
    etat.racines[miroir::cle_de_nom("Clients")] = "00000000-0000-4000-8000-000000000999";
    const auto issues =
        placer({fichier("Clients", "Démo", {}, "a.wav"), fichier("Clients", "Démo", {}, "b.wav")});
    // The first file carries the refusal as its error. The second still gets the project, left in
    // no folder, which shows that the pass goes on without the move.
    ASSERT_FALSE(issues[0]);
    EXPECT_NE(issues[0].error().find("move_project refusé"), std::string::npos)
        << issues[0].error();
    ASSERT_TRUE(issues[1]) << issues[1].error();
    EXPECT_TRUE(projet(issues[1]->projet)["folder_id"].is_null());
}

TEST_F(Placement, UnIdentifiantMalFormeDuRegistreFinitLeFichierSansRequete) {
    // A damaged registry's link that the activity's rows name too (both from outside).
    const std::string mauvais = "abc&project_id=neq.x";
    registre::lier_dossier(essai->appli, local.chemin() / "Sur VELK" / "Démo", mauvais);
    auto a = activite();
    // Named among the living projects so that the link is followed. Otherwise it would be taken
    // for a link to a deleted project and replaced by a new one, as in the test above.
    a.projets_vivants.insert(mauvais);
    const auto issues = placer({fichier("Sur VELK", "Démo", {}, "a.wav")}, a);
    ASSERT_FALSE(issues[0]);
    EXPECT_EQ(issues[0].error(), fmt::format("identifiant refusé : « {} »", mauvais));
}

} // namespace
} // namespace velk::essais
