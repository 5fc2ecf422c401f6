/*
 * Runs the upload worker against a fake service and checks what reaches the server, the queue, its
 * saved file, the page events and the journal. A test builds a bench, sets the replies to refuse
 * or bend, adds files to the queue, and only then starts the worker. From there the server's
 * threads, the worker's run time and the test share the queue and the model's state, so the tests
 * poll for an outcome before they read it. The worker's pauses run on a clock moved by hand: a
 * retry happens when the test moves time, which lets it look at the entry between two attempts.
 */
#include "envois/envois_travailleur.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/preparer_notificateur.hpp"
#include "envois/depot.hpp"
#include "envois/envois.hpp"
#include "service/reseau.hpp"
#include "service_envois.hpp"
#include "socle/horloge.hpp"
#include "socle/runtime.hpp"
#include "soutien/ecriture_refusee.hpp"
#include "soutien/empreinte_essai.hpp"
#include "soutien/serveur_brut.hpp"
#include "veille/importation.hpp"

namespace velk {
namespace {

using namespace essais_envois;
using envois::EtatTache;
using envois::Tache;
using nlohmann::json;

// A sparse file of `taille` bytes with a few distinct marks, so that misplaced chunks show.
std::filesystem::path fichier_creux(const std::filesystem::path& chemin, std::uint64_t taille) {
    // The file must exist before it can be resized, hence the empty stream opened and closed
    // first. The resize then extends it with zeros, without writing 26 or 60 million bytes.
    std::filesystem::create_directories(chemin.parent_path());
    { std::ofstream(chemin, std::ios::binary); }
    std::filesystem::resize_file(chemin, taille);
    // Opening for both reading and writing keeps the size just set; an output stream alone would
    // truncate the file to nothing.
    std::fstream f(chemin, std::ios::binary | std::ios::in | std::ios::out);
    // The step is no multiple of a chunk size, so the marks fall at a different offset in each
    // chunk that has one. A mark written right at the end would lengthen the file, so a new size
    // needs room after its last mark: 26,000,000 bytes have theirs at 24,000,136, and 60,000,000
    // at 57,000,323.
    for (std::uint64_t pos = 0; pos < taille; pos += 3'000'017) {
        f.seekp(static_cast<std::streamoff>(pos));
        f << "marque " << pos;
    }
    return chemin;
}

std::string contenu(const std::filesystem::path& chemin) {
    return soutien::DossierTemporaire::lire(chemin);
}

// The service model, a signed-in application over it, and the worker on its own run time under
// hand-moved time.
struct Banc {
    // `regler` may change the application's options (another site, for one).
    explicit Banc(const std::function<void(soutien::OptionsAppliEssai&)>& regler = {})
        : essai([&] {
              // The options are changed before the application is built from them, so a test that
              // points to another site has it in place from the start.
              auto o = service.options();
              if (regler) {
                  regler(o);
              }
              return o;
          }()) {
        ServiceEnvois::connecter(essai, essais_service::jeton_pour(3600));
    }
    // The suspension flag is global, not part of the bench. Resetting it here keeps a test that
    // left early on a failed assertion from holding back the worker of the next one.
    ~Banc() { envois::SUSPENDUS = false; }

    // Kept apart from the constructor so that a test can queue files and arrange refusals before
    // the first attempt. Started earlier, the worker could take an entry before its scripted reply
    // is in place.
    void demarrer() {
        socle::Runtime::Options o;
        o.nom = "essai-envois";
        o.fils = 2;
        runtime = std::make_unique<socle::Runtime>(o);
        runtime->lancer(envois::travailleur(essai.appli));
    }
    // Gives a copy taken under the queue's lock, so the caller can read it while the worker goes
    // on changing the entry. The result is empty past the end of the queue: tests that dereference
    // it directly count on the entry having been added and not removed.
    std::optional<Tache> entree(std::size_t i = 0) {
        auto& file = essai.appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        if (i >= file.taches.size()) {
            return std::nullopt;
        }
        return file.taches[i];
    }
    // Looks at the first entry only; a test with two files polls the second through entree(1). A
    // missing entry counts as not there yet, and the result is false when the limit runs out.
    bool attendre_etat(EtatTache etat, std::chrono::milliseconds limite = 120s) {
        return essais_service::attendre_que(
            [&] {
                const auto t = entree();
                return t && t->etat == etat;
            },
            limite);
    }
    // Waits for the worker to sleep (its pause after a failure, or idle), then moves time on.
    void passer(socle::horloge::Duree duree) {
        // Time must not move before the worker sleeps: a pause begun after the move would count
        // from the later time and not end. A failed assertion here leaves this method only, and
        // the test that called it carries on.
        ASSERT_TRUE(manuelle.attendre_dormeurs(1, 60s));
        manuelle.avancer(duree);
    }

