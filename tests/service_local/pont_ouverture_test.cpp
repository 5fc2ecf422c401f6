// The site's opening requests through the bridge, against the stand-in service signed in as the
// demo account: a project opened in its music software (an installed program stands in a
// temporary home), one file opened, the project's folder shown.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <sys/stat.h>

#include "activites/activite.hpp"
#include "app/entree_pont.hpp"
#include "bibliotheque/racine.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "outils_service.hpp"
#include "ouvrir/ouvrir.hpp"
#include "plateforme/remplacements.hpp"
#include "pont/pont_ouvrir.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/chemins_essai.hpp"
#include "soutien/disque_ample.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/textes_essai.hpp"
#include "veille/reglages.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using soutien::DossierTemporaire;

plateforme::Remplacements remplacements() {
    auto r = soutien::disque_ample();
    // The programs this machine associates with session files do not count.
    r.application_pour_extension = [](std::string_view) { return std::optional<fs::path>{}; };
    return r;
}

class PontOuverture : public SuiteServiceLocal<PontOuverture> {
protected:
    // Declared first, so it is built before the other members and destroyed after them, the
    // application included.
    plateforme::PoseRemplacements pose{remplacements()};

    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }

    void SetUp() override {
        // Set before the application is built below, so that it finds the temporary home from the
        // start. `installer_live` and `place` both count on paths under that home.
        env.poser("HOME", maison.chemin().c_str());
        env.poser("XDG_DATA_HOME", (maison / ".local/share").c_str());
        // The demo project's id is not known in advance: it is found by title, along with its
        // activity, in which `projet` creates the others. The assertion after the loop stops the
        // test if the demo rows are missing.
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["title"] == "EP Brume") {
                brume = p["id"];
                org = p["org_id"];
            }
        }
        ASSERT_FALSE(brume.empty());
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
        (void)registre::lire(essai->appli);
        // Joins the two ends of the bridge: a request injected by `lancer` into the test shell
        // comes out here and goes to the application's real handler, which answers through `rep`.
        essai->coquille.sur_schema(
            "velk-bureau", [this](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
                main::sur_requete_pont(essai->appli, std::move(r), std::move(rep));
            });
    }
    void TearDown() override {
        s().controle("DELETE", "pannes");
        // Only the test that calls the opening coroutine directly creates a runtime; for the
        // others this resets an empty pointer, which does nothing.
        runtime.reset();
    }

    // Live "installed": a folder of its maker in ~/opt.
    void installer_live() { fs::create_directories(maison / "opt/Ableton Live 12 Suite"); }

    std::string projet(const std::string& titre, const std::vector<std::string>& fichiers) {
        const std::string id =
            s().controle("POST", "projets", {{"titre", titre}, {"org", org}})["id"];
        for (const auto& nom : fichiers) {
            fichier(id, nom);
        }
        return id;
    }
    std::string fichier(const std::string& projet, const std::string& nom,
                        const std::string& contenu = "contenu") {
        return s().controle("POST", "fichiers",
                            {{"projet", projet}, {"nom", nom}, {"contenu", contenu}})["fileId"];
    }
    // Takes the first row with that project and name, deleted or not. An empty string means that
    // there is none.
    std::string id_du_fichier(const std::string& projet, const std::string& nom) {
        for (const auto& f : s().controle("GET", "lignes/files")) {
            if (f["project_id"] == projet && f["name"] == nom) {
                return f["id"];
            }
        }
        return {};
    }
    // Where a project with no linked folder comes down: the activity's name, then "En cours", then
    // the title. Tests also use its absence to show that nothing was downloaded.
    fs::path place(const std::string& titre) const {
        return maison / "VELK/Les Nuits Courtes/En cours" / titre;
    }

    // Returns as soon as the request is injected, without waiting for the reply, so that a test
    // can have two openings under way or move the clock while one is pending.
    std::future<std::optional<plateforme::ReponseSchema>>
    lancer(std::string methode, std::string chemin, std::string corps = {}) {
        plateforme::RequeteSchema r;
        r.methode = std::move(methode);
        r.adresse = "velk-bureau://localhost" + chemin;
        r.entetes.push_back({"Origin", s().site()});
        r.corps = std::move(corps);
        r.fenetre = "principale";
        return essai->coquille.injecter_requete(std::move(r));
    }
    // The reply, once every opening has let go of its project.
    std::pair<int, json> attendre(std::future<std::optional<plateforme::ReponseSchema>> f,
                                  bool seule = true) {
        // This helper returns a value, so it reports with ADD_FAILURE and gives back status 0; the
        // caller's check on the status then fails as well.
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "pas de réponse\n" << essai->journal();
            return {};
        }
        const auto r = f.get();
        if (!r) {
            ADD_FAILURE() << "demande laissée sans réponse";
            return {};
        }
        // Checked by default, since an opening that kept its project would still be listed after
        // its reply. With two at once it is switched off: the first reply may arrive while the
        // other opening still holds the project.
        if (seule) {
            EXPECT_TRUE(ouvertures_vides());
        }
        // An empty body, as with a 204, becomes JSON null. With exceptions turned off, text that
        // is not JSON gives a discarded value, so the comparison in the test fails instead of the
        // parse throwing.
        return {r->statut, r->corps.empty() ? json() : json::parse(r->corps, nullptr, false)};
    }
    std::pair<int, json> envoyer(std::string methode, std::string chemin, std::string corps = {}) {
        return attendre(lancer(std::move(methode), std::move(chemin), std::move(corps)));
    }
    // The list is shared with openings that run on other threads, so it is read under its own
    // lock.
    static bool ouvertures_vides() {
        auto& o = ouvrir::ouvertures_en_cours();
        std::lock_guard v(o.verrou);
        return o.projets.empty();
    }
    std::vector<fs::path> lances() const { return essai->coquille.chemins_ouverts(); }
    // Counts occurrences in the log instead of looking for one, so a check against 1U also fails
    // when a message is written twice.
    std::size_t lignes(std::string_view texte) const {
        return soutien::occurrences(essai->journal(), texte);
    }

    DossierTemporaire maison;
    soutien::Environnement env;
    std::string brume;
    std::string org;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime;
};

