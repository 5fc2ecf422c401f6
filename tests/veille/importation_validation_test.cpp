// Carrying an import plan out against a scripted server: refusals of the run and what survives
// them, the bodies sent, and the token each request carries.

#include "veille/importation_validation.hpp"

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "envois/envois_file.hpp"
#include "etat/json.hpp"
#include "service/config.hpp"
#include "service/outils_service.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"
#include "veille/importation.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using importation::BilanValidation;
using importation::FichierPlan;
using importation::LotImport;
using importation::PlanImport;
using importation::SortFichier;
using nlohmann::json;

// The site and the hosted database of project "abc" on one fake server, the project's key
// known, the user signed in.
struct Validation : ::testing::Test {
    // Declared before the activity, so the server is destroyed after it. The certificate names
    // abc.localhost, the host that hote() gives.
    soutien::ServeurEssai serveur{
        soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {})};
    std::unique_ptr<essais_service::AppliService> essai;
    soutien::DossierTemporaire sons;

    void SetUp() override {
        auto o = essais_service::options_site(hote());
        // The port is known only once the server exists, hence the base domain set here rather
        // than in the fixed options.
        o.reglages.domaine_base = fmt::format("localhost:{}", serveur.port());
        essai = std::make_unique<essais_service::AppliService>(std::move(o));
        essai->appli.etat<config::Cle>().paire = config::CleGardee{"abc", "cle"};
        connecter(3'000);
        // By default no version is known to the service, so a file with a project goes to the
        // queue unless a test scripts another reply.
        serveur.repondre("GET", "/rest/v1/file_versions", 200, "[]");
    }
    std::string hote() const { return fmt::format("https://abc.localhost:{}", serveur.port()); }
    // Signs in with a token that ends `restantes` seconds from now; gives that token.
    std::string connecter(std::int64_t restantes) {
        // The token depends on the remaining time: two calls with different durations, such as
        // 3'000 and 3'001, give two tokens that a test can tell apart.
        const auto jeton = essais_service::jeton_pour(restantes);
        essai->coquille.ajouter_cookie(essais_service::cookie(
            "sb-abc-auth-token", essais_service::valeur_session(jeton), "abc.localhost"));
        return jeton;
    }

    // A lot of files written under `dossier` (relative path, content).
    LotImport lot(std::string id, std::string titre,
                  std::vector<std::pair<std::string, std::string>> fichiers) {
        // Writes real files, because validation fingerprints their content. "Prises/a.wav" gives
        // the name "a.wav" and the folder "Prises"; a plain "a.wav" gives no folder. The lot is
        // kept but has no project: a test must set projet and projet_titre, or a_creer, for its
        // files to go anywhere.
        LotImport l;
        l.id = std::move(id);
        l.titre = titre;
        l.dossier = (sons / titre).string();
        l.retenu = true;
        for (const auto& [relatif, contenu] : fichiers) {
            const auto chemin = sons.ecrire(fs::path(titre) / relatif, contenu);
            const auto parent = fs::path(relatif).parent_path().string();
            l.fichiers.push_back({chemin.string(), chemin.filename().string(),
                                  parent.empty() ? std::nullopt : std::optional(parent),
                                  contenu.size(), 0, SortFichier::neuf});
        }
        return l;
    }
    // Puts the plan straight into the activity's state, replacing the previous one, so no folder
    // scan is needed.
    void poser_plan(std::vector<LotImport> lots) {
        PlanImport plan;
        plan.racine = sons.chemin().string();
        plan.lots = std::move(lots);
        essai->appli.etat<importation::Importation>().plan = std::move(plan);
    }
    // "envois" is a window allowed to validate; the refusal of another one is tested by passing
    // its name.
    Resultat<BilanValidation> valider(std::string fenetre = "envois") {
        return soutien::executer(importation::valider_plan(essai->appli, std::move(fenetre)));
    }
    // Counts under the queue's own lock, released on return.
    std::size_t en_file() {
        auto& f = essai->appli.etat<envois::File>();
        std::lock_guard verrou(f.verrou);
        return f.taches.size();
    }
    // Keeps the order of arrival. The path is compared without its query string, which is held
    // apart in requete.
    std::vector<soutien::RequeteRecue> requetes(std::string_view chemin) {
        std::vector<soutien::RequeteRecue> r;
        for (auto& q : serveur.requetes()) {
            if (q.chemin == chemin) {
                r.push_back(std::move(q));
            }
        }
        return r;
    }
};

