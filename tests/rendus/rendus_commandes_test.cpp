// The renders page's commands through the dispatcher: the window guard, the render state read
// and steered, a mission retried by hand, the choices, and new renders refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commandes/commandes_interne.hpp"
#include "etat/registre.hpp"
#include "rendus/choix.hpp"
#include "rendus/rendu.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plateforme::ReponseCommande;
using soutien::DossierTemporaire;

const std::string REFUS_SITE = "Cette action n'est pas offerte à la page du site.";
const std::string SANDBOX = "00000000-0000-0000-0000-000000000000";

// A command's success carries JSON text, so one with nothing to return answers "null".
ReponseCommande ok(std::string texte) {
    return ReponseCommande(std::move(texte));
}
ReponseCommande refus(std::string texte) {
    return ReponseCommande(std::unexpected(std::move(texte)));
}

// Builds one mission as JSON text; from id "m1" come the path "/a/m1.als" and the title "T m1".
// The text in extra is spliced in after "sorties", so it must begin with its own comma. Doubled
// braces are how fmt writes a literal one.
std::string mission(std::string_view id, std::string_view etat, std::string_view extra = "") {
    return fmt::format(R"({{"id":"{}","als":"/a/{}.als","titre":"T {}","stems":true,)"
                       R"("etat":"{}","origine":"page","cree":7,"sorties":["x.wav","y.wav"]{}}})",
                       id, id, id, etat, extra);
}

// The light is on by default, so a test can see it go out. The single entry in "maitres" is there
// to show whether a save keeps what the command did not touch.
std::string etat_avec(const std::vector<std::string>& missions, bool feu = true) {
    return fmt::format(R"({{"feu_vert":{},"missions":[{}],"maitres":{{"m":"n"}}}})", feu,
                       fmt::join(missions, ","));
}

// Every file of a folder with its bytes.
std::map<fs::path, std::string> photo(const fs::path& dossier) {
    std::map<fs::path, std::string> fichiers;
    for (const auto& e : fs::recursive_directory_iterator(dossier)) {
        // Folders are recorded as "/", so an empty folder that appears or vanishes also changes
        // the picture.
        fichiers[e.path()] = e.is_regular_file() ? DossierTemporaire::lire(e.path()) : "/";
    }
    return fichiers;
}

// Each test gets its own application and data folder. Commands go in through page or appeler, and
// effects are read back from the files on disk, the events sent to the shell, or the state held in
// memory.
class Rendus : public ::testing::Test {
protected:
    // Sends one command through the dispatcher as the given window and returns its answer. The
    // page address is the same for every window, so tests that change the window change nothing
    // else.
    ReponseCommande appeler(std::string_view fenetre, std::string nom,
                            std::string arguments = "{}") {
        std::optional<ReponseCommande> recu;
        {
            plateforme::RepondeurCommande r(
                [&recu](std::optional<ReponseCommande> reponse) { recu = std::move(reponse); });
            plateforme::Invocation i{std::string(fenetre),
                                     plateforme::adresse_interne("rendus.html"), nom, arguments};
            EXPECT_TRUE(commandes::distribuer(essai.appli, i, r)) << nom;
        }
        // A responder that got no answer becomes a refusal with its own text, so a lost reply
        // shows up as a failed comparison instead of a read from an empty optional.
        if (!recu) {
            return refus("pas de réponse");
        }
        return std::move(*recu);
    }
    ReponseCommande page(std::string nom, std::string arguments = "{}") {
        return appeler("rendus", std::move(nom), std::move(arguments));
    }
    // Writes behind the application's back, as if an earlier run had left the file. Tests call it
    // before their first command, because the state can afterwards differ in memory from what is
    // on disk.
    void ecrire_etat(const std::string& texte) { essai.dossier.ecrire("rendus.json", texte); }
    // Reads the saved file and not the application's memory; it is empty when the text cannot be
    // parsed as a render state.
    std::optional<rendu::EtatRendus> etat_ecrit() const {
        return rendu::lire_missions(DossierTemporaire::lire(essai.donnees() / "rendus.json"));
    }
    // Counts exact names, so "rendus", "rendus-journal" and "velk-bureau:rendus" are told apart.
    std::size_t evenements(std::string_view nom) const {
        std::size_t n = 0;
        for (const auto& e : essai.coquille.evenements()) {
            n += e.nom == nom ? 1 : 0;
        }
        return n;
    }
    std::string journal_rendus() const {
        return DossierTemporaire::lire(essai.donnees() / "rendus-journal.txt");
    }
    void lier(const fs::path& dossier, const std::string& projet) {
        (void)registre::lire(essai.appli);
        // Several folders may be linked to one project, since the folder is the key; the sandbox
        // test depends on that.
        ASSERT_TRUE(registre::modifier(essai.appli, [&](registre::Registre& r) {
            r.projets[dossier.string()] = projet;
            return true;
        }));
    }

