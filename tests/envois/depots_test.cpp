// Deposits of dropped, picked or command-line files: what is kept, remembered and announced,
// the start wait, the sending to a project and the picker.

#include "envois/depots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/evenements_fenetre.hpp"
#include "app/preparer_notificateur.hpp"
#include "envois/envois_file.hpp"
#include "etat/json.hpp"
#include "miroir/noms_ignores.hpp"
#include "noyau/appli.hpp"
#include "noyau/entree_valeurs.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using plateforme::essai::EvenementEmis;

// The list is shared by the whole process and not tied to one AppliEssai, so a deposit left by one
// test would show up in the next.
void vider_en_attente() {
    auto& liste = depots::EN_ATTENTE();
    std::lock_guard v(liste.verrou);
    liste.depots.clear();
}

std::vector<depots::DepotEnAttente> en_attente() {
    auto& liste = depots::EN_ATTENTE();
    std::lock_guard v(liste.verrou);
    // The copy is made while the lock is held, so callers can read the result without it, even if
    // a deposit arrives meanwhile.
    return liste.depots;
}

std::vector<std::string> ids_en_attente() {
    std::vector<std::string> ids;
    for (const auto& d : en_attente()) {
        ids.push_back(d.id);
    }
    return ids;
}

// A start instant far enough back that no deposit waits.
socle::horloge::Instant lance_il_y_a_longtemps() {
    // One hour is well past the 8 seconds a deposit waits after the start, so deposer returns
    // without sleeping.
    return socle::horloge::maintenant() - 1h;
}

using soutien::attendre_que;

// Gives the tests an application with an empty waiting list and a working notifier. The list is
// cleared on both sides, since tests outside this fixture use it too.
struct Deposer : ::testing::Test {
    Deposer() {
        vider_en_attente();
        // Without this step the notices are dropped silently, as SansNotificateurRienNEstMontre
        // checks below.
        main::NOTIFICATEUR(essai.appli).remplir(main::notificateur_coquille(essai.appli));
    }
    ~Deposer() override { vider_en_attente(); }

    // Keeps the deposit events among those the test shell recorded, in the order they were sent.
    std::vector<EvenementEmis> annonces() const {
        std::vector<EvenementEmis> trouves;
        for (auto& e : essai.coquille.evenements()) {
            if (e.nom == depots::EVENEMENT_DEPOT) {
                trouves.push_back(e);
            }
        }
        return trouves;
    }
    // Makes one deposit of a file and gives its identifier.
    std::string deposer_un(const std::string& nom) {
        // The count before and after proves that this call made exactly one announcement, so the
        // last one holds the identifier wanted. The file has 10 bytes because an empty one would
        // be set aside.
        const auto avant = annonces().size();
        depots::deposer(essai.appli, {essai.dossier.ecrire(nom, "0123456789")},
                        lance_il_y_a_longtemps());
        const auto apres = annonces();
        EXPECT_EQ(apres.size(), avant + 1);
        return nlohmann::json::parse(apres.back().charge).at("depot").get<std::string>();
    }

    soutien::AppliEssai essai;
};

TEST(DepotsPresents, GardeLesFichiersNonVidesAvecLeurTaille) {
    soutien::DossierTemporaire d;
    const auto vide = d.ecrire("vide.wav", "");
    const auto dix = d.ecrire("dix.wav", "0123456789");
    // Neither the missing path nor the empty file is an error: both are left out, and the size
    // comes along so that the announcement can add it up.
    const auto presents = depots::fichiers_presents({d / "absent.wav", vide, dix});
    ASSERT_EQ(presents.size(), 1U);
    EXPECT_EQ(presents[0].first, dix);
    EXPECT_EQ(presents[0].second, 10U);
}