    // The order of these members matters. The application is built from the service's options, so
    // the service comes before it. They are destroyed in reverse, so the run time and its worker
    // stop while the application, the server and the clock they use are still there.
    socle::horloge::Manuelle manuelle;
    ServiceEnvois service;
    AppliService essai;
    std::unique_ptr<socle::Runtime> runtime; // stops first
};

TEST(Travailleur, PetitFichierEnUneRequete) {
    Banc banc;
    // 700,000 letters and the 3 of "fin" make the 700,003 bytes expected below, both in the
    // Content-Length header and in the attachment's p_size. The accent and the space in the name
    // check that it survives the trip through a header.
    const auto chemin = banc.essai.dossier.ecrire("Démo 1.wav", std::string(700'000, 'a') + "fin");
    ASSERT_EQ(envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet"), 1U);
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    // The end event follows the entry's last change.
    ASSERT_TRUE(essais_service::attendre_que(
        [&] { return banc.essai.evenements(envois::EVENEMENT_FINI).size() == 1; }));

    EXPECT_EQ(sha256(banc.service.simples["Démo 1.wav"]), *depot::empreinte_fichier(chemin));
    const auto requetes = banc.service.serveur.requetes();
    const auto depot = std::find_if(requetes.begin(), requetes.end(),
                                    [](const auto& r) { return r.chemin == "/api/depot/p-1"; });
    ASSERT_NE(depot, requetes.end());
    EXPECT_EQ(depot->entete("Content-Type"), "audio/wav");
    EXPECT_EQ(depot->entete("Content-Length"), "700003");
    // The deposit route gets the sign-in as the session cookie and no bearer token; the attachment
    // call to the database is the one that carries the Authorization header, as the expired
    // session test shows.
    EXPECT_NE(depot->entete("Cookie").find("sb-abc-auth-token="), std::string::npos);
    EXPECT_FALSE(depot->entetes.contains("Authorization"));

    ASSERT_EQ(banc.service.rattachements.size(), 1U);
    EXPECT_EQ(banc.service.rattachements[0],
              json::parse(R"({"p_project":"p-1","p_name":"Démo 1.wav","p_kind":"audio",
                  "p_path":"depots/Démo 1.wav","p_size":700003,"p_provider":"r2",
                  "p_folder":null,"p_empreinte":null})"));
    const auto t = *banc.entree();
    EXPECT_EQ(t.envoye, t.taille);
    EXPECT_EQ(t.fichier_id, "fichier-1");
    EXPECT_EQ(t.chemin_r2, "depots/Démo 1.wav");
    // No fingerprint on the entry: no pair to record.
    EXPECT_FALSE(std::filesystem::exists(banc.essai.donnees() / "imports.json"));

    // The events of one upload, in order: taken, progress, done, then the end, which comes
    // after the entry reads "fait".
    ASSERT_TRUE(essais_service::attendre_que(
        [&] {
            const auto e = banc.essai.coquille.evenements();
            return !e.empty() && e.back().nom == "velk-bureau-envoi-fini";
        },
        60s));
    // The journal line comes after the end event.
    ASSERT_TRUE(essais_service::attendre_que(
        [&] {
            return banc.essai.journal().find("« Démo 1.wav » déposé dans le projet") !=
                   std::string::npos;
        },
        60s));
    std::vector<std::string> noms;
    for (const auto& e : banc.essai.coquille.evenements()) {
        noms.push_back(e.nom);
    }
    // Four names are checked at the start and three at the end, so seven is the least for which
    // the two slices do not overlap. How many progress events fall between them is left open. The
    // check also keeps the iterator arithmetic below inside the vector.
    ASSERT_GE(noms.size(), 7U);
    EXPECT_EQ(std::vector<std::string>(noms.begin(), noms.begin() + 4),
              (std::vector<std::string>{"velk-bureau-envois", "file-changee", "velk-bureau-envois",
                                        "file-changee"}));
    EXPECT_EQ(
        std::vector<std::string>(noms.end() - 3, noms.end()),
        (std::vector<std::string>{"velk-bureau-envois", "file-changee", "velk-bureau-envoi-fini"}));
    const auto fin = json::parse(banc.essai.coquille.evenements().back().charge);
    EXPECT_EQ(fin["ok"], true);
    EXPECT_EQ(fin["fichier_id"], "fichier-1");
    EXPECT_NE(banc.essai.journal().find("« Démo 1.wav » déposé dans le projet"), std::string::npos);
    // Saved as done: a restart does not send it again.
    const auto lu = envois::lire_taches(contenu(banc.essai.donnees() / "envois.json"));
    ASSERT_TRUE(lu);
    EXPECT_EQ((*lu)[0].etat, EtatTache::fait);
}

// An entry added while the worker has nothing to do is taken at once, not at the end of its
// pause (which hand-moved time never ends here); the worker, idle again on the queue's wake-up,
// is freed with its run time when that stops.
TEST(Travailleur, UneEntreeAjouteePendantLaPauseEstPriseSansEnAttendreLaFin) {
    Banc banc;
    banc.demarrer();
    // Waits until the worker has found the queue empty and gone to sleep. Without this the file
    // could be added before its first look, and the test would pass without the wake-up having
    // played a part.
    ASSERT_TRUE(banc.manuelle.attendre_dormeurs(1, 60s));
    const auto chemin = banc.essai.dossier.ecrire("tout de suite.wav", "contenu");
    ASSERT_EQ(envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet"), 1U);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait, 30s)) << banc.essai.journal();
    // A second one, added once the worker waits again, goes the same way.
    ASSERT_TRUE(banc.manuelle.attendre_dormeurs(1, 60s));
    const auto autre = banc.essai.dossier.ecrire("ensuite.wav", "autre contenu");
    ASSERT_EQ(envois::ajouter(banc.essai.appli, {autre}, "p-1", "Projet"), 1U);
    ASSERT_TRUE(essais_service::attendre_que([&] {
        const auto t = banc.entree(1);
        return t && t->etat == EtatTache::fait;
    })) << banc.essai.journal();
    EXPECT_EQ(banc.service.simples.size(), 2U);
    // The run time is stopped at a known point, with the worker asleep on the queue, rather than
    // at whatever moment the bench is destroyed.
    ASSERT_TRUE(banc.manuelle.attendre_dormeurs(1, 60s));
    banc.runtime.reset();
}

// A data folder that cannot be written (read-only, or full): the queue lives on in memory and
// uploads go on; the journal and the user hear of it once; the first change once the folder
// can be written again writes the whole queue, and no temporary is ever left behind.
TEST(Travailleur, DossierDeDonneesEnLectureSeule) {
    Banc banc;
    // Ties the application's notifier to the fake shell before the first failed write, since the
    // test counts the notifications that arrive there.
    ASSERT_TRUE(main::NOTIFICATEUR(banc.essai.appli)
                    .remplir(main::notificateur_coquille(banc.essai.appli)));
    const auto premier = banc.essai.dossier.ecrire("prise 1.wav", "audio un");
    const auto second = banc.essai.dossier.ecrire("prise 2.wav", "audio deux");
    const auto file = banc.essai.donnees() / "envois.json";
    // The end of the line is the system's own text for a read-only file system, taken from the
    // library rather than written out, so the test does not depend on the platform's wording.
    const std::string ligne = "envoi : écriture de « " + file.string() + " » impossible : " +
                              std::make_error_code(std::errc::read_only_file_system).message();
    {
        // Writing to the folder is refused for as long as this object lives; the end of the block
        // makes it writable again. The first upload therefore runs from start to finish with
        // nothing saved.
        soutien::EcritureRefusee lecture_seule(banc.essai.donnees());
        ASSERT_EQ(envois::ajouter(banc.essai.appli, {premier}, "p-1", "Projet"), 1U);
        banc.demarrer();
        ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
        EXPECT_EQ(banc.entree()->fichier_id, "fichier-1");
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_FALSE(std::filesystem::exists(banc.essai.donnees() / "envois.json.ecriture"));
    }
    // Every change of the upload tried to write; the journal said it once, the user saw it once.
    const auto journal = banc.essai.journal();
    const auto premiere = journal.find(ligne);
    ASSERT_NE(premiere, std::string::npos) << journal;
    // The second search starts one character after the first match, so finding nothing means that
    // the line stands in the journal exactly once.
    EXPECT_EQ(journal.find(ligne, premiere + 1), std::string::npos);
    const auto notes = banc.essai.coquille.notifications();
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0].titre, "File d'envoi non enregistrée");
    EXPECT_NE(notes[0].corps.find(std::make_error_code(std::errc::read_only_file_system).message()),
              std::string::npos);

    // Writable again: the next change writes the queue as memory holds it.
    ASSERT_EQ(envois::ajouter(banc.essai.appli, {second}, "p-1", "Projet"), 1U);
    // The first entry was finished while nothing could be written, so finding it here as done
    // shows that the whole queue is saved from memory, not just the entry that was added.
    ASSERT_TRUE(essais_service::attendre_que([&] {
        const auto lu = envois::lire_taches(contenu(file));
        return lu && lu->size() == 2 && (*lu)[0].etat == EtatTache::fait;
    }));
    // The second upload ends before the bench goes: its reply must find the run time alive.
    ASSERT_TRUE(essais_service::attendre_que([&] {
        // Time moves only if the worker is asleep at this poll. Waiting for a sleeper, as passer
        // does, would not fit here: the worker may already be busy with the second file and have
        // no pause left to end.
        if (banc.manuelle.dormeurs() > 0) {
            banc.manuelle.avancer(std::chrono::seconds(5)); // the worker's pause between tasks
        }
        const auto t = banc.entree(1);
        return t && t->etat == EtatTache::fait;
    }));
    // A write may be under way at this moment; none leaves its temporary behind.
    EXPECT_TRUE(essais_service::attendre_que(
        [&] { return !std::filesystem::exists(banc.essai.donnees() / "envois.json.ecriture"); }));
    EXPECT_EQ(banc.essai.coquille.notifications().size(), 1U);
}

TEST(Travailleur, RattachementNoteLEmpreinteDansLaTableDesImports) {
    Banc banc;
    const auto chemin = banc.essai.dossier.ecrire("prise.wav", "audio");
    ASSERT_EQ(envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet"), 1U);
    {
        auto& file = banc.essai.appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        // A file added by its path has no fingerprint, as the null p_empreinte of the first test
        // shows, so the test puts one on the entry itself. It does so under the lock and before
        // the worker starts, which then takes the entry with the fingerprint on it.
        file.taches[0].empreinte = "empreinte-1";
    }
    // Checked before the start so that the positive answer further down can only come from the
    // upload.
    EXPECT_FALSE(importation::est_importe(banc.essai.appli, "empreinte-1"));
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();

    EXPECT_EQ(banc.service.rattachements.at(0)["p_empreinte"], "empreinte-1");
    EXPECT_TRUE(importation::est_importe(banc.essai.appli, "empreinte-1"));
    // With the full fingerprint of what was sent, the file's content as it stayed.
    EXPECT_EQ(
        json::parse(contenu(banc.essai.donnees() / "imports.json")),
        json({{"empreinte-1", {{"fichier", "fichier-1"}, {"contenu", soutien::sha256("audio")}}}}));
    EXPECT_TRUE(importation::deja_importe(banc.essai.appli, "empreinte-1", chemin));
}

TEST(Travailleur, GrosFichierEnMorceaux) {
    Banc banc;
    // With chunks of 8 MiB, 60,000,000 bytes take 8 of them: seven full ones hold 58,720,256 bytes
    // and the last one the remaining 1,279,744.
    banc.service.taille_morceau = 8'388'608;
    const auto chemin = fichier_creux(banc.essai.dossier / "gros.wav", 60'000'000);
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();

    EXPECT_EQ(sha256(banc.service.assemble("r2/envoi-1/gros.wav")),
              *depot::empreinte_fichier(chemin));
    // The list of chunks already held is asked for even on a new upload, and one single request
    // gets the addresses of all 8 chunks signed.
    EXPECT_EQ(banc.service.actions(),
              (std::vector<std::string>{"ouvrir", "recus", "morceaux", "terminer"}));
    EXPECT_EQ(banc.service.puts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(banc.service.rattachements.at(0)["p_path"], "r2/envoi-1/gros.wav");
    // The record of the open upload is dropped from the entry once it is closed and attached; it
    // is only of use for resuming.
    EXPECT_FALSE(banc.entree()->envoi);
    // Chunks go to the signed address with nothing of ours.
    for (const auto& r : banc.service.serveur.requetes()) {
        if (r.methode == "PUT") {
            for (const char* nom : {"Authorization", "Cookie", "apikey", "User-Agent"}) {
                EXPECT_FALSE(r.entetes.contains(nom)) << nom;
            }
        }
    }
    EXPECT_NE(banc.essai.journal().find("« gros.wav » complet : 8 morceaux, 60000000 octets"),
              std::string::npos);
}

TEST(Travailleur, ReprendAvecLesSeulsMorceauxManquants) {
    Banc banc;
    const auto chemin = fichier_creux(banc.essai.dossier / "coupe.wav", 26'000'000); // 7 chunks
    // The refusal applies once, so the same chunk goes through on the second attempt.
    banc.service.refus_put = [](std::uint64_t n) { return n == 4; };
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }, 120s));
    // The open upload is saved for the next attempt, or the next start of the program.
    const auto sauve = envois::lire_taches(contenu(banc.essai.donnees() / "envois.json"));
    ASSERT_TRUE(sauve);
    ASSERT_TRUE((*sauve)[0].envoi);
    EXPECT_EQ((*sauve)[0].envoi->envoi_id, "envoi-1");
    EXPECT_EQ(banc.entree()->message, "R2 a refusé le morceau 4 (500 Internal Server Error).");

    banc.passer(5s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    // The model also notes the refused try, hence the two 4s. Chunks 1 to 3 are not sent again:
    // they make the 3 × 4,194,304 = 12,582,912 bytes that the journal reports as held, and chunks
    // 4 to 7 are the 4 left to send.
    EXPECT_EQ(banc.service.puts, (std::vector<std::uint64_t>{1, 2, 3, 4, 4, 5, 6, 7}));
    EXPECT_EQ(sha256(banc.service.assemble("r2/envoi-1/coupe.wav")),
              *depot::empreinte_fichier(chemin));
    EXPECT_NE(banc.essai.journal().find("« coupe.wav » reprend : 3 morceaux sur 7 déjà chez R2 "
                                        "(12582912 octets), reste 4 à envoyer"),
              std::string::npos);
}

TEST(Travailleur, FichierModifieEntreDeuxMorceauxRepartDeZero) {
    Banc banc;
    const auto chemin = fichier_creux(banc.essai.dossier / "change.wav", 26'000'000);
    // The flag is kept inside the callback so that the file changes only once. The second upload
    // sends a chunk 2 as well, and a new change at that point would make it start over again.
    banc.service.apres_put = [&, fait = false](std::uint64_t n) mutable {
        if (n == 2 && !fait) {
            fait = true;
            std::fstream f(chemin, std::ios::binary | std::ios::in | std::ios::out);
            // Overwrites bytes in the middle of the file, inside chunk 5, so its size stays
            // 26,000,000. The size alone cannot give the change away; the modification time set
            // below does.
            f.seekp(20'000'000);
            f << "nouveau contenu";
            // Closed before the time is set: bytes still in the stream's buffer would otherwise be
            // written later and replace the chosen modification time with the current one.
            f.close();
            // Leaves the access time alone and gives the modification time a fixed value far from
            // that of the file's creation. The change then shows even on a file system whose time
            // stamps are too coarse to tell two writes in quick succession apart.
            struct timespec temps[2] = {{0, UTIME_OMIT}, {1'900'000'000, 0}};
            ::utimensat(AT_FDCWD, chemin.c_str(), temps, 0);
        }
    };
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }, 120s));
    EXPECT_EQ(banc.entree()->message, "« change.wav » a changé : l'envoi repart de zéro.");
    // The change is noticed before chunk 3 goes out, so the storage does not get a mix of old and
    // new content.
    EXPECT_EQ(banc.service.puts, (std::vector<std::uint64_t>{1, 2}));
    banc.passer(5s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    const auto actions = banc.service.actions();
    // Starting from zero means a new upload: two are opened, the first is left unclosed, and the
    // content is checked under the second one's path, envoi-2.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "ouvrir"), 2);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "terminer"), 1);
    EXPECT_EQ(sha256(banc.service.assemble("r2/envoi-2/change.wav")),
              *depot::empreinte_fichier(chemin));
}

TEST(Travailleur, ProgresNoteApresChaqueMorceauDansLOrdre) {
    Banc banc;
    const auto chemin = fichier_creux(banc.essai.dossier / "suivi.wav", 26'000'000); // 7 chunks
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    // The progress of every chunk reaches the pages, in order and before the upload ends,
    // although it is written while the next chunk goes out.
    std::vector<std::uint64_t> vus;
    for (const auto& e : banc.essai.evenements(envois::EVENEMENT_FILE)) {
        const auto taches = envois::lire_taches(e.charge);
        ASSERT_TRUE(taches);
        ASSERT_EQ(taches->size(), 1U);
        // Events of the queue are also sent when something other than the progress changes, so
        // equal values in a row are merged. A value that went backwards would still show up and
        // fail the comparison.
        if (vus.empty() || vus.back() != (*taches)[0].envoye) {
            vus.push_back((*taches)[0].envoye);
        }
    }
    // The expected steps are 0, then 4 MiB more for each of the six full chunks, up to 25,165,824,
    // then the full 26,000,000 with the shorter seventh chunk.
    std::vector<std::uint64_t> attendus{0};
    for (std::uint64_t n = 1; n <= 6; ++n) {
        attendus.push_back(n * 4 * 1024 * 1024);
    }
    attendus.push_back(26'000'000);
    EXPECT_EQ(vus, attendus);
}

TEST(Travailleur, FichierDisparuEntreDeuxMorceauxAbandonne) {
    Banc banc;
    const auto chemin = fichier_creux(banc.essai.dossier / "parti.wav", 26'000'000);
    banc.service.apres_put = [&](std::uint64_t n) {
        if (n == 2) {
            std::filesystem::remove(chemin);
        }
    };
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    // Unlike a changed file, a missing one fails at once: the entry is not put back in the queue
    // and no time has to be moved.
    ASSERT_TRUE(banc.attendre_etat(EtatTache::echec)) << banc.essai.journal();
    EXPECT_EQ(banc.entree()->message, "Lecture impossible.");
    EXPECT_EQ(banc.service.puts, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(banc.service.rattachements.empty());
    EXPECT_NE(banc.essai.journal().find("envoi : Lecture impossible : No such file or directory"),
              std::string::npos);
    // Kept for a later retry of the same file.
    EXPECT_TRUE(banc.entree()->envoi);
}

TEST(Travailleur, FinDeMorceauxDouteuseNEstPasRattachee) {
    struct Cas {
        std::string nom;
        std::string action;
        ServiceEnvois::Retouche retouche;
        std::string message;
    };
    // Each case bends one reply of the chunk route and gives the message the entry must then show.
    // They cover a wrong total at the close, missing or malformed entries in the signed list, and
    // addresses that would take a chunk out of https.
    const std::vector<Cas> cas = {
        {"octets différents", "terminer",
         [](const json&, json& r, httplib::Response&) { r["octets"] = 1; },
         "R2 a reçu 1 octets sur 26000000 : l'envoi repart de zéro."},
        {"morceau non signé", "morceaux",
         [](const json&, json& r, httplib::Response&) { r["urls"].erase(r["urls"].size() - 1); },
         "Le site n'a pas signé les morceaux."},
        {"adresse en clair", "morceaux",
         [](const json&, json& r, httplib::Response&) {
             std::string url = r["urls"][0]["url"];
             // Cutting the 5 letters of "https" leaves "://" and the rest, so the same address
             // comes back with "http" in front.
             r["urls"][0]["url"] = "http" + url.substr(5);
         },
         "Le site a signé le morceau 1 hors https : refusé."},
        {"morceau sans numéro", "morceaux",
         [](const json&, json& r, httplib::Response&) { r["urls"][0].erase("numero"); },
         "Morceau sans numéro."},
        {"numéro négatif", "morceaux",
         [](const json&, json& r, httplib::Response&) { r["urls"][0]["numero"] = -1; },
         "Morceau sans numéro."},
        {"morceau sans adresse", "morceaux",
         [](const json&, json& r, httplib::Response&) { r["urls"][1]["url"] = 5; },
         "Morceau sans adresse."},
        {"redirigé en clair", "morceaux",
         [](const json&, json& r, httplib::Response&) {
             // The signed address answers with a redirect to the same chunk in clear.
             std::string url = r["urls"][0]["url"];
             // The signed address itself stays in https and passes the check made on it; only the
             // redirect it answers with leads to plain http. This case therefore exercises the
             // refusal at the time of sending, not the one at signing.
             r["urls"][0]["url"] = url.replace(url.find("/r2/"), 4, "/vers-clair/");
         },
         "R2 a redirigé le morceau 1 hors https : refusé."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Banc banc;
        const auto chemin = fichier_creux(banc.essai.dossier / "f.wav", 26'000'000);
        banc.service.retouches[c.action] = c.retouche;
        banc.service.serveur.route(
            "PUT", "/vers-clair/(.*)", [&](const soutien::RequeteRecue& q, httplib::Response& r) {
                // Status 307 keeps the method and the body, so a client that followed it would
                // send the chunk itself over plain http. The captured part of the path names the
                // same chunk on the ordinary storage route.
                r.status = 307;
                r.set_header("Location", fmt::format("http://127.0.0.1:{}/r2/{}",
                                                     banc.service.serveur.port(), q.captures[0]));
            });
        envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
        banc.demarrer();
        ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }, 120s));
        EXPECT_EQ(banc.entree()->message, c.message);
        EXPECT_TRUE(banc.service.rattachements.empty());
        // The altered reply was used up by the first attempt, so the second meets a normal
        // service. It must end with one attachment, which shows that the doubtful attempt left
        // nothing behind that blocks or doubles it.
        banc.passer(5s);
        ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
        EXPECT_EQ(banc.service.rattachements.size(), 1U);
    }
}

TEST(Travailleur, StockageOccupeAttenduSansCompterDEssai) {
    Banc banc;
    banc.service.refus_simples.push_back([](httplib::Response& r) {
        r.status = 503;
        r.set_header("Retry-After", "7");
    });
    const auto chemin = banc.essai.dossier.ecrire("a.wav", "abc");
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] {
        return banc.entree()->message == "Le stockage est occupé, nouvel essai dans 7 s.";
    }));
    EXPECT_EQ(banc.entree()->essais, 0U);
    EXPECT_EQ(banc.entree()->etat, EtatTache::attente);
    ASSERT_TRUE(banc.manuelle.attendre_dormeurs(1, 60s));
    // The 7 seconds of Retry-After are passed as 6 and then 1: after 6 nothing has been stored
    // yet, and the last second frees the worker.
    banc.manuelle.avancer(6s);
    EXPECT_TRUE(banc.service.simples.empty());
    banc.manuelle.avancer(1s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    EXPECT_EQ(banc.entree()->essais, 0U);
    EXPECT_NE(
        banc.essai.journal().find("« a.wav » attend : stockage occupé, nouvel essai dans 7 s"),
        std::string::npos);
}

TEST(Travailleur, SessionExpireeRenouveleeAuProchainEssai) {
    Banc banc;
    banc.service.refus_simples.push_back([](httplib::Response& r) { r.status = 401; });
    const auto chemin = banc.essai.dossier.ecrire("a.wav", "abc");
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }));
    EXPECT_EQ(banc.entree()->message, "Session expirée, renouvelée, l'envoi reprend.");
    // The page renews the sign-in while the worker pauses.
    const auto nouveau = essais_service::jeton_pour(7200);
    ServiceEnvois::connecter(banc.essai, nouveau);
    banc.passer(5s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    const auto requetes = banc.service.serveur.requetes();
    std::vector<std::string> cookies;
    for (const auto& r : requetes) {
        if (r.chemin == "/api/depot/p-1") {
            cookies.push_back(r.entete("Cookie"));
        }
    }
    // The two deposit requests are the one refused with 401 and its retry. The sign-in is read
    // anew for each attempt, so the retry carries the renewed session, and so does the bearer
    // token of the last request.
    ASSERT_EQ(cookies.size(), 2U);
    EXPECT_EQ(cookies[1].find(essais_service::valeur_session(nouveau)) != std::string::npos, true);
    EXPECT_EQ(requetes.back().entete("Authorization"), "Bearer " + nouveau);
}

