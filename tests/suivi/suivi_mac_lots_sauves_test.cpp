// What of the disk follower outlives an exit: the batches not yet replayed, saved in the data
// folder and sorted again at the next start, and a replay's registry change on the disk before
// the mirror journal's.

#include "suivi/suivi_mac_lots_sauves.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/registre.hpp"
#include "miroir/faits.hpp"
#include "miroir/rest.hpp"
#include "plateforme/essai/veilleur_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/serveur_essai.hpp"
#include "suivi/suivi_mac.hpp"
#include "suivi/suivi_mac_revoir.hpp"

namespace velk::suivi_mac {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

json lire_json(const fs::path& chemin) {
    return json::parse(soutien::DossierTemporaire::lire(chemin), nullptr, false);
}

// The saved file's entry for `racine`, or null.
json entree(soutien::AppliEssai& essai, const fs::path& racine) {
    const auto tout = lire_json(essai.donnees() / "suivi-lots.json");
    if (tout.is_object() && tout.contains("racines")) {
        for (const auto& e : tout["racines"]) {
            if (e.value("racine", "") == racine.string()) {
                return e;
            }
        }
    }
    return nullptr;
}

std::vector<std::string> textes(const std::vector<fs::path>& chemins) {
    std::vector<std::string> t;
    for (const auto& c : chemins) {
        t.push_back(c.string());
    }
    return t;
}

struct LotsSauves : ::testing::Test {
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    soutien::DossierTemporaire arbre;
    fs::path racine = arbre / "Activite";
};

TEST_F(LotsSauves, UnLotSeSauveQuandIlSOuvreGranditSeFermeEtFinitSonRejeu) {
    const auto a = racine / "P" / "a.wav";
    const auto b = racine / "P" / "b.wav";
    LotOuvertSauve ouvert(essai.appli, "org-1", racine);
    ouvert.tenir({a});
    EXPECT_EQ(entree(essai, racine)["ouvert"], json({a.string()}));
    // Not once per event: a batch that grows is saved again only 5 s after the last time.
    ouvert.tenir({a, b});
    EXPECT_EQ(entree(essai, racine)["ouvert"], json({a.string()}));
    manuelle.avancer(5s);
    ouvert.tenir({a, b});
    EXPECT_EQ(entree(essai, racine)["ouvert"], json({a.string(), b.string()}));
    EXPECT_EQ(entree(essai, racine)["org"], "org-1");

    // Handed over: queued in its place, and gone once replayed.
    const auto premier = lot_confie(essai.appli, "org-1", racine, {a, b});
    ouvert.fermer();
    const auto second = lot_confie(essai.appli, "org-1", racine, {b});
    EXPECT_EQ(entree(essai, racine)["ouvert"], json::array());
    EXPECT_EQ(entree(essai, racine)["lots"], json({{a.string(), b.string()}, {b.string()}}));
    lot_rejoue(essai.appli, racine, premier);
    EXPECT_EQ(entree(essai, racine)["lots"], json({{b.string()}}));
    lot_rejoue(essai.appli, racine, second);
    EXPECT_TRUE(entree(essai, racine).is_null());

    // A batch handed to someone else than the queue leaves the file when it closes.
    ouvert.tenir({a});
    ouvert.fermer();
    EXPECT_TRUE(entree(essai, racine).is_null());
}

TEST_F(LotsSauves, LeDemarrageSuivantReprendCeQuiEtaitSousSaRacineEtGardeLeReste) {
    const auto a = racine / "P" / "a.wav";
    const auto b = racine / "Q" / "b.wav";
    const auto ailleurs = arbre / "Autre" / "z.wav";
    const json avant = {{"version", 1},
                        {"racines",
                         {{{"racine", racine.string() + "/"},
                           {"org", "org-1"},
                           {"ouvert", {a.string(), ailleurs.string(), racine.string()}},
                           {"lots", {{b.string(), a.string()}, json::array()}}},
                          {{"racine", (arbre / "Autre").string()},
                           {"org", "org-2"},
                           {"ouvert", json::array()},
                           {"lots", {{ailleurs.string()}}}}}}};
    essai.dossier.ecrire("suivi-lots.json", avant.dump());

    EXPECT_EQ(textes(reprendre_lots(essai.appli, racine)),
              (std::vector<std::string>{a.string(), b.string()}));
    // Taken back, they stay in the file until the batch that holds them is saved.
    EXPECT_EQ(lire_json(essai.donnees() / "suivi-lots.json"), avant);
    LotOuvertSauve ouvert(essai.appli, "org-1", racine);
    ouvert.tenir({a, b});
    EXPECT_EQ(entree(essai, racine / "")["ouvert"], json({a.string(), b.string()}));
    EXPECT_EQ(entree(essai, racine / "")["lots"], json::array());
    // Another folder's batches wait for its own watch.
    EXPECT_EQ(entree(essai, arbre / "Autre")["lots"], json({{ailleurs.string()}}));
}

// Two names whose lossy texts are alike come back from the file as they were, byte for byte.
TEST_F(LotsSauves, UnCheminQuiNEstPasDeLUtf8SeReprendAvecSesOctets) {
    const auto e9 = racine / "P" / fs::path(std::string("caf\xE9.wav"));
    const auto e8 = racine / "P" / fs::path(std::string("caf\xE8.wav"));
    (void)lot_confie(essai.appli, "org-1", racine, {e9, e8});
    const std::string ecrit = soutien::DossierTemporaire::lire(essai.donnees() / "suivi-lots.json");
    EXPECT_NE(ecrit.find("caf\\u0000e9.wav"), std::string::npos) << ecrit;
    soutien::AppliEssai suivant;
    suivant.dossier.ecrire("suivi-lots.json", ecrit);
    EXPECT_EQ(reprendre_lots(suivant.appli, racine), (std::vector<fs::path>{e9, e8}));
}

TEST_F(LotsSauves, UnFichierIllisibleOuDUneAutreFormeNeRendRienEtEstGardeDeCote) {
    const auto a = racine / "a.wav";
    // The file, and whether it is kept aside (only what cannot be read as this run's file is).
    const std::vector<std::pair<std::string, bool>> cas{
        {"{\"version\":1,\"racines\":[{\"racine\"", true},
        {"[1,2]", true},
        {json{{"version", 0}, {"racines", {{{"racine", racine.string()}, {"ouvert", {"x"}}}}}}
             .dump(),
         true},
        {json{{"version", 1},
              {"racines",
               {{{"racine", 5}},
                {{"racine", racine.string()}, {"ouvert", "pas une liste"}, {"lots", {7, {8}}}}}}}
             .dump(),
         false}};
    for (const auto& [contenu, garde] : cas) {
        soutien::AppliEssai autre;
        autre.dossier.ecrire("suivi-lots.json", contenu);
        EXPECT_TRUE(reprendre_lots(autre.appli, racine).empty()) << contenu;
        LotOuvertSauve ouvert(autre.appli, "org-1", racine);
        ouvert.tenir({a});
        EXPECT_EQ(entree(autre, racine)["ouvert"], json({a.string()})) << contenu;
        EXPECT_EQ(fs::exists(autre.donnees() / "suivi-lots.json.illisible"), garde) << contenu;
    }
}

// Paths a replay puts back reach the file at once, before the watch thread takes them: an exit
// in between loses nothing, the next start takes them back. They leave that list once the thread
// saves its open batch with them, or hands over a batch that holds them.
TEST_F(LotsSauves, UnCheminRemisEstSauveAussitot) {
    const auto a = racine / "P" / "a.wav";
    const auto b = racine / "P" / "b.wav";
    const GuetInscrit guet(essai.appli, racine);
    reporter(essai.appli, {a});
    reporter(essai.appli, {a, b});
    EXPECT_EQ(entree(essai, racine)["reportes"], json({a.string(), b.string()}));
    {
        soutien::AppliEssai apres;
        apres.dossier.ecrire("suivi-lots.json",
                             soutien::DossierTemporaire::lire(essai.donnees() / "suivi-lots.json"));
        EXPECT_EQ(textes(reprendre_lots(apres.appli, racine)),
                  (std::vector<std::string>{a.string(), b.string()}));
    }

    // The thread takes them and saves its batch with one of them: the other stays put back.
    EXPECT_FALSE(reprendre_reportes(essai.appli, racine).empty());
    LotOuvertSauve ouvert(essai.appli, "org-1", racine);
    ouvert.tenir({a});
    EXPECT_EQ(entree(essai, racine)["ouvert"], json({a.string()}));
    EXPECT_EQ(entree(essai, racine)["reportes"], json({b.string()}));
    const auto numero = lot_confie(essai.appli, "org-1", racine, {a, b});
    ouvert.fermer();
    EXPECT_EQ(entree(essai, racine)["reportes"], json::array());
    EXPECT_EQ(entree(essai, racine)["lots"], json::array({json::array({a.string(), b.string()})}));
    lot_rejoue(essai.appli, racine, numero);
    EXPECT_TRUE(entree(essai, racine).is_null());
}

// The watch thread over the watcher's test double: an exit with a batch open, then a start.
struct GuetSauve : LotsSauves {
    plateforme::essai::AtelierVeilleurs atelier;
    std::optional<plateforme::PoseRemplacements> pose;
    std::mutex verrou;
    std::vector<std::vector<fs::path>> lots;

