// A path is its bytes: names that are not UTF-8 and names that differ only by letter case keep
// keys of their own, in memory and in dossier.json, and files written before keep reading.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "etat/chemins.hpp"
#include "etat/registre.hpp"
#include "etat/texte.hpp"
#include "registre_commun.hpp"

namespace velk {
namespace {

using namespace registre_essais;

// Two Latin-1 names whose lossy texts are both "caf\uFFFD.wav".
const std::string CAFE_E9 = "caf\xE9.wav";
const std::string CAFE_E8 = "caf\xE8.wav";

TEST(RegistreOctets, UneCleParSuiteDOctets) {
    const fs::path e9(CAFE_E9);
    const fs::path e8(CAFE_E8);
    ASSERT_EQ(chemins::texte_de(e9), chemins::texte_de(e8));
    EXPECT_NE(registre::cle_de(e9), registre::cle_de(e8));
    EXPECT_EQ(registre::cle_de(e9), CAFE_E9);
    EXPECT_NE(registre::cle_de("/p/A.wav"), registre::cle_de("/p/a.wav"));
    // A UTF-8 path keeps the key it always had: its text.
    EXPECT_EQ(registre::cle_de("/p/Démo/é.wav"), "/p/Démo/é.wav");
    EXPECT_EQ(registre::cle_de("/p/Démo/é.wav"), chemins::texte_de("/p/Démo/é.wav"));
    // The key is the path again.
    EXPECT_EQ(fs::path(registre::cle_de(e9)).native(), e9.native());
}

TEST(RegistreOctets, LEchappementNeRessembleANulNomReel) {
    // Bytes for bytes through the escape, whatever they are.
    for (const std::string& octets :
         {std::string("/a/caf\xE9.wav"), std::string("\xFF\xC3"), std::string("p\xED\xA0\x80"),
          std::string("nul\0x", 5), std::string("/a/Démo \xF0\x9F\x8E\xB5"), std::string()}) {
        const std::string texte = chemins::texte_fidele(octets);
        EXPECT_TRUE(texte::est_utf8(texte)) << texte;
        EXPECT_EQ(chemins::octets_fideles(texte), octets);
    }
    // Valid UTF-8 without NUL, the only thing a file written before holds, is its own text.
    EXPECT_EQ(chemins::texte_fidele("/a/Démo/\xEF\xBF\xBD.wav"), "/a/Démo/\xEF\xBF\xBD.wav");
    EXPECT_EQ(chemins::octets_fideles("/a/Démo/\xEF\xBF\xBD.wav"), "/a/Démo/\xEF\xBF\xBD.wav");
    EXPECT_EQ(chemins::texte_fidele("caf\xE9"), std::string("caf\0e9", 6));
    // A real name that spells the escape's digits is no escape.
    EXPECT_EQ(chemins::octets_fideles("cafe9"), "cafe9");
}

TEST(RegistreOctets, NomsProchesGardentChacunLeurFiche) {
    Poste poste;
    const fs::path projet = poste.dossier / fs::path("Proj\xE9t");
    const std::vector<std::pair<std::string, std::string>> noms{
        {CAFE_E9, "f-e9"}, {CAFE_E8, "f-e8"}, {"A.wav", "f-A"}, {"a.wav", "f-a"}};
    for (const auto& [nom, id] : noms) {
        poste.dossier.ecrire(projet / fs::path(nom), "son");
    }
    ASSERT_TRUE(registre::lier_dossier(poste.appli, projet, "p1"));
    for (const auto& [nom, id] : noms) {
        registre::noter_fiche(poste.appli, projet / fs::path(nom), fiche(id));
    }
    registre::ecrire_avant_sortie(poste.appli);
    const std::string ecrit = poste.contenu();
    EXPECT_TRUE(texte::est_utf8(ecrit));
    EXPECT_NE(ecrit.find("Proj\\u0000e9t/caf\\u0000e8.wav"), std::string::npos) << ecrit;

    // Another run reads the four files back, each found on the disk by its key.
    app::Appli relue{poste.dossier.chemin()};
    const auto lu = registre::lire(relue);
    EXPECT_FALSE(lu->illisible);
    ASSERT_EQ(lu->fichiers.size(), 4U);
    EXPECT_EQ(lu->projets.at(registre::cle_de(projet)), "p1");
    for (const auto& [nom, id] : noms) {
        const fs::path chemin = projet / fs::path(nom);
        ASSERT_TRUE(lu->fichiers.contains(registre::cle_de(chemin))) << nom;
        EXPECT_EQ(lu->fichiers.at(registre::cle_de(chemin)).fichier, id);
        EXPECT_TRUE(fs::exists(fs::path(registre::cle_de(chemin)))) << nom;
    }
}

TEST(RegistreOctets, EcritLuEtReecritALIdentique) {
    Poste poste;
    const fs::path projet = poste.dossier / fs::path("Proj\xE9t");
    poste.dossier.ecrire(projet / fs::path(CAFE_E9), "son");
    ASSERT_TRUE(registre::lier_dossier(poste.appli, projet, "p1"));
    registre::noter_fiche(poste.appli, projet / fs::path(CAFE_E9), fiche("f1"));
    registre::ecrire_avant_sortie(poste.appli);
    const std::string ecrit = poste.contenu();
    ASSERT_NE(ecrit.find("Proj\\u0000e9t/caf\\u0000e9.wav"), std::string::npos) << ecrit;

    // Another run reads it and writes it again after a change that comes back to the same
    // registry: the same bytes.
    app::Appli relue{poste.dossier.chemin()};
    EXPECT_EQ(registre::encoder(*registre::lire(relue)), ecrit);
    ASSERT_TRUE(registre::lier_dossier(relue, projet, "p2"));
    ASSERT_TRUE(registre::lier_dossier(relue, projet, "p1"));
    registre::ecrire_avant_sortie(relue);
    EXPECT_EQ(poste.contenu(), ecrit);
}

TEST(RegistreOctets, UnRegistreDAvantSeLitToujours) {
    Poste poste;
    // As the writer wrote it before: UTF-8 names as they are, control characters escaped, and a
    // name that was not UTF-8 already made U+FFFD.
    const std::string avant = "{\n"
                              "  \"projets\": {\n"
                              "    \"/m/Démo\": \"p1\"\n"
                              "  },\n"
                              "  \"fichiers\": {\n"
                              "    \"/m/Démo/caf\xEF\xBF\xBD\\u0001.wav\": {\n"
                              "      \"fichier\": \"f1\",\n"
                              "      \"projet\": \"p1\",\n"
                              "      \"version\": 2,\n"
                              "      \"empreinte\": \"e\",\n"
                              "      \"taille\": 3,\n"
                              "      \"modifie\": 4,\n"
                              "      \"origine\": \"poste\"\n"
                              "    }\n"
                              "  }\n"
                              "}";
    poste.dossier.ecrire("dossier.json", avant);
    const auto lu = registre::lire(poste.appli);
    EXPECT_FALSE(lu->illisible);
    EXPECT_EQ(lu->projets.at("/m/Démo"), "p1");
    EXPECT_EQ(lu->fichiers.at("/m/Démo/caf\xEF\xBF\xBD\x01.wav").fichier, "f1");
    EXPECT_EQ(registre::encoder(*lu), avant);
}

} // namespace
} // namespace velk
