/*
 * Checks how the upload queue becomes text and comes back: the exact JSON, the inputs refused as a
 * whole, and what a restart makes of envois.json. The reload tests write that file into the
 * fixture's folder first, then call recharger to fill the shared envois::File, and some then have
 * file_changee write the queue back over it. The queue belongs to the fixture's appli and is read
 * under its lock, while the SUSPENDUS flag belongs to no fixture.
 */
#include "envois/envois.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "noyau/appli.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk {
namespace {

using envois::EtatTache;
using envois::Tache;

// Members left unset keep their defaults, which the expected text of the first test shows: envoye
// and essais at 0, the optional ones null.
Tache tache(std::string id, std::string chemin, EtatTache etat) {
    Tache t;
    t.id = std::move(id);
    t.chemin = std::move(chemin);
    // Taken from the member, because the parameter was moved from just above. "/x/a.wav" gives
    // "a.wav".
    t.nom = std::filesystem::path(t.chemin).filename().string();
    // Matches the three bytes of "abc", so a reload that measures a longer file again shows a
    // different number.
    t.taille = 3;
    t.projet = "p";
    t.projet_titre = "Projet";
    t.etat = etat;
    return t;
}

// The copy is complete before the guard lets go, so callers can examine it without holding the
// lock.
std::vector<Tache> file_de(soutien::AppliEssai& essai) {
    auto& file = essai.appli.etat<envois::File>();
    std::lock_guard v(file.verrou);
    return file.taches;
}

TEST(EnvoisJson, FormeJolieAvecTousLesMembres) {
    EXPECT_EQ(envois::texte_file({}), "[]");
    auto t = tache("a", "/x/\"b\".wav", EtatTache::fait);
    // In order: chemin, envoi_id, taille_morceau, taille, modifie. The numbers differ so that two
    // swapped members would show in the text.
    t.envoi = envois::EnvoiOuvert{"r2/c", "e-1", 8, 3, 4};
    EXPECT_EQ(envois::texte_file({t}), R"([
  {
    "id": "a",
    "chemin": "/x/\"b\".wav",
    "nom": "\"b\".wav",
    "taille": 3,
    "projet": "p",
    "projet_titre": "Projet",
    "etat": "fait",
    "envoye": 0,
    "message": null,
    "essais": 0,
    "depuis": null,
    "envoi": {
      "chemin": "r2/c",
      "envoi_id": "e-1",
      "taille_morceau": 8,
      "taille": 3,
      "modifie": 4
    },
    "fichier_id": null,
    "chemin_r2": null,
    "empreinte": null,
    "dossier_id": null
  }
])");
    // Written, read back the same; the compact form for the pages carries the same members.
    EXPECT_EQ(envois::lire_taches(envois::texte_file({t})), std::vector<Tache>{t});
    EXPECT_EQ(envois::lire_taches(envois::json_taches({t})), std::vector<Tache>{t});
    EXPECT_EQ(envois::json_taches({}), "[]");
}

TEST(EnvoisJson, RefusDuFichierEntier) {
    // Left without its closing brace, so that each case can append one more member before closing
    // the object.
    const std::string bon = R"({"id":"a","chemin":"/c","nom":"c","taille":1,"projet":"p",
        "projet_titre":"P","etat":"attente","envoye":0,"essais":0)";
    // Omitted optional members read as absent.
    ASSERT_TRUE(envois::lire_taches("[" + bon + "}]"))
        << envois::lire_taches("[" + bon + "}]").error();
    // One bad entry refuses the whole text, not just that entry. The incomplete "envoi" lacks
    // taille_morceau. The cases with a NUL give their length explicitly, since a string built from
    // a plain literal would stop at the NUL and leave a valid "[]".
    const std::vector<std::pair<std::string, std::string>> refuses = {
        {"essais manquant", R"([{"id":"a","chemin":"/c","nom":"c","taille":1,"projet":"p",
            "projet_titre":"P","etat":"attente","envoye":0}])"},
        {"état inconnu", R"([{"id":"a","chemin":"/c","nom":"c","taille":1,"projet":"p",
            "projet_titre":"P","etat":"perdu","envoye":0,"essais":0}])"},
        {"membre répété", "[" + bon + R"(,"id":"b"}])"},
        {"envoi incomplet", "[" + bon + R"(,"envoi":{"chemin":"c","envoi_id":"e","taille":1,
            "modifie":2}}])"},
        {"blancs", " \n "},
        {"objet", "{}"},
        {"suite", "[] x"},
        // 5b 5d 00 78: "[]", a NUL, then "x".
        {"NUL puis autre chose", std::string("\x5b\x5d\x00\x78", 4)},
        {"NUL seul après la valeur", std::string("[]\0", 3)},
    };
    for (const auto& [nom, texte] : refuses) {
        EXPECT_FALSE(envois::lire_taches(texte)) << nom;
    }
}