TEST(Travailleur, EchecsDefinitifs) {
    Banc banc;
    banc.service.quota = R"({"ok":false})";
    const auto plein = banc.essai.dossier.ecrire("plein.wav", "abc");
    const auto parti = banc.essai.dossier.ecrire("parti.wav", "abc");
    envois::ajouter(banc.essai.appli, {plein, parti}, "p-1", "Projet");
    // Removed after it was added, so the entry is in the queue and it is the worker that finds the
    // file gone.
    std::filesystem::remove(parti);
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] {
        return banc.entree(0)->etat == EtatTache::echec && banc.entree(1)->etat == EtatTache::echec;
    }));
    EXPECT_EQ(banc.entree(0)->message, "L'espace de stockage du projet est plein.");
    EXPECT_EQ(banc.entree(1)->message, "Le fichier n'est plus à sa place.");
    // Time is not moved in this test, so the count gets to 3 without the pauses between ordinary
    // attempts: a failure that no retry can mend takes the entry straight to the limit.
    EXPECT_EQ(banc.entree(1)->essais, 3U);
    EXPECT_TRUE(banc.service.simples.empty());
    // The end event follows the entry's last change.
    ASSERT_TRUE(essais_service::attendre_que(
        [&] { return banc.essai.evenements(envois::EVENEMENT_FINI).size() == 2; }));
    for (const auto& e : banc.essai.evenements(envois::EVENEMENT_FINI)) {
        EXPECT_EQ(json::parse(e.charge)["ok"], false);
    }
}

