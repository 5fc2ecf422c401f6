/*
 * Checks how files that are not uploaded yet get explained and tracked. The first tests hand
 * motif_lisible a file, an import flag and a table of earlier failures keyed by full path, then
 * compare the relative path, try count, size and reason that come back. Others parse the failure
 * log into such a table and write result lists and the waiting table as JSON. The last compares a
 * real file on disk with the journal and the registry. EN_ATTENTE is shared by the whole process,
 * so it is touched under its mutex and emptied before and after the test that uses it.
 */
#include "miroir/non_montes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "miroir/rattrapage.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using miroir::EchecPrecedent;
using miroir::FichierNonMonte;
using miroir::NonMonte;

TEST(NonMontes, RaisonLisibleSelonLeDernierEchec) {
    struct Cas {
        std::string erreur;
        std::string raison;
    };
    // Each "é" takes two bytes in UTF-8, so this text is 600 bytes long and the expected cut at
    // 240 bytes keeps exactly 120 whole letters.
    std::string long_accentue;
    for (int i = 0; i < 300; ++i) {
        long_accentue += "é";
    }
    // Each row pairs a raw error with the sentence expected for it. Errors of a known kind become
    // a fixed sentence, others keep their own words minus the technical tail: "Lecture impossible
    // : Permission denied" stops before the colon, and "Nom refusé [POST ...]" loses its bracket.
    // The two "fichier a changé" rows differ by their capital letter, and the lowercase one comes
    // back whole, colon included.
    const Cas cas[] = {
        {"La session a expiré pendant l'envoi : VELK la renouvelle et relance.",
         "Session du bureau expirée"},
        // The service's own words of a project refusal, even with a 409.
        {"Refusé par le site (409). \"C'est un projet à part, demande l'accès\" [POST "
         "/api/depot/p, "
         "réponse : {}]",
         "C'est un projet à part, demande l'accès"},
        {"Refusé par le site (409 Conflict). Envoi inconnu", "Envoi en morceaux expiré"},
        {"Envoi expiré chez le stockage", "Envoi en morceaux expiré"},
        {"Plus de place dans la RÉSERVE de l'activité", "Fichier trop gros pour la réserve"},
        {"Refusé par le site (413). trop gros", "Fichier trop gros pour la réserve"},
        {"Refusé par le site (503). Le stockage est occupé, nouvel essai dans 120 s.",
         "Le site n'a pas répondu, nouvel essai prévu"},
        {"La connexion s'est interrompue : reset", "Le site n'a pas répondu, nouvel essai prévu"},
        {"R2 a répondu 524", "Le site n'a pas répondu, nouvel essai prévu"},
        {"Fichier encore dans iCloud", "Dans iCloud, pas encore rapatrié"},
        {"Lecture impossible : Permission denied", "Lecture impossible."},
        {"Le fichier a changé pendant l'envoi : il repartira entier au prochain passage.",
         "Le fichier a changé pendant l'envoi."},
        {"le fichier a changé pendant l'envoi : il repartira entier",
         "le fichier a changé pendant l'envoi : il repartira entier"},
        {"Nom refusé [POST /api/depot/p, réponse : {\"jeton\": 1}]", "Nom refusé"},
        {long_accentue, long_accentue.substr(0, 240)},
    };
    const fs::path dossier = "/musique/Clients/Démo";
    for (const auto& c : cas) {
        // The failure is keyed by the full path, while the result carries the path relative to the
        // project folder. The 3 tries come from this table and the 10 bytes from the file itself.
        const miroir::EchecsPrecedents echecs = {{"/musique/Clients/Démo/a.wav", {c.erreur, 3}}};
        const auto item =
            miroir::motif_lisible({dossier / "a.wav", 10, false}, true, echecs, dossier);
        ASSERT_TRUE(item) << c.erreur;
        EXPECT_EQ(*item, (NonMonte{"a.wav", 3, 10, c.raison})) << c.erreur;
    }
}

TEST(NonMontes, RaisonSansEchecImportCoupeEtCheminDuRapport) {
    const fs::path dossier = "/musique/Clients/Démo";
    const miroir::EchecsPrecedents echecs = {{"/musique/Clients/Démo/Samples/k.wav", {"409", 4}}};
    const auto item = [&](const fs::path& chemin, std::uint64_t taille, bool nuage, bool import) {
        return miroir::motif_lisible({chemin, taille, nuage}, import, echecs, dossier);
    };
    // With import off, the recorded failure of this same file is ignored: the reason speaks of the
    // import setting and the count is 0, not 4.
    EXPECT_EQ(item(dossier / "Samples/k.wav", 5, false, false),
              (NonMonte{"Samples/k.wav", 0, 5, "Importation automatique coupée pour ce projet"}));
    EXPECT_EQ(item(dossier / "b.wav", 7, false, true),
              (NonMonte{"b.wav", 0, 7, "Pas encore monté, montée au prochain passage"}));
    EXPECT_EQ(item(dossier / "b.wav", 7, true, true)->raison,
              "Dans iCloud, montée au prochain passage");
    // The folder as the registry writes it may differ from the walk by accents only.
    EXPECT_EQ(item("/musique/Clients/Demo/c.wav", 1, false, true)->chemin, "c.wav");
    // A file outside the project folder keeps its full path behind an extra slash, which sets it
    // apart from a relative one.
    EXPECT_EQ(item("/ailleurs/d.wav", 1, false, true)->chemin, "//ailleurs/d.wav");
    // An empty file gives no entry at all, even with import on and a failure on record.
    EXPECT_FALSE(item(dossier / "Samples/k.wav", 0, false, true));
}