    soutien::AppliEssai essai;
};

TEST_F(Rendus, LaFenetrePrincipaleEstRefuseeEtRienNeBouge) {
    // The three files give the commands something to change: a mission that could be retried, a
    // choice that could be flipped and a journal that could grow.
    ecrire_etat(etat_avec({mission("m1", "erreur")}));
    essai.dossier.ecrire("rendus-choix.json", R"({"rendre_live":false})");
    essai.dossier.ecrire("rendus-journal.txt", "01/01 00:00:00 avant\n");
    const auto avant = photo(essai.donnees());
    // Arguments are complete and well formed here, so the window is the one reason left for a
    // refusal.
    const std::vector<std::pair<std::string, std::string>> appels = {
        {"rendus_etat", "{}"},
        {"rendus_feu_vert", R"({"oui":false})"},
        {"rendus_stop", "{}"},
        {"rendus_essai", "{}"},
        {"rendus_ajouter", R"({"als":"/a/S.als","stems":false})"},
        {"rendus_choisir", R"({"genre":"projet","cle":"p","rendre":false})"},
        {"rendus_live", R"({"oui":true})"},
        {"rendus_reessayer", R"({"id":"m1"})"},
    };
    for (const auto& [nom, arguments] : appels) {
        EXPECT_EQ(appeler("principale", nom, arguments), refus(REFUS_SITE)) << nom;
    }
    // The arguments are read before the window is looked at.
    EXPECT_EQ(appeler("principale", "rendus_ajouter", R"({"als":"/a/S.als"})"),
              refus(commandes::erreur_argument(
                  "stems", "rendus_ajouter", "command rendus_ajouter missing required key stems")));
    // Compares paths and bytes, so a file created, removed or rewritten by a refused command would
    // fail.
    EXPECT_EQ(photo(essai.donnees()), avant);
    EXPECT_TRUE(essai.coquille.evenements().empty());
}

TEST_F(Rendus, AjouterEstToujoursMisDeCoteApresSesArguments) {
    EXPECT_EQ(page("rendus_ajouter", R"({"als":"/a/S.als","projet":"p"})"),
              refus(commandes::erreur_argument(
                  "stems", "rendus_ajouter", "command rendus_ajouter missing required key stems")));
    // A null project and even an empty session path get the same refusal: once the arguments have
    // the right shape, their content makes no difference.
    for (const auto* arguments :
         {R"({"als":"/a/S.als","projet":"p","stems":true})",
          R"({"als":"/a/S.als","projet":null,"stems":false})", R"({"als":"","stems":false})"}) {
        EXPECT_EQ(page("rendus_ajouter", arguments),
                  refus("Les rendus automatiques sont mis de côté."))
            << arguments;
    }
    EXPECT_TRUE(rendu::lire_etat(essai.appli).missions.empty());
    EXPECT_FALSE(fs::exists(essai.donnees() / "rendus.json"));
}