TEST_F(PontOuverture, DescendLeProjetPuisLOuvreSansRienRedescendre) {
    installer_live();
    const auto dossier = place("EP Brume");
    // The body "x" is not JSON and the opening goes on all the same: on this route an unreadable
    // body counts as naming no software.
    auto [statut, corps] = envoyer("POST", "/ouvrir-projet/" + brume, "x");
    ASSERT_EQ(statut, 200) << corps << essai->journal();
    const auto set = dossier / "EP Brume.als";
    EXPECT_EQ(corps,
              (json{{"logiciel", "Ableton Live"}, {"ouvert", set.string()}, {"projet", brume}}));
    EXPECT_EQ(lances(), std::vector<fs::path>{set});
    EXPECT_TRUE(fs::exists(dossier / "Pistes/Batterie.wav"));
    EXPECT_EQ(bibliotheque::dossier_lie(essai->appli, brume), dossier);
    EXPECT_EQ(lignes("ouvrir : session « " + set.string() + " » ouverte dans Ableton Live"), 1U);
    // The opening must also have taken the project's lock on the service, which is what other
    // devices see, and not just started the program here.
    const auto verrous = s().controle("GET", "verrous");
    EXPECT_TRUE(std::ranges::any_of(verrous, [&](const json& v) { return v["projet"] == brume; }))
        << verrous;
    const auto annonces = essai->coquille.evenements();
    EXPECT_TRUE(std::ranges::any_of(annonces, [](const auto& e) {
        return e.nom == "velk-bureau-ouverture" &&
               e.charge.find("\"etape\":\"ouverture\"") != std::string::npos;
    }));

    // Linked and holding its set: nothing comes down again, whatever the body says of the
    // software as long as it names no other program.
    const auto descentes = lignes(" local (");
    // None of these bodies is refused: empty, no field, wrong type, blanks, the project's own
    // software, and a name that is no known software. "FL Studio" below is known and differs from
    // the project's, so it gets 409.
    for (const char* c : {"", "{}", R"({"logiciel": 3})", R"({"logiciel": "   "})",
                          R"({"logiciel": "Ableton Live"})", R"({"logiciel": "Logiciel X"})"}) {
        std::tie(statut, corps) = envoyer("POST", "/ouvrir-projet/" + brume, c);
        EXPECT_EQ(statut, 200) << c << corps;
    }
    EXPECT_EQ(lignes(" local ("), descentes);
    // One launch from the first opening and six from the loop: an opening that downloads nothing
    // still opens the set.
    EXPECT_EQ(lances().size(), 7U);

    std::tie(statut, corps) =
        envoyer("POST", "/ouvrir-projet/" + brume, R"({"logiciel": "FL Studio"})");
    EXPECT_EQ(statut, 409);
    EXPECT_EQ(corps, (json{{"code", "autre_logiciel"},
                           {"erreur", "Ce projet est un projet Ableton Live : il s'ouvre dans "
                                      "Ableton Live."}}));
}