    void SetUp() override {
        fs::create_directories(racine);
        plateforme::Remplacements r;
        r.creer_veilleur = atelier.fabrique();
        pose.emplace(std::move(r));
    }
    std::thread guetter(soutien::AppliEssai& appli, std::stop_source& arret) {
        std::thread fil([this, &appli, jeton = arret.get_token()] {
            guetter_racine(appli.appli, "org-1", racine, jeton, [this](std::vector<fs::path> c) {
                std::lock_guard v(verrou);
                lots.push_back(std::move(c));
            });
        });
        EXPECT_TRUE(soutien::attendre_que([&] {
            return appli.journal().find("suivi du Mac org-1 : « " + racine.string() + " »") !=
                   std::string::npos;
        }));
        return fil;
    }
};

TEST_F(GuetSauve, UnLotOuvertALaSortieEstLePremierLotDuDemarrageSuivant) {
    // Nowhere the start's own look at the linked projects would find it.
    const auto chemin = racine / "Nouveau dossier" / "x.wav";
    std::string sauve;
    {
        std::stop_source arret;
        auto fil = guetter(essai, arret);
        atelier.dernier()->injecter(
            plateforme::ChangementFichier{plateforme::GenreChangement::modification, {chemin}});
        ASSERT_TRUE(soutien::attendre_que([&] { return !entree(essai, racine).is_null(); }));
        arret.request_stop();
        fil.join();
        sauve = soutien::DossierTemporaire::lire(essai.donnees() / "suivi-lots.json");
    }
    {
        std::lock_guard v(verrou);
        EXPECT_TRUE(lots.empty());
    }
    EXPECT_EQ(entree(essai, racine)["ouvert"], json({chemin.string()}));

    soutien::AppliEssai apres;
    apres.dossier.ecrire("suivi-lots.json", sauve);
    std::stop_source arret;
    auto fil = guetter(apres, arret);
    ASSERT_TRUE(soutien::attendre_que([&] {
        return apres.journal().find("1 chemin(s) changés pendant l'absence") != std::string::npos;
    })) << apres.journal();
    manuelle.avancer(5s);
    ASSERT_TRUE(soutien::attendre_que([&] {
        std::lock_guard v(verrou);
        return lots.size() == 1;
    }));
    arret.request_stop();
    fil.join();
    EXPECT_EQ(lots.at(0), std::vector<fs::path>{chemin});
}

// A path put back just before an exit, while the watch thread holds an open batch it saved a
// moment ago (and so does not save again at once), is in the first batch of the next start.
TEST_F(GuetSauve, UnCheminRemisJusteAvantLaSortieEstDuDemarrageSuivant) {
    const auto ouvert = racine / "Nouveau dossier" / "x.wav";
    const auto chemin = racine / "P" / "remis.wav";
    std::string sauve;
    {
        std::stop_source arret;
        auto fil = guetter(essai, arret);
        atelier.dernier()->injecter(
            plateforme::ChangementFichier{plateforme::GenreChangement::modification, {ouvert}});
        ASSERT_TRUE(soutien::attendre_que([&] { return !entree(essai, racine).is_null(); }));
        reporter(essai.appli, {chemin});
        arret.request_stop();
        fil.join();
        sauve = soutien::DossierTemporaire::lire(essai.donnees() / "suivi-lots.json");
    }
    {
        std::lock_guard v(verrou);
        EXPECT_TRUE(lots.empty());
    }
    soutien::AppliEssai apres;
    apres.dossier.ecrire("suivi-lots.json", sauve);
    std::stop_source arret;
    auto fil = guetter(apres, arret);
    ASSERT_TRUE(soutien::attendre_que([&] {
        return apres.journal().find("2 chemin(s) changés pendant l'absence") != std::string::npos;
    })) << apres.journal();
    manuelle.avancer(5s);
    ASSERT_TRUE(soutien::attendre_que([&] {
        std::lock_guard v(verrou);
        return lots.size() == 1;
    }));
    arret.request_stop();
    fil.join();
    auto premier = lots.at(0);
    std::sort(premier.begin(), premier.end());
    EXPECT_EQ(premier, (std::vector<fs::path>{ouvert, chemin}));
}

// A replay's registry change against a fake database.
struct RejeuDurable : LotsSauves {
    soutien::ServeurEssai serveur;
    fs::path p = racine / "en cours" / "P";
    registre::Registre registre;

