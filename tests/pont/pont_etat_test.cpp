/*
 * Checks what the bridge reports about the application and what it lets the page change: settings,
 * a ready update, installed music software and files still waiting. The parsing of settings and
 * the choice of the preferred software are called directly with tables of cases, while the rest
 * goes through requests to the fake shell. Most state belongs to the application inside each Pont,
 * so tests plant it there. The waiting files and the catch-up flag are global instead, and the
 * test that uses them has to put them back. Work that outlives its answer is waited for before its
 * effects are read.
 */
#include <gtest/gtest.h>

#include "alertes/maj.hpp"
#include "live/logiciels.hpp"
#include "miroir/marques.hpp"
#include "miroir/rattrapage.hpp"
#include "noyau/fond.hpp"
#include "outils_pont.hpp"
#include "plateforme/essai/actualiseur_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "pont/pont.hpp"
#include "pont/pont_interne.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "veille/veille.hpp"

namespace velk::pont {
namespace {

using essais_pont::demande;
using essais_pont::Pont;
using nlohmann::json;
using soutien::DossierTemporaire;

constexpr const char* ACTIVITE = "0f8b6c2e-3a41-4d5e-9b7c-1a2b3c4d5e6f";

std::string adresse(std::string_view chemin) {
    return "velk-bureau://localhost/" + std::string(chemin);
}

// Parses without exceptions: a body that is not JSON gives a discarded value here, and no
// exception from the parser.
json corps(const plateforme::ReponseSchema& r) {
    return json::parse(r.corps, nullptr, false);
}

// Reading a settings body is separate from applying it, so the refusals can be tested without a
// bridge.
TEST(LectureDesReglages, LeCorpsEtSesRefus) {
    const std::string ILLISIBLE = "Corps illisible : un objet JSON est attendu.";
    const std::string VEILLE = "retirer_veille : l'identifiant d'une veille.";
    struct Cas {
        std::string corps;
        std::string erreur; // "" when read
        std::size_t reglages = 0;
    };
    // The limits are shown in pairs: a watch identifier of 64 characters is read and one of 65 is
    // refused. Text after a complete object makes the body unreadable, while an array is readable
    // but gets its own phrase. An activity identifier in capitals is accepted. In the last case
    // the key given twice keeps its last value: "oui" alone would be refused, but true replaces
    // it, which leaves two settings with the watch.
    const std::vector<Cas> cas = {
        {"", ILLISIBLE},
        {"{} x", ILLISIBLE},
        {"[]", "Un objet JSON est attendu."},
        {"{}", "Rien à écrire."},
        {R"({"demarrage_session":"oui"})", "demarrage_session : vrai ou faux."},
        // Keys are read in byte order: "zz" comes after, "Zz" before "demarrage_session".
        {R"({"zz":1,"demarrage_session":"oui"})", "demarrage_session : vrai ou faux."},
        {R"({"Zz":1,"demarrage_session":"oui"})", "Champ non modifiable : Zz."},
        {R"({"retirer_veille":""})", VEILLE},
        {R"({"retirer_veille":7})", VEILLE},
        {R"({"retirer_veille":")" + std::string(65, 'a') + "\"}", VEILLE},
        {R"({"retirer_veille":")" + std::string(64, 'a') + "\"}", "", 1},
        {R"({"oublier_activite":"x"})", "oublier_activite : l'identifiant d'une activité."},
        {R"({"oublier_activite":"0F8B6C2E-3A41-4D5E-9B7C-1A2B3C4D5E6F"})", "", 1},
        {R"({"demarrage_session":"oui","demarrage_session":true,"retirer_veille":"v"})", "", 2},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps);
        const auto lus = lire_reglages(c.corps);
        if (!c.erreur.empty()) {
            // Stops the test if the body was read after all, because there would be no error to
            // compare on the next line.
            ASSERT_FALSE(lus);
            EXPECT_EQ(lus.error(), c.erreur);
            continue;
        }
        ASSERT_TRUE(lus) << lus.error();
        EXPECT_EQ(lus->size(), c.reglages);
    }
    // In key order, whatever the body's.
    const auto lus = lire_reglages(R"({"retirer_veille":"v","demarrage_session":true})");
    // The size is checked before the two elements are indexed. This order is also the order in
    // which changes are applied, as the tests on the route show.
    ASSERT_TRUE(lus && lus->size() == 2);
    EXPECT_TRUE(std::holds_alternative<DemarrageSession>((*lus)[0]));
    EXPECT_EQ(std::get<RetirerVeille>((*lus)[1]).id, "v");
}

