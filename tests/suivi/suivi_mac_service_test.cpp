// The disk follower's batches replayed against the stand-in service on real folders: a file moved
// into another project, a file moved away and back, and a move the mirror's running pass uploaded
// before the batch was sorted. Each batch is sorted and replayed as the watch thread hands it
// over, so the service's rows are what the user's gestures leave there.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "envois/depot.hpp"
#include "etat/registre.hpp"
#include "miroir/creations_distantes.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/lignes.hpp"
#include "miroir/parcours.hpp"
#include "miroir/placement.hpp"
#include "miroir/rest.hpp"
#include "ouvrir/montee.hpp"
#include "service/outils_service.hpp"
#include "service_local/outils_service.hpp"
#include "service_local/programme_local.hpp"
#include "socle/runtime.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "suivi/suivi_mac.hpp"

namespace velk::essais {
namespace {

using soutien::DossierTemporaire;

// Far enough in the past that nobody is taken to be writing the file.
constexpr std::time_t AUTREFOIS = 1'700'000'000;

// One service file row of a project.
struct Ligne {
    std::string id;
    std::string chemin; // its folders and name, "/" between them
    bool jete = false;
    std::int64_t version = 0;
    std::string sha; // of its current version
};

class SuiviMacService : public SuiteServiceLocal<SuiviMacService> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle", "--demo"}); }

    void SetUp() override {
        demo = projet_demo(s());
        ASSERT_FALSE(demo.org.empty());
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Projects of its own for each test: the service outlives them.
        for (auto [dossier, projet] : {std::pair{&nuit, &projet_nuit}, {&jour, &projet_jour}}) {
            *projet = s().controle(
                "POST", "projets",
                {{"titre", test + " " + dossier->filename().string()}, {"org", demo.org}})["id"];
            fs::create_directories(*dossier);
        }
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter_demo(s(), *essai));
        (void)registre::lire(essai->appli);
        ASSERT_TRUE(registre::lier_dossier(essai->appli, nuit, projet_nuit));
        ASSERT_TRUE(registre::lier_dossier(essai->appli, jour, projet_jour));
        miroir::EtatMiroir etat;
        etat.org = demo.org;
        etat.racine = racine.string();
        etat.actif = true;
        miroir::enregistrer_etat(essai->appli, etat);
    }
    void TearDown() override { runtime.reset(); }

