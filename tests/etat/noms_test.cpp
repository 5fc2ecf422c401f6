#include "etat/noms.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velk::noms {
namespace {

struct Cas {
    std::string entree;
    std::string sortie;
};

TEST(Noms, NomSur) {
    const std::vector<Cas> cas = {
        {"Mix: final?", "Mix- final-"},
        {"Démo...", "Démo"},
        {"nul .txt", "nul _.txt"},
        {"con", "con_"},
        {"aux.txt", "aux_.txt"},
        {"Com1.wav", "Com1_.wav"},
        {"prn.tar.gz", "prn_.tar.gz"},
        {"aux_.txt", "aux_.txt"},
        {"aux.", "aux_"},
        {"auxiliaire.txt", "auxiliaire.txt"},
        {"LPT9", "LPT9_"},
        {"COM0", "COM0"},
        {"LPT", "LPT"},
        {"CONSOLE", "CONSOLE"},
        {"", ""},
        {"....", ""},
        {"a . . ", "a"},
        {"a\"b*c<d>e|f", "a-b-c-d-e-f"},
        {std::string("a\0b\x1F"
                     "c\x7F"
                     "d",
                     7),
         "a-b-c-d"},
        {"x\u0085y\u009Fz\u00A0", "x-y-z\u00A0"}, // C1 controls go, the no-break space stays
        {"a/b\\c", "a/b\\c"},                     // its callers replace the separators
    };
    for (const auto& c : cas) {
        EXPECT_EQ(nom_sur(c.entree), c.sortie) << c.entree;
        EXPECT_EQ(nom_sur(c.sortie), c.sortie) << c.entree;
    }
}

TEST(Noms, CheminSur) {
    const std::vector<Cas> cas = {
        {"AC/DC", "AC-DC"},       {"a\\b", "a-b"},
        {"...", "sans nom"},      {"..", "sans nom"},
        {".", "sans nom"},        {" ", "sans nom"},
        {"", "sans nom"},         {" CON", "CON_"},
        {"CON", "CON_"},          {"con.txt", "con_.txt"},
        {" aux.txt", "aux_.txt"}, // reserved once trimmed
        {"abc.\u00A0", "abc"},    // the trimmed space bared a final point
        {"a.\u00A0.\u00A0", "a"}, {std::string("a\0b", 3), "ab"},
        {"  Titre  ", "Titre"},   {"/", "-"},
        {"../..", "..-"},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(chemin_sur(c.entree), c.sortie) << c.entree;
        EXPECT_EQ(chemin_sur(c.sortie), c.sortie) << c.entree;
    }
}

TEST(Noms, CheminSurCoupeAuxCaracteres) {
    EXPECT_EQ(chemin_sur(std::string(200, 'x')), std::string(120, 'x'));
    // 119 letters then "é" (2 bytes) then more: the cut falls after the 120th character.
    const std::string long_accent = std::string(119, 'a') + "éééé";
    EXPECT_EQ(chemin_sur(long_accent), std::string(119, 'a') + "é");
    // 120 characters of 3 bytes would make a name Linux refuses (over 255 bytes): the cut stays
    // within 240 bytes, on a character boundary.
    std::string cjk;
    for (int i = 0; i < 130; ++i) {
        cjk += "音";
    }
    const std::string sur = chemin_sur(cjk);
    EXPECT_EQ(sur.size(), 240u);
    EXPECT_TRUE(texte::est_utf8(sur));
    // A reserved name cut at the limit keeps room for its mark, and comes back as it is.
    const std::string reserve_long = chemin_sur("aux." + std::string(200, 'x'));
    EXPECT_EQ(reserve_long, "aux_." + std::string(115, 'x'));
    EXPECT_EQ(chemin_sur(reserve_long), reserve_long);
}

TEST(Noms, CheminSurNeDonneJamaisDeSeparateur) {
    for (const std::string titre : {"a/b", "\\\\", "/..", "x\\..\\y", "\x01/\x02"}) {
        const std::string sur = chemin_sur(titre);
        EXPECT_EQ(sur.find('/'), std::string::npos) << titre;
        EXPECT_EQ(sur.find('\\'), std::string::npos) << titre;
        EXPECT_NE(sur, ".");
        EXPECT_NE(sur, "..");
        EXPECT_FALSE(sur.empty());
    }
}

TEST(Noms, NomLibreParCleDeNom) {
    const std::filesystem::path parent = "/musique";
    std::map<std::string, std::string> projets = {{"/musique/Démo", "autre"}};
    EXPECT_EQ(nom_libre("Démo", parent, projets, "moi"), (NomLibre{"Démo (2)", true}));
    // Linked only to the project being placed: the base is kept.
    EXPECT_EQ(nom_libre("Démo", parent, projets, "autre"), (NomLibre{"Démo", false}));
    // Case, accents and punctuation do not make another name.
    projets = {{"/musique/DEMO", "autre"}, {"/musique/demo (2)", "tiers"}};
    EXPECT_EQ(nom_libre("Démo", parent, projets, "moi"), (NomLibre{"Démo (3)", true}));
    // Under another parent nothing is taken.
    EXPECT_EQ(nom_libre("Démo", "/ailleurs", projets, "moi"), (NomLibre{"Démo", false}));
}

TEST(Noms, NomLibreQuandTousLesNumerosSontPris) {
    std::map<std::string, std::string> projets = {{"/m/Son", "x"}};
    for (int n = 2; n <= 999; ++n) {
        projets.emplace("/m/Son (" + std::to_string(n) + ")", "x");
    }
    // The 999th is checked too, and the fallback is a checked name made from the identifier.
    EXPECT_EQ(nom_libre("Son", "/m", projets, "0123456789abcdef"),
              (NomLibre{"Son (01234567)", true}));
    projets.emplace("/m/Son (01234567)", "y");
    const NomLibre libre = nom_libre("Son", "/m", projets, "0123456789abcdef");
    EXPECT_TRUE(libre.change);
    for (const auto& [chemin, id] : projets) {
        EXPECT_NE(texte::cle_nom(chemin), texte::cle_nom("/m/" + libre.nom));
    }
}

TEST(Noms, LesNomsLibresTiennentDansCeQueLinuxAccepte) {
    const auto sain = [](const std::string& nom) {
        return nom.size() <= OCTETS_NOM_LINUX && texte::est_utf8(nom);
    };
    // A base that fills the 255 bytes: the number takes the place of its last characters.
    std::string base;
    for (int i = 0; i < 85; ++i) {
        base += "音";
    }
    const std::map<std::string, std::string> pris = {{"/m/" + base, "x"}};
    const auto deux = nom_libre(base, "/m", pris, "moi");
    EXPECT_TRUE(deux.change);
    EXPECT_TRUE(sain(deux.nom)) << deux.nom.size();
    EXPECT_TRUE(deux.nom.ends_with("音 (2)"));

    // Every number taken and an identifier longer than a name: the names made from it fit too.
    std::map<std::string, std::string> projets = {{"/m/Son", "x"}};
    for (int n = 2; n <= 999; ++n) {
        projets.emplace("/m/Son (" + std::to_string(n) + ")", "x");
    }
    std::string identifiant = "a";
    for (int i = 0; i < 150; ++i) {
        identifiant += "é";
    }
    const auto court = nom_libre("Son", "/m", projets, identifiant);
    EXPECT_EQ(court.nom, "Son (aééééééé)");
    projets.emplace("/m/" + court.nom, "y");
    const auto long_nom = nom_libre("Son", "/m", projets, identifiant);
    EXPECT_TRUE(sain(long_nom.nom)) << long_nom.nom;
    EXPECT_TRUE(long_nom.nom.ends_with(") 2")) << long_nom.nom;
}

} // namespace
} // namespace velk::noms
