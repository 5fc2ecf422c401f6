/*
 * Exercises the operations on the upload queue: adding files, retrying, suspending, reporting
 * progress, and the snapshot sent to the pages, then the MIME type and chunk arithmetic. Tests
 * change envois::File under its lock, call an operation, and observe the events received by the
 * fixture's coquille and the contents of envois.json. A change of the queue sends two events, the
 * snapshot and then the queue's own list, so several checks depend on that order. Direct deposits
 * appear in the snapshot but stay out of the list.
 */
#include "envois/envois.hpp"

#include <gtest/gtest.h>

#include "envois/envois_morceaux.hpp"
#include "envois/envois_reponses.hpp"
#include "etat/json.hpp"
#include "noyau/appli.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"

namespace velk {
namespace {

using envois::EtatTache;
using envois::Tache;
using nlohmann::json;

// Returns a copy, so a test can keep an earlier state and compare it with a later one.
std::vector<Tache> file_de(soutien::AppliEssai& essai) {
    auto& file = essai.appli.etat<envois::File>();
    std::lock_guard v(file.verrou);
    return file.taches;
}

std::vector<std::string> noms_evenements(soutien::AppliEssai& essai) {
    std::vector<std::string> noms;
    for (const auto& e : essai.coquille.evenements()) {
        noms.push_back(e.nom);
    }
    return noms;
}

TEST(EnvoisAjouter, RefuseLesDoublonsEnSuspens) {
    soutien::AppliEssai essai;
    const auto a = essai.dossier.ecrire("a.wav", "aaa");
    const auto b = essai.dossier.ecrire("b.wav", "bb");
    const auto vide = essai.dossier.ecrire("vide.wav", "");
    // Differs from a.wav only by case and counts as another file, so this test needs a file system
    // that tells the two apart.
    const auto majuscule = essai.dossier.ecrire("A.wav", "A");

    EXPECT_EQ(envois::ajouter(essai.appli, {}, "p", "P"), 0U);
    // Empty, missing and twice-given paths add nothing more.
    EXPECT_EQ(envois::ajouter(essai.appli, {a, a, vide, essai.dossier / "absent.wav", majuscule},
                              "p", "P"),
              2U);
    auto file = file_de(essai);
    ASSERT_EQ(file.size(), 2U);
    EXPECT_EQ(file[0].etat, EtatTache::attente);
    EXPECT_EQ(file[0].taille, 3U);
    EXPECT_EQ(file[0].nom, "a.wav");
    EXPECT_EQ(file[0].id.size(), 36U);
    EXPECT_TRUE(file[0].depuis);

    // Pending for this project: skipped; for another project: queued too.
    EXPECT_EQ(envois::ajouter(essai.appli, {a}, "p", "P"), 0U);
    // The project is part of what makes a duplicate: the same path now stands in the queue twice,
    // once for "p" and once for "q".
    EXPECT_EQ(envois::ajouter(essai.appli, {a}, "q", "Q"), 1U);
    // A finished or failed one is queued again under a new identifier.
    {
        auto& f = essai.appli.etat<envois::File>();
        std::lock_guard v(f.verrou);
        f.taches[0].etat = EtatTache::fait;
        // Not finished, so this entry for A.wav still blocks a second one in the call below.
        f.taches[1].etat = EtatTache::repere;
    }
    // a.wav is finished for "p" and goes in again, b.wav is new, A.wav is skipped: two added to
    // three makes five, with the new a.wav at index 3.
    EXPECT_EQ(envois::ajouter(essai.appli, {a, majuscule, b}, "p", "P"), 2U);
    file = file_de(essai);
    ASSERT_EQ(file.size(), 5U);
    EXPECT_NE(file[3].id, file[0].id);

    // Every call, even one that adds nothing, tells the pages and rewrites the file.
    EXPECT_EQ(noms_evenements(essai).size(), 10U);
    // The ten events above are five calls to ajouter at two events each.
    EXPECT_EQ(
        envois::lire_taches(soutien::DossierTemporaire::lire(essai.donnees() / "envois.json")),
        file);
}

TEST(EnvoisInstantane, CompteursEtMessagesCourts) {
    std::vector<Tache> taches(6);
    // The first two states are left out of the snapshot altogether, so the entry with id "2" comes
    // first in its list and the failed one, id "5", is at index 3.
    const EtatTache etats[] = {EtatTache::aiguillage, EtatTache::repere, EtatTache::attente,
                               EtatTache::encours,    EtatTache::fait,   EtatTache::echec};
    for (std::size_t i = 0; i < taches.size(); ++i) {
        taches[i].id = std::to_string(i);
        taches[i].etat = etats[i];
        taches[i].taille = 100;
    }
    taches[2].envoye = 30;
    // Subtracting 150 from 100 in unsigned arithmetic would wrap to a huge number of remaining
    // bytes.
    taches[3].envoye = 150; // more than its size: adds nothing
    // The short message stops before the space and bracket that open the technical detail; a
    // message without a bracket passes unchanged.
    taches[5].message = "Refusé par le site (409). x [PUT /morceau, réponse : {}]";
    taches[4].message = "Rien à couper";
    const auto i = json::parse(envois::instantane(taches, true));
    EXPECT_EQ(i["suspendu"], true);
    EXPECT_EQ(i["en_attente"], 1);
    EXPECT_EQ(i["en_cours"], 1);
    EXPECT_EQ(i["faits"], 1);
    EXPECT_EQ(i["erreurs"], 1);
    // The waiting task leaves 100 - 30 = 70, the running one 0; the finished and failed ones do
    // not count, though their envoye is 0.
    EXPECT_EQ(i["octets_restants"], 70);
    ASSERT_EQ(i["taches"].size(), 4U);
    EXPECT_EQ(i["taches"][0]["id"], "2");
    EXPECT_EQ(i["taches"][2]["message"], "Rien à couper");
    EXPECT_EQ(i["taches"][3]["message"], "Refusé par le site (409). x");
    EXPECT_TRUE(i["taches"][0]["message"].is_null());

    // With just the two unlisted states, neither the list nor the byte count gets anything.
    const auto vide = json::parse(envois::instantane({taches[0], taches[1]}, false));
    EXPECT_EQ(vide["octets_restants"], 0);
    EXPECT_TRUE(vide["taches"].empty());
}

TEST(EnvoisDepotsDirects, MontresAParEtOubliesAvecLeurGarde) {
    soutien::AppliEssai essai;
    {
        // The returned guard keeps the deposit listed, so it has to be held in a variable for as
        // long as the deposit should show.
        auto premier = envois::suivre_depot(essai.appli, "p", "P", "/x/gros.wav", 10'000'000);
        auto second = envois::suivre_depot(essai.appli, "p", "P", "/x/autre.wav", 5);
        EXPECT_TRUE(premier.id().starts_with("direct-"));
        // Starting a deposit ends with the snapshot, so the last event is the one to parse here.
        const auto i = json::parse(essai.coquille.evenements().back().charge);
        EXPECT_EQ(i["en_cours"], 2);
        EXPECT_EQ(i["octets_restants"], 10'000'005);
        EXPECT_EQ(i["taches"][0]["essais"], 1);
        EXPECT_EQ(envois::toutes_les_taches(essai.appli).size(), 2U);
        // Never part of the queue's own list.
        envois::file_changee(essai.appli);
        // file_changee sends the queue's list last, and that list is empty while two deposits are
        // running.
        EXPECT_EQ(essai.coquille.evenements().back().charge, "[]");
        { auto fin = std::move(premier); }
        // The guard was moved into a variable that died at once, so its deposit is gone while the
        // second remains. The emptied premier still reaches its own destructor at the end of the
        // block and must remove nothing more.
        EXPECT_EQ(envois::toutes_les_taches(essai.appli).size(), 1U);
        EXPECT_EQ(envois::toutes_les_taches(essai.appli)[0].nom, "autre.wav");
    }
    EXPECT_TRUE(envois::toutes_les_taches(essai.appli).empty());
}

TEST(EnvoisOperations, ReessayerEtSuspendre) {
    soutien::AppliEssai essai;
    const auto a = essai.dossier.ecrire("a.wav", "aaa");
    envois::ajouter(essai.appli, {a}, "p", "P");
    std::string id;
    {
        auto& f = essai.appli.etat<envois::File>();
        std::lock_guard v(f.verrou);
        auto& t = f.taches[0];
        // Every member that a retry resets gets a value other than its default first, so a reset
        // that was skipped would show.
        t.etat = EtatTache::fait;
        t.essais = 3;
        t.envoye = 3;
        t.message = "x";
        t.envoi = envois::EnvoiOuvert{"c", "e", 1, 3, 0};
        id = t.id;
    }
    // An unknown identifier has to return false and send no event; the count taken here proves the
    // second part.
    const auto avant = essai.coquille.evenements().size();
    EXPECT_FALSE(envois::reessayer(essai.appli, "inconnu"));
    EXPECT_EQ(essai.coquille.evenements().size(), avant);
    EXPECT_TRUE(envois::reessayer(essai.appli, id));
    const auto t = file_de(essai)[0];
    EXPECT_EQ(t.etat, EtatTache::attente);
    EXPECT_EQ(t.essais, 0U);
    EXPECT_EQ(t.envoye, 0U);
    EXPECT_FALSE(t.message);
    EXPECT_TRUE(t.envoi); // a retry resumes the open upload

    const auto marqueur = essai.donnees() / "envois-suspendus";
    // Called twice on purpose: suspending what is already suspended must leave the same marker and
    // flag.
    envois::suspendre(essai.appli, true);
    envois::suspendre(essai.appli, true);
    EXPECT_EQ(soutien::DossierTemporaire::lire(marqueur), "1");
    // The snapshot carries the flag and is followed by the queue's list, hence the event before
    // the last.
    EXPECT_EQ(
        json::parse(
            essai.coquille.evenements()[essai.coquille.evenements().size() - 2].charge)["suspendu"],
        true);
    envois::suspendre(essai.appli, false);
    // By now the marker is already gone, and removing it again must not fail.
    envois::suspendre(essai.appli, false);
    EXPECT_FALSE(std::filesystem::exists(marqueur));
    // The flag is shared by the whole process, so ending on false also matters to the tests that
    // follow.
    EXPECT_FALSE(envois::SUSPENDUS);
    const auto journal = essai.journal();
    EXPECT_NE(journal.find("envois suspendus"), std::string::npos);
    EXPECT_NE(journal.find("envois repris"), std::string::npos);
}

TEST(EnvoisOperations, ProgressionParPasDe512Kio) {
    soutien::AppliEssai essai;
    const auto a = essai.dossier.ecrire("a.wav", "aaa");
    envois::ajouter(essai.appli, {a}, "p", "P");
    const auto id = file_de(essai)[0].id;
    const auto fichier_avant = soutien::DossierTemporaire::lire(essai.donnees() / "envois.json");
    // The running total of bytes read, shared with the stream and atomic so that it can be read
    // while the stream advances it.
    auto lus = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto flux = envois::flux_avec_progression(essai.appli, id, lus);
    std::vector<bool> annonces;
    for (int i = 0; i < 4; ++i) {
        // Steps of 256 KiB: the totals are 262144, 524288, 786432 and 1048576, and a new multiple
        // of 524288 is reached on the second and fourth, which are the ones that return true.
        annonces.push_back(flux.lus(262'144));
    }
    EXPECT_EQ(annonces, (std::vector<bool>{false, true, false, true}));
    // The total is stored as counted, without being capped at the three bytes of the file.
    EXPECT_EQ(file_de(essai)[0].envoye, 1'048'576U);
    EXPECT_EQ(essai.coquille.evenements().back().nom, envois::EVENEMENT_FILE);
    // Progress is for the pages only.
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "envois.json"), fichier_avant);
}

TEST(EnvoisOperations, AvanceeAnnonceeChaqueFoisEcriteAuPlusUneFoisParPas) {
    // Declared before the fixture, so the manual clock is in place when the fixture is built and
    // still there when it is destroyed.
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    const auto a = essai.dossier.ecrire("a.wav", "aaaa");
    envois::ajouter(essai.appli, {a}, "p", "P");
    const auto chemin = essai.donnees() / "envois.json";
    const auto envoye_sur_disque = [&] {
        const auto lu = envois::lire_taches(soutien::DossierTemporaire::lire(chemin));
        // The fallback equals none of the expected values, so an unreadable file or a wrong number
        // of entries fails the comparison.
        return lu && lu->size() == 1 ? (*lu)[0].envoye : UINT64_MAX;
    };
    const auto avancer = [&](std::uint64_t envoye) {
        {
            auto& f = essai.appli.etat<envois::File>();
            std::lock_guard v(f.verrou);
            f.taches[0].envoye = envoye;
        }
        const auto avant = essai.coquille.evenements().size();
        envois::file_avancee(essai.appli);
        // The pages hear of every step.
        EXPECT_EQ(essai.coquille.evenements().size(), avant + 2);
        EXPECT_EQ(essai.coquille.evenements().back().nom, envois::EVENEMENT_FILE);
    };

    // The first progress is written at once, although no time has passed since ajouter wrote the
    // file.
    avancer(1);
    EXPECT_EQ(envoye_sur_disque(), 1U);
    avancer(2);
    // One millisecond short of the step since the write of 1, so 3 is announced but not saved.
    manuelle.avancer(envois::PAS_ECRITURE_AVANCEE - std::chrono::milliseconds(1));
    avancer(3);
    EXPECT_EQ(envoye_sur_disque(), 1U);
    // The step is now reached exactly, which is enough: the limit itself counts as elapsed. Values
    // 2 and 3 never reach the disk.
    manuelle.avancer(std::chrono::milliseconds(1));
    avancer(4);
    EXPECT_EQ(envoye_sur_disque(), 4U);
    // Any other change writes the whole queue at once, the latest progress with it.
    avancer(5);
    EXPECT_EQ(envoye_sur_disque(), 4U);
    // Not held back by the step: the clock has not moved since 4 was written, yet 5 is saved.
    envois::file_changee(essai.appli);
    EXPECT_EQ(envoye_sur_disque(), 5U);
}

TEST(EnvoisOperations, TypeMime) {
    // Case is ignored and the last extension decides. A name made of just ".wav" has no extension,
    // and an unknown one or a byte that is not UTF-8 falls back to the general type.
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"a.WAV", "audio/wav"},
        {"b.Mp3", "audio/mpeg"},
        {"c.aifc", "audio/aiff"},
        {"sans_point", "application/octet-stream"},
        {".wav", "application/octet-stream"},
        {"d.aup", "application/octet-stream"},
        {"e.x.flac", "audio/flac"},
        {"f.\xff", "application/octet-stream"},
    };
    for (const auto& [nom, type] : cas) {
        EXPECT_EQ(envois::type_mime(nom), type) << nom;
    }
}

TEST(EnvoisOperations, DecoupageEnMorceaux) {
    constexpr std::uint64_t T = 8'388'608;
    // 25165824 is exactly 3 * T, so no empty fourth chunk is added; one byte more needs a fourth.
    EXPECT_EQ(envois::nombre_morceaux(25'165'824, T), 3U);
    EXPECT_EQ(envois::nombre_morceaux(25'165'825, T), 4U);
    // Chunks are numbered from 1 and the pair is offset, then length: chunk 3 starts at 2 * T.
    EXPECT_EQ(envois::etendue_morceau(3, T, 25'165'824),
              (std::pair<std::uint64_t, std::uint64_t>{2 * T, T}));
    EXPECT_EQ(envois::etendue_morceau(4, T, 25'165'825),
              (std::pair<std::uint64_t, std::uint64_t>{3 * T, 1}));
    // Numbers outside 1 to 4 give a length of 0. For chunk 0, an unchecked "number minus one"
    // would wrap around in unsigned arithmetic.
    EXPECT_EQ(envois::etendue_morceau(5, T, 25'165'825).second, 0U);
    EXPECT_EQ(envois::etendue_morceau(0, T, 25'165'825).second, 0U);
}

} // namespace
} // namespace velk
