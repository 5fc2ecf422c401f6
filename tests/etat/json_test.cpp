/*
 * Tests the strict and lenient JSON readers, the record reader and the accessors for loosely typed
 * rows. A local record, Compte, follows the path of a stored record: lire_strict parses the text,
 * Enregistrement::lire checks its shape, requis hands out a field and lire_u64 converts it, the
 * first failure being passed up with its text unchanged. The strict side is checked down to its
 * messages, while the lenient side answers with a discarded value, a null or an empty optional.
 * The tests share no state and can run in any order.
 */
#include "etat/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::json {
namespace {

// A record of two counts, files and bytes, as the user texts read them.
struct Compte {
    std::uint64_t fichiers = 0;
    std::uint64_t octets = 0;
};

// The order of the names given to Enregistrement::lire sets the places in the array form: "[2,10]"
// reads as 2 files and 10 bytes. Swapping the two names would swap the counts without any error.
Resultat<Compte> lire_compte(const nlohmann::json& valeur) {
    auto enregistrement = Enregistrement::lire(valeur, "Compte", {"fichiers", "octets"});
    if (!enregistrement) {
        return Echec(enregistrement.error());
    }
    Compte compte;
    using Champ = std::pair<const char*, std::uint64_t*>;
    // Each name is paired with the address of its member, so one loop body reads both. A failure
    // returns before compte does, so a half-filled record never reaches the caller.
    for (auto [nom, champ] :
         {Champ{"fichiers", &compte.fichiers}, Champ{"octets", &compte.octets}}) {
        auto valeur_champ = enregistrement->requis(nom);
        if (!valeur_champ) {
            return Echec(valeur_champ.error());
        }
        // The first star opens the result, the second reaches the JSON value behind it.
        auto nombre = lire_u64(**valeur_champ);
        if (!nombre) {
            return Echec(nombre.error());
        }
        *champ = *nombre;
    }
    return compte;
}

// Parsing comes first, so a repeated key is reported by lire_strict before the record is looked
// at: a parsed object holds one value per key and could no longer show the repeat.
Resultat<Compte> compte_du_texte(std::string_view texte) {
    auto valeur = lire_strict(texte);
    if (!valeur) {
        return Echec(valeur.error());
    }
    return lire_compte(*valeur);
}

TEST(Json, LecteurStrict) {
    struct Cas {
        std::string texte;
        std::string erreur; // "" when accepted
    };
    // The cases with a NUL are built with an explicit length or by joining strings. Built from the
    // bare literal, "[]\0x" would stop at the NUL and test the valid text "[]" instead of its 4
    // bytes.
    const Cas cas[] = {
        {R"({"a":1,"b":[1,{"c":2}]})", ""},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":[{"k":1,"k":1}]})", "duplicate field `k`"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "syntax error"},
        {"{\"a\":\"\xFF\"}", "invalid string"},
        {"", "syntax error"},
        // The parser would take a NUL for the end: whatever follows it must still be refused.
        {std::string("[]\0x", 4), "NUL"},
        {std::string("{}\0", 3), "NUL"},
        {std::string(R"({"fichiers":2,"octets":10})") + '\0' + R"({"fichiers":3,"octets":0})",
         "NUL"},
    };
    for (const Cas& c : cas) {
        auto valeur = lire_strict(c.texte);
        if (c.erreur.empty()) {
            EXPECT_TRUE(valeur) << c.texte;
        } else {
            // ASSERT ends the test here, since an accepted value has no error to read on the next
            // line. The error is searched for a fragment only, which leaves the parser free in the
            // wording around it.
            ASSERT_FALSE(valeur) << c.texte;
            EXPECT_NE(valeur.error().find(c.erreur), std::string::npos) << valeur.error();
        }
    }
}

TEST(Json, LectureSoupleDuTexteEntier) {
    // The parentheses around the expected object keep the macro from splitting its arguments at
    // the comma inside the braces.
    EXPECT_EQ(lire_souple(R"({"a":1,"a":2})"), (nlohmann::json{{"a", 2}}));
    for (const std::string& texte :
         {std::string("{} x"), std::string("{}\0x", 4), std::string("{}\0", 3), std::string("")}) {
        EXPECT_TRUE(lire_souple(texte).is_discarded()) << texte;
    }
}

