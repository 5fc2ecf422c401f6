// The name rules of the upload of changed files: variant names, the words of a name, the names
// the uploads leave out, the service entry of a local file, copy names and tidy set names.

#include "ouvrir/montee.hpp"

#include <gtest/gtest.h>

#include "envois/depot_noms.hpp"
#include "ouvrir/descente.hpp"
#include "rendus/rendu_variante.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "veille/importation.hpp"

namespace velk::ouvrir {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

TEST(NomsMontee, VariantesMotsEtNomsIgnores) {
    struct Cas {
        const char* nom;
        bool variante;
    };
    for (const auto& [nom, variante] : std::initializer_list<Cas>{
             {"Mix 2024-05-01.wav", true},
             {"Mix 9h30.wav", true},
             {"Mix 19h30.wav", true},
             {"Mix (2).wav", true},
             {"Mix [demo].wav", true},
             {"Copie de Mix.wav", true},
             {"Mix FINAL FINAL.als", true},
             {"Mix export essai.als", true},
             {"Mix final.wav", false},
             {"2024-5-1 Mix.wav", false},
             {"Mix ().wav", false},
             {"Mix h30.wav", false},
             // Only the stem counts: the extension's digits say nothing.
             {"Mix.2024-05-01", false},
         }) {
        EXPECT_EQ(rendu::nom_de_variante(nom), variante) << nom;
    }

    struct Mots {
        const char* nom;
        const char* mots;
    };
    for (const auto& [nom, mots] : std::initializer_list<Mots>{
             {"Song [demo] final final (2)", "Song final final"},
             {"Song [a [b] c] fin", "Song fin"},
             {"Song ] x", "Song ] x"},
             {"  Nuit\u00a0\u2003claire  2024-05-01 ", "Nuit claire"},
             {"[tout]", ""},
             {"v1.2 (3)", "v1.2"},
         }) {
        EXPECT_EQ(depot::mots_du_nom(nom), mots) << nom;
    }

    for (const auto* nom :
         {".cache", ".DS_Store", "prise.tmp", "._Kick.wav", "Kick.wav.velkpart"}) {
        EXPECT_TRUE(depot::fichier_a_ignorer(nom)) << nom;
    }
    for (const auto* nom : {"prise.TMP", "Kick.wav", "tmp"}) {
        EXPECT_FALSE(depot::fichier_a_ignorer(nom)) << nom;
    }
}

TEST(NomsMontee, FicheParIdentifiantSinonParChemin) {
    const auto entree = [](std::string id, std::vector<std::string> dossiers, std::string nom) {
        descente::FichierDistant f;
        f.id = std::move(id);
        f.dossiers = std::move(dossiers);
        f.nom = std::move(nom);
        return f;
    };
    const std::vector<descente::FichierDistant> fichiers{
        entree("a", {}, "kick.WAV"),
        entree("b", {"samples"}, " kick.WAV "),
        entree("c", {"Samples", "Vieux"}, "Kick.wav"),
    };
    const auto id_de = [](const descente::FichierDistant* f) { return f ? f->id : "aucun"; };
    EXPECT_EQ(id_de(depot::trouver_fiche(fichiers, std::nullopt, "Samples/Kick.wav")), "b");
    EXPECT_EQ(id_de(depot::trouver_fiche(fichiers, std::nullopt, "Kick.wav")), "a");
    EXPECT_EQ(id_de(depot::trouver_fiche(fichiers, "c", "Kick.wav")), "c");
    // An identifier nobody has falls back on the path.
    EXPECT_EQ(id_de(depot::trouver_fiche(fichiers, "z", "Samples/Vieux/kick.wav")), "c");
    EXPECT_EQ(id_de(depot::trouver_fiche(fichiers, std::nullopt, "Autres/Kick.wav")), "aucun");
    EXPECT_EQ(id_de(depot::trouver_fiche(fichiers, std::nullopt, "")), "aucun");
}

TEST(NomsMontee, CleDuFichierEtNomDeCopie) {
    EXPECT_EQ(importation::cle_du_fichier("/x/Chanson (backup).als"), "Chanson");
    EXPECT_EQ(importation::cle_du_fichier("/x/Nuit \u2705"), "Nuit");
    EXPECT_EQ(importation::cle_de_titre_nue("\u2705 "), importation::cle_de_titre("\u2705 "));
    EXPECT_EQ(importation::cle_du_fichier("/"), "");

    std::tm quand{};
    quand.tm_mday = 6;
    quand.tm_mon = 4;
    quand.tm_hour = 9;
    quand.tm_min = 8;
    EXPECT_EQ(nom_de_copie("Kick.wav", "studio-b", quand), "Kick (copie studio-b 06-05 09h08).wav");
    EXPECT_EQ(nom_de_copie("Notes", "studio-b", quand), "Notes (copie studio-b 06-05 09h08)");
    EXPECT_EQ(nom_de_copie(".profil", "p", quand), ".profil (copie p 06-05 09h08)");
}

TEST(NomsMontee, SetsAuxNomsDeVariante) {
    DossierTemporaire d;
    const auto projet = d / "Nuit";
    d.ecrire("Nuit/Pris.als", "x");
    struct Cas {
        const char* relatif;
        const char* nouveau; // "" when the set is left alone
    };
    for (const auto& [relatif, nouveau] : std::initializer_list<Cas>{
             // Its key is not the project's: it gets the project's name.
             {"Nuit 2024-05-01 [v2].als", "Nuit.als"},
             {"Refrain 2024-05-01 [v2].als", "Refrain.als"},
             {"Refrain (3).ALS", "Refrain.als"},
             {"Refrain.als", ""},                    // not a variant
             {"Refrain 9h30.wav", ""},               // not a set
             {"Sous/Refrain 9h30.als", ""},          // not directly in the folder
             {"Nuit.als", ""},                       // the project's own name
             {"Refrain (dépôt 2024-05-01).als", ""}, // a deposit's name
             {"(Refrain 9h30.als", ""},              // parentheses left unbalanced
             {"[demo].als", ""},                     // no word left
             {"Pris 9h30.als", ""},                  // the tidy name is taken
         }) {
        const auto chemin = projet / relatif;
        const auto choisi = set_a_renommer(chemin, projet);
        if (*nouveau == '\0') {
            EXPECT_FALSE(choisi) << relatif << " -> " << choisi->string();
        } else {
            ASSERT_TRUE(choisi) << relatif;
            EXPECT_EQ(*choisi, projet / nouveau);
        }
    }
}

} // namespace
} // namespace velk::ouvrir