// Each readable line adds one to its path's count and the latest reason wins: "/a" ends with "y"
// and 2, since the line holding an invalid UTF-8 byte is skipped. "/b" stays at 1 because a
// numeric reason does not count, and its CRLF ending does no harm. The last line is read without a
// final newline, with the token value masked in its reason.
TEST(NonMontes, UnOctetAbimeNeCouteQueSaLigne) {
    const std::string texte = "{\"chemin\":\"/a\",\"raison\":\"x\"}\n"
                              "{\"chemin\":\"/a\",\"raison\":\"\xff\"}\n"
                              "{\"chemin\":\"/b\",\"raison\":\"z\"}\r\n"
                              "pas du json\n"
                              "{\"chemin\":\"/b\",\"raison\":3}\n"
                              "\n"
                              "{\"chemin\":\"/a\",\"raison\":\"y\",\"taille\":2}\n"
                              "{\"chemin\":\"/c\",\"raison\":\"x?access_token=abc&z\"}";
    const auto echecs = miroir::lire_texte_echecs(texte);
    EXPECT_EQ(echecs.size(), 3U);
    EXPECT_EQ(echecs.at("/a"), (EchecPrecedent{"y", 2}));
    EXPECT_EQ(echecs.at("/b"), (EchecPrecedent{"z", 1}));
    EXPECT_EQ(echecs.at("/c").raison, "x?access_token=[secret retiré]&z");
}

TEST(NonMontes, SignatureCompacteClesDansLOrdre) {
    EXPECT_EQ(miroir::signature({}), "[]");
    EXPECT_EQ(miroir::signature({{"a.wav", 2, 3, "r"}}),
              R"([{"chemin":"a.wav","essais":2,"octets":3,"raison":"r"}])");
}

TEST(NonMontes, TableEnAttenteEnJson) {
    {
        const std::scoped_lock verrou(miroir::EN_ATTENTE.verrou);
        miroir::EN_ATTENTE.projets.clear();
    }
    // The setup blocks end before this call, so the test no longer holds the mutex while the table
    // is turned into JSON.
    EXPECT_EQ(miroir::echecs_en_json().dump(), "{}");
    {
        const std::scoped_lock verrou(miroir::EN_ATTENTE.verrou);
        miroir::EN_ATTENTE.projets["b"] = {{"/x/2.wav", "à monter"}, {"/x/1.wav", "pas monté : y"}};
        miroir::EN_ATTENTE.projets["B"] = {{"/y", "à monter"}};
    }
    // Projects come out in byte order, "B" before "b", but the files of a project keep the order
    // they were stored in: 2.wav stays ahead of 1.wav.
    EXPECT_EQ(miroir::echecs_en_json().dump(),
              R"({"B":{"fichiers":[{"chemin":"/y","raison":"à monter"}],"n":1},)"
              R"("b":{"fichiers":[{"chemin":"/x/2.wav","raison":"à monter"},)"
              R"({"chemin":"/x/1.wav","raison":"pas monté : y"}],"n":2}})");
    const std::scoped_lock verrou(miroir::EN_ATTENTE.verrou);
    miroir::EN_ATTENTE.projets.clear();
}

TEST(NonMontes, ResteAMonterRegardeLeFichierTelQuIlEst) {
    soutien::DossierTemporaire dossier;
    const auto fichier = dossier.ecrire("a.wav", "quatre");
    // A fixed modification time lets the test state the exact size and time pair; "quatre" is 6
    // bytes, so only the size differs between tel_quel and avant.
    const timespec temps[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fichier.c_str(), temps, 0), 0);
    const auto texte = fichier.string();
    const std::pair<std::uint64_t, std::uint64_t> tel_quel{6, 1'700'000'000};
    const std::pair<std::uint64_t, std::uint64_t> avant{5, 1'700'000'000};

    registre::Registre registre;
    registre.fichiers[texte] = registre::Fiche{"f", "p", 1, "", avant.first, avant.second, "poste"};
    const miroir::IndexFaits journal_avant = {{texte, avant}};
    // Journal and registry both describe the 5-byte state, so neither covers the file as it is now
    // and it is still waiting. Below, a match in just one of them is enough to settle it.
    EXPECT_EQ(miroir::reste_a_monter(journal_avant, registre, fichier),
              (miroir::FichierEnAttente{texte, std::string(miroir::RAISON_PAS_MONTE)}));
    EXPECT_FALSE(miroir::reste_a_monter({{texte, tel_quel}}, registre, fichier));
    registre.fichiers[texte].taille = tel_quel.first;
    EXPECT_FALSE(miroir::reste_a_monter(journal_avant, registre, fichier));
    // A file gone from disk is not waiting, even when neither journal nor registry knows it.
    fs::remove(fichier);
    EXPECT_FALSE(miroir::reste_a_monter({}, registre::Registre{}, fichier));
}

} // namespace
} // namespace velk