// A bridge that starts with two watches, so that removing one can be told apart from losing the
// whole list.
struct Reglages : ::testing::Test {
    Pont p;
    const veille::Veille SONS{"v1", "/home/ana/Sons", "p1", "Démo", false};
    const veille::Veille IMPORT{"v2", "/home/ana/Import", "p2", "Album", true};

    // Fills the list in memory and goes through no route. A test that reloads from disk therefore
    // depends on what the bridge itself has written.
    void SetUp() override { p.essai.appli.etat<veille::Veilles>().veilles = {SONS, IMPORT}; }
    plateforme::ReponseSchema ecrire(std::string texte) {
        return p.envoyer(demande("POST", adresse("reglages"), essais_pont::SITE, std::move(texte)));
    }
};

// Nobody is signed in here. The settings come from local state and must be answered all the same,
// while routes that need the service give a 502 with a reason.
TEST_F(Reglages, SansSessionLesActivitesCourtesDuFichier) {
    auto r = p.envoyer(demande("GET", adresse("reglages")));
    ASSERT_EQ(r.statut, 200);
    const auto valeur = corps(r);
    EXPECT_EQ(valeur["activites"], json::array());
    EXPECT_EQ(valeur["demarrage_session"], false);
    EXPECT_EQ(valeur["envois_suspendus"], false);
    EXPECT_EQ(valeur["notifications"], "systeme");
    EXPECT_EQ(valeur["version"], p.essai.appli.reglages().version);
    // Compared as parsed JSON, since the watches are nested in a larger object.
    EXPECT_EQ(valeur["veilles"], json::parse(veille::json_veilles({SONS, IMPORT})));

    // What needs the service says why it cannot answer.
    for (const auto* chemin : {"activites", "etat/0f8b6c2e-3a41-4d5e-9b7c-1a2b3c4d5e6f"}) {
        const auto refus = p.envoyer(demande("GET", adresse(chemin)));
        EXPECT_EQ(refus.statut, 502);
        EXPECT_TRUE(corps(refus)["erreur"].is_string());
    }

    // Written while the bridge is running: the next request shows the entry, so no restart is
    // needed for the file to be read. Each pair of the file becomes an object with "dossier" and
    // "org".
    p.essai.dossier.ecrire("activites.json", json{{ACTIVITE, "/home/ana/Label"}}.dump());
    r = p.envoyer(demande("GET", adresse("reglages")));
    EXPECT_EQ(corps(r)["activites"],
              (json::array({{{"dossier", "/home/ana/Label"}, {"org", ACTIVITE}}})));
}