TEST(DepotsNoms, NomsIgnores) {
    // What follows a prefix may be empty: "._" and "AbletonTmp-" are ignored as they stand. For
    // Icon the carriage return is part of the name, as macOS writes it for custom folder icons.
    for (const char* nom : {".DS_Store", "._a.wav", "._", ".localized", "Icon\r", "AbletonTmp-12",
                            "AbletonTmp-", "a.wav.velkpart", "a.wav.velknouveau", "VELK Rendu 2"}) {
        EXPECT_TRUE(miroir::nom_a_ignorer(nom)) << nom;
    }
    // These come close to the rules without meeting them: no dash after AbletonTmp, no dot before
    // DS_Store, no carriage return after Icon. A text file is not an ignored name; it is set aside
    // later for not being audio.
    for (const char* nom : {"a.wav", "_", ".", "AbletonTmp", "Icon", "DS_Store", "notes.txt"}) {
        EXPECT_FALSE(miroir::nom_a_ignorer(nom)) << nom;
    }
}

TEST_F(Deposer, UnDossierDonneLAnnonceDansLOrdreDesChemins) {
    const auto a = essai.dossier.ecrire("lot/a.wav", "aaaaa");
    const auto b = essai.dossier.ecrire("lot/b.wav", "0123456789");
    const auto c = essai.dossier.ecrire("lot/sous/c.flac", "ccc");
    const auto x = essai.dossier.ecrire("lot/x.caf", "xx");
    // The four entries from here on have ignored names, or lie in a folder that has one, and do
    // not enter the count of files set aside. The text file and the empty .wav after them do.
    essai.dossier.ecrire("lot/.DS_Store", "d");
    essai.dossier.ecrire("lot/._a.wav", "m");
    essai.dossier.ecrire("lot/Icon\r", "i");
    essai.dossier.ecrire("lot/AbletonTmp-3/t.wav.velkpart", "t");
    essai.dossier.ecrire("lot/notes.txt", "n");
    essai.dossier.ecrire("lot/vide.wav", "");

    // The folder and, again, one of its files: the second sighting is set aside.
    depots::deposer(essai.appli, {essai.dossier / "lot", a}, lance_il_y_a_longtemps());

    const auto emis = annonces();
    ASSERT_EQ(emis.size(), 1U);
    EXPECT_FALSE(emis[0].fenetre); // to every window
    const auto annonce = nlohmann::json::parse(emis[0].charge);
    const auto id = annonce.at("depot").get<std::string>();
    // The identifier is a version 4 UUID in lower case: 36 characters with the dashes, and the
    // version digit at index 14.
    ASSERT_EQ(id.size(), 36U);
    EXPECT_EQ(id[14], '4');
    for (const char ch : id) {
        EXPECT_TRUE(ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
    }
    // Counted: a, b, c, x, notes.txt, vide.wav, and a once more; 4 kept.
    EXPECT_EQ(emis[0].charge,
              R"({"depot":")" + id +
                  R"(","fichiers":[{"nom":"a.wav","taille":5,"nature":"piste"},)"
                  R"({"nom":"b.wav","taille":10,"nature":"piste"},)"
                  R"({"nom":"c.flac","taille":3,"nature":"piste"},)"
                  R"({"nom":"x.caf","taille":2,"nature":"autre"}],"octets":20,"ignores":3})");

    const auto liste = en_attente();
    ASSERT_EQ(liste.size(), 1U);
    EXPECT_EQ(liste[0].id, id);
    // The remembered paths follow the same order as the announced files, which is what links a
    // line on the page to a file here.
    EXPECT_EQ(liste[0].fichiers, (std::vector<fs::path>{a, b, c, x}));
    EXPECT_NE(essai.journal().find("dépôt " + id +
                                   " : 4 piste(s), 3 élément(s) écarté(s), transmis à la page"),
              std::string::npos);
    EXPECT_TRUE(essai.coquille.notifications().empty());
}