TEST(Travailleur, RienNEstPrisQuandSuspenduOuHorsLigne) {
    Banc banc;
    envois::SUSPENDUS = true;
    const auto chemin = banc.essai.dossier.ecrire("a.wav", "abc");
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    banc.passer(1s);
    banc.passer(1s);
    EXPECT_EQ(banc.entree()->etat, EtatTache::attente);
    // The network is declared lost before the suspension is lifted. In the other order there would
    // be a moment with neither obstacle, and the worker could take the file.
    reseau::perdu(banc.essai.appli);
    envois::SUSPENDUS = false;
    banc.passer(1s);
    banc.passer(3s);
    EXPECT_EQ(banc.entree()->etat, EtatTache::attente);
    EXPECT_EQ(banc.entree()->essais, 0U);
    // Not even the quota was asked for: the worker checks both conditions before it sends anything
    // about an entry.
    EXPECT_TRUE(banc.service.serveur.requetes().empty());
    reseau::retrouve(banc.essai.appli);
    banc.passer(3s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
}

TEST(Travailleur, TailleDeMorceauHorsBornes) {
    struct Cas {
        std::uint64_t taille;
        bool acceptee;
    };
    // The largest chunk accepted is 67,108,864 bytes, or 64 MiB; one byte more is refused, and so
    // is 0. At the limit the 26,000,000 bytes fit in a single chunk, hence the one PUT expected
    // below.
    for (const auto& c : {Cas{0, false}, Cas{67'108'865, false}, Cas{67'108'864, true}}) {
        SCOPED_TRACE(c.taille);
        Banc banc;
        banc.service.taille_morceau = c.taille;
        const auto chemin = fichier_creux(banc.essai.dossier / "f.wav", 26'000'000);
        envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
        banc.demarrer();
        ASSERT_TRUE(banc.attendre_etat(c.acceptee ? EtatTache::fait : EtatTache::echec))
            << banc.essai.journal();
        if (c.acceptee) {
            EXPECT_EQ(banc.service.puts, (std::vector<std::uint64_t>{1}));
            continue;
        }
        EXPECT_EQ(banc.entree()->message,
                  fmt::format("Le site demande des morceaux de {} octets : refusé.", c.taille));
        EXPECT_TRUE(banc.service.puts.empty());
        // The refused upload is not kept on the entry, so a later retry would not resume it with
        // the same chunk size.
        EXPECT_FALSE(banc.entree()->envoi);
    }
}

TEST(Travailleur, ToutDejaTenuVaDroitALaFin) {
    Banc banc;
    const auto chemin = fichier_creux(banc.essai.dossier / "tenu.wav", 26'000'000); // 7 chunks
    // Every chunk goes out, then the close fails: the storage holds them all.
    banc.service.retouches["terminer"] = [](const json&, json&, httplib::Response& r) {
        r.status = 500;
    };
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }));
    ASSERT_EQ(banc.service.puts.size(), 7U);
    banc.passer(5s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    const auto actions = banc.service.actions();
    // Right after the list of held chunks comes the close, with no request for signed addresses in
    // between, since none is left to send. The count of PUTs stays at 7 for the same reason.
    EXPECT_EQ(std::vector<std::string>(actions.end() - 2, actions.end()),
              (std::vector<std::string>{"recus", "terminer"}));
    EXPECT_EQ(banc.service.puts.size(), 7U);
    EXPECT_NE(banc.essai.journal().find("« tenu.wav » reprend : 7 morceaux sur 7 déjà chez R2 "
                                        "(26000000 octets), reste 0 à envoyer"),
              std::string::npos);
}

