// Mirror passes over a followed folder against the stand-in service: projects and folders made
// once, every file stored, a second pass with nothing to do, import switched off for a project,
// a pause stored before the files or while jobs run, a refused session on a placement, and the
// root folders of a personal activity that cannot be read.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "envois/envois_file.hpp"
#include "envois/etat_montee.hpp"
#include "etat/registre.hpp"
#include "miroir/boucle_travaux.hpp"
#include "miroir/etat_miroir.hpp"
#include "miroir/passe.hpp"
#include "miroir/recompte.hpp"
#include "miroir/rest.hpp"
#include "outils_service.hpp"
#include "ouvrir/montee.hpp"
#include "plateforme/remplacements.hpp"
#include "programme_local.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/executer.hpp"
#include "veille/reglages.hpp"

namespace velk::essais {
namespace {

class Passe : public SuiteServiceLocal<Passe> {
protected:
    static void SetUpTestSuite() { demarrer_service({"--controle"}); }
    void SetUp() override {
        static int numero = 0;
        reglages::oublier_reglages();
        const std::string courriel = fmt::format("passe{}@velk.test", ++numero);
        compte = nouveau_compte(s(), courriel);
        org = s().controle("POST", "activites",
                           {{"nom", "Label"}, {"membres", {{{"utilisateur", compte.id}}}}})["id"];
        essai = appli_sur(s());
        ASSERT_NO_FATAL_FAILURE(connecter(s(), *essai, courriel));
        runtime = std::make_unique<socle::Runtime>(essais_service::options_runtime());
        (void)registre::lire(essai->appli);
        suivre(org);
    }
    void TearDown() override {
        s().controle("DELETE", "pannes");
        runtime.reset();
        reglages::oublier_reglages();
    }