// One state is read with several journals. The journal is replaced between calls and each answer
// must follow it, so the command has to read the file anew every time.
TEST_F(Rendus, EtatDonneLesMissionsEtLesSoixanteDernieresLignesDuJournal) {
    ecrire_etat(etat_avec({mission("m1", "en_cours", R"(,"debut":3,"tentatives":2)")}, false));
    std::string soixante_et_une;
    for (int i = 1; i <= 61; ++i) {
        soixante_et_une += fmt::format("ligne {}\n", i);
    }
    // With 61 lines the first one drops out, which leaves the 60 from 2 to 61.
    std::vector<std::string> de_2_a_61;
    for (int i = 2; i <= 61; ++i) {
        de_2_a_61.push_back(fmt::format("ligne {}", i));
    }
    struct Cas {
        std::string nom;
        std::optional<std::string> journal; // nothing: no file
        json attendu;
    };
    // A final line break adds no empty line, but a blank line in the middle is kept. "\r\n" is
    // removed as a whole, while a lone "\r" at the very end stays part of its line. Bytes that are
    // not valid UTF-8 give an empty journal, not an error.
    const std::vector<Cas> cas = {
        {"61 lignes", soixante_et_une, de_2_a_61},
        {"sans saut final", "a\nb", {"a", "b"}},
        {"saut final", "a\nb\n", {"a", "b"}},
        {"CRLF", "a\r\nb\r\n\r\nc\r", {"a", "b", "", "c\r"}},
        {"vide", "", json::array()},
        {"absent", std::nullopt, json::array()},
        {"pas du texte", std::string("a\xff\n"), json::array()},
    };
    for (const auto& c : cas) {
        fs::remove(essai.donnees() / "rendus-journal.txt");
        if (c.journal) {
            essai.dossier.ecrire("rendus-journal.txt", *c.journal);
        }
        const auto r = page("rendus_etat");
        ASSERT_TRUE(r) << c.nom << " : " << r.error();
        const auto lu = json::parse(*r);
        EXPECT_EQ(lu["journal"], c.attendu) << c.nom;
        EXPECT_EQ(lu["feu_vert"], false);
        ASSERT_EQ(lu["missions"].size(), 1U);
        const auto& m = lu["missions"][0];
        EXPECT_EQ(m["etat"], "en_attente") << "a mission caught rendering reads as waiting";
        // The size is fixed even though the stored mission has fewer fields: unset ones are sent
        // as null, as "fin" shows.
        EXPECT_EQ(m.size(), 16U);
        EXPECT_EQ(m["debut"], 3);
        EXPECT_EQ(m["fin"], nullptr);
        EXPECT_EQ(m["tentatives"], 2);
        EXPECT_EQ(m["sorties"], json({"x.wav", "y.wav"}));
    }
    // Reading the state, even with a mission changed to waiting on the way, tells the windows
    // nothing.
    EXPECT_TRUE(essai.coquille.evenements().empty());
}

TEST_F(Rendus, AllumerEstMisDeCoteEtNeToucheRien) {
    ecrire_etat(etat_avec({}));
    EXPECT_EQ(page("rendus_feu_vert", R"({"oui":true})"),
              refus("Les rendus automatiques sont mis de côté."));
    // Compared as text, so even a save of identical content in another layout would fail.
    EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "rendus.json"), etat_avec({}));
    EXPECT_TRUE(essai.coquille.evenements().empty());
    EXPECT_FALSE(fs::exists(essai.donnees() / "rendus-journal.txt"));
    // The file already had the light on; the refusal neither turns it off nor reports it as off.
    EXPECT_EQ(json::parse(*page("rendus_etat"))["feu_vert"], true);
    // The argument's type is checked first, so a wrong type gets its own error and not the
    // set-aside message.
    EXPECT_EQ(page("rendus_feu_vert", R"({"oui":"non"})"),
              refus(commandes::erreur_argument(
                  "oui", "rendus_feu_vert", "invalid type: string \"non\", expected a boolean")));
}

TEST_F(Rendus, StopGardeLesDeuxCentsDernieresEtEteint) {
    std::vector<std::string> missions;
    // Missions m0 to m249, of which the last is caught rendering, so that one test covers both the
    // trimming and the return to waiting.
    for (int i = 0; i < 250; ++i) {
        missions.push_back(mission(fmt::format("m{}", i), i == 249 ? "en_cours" : "erreur"));
    }
    ecrire_etat(etat_avec(missions));
    EXPECT_EQ(page("rendus_stop"), ok("null"));
    const auto ecrit = etat_ecrit();
    ASSERT_TRUE(ecrit);
    EXPECT_FALSE(ecrit->feu_vert);
    ASSERT_EQ(ecrit->missions.size(), 200U);
    // The oldest are dropped from the front: 250 - 200 = 50, so m50 is the first one kept and m249
    // the last.
    EXPECT_EQ(ecrit->missions.front().id, "m50");
    EXPECT_EQ(ecrit->missions.back().etat, rendu::EtatMission::en_attente);
    EXPECT_EQ(ecrit->maitres.at("m"), "n");
    EXPECT_TRUE(journal_rendus().ends_with(" feu vert éteint\n"));
    // One stop sends one state event under each of the two names and one journal event; a second
    // save inside the command would show as a higher count.
    EXPECT_EQ(evenements("rendus"), 1U);
    EXPECT_EQ(evenements("velk-bureau:rendus"), 1U);
    EXPECT_EQ(evenements("rendus-journal"), 1U);
    // The state in memory is trimmed as well, not just the file.
    EXPECT_EQ(json::parse(*page("rendus_etat"))["missions"].size(), 200U);
}