TEST(Json, DoublonPermisDansUneTableLaDerniereGagne) {
    const std::string texte = R"({"projets":{"/a":"p1","/a":"p2"},"fichiers":{}})";
    // The predicate is given the JSON pointer of the object that holds the repeated key, not of
    // the key itself. "/a" twice inside "/projets" is therefore allowed, while "projets" twice at
    // the root is still refused, as the last check shows.
    auto permis = [](std::string_view pointeur) { return pointeur == "/projets"; };
    auto valeur = lire_strict(texte, permis);
    ASSERT_TRUE(valeur) << valeur.error();
    EXPECT_EQ((*valeur)["projets"]["/a"], "p2");
    EXPECT_EQ(valeur->at("projets").size(), 1u);
    EXPECT_FALSE(lire_strict(R"({"projets":{},"projets":{}})", permis));
}

TEST(Json, NombresGardentLeurGenre) {
    // The last number is 2^64, one more than a u64 can hold, so the parser turns it into a
    // floating point number. 1e2 is one too: lire_u64 refuses it by its kind, although its value
    // is the whole number 100.
    auto valeur = lire_strict(R"([0, -0, -5, 1.5, 1e2, 18446744073709551616])");
    ASSERT_TRUE(valeur);
    EXPECT_TRUE((*valeur)[0].is_number_unsigned());
    EXPECT_FALSE((*valeur)[1].is_number_unsigned()); // "-0" stays apart from "0"
    for (std::size_t i = 2; i < valeur->size(); ++i) {
        EXPECT_FALSE(lire_u64((*valeur)[i])) << i;
    }
}

TEST(Json, EnregistrementObjetOuTableau) {
    // Named fields may come in any order and an unknown one, "autre", is ignored. The array form
    // has no names and goes by position.
    for (const char* texte : {R"({"octets":10,"fichiers":2,"autre":[1]})", "[2,10]"}) {
        auto compte = compte_du_texte(texte);
        ASSERT_TRUE(compte) << texte << ": " << compte.error();
        EXPECT_EQ(compte->fichiers, 2u);
        EXPECT_EQ(compte->octets, 10u);
    }
    struct Cas {
        const char* texte;
        const char* erreur;
    };
    // A short array is reported by its length, a short object by the name of the missing field.
    // "[2,-1]" and "[2,1.5]" have the right shape and fail later, in lire_u64: a negative integer
    // is a wrong value, a fraction a wrong type.
    const Cas erreurs[] = {
        {R"({"fichiers":2})", "missing field `octets`"},
        {R"({"fichiers":2,"octets":1,"fichiers":3})", "duplicate field `fichiers`"},
        {"[2]", "invalid length 1, expected struct Compte with 2 elements"},
        {"[2,10,4]", "invalid length 3, expected fewer elements in array"},
        {R"("2,10")", "invalid type: string \"2,10\", expected struct Compte"},
        {"null", "invalid type: null, expected struct Compte"},
        {"[2,-1]", "invalid value: integer `-1`, expected u64"},
        {"[2,1.5]", "invalid type: floating point `1.5`, expected u64"},
    };
    for (const Cas& c : erreurs) {
        auto compte = compte_du_texte(c.texte);
        ASSERT_FALSE(compte) << c.texte;
        // The whole message is compared here, not a fragment, so a change of wording in the record
        // reader breaks this test.
        EXPECT_EQ(compte.error(), c.erreur);
    }
}

TEST(Json, TexteDesEnregistrementsAUnChamp) {
    const nlohmann::json vide = nlohmann::json::array();
    // The empty array is accepted as a record; its length becomes an error only when requis asks
    // for the field that is not there. With a single field the message says "1 element", without
    // the plural.
    auto attente = Enregistrement::lire(vide, "Attente", {"depuis"});
    ASSERT_TRUE(attente);
    EXPECT_EQ(attente->requis("depuis").error(),
              "invalid length 0, expected struct Attente with 1 element");
    // An optional field left out of a short array takes its default: no error.
    EXPECT_EQ(attente->champ("depuis"), nullptr);
    const nlohmann::json vrai = true;
    auto tache = Enregistrement::lire(vrai, "Tache", {"id"});
    EXPECT_EQ(tache.error(), "invalid type: boolean `true`, expected struct Tache");
}