TEST_F(Validation, LesRefusAvantToutEnvoiEtLePlanSansProjetDonneTroisZeros) {
    EXPECT_EQ(valider().error(), "Aucun plan à valider.");
    auto ecarte = lot("l1", "Nuit", {{"a.wav", "a"}});
    ecarte.retenu = false;
    poser_plan({ecarte});
    EXPECT_EQ(valider().error(), "Aucun dossier retenu.");
    // The plan still has no kept lot, yet the answer is about the window: that check comes before
    // the look at the plan.
    EXPECT_EQ(valider("principale").error(), "Cette action n'est pas offerte à la page du site.");

    // Kept, but with no project to go to: left out without a word.
    auto sans_projet = lot("l2", "Jour", {{"b.wav", "b"}});
    // This lot has a project but no project title, and the other has neither. Both are skipped,
    // and the run still succeeds with three zeros.
    auto sans_titre = lot("l3", "Soir", {{"c.wav", "c"}});
    sans_titre.projet = "p3";
    poser_plan({sans_projet, sans_titre});
    const auto bilan = valider();
    ASSERT_TRUE(bilan) << bilan.error();
    EXPECT_EQ(*bilan, BilanValidation{});
    EXPECT_EQ(importation::json_bilan(*bilan), R"({"mis":0,"deja":0,"crees":0})");
    EXPECT_NE(
        essai->journal().find("plan validé : 0 mis en file, 0 déjà chez VELK, 0 projet(s) créé(s)"),
        std::string::npos);

    // Signed out on the site: its sign-in cookie is cleared.
    essai->coquille.ajouter_cookie(
        essais_service::cookie("sb-abc-auth-token", "", "abc.localhost"));
    // The same plan gave a result a moment ago, so the missing session alone causes this refusal.
    EXPECT_EQ(valider().error(), "Connecte-toi dans la fenêtre VELK.");
    // Holds for the whole test, the successful run included: with nothing to place, the server
    // isn't contacted.
    EXPECT_TRUE(serveur.requetes().empty());
    EXPECT_EQ(en_file(), 0U);
}

TEST_F(Validation, LesEchecsDeLaCreationDuProjetNeMettentRienEnFile) {
    struct Cas {
        std::string nom;
        std::function<void()> script;
        std::string attendu;
    };
    // A refusal that carries an "error" text passes it on as is, and one without it gets a general
    // sentence. Success needs more than a good status: a 200 that isn't JSON fails, and so does a
    // 201 whose id is the number 7 instead of a string.
    const std::vector<Cas> cas = {
        {"pas de réponse", [&] { serveur.couper("POST", "/api/projet"); },
         "Le site n'a pas répondu."},
        {"pas du JSON", [&] { serveur.repondre("POST", "/api/projet", 200, "<html>"); },
         "VELK n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie."},
        {"refus motivé",
         [&] { serveur.repondre("POST", "/api/projet", 422, R"({"error":"Titre refusé."})"); },
         "Titre refusé."},
        {"refus muet", [&] { serveur.repondre("POST", "/api/projet", 500, "{}"); },
         "Le site a refusé la création du projet."},
        {"sans identifiant",
         [&] { serveur.repondre("POST", "/api/projet", 201, R"({"id":7,"titre":"Nuit"})"); },
         "Le site n'a pas rendu d'identifiant de projet."},
    };
    for (const auto& c : cas) {
        auto a_creer = lot("l1", "Nuit", {{"a.wav", "a"}});
        a_creer.a_creer = true;
        // The first lot needs no creation and could be queued at once. It is there to show that a
        // failure on the second holds it back too.
        poser_plan({lot("l0", "Jour", {{"j.wav", "j"}}), a_creer});
        // Both fields are needed: without the title the lot would be skipped in silence, and an
        // empty queue would prove nothing about it.
        auto& premier = essai->appli.etat<importation::Importation>().plan->lots[0];
        premier.projet = "p0";
        premier.projet_titre = "Jour";
        // Taken once the first lot is complete, so the later comparison sees only what the failed
        // run may have changed.
        const auto avant = importation::plan_courant(essai->appli);
        c.script();
        const auto bilan = valider();
        ASSERT_FALSE(bilan) << c.nom;
        EXPECT_EQ(bilan.error(), c.attendu) << c.nom;
        EXPECT_EQ(en_file(), 0U) << c.nom;
        EXPECT_EQ(importation::plan_courant(essai->appli), avant) << c.nom;
    }
    // The activity serves every case, so its journal covers them all: the network failure was
    // logged, and no run reached the closing line.
    EXPECT_NE(essai->journal().find("réseau : "), std::string::npos);
    EXPECT_EQ(essai->journal().find("plan validé"), std::string::npos);
}

