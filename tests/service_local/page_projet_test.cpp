/*
 * These tests drive the site's project page over HTTP and check the outcome both in the returned
 * HTML and in the service's own data. Each test makes an account and a project, turns the account
 * into a session cookie and finds the project's slug, then reads the page or posts a form to it.
 * An accepted form answers 303 and a refused one 400 with its message, while an outsider gets 404.
 * The suite shares one service, so each test uses its own e-mail addresses and filters rows by the
 * ids it has just made.
 */
#include <gtest/gtest.h>

#include "outils_service.hpp"

namespace velk::essais {
namespace {

// The site's project page: seen by those who may work in the project, renaming the project and
// its files through the same rules as the program's functions, and recording their events.
class PageProjet : public SuiteServiceLocal<PageProjet> {
protected:
    // Asks the control route for a session of this account and joins its cookie pieces into one
    // header line: pieces "a=1" and "b=2" give "Cookie: a=1; b=2; ".
    static std::string cookie_de(const Compte& c) {
        const auto session = s().controle("POST", "jetons", {{"utilisateur", c.id}});
        std::string cookie = "Cookie: ";
        for (const auto& morceau : session["cookies"])
            cookie += morceau.get<std::string>() + "; ";
        return cookie;
    }
    // The page is addressed by slug while the data calls use the id. The row is read with the
    // account's own token, so the account must be able to see the project, or there is no first
    // row to take.
    static std::string slug_de(const Compte& c, const std::string& projet) {
        return s().rest("GET", "projects?select=slug&id=eq." + projet, c.jeton).js()[0]["slug"];
    }
    // The name doubles as the content, so files with different names also differ in content.
    // Returns the new file's id.
    static std::string fichier(const std::string& projet, const std::string& nom) {
        return s().controle("POST", "fichiers",
                            {{"projet", projet}, {"nom", nom}, {"contenu", nom}})["fileId"];
    }
    // Sends the fields as a form body exactly as given, so callers must encode values themselves.
    // The tests read the 303 itself, not the page it leads to.
    static Reponse poster(const std::string& cookie, const std::string& slug,
                          const std::string& champs) {
        return s().envoyer({"POST",
                            s().site("/app/projects/" + slug),
                            {cookie, "Content-Type: application/x-www-form-urlencoded"},
                            champs,
                            std::nullopt});
    }
    // Keeps only the renaming events of one object, project or file, so events of other kinds do
    // not disturb the counts.
    static json evenements(const std::string& objet_id) {
        json sortie = json::array();
        for (const auto& e : s().controle("GET", "lignes/evenements_projet"))
            if (e["objet_id"] == objet_id && e["action"] == "renomme")
                sortie.push_back(e);
        return sortie;
    }
};

TEST_F(PageProjet, LaListeMeneALaPageQuiMontreLesFichiersVivantsEchappes) {
    const auto c = nouveau_compte(s(), "page@velk.test");
    const auto projet = nouveau_projet(s(), c, "Nuit <b>& jour</b>");
    fichier(projet, "Kick 01.wav");
    fichier(projet, "<script>x</script>.wav");
    const auto jete = fichier(projet, "Jeté.wav");
    // The file is put in the trash through the service's function, with the account's token,
    // before the page is read.
    ASSERT_EQ(s().rest("POST", "rpc/trash_file", c.jeton, json{{"p_id", jete}}).statut, 204);
    const auto cookie = cookie_de(c);
    const auto slug = slug_de(c, projet);

    const auto liste = s().get(s().site("/app/projects"), {cookie});
    EXPECT_NE(liste.corps.find(fmt::format(R"(<a href="/app/projects/{}">)", slug)),
              std::string::npos);

    const auto page = s().get(s().site("/app/projects/" + slug), {cookie});
    ASSERT_EQ(page.statut, 200);
    EXPECT_NE(page.corps.find("<h1>Nuit &lt;b&gt;&amp; jour&lt;/b&gt;</h1>"), std::string::npos);
    EXPECT_NE(page.corps.find(">Kick 01.wav<"), std::string::npos);
    EXPECT_NE(page.corps.find("&lt;script&gt;x&lt;/script&gt;.wav"), std::string::npos);
    // Finding the escaped form is not enough: the raw tag must be absent from the whole page too.
    EXPECT_EQ(page.corps.find("<script>x"), std::string::npos);
    // A trashed file is only listed under "Corbeille", after the live ones.
    const auto corbeille = page.corps.find(R"(<h2 id="corbeille">Corbeille</h2>)");
    // Fatal, because the position is compared further down and npos would make that comparison
    // meaningless.
    ASSERT_NE(corbeille, std::string::npos);
    const std::string jete_li = R"(<li class="jete">Jeté.wav</li>)";
    // The first "Jeté.wav" of the page must be the one inside the trashed item: its position
    // equals the item's start plus 17, the length of the opening tag. An earlier mention among the
    // live files would give a smaller position and fail.
    EXPECT_EQ(page.corps.find("Jeté.wav"), page.corps.find(jete_li) + jete_li.find("Jeté"));
    EXPECT_GT(page.corps.find("Jeté.wav"), corbeille);
    EXPECT_NE(page.corps.find(R"(value="renommer_projet")"), std::string::npos);
    EXPECT_NE(page.corps.find(R"(value="renommer_fichier")"), std::string::npos);

    // Someone outside the project sees neither page nor name; without a session, sign-in first.
    const auto autre = nouveau_compte(s(), "dehors@velk.test");
    const auto refusee = s().get(s().site("/app/projects/" + slug), {cookie_de(autre)});
    EXPECT_EQ(refusee.statut, 404);
    EXPECT_EQ(refusee.corps.find("Nuit"), std::string::npos);
    EXPECT_EQ(poster(cookie_de(autre), slug, "action=renommer_projet&titre=Vol").statut, 404);
    // No cookie is sent here; the redirect carries the wanted path, encoded, in "suite".
    EXPECT_EQ(s().get(s().site("/app/projects/" + slug)).entete("location"),
              "/login?suite=" + encoder("/app/projects/" + slug));
    // An unknown slug gets the same status as a project the account may not see.
    EXPECT_EQ(s().get(s().site("/app/projects/inconnu-000000"), {cookie}).statut, 404);
}

TEST_F(PageProjet, LesRenommagesPassentParLesReglesDuServiceEtNotentLeurEvenement) {
    const auto c = nouveau_compte(s(), "renomme@velk.test");
    const auto projet = nouveau_projet(s(), c, "Ancien titre");
    const auto kick = fichier(projet, "Kick 01.wav");
    // Belongs to the same account but to another project, so its refusal below comes from the
    // project it is in and not from missing rights.
    const auto ailleurs = fichier(nouveau_projet(s(), c, "Autre"), "Autre.wav");
    const auto cookie = cookie_de(c);
    const auto slug = slug_de(c, projet);

    // The spaces around the title are sent on purpose: the page and the event must both show it
    // trimmed, as "Été 2026".
    const auto titre =
        poster(cookie, slug, "action=renommer_projet&titre=" + encoder(" Été 2026 "));
    ASSERT_EQ(titre.statut, 303) << titre.corps;
    // The redirect goes to the same slug, so renaming the project does not move its page.
    EXPECT_EQ(titre.entete("location"), "/app/projects/" + slug);
    const auto nom = poster(
        cookie, slug, "action=renommer_fichier&fichier=" + kick + "&nom=" + encoder("Kick A.wav"));
    ASSERT_EQ(nom.statut, 303) << nom.corps;

    const auto page = s().get(s().site("/app/projects/" + slug), {cookie});
    EXPECT_NE(page.corps.find("<h1>Été 2026</h1>"), std::string::npos);
    EXPECT_NE(page.corps.find(">Kick A.wav<"), std::string::npos);
    // One accepted renaming leaves exactly one event, holding the name on both sides of the
    // change.
    const auto e_projet = evenements(projet);
    ASSERT_EQ(e_projet.size(), 1u);
    EXPECT_EQ(e_projet[0]["avant"]["titre"], "Ancien titre");
    EXPECT_EQ(e_projet[0]["apres"]["titre"], "Été 2026");
    const auto e_fichier = evenements(kick);
    ASSERT_EQ(e_fichier.size(), 1u);
    EXPECT_EQ(e_fichier[0]["avant"]["nom"], "Kick 01.wav");
    EXPECT_EQ(e_fichier[0]["apres"]["nom"], "Kick A.wav");

    struct Cas {
        std::string champs;
        std::string erreur;
    };
    // These cases rely on the renamings above: "Kick 01.wav" is refused because the file has just
    // become "Kick A.wav". "%20%20" decodes to a blank title and "a%2Fb.wav" to a name with a
    // slash.
    const Cas refus[] = {
        {"action=renommer_projet&titre=%20%20", "Le titre du projet ne peut pas être vide."},
        {"action=renommer_fichier&fichier=" + kick + "&nom=", "Nom de fichier invalide"},
        {"action=renommer_fichier&fichier=" + kick + "&nom=a%2Fb.wav", "Nom de fichier invalide"},
        // Straight back to the name it just left: two computers would loop.
        {"action=renommer_fichier&fichier=" + kick + "&nom=" + encoder("Kick 01.wav"),
         "vient de quitter ce nom"},
        {"action=renommer_fichier&fichier=" + ailleurs + "&nom=Pris.wav", "plus dans le projet."},
        {"action=supprimer", "Action inconnue."},
    };
    for (const auto& cas : refus) {
        const auto r = poster(cookie, slug, cas.champs);
        EXPECT_EQ(r.statut, 400) << cas.champs;
        EXPECT_NE(r.corps.find(R"(<p class="erreur">)"), std::string::npos) << cas.champs;
        EXPECT_NE(r.corps.find(cas.erreur), std::string::npos) << cas.champs << "\n" << r.corps;
    }
    // The counts are the same as before the loop, so a refused form records no renaming.
    EXPECT_EQ(evenements(projet).size(), 1u);
    EXPECT_EQ(evenements(kick).size(), 1u);
    EXPECT_EQ(evenements(ailleurs).size(), 0u);
}

// The switch and the retry button set what the program reads through "bureau_reglages_projets".
TEST_F(PageProjet, LImportationAutomatiqueEtLeNouvelEssaiDesEnvois) {
    const auto c = nouveau_compte(s(), "reglages@velk.test");
    const auto projet = nouveau_projet(s(), c, "Réglé");
    const auto org = s().rest("GET", "projects?select=org_id&id=eq." + projet, c.jeton)
                         .js()[0]["org_id"]
                         .get<std::string>();
    const auto cookie = cookie_de(c);
    const auto slug = slug_de(c, projet);
    // Reads the settings again at each call, through the function the program uses. The rows for
    // the organisation sit in the first element of the answer; a null value comes back when the
    // project has no row.
    const auto reglage = [&] {
        const auto reponse =
            s().rest("POST", "rpc/bureau_reglages_projets", c.jeton, json{{"p_org", org}}).js();
        for (const auto& l : reponse[0])
            if (l["projet"] == projet)
                return l;
        return json();
    };
    const auto page = [&] { return s().get(s().site("/app/projects/" + slug), {cookie}).corps; };

    // A project that was just made has automatic import switched on.
    EXPECT_NE(page().find(R"(id="import-auto" checked)"), std::string::npos);
    EXPECT_NE(page().find("Importation automatique"), std::string::npos);
    // An unticked box sends no "oui".
    EXPECT_EQ(poster(cookie, slug, "action=regler_import_auto").statut, 303);
    EXPECT_EQ(reglage()["importAuto"], false);
    // "onchange" now follows the id directly, where "checked" stood before, so the box is drawn
    // unticked.
    EXPECT_NE(page().find(R"(id="import-auto" onchange)"), std::string::npos);

    EXPECT_EQ(poster(cookie, slug, "action=reessayer_envois").statut, 303);
    EXPECT_TRUE(reglage()["reessayerDemandeLe"].is_string());
    EXPECT_NE(page().find("Nouvel essai des envois demandé."), std::string::npos);

    EXPECT_EQ(poster(cookie, slug, "action=regler_import_auto&oui=1").statut, 303);
    EXPECT_EQ(reglage()["importAuto"], true);
    // The retry asked for above is gone once import is switched back on: the same field held a
    // string and now reads null.
    EXPECT_TRUE(reglage()["reessayerDemandeLe"].is_null());
    EXPECT_EQ(poster(cookie_de(nouveau_compte(s(), "autre-reglages@velk.test")), slug,
                     "action=reessayer_envois")
                  .statut,
              404);
}

TEST_F(PageProjet, NouveauProjetAvecCesFichiersEmporteUnDossierOuLesFichiersCoches) {
    const auto c = nouveau_compte(s(), "scinder@velk.test");
    const auto projet = nouveau_projet(s(), c, "Album");
    const auto org = s().rest("GET", "projects?select=org_id&id=eq." + projet, c.jeton)
                         .js()[0]["org_id"]
                         .get<std::string>();
    // The ids are fixed in advance so that Samples can name Remix as its parent within the same
    // insertion.
    const std::string remix = "d0000000-0000-4000-8000-0000000000c1";
    const std::string samples = "d0000000-0000-4000-8000-0000000000c2";
    s().controle(
        "POST", "lignes",
        {{"table", "file_folders"},
         {"lignes",
          {{{"id", remix}, {"project_id", projet}, {"name", "Remix"}},
           {{"id", samples}, {"project_id", projet}, {"parent_id", remix}, {"name", "Samples"}}}}});
    // Adds a file to the project, in a folder if one is given. For a file at the top the "dossier"
    // key is left out rather than sent as null.
    const auto pose = [&](const std::string& nom, const std::optional<std::string>& dossier) {
        json corps = {{"projet", projet}, {"nom", nom}, {"contenu", nom}};
        if (dossier)
            corps["dossier"] = *dossier;
        return s().controle("POST", "fichiers", corps)["fileId"].get<std::string>();
    };
    const auto set = pose("Remix.als", remix);
    const auto kick = pose("Kick.wav", samples);
    const auto seul = pose("Seul.wav", std::nullopt);
    // Never selected below, so this is the file that must stay behind in the old project.
    pose("Album.als", std::nullopt);
    const auto cookie = cookie_de(c);
    const auto slug = slug_de(c, projet);

    const auto page = s().get(s().site("/app/projects/" + slug), {cookie}).corps;
    EXPECT_NE(page.find("<h2>Nouveau projet avec ces fichiers</h2>"), std::string::npos);
    // A nested folder is offered under its full path, which tells apart folders of the same name.
    EXPECT_NE(page.find(fmt::format(R"(<option value="{}">Remix/Samples</option>)", samples)),
              std::string::npos);
    // The form attribute ties the checkbox to the form with the id "scinder", even when the box
    // stands outside it.
    EXPECT_NE(page.find(fmt::format(R"(name="fichier" value="{}" form="scinder")", seul)),
              std::string::npos);

    // The three refusals are a blank title ("+" decodes to a space), neither folder nor file
    // chosen, and a folder id the project does not hold.
    for (const auto& [champs, erreur] : std::vector<std::pair<std::string, std::string>>{
             {"action=nouveau_projet_avec&titre=+&dossier=" + remix, "ne peut pas être vide"},
             {"action=nouveau_projet_avec&titre=Vide&dossier=", "Coche des fichiers"},
             {"action=nouveau_projet_avec&titre=X&dossier=d0000000-0000-4000-8000-000000000000",
              "plus dans le projet"}}) {
        const auto r = poster(cookie, slug, champs);
        EXPECT_EQ(r.statut, 400) << champs;
        EXPECT_NE(r.corps.find(erreur), std::string::npos) << champs;
    }

    // The folder Remix, and one ticked file beside: a project of the same activity takes them,
    // with Remix's content at its top.
    ASSERT_EQ(poster(cookie, slug,
                     "action=nouveau_projet_avec&titre=Remix&dossier=" + remix + "&fichier=" + seul)
                  .statut,
              303);
    const auto nouveau = s().rest("GET", "projects?select=id,org_id&title=eq.Remix", c.jeton).js();
    ASSERT_EQ(nouveau.size(), 1u);
    const auto id = nouveau[0]["id"].get<std::string>();
    EXPECT_EQ(nouveau[0]["org_id"], org);
    // Ordering by name makes the indexes below predictable: Kick.wav, Remix.als, then Seul.wav.
    const auto fichiers =
        s().rest("GET", "files?select=id,folder_id&project_id=eq." + id + "&order=name", c.jeton)
            .js();
    ASSERT_EQ(fichiers.size(), 3u);
    // The ids are those from before the split, so the files were moved and not copied.
    EXPECT_EQ(fichiers[0]["id"], kick);
    EXPECT_EQ(fichiers[1]["id"], set);
    EXPECT_TRUE(fichiers[1]["folder_id"].is_null());
    EXPECT_EQ(fichiers[2]["id"], seul);
    const auto dossiers =
        s().rest("GET", "file_folders?select=id,name,parent_id&project_id=eq." + id, c.jeton).js();
    // Remix itself is not recreated: its content becomes the top of the new project, so Samples,
    // once inside it, has no parent any more.
    ASSERT_EQ(dossiers.size(), 1u);
    EXPECT_EQ(dossiers[0]["name"], "Samples");
    EXPECT_TRUE(dossiers[0]["parent_id"].is_null());
    EXPECT_EQ(fichiers[0]["folder_id"], dossiers[0]["id"]);
    // Four files were added and three have left, so only Album.als remains.
    EXPECT_EQ(s().rest("GET", "files?select=id&project_id=eq." + projet, c.jeton).js().size(), 1u);

    // The journal the program follows: the project made, then each file moved into it.
    int crees = 0;
    // A set keeps each file id once, so the final comparison checks which files moved and not how
    // many events were written.
    std::set<std::string> deplaces;
    for (const auto& e : s().controle("GET", "lignes/evenements_projet")) {
        // The moves are looked for under the new project's id; the old one appears in their
        // "avant" part.
        if (e["project_id"] != id)
            continue;
        if (e["objet"] == "projet" && e["action"] == "cree")
            ++crees;
        if (e["objet"] == "fichier" && e["action"] == "deplace") {
            deplaces.insert(e["objet_id"].get<std::string>());
            // The earlier state may arrive as JSON text or as an object already, and must be an
            // object before projectId can be read.
            const auto avant =
                e["avant"].is_string() ? json::parse(e["avant"].get<std::string>()) : e["avant"];
            EXPECT_EQ(avant["projectId"], projet);
        }
    }
    EXPECT_EQ(crees, 1);
    EXPECT_EQ(deplaces, (std::set<std::string>{set, kick, seul}));
}

} // namespace
} // namespace velk::essais