TEST(Travailleur, EnUneRequeteJusquAuDernierOctetPermis) {
    Banc banc;
    // The two sizes lie on either side of the limit, 25,165,824 bytes or 24 MiB. One byte below it
    // the file goes in a single request; at the limit itself it goes in chunks.
    const auto simple = fichier_creux(banc.essai.dossier / "simple.wav", 25'165'823);
    const auto morceaux = fichier_creux(banc.essai.dossier / "morceaux.wav", 25'165'824);
    envois::ajouter(banc.essai.appli, {simple, morceaux}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que(
        [&] { return banc.entree(1) && banc.entree(1)->etat == EtatTache::fait; }, 120s))
        << banc.essai.journal();
    EXPECT_EQ(banc.service.simples.at("simple.wav").size(), 25'165'823U);
    EXPECT_FALSE(banc.service.simples.contains("morceaux.wav"));
    EXPECT_EQ(sha256(banc.service.assemble("r2/envoi-1/morceaux.wav")),
              *depot::empreinte_fichier(morceaux));
    EXPECT_EQ(banc.service.actions().front(), "ouvrir");
}

TEST(Travailleur, TrenteAttentesDuStockagePuisLaSuivanteCompte) {
    Banc banc;
    // 30 refusals are waited out without counting, and the 31st is the first to count as an
    // attempt.
    for (int i = 0; i < 31; ++i) {
        banc.service.refus_simples.push_back([](httplib::Response& r) {
            r.status = 503;
            r.set_header("Retry-After", "2");
        });
    }
    const auto chemin = banc.essai.dossier.ecrire("a.wav", "abc");
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    // The server's threads take refusals off this list, so it is read under the model's lock. What
    // is missing from the 31 is the number served so far.
    const auto refus_servis = [&] {
        std::lock_guard v(banc.service.verrou);
        return 31 - banc.service.refus_simples.size();
    };
    for (std::size_t n = 1; n <= 30; ++n) {
        // The message is the same in each round, so on its own it would already match from the
        // round before. The number of refusals served tells that this round's refusal has really
        // come.
        ASSERT_TRUE(essais_service::attendre_que([&] {
            return refus_servis() == n &&
                   banc.entree()->message == "Le stockage est occupé, nouvel essai dans 2 s.";
        })) << n;
        EXPECT_EQ(banc.entree()->essais, 0U);
        banc.passer(2s);
    }
    ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }));
    EXPECT_EQ(banc.entree()->etat, EtatTache::attente);
    EXPECT_EQ(banc.entree()->message,
              "Refusé par le site (503). Le stockage est occupé, nouvel essai dans 10 s.");
    // Its line comes once the pause after it is over; the next attempt goes through.
    banc.passer(5s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    EXPECT_NE(banc.essai.journal().find("« a.wav » à reprendre : Refusé par le site (503)"),
              std::string::npos);
}