TEST_F(Validation, UnSecondDossierRefuseGardeLeProjetCreeDansLePlan) {
    serveur.repondre("POST", "/api/projet", 201, R"({"id":"p-nuit","titre":"Nuit"})");
    // Atomic because the server runs its handlers on its own threads, not on the test's.
    std::atomic<int> appels{0};
    // The first folder is accepted and the second refused, which stops the run midway, after a
    // project and a folder have been made.
    serveur.route("POST", "/rest/v1/rpc/creer_dossier_fichiers",
                  [&](const soutien::RequeteRecue&, httplib::Response& r) {
                      if (appels++ == 0) {
                          r.set_content(R"([{"id":"d-prises"}])", "application/json");
                      } else {
                          r.status = 409;
                          r.set_content(R"({"message":"non"})", "application/json");
                      }
                  });
    auto nuit = lot("l1", "Nuit", {{"Prises/a.wav", "a"}});
    nuit.a_creer = true;
    nuit.artiste = "   ";
    auto jour = lot("l2", "Jour", {{"Voix/b.wav", "b"}});
    jour.projet = "p-jour";
    jour.projet_titre = "Jour";
    poser_plan({nuit, jour});

    const auto bilan = valider();
    ASSERT_FALSE(bilan);
    EXPECT_EQ(bilan.error(), "Le dossier « Voix » n'a pas pu être créé.");
    // The first lot had its project and its folder, yet its file isn't queued: queueing waits
    // until every lot is ready.
    EXPECT_EQ(en_file(), 0U);
    // The project made on the way stays recorded, and the pages were told.
    const auto plan = importation::plan_courant(essai->appli);
    // The project exists on the site by now. Recording its id and clearing a_creer is what keeps a
    // second validation from creating it twice.
    EXPECT_EQ(plan->lots[0].projet, "p-nuit");
    EXPECT_EQ(plan->lots[0].projet_titre, "Nuit");
    EXPECT_FALSE(plan->lots[0].a_creer);
    // The last event must carry the plan as it stands after the change, not as it was when the run
    // began.
    EXPECT_EQ(essai->evenements("plan-import").back().charge, importation::json_plan(*plan));
    // An artist made only of blanks is not sent; folders go under the project they belong to.
    const auto creation = requetes("/api/projet");
    ASSERT_EQ(creation.size(), 1U);
    EXPECT_EQ(creation[0].corps, R"({"titre":"Nuit"})");
    const auto dossiers = requetes("/rest/v1/rpc/creer_dossier_fichiers");
    ASSERT_EQ(dossiers.size(), 2U);
    // A null parent puts the folder at the top level of its project.
    EXPECT_EQ(json::parse(dossiers[0].corps),
              json({{"p_projet", "p-nuit"}, {"p_nom", "Prises"}, {"p_parent", nullptr}}));
    EXPECT_EQ(json::parse(dossiers[1].corps),
              json({{"p_projet", "p-jour"}, {"p_nom", "Voix"}, {"p_parent", nullptr}}));

    // Validated again once the service accepts: the recorded project is used, none is created.
    serveur.repondre("POST", "/rest/v1/rpc/creer_dossier_fichiers", 200, R"({"id":"d2"})");
    const auto second = valider();
    ASSERT_TRUE(second) << second.error();
    // Two files queued, none already there, no project created: the project from the failed run
    // counts only as an existing one.
    EXPECT_EQ(*second, (BilanValidation{2, 0, 0}));
    EXPECT_EQ(requetes("/api/projet").size(), 1U);
}