// The project's automatic-import switch is read from the service before the opening goes on.
TEST_F(PontOuverture, LesReglagesDImportSontLusAvantLOuverture) {
    installer_live();
    miroir::EtatMiroir etat;
    etat.org = org;
    etat.racine = (maison / "Suivi").string();
    // Saved before the opening so that the project's activity already has a mirrored folder on
    // this machine.
    miroir::enregistrer_etat(essai->appli, etat);
    std::string membre;
    // The switch is set on behalf of a member of the activity, so a member's id is looked up
    // first; with several members the last row read is taken.
    for (const auto& m : s().controle("GET", "lignes/organization_members")) {
        if (m["org_id"] == org) {
            membre = m["user_id"];
        }
    }
    ASSERT_FALSE(membre.empty());
    s().rest("POST", "rpc/regler_import_auto", s().jeton(membre),
             json{{"p_projet", brume}, {"p_oui", false}});
    // The settings are held for the process and not per application, so they are forgotten here;
    // otherwise values already read could answer and the opening would have no need to ask the
    // service.
    reglages::oublier_reglages();
    const std::string lecture = "POST /rest/v1/rpc/bureau_reglages_projets";
    const auto avant = soutien::occurrences(s().journal(), lecture);

    auto [statut, corps] = envoyer("POST", "/ouvrir-projet/" + brume);
    EXPECT_EQ(statut, 200) << corps << essai->journal();
    EXPECT_FALSE(reglages::import_auto(brume));
    // Equality with `avant + 1` asks for exactly one read: none would mean the switch was not
    // consulted, two that it was asked for twice. It is polled because the service writes its log
    // on its own side.
    EXPECT_TRUE(soutien::attendre_que([&] {
        return soutien::occurrences(s().journal(), lecture) == avant + 1;
    })) << s().journal();
    // The service and the settings outlive this test, so the switch is put back on and the cached
    // values are dropped before the next test runs.
    s().rest("POST", "rpc/regler_import_auto", s().jeton(membre),
             json{{"p_projet", brume}, {"p_oui", true}});
    reglages::oublier_reglages();
}

TEST_F(PontOuverture, SansLeLogicielLeSiteProposeLesPistesEtLesExports) {
    // `installer_live` is not called here, and that is the whole difference with the first test:
    // same project, same request, but 424 and a list of what the site can offer instead.
    auto [statut, corps] = envoyer("POST", "/ouvrir-projet/" + brume);
    EXPECT_EQ(statut, 424);
    const std::string phrase =
        "Ce projet est un projet Ableton Live, et Ableton Live n'est pas installé sur cet "
        "ordinateur. VELK ne le convertit pas dans un autre logiciel. Tu peux récupérer ses "
        "pistes et ses exports depuis la page du projet.";
    EXPECT_EQ(corps, (json{{"code", "logiciel_absent"},
                           {"erreur", phrase},
                           {"logiciel", "Ableton Live"},
                           {"proposer", json::array({"pistes", "exports"})}}));
    // Brought down all the same, launched nowhere, locked nowhere.
    EXPECT_TRUE(fs::exists(place("EP Brume") / "EP Brume.als"));
    EXPECT_TRUE(lances().empty());
}