TEST_F(Rendus, ReessayerRemetEnAttenteLaPremiereQuiPeutLEtre) {
    // Three missions share the id "m1". The finished one is passed over, the failed one is taken,
    // and the stopped one after it must stay as it is, since a call restarts one mission.
    ecrire_etat(etat_avec({
        mission("m1", "fini"),
        mission("m2", "en_cours"),
        mission("m1", "erreur",
                R"(,"tentatives":3,"pas_avant":99,"debut":5,"fin":6,"message":"raté")"),
        mission("m1", "arretee"),
    }));
    EXPECT_EQ(page("rendus_reessayer", R"({"id":"m1"})"), ok("null"));
    const auto ecrit = etat_ecrit();
    ASSERT_TRUE(ecrit);
    ASSERT_EQ(ecrit->missions.size(), 4U);
    EXPECT_EQ(ecrit->missions[0].etat, rendu::EtatMission::fini);
    const auto& m = ecrit->missions[2];
    EXPECT_EQ(m.etat, rendu::EtatMission::en_attente);
    // Three attempts go back to 0 and the "pas_avant" of 99 is cleared, so nothing from the failed
    // run holds the mission back.
    EXPECT_EQ(m.tentatives, 0U);
    EXPECT_EQ(m.pas_avant, std::nullopt);
    EXPECT_EQ(m.message, "relancé à la main ; part au prochain moment calme");
    EXPECT_EQ(m.titre, "T m1");
    EXPECT_EQ(m.sorties, (std::vector<std::string>{"x.wav", "y.wav"}));
    // The times of the previous run stay until a new one replaces them.
    EXPECT_EQ(m.debut, 5U);
    EXPECT_EQ(m.fin, 6U);
    EXPECT_EQ(ecrit->missions[3].etat, rendu::EtatMission::arretee);
    EXPECT_TRUE(ecrit->feu_vert) << "the light is not touched";
    // The same line goes to two places: the journal shown on the page and the application's own,
    // where it has the prefix "rendu : ".
    EXPECT_TRUE(journal_rendus().ends_with(" rendu m1 relancé à la main\n"));
    EXPECT_NE(essai.journal().find("rendu : rendu m1 relancé à la main"), std::string::npos);
    EXPECT_EQ(evenements("rendus"), 1U);
    EXPECT_EQ(evenements("velk-bureau:rendus"), 1U);
}

TEST_F(Rendus, ReessayerUnRenduFiniEstRefuseMaisEnregistre) {
    ecrire_etat(etat_avec({mission("m1", "fini"), mission("m2", "en_cours")}));
    // A finished mission, an id that does not exist and an id in the wrong case all get the same
    // answer, so the page cannot tell them apart.
    for (const auto* id : {"m1", "m3", "M1"}) {
        EXPECT_EQ(page("rendus_reessayer", fmt::format(R"({{"id":"{}"}})", id)),
                  refus("Ce rendu n'est plus à relancer."))
            << id;
    }
    // The save and its events happen even when nothing could be retried: three refused calls give
    // three of each, but no journal line.
    EXPECT_EQ(evenements("rendus"), 3U);
    EXPECT_EQ(evenements("velk-bureau:rendus"), 3U);
    EXPECT_EQ(evenements("rendus-journal"), 0U);
    const auto ecrit = etat_ecrit();
    ASSERT_TRUE(ecrit);
    // Saved all the same: the mission caught rendering is stored as waiting now.
    EXPECT_EQ(ecrit->missions[1].etat, rendu::EtatMission::en_attente);
    EXPECT_FALSE(fs::exists(essai.donnees() / "rendus-journal.txt"));
}