TEST(Travailleur, TroisiemeEssaiRateEchoue) {
    Banc banc;
    for (int i = 0; i < 3; ++i) {
        banc.service.refus_simples.push_back([](httplib::Response& r) { r.status = 500; });
    }
    const auto chemin = banc.essai.dossier.ecrire("a.wav", "abc");
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    // The first two failures put the entry back in the queue and need the pause to pass. The third
    // ends it, so the wait after the loop moves no time.
    for (std::uint32_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == n; }));
        EXPECT_EQ(banc.entree()->etat, EtatTache::attente);
        banc.passer(5s);
    }
    ASSERT_TRUE(banc.attendre_etat(EtatTache::echec));
    EXPECT_EQ(banc.entree()->essais, 3U);
    // The message ends with a space because an extract of the reply's body would follow it, and
    // here the body is empty. The 409 case of the next test shows one with an extract.
    EXPECT_EQ(banc.entree()->message, "Le site a répondu 500 Internal Server Error. ");
    ASSERT_TRUE(essais_service::attendre_que(
        [&] { return banc.essai.evenements(envois::EVENEMENT_FINI).size() == 1; }));
    EXPECT_EQ(json::parse(banc.essai.evenements(envois::EVENEMENT_FINI)[0].charge)["ok"], false);
    // The journal line follows the outcome, not the entry's final state.
    const auto journal = banc.essai.journal();
    EXPECT_EQ(journal.find("abandonné"), std::string::npos);
    EXPECT_NE(journal.rfind("« a.wav » à reprendre : Le site a répondu 500"), std::string::npos);
}

