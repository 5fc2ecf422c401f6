// Carrying an import plan out against the stand-in service, signed in: projects created or found
// again, service folders made once per path, content already on the service left out, and the
// rest queued, ready to be sent.

#include <gtest/gtest.h>

#include <chrono>

#include "envois/envois.hpp"
#include "etat/empreinte.hpp"
#include "programme_local.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/executer.hpp"
#include "veille/importation.hpp"
#include "veille/importation_validation.hpp"

namespace velk::essais {
namespace {

using importation::BilanValidation;
using importation::PlanImport;

// Reads a folder of sounds into an import plan, validates it and checks what results in the stored
// plan, the upload queue and the service's tables. A test writes files under sons and calls lire,
// which stores the plan in the appli; it may then adjust a lot or fill the queue by hand before
// calling valider, which works on that stored plan and takes none as argument. The remaining
// helpers read the outcome back. The service and its journal outlive a test, so rows are filtered
// by account or project and calls are counted as differences.
class ValidationPlan : public SuiteServiceLocal<ValidationPlan> {
protected:
    void SetUp() override {
        // An account of its own for each test: the service outlives them.
        const std::string nom = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Test names are unique within the suite, so the address made from one is too, and no test
        // signs in to another's account.
        courriel = en_minuscules(nom) + "@velk.test";
        compte = nouveau_compte(s(), courriel);
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
    }

    // Reads the folder into the current plan, as the panel's reading does, the account's
    // projects being the candidates.
    PlanImport lire(const fs::path& dossier) {
        // The control endpoint lists the projects of all accounts. Without the filter on org, a
        // project of the same title left by another test could become a candidate.
        std::vector<service::ProjetDuSite> projets;
        for (const auto& p : s().controle("GET", "lignes/projects")) {
            if (p["org_id"] == compte.org) {
                projets.push_back({p["id"], p["title"]});
            }
        }
        auto plan = importation::lire_dossier(essai->appli, dossier, projets);
        // The stored plan is the one valider uses and ajuster_lot changes; the returned copy stays
        // as the reading made it.
        essai->appli.etat<importation::Importation>().plan = plan;
        return plan;
    }
    Resultat<BilanValidation> valider() {
        return soutien::executer(importation::valider_plan(essai->appli, "envois"));
    }
    std::vector<envois::Tache> file() {
        auto& f = essai->appli.etat<envois::File>();
        // The lock covers just the copy, so tests look at a snapshot without holding up the queue.
        std::lock_guard verrou(f.verrou);
        return f.taches;
    }
    // The pointer points into the vector passed in, so the caller must keep that vector alive:
    // tache(file(), ...) would leave it dangling. Null means the path is not queued.
    const envois::Tache* tache(const std::vector<envois::Tache>& taches, const fs::path& chemin) {
        for (const auto& t : taches) {
            if (t.chemin == chemin.string()) {
                return &t;
            }
        }
        return nullptr;
    }
    std::vector<json> lignes(const std::string& table, const std::string& projet) {
        std::vector<json> sortie;
        for (const auto& l : s().controle("GET", "lignes/" + table)) {
            if (l["project_id"] == projet) {
                sortie.push_back(l);
            }
        }
        return sortie;
    }
    // Counts over the service's whole journal, earlier tests included, so a caller wanting its own
    // calls subtracts a count taken beforehand.
    std::size_t appels(std::string_view requete) {
        const auto j = s().journal();
        std::size_t n = 0;
        for (auto i = j.find(requete); i != std::string::npos; i = j.find(requete, i + 1)) {
            ++n;
        }
        return n;
    }