// Changes are applied one by one in key order and stop at the first refusal. Those already made
// are not undone.
TEST_F(Reglages, UnChangementRefuseArreteLesSuivants) {
    // The autostart refusal comes first: the watch stays.
    p.essai.coquille.echouer("regler_demarrage_auto");
    // The body names the watch first, but "demarrage_session" sorts before "retirer_veille". The
    // autostart is therefore tried first, and its failure keeps both watches.
    auto r = ecrire(R"({"retirer_veille":"v1","demarrage_session":true})");
    EXPECT_EQ(r.statut, 409);
    EXPECT_EQ(r.corps, R"({"erreur":"Le PC n'a pas accepté le changement."})");
    EXPECT_EQ(veille::liste(p.essai.appli).size(), 2U);

    // A failing forget after an accepted autostart: the autostart change stays.
    p.essai.dossier.ecrire("activites.json", json{{ACTIVITE, "/home/ana/Label"}}.dump());
    // A directory now has the name of the file used for writing the activities, which makes the
    // forget fail without any fault injected in the shell.
    std::filesystem::create_directory(p.essai.dossier / "activites.json.ecriture");
    // In key order: the autostart is accepted, the forget fails, and the removal is not reached.
    // That is why the autostart is on and both watches are still there, although the answer is a
    // 409.
    r = ecrire(std::string(R"({"demarrage_session":true,"oublier_activite":")") + ACTIVITE +
               R"(","retirer_veille":"v1"})");
    EXPECT_EQ(r.statut, 409);
    EXPECT_EQ(p.essai.coquille.demarrage_auto(), true);
    EXPECT_EQ(veille::liste(p.essai.appli).size(), 2U);

    // A body error changes nothing.
    EXPECT_EQ(ecrire(R"({"demarrage_session":false,"retirer_veille":""})").statut, 400);
    EXPECT_EQ(p.essai.coquille.demarrage_auto(), true);
}

TEST_F(Reglages, AccepteRendLesReglagesANeufEtLaVeilleResteRetireeApresUnRedemarrage) {
    // A successful write answers with the complete settings as they are after the change, in the
    // shape the reading route gives.
    auto r = ecrire(R"({"demarrage_session":true,"retirer_veille":"v1"})");
    ASSERT_EQ(r.statut, 200) << r.corps;
    const auto valeur = corps(r);
    EXPECT_EQ(valeur["demarrage_session"], true);
    EXPECT_EQ(valeur["veilles"], json::parse(veille::json_veilles({IMPORT})));
    EXPECT_TRUE(valeur.contains("activites"));

    // The next start reads what this one wrote.
    auto& etat = p.essai.appli.etat<veille::Veilles>();
    // Emptying the memory first makes sure that the watch found afterwards comes from the disk and
    // is not left over from the request.
    etat.veilles.clear();
    veille::charger(p.essai.appli);
    EXPECT_EQ(veille::liste(p.essai.appli), std::vector<veille::Veille>{IMPORT});
}

// Asking to install when nothing is ready must have no side effect: no relaunch requested and the
// update flag still down.
TEST(MiseAJourDuPont, SansVersionPreteRienNeDemarre) {
    Pont p;
    auto r = p.envoyer(demande("GET", adresse("maj")));
    EXPECT_EQ(r.corps,
              json({{"prete", nullptr}, {"version", p.essai.appli.reglages().version}}).dump());
    r = p.envoyer(demande("POST", adresse("maj/installer"), essais_pont::SITE, "{}"));
    EXPECT_EQ(r.statut, 404);
    EXPECT_EQ(r.corps, R"({"erreur":"Aucune version prête."})");
    EXPECT_EQ(p.essai.coquille.relances_demandees(), 0);
    EXPECT_FALSE(maj::MAJ_EN_ATTENTE(p.essai.appli).load());
}

// The answer confirms that the installation was accepted, not that it is finished. The test has to
// wait for the background work.
TEST(MiseAJourDuPont, UneVersionPreteSInstalleHorsDeLaDemande) {
    Pont p;
    auto etat = std::make_shared<plateforme::essai::EtatActualiseurEssai>();
    // Replaces the updater with the fake one. The lambda holds the shared state by value, so it
    // stays alive for as long as the factory does.
    p.essai.appli.etat<maj::Actualiseurs>().fabrique = [etat](app::Appli&) {
        return Resultat<std::unique_ptr<plateforme::Actualiseur>>(
            std::make_unique<plateforme::essai::ActualiseurEssai>(etat));
    };
    // Puts a version in place as if its package had already been fetched, so the test starts at
    // the moment of the click.
    p.essai.appli.etat<maj::MajPrete>().contenu = maj::Prete{
        plateforme::MiseAJour{"9.0.0", "u", "s"}, plateforme::essai::paquet_essai("paquet")};

    auto r = p.envoyer(demande("GET", adresse("maj")));
    EXPECT_EQ(corps(r)["prete"], "9.0.0");
    r = p.envoyer(demande("POST", adresse("maj/installer"), essais_pont::SITE, "{}"));
    EXPECT_EQ(r.statut, 202);
    EXPECT_EQ(r.corps, R"({"installe":"9.0.0"})");
    // The relaunch request and the lowering of the flag are two separate signs from the background
    // work. Both are awaited before the journal is read, otherwise the line could be looked for
    // too early.
    ASSERT_TRUE(soutien::attendre_que([&] { return p.essai.coquille.relances_demandees() == 1; }));
    ASSERT_TRUE(soutien::attendre_que([&] { return !maj::MAJ_EN_ATTENTE(p.essai.appli).load(); }));
    EXPECT_NE(p.essai.journal().find("mise à jour 9.0.0 installée (clic)"), std::string::npos);
}

} // namespace
} // namespace velk::pont

