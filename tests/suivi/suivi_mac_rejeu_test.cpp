// Replaying a sorted batch on the service: renames and moves, deletions behind their breaker,
// pending deletions, uploads, over a fake database.

#include "suivi/suivi_mac.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/preparer_notificateur.hpp"
#include "etat/chemins.hpp"
#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/faits.hpp"
#include "miroir/lignes.hpp"
#include "miroir/marques.hpp"
#include "miroir/rest.hpp"
#include "plateforme/entree_disque.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"
#include "suivi/suivi_mac_revoir.hpp"
#include "veille/reglages.hpp"

namespace velk::suivi_mac {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One call the fake service received, cut down to the function's name and its parsed body. The
// defaulted comparison lets a test compare a whole list at once, so a missing call, an extra one,
// a wrong argument or a wrong order all fail the same check.
struct Appel {
    std::string rpc;
    json corps;
    bool operator==(const Appel&) const = default;
};

// Ground shared by the tests: a fake service, a test application with its own data folder, and a
// temporary tree holding two projects, P and Q. A test fills the registry field, turns it into a
// batch with lot(), adds pairs, deletions or uploads by hand, replays it, then looks at the calls,
// the journal and the registry the application reads back.
struct Rejeu : ::testing::Test {
    soutien::ServeurEssai serveur;
    soutien::AppliEssai essai;
    soutien::DossierTemporaire arbre;
    fs::path racine = arbre / "Activite";
    fs::path p = racine / "en cours" / "P";
    fs::path q = racine / "en cours" / "Q";
    // A draft kept in memory. The application sees it once lot(), or the test itself, writes it to
    // dossier.json; an entry added after that stays unknown to the replay.
    registre::Registre registre;
    // One entry for each upload asked for: the paths, the project, the project's folder. The
    // substitute set in SetUp fills it, and as it sends nothing, uploads do not show in appels().
    std::vector<std::tuple<std::vector<fs::path>, std::string, fs::path>> montees;

    // Gives the service a default answer for folders, moves, renames and trashes. A test that
    // needs a refusal sets the route again in its own body, which runs after this. renommer_projet
    // has no default: the tests that expect a title to be sent set it themselves.
    void SetUp() override {
        fs::create_directories(p);
        fs::create_directories(q);
        registre.projets[p.string()] = "projet-p";
        registre.projets[q.string()] = "projet-q";
        // The id is made from the folder's name, so the calls that follow can be checked by eye:
        // creating X answers "d-X", and a Y made inside it must then be asked for with "d-X" as
        // its parent.
        serveur.route("POST", "/rest/v1/rpc/creer_dossier_fichiers",
                      [](const soutien::RequeteRecue& r, httplib::Response& rep) {
                          const auto corps = json::parse(r.corps);
                          rep.set_content(
                              json{{"id", "d-" + corps["p_nom"].get<std::string>()}}.dump(),
                              "application/json");
                      });
        serveur.repondre("POST", "/rest/v1/rpc/deplacer_fichier", 200, "");
        serveur.repondre("POST", "/rest/v1/rpc/renommer_fichier", 200, R"({"aller_retour":false})");
        serveur.repondre("POST", "/rest/v1/rpc/trash_file", 200, "");
        // The substitute notes its arguments and answers that every path went up. It holds this
        // fixture's address, so it must be taken out before the fixture is destroyed.
        remplacer_montee_pour_essai(
            [this](std::vector<fs::path> chemins, app::Appli&, std::string projet,
                   fs::path dossier) -> boost::asio::awaitable<std::uint64_t> {
                montees.emplace_back(chemins, projet, dossier);
                co_return chemins.size();
            });
    }
    // These three settings live outside the fixture. Left as a test put them, they would reach the
    // next test of the same process: a substitute pointing at a dead fixture, a project whose
    // import is off, a mirror believed to be running.
    void TearDown() override {
        remplacer_montee_pour_essai({});
        reglages::oublier_reglages();
        miroir::miroir_en_cours = false;
    }