TEST_F(PontOuverture, UneSessionImposeeIciPasseAvantLeDossierLie) {
    installer_live();
    DossierTemporaire ailleurs;
    // The linked folder holds a valid set throughout the test. The first two imposed files must
    // win over it even though they lead to a refusal.
    const auto lie = ailleurs.ecrire("Lie/Chanson.als", "x").parent_path();
    bibliotheque::relier(essai->appli, brume, lie);
    const auto flp = ailleurs.ecrire("Impose.flp", "x");
    const auto txt = ailleurs.ecrire("Impose.txt", "x");
    const auto imposees = *essai->appli.dossier_donnees() / "sessions-imposees.json";
    // Writes the file anew, mapping the project's id to a path. The application is not restarted
    // between the calls, so the three different replies show that the file is read at each
    // opening.
    const auto imposer = [&](const fs::path& p) {
        std::ofstream(imposees, std::ios::binary | std::ios::trunc)
            << json{{brume, p.string()}}.dump();
    };
    imposer(txt);
    // An imposed file whose extension belongs to no known software is an error of its own; the
    // opening does not fall back on the linked folder.
    auto [statut, corps] = envoyer("POST", "/ouvrir-projet/" + brume);
    EXPECT_EQ(statut, 409);
    EXPECT_EQ(corps, (json{{"erreur", "Session imposée sans logiciel connu."}}));

    imposer(flp); // FL Studio is not installed here
    std::tie(statut, corps) = envoyer("POST", "/ouvrir-projet/" + brume);
    EXPECT_EQ(statut, 424);
    EXPECT_EQ(corps["logiciel"], "FL Studio");

    imposer(ailleurs.chemin()); // a folder: no imposed session
    std::tie(statut, corps) = envoyer("POST", "/ouvrir-projet/" + brume);
    EXPECT_EQ(statut, 200) << corps;
    EXPECT_EQ(corps["ouvert"], (lie / "Chanson.als").string());
    // The linked folder already has a session, so the project must not be brought down to its
    // usual place as well.
    EXPECT_FALSE(fs::exists(place("EP Brume")));
}

TEST_F(PontOuverture, PlusieursSessionsLEtoileOuLeTitre) {
    installer_live();
    const auto id = projet("Nuit Blanche", {"Pistes.wav"});
    DossierTemporaire ailleurs;
    const auto a = ailleurs.ecrire("Nuit/Premier jet.als", "x");
    const auto b = ailleurs.ecrire("Nuit/Autre idée.als", "x");
    // The files were written moments apart, so their dates are set by hand: "Autre idée" is the
    // newest and "Premier jet" an hour older. With neither a star nor a matching name, the newer
    // date does not decide and the opening is refused.
    fs::last_write_time(a, fs::last_write_time(b) - std::chrono::hours(1));
    bibliotheque::relier(essai->appli, id, a.parent_path());

    auto [statut, corps] = envoyer("POST", "/ouvrir-projet/" + id);
    EXPECT_EQ(statut, 409);
    EXPECT_EQ(corps, (json{{"erreur", "Ce projet a 2 sessions : mets l'étoile sur celle à ouvrir, "
                                      "dans la carte Session."}}));

    // Named like the project.
    const auto c = ailleurs.ecrire("Nuit/Nuit blanche v2.als", "x");
    // Older than both others, so if it is opened the name decided and not the date. "Nuit blanche
    // v2" matches the title "Nuit Blanche" despite the letter case and the added "v2".
    fs::last_write_time(c, fs::last_write_time(b) - std::chrono::hours(2));
    std::tie(statut, corps) = envoyer("POST", "/ouvrir-projet/" + id);
    EXPECT_EQ(statut, 200) << corps;
    EXPECT_EQ(corps["ouvert"], c.string());

    // A star on a file that is not here: the newest is taken.
    const auto piste = id_du_fichier(id, "Pistes.wav");
    // The star points to the .wav, which is on the service but not in the linked folder. It still
    // takes precedence over the name: the fallback is the newest set, "Autre idée", and no longer
    // the one named like the project.
    s().controle("POST", "lignes",
                 {{"table", "sessions_en_etoile"},
                  {"lignes", {{{"cle", id}, {"sorte", "projet"}, {"file_id", piste}}}}});
    std::tie(statut, corps) = envoyer("POST", "/ouvrir-projet/" + id);
    EXPECT_EQ(statut, 200) << corps;
    EXPECT_EQ(corps["ouvert"], b.string());
    EXPECT_EQ(lignes("ouvrir : la session en étoile " + piste + " n'est pas dans « " +
                     a.parent_path().string() + " », la plus récente est prise"),
              1U);
}

TEST_F(PontOuverture, SansSessionNullePartRienNeDescend) {
    installer_live();
    const auto id = projet("Ambiances", {"Pluie.wav", "notes.txt"});
    auto [statut, corps] = envoyer("POST", "/ouvrir-projet/" + id);
    // Live is installed, so the refusal comes from the project itself. It has to come before any
    // download, which the missing folder below confirms.
    EXPECT_EQ(statut, 409);
    EXPECT_EQ(corps, (json{{"erreur", "Ce projet n'a pas de session d'un logiciel de musique : "
                                      "rien n'est téléchargé, ses fichiers s'écoutent sur la "
                                      "page."}}));
    EXPECT_FALSE(fs::exists(place("Ambiances")));
}

