/*
 * Exercises the registry's background writer end to end: grouping of changes, refusals to write,
 * failed renames, the write at exit, and a process killed in mid-work. Changes go into memory
 * first, mostly through ajouter. The file then follows either from the writer thread, which the
 * tests watch through its counters, or from ecrire_avant_sortie, which writes before it returns.
 * Tests that set refuser_fil have no writer thread, so their disk writes happen exactly where that
 * call stands. Hooks capture locals by reference, so those locals are declared before the Poste
 * that uses them.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "etat/registre.hpp"
#include "registre_commun.hpp"
#include "socle/horloge.hpp"

namespace velk {
namespace {

using namespace registre_essais;
using registre::Registre;

constexpr std::string_view VIDE = "{\n  \"projets\": {},\n  \"fichiers\": {}\n}";

// Returns once memory is changed; the file follows later. Adding a folder that is already there
// replaces its project.
bool ajouter(app::Appli& appli, const std::string& dossier, const std::string& projet = "p") {
    return registre::modifier(appli, [&](Registre& r) {
        r.projets[dossier] = projet;
        return true;
    });
}

// A valid registry file of exactly `taille` bytes (white space after the document).
std::string fichier_de_taille(std::size_t taille) {
    // The encoded registry takes 54 bytes and resize adds the spaces, which the reader accepts
    // after the document. A taille under 54 would cut the JSON instead of padding it.
    Registre r;
    r.projets["/a"] = "p";
    std::string texte = registre::encoder(r);
    texte.resize(taille, ' ');
    return texte;
}

TEST(RegistreEcrivain, UneRafaleDeChangementsDonneUneEcritureDeuxSecondesApres) {
    // Declared before the Poste, so it is destroyed after it and outlives its use by the writer's
    // pause.
    socle::horloge::Manuelle horloge;
    Poste poste;
    registre::essai::regler(poste.appli, {}); // the writer's own pause, on the hand clock
    registre::lire(poste.appli);
    for (int i = 0; i < 500; ++i) {
        ajouter(poste.appli, "/p" + std::to_string(i));
    }
    // The clock may move only once the writer is asleep on it; otherwise the advance could come
    // before the pause has begun.
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    // 1,999 ms and then 1 ms put the two checks on either side of the 2,000 ms limit.
    horloge.avancer(std::chrono::milliseconds(1'999));
    EXPECT_EQ(poste.compteurs().ecritures, 0U);
    horloge.avancer(std::chrono::milliseconds(1));
    // Two waits: the one the first change ended, and the one the writer comes back to after its
    // write. Checking both keeps a late second write from going unnoticed.
    ASSERT_TRUE(
        attendre_que([&] { return poste.compteurs().ecritures == 1 && poste.au_repos(2); }));
    EXPECT_EQ(poste.compteurs().ecritures, 1U);
    EXPECT_EQ(horloge.dormeurs(), 0U);
    const auto relu = registre::decoder(poste.contenu());
    ASSERT_TRUE(relu);
    EXPECT_EQ(relu->projets.size(), 500U);
}

TEST(RegistreEcrivain, UnChangementPendantUneEcritureEnDonneExactementUneAutre) {
    Porte ecriture;
    int ecritures = 0;
    registre::essai::Reglages r;
    // Stops the first write alone at the gate; the one that follows runs through.
    r.pendant_ecriture = [&] {
        if (++ecritures == 1) {
            ecriture.passer();
        }
    };
    Poste poste(r);
    registre::lire(poste.appli);
    ajouter(poste.appli, "/premier");
    // The second change must come after the writer has entered its write, or both could go out
    // together and one write would be enough.
    ASSERT_TRUE(attendre_que([&] { return ecriture.arrivees() == 1; }));
    ajouter(poste.appli, "/pendant");
    ecriture.ouvrir();
    // Three waits for two writes: before the first, between the two, and after the second.
    ASSERT_TRUE(
        attendre_que([&] { return poste.compteurs().ecritures == 2 && poste.au_repos(3); }));
    EXPECT_EQ(poste.compteurs().ecritures, 2U);
    EXPECT_EQ(registre::decoder(poste.contenu())->projets.size(), 2U);

    // The program's own write does not make the next read go to the disk.
    const auto lectures = poste.compteurs().lectures;
    const auto lu = registre::lire(poste.appli);
    // Compares addresses, not contents: two reads with no change between them share one object.
    EXPECT_EQ(lu.get(), registre::lire(poste.appli).get());
    EXPECT_EQ(poste.compteurs().lectures, lectures);
    EXPECT_EQ(lu->projets.size(), 2U);
}

TEST(RegistreEcrivain, UnRegistreIllisibleNEstJamaisEcrit) {
    Poste poste;
    const std::string abime(3'000, 'x');
    poste.dossier.ecrire("dossier.json", abime);
    ASSERT_TRUE(registre::lire(poste.appli)->illisible);
    ajouter(poste.appli, "/a");
    EXPECT_EQ(registre::lire(poste.appli)->projets.size(), 1U); // served from memory
    // Reaching the second wait shows that the writer has handled the change and chosen not to
    // write.
    ASSERT_TRUE(attendre_que([&] { return poste.au_repos(2); }));
    // The exit path has to respect the unreadable mark as well, even with a change in memory.
    registre::ecrire_avant_sortie(poste.appli);
    EXPECT_EQ(poste.compteurs().ecritures, 0U);
    EXPECT_EQ(poste.contenu(), abime);
    EXPECT_FALSE(fs::exists(poste.dossier / "dossier.json.ecriture"));
}

TEST(RegistreEcrivain, RegistreVideSelonLaTailleDuFichier) {
    struct Cas {
        const char* nom;
        std::optional<std::size_t> taille;
        bool ecrit;
    };
    // An empty registry may replace a missing file or one of up to 1,024 bytes; from 1,025 bytes
    // the file is kept and the refusal is logged.
    const std::vector<Cas> cas = {
        {"absent", std::nullopt, true},
        {"1 024 octets", 1'024, true},
        {"1 025 octets", 1'025, false},
    };
    for (const auto& c : cas) {
        registre::essai::Reglages r;
        r.refuser_fil = true;
        Poste poste(r);
        std::string avant;
        if (c.taille) {
            avant = fichier_de_taille(*c.taille);
            poste.dossier.ecrire("dossier.json", avant);
        }
        // Counts as a change even when the file is absent and there is nothing to forget, which is
        // why that case still expects a write.
        registre::oublier_sous(poste.appli, "/", true);
        ASSERT_TRUE(registre::lire(poste.appli)->projets.empty()) << c.nom;
        registre::ecrire_avant_sortie(poste.appli);
        EXPECT_EQ(poste.contenu(), c.ecrit ? std::string(VIDE) : avant) << c.nom;
        EXPECT_EQ(poste.lignes("registre : écriture d'un registre vide refusée (le registre "
                               "existant est gardé)"),
                  c.ecrit ? 0 : 1)
            << c.nom;
    }
}

TEST(RegistreEcrivain, UnPetitFichierAbimeEstGardeAvantDEtreRemplace) {
    registre::essai::Reglages r;
    r.refuser_fil = true;
    Poste poste(r);
    // 49 bytes of JSON and 900 spaces, with the last two braces missing: invalid, but at 949 bytes
    // small enough to be read as an empty registry rather than marked unreadable like the 3,000
    // bytes above.
    const std::string abime =
        "{\"projets\": {\"/mes/projets\": \"p1\"}, \"fichiers\": {" + std::string(900, ' ');
    poste.dossier.ecrire("dossier.json", abime);
    const auto lu = registre::lire(poste.appli);
    EXPECT_FALSE(lu->illisible);
    EXPECT_TRUE(lu->projets.empty());

    ajouter(poste.appli, "/neuf");
    registre::ecrire_avant_sortie(poste.appli);
    EXPECT_EQ(registre::decoder(poste.contenu())->projets.count("/neuf"), 1U);
    EXPECT_EQ(soutien::DossierTemporaire::lire(poste.dossier / "dossier.json.illisible"), abime);
    EXPECT_EQ(poste.lignes("copie gardée sous « dossier.json.illisible »"), 1);

    // Kept once: the next writes replace the registry's own file only.
    ajouter(poste.appli, "/encore");
    registre::ecrire_avant_sortie(poste.appli);
    EXPECT_EQ(poste.lignes("copie gardée"), 1);
    EXPECT_FALSE(fs::exists(poste.dossier / "dossier.json.illisible.2"));
}

TEST(RegistreEcrivain, UnRenommageRateGardeLAncienFichierSansTemporaire) {
    bool refuser = true;
    registre::essai::Reglages r;
    r.refuser_fil = true;
    // Stands in for the final rename. It reads refuser by reference, so the test can let later
    // renames through without setting the registry up again.
    r.renommer = [&](const fs::path& de, const fs::path& vers) -> std::error_code {
        if (refuser) {
            return std::make_error_code(std::errc::device_or_resource_busy);
        }
        fs::rename(de, vers);
        return {};
    };
    Poste poste(r);
    const std::string ancien = fichier_de_taille(100);
    poste.dossier.ecrire("dossier.json", ancien);
    ajouter(poste.appli, "/b");
    registre::ecrire_avant_sortie(poste.appli);
    // The new text goes to a temporary file and takes the real name last, so a failed rename
    // leaves the old bytes untouched.
    EXPECT_EQ(poste.contenu(), ancien);
    EXPECT_FALSE(fs::exists(poste.dossier / "dossier.json.ecriture"));
    EXPECT_EQ(poste.lignes("registre : écriture impossible (" +
                           std::make_error_code(std::errc::device_or_resource_busy).message() +
                           "), la mémoire est à jour, on réessaie au prochain changement"),
              1);

    refuser = false;
    ajouter(poste.appli, "/c");
    registre::ecrire_avant_sortie(poste.appli);
    // Three folders: /a from the old file, /b from the write that failed and /c. The failure lost
    // nothing from memory.
    EXPECT_EQ(registre::decoder(poste.contenu())->projets.size(), 3U);
    EXPECT_FALSE(fs::exists(poste.dossier / "dossier.json.ecriture"));
}

TEST(RegistreEcrivain, EcritureAvantSortie) {
    Poste poste;
    // No change in this run: nothing is written, no writer exists.
    registre::lire(poste.appli);
    registre::ecrire_avant_sortie(poste.appli);
    EXPECT_FALSE(fs::exists(poste.fichier()));
    // The writer is created by a change, not by a read.
    EXPECT_EQ(registre::ECRIVAIN(poste.appli), nullptr);

    // Records still queued are applied and written before it returns.
    Porte pause; // keeps the thread from writing first
    registre::essai::Reglages r;
    r.pause_ecrivain = [&] { pause.passer(); };
    Poste autre(r);
    ajouter(autre.appli, "/d");
    registre::noter_fiche(autre.appli, "/d/son.wav", fiche("f1"));
    // The thread is still held in its pause, so what the file holds next was written by this call.
    registre::ecrire_avant_sortie(autre.appli);
    const auto relu = registre::decoder(autre.contenu());
    ASSERT_TRUE(relu);
    EXPECT_EQ(relu->fichiers.at("/d/son.wav"), fiche("f1"));
    // Lets the thread go at once; otherwise it would stay in the gate until its twenty-second
    // limit.
    pause.ouvrir();
}

TEST(RegistreEcrivain, SansFilLaSortieEcritQuandMeme) {
    registre::essai::Reglages r;
    r.refuser_fil = true;
    Poste poste(r);
    ajouter(poste.appli, "/e");
    EXPECT_EQ(
        poste.lignes("registre : pas de fil d'écriture (" +
                     std::make_error_code(std::errc::resource_unavailable_try_again).message() +
                     "), le registre ne sera écrit qu'à la sortie"),
        1);
    // A second change must not log the missing thread again; the last check still counts one line.
    ajouter(poste.appli, "/f");
    EXPECT_FALSE(poste.compteurs().fil);
    EXPECT_FALSE(fs::exists(poste.fichier()));
    registre::ecrire_avant_sortie(poste.appli);
    EXPECT_EQ(registre::decoder(poste.contenu())->projets.size(), 2U);
    EXPECT_EQ(poste.lignes("pas de fil d'écriture"), 1);
}

TEST(RegistreEcrivain, LeFilPorteSonNom) {
    Porte pause;
    registre::essai::Reglages r;
    r.pause_ecrivain = [&] { pause.passer(); };
    Poste poste(r);
    ajouter(poste.appli, "/g");
    // Once the thread has reached its pause it is running and carries its name, so the search
    // below cannot come too early.
    ASSERT_TRUE(attendre_que([&] { return pause.arrivees() == 1; }));
    bool trouve = false;
    for (const auto& tache : fs::directory_iterator("/proc/self/task")) {
        // Linux lists one directory per thread here, and its comm file ends the name with a
        // newline.
        if (soutien::DossierTemporaire::lire(tache.path() / "comm") == "velk-registre\n") {
            trouve = true;
        }
    }
    EXPECT_TRUE(trouve);
    pause.ouvrir();
}

// A child changes and writes the registry as fast as it can and is killed at a random moment;
// whatever the moment, dossier.json reads back whole.
[[noreturn]] void changer_sans_fin(const fs::path& dossier) {
    // Built after the fork, because a forked child does not inherit its parent's other threads.
    app::Appli appli(dossier);
    registre::essai::Reglages r;
    r.pause_ecrivain = [] {};
    registre::essai::regler(appli, r);
    for (unsigned tour = 0;; ++tour) {
        // Seven folder names used in turn keep the registry from growing without end.
        const std::string base = "/k/" + std::to_string(tour % 7);
        for (int i = 0; i < 200; ++i) {
            registre::noter_fiche(appli, base + "/son " + std::to_string(i) + ".wav",
                                  fiche(std::to_string(tour)));
        }
        ajouter(appli, base, std::to_string(tour));
        if (tour % 3 == 0) {
            registre::ecrire_avant_sortie(appli);
        }
        // Turns 4, 9, 14 and so on move a folder and forget it, so the file shrinks as well as
        // grows between writes.
        if (tour % 5 == 4) {
            registre::deplacer(appli, base, base + "-deplace");
            registre::oublier_sous(appli, base + "-deplace");
        }
    }
}

TEST(RegistreEcrivain, TueAuHasardLeRegistreResteLisible) {
    soutien::DossierTemporaire tmp;
    const auto chemin = tmp / "dossier.json";
    std::mt19937 alea(std::random_device{}());
    // About eight seconds of kills, longer only on a machine so slow that ten have not been
    // made by then, never more than forty.
    const auto debut = std::chrono::steady_clock::now();
    // With 9 kills at nine seconds it goes on; with 10 it stops. The cap of 400 bounds a fast
    // machine.
    const auto encore = [&](int faits) {
        const auto ecoule = std::chrono::steady_clock::now() - debut;
        return ecoule < std::chrono::seconds(40) &&
               (ecoule < std::chrono::seconds(8) || faits < 10) && faits < 400;
    };
    // Kills land between the start and a few writes in, however slow the machine: the span
    // comes from how long the first child takes to write once.
    std::chrono::microseconds portee{0};
    int tours = 0;
    int lus = 0;
    while (encore(tours)) {
        const auto depart = std::chrono::steady_clock::now();
        const pid_t enfant = ::fork();
        ASSERT_GE(enfant, 0);
        if (enfant == 0) {
            changer_sans_fin(tmp.chemin());
        }
        if (portee.count() == 0) {
            ASSERT_TRUE(attendre_que([&] { return fs::exists(chemin); }));
            // Twice the time to the first file, and at least 20 ms: 3 ms gives 20 ms, 50 ms gives
            // 100 ms.
            portee = std::max(std::chrono::microseconds(20'000),
                              2 * std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - depart));
        } else {
            std::uniform_int_distribution<std::int64_t> delai(0, portee.count());
            std::this_thread::sleep_for(std::chrono::microseconds(delai(alea)));
        }
        ::kill(enfant, SIGKILL);
        int etat = 0;
        // Reaps the child and makes sure it is gone before its file is read.
        ASSERT_EQ(::waitpid(enfant, &etat, 0), enfant);
        ASSERT_TRUE(WIFSIGNALED(etat) && WTERMSIG(etat) == SIGKILL) << "l'enfant est mort seul";
        ++tours;
        // Skipping the count here makes the last comparison of lus with tours fail.
        if (!fs::exists(chemin)) {
            continue;
        }
        const auto relu = registre::decoder(soutien::DossierTemporaire::lire(chemin));
        ASSERT_TRUE(relu) << "tour " << tours << " : " << relu.error();
        ++lus;
    }
    EXPECT_GE(tours, 10) << "portée des tirs : " << portee.count() << " µs";
    EXPECT_EQ(lus, tours); // the file, once there, never goes away
}

} // namespace
} // namespace velk