    // The first address already carries /rest/v1, so the calls reach the fake server under
    // /rest/v1/rpc/, the prefix that SetUp's routes use and that appels() cuts off.
    miroir::ContexteRest contexte() const {
        return {serveur.adresse("/rest/v1"), "cle", "jeton", 0, serveur.adresse()};
    }
    // The fingerprint "e" and the size 1 are the same as in the deletions the tests write by hand,
    // so both sides describe the same file. Tests that run the real sort need true values instead,
    // which connu() fills in.
    registre::Fiche fiche(std::string fichier, std::string projet = "projet-p") {
        registre::Fiche f;
        f.fichier = std::move(fichier);
        f.projet = std::move(projet);
        f.empreinte = "e";
        f.taille = 1;
        return f;
    }
    // The registry as the test set it, read by the application, as the batch's snapshot.
    TriLot lot() {
        // Written first, then read back, so the snapshot is what the application itself would
        // load. A second call writes the draft again and so undoes what an earlier replay changed
        // in the registry; the tests that loop over several cases count on this to start afresh.
        essai.dossier.ecrire("dossier.json", registre::encoder(registre));
        TriLot t;
        t.registre = registre::lire(essai.appli);
        return t;
    }
    // Runs the whole replay to its end before returning. The batch is taken by value: a test that
    // passes it without moving it keeps it intact for a second replay.
    Resultat<void> rejouer(TriLot t) {
        return soutien::executer(rejouer_tri(essai.appli, contexte(), "org-1", std::move(t)));
    }
    // Runs the deletions alone, without the renames, moves and uploads of a full replay, and gives
    // back their outcome, which tells a batch that was handled from one that was held.
    IssueJets jeter_tout(TriLot t) {
        return soutien::executer(jeter_disparus(essai.appli, contexte(), std::move(t)));
    }
    // Lists the calls since the start of the test, in the order received. It cuts a fixed length
    // off each path, so it suits requests under /rest/v1/rpc/ alone. An empty body becomes a null
    // value, since parsing an empty text would throw.
    std::vector<Appel> appels() const {
        std::vector<Appel> a;
        for (const auto& r : serveur.requetes()) {
            a.push_back({r.chemin.substr(std::string("/rest/v1/rpc/").size()),
                         r.corps.empty() ? json() : json::parse(r.corps)});
        }
        return a;
    }
    // The pairs' new files, on the disk as a sort would have found them.
    void poser_nouveaux(const TriLot& t) {
        for (const auto& paire : t.paires) {
            // The replay looks for the new file just before sending a rename or a move, and puts
            // the pair off when it is gone. Without this byte on the disk no call would be made.
            arbre.ecrire(fs::relative(paire.nouveau, arbre.chemin()), "x");
        }
    }
    // Reads the application's registry afresh at each call, not the draft held by the fixture, so
    // it shows what the replay really saved.
    bool enregistre(const fs::path& chemin) {
        return registre::lire(essai.appli)->fichiers.contains(chemin.string());
    }
    // Gives the pending file's text. Tests that also care whether the file was created or removed
    // ask the disk separately.
    std::string a_jeter() const {
        return soutien::DossierTemporaire::lire(essai.donnees() / "a-jeter.jsonl");
    }
    // Counts line ends, so a last line cut short before its end is not counted.
    std::size_t lignes(const std::string& texte) const {
        return static_cast<std::size_t>(std::count(texte.begin(), texte.end(), '\n'));
    }
    // Counts where the text starts in the journal, moving on one byte after each hit, so
    // overlapping hits count too: "aa" is found twice in "aaa". Tests use it to prove that a thing
    // was said exactly once, which a plain search cannot show.
    std::size_t occurrences(const std::string& motif) const {
        const auto j = essai.journal();
        std::size_t n = 0;
        for (auto i = j.find(motif); i != std::string::npos; i = j.find(motif, i + 1)) {
            ++n;
        }
        return n;
    }
};

// Three ways a file changes place inside its project: a new name in the same folder is a rename; a
// new folder with the same name is a move; a return to the project's top is a move to no folder.
TEST_F(Rejeu, UnRenommageUnDeplacementEtLeDossierDuHaut) {
    registre.fichiers[(p / "a.wav").string()] = fiche("f1");
    registre.fichiers[(p / "b.wav").string()] = fiche("f2");
    registre.fichiers[(p / "X" / "c.wav").string()] = fiche("f3");
    auto t = lot();
    t.paires = {{"f1", p / "a.wav", p / "a2.wav"},
                {"f2", p / "b.wav", p / "X" / "Y" / "b.wav"},
                {"f3", p / "X" / "c.wav", p / "c.wav"}};
    poser_nouveaux(t);
    ASSERT_TRUE(rejouer(std::move(t)));
    // X is created before Y because Y's call needs the id the service gave for X. b.wav kept its
    // name, so its move comes without a rename, and c.wav, now directly in P, is sent with a null
    // folder.
    EXPECT_EQ(appels(), (std::vector<Appel>{
                            {"renommer_fichier", {{"p_file", "f1"}, {"p_nom", "a2.wav"}}},
                            {"creer_dossier_fichiers",
                             {{"p_project", "projet-p"}, {"p_nom", "X"}, {"p_parent", nullptr}}},
                            {"creer_dossier_fichiers",
                             {{"p_project", "projet-p"}, {"p_nom", "Y"}, {"p_parent", "d-X"}}},
                            {"deplacer_fichier", {{"p_file", "f2"}, {"p_dossier", "d-Y"}}},
                            {"deplacer_fichier", {{"p_file", "f3"}, {"p_dossier", nullptr}}},
                        }));
    for (const auto& ancien : {p / "a.wav", p / "b.wav", p / "X" / "c.wav"}) {
        EXPECT_FALSE(enregistre(ancien)) << ancien;
    }
    for (const auto& nouveau : {p / "a2.wav", p / "X" / "Y" / "b.wav", p / "c.wav"}) {
        EXPECT_TRUE(enregistre(nouveau)) << nouveau;
    }
    EXPECT_NE(essai.journal().find(fmt::format("suivi du Mac : « {} » → « {} » (site suivi)",
                                               (p / "a.wav").string(), (p / "a2.wav").string())),
              std::string::npos);
    // Once the batch is done the window is told that activities changed. The test looks at the
    // last event and leaves any earlier ones open.
    EXPECT_EQ(essai.coquille.evenements().back().nom, "velk-bureau-activites");
    EXPECT_EQ(essai.coquille.evenements().back().charge, "{}");
}

// The service may refuse to give a file back a name it had and say which one it keeps. Two shapes
// of answer are tried: an object with the name, and a list of one object without it, for which the
// journal prints "?". The replay succeeds in both.
TEST_F(Rejeu, AllerRetourRefuseAvecEtSansNom) {
    registre.fichiers[(p / "a.wav").string()] = fiche("f1");
    for (const auto& [reponse, garde] : std::vector<std::pair<std::string, std::string>>{
             {R"({"aller_retour":true,"nom":"a.wav"})", "a.wav"},
             {R"([{"aller_retour":true}])", "?"}}) {
        serveur.repondre("POST", "/rest/v1/rpc/renommer_fichier", 200, reponse);
        // Rebuilt in each round: the first replay moved the record from a.wav to b.wav, and lot()
        // puts a.wav back so the second round replays the same rename.
        auto t = lot();
        t.paires = {{"f1", p / "a.wav", p / "b.wav"}};
        poser_nouveaux(t);
        ASSERT_TRUE(rejouer(std::move(t)));
        EXPECT_NE(essai.journal().find(fmt::format("suivi du Mac : « {} » garde « {} » sur le site "
                                                   "(aller-retour de nom refusé, 1215)",
                                                   (p / "b.wav").string(), garde)),
                  std::string::npos)
            << reponse;
        // The registry follows the local name all the same.
        EXPECT_TRUE(enregistre(p / "b.wav"));
    }
}

// Nothing of the old project's file is renamed or moved: it goes to that project's trash, and
// the file goes up as a new one where it is now (to the mirror when no project holds it).
TEST_F(Rejeu, HorsDeToutProjetOuChangeDeProjet) {
    registre.fichiers[(p / "a.wav").string()] = fiche("f1");
    registre.fichiers[(p / "b.wav").string()] = fiche("f2");
    auto t = lot();
    // perdu.wav lies directly under the root, where no project is registered, while b2.wav lies in
    // Q. Both leave P, so both old service files are trashed, and they differ in what happens
    // next.
    t.paires = {{"f1", p / "a.wav", racine / "perdu.wav"}, {"f2", p / "b.wav", q / "b2.wav"}};
    poser_nouveaux(t);
    ASSERT_TRUE(rejouer(std::move(t)));
    EXPECT_EQ(appels(), (std::vector<Appel>{{"trash_file", {{"p_id", "f1"}}},
                                            {"trash_file", {{"p_id", "f2"}}}}));
    EXPECT_NE(essai.journal().find("« " + (racine / "perdu.wav").string() +
                                   " » hors de tout projet, laissé"),
              std::string::npos);
    EXPECT_NE(essai.journal().find("« " + (q / "b2.wav").string() +
                                   " » a changé de projet ; il montera comme nouveau"),
              std::string::npos);
    EXPECT_FALSE(enregistre(p / "a.wav"));
    EXPECT_FALSE(enregistre(p / "b.wav"));
    // Only b2.wav goes through the project upload, with Q's id and folder. perdu.wav has no
    // project to be sent to, so it is missing here.
    EXPECT_EQ(montees, (decltype(montees){{{q / "b2.wav"}, "projet-q", q}}));
}

// The mirror uploaded the moved file as a new one: the old service file takes its place, the
// mirror's goes to the trash, and nothing here names the mirror's any more. A trash the service
// refuses waits in the pending file.
TEST_F(Rejeu, UneRepriseDeplaceLAncienFichierEtJetteLeDouble) {
    // Refuses the trash of one id and accepts the others, so that one batch shows both a copy
    // trashed at once and a copy left waiting.
    serveur.route("POST", "/rest/v1/rpc/trash_file",
                  [](const soutien::RequeteRecue& r, httplib::Response& rep) {
                      if (json::parse(r.corps)["p_id"] == "double-panne") {
                          rep.status = 503;
                      }
                  });
    const auto k = arbre.ecrire("Activite/en cours/P/X/k.wav", "son");
    const auto l = arbre.ecrire("Activite/en cours/P/l2.wav", "son");
    registre.fichiers[(p / "k.wav").string()] = fiche("f1");
    registre.fichiers[(p / "l.wav").string()] = fiche("f3");
    // k.wav is known twice at this point: f1 under its old path and "double" under the new one.
    // l2.wav has no record at its new path, which covers the other starting state.
    registre.fichiers[k.string()] = fiche("double");
    auto t = lot();
    // The mirror's own journal also ties the new path to the copy. After the replay it must name
    // f1, or the mirror would go on using a file that is in the trash.
    miroir::noter_fait(essai.appli, k, 3, 7, "double");
    t.reprises = {{{"f1", p / "k.wav", k}, "double"}, {{"f3", p / "l.wav", l}, "double-panne"}};
    ASSERT_TRUE(rejouer(std::move(t)));
    // The moved file takes its place before the copy goes to the trash, for each of the two. The
    // refused trash shows twice because the same batch replays the pending file at its end, which
    // tries that line once more.
    EXPECT_EQ(appels(), (std::vector<Appel>{
                            {"creer_dossier_fichiers",
                             {{"p_project", "projet-p"}, {"p_nom", "X"}, {"p_parent", nullptr}}},
                            {"deplacer_fichier", {{"p_file", "f1"}, {"p_dossier", "d-X"}}},
                            {"trash_file", {{"p_id", "double"}}},
                            {"renommer_fichier", {{"p_file", "f3"}, {"p_nom", "l2.wav"}}},
                            {"trash_file", {{"p_id", "double-panne"}}},
                            {"trash_file", {{"p_id", "double-panne"}}},
                        }));
    const auto r = registre::lire(essai.appli);
    EXPECT_EQ(r->fichiers.at(k.string()).fichier, "f1");
    EXPECT_EQ(r->fichiers.at(l.string()).fichier, "f3");
    EXPECT_FALSE(enregistre(p / "k.wav"));
    EXPECT_EQ(miroir::fait_du_chemin(essai.appli, k)->fichier, "f1");
    // The waiting line names the old path, l.wav, not l2.wav. A pending line whose path exists on
    // the disk is dropped without a call, as LeFichierEnAttenteRejoue shows, so a line naming
    // l2.wav would never send the copy to the trash.
    EXPECT_EQ(a_jeter(), fmt::format(R"({{"chemin":"{}","fichier":"double-panne"}})"
                                     "\n",
                                     (p / "l.wav").string()));
    EXPECT_EQ(occurrences("déjà monté comme nouveau fichier par le miroir ; ce double est à la "
                          "corbeille du site, le fichier déplacé garde ses versions"),
              1U);
    EXPECT_EQ(occurrences("la corbeille du site sera rejouée pour ce double (trash_file refusé "
                          "(503"),
              1U);
}

// A move the mirror already uploaded that the second look puts off (its new file gone, or
// changed since the sort): neither the move nor the trash of the mirror's copy is sent, nothing
// waits in the pending file, the registry keeps both paths, and both wait in the next batch.
TEST_F(Rejeu, UneRepriseRemiseNEnvoieNiLeDeplacementNiLaCorbeilleDuDouble) {
    // Held for the whole test and tied to the same root as the paths read back further down. The
    // tests that take back put-off paths all begin with one.
    const GuetInscrit guet(essai.appli, racine);
    const auto k = p / "X" / "k.wav";
    registre.fichiers[(p / "k.wav").string()] = fiche("f1");
    registre.fichiers[k.string()] = fiche("double");
    // In the first round the new file does not exist. In the second it does, but its text is
    // longer than the one byte the sort saw, so the difference shows by size alone, whatever its
    // time.
    for (const bool toujours_la : {false, true}) {
        if (toujours_la) {
            arbre.ecrire(fs::relative(k, arbre.chemin()), "réécrit depuis le tri");
        }
        auto t = lot();
        // As the sort saw it: one byte, at the first second.
        t.reprises = {
            {{"f1", p / "k.wav", k, std::pair{std::uint64_t{1}, std::uint64_t{0}}}, "double"}};
        ASSERT_TRUE(rejouer(std::move(t)));
        EXPECT_TRUE(appels().empty()) << toujours_la;
        EXPECT_FALSE(fs::exists(essai.donnees() / "a-jeter.jsonl")) << toujours_la;
        const auto r = registre::lire(essai.appli);
        EXPECT_EQ(r->fichiers.at((p / "k.wav").string()).fichier, "f1");
        EXPECT_EQ(r->fichiers.at(k.string()).fichier, "double");
        // Taking the put-off paths also empties the list: the second round finds two paths again,
        // not four. They are sorted because the test does not rely on their order, and "X" comes
        // before "k" since capitals sort first.
        auto reportes = reprendre_reportes(essai.appli, racine);
        std::sort(reportes.begin(), reportes.end());
        EXPECT_EQ(reportes, (std::vector<fs::path>{p / "X" / "k.wav", p / "k.wav"})) << toujours_la;
    }
    EXPECT_EQ(occurrences("« " + k.string() + " » n'est plus là, attend le lot suivant"), 1U);
    EXPECT_EQ(occurrences("« " + k.string() + " » a changé depuis le tri, attend le lot suivant"),
              1U);
    // The journal must not claim that the copy was trashed when the move it depends on was put
    // off.
    EXPECT_EQ(occurrences("déjà monté comme nouveau fichier"), 0U);
}

// The first pair is refused by the service, and the rest of the batch holds one of each kind of
// work: another rename, a deletion, an upload. None of them may start, and the refused file keeps
// its old path in the registry.
TEST_F(Rejeu, LePremierAppelEnEchecTermineLeLot) {
    serveur.repondre("POST", "/rest/v1/rpc/renommer_fichier", 500, R"({"message":"panne"})");
    registre.fichiers[(p / "a.wav").string()] = fiche("f1");
    registre.fichiers[(p / "b.wav").string()] = fiche("f2");
    auto t = lot();
    t.paires = {{"f1", p / "a.wav", p / "a2.wav"}, {"f2", p / "b.wav", p / "b2.wav"}};
    poser_nouveaux(t);
    t.disparus = {{p / "c.wav", "f3", "e", 1}};
    t.modifies = {p / "d.wav"};
    const auto r = rejouer(std::move(t));
    ASSERT_FALSE(r);
    // The error carries the function's name, the status with its phrase and the service's own
    // body, so the journal can say what was refused and why.
    EXPECT_EQ(r.error(),
              R"(renommer_fichier refusé (500 Internal Server Error) : {"message":"panne"})");
    // A single call shows both that the second rename and the deletion were not tried and that the
    // refused rename was not repeated.
    EXPECT_EQ(appels().size(), 1U);
    EXPECT_TRUE(montees.empty());
    EXPECT_TRUE(essai.coquille.evenements().empty());
    EXPECT_TRUE(enregistre(p / "a.wav"));
}

// Who uploads depends on the mirror and on the project's import setting. While the mirror runs,
// new files are left to it and only modified ones go up here. With the mirror stopped, new and
// modified files of one project go up together in one call.
TEST_F(Rejeu, LesMonteesSelonLaBoucleDuMiroirEtLImportation) {
    auto t = lot();
    t.nouveaux = {{p / "n.wav", 1, "e"}};
    t.modifies = {p / "m.wav", q / "m.wav"};
    miroir::miroir_en_cours = true;
    // Passed as a copy, because the same batch is replayed below under other settings.
    ASSERT_TRUE(rejouer(t));
    EXPECT_EQ(montees,
              (decltype(montees){{{p / "m.wav"}, "projet-p", p}, {{q / "m.wav"}, "projet-q", q}}));

    montees.clear();
    miroir::miroir_en_cours = false;
    // Automatic import is cut for Q alone, so P's two files go up while q/m.wav is left. That is
    // the one file the journal counts below.
    reglages::poser_import_auto("projet-q", false);
    ASSERT_TRUE(rejouer(t));
    EXPECT_EQ(montees, (decltype(montees){{{p / "n.wav", p / "m.wav"}, "projet-p", p}}));
    EXPECT_EQ(
        occurrences("suivi du Mac : 1 fichier(s) laissés, importation automatique coupée pour "
                    "ce projet"),
        1U);
    EXPECT_TRUE(appels().empty());
}

// Files that lie directly under the root belong to no project, so the project upload has nothing
// to do with them and each one turns the mirror on for the root.
TEST_F(Rejeu, LesFichiersHorsProjetRallumentLeMiroirUneFoisChacun) {
    socle::horloge::Manuelle manuelle; // the mirror loop it starts never gets past its delay
    // The saved state gives the organisation and the root, which are the same as those of the
    // replay and of the new files.
    miroir::EtatMiroir etat;
    etat.org = "org-1";
    etat.racine = racine.string();
    miroir::enregistrer_etat(essai.appli, etat);
    auto t = lot();
    t.nouveaux = {{racine / "a.wav", 1, ""}, {racine / "b.wav", 1, ""}, {racine / "c.wav", 1, ""}};
    ASSERT_TRUE(rejouer(std::move(t)));
    // Three files give three activations: it happens per file, not once per batch.
    EXPECT_EQ(occurrences("miroir org-1 : activé sur"), 3U);
    EXPECT_TRUE(montees.empty());
}

// --- Project folders moved whole ---

struct DossierEntier : Rejeu {
    // A file of P on the disk, recorded as the registry records what it uploaded.
    void connu(const fs::path& relatif, const std::string& contenu, std::string fichier) {
        const auto chemin = arbre.ecrire(fs::relative(p / relatif, arbre.chemin()), contenu);
        // The size, the time and the fingerprint are taken from the file really written, because
        // these tests run the true sort, which has to know the file again at its new place. The
        // "e" and 1 from fiche() would not describe it.
        const auto etat = plateforme::examiner_entree(chemin);
        auto f = fiche(std::move(fichier));
        f.taille = etat->taille;
        f.modifie = etat->modifie;
        f.empreinte = *empreinte::calculer(chemin, etat->taille);
        registre.fichiers[chemin.string()] = f;
    }
    // The batch the watcher gives for the folder's move, sorted and replayed.
    Resultat<void> deplacer_et_rejouer(const fs::path& vers) {
        // The registry is written before the folder moves, so it still holds the old paths, as it
        // would when the watcher wakes up.
        essai.dossier.ecrire("dossier.json", registre::encoder(registre));
        // Renaming does not create missing parents, and one test moves the folder into "Sortis",
        // which does not exist yet.
        fs::create_directories(vers.parent_path());
        fs::rename(p, vers);
        auto t = trier_lot(essai.appli, racine, {p, vers}, socle::horloge::maintenant());
        return rejouer(std::move(t));
    }
    // Looks up the exact folder and not its parents. An empty result means that no project is
    // linked to that path in the saved registry.
    std::optional<std::string> projet_de(const fs::path& dossier) {
        const auto r = registre::lire(essai.appli);
        const auto it = r->projets.find(dossier.string());
        return it == r->projets.end() ? std::nullopt : std::optional(it->second);
    }
};

// Renaming a project's folder costs one call, the title. The files keep their service ids and
// their place inside the project, so the registry alone changes for them: no rename, no move, no
// upload.
TEST_F(DossierEntier, RenommeIlResteSuiviEtLeProjetPrendSonNom) {
    serveur.repondre("POST", "/rest/v1/rpc/renommer_projet", 200, "null");
    connu("P.als", "set", "f1");
    connu("Samples/kick.wav", "boum", "f2");
    const auto vers = racine / "en cours" / "P bis";
    ASSERT_TRUE(deplacer_et_rejouer(vers));
    // Relinked: the registry, the files and the site follow the folder; nothing is left out.
    EXPECT_EQ(projet_de(vers), "projet-p");
    EXPECT_FALSE(projet_de(p));
    EXPECT_TRUE(enregistre(vers / "P.als"));
    EXPECT_TRUE(enregistre(vers / "Samples/kick.wav"));
    EXPECT_FALSE(enregistre(p / "P.als"));
    EXPECT_EQ(appels(), (std::vector<Appel>{{"renommer_projet",
                                             {{"p_project", "projet-p"}, {"p_titre", "P bis"}}}}));
    EXPECT_EQ(occurrences("hors de tout projet"), 0U);
    EXPECT_EQ(occurrences("suivi du Mac : dossier de projet « " + p.string() + " » → « " +
                          vers.string() + " », lien suivi"),
              1U);
    EXPECT_TRUE(montees.empty());
}

// The last part of the path is still "P", so the title is already right and no call is made,
// though the registry follows the folder to its new parent.
TEST_F(DossierEntier, DeplaceSansChangerDeNomRienNestRenommeSurLeSite) {
    connu("P.als", "set", "f1");
    connu("a.wav", "la", "f2");
    const auto vers = racine / "Sortis" / "P";
    ASSERT_TRUE(deplacer_et_rejouer(vers));
    EXPECT_EQ(projet_de(vers), "projet-p");
    EXPECT_TRUE(enregistre(vers / "a.wav"));
    EXPECT_TRUE(appels().empty());
    EXPECT_EQ(occurrences("hors de tout projet"), 0U);
}

// The folder moves and one of its files takes another name before the sort runs. The folder is
// relinked first, then the file is replayed as an ordinary rename inside its new place.
TEST_F(DossierEntier, UnFichierRenommeDansLeDossierDeplaceEstRejoueSeul) {
    serveur.repondre("POST", "/rest/v1/rpc/renommer_projet", 500, R"({"message":"panne"})");
    connu("P.als", "set", "f1");
    connu("a.wav", "la", "f2");
    const auto vers = racine / "en cours" / "Nouveau";
    // Written out here instead of using deplacer_et_rejouer(), because the file must be renamed
    // after the folder's move and before the sort.
    essai.dossier.ecrire("dossier.json", registre::encoder(registre));
    fs::rename(p, vers);
    fs::rename(vers / "a.wav", vers / "b.wav");
    auto t = trier_lot(essai.appli, racine, {p, vers}, socle::horloge::maintenant());
    ASSERT_TRUE(rejouer(std::move(t)));
    // The refused title does not end the batch, unlike a refused file rename, which stops it in
    // LePremierAppelEnEchecTermineLeLot. a.wav stays at the project's top, so its new name needs
    // no move.
    EXPECT_EQ(appels(),
              (std::vector<Appel>{
                  {"renommer_projet", {{"p_project", "projet-p"}, {"p_titre", "Nouveau"}}},
                  {"renommer_fichier", {{"p_file", "f2"}, {"p_nom", "b.wav"}}}}));
    // A refused title is said; the link holds all the same.
    EXPECT_EQ(occurrences("» garde son titre sur le site ("), 1U);
    EXPECT_TRUE(enregistre(vers / "b.wav"));
    EXPECT_TRUE(enregistre(vers / "P.als"));
}

// A sub-folder renamed and another made under its old name before the batch closes: each file
// once on the service, the one that left by a move, the one rewritten by a new version, the
// others as new files.
TEST_F(DossierEntier, UnSousDossierRenommeEtRecreeChaqueFichierUneFois) {
    connu("S/a.wav", "a", "f1");
    connu("S/b.wav", "b", "f2");
    essai.dossier.ecrire("dossier.json", registre::encoder(registre));
    fs::rename(p / "S", p / "T");
    // After these writes "a" lives only in T, so f1 has moved there. S/b.wav exists again with new
    // content, "bb", so f2 stays at that path as a new version, and the old "b" now in T counts as
    // a new file, as does S/c.wav.
    arbre.ecrire(fs::relative(p / "S/b.wav", arbre.chemin()), "bb");
    arbre.ecrire(fs::relative(p / "S/c.wav", arbre.chemin()), "c");
    auto t = trier_lot(essai.appli, racine, {p / "T", p / "S"}, socle::horloge::maintenant());
    ASSERT_TRUE(rejouer(std::move(t)));
    EXPECT_EQ(appels(), (std::vector<Appel>{
                            {"creer_dossier_fichiers",
                             {{"p_project", "projet-p"}, {"p_nom", "T"}, {"p_parent", nullptr}}},
                            {"deplacer_fichier", {{"p_file", "f1"}, {"p_dossier", "d-T"}}}}));
    // One upload call takes the three files, since they share a project. The list is sorted before
    // the comparison because its order is not what is being checked.
    ASSERT_EQ(montees.size(), 1U);
    auto montes = std::get<0>(montees[0]);
    std::sort(montes.begin(), montes.end());
    EXPECT_EQ(montes, (std::vector<fs::path>{p / "S/b.wav", p / "S/c.wav", p / "T/b.wav"}));
    EXPECT_TRUE(enregistre(p / "T/a.wav"));
    EXPECT_FALSE(enregistre(p / "S/a.wav"));
    EXPECT_TRUE(enregistre(p / "S/b.wav"));
}

// Folders are looked for with no record of where they were, by comparing what they hold with the
// registry. The test goes from a folder that proves nothing to one that does, without changing the
// registry in between.
TEST_F(DossierEntier, RetrouveSansTemoinParSesFichiersPasParUnSonPartage) {
    connu("P.als", "set", "f1");
    connu("Samples/kick.wav", "boum", "f2");
    connu("a.wav", "la", "f3");
    essai.dossier.ecrire("dossier.json", registre::encoder(registre));
    (void)registre::lire(essai.appli);

    // Only a sample that other projects share is left where the folder went: nothing proves it.
    const auto autre = racine / "en cours" / "Autre";
    fs::rename(p, autre);
    fs::remove(autre / "P.als");
    fs::remove(autre / "a.wav");
    // kick.wav alone matches a record of P, but the same sample could sit in any project, so no
    // link is made and P stays at its old path in the registry.
    EXPECT_TRUE(retrouver_dossiers(essai.appli, racine, std::nullopt).empty());
    EXPECT_EQ(projet_de(p), "projet-p");

    // With its set there, the folder is the project's, even with a file deleted meanwhile.
    arbre.ecrire(fs::relative(autre / "P.als", arbre.chemin()), "set");
    // The set is back with the same three bytes as recorded for f1. With it and kick.wav there,
    // two of the three known files are found and the folder is accepted, though a.wav is missing.
    const auto trouves = retrouver_dossiers(essai.appli, racine, std::nullopt);
    EXPECT_EQ(trouves, (std::vector<DossierDeplace>{{p, autre, "projet-p"}}));
    EXPECT_EQ(projet_de(autre), "projet-p");
    EXPECT_TRUE(enregistre(autre / "Samples/kick.wav"));
    EXPECT_TRUE(enregistre(autre / "a.wav")); // deleted here: its deletion is the follower's
}

// The titles of folders found moved while nobody watched go to the site only for folders still
// where they were found, their old place still empty: one that moved on, or came back, keeps
// its title there.
TEST_F(DossierEntier, UnTitreRetrouveNePartQuePourUnDossierToujoursLa) {
    serveur.repondre("POST", "/rest/v1/rpc/renommer_projet", 200, "null");
    const auto p2 = racine / "en cours" / "P bis";
    const auto q2 = racine / "en cours" / "Q bis";
    const auto r = racine / "en cours" / "R";
    const auto r2 = racine / "en cours" / "R bis";
    // P is the one that meets both conditions: its old place is empty and its new one exists. Q
    // fails on the old place, and R on both, because R exists and R bis does not.
    fs::rename(p, p2);
    fs::create_directories(q2); // Q is still there: its old place is taken again
    fs::create_directories(r);  // R bis moved on: it is no longer there
    soutien::executer(renommer_retrouves(
        essai.appli, contexte(), {{p, p2, "projet-p"}, {q, q2, "projet-q"}, {r, r2, "projet-r"}}));
    EXPECT_EQ(appels(), (std::vector<Appel>{{"renommer_projet",
                                             {{"p_project", "projet-p"}, {"p_titre", "P bis"}}}}));
    // One line for Q and one for R. Neither stops the title of P from being sent.
    EXPECT_EQ(occurrences("a encore changé, son titre sur le site est laissé"), 2U);
}

// --- Deletions ---

// Just before a project folder's move is followed (registry, mirror journal, the title on the
// site), the disk is looked at again. Folders moved a moment ago (the watcher told their old
// paths) wait for the quiet time: nothing of them is relinked or sent, neither the title nor
// their files' renames, trashes or uploads, and both folders of each are in the next batch.
TEST_F(DossierEntier, UnDossierDeplaceALInstantAttendLeCalme) {
    // With the clock moved by hand, the quiet time lasts until the test ends it, however slowly
    // the test runs.
    socle::horloge::Manuelle manuelle;
    const GuetInscrit guet(essai.appli, racine);
    serveur.repondre("POST", "/rest/v1/rpc/renommer_projet", 200, "null");
    connu("P.als", "set", "f1");
    connu("a.wav", "la", "f2");
    const auto vers = racine / "en cours" / "P bis";
    essai.dossier.ecrire("dossier.json", registre::encoder(registre));
    fs::rename(p, vers);
    // The event is noted on the old path, after the move, and the quiet time is counted from it.
    noter_evenement(essai.appli, p);
    // Kept as a function because the sort must run twice on the same paths, the second time after
    // the clock has moved on.
    const auto trier = [&] {
        return trier_lot(essai.appli, racine, {p, vers}, socle::horloge::maintenant());
    };
    // A batch that puts everything off is still a success; the caller sees no error, only paths
    // waiting for later.
    ASSERT_TRUE(rejouer(trier()));
    EXPECT_TRUE(appels().empty());
    EXPECT_EQ(projet_de(p), "projet-p");
    EXPECT_FALSE(projet_de(vers));
    EXPECT_TRUE(enregistre(p / "P.als"));
    EXPECT_FALSE(enregistre(vers / "P.als"));
    EXPECT_TRUE(montees.empty());
    EXPECT_EQ(occurrences("« " + p.string() +
                          " » a changé il y a moins de 10 s, attend le lot "
                          "suivant"),
              1U);
    // A path may be put off more than once, so repeats are removed before comparing. Six are left:
    // the two folders, and the two files under each of them.
    auto remis = reprendre_reportes(essai.appli, racine);
    std::sort(remis.begin(), remis.end());
    remis.erase(std::unique(remis.begin(), remis.end()), remis.end());
    EXPECT_EQ(remis, (std::vector<fs::path>{p, p / "P.als", p / "a.wav", vers, vers / "P.als",
                                            vers / "a.wav"}));

    // Quiet now: followed.
    manuelle.avancer(CALME_CHEMIN);
    // The first replay left the registry as it was, so sorting again finds the same move, which
    // now goes through.
    ASSERT_TRUE(rejouer(trier()));
    EXPECT_EQ(appels(), (std::vector<Appel>{{"renommer_projet",
                                             {{"p_project", "projet-p"}, {"p_titre", "P bis"}}}}));
    EXPECT_EQ(projet_de(vers), "projet-p");
    EXPECT_TRUE(enregistre(vers / "P.als"));
}

// Each folder is looked at just before its own move is followed: while the first one's title goes
// to the site, the second one's old folder is made again (an empty one) and the third one's new
// folder moves on. The first is followed; the others wait, relinked nowhere, nothing sent.
TEST_F(DossierEntier, ChaqueDossierDeplaceEstRevuJusteAvantDEtreSuivi) {
    const GuetInscrit guet(essai.appli, racine);
    const auto r = racine / "en cours" / "R";
    registre.projets[r.string()] = "projet-r";
    // Does for any project what connu() does for P. The content is the project's id, so the three
    // files have the same size, eight bytes, but different fingerprints, and the sort cannot take
    // one folder for another.
    const auto poser = [&](const fs::path& dossier, const std::string& projet) {
        const auto chemin =
            arbre.ecrire(fs::relative(dossier / (projet + ".als"), arbre.chemin()), projet);
        const auto etat = plateforme::examiner_entree(chemin);
        auto f = fiche("f-" + projet, projet);
        f.taille = etat->taille;
        f.modifie = etat->modifie;
        f.empreinte = *empreinte::calculer(chemin, etat->taille);
        registre.fichiers[chemin.string()] = f;
    };
    poser(p, "projet-p");
    poser(q, "projet-q");
    poser(r, "projet-r");
    const auto p_vers = racine / "en cours" / "P bis";
    const auto q_vers = racine / "en cours" / "Q bis";
    const auto r_vers = racine / "en cours" / "R bis";
    essai.dossier.ecrire("dossier.json", registre::encoder(registre));
    fs::rename(p, p_vers);
    fs::rename(q, q_vers);
    fs::rename(r, r_vers);
    // The answer to the first title is used to change the disk in the middle of the replay: after
    // the first folder was looked at and before the others are. A single look at the start of the
    // batch would miss both changes.
    serveur.route("POST", "/rest/v1/rpc/renommer_projet",
                  [&](const soutien::RequeteRecue& requete, httplib::Response& rep) {
                      if (json::parse(requete.corps)["p_project"] == "projet-p") {
                          fs::create_directories(q);
                          fs::rename(r_vers, racine / "R parti");
                      }
                      rep.set_content("null", "application/json");
                  });
    auto t = trier_lot(essai.appli, racine, {p, p_vers, q, q_vers, r, r_vers},
                       socle::horloge::maintenant());
    // The sort itself must have seen three moves. Otherwise the two that are put off below could
    // be explained by the sort and not by the look taken before each one.
    ASSERT_EQ(dossiers_deplaces(t).size(), 3U);
    ASSERT_TRUE(rejouer(std::move(t)));
    EXPECT_EQ(appels(), (std::vector<Appel>{{"renommer_projet",
                                             {{"p_project", "projet-p"}, {"p_titre", "P bis"}}}}));
    EXPECT_EQ(projet_de(p_vers), "projet-p");
    EXPECT_EQ(projet_de(q), "projet-q");
    EXPECT_EQ(projet_de(r), "projet-r");
    EXPECT_FALSE(projet_de(q_vers));
    EXPECT_FALSE(projet_de(r_vers));
    EXPECT_TRUE(enregistre(q / "projet-q.als"));
    EXPECT_TRUE(enregistre(r / "projet-r.als"));
    EXPECT_TRUE(montees.empty());
    EXPECT_EQ(occurrences("« " + q.string() + " » est de nouveau là, attend le lot suivant"), 1U);
    EXPECT_EQ(occurrences("« " + r_vers.string() + " » n'est plus là, attend le lot suivant"), 1U);
    // Only the presence of the four folders is checked, since their files may wait in the same
    // list.
    const auto remis = reprendre_reportes(essai.appli, racine);
    for (const auto& dossier : {q, q_vers, r, r_vers}) {
        EXPECT_NE(std::ranges::find(remis, dossier), remis.end()) << dossier;
    }
    // The comparison is on the text's beginning, so nothing of P may be waiting, under its old
    // path or its new one: it was followed and has no reason to come back.
    EXPECT_TRUE(std::ranges::none_of(remis, [&](const fs::path& c) {
        return c.string().starts_with(p.string()) || c.string().starts_with(p_vers.string());
    }));
}

// Sets the breaker's edge: twenty deletions pass, twenty-one are held. A held batch is held whole;
// it does not send the first twenty, and the registry keeps every file.
TEST_F(Rejeu, VingtSuppressionsPartentVingtEtUneSontSuspendues) {
    // The name carries the round and the rank, as in s20-00.wav and s21-00.wav, so the two rounds
    // share no record although they start from one snapshot.
    const auto chemin = [this](std::size_t n, std::size_t i) {
        return p / fmt::format("s{}-{:02}.wav", n, i);
    };
    for (const std::size_t n : {20U, 21U}) {
        for (std::size_t i = 0; i < n; ++i) {
            registre.fichiers[chemin(n, i).string()] = fiche(fmt::format("f{}-{}", n, i));
        }
    }
    const auto base = lot();
    for (const std::size_t n : {20U, 21U}) {
        auto t = base;
        for (std::size_t i = 0; i < n; ++i) {
            t.disparus.push_back({chemin(n, i), fmt::format("f{}-{}", n, i), "e", 1});
        }
        // The server keeps the requests of both rounds, so each round counts only what it added.
        const auto avant = serveur.requetes().size();
        const auto issue = jeter_tout(std::move(t));
        const auto envoyes = serveur.requetes().size() - avant;
        if (n == 20) {
            EXPECT_EQ(issue, IssueJets::faits);
            EXPECT_EQ(envoyes, 20U);
            EXPECT_FALSE(enregistre(chemin(n, 0)));
            continue;
        }
        EXPECT_EQ(issue, IssueJets::suspendus);
        EXPECT_EQ(envoyes, 0U);
        EXPECT_TRUE(enregistre(chemin(n, 0)));
        // The journal names the first ten paths in the batch's order, separated by commas, then
        // counts the others: 21 minus 10 leaves 11.
        std::string dix;
        for (std::size_t i = 0; i < 10; ++i) {
            dix += fmt::format("{}« {} »", i ? ", " : "", chemin(n, i).string());
        }
        EXPECT_NE(essai.journal().find("suivi du Mac : 21 suppressions d'un coup, suspendues (rien "
                                       "n'est envoyé au site) ; à vérifier : " +
                                       dix + " et 11 autre(s)\n"),
                  std::string::npos)
            << essai.journal();
    }
}

// The user, who does not read the journal, hears of a held batch once, with its count and its
// folder; nothing is sent.
TEST_F(Rejeu, LeDisjoncteurLeDitParUneNotification) {
    // The notifier must be filled before the replay, so that what it is given reaches the test's
    // shell and can be read back below.
    ASSERT_TRUE(main::NOTIFICATEUR(essai.appli).remplir(main::notificateur_coquille(essai.appli)));
    std::vector<Disparu> disparus;
    for (std::size_t i = 0; i < 25; ++i) {
        const auto chemin = p / fmt::format("s{:02}.wav", i);
        registre.fichiers[chemin.string()] = fiche(fmt::format("f{}", i));
        disparus.push_back({chemin, fmt::format("f{}", i), "e", 1});
    }
    auto t = lot();
    // The notification tells the user which folder the deletions came from, and it takes the name
    // from the batch's root.
    t.racine = racine;
    t.disparus = std::move(disparus);
    // A held batch ends as a success: the replay reports no error, and the warning goes through
    // the journal and the notification.
    ASSERT_TRUE(rejouer(std::move(t)));
    EXPECT_TRUE(appels().empty());
    EXPECT_EQ(occurrences("suivi du Mac : 25 suppressions d'un coup, suspendues (rien n'est envoyé "
                          "au site) ; à vérifier : "),
              1U);
    const auto notifications = essai.coquille.notifications();
    ASSERT_EQ(notifications.size(), 1U);
    EXPECT_EQ(notifications[0].titre, TITRE_DISJONCTEUR);
    EXPECT_EQ(notifications[0].corps,
              "25 fichiers supprimés dans « " + racine.string() +
                  " » sont toujours sur le site : rien n'y a été supprimé. S'ils devaient partir, "
                  "supprime-les aussi sur le site.");
    // The registry still has the files, so a held deletion is not forgotten here either.
    EXPECT_TRUE(enregistre(p / "s00.wav"));
}

// Just before a trash, a rename or a move the disk is looked at again. A file deleted then
// written again, one deleted a moment ago (itself or its folder), a pair whose old file is back,
// whose new file is gone or changed since the sort: nothing is sent for them, the registry keeps
// them, and their paths wait in the folder's next batch.
TEST_F(Rejeu, RevuJusteAvantDEnvoyer) {
    socle::horloge::Manuelle manuelle;
    const GuetInscrit guet(essai.appli, racine);
    const auto rel = [this](const fs::path& c) { return fs::relative(c, arbre.chemin()); };
    for (const auto* nom :
         {"revenu.wav", "recent.wav", "S/x.wav", "a.wav", "b.wav", "c.wav", "d.wav"}) {
        registre.fichiers[(p / nom).string()] = fiche(std::string("f-") + nom);
    }
    // The snapshot is taken before the disk is touched, so what comes next plays the part of
    // changes made between the sort and the sending.
    auto t = lot();
    arbre.ecrire(rel(p / "revenu.wav"), "x");
    noter_evenement(essai.appli, p / "recent.wav");
    // The event is on the folder and not on S/x.wav, and it must hold back the file inside all the
    // same.
    noter_evenement(essai.appli, p / "S");
    arbre.ecrire(rel(p / "a.wav"), "x");
    const auto a2 = arbre.ecrire(rel(p / "a2.wav"), "x");
    // Two bytes on the disk against the one byte given with the pair below: the file changed after
    // the sort.
    const auto c2 = arbre.ecrire(rel(p / "c2.wav"), "xx");
    const auto d2 = arbre.ecrire(rel(p / "d2.wav"), "x");
    // d2.wav's true size and time are given to its pair, so it is the one that matches and may go.
    const auto vu_d2 = plateforme::examiner_entree(d2);
    t.disparus = {{p / "revenu.wav", "f-revenu.wav", "e", 1},
                  {p / "recent.wav", "f-recent.wav", "e", 1},
                  {p / "S/x.wav", "f-S/x.wav", "e", 1}};
    // The first two pairs say nothing of what the sort saw, so they are judged on presence alone:
    // a.wav is back at its old place, and b2.wav was never written.
    t.paires = {{"f-a.wav", p / "a.wav", a2},
                {"f-b.wav", p / "b.wav", p / "b2.wav"},
                {"f-c.wav", p / "c.wav", c2, std::pair{std::uint64_t{1}, std::uint64_t{0}}},
                {"f-d.wav", p / "d.wav", d2, std::pair{vu_d2->taille, vu_d2->modifie}}};
    ASSERT_TRUE(rejouer(t));
    // Only the pair that is as the sort saw it goes.
    EXPECT_EQ(appels(), (std::vector<Appel>{
                            {"renommer_fichier", {{"p_file", "f-d.wav"}, {"p_nom", "d2.wav"}}}}));
    for (const auto* nom : {"revenu.wav", "recent.wav", "S/x.wav", "a.wav", "b.wav", "c.wav"}) {
        EXPECT_TRUE(enregistre(p / nom)) << nom;
    }
    // The counts cross both kinds of work: revenu.wav and a.wav are back, recent.wav and S/x.wav
    // are too fresh, b2.wav is missing, c2.wav has changed.
    EXPECT_EQ(occurrences("» est de nouveau là, attend le lot suivant"), 2U);
    EXPECT_EQ(occurrences("» a changé il y a moins de 10 s, attend le lot suivant"), 2U);
    EXPECT_EQ(occurrences("» n'est plus là, attend le lot suivant"), 1U);
    EXPECT_EQ(occurrences("» a changé depuis le tri, attend le lot suivant"), 1U);
    auto reportes = reprendre_reportes(essai.appli, racine);
    std::sort(reportes.begin(), reportes.end());
    // Nine paths wait: one for each of the three deletions, and both the old and the new one for
    // each of the three pairs put off. With both, the next sort can find the pair again.
    EXPECT_EQ(reportes,
              (std::vector<fs::path>{p / "S/x.wav", p / "a.wav", a2, p / "b.wav", p / "b2.wav",
                                     p / "c.wav", c2, p / "recent.wav", p / "revenu.wav"}));
    EXPECT_EQ(reportes_en_attente(essai.appli), 0U);

    // Ten quiet seconds later, the deletions go.
    manuelle.avancer(CALME_CHEMIN);
    auto u = lot();
    u.disparus = {{p / "recent.wav", "f-recent.wav", "e", 1}, {p / "S/x.wav", "f-S/x.wav", "e", 1}};
    ASSERT_TRUE(rejouer(std::move(u)));
    const auto apres = appels();
    // Counted by function name because the rename sent by the first replay is still in the list.
    EXPECT_EQ(std::count_if(apres.begin(), apres.end(),
                            [](const Appel& a) { return a.rpc == "trash_file"; }),
              2);
}

// The empty folder left where a disk was mounted: the batch sends nothing.
TEST_F(Rejeu, UnPointDeMontageVideNEnvoieRien) {
    for (const auto* nom : {"a.wav", "b.wav"}) {
        registre.fichiers[(p / nom).string()] = fiche(std::string("f-") + nom);
    }
    essai.dossier.ecrire("dossier.json", registre::encoder(registre));
    // The root exists again but is empty, which looks just like a disk that went away. Read as
    // deletions, it would send both files to the site's trash.
    fs::remove_all(racine);
    fs::create_directories(racine);
    // Goes in one step earlier than the other tests, with raw paths in place of a sorted batch,
    // since it is the reading of the root that must stop everything.
    soutien::executer(rejouer_lot(essai.appli, std::string(ORG_BIBLIOTHEQUE), racine,
                                  {p / "a.wav", p / "b.wav", p}));
    EXPECT_TRUE(serveur.requetes().empty());
    EXPECT_EQ(occurrences("» illisible (vide alors que 2 fichier(s) enregistrés y sont"), 1U)
        << essai.journal();
    // The files stay registered, so they are known again when the disk comes back.
    EXPECT_TRUE(enregistre(p / "a.wav"));
}

// Twenty-five files are gone from P, which is above the breaker's limit, but five of them live on
// in Q. They are taken out before the count, leaving 20, which is allowed.
TEST_F(Rejeu, LesFichiersPresentsAilleursSontOubliesSansCompterAuDisjoncteur) {
    std::vector<Disparu> disparus;
    for (std::size_t i = 0; i < 25; ++i) {
        const auto chemin = p / fmt::format("s{:02}.wav", i);
        registre.fichiers[chemin.string()] = fiche(fmt::format("f{}", i));
        disparus.push_back({chemin, fmt::format("f{}", i), "e", 1});
    }
    // Five of them are still registered under a path that is there.
    for (std::size_t i = 0; i < 5; ++i) {
        // Both halves matter: the file is on the disk, and the registry ties it to the same
        // service id as the one gone from P. Trashing that id would take away the file Q still
        // uses.
        const auto ailleurs = arbre.ecrire(fmt::format("Activite/en cours/Q/s{:02}.wav", i), "x");
        registre.fichiers[ailleurs.string()] = fiche(fmt::format("f{}", i), "projet-q");
    }
    auto t = lot();
    t.disparus = std::move(disparus);
    EXPECT_EQ(jeter_tout(std::move(t)), IssueJets::faits);
    EXPECT_EQ(serveur.requetes().size(), 20U);
    // The path that is gone is forgotten and the one that remains keeps its record.
    EXPECT_FALSE(enregistre(p / "s00.wav"));
    EXPECT_TRUE(enregistre(q / "s00.wav"));
    EXPECT_NE(essai.journal().find("suivi du Mac : 5 fichier(s) jetés ici mais présents sous un "
                                   "autre chemin, oubliés, rien jeté sur le site"),
              std::string::npos);
}

// Three deletions that do not go the plain way: an id the service does not know, a service that
// fails, and a record with no id. The batch handles each in its own way and still ends as done.
TEST_F(Rejeu, InconnuDuSiteEchecRejoueEtIdentifiantVide) {
    serveur.route("POST", "/rest/v1/rpc/trash_file",
                  [](const soutien::RequeteRecue& r, httplib::Response& rep) {
                      const auto id = json::parse(r.corps)["p_id"].get<std::string>();
                      if (id == "inconnu") {
                          // This answer means the file is already gone from the site, so the
                          // deletion counts as carried out: it is not kept for later and the path
                          // is forgotten.
                          rep.status = 400;
                          rep.set_content(R"({"code":"P0001","message":"not_found"})",
                                          "application/json");
                      } else if (id == "panne") {
                          rep.status = 503;
                      }
                  });
    registre.fichiers[(p / "a.wav").string()] = fiche("inconnu");
    registre.fichiers[(p / "b.wav").string()] = fiche("panne");
    // Without an id there is nothing to ask the service, so no call is made and the record is
    // simply dropped.
    registre.fichiers[(p / "c.wav").string()] = fiche("");
    auto t = lot();
    t.disparus = {{p / "a.wav", "inconnu", "e", 1},
                  {p / "b.wav", "panne", "e", 1},
                  {p / "c.wav", "", "e", 1}};
    EXPECT_EQ(jeter_tout(std::move(t)), IssueJets::faits);
    // The failed one is tried once more by the replay of the pending file, and stays there.
    EXPECT_EQ(appels(), (std::vector<Appel>{{"trash_file", {{"p_id", "inconnu"}}},
                                            {"trash_file", {{"p_id", "panne"}}},
                                            {"trash_file", {{"p_id", "panne"}}}}));
    EXPECT_EQ(a_jeter(), fmt::format(R"({{"chemin":"{}","fichier":"panne"}})"
                                     "\n",
                                     (p / "b.wav").string()));
    EXPECT_FALSE(enregistre(p / "a.wav"));
    // The failed one keeps its record as long as its trash has not been accepted; the other two
    // have nothing left to wait for.
    EXPECT_TRUE(enregistre(p / "b.wav"));
    EXPECT_FALSE(enregistre(p / "c.wav"));
    EXPECT_NE(essai.journal().find("« " + (p / "a.wav").string() +
                                   " » supprimé sur le Mac, à la corbeille du site"),
              std::string::npos);
    EXPECT_NE(
        essai.journal().find(
            "« " + (p / "b.wav").string() +
            " » supprimé sur le Mac ; la corbeille du site sera rejouée (trash_file refusé (503"),
        std::string::npos);
    EXPECT_NE(essai.journal().find("« " + (p / "c.wav").string() +
                                   " » supprimé sur le Mac, inconnu du site, oublié"),
              std::string::npos);
}

TEST_F(Rejeu, LeFichierEnAttenteRejoue) {
    const auto rendu = arbre.ecrire("Activite/en cours/P/revenu.wav", "x");
    // Four lines, four cases: text that is not JSON, a path that exists again and ends with a
    // Windows line end, a path that is gone, and a line without an id. Only the third leads to a
    // call.
    essai.dossier.ecrire("a-jeter.jsonl",
                         "pas du json\n" +
                             fmt::format(R"({{"chemin":"{}","fichier":"f-revenu"}})"
                                         "\r\n",
                                         rendu.string()) +
                             R"({"chemin":"/nulle/part/x.wav","fichier":"f-parti"})"
                             "\n"
                             R"({"chemin":"/nulle/part/y.wav"})"
                             "\n");
    soutien::executer(rejouer_a_jeter(essai.appli, contexte()));
    EXPECT_EQ(appels(), (std::vector<Appel>{{"trash_file", {{"p_id", "f-parti"}}}}));
    // All four lines leave the file, including the unreadable one and the one without an id, which
    // would otherwise be read again at every batch. The file itself stays, empty.
    EXPECT_EQ(a_jeter(), "");
    EXPECT_TRUE(fs::exists(essai.donnees() / "a-jeter.jsonl"));

    // With no pending file there is nothing to replay, and none is created.
    fs::remove(essai.donnees() / "a-jeter.jsonl");
    soutien::executer(rejouer_a_jeter(essai.appli, contexte()));
    EXPECT_FALSE(fs::exists(essai.donnees() / "a-jeter.jsonl"));
}

// A pending deletion whose path had an event a moment ago (a save under way, a file about to
// come back) waits: no call, the line stays; once the path has been quiet for the quiet time,
// it goes.
TEST_F(Rejeu, UnJetEnAttenteDontLeCheminVientDeChangerAttend) {
    socle::horloge::Manuelle manuelle;
    const auto parti = p / "S" / "parti.wav";
    // Registered so the end of the test can show that the record goes when the pending deletion is
    // accepted, and not before.
    registre.fichiers[parti.string()] = fiche("f-parti");
    (void)lot();
    const auto ligne = fmt::format(R"({{"chemin":"{}","fichier":"f-parti"}})"
                                   "\n",
                                   parti.string());
    essai.dossier.ecrire("a-jeter.jsonl", ligne);
    // The path itself, or its folder.
    for (const auto& evenement : {parti, p / "S"}) {
        noter_evenement(essai.appli, evenement);
        soutien::executer(rejouer_a_jeter(essai.appli, contexte()));
        EXPECT_TRUE(appels().empty()) << evenement;
        EXPECT_EQ(a_jeter(), ligne) << evenement;
        EXPECT_TRUE(enregistre(parti));
        // Moves the clock by exactly the quiet time. That ends the wait for this event, so the
        // next round depends on its own event alone, and the last replay shows that the limit
        // itself counts as quiet.
        manuelle.avancer(CALME_CHEMIN);
    }
    soutien::executer(rejouer_a_jeter(essai.appli, contexte()));
    EXPECT_EQ(appels(), (std::vector<Appel>{{"trash_file", {{"p_id", "f-parti"}}}}));
    EXPECT_EQ(a_jeter(), "");
    EXPECT_FALSE(enregistre(parti));
}

// Lines keep a name's bytes: a file still here under a name that is not UTF-8 is not trashed
// for another one gone whose lossy text is the same.
TEST_F(Rejeu, LeFichierEnAttenteGardeLesOctetsDesNoms) {
    // A lone E9 or E8 byte is not valid UTF-8, and a lossy conversion would turn both names into
    // the same text. caf\xE9.wav is on the disk and caf\xE8.wav is not, so mixing them up would
    // change which one is trashed.
    const auto la = arbre.ecrire(fs::path(std::string("Activite/en cours/P/caf\xE9.wav")), "x");
    const auto parti = la.parent_path() / fs::path(std::string("caf\xE8.wav"));
    // The JSON library throws when it writes text that is not valid UTF-8, so the raw name must
    // first go through a form that is valid and still tells the two bytes apart.
    const json garde = {{"chemin", chemins::texte_fidele(la.native())}, {"fichier", "f-la"}};
    const json jete = {{"chemin", chemins::texte_fidele(parti.native())}, {"fichier", "f-parti"}};
    essai.dossier.ecrire("a-jeter.jsonl", garde.dump() + "\n" + jete.dump() + "\n");
    soutien::executer(rejouer_a_jeter(essai.appli, contexte()));
    EXPECT_EQ(appels(), (std::vector<Appel>{{"trash_file", {{"p_id", "f-parti"}}}}));
    EXPECT_TRUE(fs::exists(la));
}

// Each batch appends its failed deletion while the other replays the file: both lines stay.
TEST_F(Rejeu, DeuxLotsALaFoisNePerdentAucuneLigne) {
    serveur.route("POST", "/rest/v1/rpc/trash_file",
                  [this](const soutien::RequeteRecue&, httplib::Response& rep) {
                      // The delay keeps one batch waiting for its answer while the other works on
                      // the same file, and the refusal makes both of them write a line there.
                      serveur.patienter(50ms);
                      rep.status = 503;
                  });
    registre.fichiers[(p / "a.wav").string()] = fiche("fa");
    registre.fichiers[(p / "b.wav").string()] = fiche("fb");
    // Both batches start from the same snapshot, and each one deletes its own file.
    auto a = lot();
    auto b = a;
    a.disparus = {{p / "a.wav", "fa", "e", 1}};
    b.disparus = {{p / "b.wav", "fb", "e", 1}};
    using namespace boost::asio::experimental::awaitable_operators;
    // The two runs begin when they are awaited together, not when they are created, so they
    // overlap instead of following one another.
    auto deux = [&]() -> boost::asio::awaitable<void> {
        auto x = jeter_disparus(essai.appli, contexte(), a);
        auto y = jeter_disparus(essai.appli, contexte(), b);
        (void)co_await (std::move(x) && std::move(y));
    };
    soutien::executer(deux());
    const auto reste = a_jeter();
    // Exactly two lines: none lost when one batch writes the file back, and none doubled by the
    // replays that both batches run.
    EXPECT_EQ(lignes(reste), 2U) << reste;
    EXPECT_NE(reste.find("\"fa\""), std::string::npos);
    EXPECT_NE(reste.find("\"fb\""), std::string::npos);
}

TEST_F(Rejeu, UnLotSansRienNAppellePersonneMemeSansSession) {
    miroir::EtatMiroir etat;
    etat.org = "org-1";
    etat.racine = racine.string();
    // The batch is replayed only for a root that is still followed, so the state must say so here;
    // the end of the test turns it off.
    etat.actif = true;
    miroir::enregistrer_etat(essai.appli, etat);
    essai.dossier.ecrire("dossier.json", registre::encoder(registre));
    // A file with nothing in it gives the batch no work, so it must end before a session is asked
    // for: no request, and no line about this organisation in the journal.
    const auto vide = arbre.ecrire("Activite/en cours/P/vide.wav", "");
    soutien::executer(tache_lot(essai.appli, "org-1", racine, {vide}));
    EXPECT_TRUE(serveur.requetes().empty());
    EXPECT_EQ(essai.journal().find("suivi du Mac org-1"), std::string::npos);

    // Something to replay, and no session: the batch ends with the session's sentence.
    const auto neuf = arbre.ecrire("Activite/en cours/P/neuf.wav", "x");
    soutien::executer(tache_lot(essai.appli, "org-1", racine, {neuf}));
    EXPECT_NE(essai.journal().find("suivi du Mac org-1 : session expirée : reconnecte-toi dans la "
                                   "fenêtre VELK"),
              std::string::npos);

    // A root that is no longer followed: the batch is dropped.
    etat.actif = false;
    miroir::enregistrer_etat(essai.appli, etat);
    // The same file as before, which had work to do, so what stops it this time is the root's
    // state and not an empty batch.
    soutien::executer(tache_lot(essai.appli, "org-1", racine, {neuf}));
    EXPECT_NE(essai.journal().find("suivi du Mac org-1 : « " + racine.string() +
                                   " » n'est plus suivi, lot laissé"),
              std::string::npos);
}

} // namespace
} // namespace velk::suivi_mac