TEST_F(Validation, ChaqueRequeteDemandeLaSessionEtPorteLeJetonDuMoment) {
    // The same duration as in SetUp; the call is repeated to get hold of the token that the first
    // request must carry.
    const auto premier = connecter(3'000);
    std::string second;
    // The cookie changes while the creation request is still being answered, so a token read once
    // at the start of the run would be outdated for the requests that follow.
    serveur.route("POST", "/api/projet", [&](const soutien::RequeteRecue&, httplib::Response& r) {
        // The page renewed the token meanwhile.
        second = connecter(3'001);
        r.status = 201;
        r.set_content(R"({"id":"p-nuit","existant":true})", "application/json");
    });
    auto nuit = lot("l1", "Nuit", {{"Prises/a.wav", "a"}});
    nuit.a_creer = true;
    nuit.artiste = " Ana ";
    poser_plan({nuit});
    serveur.repondre("POST", "/rest/v1/rpc/creer_dossier_fichiers", 200, R"({"id":"d1"})");

    const auto bilan = valider();
    ASSERT_TRUE(bilan) << bilan.error();
    // Found again: recorded under the lot's own title, not counted as created.
    EXPECT_EQ(*bilan, (BilanValidation{1, 0, 0}));
    EXPECT_NE(essai->journal().find("projet « Nuit » retrouvé"), std::string::npos);
    ASSERT_NE(premier, second);
    const auto toutes = serveur.requetes();
    // One creation, one lookup of known versions, one folder. The lookup comes before the folder.
    ASSERT_EQ(toutes.size(), 3U);
    EXPECT_EQ(toutes[0].chemin, "/api/projet");
    // The artist goes out with its blanks as typed; only a name with nothing else in it is left
    // out.
    EXPECT_EQ(toutes[0].corps, R"({"artisteNom":" Ana ","titre":"Nuit"})");
    EXPECT_EQ(toutes[0].entete("Authorization"), "Bearer " + premier);
    EXPECT_EQ(toutes[1].chemin, "/rest/v1/file_versions");
    // Decoded, the selection reads id,contenu_sha256,files!inner(deleted_at,project_id). The inner
    // join makes the conditions on the file discard the version rows too, so deleted files and
    // other projects give no candidate. The fingerprint is taken from the queued task, which ties
    // the lookup to the file really sent.
    EXPECT_EQ(toutes[1].requete,
              "select=id%2Ccontenu_sha256%2Cfiles%21inner%28deleted_at%2Cproject_id%29&empreinte="
              "eq." +
                  *essai->appli.etat<envois::File>().taches.at(0).empreinte +
                  "&files.deleted_at=is.null&files.project_id=eq.p-nuit&limit=20");
    EXPECT_EQ(toutes[1].entete("apikey"), "cle");
    // Starts at 1 because the first request left before the renewal and rightly bears the old
    // token.
    for (std::size_t i = 1; i < toutes.size(); ++i) {
        EXPECT_EQ(toutes[i].entete("Authorization"), "Bearer " + second) << toutes[i].chemin;
    }
    const auto& tache = essai->appli.etat<envois::File>().taches.at(0);
    EXPECT_EQ(tache.projet, "p-nuit");
    // The reply held no title, so this one comes from the lot.
    EXPECT_EQ(tache.projet_titre, "Nuit");
    EXPECT_EQ(tache.dossier_id, "d1");
}

// The quick fingerprint only finds candidates in the lot's project: a file counts as already on
// the service when one of them holds its whole content, and a version that shares its size and
// both ends but not its middle sends it all the same.
TEST_F(Validation, DejaChezVelkSeulementPourLeMemeContenuDansLeProjetDuLot) {
    auto nuit = lot("l1", "Nuit", {{"a.wav", "prise-une"}, {"b.wav", "prise-deux"}});
    nuit.projet = "p-1";
    nuit.projet_titre = "Nuit";
    poser_plan({nuit});
    // Both files get these same two candidates. "a.wav" matches v2 although v1 comes first, so the
    // search must go past the first row; "b.wav" matches neither.
    serveur.repondre("GET", "/rest/v1/file_versions", 200,
                     json::array({{{"id", "v1"}, {"contenu_sha256", soutien::sha256("autre")}},
                                  {{"id", "v2"}, {"contenu_sha256", soutien::sha256("prise-une")}}})
                         .dump());

    const auto bilan = valider();
    ASSERT_TRUE(bilan) << bilan.error();
    // One file queued and one already there.
    EXPECT_EQ(*bilan, (BilanValidation{1, 1, 0}));
    ASSERT_EQ(en_file(), 1U);
    EXPECT_EQ(fs::path(essai->appli.etat<envois::File>().taches.at(0).chemin).filename(), "b.wav");
    for (const auto& q : requetes("/rest/v1/file_versions")) {
        // The closing "&" makes the match exact: a project such as "p-10" would not pass for
        // "p-1".
        EXPECT_NE(q.requete.find("&files.project_id=eq.p-1&"), std::string::npos) << q.requete;
    }
}

} // namespace
} // namespace velk
