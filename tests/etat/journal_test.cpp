/*
 * Checks the path of a journal entry: it is stamped with local time, stripped of secrets, written
 * to the journal file and to standard error, and, when its text reads as a failure, also queued as
 * a JSON line for sending. The first tests take the stamp, the redaction and the failure test
 * alone; the fixture tests then run the whole path on a temporary data folder. They cover rotation
 * under concurrent writers, a closed standard error, the bounds of the queue and an unreadable
 * queue file. Time zone, standard error and signal action belong to the whole process, so a test
 * that changes one puts it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fmt/format.h>
#include <latch>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "etat/journal.hpp"
#include "etat/journal_erreurs.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge.hpp"
#include "socle/panique.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// The final newline does not yield an extra empty element, but empty lines in the middle do count
// and a "\r" stays on its line. The line counts below rely on this.
std::vector<std::string> lignes_de(const std::string& texte) {
    std::vector<std::string> lignes;
    std::istringstream flux(texte);
    for (std::string l; std::getline(flux, l);) {
        lignes.push_back(l);
    }
    return lignes;
}

// Sets the time zone for a scope. The environment is shared by the whole process, so no other
// thread may be reading the local time while one of these is created or destroyed.
class FuseauHoraire {
public:
    explicit FuseauHoraire(const char* tz) {
        if (const char* v = std::getenv("TZ")) {
            // Copied at once, because the pointer from getenv may no longer be valid after the
            // setenv below.
            avant_ = v;
        }
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ value; the destructor does the same after putting
        // the old one back.
        tzset();
    }
    ~FuseauHoraire() {
        if (avant_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", avant_.c_str(), 1);
        }
        tzset();
    }

private:
    std::string avant_;
};

TEST(Horodatage, HeureLocaleJourMois) {
    // 2023-12-14 15:05:09 UTC and 2024-07-01 22:30:00 UTC.
    constexpr std::time_t hiver = 1'702'566'309;
    constexpr std::time_t ete = 1'719'873'000;
    {
        FuseauHoraire tz("Europe/Paris");
        // Paris is one hour ahead of UTC in December and two in July, so 22:30 on 1 July becomes
        // 00:30 on the 2nd: the day has to follow the zone as well as the hour.
        EXPECT_EQ(journal::horodatage_de(hiver), "14/12 16:05:09");
        EXPECT_EQ(journal::horodatage_de(ete), "02/07 00:30:00");
    }
    {
        FuseauHoraire tz("UTC");
        EXPECT_EQ(journal::horodatage_de(hiver), "14/12 15:05:09");
        // The journal reads the program's wall clock.
        socle::horloge::Manuelle horloge(std::chrono::system_clock::from_time_t(hiver));
        EXPECT_EQ(journal::horodatage(), "14/12 15:05:09");
    }
    // The manual clock is gone with its scope, so this reads the real time and only the shape can
    // be checked. Seconds may go up to 60 for a leap second.
    EXPECT_THAT(journal::horodatage(),
                ::testing::MatchesRegex("[0-3][0-9]/[01][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
}

TEST(Caviarder, Table) {
    struct Cas {
        const char* texte;
        const char* attendu;
    };
    // The rows come in pairs around a limit. "eyJabcdefghi" has 12 characters, prefix included,
    // and is removed, while "eyJabcdefgh" has 11 and stays; an "é", "+" or "/" ends the run.
    // "X-Amz-" is matched with its exact case, but "Bearer" and "Token" in any case. A parameter
    // name must be whole, so "barcode=" and "montoken=" keep their values, and an empty value is
    // left alone. A token after "Bearer" is replaced once, with the token's own label.
    const Cas cas[] = {
        // Signed storage addresses: the query goes, scheme, host and path stay.
        {"envoi : https://s3.exemple.com/seau/a.wav?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-"
         "Credential=AKIA%2F20240101&X-Amz-Signature=abcdef0123 fini",
         "envoi : https://s3.exemple.com/seau/a.wav?[signature retirée] fini"},
        {"a https://h/p1?X-Amz-Signature=1 b https://h/p2?x=1&X-Amz-Date=2 c",
         "a https://h/p1?[signature retirée] b https://h/p2?[signature retirée] c"},
        {"en-tête X-Amz-Security-Token=abc\"suite", "en-tête [signature retirée]\"suite"},
        {"(X-Amz-Date=1)", "([signature retirée])"},
        {"cle=X-Amz-abc d", "cle=[signature retirée] d"},
        {"x-amz-date=1 reste", "x-amz-date=1 reste"},
        // Tokens: twelve token characters or more.
        {"jeton eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc-_DEF fin", "jeton [jeton retiré] fin"},
        {"eyJabcdefghi", "[jeton retiré]"},
        {"eyJabcdefgh", "eyJabcdefgh"},
        {"eyJabcdefghé", "eyJabcdefghé"},
        {"eyJ eyJabcdefghijkl", "eyJ [jeton retiré]"},
        {"cookie base64-abcdefghijkl;x", "cookie [jeton retiré];x"},
        {"base64-abc+defghijklmnop", "base64-abc+defghijklmnop"},
        {"base64-abc/def=", "base64-abc/def="},
        {"fin base64-", "fin base64-"},
        {"base64-éabcdefghijklm", "base64-éabcdefghijklm"},
        {"base64-base64-abcdefghijkl", "[jeton retiré]"},
        // Opaque secrets by their parameter name.
        {"retour ?code=4/0AbCdEf&state=xyz", "retour ?code=[secret retiré]&state=xyz"},
        {"refresh_token=v1.MiOx9 fin", "refresh_token=[secret retiré] fin"},
        {"x?access_token=abc&token_type=bearer",
         "x?access_token=[secret retiré]&token_type=bearer"},
        {"apikey=ABC123", "apikey=[secret retiré]"},
        {"Authorization: Bearer sk_live_123", "Authorization: Bearer [secret retiré]"},
        {"BEARER abc, suite", "BEARER [secret retiré], suite"},
        {"Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "Bearer [jeton retiré]"},
        {"Token=abc", "Token=[secret retiré]"},
        {"vide token=&x=1", "vide token=&x=1"},
        {"barcode=123 postcode=75001 montoken=5", "barcode=123 postcode=75001 montoken=5"},
        // Plain text goes through untouched.
        {"registre : 3 projets, rien à écrire", "registre : 3 projets, rien à écrire"},
        {"Échec de l'envoi (code 5) : « Kick.wav »", "Échec de l'envoi (code 5) : « Kick.wav »"},
        {"", ""},
    };
    for (const Cas& c : cas) {
        EXPECT_EQ(journal::caviarder(c.texte), c.attendu) << c.texte;
    }
}

TEST(EstErreur, Table) {
    struct Cas {
        const char* entree;
        bool attendu;
    };
    // A failure word is excused only when the entry ends with "on réessaie", trailing blanks
    // aside; "plus tard" after it makes it a failure again. Case is ignored, accented letters
    // included, but accents count: "REFUSÉE" matches and "REFUSE" does not. Some words need what
    // follows them: "sauté (" and "arrêt (" are failures, plain "sauté" and "arrêt du suivi" are
    // not.
    const Cas cas[] = {
        {"12/01 10:00:00 envoi raté, on réessaie", false},
        {"12/01 10:00:00 envoi raté, on réessaie  \n", false},
        {"12/01 10:00:00 envoi raté\n", true},
        {"12/01 10:00:00 envoi raté, on réessaie plus tard\n", true},
        {"12/01 10:00:00 Refusé", true},
        {"12/01 10:00:00 refusé", true},
        {"12/01 10:00:00 refuse", false},
        {"12/01 10:00:00 REFUSÉE", true},
        {"12/01 10:00:00 REFUSE", false},
        {"12/01 10:00:00 miroir : arrêt (plus de session)", true},
        {"12/01 10:00:00 miroir : arrêt du suivi", false},
        {"12/01 10:00:00 sauté (trop gros)", true},
        {"12/01 10:00:00 sauté", false},
        {"12/01 10:00:00 panique : a.cpp:1:2: x", true},
        {"12/01 10:00:00 erreur du panneau", true},
        {"12/01 10:00:00 erreur", false},
        {"12/01 10:00:00 échec", true},
        {"12/01 10:00:00 Échec", true},
        {"12/01 10:00:00 impossible", true},
        {"12/01 10:00:00 n'a pas pu", true},
        {"12/01 10:00:00 rien trouvé", true},
        {"12/01 10:00:00 introuvable", true},
        {"12/01 10:00:00 illisible", true},
        {"12/01 10:00:00 registre : 3 fiches écrites\n", false},
    };
    for (const Cas& c : cas) {
        EXPECT_EQ(journal::est_erreur(c.entree), c.attendu) << c.entree;
    }
}

class Journal : public ::testing::Test {
protected:
    DossierTemporaire tmp;
    // The "donnees" folder does not exist yet at this point; the first write has to create it.
    app::Appli appli{tmp / "donnees"};

    fs::path fichier(const char* nom) const { return tmp / "donnees" / nom; }
    std::string lire(const char* nom) const { return DossierTemporaire::lire(fichier(nom)); }
    // Returns the queued texts, oldest first. Parsing throws on a line that is not a JSON object
    // with "ligne", so tests that put other lines in the queue read the raw file instead.
    std::vector<std::string> file_erreurs() const {
        std::vector<std::string> textes;
        for (const auto& l : lignes_de(lire("erreurs-a-envoyer.jsonl"))) {
            textes.push_back(nlohmann::json::parse(l).at("ligne").get<std::string>());
        }
        return textes;
    }
};

TEST_F(Journal, EntreeDansLeFichierEtSurLaSortieDErreur) {
    ::testing::internal::CaptureStderr();
    journal::noter(appli, "registre : écrit");
    // A line break inside an entry is written as it is, and only the first of the two lines
    // carries a stamp.
    journal::noter(appli, "deux\nlignes");
    const std::string sortie = ::testing::internal::GetCapturedStderr();

    // The data folder is created on the way.
    EXPECT_THAT(lire("journal.txt"), ::testing::MatchesRegex("../.. ..:..:.. registre : écrit\n"
                                                             "../.. ..:..:.. deux\nlignes\n"));
    EXPECT_EQ(sortie, lire("journal.txt"));
}

TEST_F(Journal, LesSecretsNeSontPasEcrits) {
    ::testing::internal::CaptureStderr();
    // "impossible" makes this entry a failure, so it also reaches the queue and three copies have
    // to be checked: the file, standard error and the queue.
    journal::noter(appli, "connexion impossible : ?code=secret123&x refresh_token=abc");
    const std::string sortie = ::testing::internal::GetCapturedStderr();
    for (const std::string& texte :
         {lire("journal.txt"), sortie, lire("erreurs-a-envoyer.jsonl")}) {
        EXPECT_EQ(texte.find("secret123"), std::string::npos) << texte;
        EXPECT_EQ(texte.find("abc"), std::string::npos) << texte;
    }
}

TEST_F(Journal, SansDossierDeDonneesSeulementLaSortieDErreur) {
    app::Appli sans(std::nullopt);
    ::testing::internal::CaptureStderr();
    journal::noter(sans, "envoi raté");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::MatchesRegex("../.. ..:..:.. envoi raté\n"));
}

TEST_F(Journal, RotationAuDelaDuSeuil) {
    // The limit is strict: a file of exactly the threshold still takes the entry, and one byte
    // more moves it aside first.
    for (const std::uintmax_t taille : {journal::SEUIL_ROTATION, journal::SEUIL_ROTATION + 1}) {
        fs::remove_all(tmp / "donnees");
        const std::string ancien(taille, 'x');
        tmp.ecrire("donnees/journal.txt", ancien);
        tmp.ecrire("donnees/journal.1.txt", "génération précédente");
        journal::noter(appli, "suivante");
        if (taille == journal::SEUIL_ROTATION) {
            // 24 bytes: 14 for the stamp, 1 space, 8 for "suivante" and 1 newline.
            EXPECT_EQ(fs::file_size(fichier("journal.txt")), taille + 24);
            EXPECT_EQ(lire("journal.1.txt"), "génération précédente");
        } else {
            // Only one older generation is kept, so the file moved aside replaces the previous
            // one.
            EXPECT_EQ(lire("journal.1.txt"), ancien);
            EXPECT_THAT(lire("journal.txt"), ::testing::MatchesRegex("../.. ..:..:.. suivante\n"));
        }
    }
}

TEST_F(Journal, RotationSousEcrivainsSimultanesNePerdRien) {
    // One byte over the threshold: every writer released at once finds the file too large, and
    // exactly one of them may move it aside.
    std::string avant;
    while (avant.size() < journal::SEUIL_ROTATION + 1) {
        avant += std::string(99, 'p') + '\n';
    }
    // Cutting to the threshold and adding a newline gives exactly one byte too many and a clean
    // line end, whatever the threshold's remainder by 100.
    avant.resize(journal::SEUIL_ROTATION);
    avant += '\n';
    tmp.ecrire("donnees/journal.txt", avant);

    constexpr int FILS = 8;
    constexpr int PAR_FIL = 150;
    const std::string bourrage(40, 'z');
    std::latch depart(FILS);
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> fils;
    for (int f = 0; f < FILS; ++f) {
        fils.emplace_back([&, f] {
            // The latch holds the threads until all eight are here, so that their first writes
            // meet the oversized file together.
            depart.arrive_and_wait();
            for (int n = 0; n < PAR_FIL; ++n) {
                // An entry takes 73 bytes, so the 1,200 of them come to 87,600. That has to fit
                // under the threshold: a second rotation would replace `journal.1.txt` and break
                // the comparison with `avant`.
                journal::noter(appli, fmt::format("fil {} ligne {:04} {}", f, n, bourrage));
            }
        });
    }
    for (auto& t : fils) {
        t.join();
    }
    (void)::testing::internal::GetCapturedStderr();

    ASSERT_EQ(lire("journal.1.txt"), avant) << "the moved-aside generation was replaced";
    std::map<std::string, int> vues;
    const std::regex forme("../.. ..:..:.. (fil [0-7] ligne [0-9]{4}) z{40}");
    for (const auto& l : lignes_de(lire("journal.txt"))) {
        std::smatch m;
        // The whole line must match, so two entries interleaved or one torn apart fail here.
        ASSERT_TRUE(std::regex_match(l, m, forme)) << "split or mixed line: " << l;
        ++vues[m[1]];
    }
    // 8 × 150 different keys means no entry was lost; the loop below then rules out one written
    // twice.
    EXPECT_EQ(vues.size(), static_cast<std::size_t>(FILS * PAR_FIL));
    for (const auto& [ligne, fois] : vues) {
        EXPECT_EQ(fois, 1) << ligne;
    }
}

// Many rotations at once: whatever moment one looks, the generation moved aside is a file that
// grew past the threshold, never a fresh one pushed over it by a second writer.
TEST_F(Journal, UneSeuleRotationALaFois) {
    const std::string gros(30'000, 'g');
    std::atomic<bool> fini{false};
    // The starting maximum means that no size has been seen yet.
    std::atomic<std::uintmax_t> plus_petit{UINTMAX_MAX};
    std::thread guet([&] {
        while (!fini) {
            std::error_code ec;
            const auto taille = fs::file_size(fichier("journal.1.txt"), ec);
            // An error only means that the file is not there at this instant, so it is passed
            // over. This thread alone stores to `plus_petit`, so the separate compare and store
            // cannot lose a value.
            if (!ec && taille < plus_petit) {
                plus_petit = taille;
            }
        }
    });
    ::testing::internal::CaptureStderr();
    std::latch depart(8);
    std::vector<std::thread> fils;
    for (int f = 0; f < 8; ++f) {
        fils.emplace_back([&] {
            depart.arrive_and_wait();
            for (int n = 0; n < 40; ++n) {
                // 320 entries of about 30 kB make some 9.6 MB, which keeps the writers crossing
                // the threshold while the watcher looks.
                journal::noter(appli, gros);
            }
        });
    }
    for (auto& t : fils) {
        t.join();
    }
    (void)::testing::internal::GetCapturedStderr();
    // Set only after the writers are joined, so the watcher covers the whole run, and before its
    // own join, which would otherwise wait for ever.
    fini = true;
    guet.join();
    EXPECT_GT(plus_petit.load(), journal::SEUIL_ROTATION);
    // Without this check the test would pass if the watcher had never seen the file, since the
    // starting maximum is also above the threshold.
    EXPECT_NE(plus_petit.load(), UINTMAX_MAX);
}

TEST_F(Journal, SortieDErreurFermeeNArretePasLeProgramme) {
    // The default action, as a program started from a desktop session has it.
    const auto avant = std::signal(SIGPIPE, SIG_DFL);
    int tuyau[2];
    ASSERT_EQ(pipe(tuyau), 0);
    // With no reader left, a write to the pipe raises SIGPIPE, whose default action ends the
    // process.
    close(tuyau[0]);
    // Keeps the real standard error, so that it can be put back before any check has to print.
    const int sauve = dup(STDERR_FILENO);
    dup2(tuyau[1], STDERR_FILENO);
    journal::noter(appli, "personne n'écoute");
    dup2(sauve, STDERR_FILENO);
    close(sauve);
    close(tuyau[1]);

    sigset_t attente;
    // A signal held back during the write must not be left pending, or it would strike later. This
    // is looked at before the old action returns, because setting a signal to ignored discards a
    // pending one.
    sigpending(&attente);
    EXPECT_EQ(sigismember(&attente, SIGPIPE), 0);
    std::signal(SIGPIPE, avant);
    EXPECT_THAT(lire("journal.txt"), ::testing::EndsWith(" personne n'écoute\n"));
}

TEST_F(Journal, LesEchecsVontDansLaFile) {
    ::testing::internal::CaptureStderr();
    journal::noter(appli, "envoi raté, on réessaie   ");
    journal::noter(appli, "registre : écrit");
    journal::noter(appli, "envoi raté  \n ");
    journal::noter(appli, "dépôt \"Kick\" refusé\\");
    (void)::testing::internal::GetCapturedStderr();

    const auto file = file_erreurs();
    // Only the third and fourth entries are queued: the first ends in a retry once its blanks are
    // trimmed, and the second reports a success.
    ASSERT_EQ(file.size(), 2U);
    EXPECT_THAT(file[0], ::testing::MatchesRegex("../.. ..:..:.. envoi raté"));
    // Quotes and backslash come back unchanged after parsing, so they were escaped in the file.
    EXPECT_THAT(file[1], ::testing::EndsWith(" dépôt \"Kick\" refusé\\"));
    // Four entries but five lines: the third holds a newline, which the journal keeps although the
    // queue trims it.
    EXPECT_EQ(lignes_de(lire("journal.txt")).size(), 5U);
    // Compact objects, one per line, non-ASCII as it is.
    EXPECT_THAT(lire("erreurs-a-envoyer.jsonl"),
                ::testing::StartsWith("{\"ligne\":\"" + file[0] + "\"}\n"));
}

TEST_F(Journal, LaFileGardeLesCinqCentsDernieres) {
    // Two lines that are not JSON plus "ancienne 2" to "ancienne 499" make 500, so the queue
    // starts full and each addition pushes one line out.
    std::string avant = "pas du json\r\n\n";
    for (int n = 2; n < 500; ++n) {
        avant += fmt::format("{{\"ligne\":\"ancienne {}\"}}\n", n);
    }
    tmp.ecrire("donnees/erreurs-a-envoyer.jsonl", avant);
    journal::mettre_erreur_en_file(appli, "nouvelle 1");
    journal::mettre_erreur_en_file(appli, "nouvelle 2");

    const auto lignes = lignes_de(lire("erreurs-a-envoyer.jsonl"));
    ASSERT_EQ(lignes.size(), journal::LIMITE_ERREURS);
    // The two oldest went; the lines that are not JSON are kept as they are until then.
    EXPECT_EQ(lignes.front(), "{\"ligne\":\"ancienne 2\"}");
    EXPECT_EQ(lignes[lignes.size() - 2], "{\"ligne\":\"nouvelle 1\"}");
    EXPECT_EQ(lignes.back(), "{\"ligne\":\"nouvelle 2\"}");

    tmp.ecrire("donnees/erreurs-a-envoyer.jsonl", "pas du json\r\n\nfin sans saut");
    journal::mettre_erreur_en_file(appli, "x");
    // Far from the limit, the odd lines stay, but the file is rewritten with plain newlines, and
    // the last line gets the one it lacked before the new entry is added.
    EXPECT_EQ(lire("erreurs-a-envoyer.jsonl"), "pas du json\n\nfin sans saut\n{\"ligne\":\"x\"}\n");
}

// A queue that is there but cannot be read is set aside, never written over; the next line
// starts a new one. When it cannot even be moved, it stays as it is and nothing loops.
TEST_F(Journal, UneFileIllisibleEstMiseDeCote) {
    const std::string ancienne = "{\"ligne\":\"perdue si écrasée\"}\n";
    tmp.ecrire("donnees/erreurs-a-envoyer.jsonl", ancienne);
    {
        // Reading is refused only while this object lives; the checks come after its scope so that
        // they can read the files again.
        soutien::LectureRefusee refus({fichier("erreurs-a-envoyer.jsonl")});
        journal::noter(appli, "envoi : échec de la première");
    }
    EXPECT_EQ(lire("erreurs-a-envoyer.jsonl.illisible"), ancienne);
    const auto file = file_erreurs();
    // The notice about the move is itself queued, ahead of the entry that led to it, so the new
    // file starts with two lines.
    ASSERT_EQ(file.size(), 2u);
    EXPECT_THAT(file[0], ::testing::EndsWith("disque : « erreurs-a-envoyer.jsonl » illisible, mis "
                                             "de côté sous « erreurs-a-envoyer.jsonl.illisible »"));
    EXPECT_THAT(file[1], ::testing::EndsWith("envoi : échec de la première"));

    // The second place taken by a folder that holds something, the first by the copy above.
    const std::string actuelle = DossierTemporaire::lire(fichier("erreurs-a-envoyer.jsonl"));
    // The unnumbered name is taken by the first copy, and ranks 2 to 20 by folders that are not
    // empty and so cannot be replaced by a rename. No place is left.
    for (int rang = 2; rang <= 20; ++rang) {
        fs::create_directories(tmp / "donnees" /
                               fmt::format("erreurs-a-envoyer.jsonl.illisible.{}", rang) / "x");
    }
    {
        soutien::LectureRefusee refus({fichier("erreurs-a-envoyer.jsonl")});
        journal::noter(appli, "envoi : échec de la seconde");
    }
    // The new failure is not queued, and the old content stays byte for byte. The notice contains
    // "illisible", itself a failure word, so trying to queue it would meet the same unreadable
    // file again; the attempt has to stop there.
    EXPECT_EQ(DossierTemporaire::lire(fichier("erreurs-a-envoyer.jsonl")), actuelle);
    EXPECT_NE(lire("journal.txt")
                  .find("disque : « erreurs-a-envoyer.jsonl » illisible, laissé tel "
                        "quel : toutes les places de côté sont prises"),
              std::string::npos);
}

TEST_F(Journal, FileSansDossierDeDonnees) {
    app::Appli sans(std::nullopt);
    EXPECT_EQ(journal::chemin_erreurs(sans), std::nullopt);
    // Without a data folder there is no queue path, and the call has to return without an error.
    journal::mettre_erreur_en_file(sans, "rien");
    EXPECT_EQ(journal::chemin_erreurs(appli), fichier("erreurs-a-envoyer.jsonl"));
}

TEST_F(Journal, UneSeuleFoisParCle) {
    ::testing::internal::CaptureStderr();
    // The key decides, not the text: the repeated key is dropped, while the same file with another
    // reason in its key is written, hence two lines.
    journal::noter_une_fois(appli, "/dépôts/a.wav|trop gros", "a.wav : trop gros");
    journal::noter_une_fois(appli, "/dépôts/a.wav|trop gros", "a.wav : trop gros");
    journal::noter_une_fois(appli, "/dépôts/a.wav|hors projet", "a.wav : hors projet");
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lignes_de(lire("journal.txt")).size(), 2U);
}

TEST_F(Journal, PaniqueDansLeJournalEtLaFile) {
    ::testing::internal::CaptureStderr();
    {
        // While this guard lives, panics go to the journal. The prefix "panique : " is added
        // unless the text already starts with it, as the second report shows.
        journal::RapporteurPanique rapporteur(appli);
        socle::rapporter_panique("src/envois/envois.cpp:12:5: index hors limites");
        socle::rapporter_panique("panique : deja formee");
    }
    // With the guard gone, the report reaches standard error only, so the journal still has two
    // lines.
    socle::rapporter_panique("après le garde");
    const std::string sortie = ::testing::internal::GetCapturedStderr();

    const auto lignes = lignes_de(lire("journal.txt"));
    ASSERT_EQ(lignes.size(), 2U);
    EXPECT_THAT(lignes[0],
                ::testing::EndsWith(" panique : src/envois/envois.cpp:12:5: index hors limites"));
    EXPECT_THAT(lignes[1], ::testing::EndsWith(" panique : deja formee"));
    // The "panique :" prefix counts as a failure, so both entries were queued for sending as well.
    EXPECT_EQ(file_erreurs().size(), 2U);
    EXPECT_THAT(sortie, ::testing::EndsWith("après le garde\n"));
}

} // namespace
} // namespace velk