TEST(Travailleur, EchecsDUnCycle) {
    struct Cas {
        std::string nom;
        std::function<void(Banc&)> regler;
        std::string message;
        // The count tells the two outcomes apart: 1 for a failure that will be retried, 3 for one
        // that ends the entry at once.
        std::uint32_t essais;
        bool envoye; // the file reached the deposit route
    };
    const std::string page = "<html><head><title>Déjà là</title></head><body>x</body></html>";
    const std::vector<Cas> cas = {
        {"quota sans réponse",
         [](Banc& b) { b.service.serveur.couper("POST", "/rest/v1/rpc/depot_autorise"); },
         "Le site n'a pas répondu.", 1, false},
        {"quota illisible", [](Banc& b) { b.service.quota = "<html>panne</html>"; },
         "VELK n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.", 1,
         false},
        {"quota refusé en 4xx, l'envoi suit",
         [](Banc& b) {
             // A 4xx from the quota procedure does not stop the upload. The 500 scripted for the
             // deposit route makes that visible, since the entry ends up with that route's message
             // and not the quota's.
             b.service.serveur.repondre("POST", "/rest/v1/rpc/depot_autorise", 404,
                                        R"({"message":"absent"})");
             b.service.refus_simples.push_back([](httplib::Response& r) { r.status = 500; });
         },
         "Le site a répondu 500 Internal Server Error. ", 1, true},
        {"409 en HTML",
         [&](Banc& b) {
             // Holds the page by reference, which works because the page is declared before the
             // cases and outlives them. From an HTML reply the message keeps only the title.
             b.service.refus_simples.push_back([&](httplib::Response& r) {
                 r.status = 409;
                 r.set_content(page, "text/html");
             });
         },
         "Refusé par le site (409 Conflict). page HTML : Déjà là", 3, true},
        {"réponse illisible",
         [](Banc& b) {
             b.service.refus_simples.push_back(
                 [](httplib::Response& r) { r.set_content("ok", "text/plain"); });
         },
         "Réponse illisible.", 1, true},
        {"sans chemin",
         [](Banc& b) {
             b.service.refus_simples.push_back([](httplib::Response& r) {
                 r.set_content(R"({"chemin":3})", "application/json");
             });
         },
         "Le site n'a pas renvoyé de chemin.", 1, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Banc banc;
        // Applied before the worker starts, so the very first attempt meets the scripted reply.
        c.regler(banc);
        envois::ajouter(banc.essai.appli, {banc.essai.dossier.ecrire("a.wav", "abc")}, "p-1", "P");
        banc.demarrer();
        ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == c.essais; }))
            << banc.essai.journal();
        EXPECT_EQ(banc.entree()->message, c.message);
        EXPECT_EQ(banc.entree()->etat, c.essais == 3 ? EtatTache::echec : EtatTache::attente);
        const auto requetes = banc.service.serveur.requetes();
        EXPECT_EQ(std::any_of(requetes.begin(), requetes.end(),
                              [](const auto& r) { return r.chemin == "/api/depot/p-1"; }),
                  c.envoye);
        EXPECT_TRUE(banc.service.rattachements.empty());
    }
}

TEST(Travailleur, FichierDisparuAvantDeLOuvrir) {
    Banc banc;
    const auto chemin = banc.essai.dossier.ecrire("parti.wav", "abc");
    // Gone after its size was read, while the quota is asked.
    banc.service.serveur.route("POST", "/rest/v1/rpc/depot_autorise",
                               [&](const soutien::RequeteRecue&, httplib::Response& r) {
                                   std::filesystem::remove(chemin);
                                   r.set_content(R"({"ok":true})", "application/json");
                               });
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::echec)) << banc.essai.journal();
    EXPECT_EQ(banc.entree()->message, "Lecture impossible.");
    EXPECT_EQ(banc.entree()->essais, 3U);
    EXPECT_NE(banc.essai.journal().find("envoi : Lecture impossible : No such file or directory"),
              std::string::npos);
    EXPECT_TRUE(banc.service.simples.empty());
}