    fs::path racine() const { return local.chemin() / "Racine"; }
    // The root followed by `activite`, its mirror switched on; the fixture's activity from then.
    void suivre(const std::string& activite) {
        org = activite;
        essai->dossier.ecrire("activites.json", json{{org, racine().string() + "/"}}.dump());
        miroir::EtatMiroir etat;
        etat.org = org;
        etat.racine = racine().string();
        etat.actif = true;
        miroir::enregistrer_etat(essai->appli, etat);
    }
    std::set<std::string> empreintes_stockees() {
        std::set<std::string> r;
        for (const auto& o : s().controle("GET", "objets")) {
            r.insert(o["sha256"].get<std::string>());
        }
        return r;
    }
    // A file under the root, written long ago so that no upload waits for its writer.
    fs::path ecrire(const fs::path& relatif, const std::string& contenu) {
        const auto chemin = local.ecrire(fs::path("Racine") / relatif, contenu);
        const auto vieux = std::chrono::system_clock::now() - std::chrono::minutes(10);
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(vieux.time_since_epoch()).count();
        struct timespec temps[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
        contenus[chemin] = contenu;
        return chemin;
    }
    Resultat<void> passer() {
        auto fin = essais_service::demarrer(*runtime, miroir::passe(essai->appli, org));
        EXPECT_EQ(fin.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        return fin.get();
    }
    miroir::EtatMiroir etat() { return *miroir::etat_de_l_activite(essai->appli, org); }
    void reactiver() {
        miroir::modifier_etat(essai->appli, org, [](miroir::EtatMiroir& e) { e.actif = true; });
    }
    std::vector<json> lignes(const std::string& table, const std::string& cle,
                             const std::string& valeur) {
        std::vector<json> r;
        for (const auto& l : s().controle("GET", "lignes/" + table)) {
            if (l[cle] == valeur) {
                r.push_back(l);
            }
        }
        return r;
    }
    std::size_t nombre(std::string_view motif) const {
        const auto texte = essai->journal();
        std::size_t n = 0;
        for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) {
            ++n;
        }
        return n;
    }

    soutien::DossierTemporaire local;
    Compte compte;
    std::string org;
    std::unique_ptr<soutien::AppliEssai> essai;
    std::unique_ptr<socle::Runtime> runtime;
    std::map<fs::path, std::string> contenus;
};

TEST_F(Passe, UnePremierePasseMonteToutPuisUneSecondeNeFaitRien) {
    ecrire("Clients/Démo/Démo.als", "set de démo");
    ecrire("Clients/Démo/Samples/Kicks/kick.wav", "RIFF kick");
    ecrire("Clients/Démo/Samples/Kicks/kick2.wav", "RIFF kick 2");
    ecrire("Clients/Autre/Autre.als", "autre set");
    ecrire("Clients/Autre/voix.wav", "RIFF voix");

    const auto r = passer();
    ASSERT_TRUE(r) << r.error() << "\n" << essai->journal();
    const auto projets = lignes("projects", "org_id", org);
    ASSERT_EQ(projets.size(), 2U) << essai->journal();
    const auto racines = lignes("project_folders", "org_id", org);
    ASSERT_EQ(racines.size(), 1U);
    EXPECT_EQ(racines[0]["name"], "Clients");
    std::string demo;
    for (const auto& p : projets) {
        EXPECT_EQ(p["folder_id"], racines[0]["id"]) << p;
        if (p["title"] == "Démo") {
            demo = p["id"];
        }
    }
    ASSERT_FALSE(demo.empty());
    std::vector<std::string> dossiers;
    for (const auto& d : lignes("file_folders", "project_id", demo)) {
        dossiers.push_back(d["name"]);
    }
    std::ranges::sort(dossiers);
    EXPECT_EQ(dossiers, (std::vector<std::string>{"Kicks", "Samples"}));
    // Every file is stored with its content's SHA-256.
    std::set<std::string> empreintes;
    for (const auto& o : s().controle("GET", "objets")) {
        empreintes.insert(o["sha256"].get<std::string>());
    }
    for (const auto& [chemin, contenu] : contenus) {
        EXPECT_TRUE(empreintes.contains(soutien::sha256(contenu))) << chemin;
    }
    const auto apres = etat();
    EXPECT_FALSE(apres.actif);
    EXPECT_EQ(apres.fichiers_total, 5U);
    EXPECT_EQ(apres.fichiers_faits, 5U);
    EXPECT_EQ(apres.echecs, 0U);
    EXPECT_EQ(nombre("miroir : 5 fichiers, "), 1U);
    EXPECT_EQ(nombre("miroir : passe finie, 5 / 5 fichiers, 0 échecs"), 1U);
    {
        auto& table = etat_montee::PASSE();
        const std::scoped_lock verrou(table.verrou);
        EXPECT_EQ(table.lignes.at("Clients/Démo").etat, "fini");
        EXPECT_EQ(table.lignes.at("Clients/Autre").etat, "fini");
    }

    // Nothing left: the tree is still read, the pass closes at once.
    reactiver();
    const auto objets = s().controle("GET", "objets").size();
    ASSERT_TRUE(passer());
    EXPECT_EQ(nombre("miroir : 5 fichiers, "), 2U);
    EXPECT_NE(essai->journal().find("déjà faits 5 ; reste 0"), std::string::npos);
    EXPECT_EQ(nombre("miroir : passe finie, 5 / 5 fichiers, 0 échecs"), 2U);
    // A pass without failure is no failure for the error report.
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai->dossier / "erreurs-a-envoyer.jsonl")
                  .find("passe finie"),
              std::string::npos);
    EXPECT_EQ(s().controle("GET", "objets").size(), objets);
    EXPECT_EQ(lignes("projects", "org_id", org).size(), 2U);
    EXPECT_FALSE(etat().actif);