TEST_F(Deposer, UnFichierAudioEtUnTexte) {
    depots::deposer(essai.appli,
                    {essai.dossier.ecrire("a.wav", "a"), essai.dossier.ecrire("a.txt", "t")},
                    lance_il_y_a_longtemps());
    const auto emis = annonces();
    ASSERT_EQ(emis.size(), 1U);
    const auto annonce = nlohmann::json::parse(emis[0].charge);
    EXPECT_EQ(annonce.at("fichiers").size(), 1U);
    // A file given directly and refused for its extension counts as set aside, just like one found
    // in a folder.
    EXPECT_EQ(annonce.at("ignores"), 1);
    EXPECT_EQ(annonce.at("octets"), 1);
}

TEST_F(Deposer, RienDAudioNeDonneQueLaLigneEtLAvisQuandDesCheminsOntEteDonnes) {
    essai.dossier.ecrire("sans/notes.txt", "n");
    essai.dossier.ecrire("sans/image.png", "p");
    essai.dossier.ecrire("sans/.DS_Store", "d");
    essai.dossier.ecrire("sans/vide.wav", "");
    struct Cas {
        std::vector<fs::path> chemins;
        std::string ligne;
        bool avis;
    };
    // In the folder, the text, the image and the empty .wav make 3 set aside; .DS_Store is not
    // counted. Missing paths count as given but not as set aside. With no path at all the line is
    // logged, but no notice appears.
    const std::vector<Cas> cas{
        {{essai.dossier / "sans"},
         "dépôt sans piste (1 chemin(s), 3 écarté(s)) : rien d'annoncé",
         true},
        {{}, "dépôt sans piste (0 chemin(s), 0 écarté(s)) : rien d'annoncé", false},
        {{essai.dossier / "absent.wav", essai.dossier / "absent"},
         "dépôt sans piste (2 chemin(s), 0 écarté(s)) : rien d'annoncé",
         true},
    };
    // The shell keeps its notices from one case to the next, so the expected number is a running
    // total.
    std::size_t avis = 0;
    for (const auto& c : cas) {
        depots::deposer(essai.appli, c.chemins, lance_il_y_a_longtemps());
        EXPECT_NE(essai.journal().find(c.ligne), std::string::npos) << c.ligne;
        avis += c.avis ? 1 : 0;
        const auto notifications = essai.coquille.notifications();
        ASSERT_EQ(notifications.size(), avis) << c.ligne;
        if (c.avis) {
            EXPECT_EQ(notifications.back().titre, "Rien à envoyer");
            EXPECT_EQ(notifications.back().corps,
                      "Glisse des fichiers audio (WAV, AIFF, MP3, FLAC…) sur la fenêtre pour les "
                      "envoyer dans un projet. Un projet entier s'ouvre avec « Ouvrir » dans "
                      "VELK.");
        }
    }
    EXPECT_TRUE(annonces().empty());
    EXPECT_TRUE(en_attente().empty());
}

TEST(DepotsAvis, SansNotificateurRienNEstMontre) {
    vider_en_attente();
    // This application is built outside the fixture, so its notifier is not filled. The notice is
    // lost, but the log line must still be written.
    soutien::AppliEssai essai;
    depots::deposer(essai.appli, {essai.dossier.ecrire("notes.txt", "n")},
                    lance_il_y_a_longtemps());
    EXPECT_TRUE(essai.coquille.notifications().empty());
    EXPECT_NE(essai.journal().find("dépôt sans piste (1 chemin(s), 1 écarté(s))"),
              std::string::npos);
}

TEST_F(Deposer, UneAnnonceRateeResteEnMemoireEtLeJournalLeDit) {
    // Makes the shell's next sending of an event fail with this message, which must turn up in the
    // log.
    essai.coquille.echouer("emettre", "page absente");
    depots::deposer(essai.appli, {essai.dossier.ecrire("a.wav", "a")}, lance_il_y_a_longtemps());
    const auto liste = en_attente();
    // The deposit is remembered although the page was not told, so its identifier can still be
    // used.
    ASSERT_EQ(liste.size(), 1U);
    const auto journal = essai.journal();
    EXPECT_NE(journal.find("dépôt " + liste[0].id +
                           " : 1 piste(s), 0 élément(s) écarté(s), non transmis à la page "
                           "(page absente)"),
              std::string::npos);
    // The failure line also contains "transmis à la page", but followed by the reason. Searching
    // with the line end tells the success line apart.
    EXPECT_EQ(journal.find("transmis à la page\n"), std::string::npos);
}