TEST(Travailleur, FichierQuiGranditPendantLEnvoiNEstPasRattache) {
    Banc banc;
    const auto chemin = banc.essai.dossier.ecrire("prise.wav", "début");
    // Still being written: more bytes land while the first ones are on their way.
    banc.service.refus_simples.push_back([&](httplib::Response& r) {
        // The stream is a temporary, closed at the end of this statement, so the added bytes are
        // in the file before the reply goes out. The reply reports success: it is the file's
        // change, not the server, that makes the attempt fail.
        std::ofstream(chemin, std::ios::binary | std::ios::app) << " et la suite";
        r.set_content(R"({"chemin":"depots/prise.wav"})", "application/json");
    });
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(essais_service::attendre_que([&] { return banc.entree()->essais == 1; }))
        << banc.essai.journal();
    EXPECT_EQ(banc.entree()->etat, EtatTache::attente);
    EXPECT_EQ(banc.entree()->message, "« prise.wav » a changé : l'envoi repart de zéro.");
    EXPECT_TRUE(banc.service.rattachements.empty());
    banc.passer(5s);
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    EXPECT_EQ(banc.service.simples.at("prise.wav"), "début et la suite");
    // "début" takes 6 bytes in UTF-8, with two for the accented letter, and " et la suite" takes
    // 12, so the second attempt attaches 18.
    EXPECT_EQ(banc.service.rattachements.at(0)["p_size"], 18);
}

TEST(Travailleur, LeProgresDUnEnvoiSimpleNeRetientPasLeClientHttp) {
    Banc banc;
    const auto chemin = banc.essai.dossier.ecrire("long.wav", std::string(2 << 20, 'p'));
    // While the upload runs, something else holds the queue's lock: the progress report waits
    // for it, the transfers of the HTTP client must not.
    auto& file = banc.essai.appli.etat<envois::File>();
    // The first promise tells that the other thread holds the queue's lock, the second tells it to
    // let go. Together they fix the order of events without relying on delays.
    std::promise<void> tenu;
    std::promise<void> lacher;
    std::thread verrouilleur;
    banc.service.serveur.route("POST", "/rest/v1/rpc/depot_autorise",
                               [&](const soutien::RequeteRecue&, httplib::Response& r) {
                                   // The lock is taken from inside the quota reply: by then the
                                   // worker has read its entry, and the upload has not begun.
                                   verrouilleur = std::thread([&] {
                                       std::lock_guard v(file.verrou);
                                       tenu.set_value();
                                       lacher.get_future().wait();
                                   });
                                   // The reply waits until the lock is really held, so the whole
                                   // transfer that follows runs against a locked queue.
                                   tenu.get_future().wait();
                                   r.set_content(R"({"ok":true})", "application/json");
                               });
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    // Polls the model under its own lock. Reading the entry instead would wait for the queue's
    // lock, which is held until the release below.
    const bool recu = essais_service::attendre_que([&] {
        std::lock_guard v(banc.service.verrou);
        return banc.service.simples.contains("long.wav");
    });
    // The lock is released and the thread joined before the result is asserted. An assertion that
    // left the test earlier would destroy a thread still running, which ends the whole program. If
    // the quota was never asked for, there is no thread to join.
    lacher.set_value();
    if (verrouilleur.joinable()) {
        verrouilleur.join();
    }
    ASSERT_TRUE(recu) << "the upload stalled while the queue was locked";
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();

    // Its progress still reached the pages, in order, before the end.
    std::vector<std::uint64_t> vus;
    for (const auto& e : banc.essai.evenements(envois::EVENEMENT_FILE)) {
        const auto t = envois::lire_taches(e.charge);
        ASSERT_TRUE(t);
        vus.push_back(t->at(0).envoye);
    }
    EXPECT_TRUE(std::is_sorted(vus.begin(), vus.end()));
    // At least one value strictly between 0 and the 2,097,152 bytes must have been reported; a
    // start and an end alone would not show progress.
    EXPECT_GT(std::count_if(vus.begin(), vus.end(),
                            [](std::uint64_t v) { return v > 0 && v < (2u << 20); }),
              0);
    EXPECT_EQ(vus.back(), 2u << 20);
}

TEST(Travailleur, EntreeRetireePendantSonEnvoi) {
    Banc banc;
    const auto chemin = banc.essai.dossier.ecrire("a.wav", "abc");
    banc.service.refus_simples.push_back([&](httplib::Response& r) {
        auto& file = banc.essai.appli.etat<envois::File>();
        {
            // The queue's lock is held only while clearing it and let go before the reply, since
            // the worker needs it to record the outcome.
            std::lock_guard v(file.verrou);
            file.taches.clear();
        }
        r.set_content(R"({"chemin":"depots/a.wav"})", "application/json");
    });
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    // The entry is gone, so its state cannot be polled; the journal line is what marks the end of
    // this upload. For the same reason no end event is sent.
    ASSERT_TRUE(essais_service::attendre_que([&] {
        return banc.essai.journal().find("« a.wav » déposé dans le projet") != std::string::npos;
    })) << banc.essai.journal();
    // The upload ran to its end and was attached; nothing came back into the queue.
    EXPECT_EQ(banc.service.rattachements.size(), 1U);
    EXPECT_FALSE(banc.entree());
    EXPECT_TRUE(banc.essai.evenements(envois::EVENEMENT_FINI).empty());
}

TEST(Travailleur, NomDuFichierEncodeOctetParOctet) {
    // A site that shows the header as it came, before any decoding.
    soutien::ServeurBrut site(200, "application/json", R"({"chemin":"depots/x"})");
    // Only the site's address changes; the database calls still go to the model. That is why the
    // raw server sees a single request, the deposit. It is declared before the bench so that it
    // outlives the worker that talks to it.
    Banc banc([&](soutien::OptionsAppliEssai& o) { o.reglages.adresse_site = site.adresse(); });
    const auto chemin = banc.essai.dossier.ecrire("Démo 1 (v2)~é.wav", "abc");
    envois::ajouter(banc.essai.appli, {chemin}, "p-1", "Projet");
    banc.demarrer();
    ASSERT_TRUE(banc.attendre_etat(EtatTache::fait)) << banc.essai.journal();
    ASSERT_EQ(site.tetes().size(), 1U);
    const auto tete = site.tetes()[0];
    EXPECT_TRUE(tete.starts_with("POST /api/depot/p-1 HTTP/1.1\r\n")) << tete;
    // The é becomes the two bytes of its UTF-8 form, %C3%A9, the space %20 and the parentheses %28
    // and %29, while the tilde, the dot, letters and digits stay as they are.
    EXPECT_NE(tete.find("\r\nx-nom-fichier: D%C3%A9mo%201%20%28v2%29~%C3%A9.wav\r\n"),
              std::string::npos)
        << tete;
}

} // namespace
} // namespace velk