TEST_F(Rendus, ChoisirEcritLeChoixPuisLeJournal) {
    struct Cas {
        std::string arguments;
        std::string ligne;
    };
    // Only the exact word "projet" makes a project choice; "Projet" and "x" are both taken as a
    // session. The journal names what follows the last slash, so a key ending in a slash gives an
    // empty name, and a key without one is shown whole.
    const std::vector<Cas> cas = {
        {R"({"genre":"session","cle":"C:/\\/Musique/Set.als","rendre":false})",
         "choix : session « Set.als » ne sera pas rendu"},
        {R"({"genre":"Projet","cle":"\\/home/a/P","rendre":false})",
         "choix : session « P » ne sera pas rendu"},
        {R"({"genre":"projet","cle":"\\/home/a/P","rendre":false})",
         "choix : projet « P » ne sera pas rendu"},
        {R"({"genre":"projet","cle":"sans-barre","rendre":true})",
         "choix : projet « sans-barre » à rendre"},
        {R"({"genre":"x","cle":"fin/","rendre":true})", "choix : session «  » à rendre"},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(page("rendus_choisir", c.arguments), ok("null")) << c.arguments;
        EXPECT_TRUE(journal_rendus().ends_with(" " + c.ligne + "\n")) << c.ligne;
    }
    const auto lu =
        choix::lire_texte(DossierTemporaire::lire(essai.donnees() / "rendus-choix.json"));
    ASSERT_TRUE(lu);
    // Keys are stored unchanged, backslashes included. Sessions keep both answers, true and false.
    EXPECT_EQ(lu->sessions,
              (std::map<std::string, bool>{
                  {"C:/\\/Musique/Set.als", false}, {"\\/home/a/P", false}, {"fin/", true}}));
    // Projects are stored only when excluded, so "sans-barre", set to be rendered, leaves no
    // entry.
    EXPECT_EQ(lu->projets_exclus, (std::set<std::string>{"\\/home/a/P"}));
    // A choice changes the journal but not the missions, hence one journal event per call and no
    // state event.
    EXPECT_EQ(evenements("rendus-journal"), cas.size());
    EXPECT_EQ(evenements("rendus"), 0U);
}

TEST_F(Rendus, ChoisirOuLiveSansPouvoirEcrireNeJournaliseRien) {
    // A folder placed where the save writes its temporary file makes every save of the choices
    // fail, whatever rights the test runs with.
    fs::create_directories(essai.donnees() / "rendus-choix.json.ecriture");
    // The refusal carries the system's own message, so the expected text is taken from the same
    // error code and not written out.
    const auto systeme = std::make_error_code(std::errc::is_a_directory).message();
    EXPECT_EQ(page("rendus_choisir", R"({"genre":"projet","cle":"p","rendre":false})"),
              refus(systeme));
    EXPECT_EQ(page("rendus_live", R"({"oui":true})"), refus(systeme));
    EXPECT_FALSE(fs::exists(essai.donnees() / "rendus-journal.txt"));
    // A failed save must not leave the new choice in memory, or the application would act on
    // something that is gone after a restart.
    EXPECT_EQ(choix::lire_choix(essai.appli), choix::ChoixRendus{});

    fs::remove(essai.donnees() / "rendus-choix.json.ecriture");
    EXPECT_EQ(page("rendus_live", R"({"oui":true})"), ok("null"));
    EXPECT_TRUE(choix::lire_choix(essai.appli).rendre_live);
    EXPECT_TRUE(choix::lire_texte(DossierTemporaire::lire(essai.donnees() / "rendus-choix.json"))
                    ->rendre_live);
    // Unlike rendus_choisir, a successful rendus_live adds no journal line and sends no event.
    EXPECT_TRUE(essai.coquille.evenements().empty());
    EXPECT_FALSE(fs::exists(essai.donnees() / "rendus-journal.txt"));
}

TEST_F(Rendus, EssaiChercheLeBacASableEtResteMisDeCote) {
    const DossierTemporaire racine;
    const auto vide = racine / "a-vide";
    const auto plein = racine / "b-plein";
    fs::create_directories(vide);
    // This file alone does not make the folder count as filled, as the step with two linked
    // folders shows.
    racine.ecrire("a-vide/.DS_Store", "x");
    racine.ecrire("b-plein/Set.als", "als");
    const std::string SANS_DOSSIER = "le bac à sable n'a pas de dossier sur ce PC";
    const std::string SANS_SET = "le bac à sable n'a pas de session Live";
    const std::string MIS_DE_COTE = "Les rendus automatiques sont mis de côté.";

    EXPECT_EQ(page("rendus_essai"), refus(SANS_DOSSIER));
    // A linked folder is not enough: it must be linked to the sandbox project, so the answer stays
    // the same.
    lier(racine / "autre", "11111111-1111-1111-1111-111111111111");
    EXPECT_EQ(page("rendus_essai"), refus(SANS_DOSSIER));
    // The empty folder has the smaller path, the full one is checked.
    lier(vide, SANDBOX);
    EXPECT_EQ(page("rendus_essai"), refus(SANS_SET));
    lier(plein, SANDBOX);
    // The later refusal proves that the set was found: the search runs first, and the set-aside
    // message comes only when it succeeds.
    EXPECT_EQ(page("rendus_essai"), refus(MIS_DE_COTE));

    // Two full ones: the smaller path in byte order; here it has only a set in "X Project".
    const auto premier = racine / "B-plein";
    // The text file makes the folder count as filled, so it is the one chosen. It has no set, and
    // the search does not go on to "b-plein", which has one.
    racine.ecrire("B-plein/notes.txt", "x");
    lier(premier, SANDBOX);
    EXPECT_EQ(page("rendus_essai"), refus(SANS_SET));
    racine.ecrire("B-plein/X Project/Set.als", "als");
    EXPECT_EQ(page("rendus_essai"), refus(MIS_DE_COTE));
    EXPECT_TRUE(essai.coquille.evenements().empty());
}