// Three fates at a restart: the interrupted task waits again from 0 bytes but keeps its open
// upload, the finished one whose file is gone leaves the queue with a line in the log, and the one
// still to be sorted gets its size measured again, from 3 to 6.
TEST(EnvoisJson, RechargementAuDemarrage) {
    soutien::AppliEssai essai;
    const auto present = essai.dossier.ecrire("sons/a.wav", "abc");
    const auto grandi = essai.dossier.ecrire("sons/b.wav", "abcdef");
    auto encours = tache("1", present.string(), EtatTache::encours);
    encours.envoye = 5'000'000;
    encours.envoi = envois::EnvoiOuvert{"r2/a", "e", 8, 3, 9};
    // This path is never written to disk, which is what makes the reload drop the task.
    auto fait_parti = tache("2", (essai.dossier / "sons/parti.wav").string(), EtatTache::fait);
    auto repere = tache("3", grandi.string(), EtatTache::repere);
    essai.dossier.ecrire("envois.json", envois::texte_file({encours, fait_parti, repere}));

    envois::recharger(essai.appli);
    const auto file = file_de(essai);
    ASSERT_EQ(file.size(), 2U);
    EXPECT_EQ(file[0].etat, EtatTache::attente);
    EXPECT_EQ(file[0].envoye, 0U);
    EXPECT_EQ(file[0].envoi, encours.envoi);
    EXPECT_EQ(file[1].id, "3");
    EXPECT_EQ(file[1].taille, 6U);
    EXPECT_NE(essai.journal().find("envoi : « parti.wav » retiré de la file"), std::string::npos);
    // The load does not write the file back.
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "envois.json"),
              envois::texte_file({encours, fait_parti, repere}));
}

// A file whose name is not UTF-8 stays queued under its own bytes, across a restart.
TEST(EnvoisJson, UnCheminQuiNEstPasDeLUtf8GardeSesOctets) {
    soutien::AppliEssai essai;
    // Two names that differ only in one invalid byte: a conversion putting the same replacement
    // character for both would make them one path.
    const auto e9 =
        essai.dossier.ecrire(std::filesystem::path(std::string("sons/caf\xE9.wav")), "abc");
    const auto e8 =
        essai.dossier.ecrire(std::filesystem::path(std::string("sons/caf\xE8.wav")), "abcd");
    const std::string texte = envois::texte_file(
        {tache("1", e9.native(), EtatTache::attente), tache("2", e8.native(), EtatTache::attente)});
    // The byte E9 becomes an escaped NUL followed by its two hex digits. A path cannot contain a
    // NUL, so the mark cannot be mistaken for part of a real name.
    EXPECT_NE(texte.find("caf\\u0000e9.wav"), std::string::npos) << texte;
    essai.dossier.ecrire("envois.json", texte);
    envois::recharger(essai.appli);
    const auto file = file_de(essai);
    ASSERT_EQ(file.size(), 2U);
    EXPECT_EQ(file[0].chemin, e9.native());
    EXPECT_EQ(file[1].chemin, e8.native());
}

