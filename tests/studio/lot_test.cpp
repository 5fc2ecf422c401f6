// Studio mode's upload batch, the per-file upload scripted, time moved by hand.

#include "studio/lot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "alertes/maj.hpp"
#include "envois/etat_montee.hpp"
#include "miroir/aides.hpp"
#include "miroir/rest.hpp"
#include "plateforme/essai/actualiseur_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "service/base_signee.hpp"
#include "service/outils_service.hpp"
#include "socle/horloge.hpp"
#include "socle/horloge_asio.hpp"
#include "socle/runtime.hpp"
#include "soutien/appli_essai.hpp"
#include "studio/studio.hpp"

namespace velk::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds one file entry of the project Song. The path is made before the name is moved into the
// entry, and that order matters, since nom may be empty after the move. The fixed change time lets
// a test predict what the index records.
EntreeLot entree(std::string nom, std::uint64_t taille) {
    EntreeLot e;
    e.chemin = fs::path("/studio/Ana/Song") / nom;
    e.artiste = "Ana";
    e.projet = "Song";
    e.sous_dossiers = {"Audio"};
    e.nom = std::move(nom);
    e.nature = "piste";
    e.taille = taille;
    e.modifie = 1'700'000'000;
    return e;
}

// One batch of a pass: its inputs and what the batch left in them.
struct Passe {
    std::string projet = "11111111-1111-4111-8111-111111111111";
    std::vector<EntreeLot> lot;
    ConfigStudio config;
    miroir::ContexteRest contexte;
    // Uses projet, so it must stay declared after it. The batch adds its counts to this line.
    etat_montee::Ligne ligne = etat_montee::ligne_en_attente("/studio/Ana/Song", projet);

    // The batch works on this object's own members, so a Passe has to outlive the future returned
    // for it. Tests read the members only once that future is ready.
    boost::asio::awaitable<void> envoyer(app::Appli& appli) {
        co_await envoyer_lot(projet, appli, lot, config, contexte, ligne);
    }
};

// Runs batches on a real runtime under a hand-moved clock. The clock is declared before the
// runtime, so it is built first and destroyed last, and coroutines still held by the runtime never
// outlive it.
struct Lot : ::testing::Test {
    soutien::AppliEssai essai;
    socle::horloge::Manuelle manuelle;
    socle::Runtime runtime{essais_service::options_runtime()};
    std::mutex verrou;
    std::vector<FichierAMonter> envoyes;
    // Atomic because the uploads change it without the lock, while the test reads it from its own
    // thread.
    std::atomic<int> en_vol{0};
    bool dormir = false; // each upload takes 1 s

    Lot() {
        essai.dossier.ecrire("studio-artists.json", R"({"racine":"/studio","actif":true})");
        // The file name picks the outcome: "rate..." fails with a site refusal, "expire..."
        // succeeds but reports an expired session, and anything else succeeds. The lock is
        // confined to its own block so that it is released before the coroutine suspends.
        remplacer_envoi_pour_essai(
            [this](std::string, FichierAMonter f) -> boost::asio::awaitable<IssueEnvoi> {
                {
                    std::lock_guard v(verrou);
                    envoyes.push_back(f);
                }
                if (dormir) {
                    ++en_vol;
                    co_await socle::horloge::dormir(1s);
                    --en_vol;
                }
                if (f.nom.starts_with("rate")) {
                    co_return IssueEnvoi{Echec("refus du site (500)"), false};
                }
                co_return IssueEnvoi{"id-" + f.nom, f.nom.starts_with("expire")};
            });
    }
    // The scripted upload captures this fixture, so it is removed before the fixture goes away.
    ~Lot() override { remplacer_envoi_pour_essai({}); }