TEST_F(Rendus, UnRendusJsonQuiNePeutSEcrireLeDitAuJournal) {
    ecrire_etat(etat_avec({mission("m1", "erreur")}));
    // Blocks the save of rendus.json in the same way, by putting a folder in the place of its
    // temporary file.
    fs::create_directories(essai.donnees() / "rendus.json.ecriture");
    // The command still succeeds: turning the light off matters more to the running application
    // than saving it, so the failure goes to the journal and not to the page.
    EXPECT_EQ(page("rendus_stop"), ok("null"));
    EXPECT_NE(essai.journal().find(
                  fmt::format("rendu : rendus.json non écrit : {}",
                              std::make_error_code(std::errc::is_a_directory).message())),
              std::string::npos)
        << essai.journal();
    // The file is as it was; the run goes on with the light off, and the windows know it.
    EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "rendus.json"),
              etat_avec({mission("m1", "erreur")}));
    // Memory and disk now disagree: the file still has the light on, and a restart would read it
    // that way.
    EXPECT_FALSE(rendu::lire_etat(essai.appli).feu_vert);
    EXPECT_EQ(evenements("rendus"), 1U);
    EXPECT_EQ(evenements("velk-bureau:rendus"), 1U);
    EXPECT_TRUE(journal_rendus().ends_with(" feu vert éteint\n"));
}

// One thread retries the eight missions while another flips the light, both on the same state. If
// either saved an outdated copy, the light would come back on or a mission would return to
// "erreur".
TEST(RendusConcurrents, LInterrupteurDeLaBarreEtLesRelancesNePerdentRien) {
    constexpr int TOURS = 25;
    constexpr int MISSIONS = 8;
    for (int tour = 0; tour < TOURS; ++tour) {
        soutien::AppliEssai essai;
        std::vector<std::string> missions;
        for (int i = 0; i < MISSIONS; ++i) {
            missions.push_back(mission(fmt::format("m{}", i), "erreur"));
        }
        essai.dossier.ecrire("rendus.json", etat_avec(missions));
        std::thread relances([&essai] {
            for (int i = 0; i < MISSIONS; ++i) {
                // The answers are not looked at; what counts is the state left once both threads
                // are done.
                plateforme::RepondeurCommande r([](auto) {});
                plateforme::Invocation appel{"rendus", plateforme::adresse_interne("rendus.html"),
                                             "rendus_reessayer",
                                             fmt::format(R"({{"id":"m{}"}})", i)};
                commandes::distribuer(essai.appli, appel, r);
            }
        });
        std::thread barre([&essai, tour] {
            // Shifts the start of the switch by 0 to 7 yields, so that over the 25 rounds it lands
            // at different points among the retries.
            for (int i = 0; i < tour % MISSIONS; ++i) {
                std::this_thread::yield();
            }
            // The light starts on and no other thread changes it, so this flip can only turn it
            // off, which makes the expected end state the same in every round.
            rendu::regler_feu_vert(essai.appli, !rendu::lire_etat(essai.appli).feu_vert);
        });
        // Both threads use essai by reference and must end before it is read or destroyed.
        relances.join();
        barre.join();
        const auto ecrit =
            rendu::lire_missions(DossierTemporaire::lire(essai.donnees() / "rendus.json"));
        ASSERT_TRUE(ecrit);
        // Memory and file are both checked, because an update could be lost in one and kept in the
        // other.
        for (const auto& etat : {rendu::lire_etat(essai.appli), *ecrit}) {
            EXPECT_FALSE(etat.feu_vert) << "tour " << tour;
            for (const auto& m : etat.missions) {
                EXPECT_EQ(m.etat, rendu::EtatMission::en_attente) << "tour " << tour << " " << m.id;
            }
        }
    }
}

} // namespace
} // namespace velk