TEST_F(Deposer, AttendHuitSecondesApresLeLancement) {
    // Time now moves only through avancer. The clock has to exist before lancement is read, so
    // that both are on the same time.
    socle::horloge::Manuelle horloge;
    const auto fichier = essai.dossier.ecrire("a.wav", "a");
    // 2 of the 8 seconds have already gone by, so the deposit has 6 left to sleep: the 5 and the 1
    // added below.
    const auto lancement = socle::horloge::maintenant() - 2s;
    // The deposit blocks while it waits, so it runs on its own thread and this one moves the
    // clock.
    auto fin =
        std::async(std::launch::async, [&] { depots::deposer(essai.appli, {fichier}, lancement); });
    // Without waiting for the sleeper, the clock could move before the deposit reads it, and the
    // remaining time would come out shorter.
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    EXPECT_TRUE(annonces().empty());
    horloge.avancer(5s);
    // These 50 ms are real time: enough for a deposit woken too early, at 7 seconds, to show
    // itself.
    EXPECT_EQ(fin.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(annonces().empty());
    horloge.avancer(1s);
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(annonces().size(), 1U);
    // The total is exactly 8 seconds, which confirms that nothing else moved the clock.
    EXPECT_EQ(socle::horloge::maintenant() - lancement, 8s);
}

TEST_F(Deposer, NAttendPlusPasseHuitSecondes) {
    socle::horloge::Manuelle horloge;
    const auto fichier = essai.dossier.ecrire("a.wav", "a");
    // Exactly 8 seconds is the boundary: nothing remains to wait for.
    const auto lancement = socle::horloge::maintenant() - 8s;
    auto fin =
        std::async(std::launch::async, [&] { depots::deposer(essai.appli, {fichier}, lancement); });
    // The clock does not move: a deposit that slept would never end.
    ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
    // No thread is asleep on the clock, so the deposit went straight through.
    EXPECT_EQ(horloge.dormeurs(), 0U);
    EXPECT_EQ(annonces().size(), 1U);
}

TEST_F(Deposer, EnvoyerDeuxFoisLeMemeDepot) {
    const auto a = essai.dossier.ecrire("a.wav", "aa");
    const auto b = essai.dossier.ecrire("b.wav", "bbb");
    depots::deposer(essai.appli, {a, b}, lance_il_y_a_longtemps());
    const auto autre = deposer_un("c.wav");
    // Deposits are kept in order of arrival, so the first entry is the one made of a and b.
    const auto id = en_attente().at(0).id;

    auto r = depots::envoyer(essai.appli, id, "projet-1", "Mon titre");
    ASSERT_TRUE(r) << r.error();
    // The value returned is the number of files put in the queue.
    EXPECT_EQ(*r, 2U);
    {
        // The block releases the queue's lock before depots::envoyer, which fills that queue, is
        // called again.
        auto& file = essai.appli.etat<envois::File>();
        std::lock_guard v(file.verrou);
        ASSERT_EQ(file.taches.size(), 2U);
        EXPECT_EQ(file.taches[0].chemin, a.string());
        EXPECT_EQ(file.taches[1].chemin, b.string());
        for (const auto& t : file.taches) {
            EXPECT_EQ(t.projet, "projet-1");
            EXPECT_EQ(t.projet_titre, "Mon titre");
            EXPECT_EQ(t.etat, envois::EtatTache::attente);
        }
    }
    // Sending takes the deposit out of the waiting list and leaves the other one alone.
    EXPECT_EQ(ids_en_attente(), std::vector<std::string>{autre});

    // An identifier already used, an unknown one and an empty one get the same answer, so sending
    // twice cannot queue the files twice.
    for (const auto& inconnu : {id, std::string("inconnu"), std::string()}) {
        auto encore = depots::envoyer(essai.appli, inconnu, "projet-1", "Mon titre");
        ASSERT_FALSE(encore);
        EXPECT_EQ(encore.error(),
                  "Ce dépôt n'existe plus. Glisse à nouveau les fichiers sur la fenêtre.");
    }
    EXPECT_EQ(ids_en_attente(), std::vector<std::string>{autre});
}

TEST_F(Deposer, UnDepotPerimeResteValableJusquAuDepotSuivant) {
    // A fixed start makes the ages exact. Counting from it, the deposits below are made at 0, 0,
    // 3599, 4000, 7599 and 7600 seconds.
    socle::horloge::Manuelle horloge(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    const auto ancien = deposer_un("a.wav");
    const auto envoye_tard = deposer_un("b.wav");
    horloge.avancer(3599s);
    const auto recent = deposer_un("c.wav");
    EXPECT_EQ(ids_en_attente(), (std::vector<std::string>{ancien, envoye_tard, recent}));

    // Older than 3,600 s: still sent while no deposit came since.
    horloge.avancer(401s);
    // The deposit is now 3599 + 401 = 4000 seconds old. Sending does not look at its age; old
    // entries are removed when a new deposit arrives.
    auto r = depots::envoyer(essai.appli, envoye_tard, "p", "P");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 1U);

    // A deposit dated in the future is never stale.
    {
        auto& liste = depots::EN_ATTENTE();
        std::lock_guard v(liste.verrou);
        // The entry is added by hand, dated 90,000 seconds after the start while the clock stands
        // at 4,000. Its age would be negative, so an unsigned subtraction would make it look very
        // old.
        liste.depots.push_back({"futur", 1'700'000'000 + 90'000, {}});
    }
    const auto nouveau = deposer_un("d.wav");
    // The new deposit removes ancien, 4,000 seconds old, and keeps recent, which is 401 seconds
    // old.
    EXPECT_EQ(ids_en_attente(), (std::vector<std::string>{recent, "futur", nouveau}));
    auto perime = depots::envoyer(essai.appli, ancien, "p", "P");
    ASSERT_FALSE(perime);
    EXPECT_EQ(perime.error(), depots::DEPOT_INCONNU);

    // 3,599 s old is kept, exactly 3,600 s is stale.
    horloge.avancer(3599s);
    const auto avant_dernier = deposer_un("e.wav");
    // At 7,599 seconds recent is 4,000 seconds old and goes, while nouveau is 3,599 seconds old
    // and stays for one more second.
    EXPECT_EQ(ids_en_attente(), (std::vector<std::string>{"futur", nouveau, avant_dernier}));
    horloge.avancer(1s);
    const auto dernier = deposer_un("f.wav");
    EXPECT_EQ(ids_en_attente(), (std::vector<std::string>{"futur", avant_dernier, dernier}));
}

// Adds a main window and a manual clock to the fixture, for deposits that come from the file
// picker or from a drop on the window.
struct Choix : Deposer {
    Choix() {
        // The start instant lies at least 9 s back, whenever it was first read.
        main::DEBUT();
        // Nine seconds exceed the 8 of the start wait; otherwise the deposit would sleep on a
        // clock that no test here moves again.
        horloge.avancer(9s);
        plateforme::ReglagesFenetre r;
        r.etiquette = "principale";
        EXPECT_TRUE(essai.coquille.creer_fenetre(r));
        // The window starts hidden and without focus, so finding it shown later proves that the
        // picker brought it back.
        essai.coquille.regler_fenetre("principale", false, std::nullopt, false);
    }
    // The deposit runs on the shell's blocking pool; wait for its last line.
    bool attendre_depot() {
        // The words also occur in the line for a failed announcement, so the wait ends either way;
        // the tests then check the events themselves.
        return attendre_que(
            [&] { return essai.journal().find("transmis à la page") != std::string::npos; });
    }
    socle::horloge::Manuelle horloge;
};

TEST_F(Choix, AnnulerOuNeRienChoisirNeFaitRien) {
    essai.coquille.repondre_fichiers(std::nullopt);
    depots::choisir_fichiers(essai.appli);
    essai.coquille.repondre_fichiers(std::vector<plateforme::CheminChoisi>{});
    depots::choisir_fichiers(essai.appli);
    // Only addresses that are not files of this computer.
    essai.coquille.repondre_fichiers(std::vector<plateforme::CheminChoisi>{
        plateforme::AdresseChoisie{"https://exemple.fr/a.wav"},
        plateforme::AdresseChoisie{"file://autre/a.wav"}});
    depots::choisir_fichiers(essai.appli);

    const auto dialogues = essai.coquille.dialogues();
    // The dialog was opened each time, so the silence checked below comes from the answers and not
    // from a picker that did not open.
    ASSERT_EQ(dialogues.size(), 3U);
    EXPECT_EQ(dialogues[0].fichiers.titre, "Quels fichiers déposer dans VELK ?");
    EXPECT_TRUE(dialogues[0].fichiers.plusieurs);
    EXPECT_TRUE(dialogues[0].fichiers.filtres.empty());
    const auto f = essai.coquille.fenetre("principale");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->visible);
    EXPECT_FALSE(f->focus);
    std::this_thread::sleep_for(50ms); // a deposit started by mistake would have logged by now
    EXPECT_EQ(essai.journal().find("dépôt"), std::string::npos);
    EXPECT_TRUE(essai.coquille.evenements().empty());
}

