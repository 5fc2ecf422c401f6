// The program's upload queue and worker against the stand-in service, signed in as the demo
// account: a small file in one request and a large one in signed chunks land in the storage
// with their exact bytes and are attached to the project, even when the service restarts in the
// middle of the chunks.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "envois/envois.hpp"
#include "envois/envois_travailleur.hpp"
#include "outils_service.hpp"
#include "programme_local.hpp"
#include "service/reseau.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"

namespace velk::essais {
namespace {

using namespace std::chrono_literals;
using envois::EtatTache;

std::string sha256_fichier(const fs::path& chemin) {
    return soutien::sha256(soutien::DossierTemporaire::lire(chemin));
}

// A sparse file with a few marks at known offsets, so that a chunk stored in the wrong place
// changes the digest.
fs::path fichier_creux(const fs::path& chemin, std::uint64_t taille) {
    { std::ofstream(chemin, std::ios::binary); }
    fs::resize_file(chemin, taille);
    std::fstream f(chemin, std::ios::binary | std::ios::in | std::ios::out);
    for (const std::uint64_t pos :
         {std::uint64_t{0}, std::uint64_t{8'388'607}, std::uint64_t{31'000'001}, taille - 16}) {
        f.seekp(static_cast<std::streamoff>(pos));
        f << "marque " << pos;
    }
    return chemin;
}

constexpr std::uint64_t GROS = 60'000'000; // 8 chunks of the service's 8 MiB

class EnvoisServiceLocal : public ::testing::Test {
protected:
    void SetUp() override {
        service = std::make_unique<ServiceLocal>(dossier.chemin() / "donnees",
                                                 std::vector<std::string>{"--controle", "--demo"});
        for (const auto& p : service->controle("GET", "lignes/projects"))
            if (p["title"] == "Maquette été")
                projet = p["id"];
        ASSERT_FALSE(projet.empty());
        essai = appli_sur(*service);
        ASSERT_NO_FATAL_FAILURE(connecter_demo(*service, *essai));
    }
    void TearDown() override {
        runtime.reset();
        envois::SUSPENDUS = false;
    }

    // The worker and the network probe, as the program's set-up starts them.
    void demarrer() {
        socle::Runtime::Options o;
        o.nom = "essai-envois";
        o.fils = 2;
        runtime = std::make_unique<socle::Runtime>(o);
        runtime->lancer(envois::travailleur(essai->appli));
        runtime->lancer(reseau::sonder(essai->appli));
    }

    std::vector<envois::Tache> taches() {
        auto& file = essai->appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        return file.taches;
    }
    bool toutes_finies() {
        const auto t = taches();
        return std::all_of(t.begin(), t.end(), [](const envois::Tache& e) {
            return e.etat == EtatTache::fait || e.etat == EtatTache::echec;
        });
    }
    std::string etat_file() {
        std::string s;
        for (const auto& t : taches())
            s += fmt::format("{} : {} {}/{} essais {} « {} »\n", t.nom, envois::texte_etat(t.etat),
                             t.envoye, t.taille, t.essais, t.message.value_or(""));
        return s;
    }