    // Import switched off for one project: its new file is placed, not uploaded.
    std::string autre;
    for (const auto& p : projets) {
        if (p["title"] == "Autre") {
            autre = p["id"];
        }
    }
    s().rest("POST", "rpc/regler_import_auto", compte.jeton,
             json{{"p_projet", autre}, {"p_oui", false}});
    ecrire("Clients/Autre/basse.wav", "RIFF basse");
    ecrire("Clients/Démo/choeur.wav", "RIFF choeur");
    reactiver();
    ASSERT_TRUE(passer());
    EXPECT_EQ(s().controle("GET", "objets").size(), objets + 1);
    EXPECT_NE(essai->journal().find("passe finie, 6 / 7 fichiers, 0 échecs"), std::string::npos)
        << essai->journal();
    auto& table = etat_montee::PASSE();
    const std::scoped_lock verrou(table.verrou);
    EXPECT_EQ(table.lignes.at("Clients/Autre").etat, "en_attente");
    EXPECT_EQ(table.lignes.at("Clients/Démo").etat, "fini");
}

TEST_F(Passe, UnFichierQuiNEstPasDeLUtf8MonteUneFoisEtCompteCommeFait) {
    ecrire("Clients/Démo/Démo.als", "set de démo");
    ecrire(std::string("Clients/Démo/caf\xE9.wav"), "RIFF 9");
    ASSERT_TRUE(passer()) << essai->journal();
    EXPECT_NE(essai->journal().find("miroir : passe finie, 2 / 2 fichiers, 0 échecs"),
              std::string::npos)
        << essai->journal();

    // The second pass knows it by its bytes: nothing is left to do.
    reactiver();
    const auto objets = s().controle("GET", "objets").size();
    ASSERT_TRUE(passer());
    EXPECT_NE(essai->journal().find("déjà faits 2 ; reste 0"), std::string::npos)
        << essai->journal();
    EXPECT_EQ(s().controle("GET", "objets").size(), objets);
    EXPECT_EQ(etat().fichiers_faits, 2U);
}

boost::asio::awaitable<void> rapporter_une_fois(app::Appli& appli) {
    co_await miroir::recompter_dossiers(appli);
    (void)co_await etat_montee::passe(appli, {});
}

TEST_F(Passe, SurCePcCompteChaqueFichierDuDossierQuelQueSoitSonChemin) {
    ecrire("Clients/Démo/Démo.als", "set de démo");
    ecrire("Clients/Démo/kick.wav", "RIFF kick");
    ASSERT_TRUE(passer());
    const auto projets = lignes("projects", "org_id", org);
    ASSERT_EQ(projets.size(), 1U) << essai->journal();
    const std::string demo = projets[0]["id"];
    const auto rapporter = [&] {
        auto fin = essais_service::demarrer(*runtime, rapporter_une_fois(essai->appli));
        ASSERT_EQ(fin.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        fin.get();
    };
    const auto sur_ce_pc = [&] {
        const auto etats = lignes("etats_montee", "project_id", demo);
        return etats.size() == 1 ? fmt::format("{} / {} {}", etats[0]["fichiers_montes"].dump(),
                                               etats[0]["fichiers_mac"].dump(),
                                               etats[0]["etat"].get<std::string>())
                                 : fmt::format("{} lignes", etats.size());
    };
    rapporter();
    EXPECT_EQ(sur_ce_pc(), "2 / 2 fini");

    // Three files more go up by the disk follower's road, two of them in a sub-folder: the
    // mirror's line no longer tells the project, the folder counted again does.
    std::vector<fs::path> nouveaux = {ecrire("Clients/Démo/Prises/p1.wav", "RIFF prise 1"),
                                      ecrire("Clients/Démo/Prises/p2.wav", "RIFF prise 2"),
                                      ecrire("Clients/Démo/basse.wav", "RIFF basse")};
    auto montee = essais_service::demarrer(
        *runtime, ouvrir::monter_fichier(nouveaux, essai->appli, demo, racine() / "Clients/Démo"));
    ASSERT_EQ(montee.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(montee.get(), 3U) << essai->journal();
    // One more file is there, not yet sent: the count says so.
    ecrire("Clients/Démo/Prises/p3.wav", "RIFF prise 3");
    rapporter();
    EXPECT_EQ(sur_ce_pc(), "5 / 6 en_attente") << essai->journal();
    {
        auto& table = etat_montee::PASSE();
        const std::scoped_lock verrou(table.verrou);
        table.changees.insert("Clients/Démo");
    }
    // In the same report as the mirror's own line of the folder, the later count wins.
    auto derniere = essais_service::demarrer(
        *runtime, ouvrir::monter_fichier({racine() / "Clients/Démo/Prises/p3.wav"}, essai->appli,
                                         demo, racine() / "Clients/Démo"));
    ASSERT_EQ(derniere.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    rapporter();
    EXPECT_EQ(sur_ce_pc(), "6 / 6 fini");

    // The mirror paused its line for want of room: the count keeps the pause and its reason.
    {
        auto& table = etat_montee::PASSE();
        const std::scoped_lock verrou(table.verrou);
        table.lignes.at("Clients/Démo").etat = "en_pause";
        table.lignes.at("Clients/Démo").motif = "place_mac";
    }
    ecrire("Clients/Démo/Prises/p4.wav", "RIFF prise 4");
    etat_montee::recompter(racine() / "Clients/Démo/Prises/p4.wav", demo);
    rapporter();
    EXPECT_EQ(sur_ce_pc(), "6 / 7 en_pause");
    EXPECT_EQ(lignes("etats_montee", "project_id", demo).at(0)["motif_pause"], "place_mac");
}

TEST_F(Passe, UnDossierDeProjetCopieAuPremierNiveauMonteCommeDansEnCours) {
    // Copied to the first level of the followed folder: a set of its own makes it a project.
    ecrire("Nuit/Nuit.als", "set de nuit");
    for (int i = 0; i < 5; ++i) {
        ecrire(fmt::format("Nuit/Samples/s{}.wav", i), fmt::format("RIFF {}", i));
    }
    ecrire("Vrac/seul.wav", "RIFF seul"); // no set: its file stays loose

    const auto r = passer();
    ASSERT_TRUE(r) << r.error() << "\n" << essai->journal();
    const auto projets = lignes("projects", "org_id", org);
    ASSERT_EQ(projets.size(), 1U) << essai->journal();
    EXPECT_EQ(projets[0]["title"], "Nuit");
    // Filed in no service folder, as a project in "En cours".
    EXPECT_TRUE(projets[0]["folder_id"].is_null()) << projets[0];
    EXPECT_TRUE(lignes("project_folders", "org_id", org).empty());
    const auto stockees = empreintes_stockees();
    EXPECT_TRUE(stockees.contains(soutien::sha256("set de nuit")));
    EXPECT_TRUE(stockees.contains(soutien::sha256("RIFF 4")));
    EXPECT_FALSE(stockees.contains(soutien::sha256("RIFF seul")));
    EXPECT_EQ(nombre("miroir : passe finie, 6 / 6 fichiers, 0 échecs"), 1U) << essai->journal();
    EXPECT_EQ(etat().hors_projet, std::vector<std::string>{(racine() / "Vrac/seul.wav").string()});
    EXPECT_EQ(registre::lire(essai->appli)->projets.at((racine() / "Nuit").string()),
              projets[0]["id"]);
}

TEST_F(Passe, UnDossierRenommeSansTemoinEstReliePasMonteCommeUnNouveauProjet) {
    ecrire("Clients/Démo/Démo.als", "set de démo");
    ecrire("Clients/Démo/kick.wav", "RIFF kick");
    ASSERT_TRUE(passer()) << essai->journal();
    const auto avant = lignes("projects", "org_id", org);
    ASSERT_EQ(avant.size(), 1U);
    const auto objets = s().controle("GET", "objets").size();

    // Renamed while the program was not running: its files are found in the new folder.
    fs::rename(racine() / "Clients/Démo", racine() / "Clients/Démo live");
    reactiver();
    ASSERT_TRUE(passer()) << essai->journal();
    const auto apres = lignes("projects", "org_id", org);
    ASSERT_EQ(apres.size(), 1U) << essai->journal();
    EXPECT_EQ(apres[0]["id"], avant[0]["id"]);
    EXPECT_EQ(apres[0]["title"], "Démo live");
    EXPECT_EQ(s().controle("GET", "objets").size(), objets);
    EXPECT_EQ(registre::lire(essai->appli)->projets.at((racine() / "Clients/Démo live").string()),
              avant[0]["id"]);
    EXPECT_EQ(nombre("» retrouvé en « " + (racine() / "Clients/Démo live").string() + " », relié"),
              1U)
        << essai->journal();
}

TEST_F(Passe, VingtErreursPareillesArretentLaPasseAvantLeFichierSuivant) {
    // Each project folder has the title of a project the activity already holds, unlinked: each
    // creation is refused with the same sentence but for the digits.
    for (int i = 1; i <= 21; ++i) {
        const auto titre = fmt::format("P{}", i);
        nouveau_projet(s(), compte, titre, org);
        ecrire(fmt::format("Clients/{}/{}.als", titre, titre), "set " + titre);
    }
    const auto r = passer();
    ASSERT_FALSE(r);
    // The 20th refusal in the pass's order (P1, P10 to P19, P2, P20, P21, P3 ... P8) is named.
    EXPECT_EQ(r.error(), "20 erreurs de suite (« P8 » existe déjà sur VELK) : montée en pause, "
                         "elle reprendra seule");
    EXPECT_EQ(nombre("» sauté ("), 20U);
    EXPECT_EQ(nombre("miroir : passe finie"), 0U);
}

TEST_F(Passe, LaPauseDeVingtRefusSeLeveALaPasseSuivanteQuiNEnRencontreAucun) {
    std::map<std::string, std::string> existants; // title -> the project the activity holds
    for (int i = 1; i <= 21; ++i) {
        const auto titre = fmt::format("P{}", i);
        existants[titre] = nouveau_projet(s(), compte, titre, org);
        ecrire(fmt::format("Clients/{}/{}.als", titre, titre), "set levé " + titre);
    }
    socle::horloge::Manuelle manuelle;
    miroir::Travaux travaux;
    travaux.passe = [](app::Appli& appli, std::string activite) {
        return miroir::passe(appli, std::move(activite));
    };
    travaux.descendre = [](app::Appli&, std::string,
                           std::string) -> boost::asio::awaitable<Resultat<void>> {
        co_return Resultat<void>{};
    };
    travaux.rattraper = [](app::Appli&) -> boost::asio::awaitable<std::uint64_t> { co_return 0; };
    travaux.rendre_au_nuage = [](app::Appli&, std::uint64_t,
                                 bool) -> boost::asio::awaitable<miroir::RenduAuNuage> {
        co_return miroir::RenduAuNuage{0, 0};
    };
    travaux.place_libre = [] { return std::uint64_t{100'000'000'000}; };
    miroir::PriseMarque marque;
    ASSERT_TRUE(marque.tenue());
    auto fin = essais_service::demarrer(
        *runtime, miroir::boucle(essai->appli, 1, std::move(travaux), std::move(marque)));
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(std::chrono::seconds(1));

    // The first pass stops on the 20th refusal; the loop records the pause and waits 300 s.
    const std::string pause = fmt::format("miroir {} : pause (20 erreurs de suite (« P8 » existe "
                                          "déjà sur VELK) : montée en pause, elle reprendra seule)",
                                          org);
    ASSERT_TRUE(
        essais_service::attendre_que([&] { return nombre(pause) == 1; }, std::chrono::seconds(120)))
        << essai->journal();
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_TRUE(etat().arrete.has_value());
    // Meanwhile the user links each folder to the project of its name: nothing is refused now.
    for (const auto& [titre, id] : existants) {
        registre::lier_dossier(essai->appli, racine() / "Clients" / titre, id);
    }
    manuelle.avancer(std::chrono::seconds(miroir::ATTENTE_NOUVEL_ESSAI));
    ASSERT_EQ(fin.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << essai->journal();
    fin.get();
    EXPECT_EQ(nombre(pause), 1U);
    EXPECT_EQ(nombre("miroir : passe finie, 21 / 21 fichiers, 0 échecs"), 1U) << essai->journal();
    const auto apres = etat();
    EXPECT_FALSE(apres.arrete.has_value()) << *apres.arrete;
    EXPECT_EQ(apres.echecs, 0U);
    auto& table = etat_montee::PASSE();
    const std::scoped_lock verrou(table.verrou);
    for (const auto& [cle, ligne] : table.lignes) {
        EXPECT_EQ(ligne.etat, "fini") << cle;
    }
    const auto stockees = empreintes_stockees();
    for (const auto& [chemin, contenu] : contenus) {
        EXPECT_TRUE(stockees.contains(soutien::sha256(contenu))) << chemin;
    }
}

TEST_F(Passe, UnFichierDuNuageAttendLaPlaceEtLaFileSuspendueRetientLaPasse) {
    ecrire("Clients/Démo/Démo.als", "set de démo");
    const auto nuage = ecrire("Clients/Démo/nuage.wav", "RIFF nuage");
    std::atomic<std::uint64_t> libre{1'000};
    std::atomic<int> mises_en_pause{0};
    plateforme::Remplacements r;
    r.seulement_en_ligne = [nuage](const fs::path& chemin) { return chemin == nuage; };
    r.espace_libre = [&libre](const fs::path&) { return libre.load(); };
    const plateforme::PoseRemplacements pose(r);
    socle::horloge::Manuelle manuelle;

    // While the upload queue is suspended, nothing is placed.
    envois::SUSPENDUS = true;
    auto fin = essais_service::demarrer(*runtime, miroir::passe(essai->appli, org));
    int pas_suspendus = 0;
    const auto pas = essais_service::conduire(
        manuelle, [&] { return essais_service::pret(fin); }, std::chrono::seconds(5), 1,
        [&](int n) {
            if (n <= 3) {
                ++pas_suspendus;
                EXPECT_TRUE(lignes("projects", "org_id", org).empty());
                if (n == 3) {
                    envois::SUSPENDUS = false;
                }
                return;
            }
            // Then the cloud-only file waits for space, 60 s a wait (12 steps of 5 s).
            {
                auto& table = etat_montee::PASSE();
                const std::scoped_lock verrou(table.verrou);
                const auto& ligne = table.lignes.at("Clients/Démo");
                if (ligne.etat == "en_pause") {
                    ++mises_en_pause;
                }
            }
            if (n >= 3 + 12 * 21) {
                libre = 20'000'000'000;
            }
        },
        3000);
    ASSERT_GE(pas, 0);
    const auto issue = fin.get();
    ASSERT_TRUE(issue) << issue.error() << essai->journal();
    EXPECT_EQ(pas_suspendus, 3);
    EXPECT_GT(mises_en_pause.load(), 0);
    // Written at the first wait, the tenth and the twentieth.
    EXPECT_EQ(nombre("miroir : place basse (1000 octets disponibles), 0 fichier(s) rendus au "
                     "nuage ; on attend"),
              3U);
    EXPECT_NE(essai->journal().find("passe finie, 2 / 2 fichiers, 0 échecs"), std::string::npos);
}

TEST_F(Passe, UnePauseAvantLesFichiersArreteLaPasseEtReste) {
    ecrire("Clients/Démo/Démo.als", "set");
    miroir::modifier_etat(essai->appli, org, [](miroir::EtatMiroir& e) { e.actif = false; });
    const auto r = passer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "mis en pause");
    EXPECT_FALSE(etat().actif);
    EXPECT_EQ(etat().fichiers_total, 1U);
    // Stopped before the first file: nothing was made on the service.
    EXPECT_TRUE(lignes("projects", "org_id", org).empty());
}

TEST_F(Passe, UnRefusDeSessionSurUnPlacementEstReessayeUneFoisAvecUnNouveauContexte) {
    // Refused once: the placement is tried again with a new context and the pass goes on.
    ecrire("Clients/Démo/Démo.als", "set");
    ecrire("Clients/Démo/voix.wav", "RIFF voix");
    ecrire("Clients/Zèbre/Zèbre.als", "set zèbre");
    ecrire("Clients/Zèbre/basse.wav", "RIFF basse");
    s().controle("PUT", "pannes", {{"refuser", {{"route", "/api/projet"}, {"fois", 1}}}});
    const auto r = passer();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    EXPECT_EQ(lignes("projects", "org_id", org).size(), 2U);
    auto stockees = empreintes_stockees();
    for (const auto& [chemin, contenu] : contenus) {
        EXPECT_TRUE(stockees.contains(soutien::sha256(contenu))) << chemin;
    }
    EXPECT_EQ(nombre("» sauté ("), 0U);

    // Refused twice: the pass ends on the session sentence at that file, nothing skipped.
    ecrire("Clients/Trois/Trois.als", "set trois");
    ecrire("Clients/Trois/t.wav", "RIFF trois");
    ecrire("Clients/Quatre/Quatre.als", "set quatre");
    ecrire("Clients/Quatre/q.wav", "RIFF quatre");
    reactiver();
    s().controle("PUT", "pannes", {{"refuser", {{"route", "/api/projet"}, {"fois", 2}}}});
    const auto deux = passer();
    ASSERT_FALSE(deux);
    EXPECT_EQ(deux.error(), miroir::SESSION_EXPIREE);
    EXPECT_EQ(lignes("projects", "org_id", org).size(), 2U);
    stockees = empreintes_stockees();
    EXPECT_FALSE(stockees.contains(soutien::sha256("RIFF trois")));
    EXPECT_FALSE(stockees.contains(soutien::sha256("RIFF quatre")));
    EXPECT_EQ(nombre("» sauté ("), 0U);
    EXPECT_EQ(nombre("miroir : passe finie"), 1U);
}

TEST_F(Passe, SansSesDossiersRacinesUneActivitePersonnelleMonteSansRienRanger) {
    suivre(compte.org);
    // A root folder of that name already exists on the service: it must not be made twice.
    const auto avant = s().rest("POST", "rpc/create_folder", compte.jeton,
                                json{{"p_name", "Clients"}, {"p_parent", nullptr}});
    ASSERT_EQ(avant.statut, 200) << avant.corps;
    const auto dossiers_avant = s().controle("GET", "lignes/project_folders").size();
    ecrire("Clients/Démo/Démo.als", "set personnel");
    ecrire("Clients/Démo/voix.wav", "RIFF voix personnelle");
    s().controle("PUT", "pannes",
                 {{"refuser", {{"route", "/rest/v1/rpc/my_folders"}, {"statut", 500}}}});

    const auto r = passer();
    ASSERT_TRUE(r) << r.error() << essai->journal();
    const auto projets = lignes("projects", "org_id", org);
    ASSERT_EQ(projets.size(), 1U) << essai->journal();
    EXPECT_TRUE(projets[0]["folder_id"].is_null()) << projets[0];
    EXPECT_EQ(s().controle("GET", "lignes/project_folders").size(), dossiers_avant);
    const auto stockees = empreintes_stockees();
    for (const auto& [chemin, contenu] : contenus) {
        EXPECT_TRUE(stockees.contains(soutien::sha256(contenu))) << chemin;
    }
    EXPECT_NE(essai->journal().find("passe finie, 2 / 2 fichiers, 0 échecs"), std::string::npos)
        << essai->journal();
}

TEST_F(Passe, UnePauseEnregistreePendantLesEnvoisAnnuleLesJobs) {
    // Every deposit stalls: the jobs of the first files are still running when the pause is
    // stored, as the cloud-only file is taken (its free-space check is where the pause lands).
    ecrire("Clients/A/A.als", "set a en pause");
    ecrire("Clients/A/a.wav", "RIFF a en pause");
    ecrire("Clients/B/B.als", "set b en pause");
    const auto nuage = ecrire("Clients/B/nuage.wav", "RIFF nuage en pause");
    ecrire("Clients/C/C.als", "set c en pause");
    ecrire("Clients/C/c.wav", "RIFF c en pause");
    s().controle("PUT", "pannes", {{"bloquer", {{"route", "/api/depot"}, {"secondes", 120}}}});
    std::atomic<int> lectures{0};
    plateforme::Remplacements seams;
    seams.seulement_en_ligne = [nuage](const fs::path& chemin) { return chemin == nuage; };
    seams.espace_libre = [&](const fs::path&) -> std::uint64_t {
        if (lectures++ == 0) {
            miroir::modifier_etat(essai->appli, org,
                                  [](miroir::EtatMiroir& e) { e.actif = false; });
        }
        return 100'000'000'000;
    };
    const plateforme::PoseRemplacements pose(seams);

    auto fin = essais_service::demarrer(*runtime, miroir::passe(essai->appli, org));
    // The stalled requests last 120 s: an end well before that means the jobs were cancelled.
    ASSERT_EQ(fin.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << essai->journal();
    const auto r = fin.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "mis en pause");
    EXPECT_FALSE(etat().actif);
    // The third file was never placed, and the pass wrote no end.
    std::vector<std::string> titres;
    for (const auto& p : lignes("projects", "org_id", org)) {
        titres.push_back(p["title"]);
    }
    std::ranges::sort(titres);
    EXPECT_EQ(titres, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(nombre("miroir : passe finie"), 0U);
    const auto stockees = empreintes_stockees();
    for (const auto& [chemin, contenu] : contenus) {
        EXPECT_FALSE(stockees.contains(soutien::sha256(contenu))) << chemin;
    }
}

TEST_F(Passe, SansEtatOuHorsDuDossierSuiviRienNEstEcrit) {
    const auto sans = soutien::executer(miroir::passe(essai->appli, "autre-activite"));
    EXPECT_EQ(sans.error(), "pas de miroir");

    essai->dossier.ecrire("activites.json",
                          json{{org, (local.chemin() / "Ailleurs").string()}}.dump());
    const auto avant = etat();
    const auto r = passer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              fmt::format("l'activité ne suit pas « {} » sur ce poste", racine().string()));
    EXPECT_EQ(etat(), avant);
}

} // namespace
} // namespace velk::essais