    fs::path ecrire(const fs::path& chemin, const std::string& contenu,
                    std::time_t quand = AUTREFOIS) {
        fs::create_directories(chemin.parent_path());
        std::ofstream(chemin, std::ios::binary | std::ios::trunc) << contenu;
        const timespec temps[2] = {{quand, 0}, {quand, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
        return chemin;
    }
    void deplacer(const fs::path& de, const fs::path& vers) {
        fs::create_directories(vers.parent_path());
        fs::rename(de, vers);
    }

    template <class T> T conduire(boost::asio::awaitable<T> tache) {
        if (!runtime) {
            runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        }
        auto fin = essais_service::demarrer(*runtime, std::move(tache));
        EXPECT_TRUE(soutien::attendre_que([&] { return essais_service::pret(fin); }))
            << essai->journal();
        return fin.get();
    }
    // The program's own upload of a project's files, as a batch's changed files go up.
    void monter(const fs::path& dossier, const std::string& projet, std::vector<fs::path> f) {
        const auto n = f.size();
        EXPECT_EQ(conduire(ouvrir::monter_fichier(std::move(f), essai->appli, projet, dossier)), n)
            << essai->journal();
        registre::appliquer_en_attente(essai->appli);
    }
    // A batch of these paths as the watch thread hands it over.
    void rejouer(std::vector<fs::path> chemins) {
        conduire(suivi_mac::tache_lot(essai->appli, demo.org, racine, std::move(chemins)));
        EXPECT_EQ(essai->journal().find("suivi du Mac " + demo.org + " :"), std::string::npos)
            << essai->journal();
    }
    // What a running mirror pass does with a file of the project "Nuit" it finds new: puts it on
    // the service as a new file and records it.
    void monter_par_le_miroir(const fs::path& chemin) {
        auto contexte = conduire(miroir::contexte_rest(essai->appli));
        ASSERT_TRUE(contexte) << contexte.error();
        miroir::Emplacement place{projet_nuit, std::nullopt, std::nullopt};
        miroir::FichierMiroir fichier;
        fichier.chemin = chemin;
        fichier.dossier = "En cours";
        fichier.projet = "Nuit";
        for (auto d = chemin.parent_path(); d != nuit; d = d.parent_path()) {
            fichier.sous_dossiers.insert(fichier.sous_dossiers.begin(), d.filename().string());
        }
        std::optional<std::string> parent;
        for (const auto& nom : fichier.sous_dossiers) {
            auto dossier =
                conduire(miroir::creer_dossier_distant(*contexte, projet_nuit, nom, parent));
            ASSERT_TRUE(dossier) << dossier.error();
            parent = *dossier;
        }
        place.dossier = parent;
        fichier.nom = chemin.filename().string();
        fichier.nature = depot::nature_fichier(chemin.lexically_relative(nuit));
        struct stat etat_disque {};
        ASSERT_EQ(::stat(chemin.c_str(), &etat_disque), 0);
        fichier.taille = static_cast<std::uint64_t>(etat_disque.st_size);
        fichier.modifie = static_cast<std::uint64_t>(etat_disque.st_mtim.tv_sec);
        auto etat = std::make_shared<miroir::EtatMiroirPartage>();
        etat->etat = *miroir::etat_de_l_activite(essai->appli, demo.org);
        conduire(miroir::envoyer_fichier(essai->appli, fichier, place, etat,
                                         std::make_shared<miroir::ErreursPartagees>()));
        ASSERT_TRUE(miroir::fait_du_chemin(essai->appli, chemin)) << essai->journal();
    }

    std::vector<Ligne> lignes(const std::string& projet) const {
        std::map<std::string, std::pair<std::string, std::string>> dossiers; // id: parent, name
        for (const auto& d : s().controle("GET", "lignes/file_folders")) {
            dossiers[d["id"]] = {
                d["parent_id"].is_string() ? d["parent_id"].get<std::string>() : "", d["name"]};
        }
        std::map<std::pair<std::string, std::int64_t>, std::string> versions;
        for (const auto& v : s().controle("GET", "lignes/file_versions")) {
            versions[{v["file_id"], v["version_no"].get<std::int64_t>()}] =
                v["contenu_sha256"].is_string() ? v["contenu_sha256"].get<std::string>() : "";
        }
        std::vector<Ligne> l;
        for (const auto& f : s().controle("GET", "lignes/files")) {
            if (f["project_id"] != projet) {
                continue;
            }
            Ligne ligne;
            ligne.id = f["id"];
            ligne.chemin = f["name"];
            for (auto d = f["folder_id"].is_string() ? f["folder_id"].get<std::string>() : "";
                 !d.empty(); d = dossiers[d].first) {
                ligne.chemin = dossiers[d].second + "/" + ligne.chemin;
            }
            ligne.jete = !f["deleted_at"].is_null();
            ligne.version = f["current_version"].is_number() ? f["current_version"].get<int>() : 0;
            ligne.sha = versions[{ligne.id, ligne.version}];
            l.push_back(std::move(ligne));
        }
        return l;
    }
    std::vector<Ligne> vivantes(const std::string& projet) const {
        auto l = lignes(projet);
        std::erase_if(l, [](const Ligne& e) { return e.jete; });
        return l;
    }
    std::vector<Ligne> jetees(const std::string& projet) const {
        auto l = lignes(projet);
        std::erase_if(l, [](const Ligne& e) { return !e.jete; });
        return l;
    }
    std::optional<registre::Fiche> fiche(const fs::path& chemin) const {
        const auto r = registre::lire(essai->appli);
        const auto it = r->fichiers.find(chemin.string());
        return it == r->fichiers.end() ? std::nullopt : std::optional(it->second);
    }

    // "Basse.wav" of "Nuit" on the service with two versions; gives its service file.
    std::string basse_en_deux_versions() {
        ecrire(basse, "RIFF basse v1 " + std::string(400, 'b'));
        monter(nuit, projet_nuit, {basse});
        ecrire(basse, contenu_basse, AUTREFOIS + 60);
        monter(nuit, projet_nuit, {basse});
        const auto l = vivantes(projet_nuit);
        EXPECT_EQ(l.size(), 1U);
        if (l.size() != 1) {
            return {};
        }
        EXPECT_EQ(l[0].version, 2);
        return l[0].id;
    }

    void aller_et_retour(bool miroir) {
        const auto id = basse_en_deux_versions();
        ASSERT_FALSE(id.empty());
        const auto loin = nuit / "Samples" / "Basse.wav";
        for (int fois = 0; fois < 2; ++fois) {
            deplacer(basse, loin);
            if (miroir) {
                ASSERT_NO_FATAL_FAILURE(monter_par_le_miroir(loin));
            }
            rejouer({basse, nuit / "Samples"});
            deplacer(loin, basse);
            if (miroir) {
                ASSERT_NO_FATAL_FAILURE(monter_par_le_miroir(basse));
            }
            rejouer({loin, basse});
        }
        const auto l = vivantes(projet_nuit);
        ASSERT_EQ(l.size(), 1U) << essai->journal();
        EXPECT_EQ(l[0].id, id);
        EXPECT_EQ(l[0].chemin, "Basse.wav");
        EXPECT_EQ(l[0].version, 2);
        EXPECT_EQ(l[0].sha, soutien::sha256(contenu_basse));
        const auto corbeille = jetees(projet_nuit);
        EXPECT_EQ(corbeille.size(), miroir ? 4U : 0U) << essai->journal();
        for (const auto& j : corbeille) {
            EXPECT_NE(j.id, id);
        }
        ASSERT_TRUE(fiche(basse));
        EXPECT_EQ(fiche(basse)->fichier, id);
        EXPECT_FALSE(fiche(loin));
        ASSERT_TRUE(miroir::fait_du_chemin(essai->appli, basse));
        EXPECT_EQ(miroir::fait_du_chemin(essai->appli, basse)->fichier, id);
        EXPECT_FALSE(miroir::fait_du_chemin(essai->appli, loin));
    }

    DossierTemporaire arbre;
    fs::path racine = arbre / "Musique";
    fs::path nuit = racine / "En cours" / "Nuit";
    fs::path jour = racine / "En cours" / "Jour";
    fs::path basse = nuit / "Basse.wav";
    const std::string contenu_basse = "RIFF basse v2 " + std::string(450, 'b');
    ProjetDemo demo;
    std::string projet_nuit;
    std::string projet_jour;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

TEST_F(SuiviMacService, UnFichierDeplaceDansUnAutreProjetYMonteEtLAncienVaALaCorbeille) {
    const auto id = basse_en_deux_versions();
    ASSERT_FALSE(id.empty());
    const auto ailleurs = jour / "Sons" / "Basse ronde.wav";
    deplacer(basse, ailleurs);
    rejouer({basse, jour / "Sons"});

    const auto la = vivantes(projet_jour);
    ASSERT_EQ(la.size(), 1U) << essai->journal();
    EXPECT_EQ(la[0].chemin, "Sons/Basse ronde.wav");
    EXPECT_EQ(la[0].sha, soutien::sha256(contenu_basse));
    EXPECT_TRUE(vivantes(projet_nuit).empty());
    const auto corbeille = jetees(projet_nuit);
    ASSERT_EQ(corbeille.size(), 1U);
    EXPECT_EQ(corbeille[0].id, id);
    EXPECT_EQ(corbeille[0].chemin, "Basse.wav"); // never renamed in the old project
    EXPECT_FALSE(fiche(basse));
    ASSERT_TRUE(fiche(ailleurs));
    EXPECT_EQ(fiche(ailleurs)->projet, projet_jour);
    EXPECT_EQ(fiche(ailleurs)->fichier, la[0].id);
}

// Away into a sub-folder and back, twice, each gesture its own batch (with the mirror's pass
// uploading each new place before the batch is sorted, when asked). The service keeps one row at
// the old path, the file's own with its versions; only the mirror's copies go to the trash.
TEST_F(SuiviMacService, UnFichierEloignePuisRameneDeuxFoisResteUneLigneASaPlace) {
    ASSERT_NO_FATAL_FAILURE(aller_et_retour(false));
}
TEST_F(SuiviMacService, LeMemeQuandLeMiroirMonteChaqueNouvellePlaceAvantLeLot) {
    ASSERT_NO_FATAL_FAILURE(aller_et_retour(true));
}

// The mirror's running pass found the moved file first and put it up as a new file: the batch
// still moves the old one, which keeps its versions, and the next save is its next version.
TEST_F(SuiviMacService, UnDeplacementDejaMonteParLeMiroirGardeLHistorique) {
    const auto id = basse_en_deux_versions();
    ASSERT_FALSE(id.empty());
    const auto ici = nuit / "Pistes" / "Basse finale.wav";
    deplacer(basse, ici);
    ASSERT_NO_FATAL_FAILURE(monter_par_le_miroir(ici));
    ASSERT_EQ(vivantes(projet_nuit).size(), 2U);
    rejouer({basse, nuit / "Pistes"});

    auto l = vivantes(projet_nuit);
    ASSERT_EQ(l.size(), 1U) << essai->journal();
    EXPECT_EQ(l[0].id, id);
    EXPECT_EQ(l[0].chemin, "Pistes/Basse finale.wav");
    EXPECT_EQ(l[0].version, 2);
    ASSERT_EQ(jetees(projet_nuit).size(), 1U);
    EXPECT_NE(jetees(projet_nuit)[0].id, id);
    EXPECT_EQ(fiche(ici)->fichier, id);

    const std::string v3 = "RIFF basse v3 " + std::string(500, 'b');
    ecrire(ici, v3, AUTREFOIS + 120);
    rejouer({ici});
    l = vivantes(projet_nuit);
    ASSERT_EQ(l.size(), 1U) << essai->journal();
    EXPECT_EQ(l[0].id, id);
    EXPECT_EQ(l[0].version, 3);
    EXPECT_EQ(l[0].sha, soutien::sha256(v3));
}

} // namespace
} // namespace velk::essais