TEST(EnvoisJson, FichierRejeteGardeAvantDEtreRecouvert) {
    soutien::AppliEssai essai;
    // Well-formed JSON but not a valid queue: the state is unknown and most members are absent.
    const std::string abime = R"([{"id":"a","etat":"perdu"}])";
    essai.dossier.ecrire("envois.json", abime);
    envois::recharger(essai.appli);
    EXPECT_TRUE(file_de(essai).empty());
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "envois.json"), abime);

    // The first write after the refused load sets the old bytes aside, then puts the empty queue
    // in their place.
    envois::file_changee(essai.appli);
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "envois.json.illisible"), abime);
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "envois.json"), "[]");
}

TEST(EnvoisJson, FichierQuiNeSeLitPasNEstJamaisRecouvert) {
    soutien::AppliEssai essai;
    // A valid queue, so the empty result below can come only from the refused read.
    const auto garde = envois::texte_file({tache("a", "/c", EtatTache::attente)});
    const auto chemin = essai.dossier.ecrire("envois.json", garde);
    {
        // Reading is refused until this block closes; the call after it depends on that.
        soutien::LectureRefusee refus({chemin});
        envois::recharger(essai.appli);
        EXPECT_TRUE(file_de(essai).empty());
        // While it can be neither read nor kept aside, no change of the queue writes over it.
        envois::file_changee(essai.appli);
        EXPECT_EQ(soutien::DossierTemporaire::lire(chemin), garde);
        EXPECT_FALSE(std::filesystem::exists(essai.donnees() / "envois.json.illisible"));
    }
    // Readable again: kept aside before the first write over it.
    envois::file_changee(essai.appli);
    // The failed load is remembered: the file is valid and readable by now, yet it is still set
    // aside, because the queue in memory never received its task.
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "envois.json.illisible"), garde);
    EXPECT_EQ(soutien::DossierTemporaire::lire(chemin), "[]");
}

TEST(EnvoisJson, UneCopiePlusAncienneNeRecouvreJamaisLaPlusRecente) {
    soutien::AppliEssai essai;
    auto& file = essai.appli.etat<envois::File>();
    {
        std::lock_guard v(file.verrou);
        for (int i = 0; i < 8; ++i) {
            file.taches.push_back(tache(std::to_string(i), "/c", EtatTache::attente));
        }
    }
    // Each thread finishes entries and writes; whatever the interleaving, the last write holds
    // the queue as it finally stands.
    std::vector<std::thread> fils;
    for (int f = 0; f < 8; ++f) {
        // The index is captured by value because the loop changes it; the rest is by reference,
        // which holds as the threads are joined before the test returns.
        fils.emplace_back([&, f] {
            for (int tour = 0; tour < 20; ++tour) {
                {
                    // Each thread touches its own entry, but the writes of the other threads read
                    // the whole list, hence the lock.
                    std::lock_guard v(file.verrou);
                    file.taches[static_cast<std::size_t>(f)].envoye =
                        static_cast<std::uint64_t>(tour);
                    if (tour == 19) {
                        file.taches[static_cast<std::size_t>(f)].etat = EtatTache::fait;
                    }
                }
                // Called with the lock released, so another thread can change the queue or write
                // between this change and this write. A copy taken early but written late would
                // leave an old state on disk.
                envois::ecrire_file(essai.appli);
            }
        });
    }
    for (auto& f : fils) {
        f.join();
    }
    const auto lu =
        envois::lire_taches(soutien::DossierTemporaire::lire(essai.donnees() / "envois.json"));
    // Checked before the dereference below. At the end all eight entries stand at envoye 19 and
    // fait.
    ASSERT_TRUE(lu);
    EXPECT_EQ(*lu, file_de(essai));
}

TEST(EnvoisJson, DrapeauSuspenduDuMarqueur) {
    soutien::AppliEssai essai;
    // Starts at true so that the missing marker has to clear the flag, not merely leave it alone.
    envois::SUSPENDUS = true;
    envois::recharger_suspendus(essai.appli);
    EXPECT_FALSE(envois::SUSPENDUS);
    essai.dossier.ecrire("envois-suspendus", "1");
    envois::recharger_suspendus(essai.appli);
    EXPECT_TRUE(envois::SUSPENDUS);
    // Put back by hand, as the next test in the same process would otherwise start suspended.
    envois::SUSPENDUS = false;
}

} // namespace
} // namespace velk