    void SetUp() override {
        fs::create_directories(p);
        registre.projets[p.string()] = "projet-p";
        serveur.repondre("POST", "/rest/v1/rpc/renommer_fichier", 200, R"({"aller_retour":false})");
        serveur.repondre("POST", "/rest/v1/rpc/trash_file", 200, "");
    }
    void TearDown() override {
        disque::refuser_ecriture_pour_essai({});
        couper_rejeu_pour_essai({});
    }
    registre::Fiche fiche(std::string fichier) {
        registre::Fiche f;
        f.fichier = std::move(fichier);
        f.projet = "projet-p";
        f.empreinte = "e";
        f.taille = 1;
        return f;
    }
    TriLot lot() {
        TriLot t;
        t.registre = registre::lire(essai.appli);
        return t;
    }
    Resultat<void> rejouer(TriLot t) {
        miroir::ContexteRest contexte{serveur.adresse("/rest/v1"), "cle", "jeton", 0,
                                      serveur.adresse()};
        return soutien::executer(rejouer_tri(essai.appli, contexte, "org-1", std::move(t)));
    }
    // The registry as the disk holds it (the writer's own pause never ends: time stands still).
    registre::Fichiers sur_le_disque() {
        auto r =
            registre::decoder(soutien::DossierTemporaire::lire(essai.donnees() / "dossier.json"));
        return r ? r->fichiers : registre::Fichiers{};
    }
};

TEST_F(RejeuDurable, LeRegistreEstSurLeDisqueAvantLeJournalDuMiroir) {
    const auto a = p / "a.wav";
    const auto a2 = p / "a2.wav";
    const auto c = p / "c.wav";
    registre.fichiers[a.string()] = fiche("f1");
    registre.fichiers[c.string()] = fiche("f3");
    essai.dossier.ecrire("dossier.json", registre::encoder(registre));
    miroir::noter_fait(essai.appli, a, 1, 0, "f1");
    miroir::noter_fait(essai.appli, c, 1, 0, "f3");

    // What the disk's registry said each time the mirror journal was written.
    std::mutex v;
    std::vector<registre::Fichiers> vus;
    disque::refuser_ecriture_pour_essai(
        [&](const fs::path& chemin) -> std::optional<std::error_code> {
            if (chemin.filename() == miroir::FICHIER_FAITS) {
                std::lock_guard g(v);
                vus.push_back(sur_le_disque());
            }
            return std::nullopt;
        });
    // The pair's new file is there, as the replay looks again before it sends.
    std::ofstream(a2) << "x";
    auto t = lot();
    t.paires = {{"f1", a, a2}};
    t.disparus = {{c, "f3", "e", 1}};
    ASSERT_TRUE(rejouer(std::move(t)));

    const auto disque = sur_le_disque();
    EXPECT_TRUE(disque.contains(a2.string()));
    EXPECT_FALSE(disque.contains(a.string()));
    EXPECT_FALSE(disque.contains(c.string()));
    std::lock_guard g(v);
    ASSERT_FALSE(vus.empty());
    EXPECT_TRUE(vus.front().contains(a2.string()));
    EXPECT_FALSE(vus.front().contains(a.string()));
    EXPECT_FALSE(vus.back().contains(c.string()));
}

TEST_F(RejeuDurable, UnRejeuCoupeApresLAppelNeChangeNiRegistreNiJournalPuisSeRejoueSansMal) {
    const auto a = p / "a.wav";
    const auto a2 = p / "a2.wav";
    registre.fichiers[a.string()] = fiche("f1");
    essai.dossier.ecrire("dossier.json", registre::encoder(registre));
    miroir::noter_fait(essai.appli, a, 1, 0, "f1");
    const auto faits_avant =
        soutien::DossierTemporaire::lire(essai.donnees() / miroir::FICHIER_FAITS);
    std::ofstream(a2) << "x";
    couper_rejeu_pour_essai([](const fs::path&) { return true; });
    auto t = lot();
    t.paires = {{"f1", a, a2}};
    EXPECT_FALSE(rejouer(t));
    EXPECT_EQ(serveur.requetes().size(), 1U);
    EXPECT_TRUE(registre::lire(essai.appli)->fichiers.contains(a.string()));
    EXPECT_TRUE(sur_le_disque().contains(a.string()));
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / miroir::FICHIER_FAITS),
              faits_avant);

    // The same pair sorted again: the same name sent again, and everything follows.
    couper_rejeu_pour_essai({});
    t = lot();
    t.paires = {{"f1", a, a2}};
    ASSERT_TRUE(rejouer(std::move(t)));
    EXPECT_EQ(serveur.requetes().size(), 2U);
    EXPECT_EQ(json::parse(serveur.requetes().back().corps)["p_nom"], "a2.wav");
    EXPECT_TRUE(sur_le_disque().contains(a2.string()));
    EXPECT_FALSE(sur_le_disque().contains(a.string()));
}

} // namespace
} // namespace velk::suivi_mac
