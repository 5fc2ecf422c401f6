/*
 * Checks how a session is read from the web view's cookies and how long its token remains usable.
 * Cookies are first filtered by site, then the sign-in cookie listed last names the project, and
 * that project's chunks are joined in number order. The joined value is decoded to JSON, which
 * gives the token and, when present, the user's fields. Most tests call these steps directly on
 * built cookies and tokens, under a fixed clock where the remaining time matters. The last one
 * goes through the application and its simulated window.
 */
#include "service/session.hpp"

#include <gtest/gtest.h>

#include "outils_service.hpp"
#include "service/base64.hpp"
#include "socle/horloge.hpp"
#include "soutien/executer.hpp"

namespace velk {
namespace {

using namespace essais_service;
using plateforme::Cookie;
using session::Session;

// Expires in 2096, far beyond the dates used here. The tests that use it look at how cookies are
// read, not at validity.
const std::string T = jeton({{"exp", 4'000'000'000LL}});

// The form a sign-in cookie usually takes here: a "base64-" mark, then the JSON in unpadded URL
// base64.
std::string json_session(const nlohmann::json& s) {
    return "base64-" + base64_url(s.dump());
}

TEST(Base64, DecodeSelonAlphabetEtRemplissage) {
    using base64::Alphabet;
    using base64::Remplissage;
    // `attendu` keeps two outcomes apart: an empty string is a successful decoding of nothing,
    // while `std::nullopt` is a refusal.
    struct Cas {
        std::string texte;
        Alphabet alphabet;
        Remplissage remplissage;
        std::optional<std::string> attendu;
    };
    // Each byte string has one accepted spelling per mode. "YQ" is 011000 010000: eight bits make
    // "a" and the four left over are zero. "YR" ends in 0001 instead, so it is refused rather than
    // read as the same "a". With `exige`, the padding must complete a group of four, so "YQ=" (3
    // characters) and "YWI==" (5) both fail. With `refuse`, any "=" fails, even a correct one.
    const std::vector<Cas> cas = {
        {"", Alphabet::url, Remplissage::refuse, ""},
        {"YQ", Alphabet::url, Remplissage::refuse, "a"},
        {"YWI", Alphabet::url, Remplissage::refuse, "ab"},
        {"YQ==", Alphabet::url, Remplissage::refuse, std::nullopt},
        {"YR", Alphabet::url, Remplissage::refuse, std::nullopt}, // trailing bits set
        {"Y", Alphabet::url, Remplissage::refuse, std::nullopt},  // cannot end a quantum
        {"-_8", Alphabet::url, Remplissage::refuse, "\xfb\xff"},
        {"+/8", Alphabet::url, Remplissage::refuse, std::nullopt},
        {"+/8=", Alphabet::standard, Remplissage::exige, "\xfb\xff"},
        {"+/8", Alphabet::standard, Remplissage::exige, std::nullopt},
        {"YQ=", Alphabet::standard, Remplissage::exige, std::nullopt},
        {"YWI==", Alphabet::standard, Remplissage::exige, std::nullopt},
        {"YQ==", Alphabet::standard, Remplissage::exige, "a"},
        {"Y===", Alphabet::standard, Remplissage::exige, std::nullopt},
        {"====", Alphabet::standard, Remplissage::exige, std::nullopt},
        {"Y=Q=", Alphabet::standard, Remplissage::exige, std::nullopt},
        {"YWJj", Alphabet::standard, Remplissage::exige, "abc"},
        {"+/8", Alphabet::standard, Remplissage::refuse, "\xfb\xff"},
        {"YQ==", Alphabet::standard, Remplissage::refuse, std::nullopt},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(base64::decoder(c.texte, c.alphabet, c.remplissage), c.attendu) << c.texte;
    }
}

TEST(Session, LitLeCookieDeConnexion) {
    // The token "t" is not a well-formed one, yet the session is read: this step does not look
    // inside the token or check its expiry.
    const auto s = session::session_des_cookies(
        {cookie("sb-abc-auth-token", valeur_session("t", "e@velk.test"))}, HOTE);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->jeton, "t");
    EXPECT_EQ(s->reference, "abc");
    EXPECT_EQ(s->utilisateur, "u-1");
    EXPECT_EQ(s->courriel, "e@velk.test");
    // The raw cookie is kept as a `name=value` pair with its value still encoded, not rebuilt from
    // the decoded fields.
    EXPECT_EQ(s->cookies, "sb-abc-auth-token=" + valeur_session("t", "e@velk.test"));
}

TEST(Session, JointLesMorceauxDansLOrdreDeLeurNumero) {
    const std::string valeur = valeur_session(T);
    // The value is split in two so that joining the halves in the wrong order cannot give T back.
    const auto moitie = valeur.size() / 2;
    const auto a = valeur.substr(0, moitie);
    const auto b = valeur.substr(moitie);
    // Listed out of order, with number forms that read as 1 and as 0.
    for (const auto& liste : std::vector<std::vector<Cookie>>{
             {cookie("sb-abc-auth-token.1", b), cookie("sb-abc-auth-token.0", a)},
             {cookie("sb-abc-auth-token.+1", b), cookie("sb-abc-auth-token", a)},
             {cookie("sb-abc-auth-token..1", b), cookie("sb-abc-auth-token.x", a)},
         }) {
        const auto s = session::session_des_cookies(liste, HOTE);
        ASSERT_TRUE(s) << liste[0].nom << " " << liste[1].nom;
        EXPECT_EQ(s->jeton, T);
    }
    // Equal numbers keep the web view's order: an overflowing number counts as chunk 0.
    const auto s = session::session_des_cookies(
        {cookie("sb-abc-auth-token.4294967296", a), cookie("sb-abc-auth-token.1", b)}, HOTE);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->jeton, T);
}

TEST(Session, LesAutresCookiesDuNomNeSontPasDesMorceaux) {
    const auto valeur = valeur_session(T);
    // The value is a good session, so the refusal comes from the name alone: after "-auth-token",
    // only a chunk suffix that starts with a dot is accepted.
    EXPECT_FALSE(
        session::session_des_cookies({cookie("sb-abc-auth-token-code-verifier", valeur)}, HOTE));
    EXPECT_FALSE(session::session_des_cookies({cookie("sb-", valeur)}, HOTE));
    // The verifier is listed last, yet it neither names the project nor adds its "x" to the value.
    const auto s = session::session_des_cookies(
        {cookie("sb-abc-auth-token", valeur), cookie("sb-abc-auth-token-code-verifier", "x")},
        HOTE);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->jeton, T);
}

TEST(Session, GardeLesCookiesDuSiteEtDeSesSousDomaines) {
    const auto valeur = valeur_session(T);
    // A domain must match at a dot: "evilvelk.test" ends in the same letters but is dropped, as is
    // "velk.test.evil", where the name comes first. Leading dots are ignored, even two of them,
    // and a cookie with an empty domain is kept.
    const std::vector<Cookie> liste = {
        cookie("a", "1", ".velk.test"),
        cookie("b", "2", "app.velk.test"),
        cookie("c", "3", "evilvelk.test"),
        cookie("d", "4", ""),
        cookie("e", "5", "autre.test"),
        cookie("sb-abc-auth-token", valeur, "..velk.test"),
        cookie("sb-xyz-auth-token", valeur, "velk.test.evil"),
    };
    const auto s = session::session_des_cookies(liste, HOTE);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cookies, "a=1; b=2; d=4; sb-abc-auth-token=" + valeur);
    // A sign-in cookie of another site is not read.
    EXPECT_EQ(s->reference, "abc");
}

TEST(Session, LitLesFormesDeLaValeur) {
    const nlohmann::json complet = {{"access_token", "t"}, {"user", {{"id", "u"}, {"email", "e"}}}};
    const std::string texte = complet.dump();
    std::string pourcents;
    // `unsigned char` makes each byte a number from 0 to 255 for the format, so "{" becomes "%7B".
    // Every byte is escaped, including those that would not need it.
    for (unsigned char c : texte) {
        pourcents += fmt::format("%{:02X}", c);
    }
    struct Cas {
        std::string nom;
        std::string valeur;
        bool lue;
    };
    // The "base64-" mark is optional, and both alphabets are read with or without padding. The
    // JSON here is 50 bytes, which leaves two over after 16 groups of three, so its standard form
    // ends in one "=" for the unpadded row to cut off. A repeated member refuses the whole value
    // instead of choosing between two tokens, and a numeric token is not turned into text.
    const std::vector<Cas> cas = {
        {"JSON en clair", texte, true},
        {"JSON codé en pourcents", pourcents, true},
        {"entouré de blancs", " \t" + texte + "\n", true},
        {"base64 URL sans préfixe", base64_url(texte), true},
        {"base64 standard complété", "base64-" + base64_standard(texte), true},
        {"base64 standard non complété",
         "base64-" + base64_standard(texte).substr(0, base64_standard(texte).find('=')), true},
        {"base64 illisible", "base64-@@@", false},
        {"JSON abîmé", "{\"access_token\":", false},
        {"JSON qui n'est pas un objet", "base64-" + base64_url("[1]"), false},
        {"membre répété", R"({"access_token":"t","access_token":"u"})", false},
        {"jeton numérique", json_session({{"access_token", 42}}), false},
        {"sans jeton", json_session({{"user", {{"id", "u"}}}}), false},
    };
    for (const auto& c : cas) {
        const auto s = session::session_des_cookies({cookie("sb-abc-auth-token", c.valeur)}, HOTE);
        EXPECT_EQ(s.has_value(), c.lue) << c.nom;
        if (s) {
            EXPECT_EQ(s->jeton, "t") << c.nom;
        }
    }
    // Without "user", or with a "user" that is not an object, only the user's fields are
    // missing.
    for (const auto& j : {nlohmann::json{{"access_token", "t"}},
                          nlohmann::json{{"access_token", "t"}, {"user", "u"}},
                          nlohmann::json{{"access_token", "t"}, {"user", {{"id", 3}}}}}) {
        const auto s =
            session::session_des_cookies({cookie("sb-abc-auth-token", json_session(j))}, HOTE);
        ASSERT_TRUE(s) << j.dump();
        // Only the token is required. An `id` of 3 is not text, so it counts as missing like an
        // absent one, without costing the session.
        EXPECT_FALSE(s->utilisateur);
        EXPECT_FALSE(s->courriel);
    }
    // Escapes that do not decode to UTF-8 are not decoded at all.
    const auto brut = session::session_des_cookies(
        {cookie("sb-abc-auth-token", R"({"access_token":"a%FFb"})")}, HOTE);
    ASSERT_TRUE(brut);
    // The byte 0xFF never occurs in UTF-8, so the value is left whole and the token keeps its five
    // characters.
    EXPECT_EQ(brut->jeton, "a%FFb");
}

TEST(Session, NeMelePasLesMorceauxDUnAutreProjet) {
    const std::string valeur = valeur_session(T);
    const auto a = valeur.substr(0, 10);
    const auto b = valeur.substr(10);
    // A leftover chunk of an older project sits between the new project's chunks.
    const auto s = session::session_des_cookies(
        {cookie("sb-ancien-auth-token.0", "restes"), cookie("sb-abc-auth-token.1", b),
         cookie("sb-ancien-auth-token.1", "encore"), cookie("sb-abc-auth-token.0", a)},
        HOTE);
    // Joining every chunk by number alone would mix "restes" and "encore" into the value and make
    // it unreadable.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->reference, "abc");
    EXPECT_EQ(s->jeton, T);
    // The last sign-in cookie listed names the project.
    const auto autre = session::session_des_cookies(
        {cookie("sb-abc-auth-token", valeur), cookie("sb-neuf-auth-token", valeur_session("n"))},
        HOTE);
    // Both cookies hold a complete session, so only their order in the list decides between them.
    ASSERT_TRUE(autre);
    EXPECT_EQ(autre->reference, "neuf");
    EXPECT_EQ(autre->jeton, "n");
}

TEST(Session, RefuseUneReferenceQuiNEstPasUnLabelDNS) {
    const auto valeur = valeur_session(T);
    // A reference has 1 to 63 characters, taken from lower-case ASCII letters, digits and the
    // hyphen. The 64-letter name here and the 63-letter one below sit on either side of the limit.
    for (const std::string& reference : std::vector<std::string>{
             "evil.com/x?", "ev.il", "a/b", "ABC", "", "a b", "é", std::string(64, 'a')}) {
        EXPECT_FALSE(session::reference_valide(reference)) << reference;
        EXPECT_FALSE(
            session::session_des_cookies({cookie("sb-" + reference + "-auth-token", valeur)}, HOTE))
            << reference;
    }
    for (const std::string& reference :
         std::vector<std::string>{"abc", "a-1", "0", std::string(63, 'z')}) {
        EXPECT_TRUE(session::reference_valide(reference)) << reference;
    }
    // A crafted cookie listed last wins the reference, and so there is no session at all.
    EXPECT_FALSE(session::session_des_cookies(
        {cookie("sb-abc-auth-token", valeur), cookie("sb-evil.com/x?-auth-token", valeur)}, HOTE));
}

TEST(Session, LitLExpirationDuJeton) {
    socle::horloge::Manuelle manuelle(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1});
    // The clock stands still for the whole test, so an `exp` of `maintenant + 100` leaves exactly
    // 100 s further down, however long the test takes.
    const auto maintenant = secondes_mur();
    const auto entete = base64_url(R"({"alg":"HS256"})");
    struct Cas {
        std::string nom;
        std::string jeton;
        std::optional<std::int64_t> exp;
    };
    // The payload is what follows the first dot, and the signature may be absent. Padding is
    // refused there: {"exp":77} is 10 bytes, so its standard form ends in "==", whereas {"exp":7}
    // is 9 bytes and would need none. The number 9223372036854775808 is 2^63, one past the largest
    // signed 64-bit value, so it is refused rather than wrapped. A negative time is still a
    // readable one.
    const std::vector<Cas> cas = {
        {"exp entier", jeton({{"exp", maintenant + 100}}), maintenant + 100},
        {"un seul point", entete + "." + base64_url(R"({"exp":7})"), 7},
        {"sans point", base64_url(R"({"exp":7})"), std::nullopt},
        {"sans exp", jeton({{"sub", "x"}}), std::nullopt},
        {"partie complétée de =", entete + "." + base64_standard(R"({"exp":77})") + ".s",
         std::nullopt},
        {"exp fractionnaire", entete + "." + base64_url(R"({"exp":7.5})") + ".s", std::nullopt},
        {"exp en texte", jeton({{"exp", "7"}}), std::nullopt},
        {"exp trop grand", entete + "." + base64_url(R"({"exp":9223372036854775808})") + ".s",
         std::nullopt},
        {"exp négatif", jeton({{"exp", -5}}), -5},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(session::lire_expiration(c.jeton), c.exp) << c.nom;
    }
    EXPECT_EQ(session::secondes_restantes(jeton({{"exp", maintenant + 100}})), 100);
    EXPECT_EQ(session::secondes_restantes(jeton({{"exp", maintenant - 3}})), -3);
    // A token without a readable expiry counts as having no time left, so callers treat it as
    // already expired.
    EXPECT_EQ(session::secondes_restantes(jeton({{"sub", "x"}})), 0);
    // An "exp" at the far end of the range must not come back round as a long validity.
    EXPECT_LT(session::secondes_restantes(jeton({{"exp", INT64_MIN}})), 0);
}