namespace velk::pont {
namespace {

// Compares by identifier, so that a failure prints readable names and not addresses. The views
// borrow the text of the entries, which must outlive them.
std::vector<std::string_view> ids(const std::vector<const logiciels::Logiciel*>& lignes) {
    std::vector<std::string_view> r;
    for (const auto* l : lignes) {
        r.push_back(l->id);
    }
    return r;
}

// A declared software wins if it is installed. Otherwise the project counts decide, and with no
// counts the first installed one is kept.
TEST(LogicielsDuPont, LeDeclareInstalleVientDAbordSinonLesComptes) {
    const auto* ableton = logiciels::par_id("ableton");
    const auto* fl = logiciels::par_id("fl-studio");
    const auto* bitwig = logiciels::par_id("bitwig");
    const auto* reaper = logiciels::par_id("reaper");
    struct Cas {
        std::vector<const logiciels::Logiciel*> installes;
        const logiciels::Logiciel* declare;
        logiciels::Comptes comptes;
        std::vector<std::string_view> ordre;
        std::string_view prefere; // "" for none
    };
    // In the first case "fl-studio" goes first in spite of the 5 projects of "ableton". In the
    // second, "reaper" is declared but not installed, so the 3 projects of "bitwig" move it to the
    // front and the two others stay in order. With nothing installed there is no preferred entry,
    // and the pointer is null.
    const std::vector<Cas> cas = {
        // Declared and installed: first, though another has more projects here.
        {{ableton, fl, bitwig},
         fl,
         {{"ableton", 5}},
         {"fl-studio", "ableton", "bitwig"},
         "fl-studio"},
        // Declared but not installed: the counts choose; the others keep their order.
        {{ableton, fl, bitwig},
         reaper,
         {{"bitwig", 3}},
         {"bitwig", "ableton", "fl-studio"},
         "bitwig"},
        {{ableton, fl}, nullptr, {}, {"ableton", "fl-studio"}, "ableton"},
        {{}, nullptr, {}, {}, ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.prefere);
        const auto l = preferer(c.installes, c.declare, [&] { return c.comptes; });
        EXPECT_EQ(ids(l.installes), c.ordre);
        // The null pointer is turned into an empty view first: the table writes "no preference"
        // that way, and reading the identifier through null would be undefined.
        EXPECT_EQ(l.prefere == nullptr ? std::string_view() : l.prefere->id, c.prefere);
    }
}

TEST(LogicielsDuPont, LaRouteListeLesInstallesEtLeursModeles) {
    DossierTemporaire maison;
    soutien::Environnement env;
    // Points the search at a temporary home, so that software really installed on the machine
    // running the tests cannot change the result.
    env.poser("HOME", maison.chemin().c_str());
    env.poser("XDG_DATA_HOME", (maison / "donnees").c_str());
    env.poser("WINEPREFIX", (maison / "wine").c_str());
    plateforme::Remplacements remplacements;
    remplacements.application_pour_extension = [](std::string_view) {
        return std::optional<std::filesystem::path>();
    };
    // Declared before the bridge, like the environment: locals are destroyed in reverse order, so
    // both are still in place when the bridge goes away.
    plateforme::PoseRemplacements pose(std::move(remplacements));
    Pont p;

    auto r = p.envoyer(demande("GET", adresse("logiciels")));
    EXPECT_EQ(r.corps, R"({"installes":[],"prefere":null})");

    // The two folders appear after a first empty answer, and the same bridge must find them: the
    // search is made again for each request.
    std::filesystem::create_directories(maison / "opt/Bitwig Studio 5");
    std::filesystem::create_directories(maison / "opt/Ableton Live 12");
    // Of the two files in the template folder, the ".als" one is listed and the text file is left
    // out.
    maison.ecrire("Music/Ableton/User Library/Templates/Basique.als", "x");
    maison.ecrire("Music/Ableton/User Library/Templates/Notes.txt", "x");
    // No software is declared and no projects are counted, so the preferred one is the first of
    // the list.
    r = p.envoyer(demande("GET", adresse("logiciels")));
    EXPECT_EQ(r.corps, R"({"installes":[{"id":"ableton","modeles":["Basique.als"],)"
                       R"("nom":"Ableton Live"},{"id":"bitwig","modeles":[],)"
                       R"("nom":"Bitwig Studio"}],"prefere":"ableton"})");
}

} // namespace
} // namespace velk::pont