    std::string courriel;
    Compte compte;
    std::unique_ptr<soutien::AppliEssai> essai;
    soutien::DossierTemporaire sons;
};

TEST_F(ValidationPlan, UnProjetCreePuisRetrouveEtUneSecondeValidationNeRefaitRien) {
    // The two files have different parents, Ana and Bo, but both sit in a folder named Nuit. The
    // reading therefore gives two lots with one title.
    const auto a = sons.ecrire("Sons/Ana/Nuit/a.wav", "prise a");
    const auto b = sons.ecrire("Sons/Bo/Nuit/b.wav", "prise b");
    const auto plan = lire(sons / "Sons");
    ASSERT_EQ(plan.lots.size(), 2U);
    for (const auto& lot : plan.lots) {
        ASSERT_TRUE(lot.a_creer);
        // Changes the stored plan, not the local copy, and announces it: these two calls are the
        // first 2 of the 4 events counted below.
        importation::ajuster_lot(essai->appli, lot.id, true, std::nullopt, std::nullopt, false);
    }

    const auto bilan = valider();
    ASSERT_TRUE(bilan) << bilan.error() << "\n" << essai->journal();
    // Both lots are titled "Nuit": the second finds the project the first created.
    EXPECT_EQ(*bilan, (BilanValidation{2, 0, 1}));
    const auto journal = essai->journal();
    EXPECT_NE(journal.find("projet « Nuit » créé"), std::string::npos) << journal;
    EXPECT_NE(journal.find("projet « Nuit » retrouvé"), std::string::npos) << journal;
    // The same three figures as the result, in the same order: queued, already on the service,
    // projects created.
    EXPECT_NE(journal.find("plan validé : 2 mis en file, 0 déjà chez VELK, 1 projet(s) créé(s)"),
              std::string::npos);
    // The plan is read again because the local copy still marks both lots as to be created.
    const auto apres = importation::plan_courant(essai->appli);
    ASSERT_TRUE(apres);
    // The first lot's project serves as the reference: finding the same id on the second shows
    // that they share one project.
    const auto projet = apres->lots[0].projet;
    ASSERT_TRUE(projet);
    for (const auto& lot : apres->lots) {
        EXPECT_EQ(lot.projet, projet);
        EXPECT_EQ(lot.projet_titre, "Nuit");
        EXPECT_FALSE(lot.a_creer);
    }
    const auto taches = file();
    ASSERT_EQ(taches.size(), 2U);
    for (const auto& [chemin, contenu] : {std::pair(a, "prise a"), std::pair(b, "prise b")}) {
        const auto* t = tache(taches, chemin);
        ASSERT_TRUE(t) << chemin;
        EXPECT_EQ(t->etat, envois::EtatTache::attente);
        EXPECT_EQ(t->projet, *projet);
        EXPECT_EQ(t->projet_titre, "Nuit");
        EXPECT_EQ(t->nom, chemin.filename().string());
        // The fingerprint takes the file's size as well as its path: 7 bytes for "prise a".
        EXPECT_EQ(t->empreinte, empreinte::calculer(chemin, std::string(contenu).size()));
        // The files sit directly in the folder that became the project, so no service folder is
        // needed.
        EXPECT_EQ(t->dossier_id, std::nullopt);
    }
    // The queue went to disk and to the pages.
    EXPECT_NE(soutien::DossierTemporaire::lire(essai->donnees() / "envois.json").find(a.string()),
              std::string::npos);
    std::size_t annonces = 0;
    for (const auto& e : essai->coquille.evenements()) {
        annonces += e.nom == importation::EVENEMENT_PLAN ? 1 : 0;
    }
    EXPECT_EQ(annonces, 2U + 2U); // the two adjustments, then one per project recorded

    // The table also holds other accounts' projects, so the count is compared with itself and not
    // with a fixed number.
    const auto projets_avant = s().controle("GET", "lignes/projects").size();
    const auto second = valider();
    ASSERT_TRUE(second) << second.error();
    // Files already waiting in the queue count neither as queued nor as already on the service, so
    // the whole result is zero.
    EXPECT_EQ(*second, BilanValidation{});
    EXPECT_EQ(file().size(), 2U);
    EXPECT_EQ(s().controle("GET", "lignes/projects").size(), projets_avant);
}

TEST_F(ValidationPlan, LesDossiersDuServiceUneFoisParCheminEtLesMorceauxBlancsSautes) {
    // Created before the reading, the project is among the candidates and the lot attaches to it
    // by title; nothing has to be created or adjusted.
    const auto projet = nouveau_projet(s(), compte, "Album");
    const auto jour = sons.ecrire("Album/Prises/Jour 1/a.wav", "jour un");
    const auto prises = sons.ecrire("Album/Prises/b.wav", "prise b");
    // This folder's name is two spaces. Its segment is dropped, so c.wav must land in Prises, next
    // to b.wav.
    const auto blanc = sons.ecrire("Album/Prises/  /c.wav", "prise c");
    const auto haut = sons.ecrire("Album/d.wav", "en haut");
    const auto plan = lire(sons / "Album");
    ASSERT_EQ(plan.lots.size(), 1U);
    ASSERT_EQ(plan.lots[0].projet, projet);
    const auto rpc_avant = appels("POST /rest/v1/rpc/creer_dossier_fichiers");

    const auto bilan = valider();
    ASSERT_TRUE(bilan) << bilan.error() << "\n" << essai->journal();
    // All four files are queued, none was there before, and Album already existed.
    EXPECT_EQ(*bilan, (BilanValidation{4, 0, 0}));
    const auto dossiers = lignes("file_folders", projet);
    ASSERT_EQ(dossiers.size(), 2U);
    std::map<std::string, json> par_nom;
    for (const auto& d : dossiers) {
        par_nom[d["name"]] = d;
    }
    // Checked before indexing, because operator[] on a map would insert a null entry for a missing
    // name.
    ASSERT_TRUE(par_nom.contains("Prises") && par_nom.contains("Jour 1"));
    EXPECT_TRUE(par_nom["Prises"]["parent_id"].is_null());
    EXPECT_EQ(par_nom["Jour 1"]["parent_id"], par_nom["Prises"]["id"]);
    // Making folders file by file would take 4 calls: two for a.wav, one for b.wav and one for
    // c.wav. Reusing Prises brings that down to 2.
    EXPECT_EQ(appels("POST /rest/v1/rpc/creer_dossier_fichiers") - rpc_avant, 2U);

    const auto taches = file();
    EXPECT_EQ(tache(taches, jour)->dossier_id, par_nom["Jour 1"]["id"].get<std::string>());
    EXPECT_EQ(tache(taches, prises)->dossier_id, par_nom["Prises"]["id"].get<std::string>());
    EXPECT_EQ(tache(taches, blanc)->dossier_id, par_nom["Prises"]["id"].get<std::string>());
    // A file at the top of the lot stays at the project's root, without a folder.
    EXPECT_EQ(tache(taches, haut)->dossier_id, std::nullopt);
}

TEST_F(ValidationPlan, CeQuiEstDejaLaNePartPasSaufUneVersionALaCorbeilleOuUnFichierChange) {
    const auto projet = nouveau_projet(s(), compte, "Démo");
    const auto vivant = sons.ecrire("Démo/vivant.wav", "déjà sur le service");
    const auto jete = sons.ecrire("Démo/jeté.wav", "dans la corbeille du service");
    const auto change = sons.ecrire("Démo/changé.wav", "première prise");
    const auto rate = sons.ecrire("Démo/raté.wav", "envoi échoué");
    const auto attend = sons.ecrire("Démo/attend.wav", "déjà en file");
    // Same content as attend.wav under another name: this is the one duplicate the plan counts.
    const auto copie = sons.ecrire("Démo/copie.wav", "déjà en file");
    const auto envoye = sons.ecrire("Démo/envoyé.wav", "envoyé d'ici");
    sons.ecrire("Démo/Set.als", "set");
    // Two .als files are written but the plan counts one session, so the copy under Backup is left
    // out.
    sons.ecrire("Démo/Backup/Set [1].als", "ancien set");
    // Recorded before the reading, which needs this to count the file as already sent; the service
    // itself has no row for it.
    importation::noter_import(essai->appli, *empreinte::calculer(envoye, fs::file_size(envoye)),
                              "f-envoye", soutien::sha256("envoyé d'ici"));
    // The service holds a live version of one content and a trashed one of another.
    const auto fichiers = s().controle("POST", "lignes",
                                       {{"table", "files"},
                                        {"lignes",
                                         {{{"project_id", projet}, {"name", "vivant.wav"}},
                                          {{"project_id", projet},
                                           {"name", "jeté.wav"},
                                           {"deleted_at", "2024-03-01T00:00:00.000000+00:00"}}}}});
    // Both versions carry the fingerprint and hash of files on disk. What separates the two is the
    // deleted_at of the second file, so the trashed one must still be uploaded.
    s().controle("POST", "lignes",
                 {{"table", "file_versions"},
                  {"lignes",
                   {{{"file_id", fichiers[0]["id"]},
                     {"version_no", 1},
                     {"empreinte", *empreinte::calculer(vivant, fs::file_size(vivant))},
                     {"contenu_sha256", soutien::sha256("déjà sur le service")}},
                    {{"file_id", fichiers[1]["id"]},
                     {"version_no", 1},
                     {"empreinte", *empreinte::calculer(jete, fs::file_size(jete))},
                     {"contenu_sha256", soutien::sha256("dans la corbeille du service")}}}}});

    const auto plan = lire(sons / "Démo");
    ASSERT_EQ(plan.lots.size(), 1U);
    EXPECT_EQ(plan.deja_envoyes, 1U);
    EXPECT_EQ(plan.doublons, 1U);
    EXPECT_EQ(plan.sessions, 1U);
    // The queue already holds three of these paths: sent, failed, and waiting.
    {
        // The enclosing block releases the lock before validation; file() takes the same lock
        // later, and holding it here would block that call.
        auto& f = essai->appli.etat<envois::File>();
        std::lock_guard verrou(f.verrou);
        for (const auto& [chemin, etat] :
             {std::pair(change, envois::EtatTache::fait), std::pair(rate, envois::EtatTache::echec),
              std::pair(attend, envois::EtatTache::attente)}) {
            // The entries are built from the files as they are now, so the one for changé.wav
            // describes its first content. The rewrite must come after both this and the reading.
            auto t = *envois::tache_depuis_chemin(chemin);
            t.projet = projet;
            t.etat = etat;
            f.taches.push_back(std::move(t));
        }
    }
    // Changed since it was sent: its new content goes up.
    sons.ecrire("Démo/changé.wav", "seconde prise, plus longue");

    const auto bilan = valider();
    ASSERT_TRUE(bilan) << bilan.error() << "\n" << essai->journal();
    // Queued: the trashed one, the changed one, the failed one. Not: the live one (deja), the one
    // still waiting, its copy (doublon), the one sent from here (dejaenvoye), the session.
    EXPECT_EQ(*bilan, (BilanValidation{3, 1, 0}));
    const auto taches = file();
    // The 3 entries put in by hand plus 3 new ones. New tasks are appended, so they start at index
    // 3, and the failed file gets a second entry while the old one stays.
    ASSERT_EQ(taches.size(), 6U);
    std::vector<std::string> mis;
    for (std::size_t i = 3; i < taches.size(); ++i) {
        mis.push_back(fs::path(taches[i].chemin).filename().string());
        EXPECT_EQ(taches[i].etat, envois::EtatTache::attente);
    }
    // Sorted so that the check does not depend on the order in which files were queued.
    std::sort(mis.begin(), mis.end());
    EXPECT_EQ(mis, (std::vector<std::string>{"changé.wav", "jeté.wav", "raté.wav"}));
    // The search starts at index 3 because the older entry for the same path is still at index 0,
    // and tache() would return that one. The initial value just keeps the pointer valid if nothing
    // matches.
    const auto* nouveau = &taches[3];
    for (std::size_t i = 3; i < taches.size(); ++i) {
        if (taches[i].chemin == change.string()) {
            nouveau = &taches[i];
        }
    }
    // Fingerprinted as it is now, not as the reading saw it.
    EXPECT_EQ(nouveau->taille, fs::file_size(change));
    EXPECT_EQ(nouveau->empreinte, empreinte::calculer(change, fs::file_size(change)));
}

TEST_F(ValidationPlan, DeconnecteRienNePart) {
    sons.ecrire("Seul/a.wav", "a");
    lire(sons / "Seul");
    importation::ajuster_lot(essai->appli, importation::plan_courant(essai->appli)->lots[0].id,
                             true, std::nullopt, std::nullopt, false);
    // Signed out on the site: its cookies are cleared.
    for (auto cookie : essai->coquille.cookies()) {
        // The loop variable is a copy, so it can be emptied and moved back into the shell without
        // touching the list being walked.
        cookie.valeur.clear();
        essai->coquille.ajouter_cookie(std::move(cookie));
    }
    const auto bilan = valider();
    ASSERT_FALSE(bilan);
    EXPECT_EQ(bilan.error(), "Connecte-toi dans la fenêtre VELK.");
    // The plan does hold a lot, so the empty queue is due to the missing sign-in and not to a lack
    // of files.
    EXPECT_TRUE(file().empty());
}

} // namespace
} // namespace velk::essais