    std::future<void> lancer(Passe& passe) {
        return essais_service::demarrer(runtime, passe.envoyer(essai.appli));
    }
    // Counts how often a text occurs in the journal, which lets a test prove that a line was
    // written exactly once.
    std::size_t lignes(std::string_view motif) {
        const auto j = essai.journal();
        std::size_t n = 0;
        for (auto pos = j.find(motif); pos != std::string::npos; pos = j.find(motif, pos + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(Lot, QuatreFichiersEnMemeTempsDontDeuxRates) {
    dormir = true;
    Passe passe;
    passe.config = *lire_config(essai.appli);
    // The two successes weigh 10 + 30 = 40 bytes and the two failures 20 + 40, so the byte totals
    // below show that failed files are not counted.
    passe.lot = {entree("a.wav", 10), entree("rate1.wav", 20), entree("c.wav", 30),
                 entree("rate2.wav", 40)};
    auto fin = lancer(passe);
    // Time moves only once all four uploads are asleep. A single step of 1 s then ends them
    // together.
    ASSERT_TRUE(manuelle.attendre_dormeurs(4)); // all four upload at once
    EXPECT_EQ(en_vol.load(), 4);
    manuelle.avancer(1s);
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    fin.get();

    // Failed entries leave the batch as well. They are not tried again within it.
    EXPECT_TRUE(passe.lot.empty());
    EXPECT_EQ(passe.config.erreurs, 2u);
    EXPECT_EQ(passe.config.fichiers_montes, 2u);
    EXPECT_EQ(passe.config.octets_montes, 40u);
    EXPECT_EQ(passe.ligne.echecs, 2u);
    EXPECT_EQ(passe.ligne.montes, 2u);
    EXPECT_EQ(passe.ligne.octets_montes, 40u);
    EXPECT_EQ(lignes("studio : « /studio/Ana/Song/rate1.wav » pas monté (refus du site (500))"),
              1u);
    EXPECT_EQ(lignes("studio : « /studio/Ana/Song/rate2.wav » pas monté (refus du site (500))"),
              1u);
    EXPECT_EQ(lignes("pas monté"), 2u);
    const auto faits = miroir::index_faits(essai.appli);
    EXPECT_EQ(faits.size(), 2u);
    // The index keeps the size and the change time for each path. Only the successes are in it, so
    // rate1 and rate2 are still seen as not uploaded.
    EXPECT_EQ(faits.at("/studio/Ana/Song/a.wav"),
              (std::pair<std::uint64_t, std::uint64_t>{10, 1'700'000'000}));
    EXPECT_EQ(faits.count("/studio/Ana/Song/c.wav"), 1u);
    EXPECT_EQ(lire_config(essai.appli), passe.config); // saved once, at the end

    // The job is given the entry's file, titled by its project folder.
    ASSERT_EQ(envoyes.size(), 4u);
    // Found by name, because uploads that run at the same time may be recorded in any order.
    const auto f = std::find_if(envoyes.begin(), envoyes.end(),
                                [](const auto& e) { return e.nom == "a.wav"; });
    ASSERT_NE(f, envoyes.end());
    EXPECT_EQ(f->chemin, "/studio/Ana/Song/a.wav");
    EXPECT_EQ(f->titre, "Song");
    // The depth matches the number of sub-folders of the entry, here just "Audio".
    EXPECT_EQ(f->profondeur, 1u);
    EXPECT_EQ(f->nature, "piste");
}

TEST_F(Lot, UneLigneParTrancheDe15Go) {
    plateforme::Remplacements r;
    // A fixed free space makes the line predictable. 123,987,654,321 bytes is written as 123 Go,
    // so the figure is cut and not rounded.
    r.espace_libre = [](const fs::path&) -> std::uint64_t { return 123'987'654'321; };
    plateforme::PoseRemplacements pose(std::move(r));
    Passe passe;
    passe.config = *lire_config(essai.appli);
    // One byte short of the first 15 Go slice. The batch adds 2 + 5 bytes and reaches
    // 15,000,000,006, which crosses it once.
    passe.config.octets_montes = 14'999'999'999;
    passe.config.projets_crees = 3;
    passe.config.erreurs = 1;
    passe.lot = {entree("a.wav", 2), entree("b.wav", 5)};
    auto fin = lancer(passe);
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(passe.config.lots, 1u);
    EXPECT_EQ(lignes("studio : lot 1 : 15.0 Go montés, 3 projets créés, 1 erreurs, 123 Go libres"),
              1u);
    EXPECT_EQ(lignes("studio : lot "), 1u);

    Passe grosse;
    grosse.config = *lire_config(essai.appli);
    grosse.config.octets_montes = 0;
    grosse.config.lots = 0;
    grosse.config.projets_crees = 0;
    grosse.config.erreurs = 0;
    // 31 Go crosses both the 15 and the 30 Go marks in one file. The counter goes to 2, but a
    // single line is written, for the last slice reached.
    grosse.lot = {entree("enorme.wav", 31'000'000'000)};
    fin = lancer(grosse);
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(grosse.config.lots, 2u);
    EXPECT_EQ(lignes("studio : lot 2 : 31.0 Go montés, 0 projets créés, 0 erreurs, 123 Go libres"),
              1u);
    EXPECT_EQ(lignes("studio : lot "), 2u);
}

TEST_F(Lot, UneMiseAJourPreteAttendueUneFoisParVersion) {
    // Puts a ready update in the application's state, under its lock, because the batch reads that
    // state from the runtime.
    auto preparer = [&](std::string version) {
        auto& prete = essai.appli.etat<maj::MajPrete>();
        std::lock_guard v(prete.verrou);
        prete.contenu = maj::Prete{plateforme::MiseAJour{std::move(version), "u", "s"},
                                   plateforme::essai::paquet_essai("paquet")};
    };
    // Runs a one-file batch by moving the clock 15 s at a time and returns how many moves it took.
    // 0 means the batch ended without waiting.
    auto pas_pour_un_lot = [&] {
        Passe passe;
        passe.config = *lire_config(essai.appli);
        passe.lot = {entree("a.wav", 1)};
        auto fin = lancer(passe);
        const int pas = essais_service::conduire(
            manuelle, [&] { return essais_service::pret(fin); }, 15s);
        fin.get();
        return pas;
    };
    preparer("7.1.0");
    // Eight moves of 15 s make 120 s of waiting for the update to be installed. The upload then
    // goes ahead anyway, as the count of sent files shows.
    EXPECT_EQ(pas_pour_un_lot(), 8);
    EXPECT_EQ(envoyes.size(), 1u);
    EXPECT_EQ(pas_pour_un_lot(), 0); // the same version: no second wait
    preparer("7.2.0");
    // The wait is remembered by version in the application and not in the batch, so a newer
    // version earns a wait of its own.
    EXPECT_EQ(pas_pour_un_lot(), 8);
    EXPECT_EQ(envoyes.size(), 3u);
}

TEST_F(Lot, LeDrapeauDInstallationRetientLeLot) {
    // Unlike a ready update, this flag holds the batch for as long as it is set.
    maj::MAJ_EN_ATTENTE(essai.appli) = true;
    Passe passe;
    passe.config = *lire_config(essai.appli);
    passe.lot = {entree("a.wav", 1)};
    auto fin = lancer(passe);
    const int pas = essais_service::conduire(
        manuelle, [&] { return essais_service::pret(fin); }, 5s, 1,
        [&](int n) {
            // The flag drops at the twelfth move of 5 s, after 60 s. The batch must end on that
            // same move, so the count of 12 shows that it neither started early nor waited on.
            if (n == 12) {
                maj::MAJ_EN_ATTENTE(essai.appli) = false;
            }
        });
    fin.get();
    EXPECT_EQ(pas, 12);
    EXPECT_EQ(envoyes.size(), 1u);
}

TEST_F(Lot, UnLotVideEnregistreQuandMeme) {
    Passe passe;
    passe.config = *lire_config(essai.appli);
    auto fin = lancer(passe);
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(envoyes.empty());
    EXPECT_EQ(passe.config, *lire_config(essai.appli));
    // The fixture's state file has no such key, so finding it proves that the empty batch wrote
    // the configuration back.
    EXPECT_NE(soutien::DossierTemporaire::lire(essai.dossier / "studio-artists.json")
                  .find("\"sans_attendre\": false"),
              std::string::npos);
}

// A session that expired during an upload: the pass's next calls use the renewed token.
struct LotSession : ::testing::Test, essais_service::BaseSignee {
    // The scripted upload captures nothing here. Only files named "expire..." report that the
    // session ended while they were going up.
    LotSession() {
        remplacer_envoi_pour_essai(
            [](std::string, FichierAMonter f) -> boost::asio::awaitable<IssueEnvoi> {
                co_return IssueEnvoi{"id-" + f.nom, f.nom.starts_with("expire")};
            });
    }
    ~LotSession() override { remplacer_envoi_pour_essai({}); }
};

TEST_F(LotSession, UneExpirationRenouvelleLeContexte) {
    socle::Runtime runtime{essais_service::options_runtime()};
    Passe passe;
    passe.config.racine = "/studio";
    passe.config.actif = true;
    passe.contexte.jeton = "ancien";
    passe.lot = {entree("a.wav", 1)};
    auto fin = essais_service::demarrer(runtime, passe.envoyer(essai.appli));
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    // A normal upload leaves the token alone, even though this made-up one differs from the
    // signed-in session.
    EXPECT_EQ(passe.contexte.jeton, "ancien");

    passe.lot = {entree("expire.wav", 1)};
    fin = essais_service::demarrer(runtime, passe.envoyer(essai.appli));
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    // The flag on a successful upload is enough to refresh the context held by the pass. The file
    // itself still counts as uploaded.
    EXPECT_NE(passe.contexte.jeton, "ancien");
    EXPECT_FALSE(passe.contexte.jeton.empty());
    // The same Passe served both batches, so its counter adds up: 1 + 1.
    EXPECT_EQ(passe.config.fichiers_montes, 2u);
}

} // namespace
} // namespace velk::studio