    // Runs until `fini` holds. The requests run in real time; the worker's pauses between
    // attempts and the probe's rounds pass by hand, one second at a time, only while no entry
    // is being sent (or the network is cut), so that the session's clock barely moves.
    bool mener(const std::function<bool()>& fini, std::chrono::seconds limite) {
        const auto fin = std::chrono::steady_clock::now() + limite;
        while (!fini()) {
            if (std::chrono::steady_clock::now() >= fin)
                return false;
            const auto t = taches();
            const bool envoi_en_cours = std::any_of(
                t.begin(), t.end(), [](const auto& e) { return e.etat == EtatTache::encours; });
            if ((!envoi_en_cours || !reseau::en_ligne(essai->appli)) && manuelle.dormeurs() > 0)
                manuelle.avancer(1s);
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::string diagnostic() {
        return "file :\n" + etat_file() + "\njournal du programme :\n" + essai->journal() +
               "\njournal du service :\n" + service->journal();
    }

    // The stored object at `chemin` and its attachment to the project, with the file's digest.
    void verifier_depot(const envois::Tache& t, const std::string& empreinte) {
        SCOPED_TRACE(t.nom);
        ASSERT_EQ(t.etat, EtatTache::fait) << t.message.value_or("");
        ASSERT_TRUE(t.chemin_r2);
        ASSERT_TRUE(t.fichier_id);
        bool objet = false;
        for (const auto& o : service->controle("GET", "objets"))
            if (o["chemin"] == *t.chemin_r2) {
                objet = true;
                EXPECT_EQ(o["projet"], projet);
                EXPECT_EQ(o["octets"], t.taille);
                EXPECT_EQ(o["sha256"], empreinte);
                EXPECT_EQ(sha256_fichier(o["fichier"].get<std::string>()), empreinte);
            }
        EXPECT_TRUE(objet) << *t.chemin_r2;
        bool fichier = false;
        for (const auto& f : service->controle("GET", "lignes/files"))
            if (f["id"] == *t.fichier_id) {
                fichier = true;
                EXPECT_EQ(f["project_id"], projet);
                EXPECT_EQ(f["name"], t.nom);
            }
        EXPECT_TRUE(fichier) << *t.fichier_id;
        std::vector<nlohmann::json> versions;
        for (const auto& v : service->controle("GET", "lignes/file_versions"))
            if (v["file_id"] == *t.fichier_id)
                versions.push_back(v);
        ASSERT_EQ(versions.size(), 1U);
        EXPECT_EQ(versions[0]["storage_path"], *t.chemin_r2);
        EXPECT_EQ(versions[0]["size_bytes"], t.taille);
        EXPECT_EQ(versions[0]["contenu_sha256"], empreinte);
    }

    soutien::DossierTemporaire dossier;
    std::unique_ptr<ServiceLocal> service;
    std::string projet;
    socle::horloge::Manuelle manuelle;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime; // stops before the application goes
};

TEST_F(EnvoisServiceLocal, PetitFichierEtGrosFichierEnMorceauxDeposesEtRattaches) {
    fs::create_directories(dossier.chemin() / "locaux");
    const auto petit = dossier.chemin() / "locaux" / "Prise 1.wav";
    {
        std::ofstream f(petit, std::ios::binary);
        for (int i = 0; i < 600; ++i)
            f << "échantillon " << i << '\n';
    }
    const auto gros = fichier_creux(dossier.chemin() / "locaux" / "Session complète.wav", GROS);
    ASSERT_EQ(envois::ajouter(essai->appli, {petit, gros}, projet, "Maquette été"), 2U);
    demarrer();
    ASSERT_TRUE(mener([&] { return toutes_finies(); }, 300s))
        << "les envois ne se sont pas terminés en 300 s\n"
        << diagnostic();

    const auto t = taches();
    ASSERT_EQ(t.size(), 2U);
    verifier_depot(t[0], sha256_fichier(petit));
    verifier_depot(t[1], sha256_fichier(gros));
    EXPECT_EQ(t[1].essais, 0U) << diagnostic();
    EXPECT_FALSE(t[1].envoi);
    EXPECT_NE(
        essai->journal().find("« Session complète.wav » complet : 8 morceaux, 60000000 octets"),
        std::string::npos)
        << diagnostic();
}

TEST_F(EnvoisServiceLocal, UnRedemarrageDuServicePendantLesMorceauxEstSurmonte) {
    fs::create_directories(dossier.chemin() / "locaux");
    const auto gros = fichier_creux(dossier.chemin() / "locaux" / "Longue prise.wav", GROS);
    // The first chunk is held by the storage until the service stops.
    service->controle(
        "PUT", "pannes",
        {{"bloquer", {{"route", "/stockage/morceau"}, {"secondes", 600}, {"fois", 1}}}});
    ASSERT_EQ(envois::ajouter(essai->appli, {gros}, projet, "Maquette été"), 1U);
    demarrer();
    ASSERT_TRUE(mener(
        [&] {
            const auto bloquer = service->controle("GET", "pannes")["bloquer"];
            return bloquer.is_object() && bloquer["fois"] == 0;
        },
        120s))
        << "aucun morceau n'est arrivé au stockage en 120 s\n"
        << diagnostic();
    std::string chemin_ouvert;
    {
        const auto t = taches();
        ASSERT_EQ(t.size(), 1U);
        ASSERT_EQ(t[0].etat, EtatTache::encours) << diagnostic();
        ASSERT_TRUE(t[0].envoi) << "l'envoi ouvert n'est pas noté";
        chemin_ouvert = t[0].envoi->chemin;
    }

    service->redemarrer();
    ASSERT_TRUE(mener([&] { return toutes_finies(); }, 300s))
        << "l'envoi ne s'est pas terminé en 300 s après le redémarrage\n"
        << diagnostic();

    const auto t = taches();
    ASSERT_EQ(t.size(), 1U);
    verifier_depot(t[0], sha256_fichier(gros));
    EXPECT_FALSE(t[0].envoi);
    // The cut was seen, and the same upload went on after it: nothing was opened again.
    EXPECT_NE(essai->journal().find("réseau perdu"), std::string::npos) << diagnostic();
    EXPECT_EQ(t[0].chemin_r2, chemin_ouvert);
}

} // namespace
} // namespace velk::essais