namespace velk::pont {
namespace {

TEST(EnAttenteDuPont, LesFichiersNonMontesParProjetEtLaRelance) {
    Pont p;
    {
        // This store is global to the process, so entries from an earlier test could still be
        // there. The block releases the lock before the request is sent.
        std::lock_guard verrou(miroir::EN_ATTENTE.verrou);
        miroir::EN_ATTENTE.projets.clear();
    }
    EXPECT_EQ(p.envoyer(demande("GET", adresse("en-attente"))).corps, "{}");
    {
        std::lock_guard verrou(miroir::EN_ATTENTE.verrou);
        miroir::EN_ATTENTE.projets[ACTIVITE] = {{"/home/ana/Sons/a.wav", "à monter"}};
    }
    auto r = p.envoyer(demande("GET", adresse("en-attente")));
    // The answer groups files by project and adds their number as "n". The extra braces around the
    // file make a list of one object.
    EXPECT_EQ(corps(r),
              (json{{ACTIVITE,
                     {{"fichiers", {{{"chemin", "/home/ana/Sons/a.wav"}, {"raison", "à monter"}}}},
                      {"n", 1}}}}));
    {
        // Removes the entry again, for the tests that share this store.
        std::lock_guard verrou(miroir::EN_ATTENTE.verrou);
        miroir::EN_ATTENTE.projets.clear();
    }

    // A catch-up already running: the relaunch is still answered at once.
    miroir::rattrapage_en_cours.store(true);
    r = p.envoyer(
        demande("POST", adresse(std::string("en-attente/") + ACTIVITE), essais_pont::SITE, "{}"));
    // The background run time takes its tasks in order: once a later one ran, the relaunch has
    // found the catch-up running and ended.
    auto fait = std::make_shared<std::atomic<bool>>(false);
    // The flag is passed as a parameter and not captured: a coroutine keeps its parameters in its
    // own frame, while captures would disappear with the temporary lambda at the first suspension.
    fond::lancer([](std::shared_ptr<std::atomic<bool>> f) -> boost::asio::awaitable<void> {
        f->store(true);
        co_return;
    }(fait));
    // An expectation and not an assertion, so that a failure here does not skip the line that
    // lowers the global flag.
    EXPECT_TRUE(soutien::attendre_que([&] { return fait->load(); }));
    miroir::rattrapage_en_cours.store(false);
    EXPECT_EQ(r.statut, 202);
    EXPECT_EQ(r.corps, R"({"relance":true})");
    // "x" is not a project identifier, so the route answers 404 and does not announce a relaunch.
    EXPECT_EQ(p.envoyer(demande("POST", adresse("en-attente/x"), essais_pont::SITE, "{}")).statut,
              404);
}

} // namespace
} // namespace velk::pont