TEST(Session, EtatVuParLesPages) {
    socle::horloge::Manuelle manuelle(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1});
    auto avec = [](std::int64_t restantes, std::optional<std::string> courriel) {
        Session s;
        s.jeton = jeton_pour(restantes);
        s.courriel = std::move(courriel);
        return session::ecrire_etat_session(session::etat_de(s));
    };
    EXPECT_EQ(session::ecrire_etat_session(session::etat_de(std::nullopt)),
              R"({"connecte":false,"jeton_valide":false,"courriel":null})");
    // Validity needs more than 30 s left: 31 passes and 30 does not. `connecte` stays true in both
    // cases, since it only says that a session exists.
    EXPECT_EQ(avec(31, "é@velk.test"),
              R"({"connecte":true,"jeton_valide":true,"courriel":"é@velk.test"})");
    EXPECT_EQ(avec(30, std::nullopt), R"({"connecte":true,"jeton_valide":false,"courriel":null})");
    Session sans_exp;
    sans_exp.jeton = jeton({{"sub", "x"}});
    // Without `exp` the remaining time reads as 0, which is below the limit, so an undated token
    // is never shown as valid.
    EXPECT_FALSE(session::etat_de(sans_exp).jeton_valide);
}

TEST(Session, ReconnaitUneSessionExpireeDansUnMessage) {
    struct Cas {
        std::string texte;
        bool expiree;
        bool refus_401;
    };
    // The two questions overlap without being the same. "Session refusée (401)" is both, while a
    // bare refusal with 401 does not speak of the session. Case is ignored, accented letters
    // included, and other words may stand between "session" and "expirée". The number alone is not
    // enough: "code de retour 401" is neither.
    const std::vector<Cas> cas = {
        {"session expirée : reconnecte-toi dans la fenêtre VELK", true, false},
        {"La SESSION a EXPIRÉ pendant l'envoi", true, false},
        {"Session refusée (401)", true, true},
        {"Refusé par le site (401)", false, true},
        {"réponse 401 reçue", false, true},
        {"code de retour 401", false, false},
        {"session en cours", false, false},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(session::est_session_expiree(c.texte), c.expiree) << c.texte;
        EXPECT_EQ(session::est_refus_401(c.texte), c.refus_401) << c.texte;
    }
}

TEST(Session, LitLaFenetrePrincipale) {
    AppliService essai;
    essai.connecter(600);
    auto s = soutien::executer(session::lire_session(essai.appli));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->reference, "abc");

    // Nothing is cached: each read asks the web view.
    essai.deconnecter();
    EXPECT_FALSE(soutien::executer(session::lire_session(essai.appli)));
    essai.connecter(600);
    // The failure hits one read only, since the next one finds the session again. A failed read
    // gives no session instead of an error, so a caller cannot tell it from being signed out.
    essai.coquille.echouer("lire_cookies");
    EXPECT_FALSE(soutien::executer(session::lire_session(essai.appli)));
    EXPECT_TRUE(soutien::executer(session::etat_session(essai.appli)).connecte);

    (void)essai.coquille.detruire(acces::FENETRE_PRINCIPALE);
    // The user was still signed in just before, so it is the missing window alone that leaves
    // nothing to read.
    EXPECT_FALSE(soutien::executer(session::lire_session(essai.appli)));
}

} // namespace
} // namespace velk