TEST_F(PontOuverture, UnVerrouTenuAilleursRefuseLOuverture) {
    installer_live();
    const auto id = projet("Répétition", {"Répétition.als"});
    // The lock is put on the service in another device's name. The reply must name that device and
    // its software, and nothing may be launched here.
    s().controle("POST", "verrous",
                 {{"projet", id}, {"appareil", "Studio B"}, {"logiciel", "Ableton Live"}});
    auto [statut, corps] = envoyer("POST", "/ouvrir-projet/" + id);
    EXPECT_EQ(statut, 409);
    const std::string phrase = corps["erreur"];
    // Only the start and the end of the sentence are compared; what stands between them is left
    // free.
    EXPECT_TRUE(phrase.starts_with("Ouvert par Studio B dans Ableton Live")) << phrase;
    EXPECT_TRUE(phrase.ends_with(". Il pourra être ouvert ici dès qu'il sera fermé.")) << phrase;
    EXPECT_TRUE(lances().empty());
}

TEST_F(PontOuverture, DeuxOuverturesALaFoisNEcriventPasLeMemeFichierPartiel) {
    installer_live();
    // Changes the title when the test runs again in the same process, as with gtest's repeat
    // option, because the service keeps the project of the earlier run.
    static int tour = 0;
    const auto titre = "Gros Projet " + std::to_string(++tour);
    const auto id = projet(titre, {titre + ".als"});
    const std::string gros(6'000'000, 'g');
    fichier(id, "Longue.wav", gros);
    // Both requests are sent before either reply is awaited, so the two openings of the same
    // project can overlap.
    auto premiere = lancer("POST", "/ouvrir-projet/" + id);
    auto seconde = lancer("POST", "/ouvrir-projet/" + id);
    const auto r1 = attendre(std::move(premiere), false);
    const auto r2 = attendre(std::move(seconde), false);
    // Checked once both replies are in, in place of the check that `attendre` was told to skip for
    // each.
    EXPECT_TRUE(ouvertures_vides());
    EXPECT_EQ(r1.first, 200) << r1.second;
    EXPECT_EQ(r2.first, 200) << r2.second;
    const auto dossier = place(titre);
    // The rest comes down in the background, once per opening, one writer at a time: wait for
    // both to end, the track whole and no partial file left.
    const auto partiels = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(dossier)) {
            n += e.path().string().ends_with(".velkpart") ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(soutien::attendre_que([&] {
        // With an error code, a file that is not there yet gives the largest unsigned value
        // instead of an exception. That differs from 6,000,000, so the wait simply goes on, and
        // the partial files are counted once the size is right.
        std::error_code e;
        return fs::file_size(dossier / "Longue.wav", e) == gros.size() && partiels() == 0;
    })) << essai->journal();
    EXPECT_EQ(DossierTemporaire::lire(dossier / "Longue.wav"), gros);
    EXPECT_EQ(lignes("n'a pas fini de descendre"), 0U);
    // Both background downloads have said their end before the test's application goes.
    EXPECT_TRUE(soutien::attendre_que([&] { return lignes("descendu(s) en") >= 2; }))
        << essai->journal();
}