TEST_F(Choix, LesFichiersChoisisDeviennentUnDepotEtLaFenetreRevient) {
    const auto a = essai.dossier.ecrire("a.wav", "aa");
    const auto b = essai.dossier.ecrire("dossier b/b.wav", "bbb");
    // The choice mixes a plain path, a file address whose %20 must be decoded to a space, and a
    // web address, which is dropped without spoiling the other two.
    essai.coquille.repondre_fichiers(std::vector<plateforme::CheminChoisi>{
        a, plateforme::AdresseChoisie{"file://" + essai.donnees().string() + "/dossier%20b/b.wav"},
        plateforme::AdresseChoisie{"https://exemple.fr/c.wav"}});
    depots::choisir_fichiers(essai.appli);
    // The window is read before waiting for the deposit, so it must come back during the call to
    // choisir_fichiers itself.
    const auto f = essai.coquille.fenetre("principale");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->visible);
    EXPECT_TRUE(f->focus);
    ASSERT_TRUE(attendre_depot());
    const auto liste = en_attente();
    ASSERT_EQ(liste.size(), 1U);
    // Both forms end up as ordinary paths, and the address matches the file really written.
    EXPECT_EQ(liste[0].fichiers, (std::vector<fs::path>{a, b}));
}

TEST_F(Choix, UnDepotGlisseSurLaFenetrePrincipaleEstAnnonce) {
    // Installs the handler on the test window with a default ServicesFenetre: a drop on the main
    // window needs nothing more to become a deposit.
    ASSERT_TRUE(essai.coquille.sur_evenement_fenetre(
        "principale", main::sur_glisser_deposer(essai.appli, main::ServicesFenetre{})));
    plateforme::EvenementFenetre e;
    e.genre = plateforme::GenreEvenementFenetre::glisser;
    // Of the stages of a drag, this is the drop itself, the one that carries the paths to deposit.
    e.glisser = plateforme::EtapeGlisser::depot;
    e.chemins = {essai.dossier.ecrire("a.wav", "aa")};
    essai.coquille.injecter_evenement("principale", e);
    // The event returns before the deposit is done, so the event and the list are read once the
    // log line is there.
    ASSERT_TRUE(attendre_depot());
    EXPECT_EQ(annonces().size(), 1U);
    EXPECT_EQ(en_attente().size(), 1U);
}

} // namespace
} // namespace velk