TEST(Json, LignesIndulgentes) {
    // Numbers built from C++ int literals are stored as signed, unlike a parsed 3. entier_positif
    // must therefore judge "n" by its value, not by its stored kind; 1.0 and "7" are refused, as
    // neither is stored as an integer.
    const nlohmann::json ligne = {{"id", "p1"}, {"n", 3}, {"m", -3}, {"f", 1.0}, {"t", "7"}};
    EXPECT_EQ(texte(ligne, "id"), "p1");
    EXPECT_EQ(texte(ligne, "n"), std::nullopt);
    EXPECT_EQ(entier_positif(ligne, "n"), 3u);
    EXPECT_EQ(entier_positif(ligne, "m"), std::nullopt);
    EXPECT_EQ(entier_positif(ligne, "f"), std::nullopt);
    EXPECT_EQ(entier_positif(ligne, "t"), std::nullopt);
    EXPECT_TRUE(membre(ligne, "absent").is_null());
    EXPECT_TRUE(membre(nlohmann::json::array({1}), "id").is_null()); // not an object: no keys
}

TEST(Json, ValeursIndulgentes) {
    // The value itself, as a list collector meets each element: parsed and built forms alike.
    struct Cas {
        nlohmann::json valeur;
        std::optional<std::string> texte;
        std::optional<std::uint64_t> entier;
    };
    // No row fills both columns: a value is a text, a positive integer or neither. The empty
    // string is still a text, and 0 counts as positive. The largest u64 must come through exactly,
    // which a detour through a double would not allow.
    const std::vector<Cas> cas = {
        {"Démos", "Démos", std::nullopt},
        {"", "", std::nullopt},
        {nlohmann::json::parse("18446744073709551615"), std::nullopt, 18446744073709551615u},
        {nlohmann::json::parse("0"), std::nullopt, 0u},
        {std::int64_t{7}, std::nullopt, 7u},
        {std::int64_t{-1}, std::nullopt, std::nullopt},
        {12.5, std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
        {nlohmann::json::array({"a"}), std::nullopt, std::nullopt},
        {nlohmann::json{{"texte", "a"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(valeur_texte(c.valeur), c.texte) << c.valeur.dump();
        EXPECT_EQ(valeur_entier_positif(c.valeur), c.entier) << c.valeur.dump();
    }
}

} // namespace
} // namespace velk::json

namespace velk::json {
namespace {

// A present but empty text gives "", an absent or null field gives nullopt, so callers can tell
// them apart. The last two cases hold the word "texte" as an element or as the whole value, which
// must not be taken for a key.
TEST(ChampTexte, SeulUnTexteDUnObjetCompte) {
    const auto valeur = nlohmann::json::parse(
        R"({"nombre":5,"texte":"5","vide":"","tableau":["a"],"rien":null,"objet":{"a":"b"}})");
    EXPECT_EQ(champ_texte(valeur, "nombre"), std::nullopt);
    EXPECT_EQ(champ_texte(valeur, "texte"), "5");
    EXPECT_EQ(champ_texte(valeur, "vide"), "");
    EXPECT_EQ(champ_texte(valeur, "tableau"), std::nullopt);
    EXPECT_EQ(champ_texte(valeur, "rien"), std::nullopt);
    EXPECT_EQ(champ_texte(valeur, "objet"), std::nullopt);
    EXPECT_EQ(champ_texte(valeur, "absent"), std::nullopt);
    EXPECT_EQ(champ_texte(nlohmann::json::array({"texte"}), "texte"), std::nullopt);
    EXPECT_EQ(champ_texte(nlohmann::json("texte"), "texte"), std::nullopt);
}

} // namespace
} // namespace velk::json