TEST_F(PontOuverture, UnDossierQuiBougePendantLaDescenteEstRedemande) {
    installer_live();
    // This test calls the opening coroutine itself instead of going through the bridge, in order
    // to pass its own download function; it therefore needs a runtime to run it on.
    runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
    int appels = 0;
    const auto ouvrir = [&](fs::path rendu) {
        appels = 0;
        // Stands in for the download: it counts its calls and returns the folder it was given,
        // without touching the disk. The counter is reset at the start of each opening.
        pont::DescenteOuverture descente =
            [&appels, rendu](app::Appli&,
                             std::string) -> boost::asio::awaitable<Resultat<fs::path>> {
            ++appels;
            co_return rendu;
        };
        auto fin = essais_service::demarrer(
            *runtime, pont::ouvrir_dans_logiciel(essai->appli, brume, std::nullopt, descente));
        EXPECT_EQ(fin.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return fin.get();
    };
    const auto absent = maison / "parti";
    auto r = ouvrir(absent);
    // A folder that is gone once the download has returned is asked for again, up to three calls
    // in all. The first two are followed by a "repris" line, hence the 2U below; the third ends in
    // the error.
    EXPECT_EQ(appels, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Ce projet n'a pas de session d'un logiciel de musique.");
    EXPECT_EQ(lignes("ouvrir : « " + absent.string() +
                     " » a changé de place pendant l'ouverture, "
                     "repris"),
              2U);

    DossierTemporaire ici;
    ici.ecrire("EP Brume.als", "x");
    // This folder exists and holds a set, so a single call is enough, and the opening links the
    // project to the folder the download returned.
    r = ouvrir(ici.chemin());
    EXPECT_EQ(appels, 1);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["ouvert"], (ici / "EP Brume.als").string());
    EXPECT_EQ(bibliotheque::dossier_lie(essai->appli, brume), ici.chemin());
}

// --- One file ---

TEST_F(PontOuverture, UnFichierDescendPuisSOuvre) {
    const auto batterie = id_du_fichier(brume, "Batterie.wav");
    // No music software is installed here and none is needed: a single file is handed to the
    // system as it is. The body is readable JSON with a field that has no effect.
    auto [statut, corps] = envoyer("POST", "/ouvrir/" + batterie, R"({"ignore": true})");
    ASSERT_EQ(statut, 200) << corps << essai->journal();
    EXPECT_EQ(corps, (json{{"ouvert", "Batterie.wav"}, {"projet", brume}}));
    // The service keeps this file in the project's "Pistes" folder, and the local copy follows the
    // same layout.
    const auto local = place("EP Brume") / "Pistes/Batterie.wav";
    EXPECT_EQ(lances(), std::vector<fs::path>{local});
    EXPECT_EQ(lignes("ouvrir : « " + local.string() + " » ouvert"), 1U);
    EXPECT_EQ(bibliotheque::dossier_lie(essai->appli, brume), place("EP Brume"));

    // Deleted on the service, or never known there.
    const std::string efface = "00000000-0000-4000-8000-0000000000ef";
    s().controle("POST", "lignes",
                 {{"table", "files"},
                  {"lignes",
                   {{{"id", efface},
                     {"project_id", brume},
                     {"name", "Vieux.wav"},
                     {"deleted_at", "2024-01-01T00:00:00Z"}}}}});
    // An id marked deleted and an id with no row must get the same reply, so the page need not
    // tell the two cases apart.
    for (const auto& inconnu : {efface, std::string("00000000-0000-4000-8000-000000000000")}) {
        std::tie(statut, corps) = envoyer("POST", "/ouvrir/" + inconnu);
        EXPECT_EQ(statut, 409);
        EXPECT_EQ(corps, (json{{"erreur", "Ce fichier n'existe plus sur VELK."}}));
    }
}

TEST_F(PontOuverture, LeDossierDUnFichierOuvertEstSuiviEtSesChangementsMontent) {
    const auto id = projet("Suivi", {});
    const auto f = fichier(id, "Voix.wav", "voix-1");
    auto [statut, corps] = envoyer("POST", "/ouvrir/" + f);
    ASSERT_EQ(statut, 200) << corps << essai->journal();
    const auto dossier = place("Suivi");
    // Following starts after the reply has been sent, so the test waits for its log line. A change
    // made earlier could fall before the watch is in place.
    ASSERT_TRUE(soutien::attendre_que([&] {
        return lignes("ouvrir : suivi de « " + dossier.string() + " »") == 1;
    })) << essai->journal();

    // Edited and added there, written a while ago so that nobody is taken to be writing them.
    const auto ecrire = [&](const fs::path& chemin, const std::string& contenu) {
        // The new text is as long as the old one, "voix-1" against "voix-2", so a comparison of
        // sizes would not show the edit.
        std::ofstream(chemin, std::ios::binary | std::ios::trunc) << contenu;
        const timespec temps[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
    };
    ecrire(dossier / "Voix.wav", "voix-2");
    fs::create_directories(dossier / "Prises");
    ecrire(dossier / "Prises/Neuve.wav", "neuve");
    // The current version of a living file of that name, or 0 while the service has none, which
    // keeps the wait below going until the upload has arrived.
    const auto version = [&](const std::string& nom) -> std::int64_t {
        for (const auto& l : s().controle("GET", "lignes/files")) {
            if (l["project_id"] == id && l["name"] == nom && l["deleted_at"].is_null()) {
                return l["current_version"].get<std::int64_t>();
            }
        }
        return 0;
    };
    // The edited file must become version 2 of the same entry, while the added one starts at
    // version 1; its subfolder "Prises" did not exist on the service beforehand.
    EXPECT_TRUE(soutien::attendre_que(
        [&] { return version("Voix.wav") == 2 && version("Neuve.wav") == 1; }, 60s))
        << essai->journal();
}

TEST_F(PontOuverture, LesProgrammesSontRefusesParLeurNomAvantLaDescentePuisParLeurContenu) {
    const auto id = projet("Outils", {});
    // For these names the refusal depends on the name alone, so it can come before the download:
    // the project's folder must not even exist afterwards.
    for (const char* nom : {"setup.exe", "Installe.dmg", "Outil.AppImage", "lancer.sh"}) {
        const auto f = fichier(id, nom, "#!/bin/sh\necho\n");
        auto [statut, corps] = envoyer("POST", "/ouvrir/" + f);
        EXPECT_EQ(statut, 409) << nom;
        EXPECT_EQ(corps,
                  (json{{"erreur", "VELK n'ouvre pas les programmes ni les installateurs."}}))
            << nom;
    }
    EXPECT_FALSE(fs::exists(place("Outils")));
    EXPECT_TRUE(lances().empty());

    // Named like a document, shown a program by its mode and first bytes once it is here.
    for (const std::string debut : {"#!/bin/sh\n", "\x7f"
                                                   "ELF"}) {
        const auto nom = debut.starts_with("#!") ? "notes" : "image";
        const auto f = fichier(id, nom, debut + "x");
        auto [statut, corps] = envoyer("POST", "/ouvrir/" + f);
        EXPECT_EQ(statut, 200) << corps;
        // The first opening succeeds because the downloaded copy is not executable. Once the mode
        // is changed, the same content is refused, so the check must be made again at each opening
        // and on the local file.
        fs::permissions(place("Outils") / nom, fs::perms::owner_all);
        std::tie(statut, corps) = envoyer("POST", "/ouvrir/" + f);
        EXPECT_EQ(statut, 409) << nom;
        EXPECT_EQ(corps,
                  (json{{"erreur", "VELK n'ouvre pas les programmes ni les installateurs."}}));
    }
    // One launch for "notes" and one for "image", both from before their mode was changed; the
    // refusals added none.
    EXPECT_EQ(lances().size(), 2U);
}

TEST_F(PontOuverture, UnFichierQueLaDescenteNePosePas) {
    // A file of the same name already in the linked folder, that the registry does not know: the
    // download leaves it alone, and nothing registered stands for the service's file.
    const auto id = projet("Traces", {});
    const auto f = fichier(id, "Notes.txt");
    DossierTemporaire ailleurs;
    ailleurs.ecrire("Traces/Notes.txt", "à moi");
    // Linking the folder makes it the place where the download has to put the file, right where
    // the other Notes.txt already lies.
    bibliotheque::relier(essai->appli, id, ailleurs / "Traces");
    auto [statut, corps] = envoyer("POST", "/ouvrir/" + f);
    EXPECT_EQ(statut, 409) << corps;
    EXPECT_EQ(corps, (json{{"erreur", "Le fichier n'a pas été retrouvé sur ce PC après la "
                                      "descente."}}));
    // The user's own text must survive. Opening it in place of the service's file would be wrong
    // too, hence the 409 and the empty list of launches.
    EXPECT_EQ(DossierTemporaire::lire(ailleurs / "Traces/Notes.txt"), "à moi");
    EXPECT_TRUE(lances().empty());
}

// --- The project's folder ---

TEST_F(PontOuverture, LeDossierDuProjetDansLeGestionnaireDeFichiers) {
    // Asked before any folder has been chosen for the activity: showing the folder downloads
    // nothing and picks no place by itself, unlike an opening.
    auto [statut, corps] = envoyer("GET", "/finder/" + brume);
    EXPECT_EQ(statut, 409);
    EXPECT_EQ(corps, (json{{"erreur", "Choisis d'abord le dossier de l'activité « Les Nuits "
                                      "Courtes »."}}));

    const auto activite = maison / "Groupe";
    fs::create_directories(activite);
    ASSERT_TRUE(activite::suivre_dossier(essai->appli, org, activite));
    std::tie(statut, corps) = envoyer("GET", "/finder/" + brume);
    EXPECT_EQ(statut, 204) << corps;
    ASSERT_EQ(lances().size(), 1U);
    // What is shown must be an existing folder inside the one just chosen; its exact path is not
    // fixed here.
    EXPECT_TRUE(fs::is_directory(lances()[0]));
    EXPECT_TRUE(lances()[0].string().starts_with(activite.string())) << lances()[0];

    // Makes the shell's opening call fail with this text. The page gets a general sentence, while
    // the reason given by the system goes to the log alone.
    essai->coquille.echouer("ouvrir_chemin", "pas de gestionnaire");
    std::tie(statut, corps) = envoyer("GET", "/finder/" + brume);
    EXPECT_EQ(statut, 500);
    EXPECT_EQ(corps, (json{{"erreur", "Le gestionnaire de fichiers n'a pas pu l'ouvrir."}}));
    EXPECT_EQ(lignes("Finder : pas de gestionnaire"), 1U);
}

// --- Creation ---

TEST_F(PontOuverture, LesCorpsDeCreationEtLesRefusDeLaCreation) {
    installer_live();
    const auto id = projet("Création", {});
    // The two routes treat a bad body differently: the one tied to Live answers "Corps illisible."
    // to text that is not JSON, while the general one reads it as an empty body and stops at the
    // missing title.
    const std::string route_live = "/creer-projet-ableton/" + id;
    const std::string route = "/creer-projet/" + id;
    const json titre_invalide = {{"code", "titre_invalide"},
                                 {"erreur", "Le titre du projet est vide ou trop long."}};
    auto [statut, corps] = envoyer("POST", route_live, "x");
    EXPECT_EQ(statut, 400);
    EXPECT_EQ(corps, (json{{"erreur", "Corps illisible."}}));
    std::tie(statut, corps) = envoyer("POST", route_live, R"({"titre": 5})");
    EXPECT_EQ(statut, 400);
    EXPECT_EQ(corps, titre_invalide);
    // Not refused: an empty title, the program chosen from what is installed.
    std::tie(statut, corps) = envoyer("POST", route, "x");
    EXPECT_EQ(statut, 400);
    EXPECT_EQ(corps, titre_invalide);
    std::tie(statut, corps) = envoyer("POST", route, R"({"titre": "Nuit", "logiciel": "Reaper"})");
    EXPECT_EQ(statut, 424);
    EXPECT_EQ(corps, (json{{"code", "logiciel_absent"},
                           {"erreur", "Reaper n'est pas installé sur ce PC : installe-le, ou "
                                      "choisis un autre logiciel dans « Mes logiciels »."}}));
    // A template is picked among the listed ones, never joined into a path.
    maison.ecrire("x.als", "x");
    maison.ecrire("Music/Ableton/User Library/Templates/Base.als", "x");
    std::tie(statut, corps) =
        envoyer("POST", route,
                R"({"titre": "Nuit", "logiciel": "Ableton Live", "modele": "../../../../x"})");
    EXPECT_EQ(statut, 424) << corps;
    EXPECT_EQ(corps["code"], "modele_absent");
    EXPECT_FALSE(fs::exists(place("Création")));

    // The creation waits on its uploads: time moves by hand.
    socle::horloge::Manuelle manuelle;
    // `envoyer` would block on the reply while the clock stood still, so the request is launched
    // alone and time is advanced in steps of one second until its future is ready.
    auto creation = lancer("POST", route_live, R"({"titre": "Nuit"})");
    EXPECT_GE(essais_service::conduire(
                  manuelle, [&] { return essais_service::pret(creation); }, 1s),
              0);
    std::tie(statut, corps) = attendre(std::move(creation));
    ASSERT_EQ(statut, 200) << corps << essai->journal();
    // The folder takes the project's title, "Création", and the set takes the title sent in the
    // body, "Nuit". The reply gives the folder relative to the VELK folder, whereas the launch
    // below uses the full path.
    EXPECT_EQ(corps, (json{{"dossier", "Les Nuits Courtes/En cours/Création"},
                           {"logiciel", "Ableton Live"},
                           {"ouvert", true},
                           {"projet", id},
                           {"session", "Nuit.als"}}));
    EXPECT_EQ(lances(), std::vector<fs::path>{place("Création") / "Nuit.als"});
}

} // namespace
} // namespace velk::essais
