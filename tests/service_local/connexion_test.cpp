#include <gtest/gtest.h>

#include "outils_service.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::essais {
namespace {

class Connexion : public SuiteServiceLocal<Connexion> {
protected:
    // Sends the form as a browser would, both fields encoded so that characters such as @ or &
    // survive. Nothing is remembered between calls: the session exists only in the returned reply,
    // and each test passes its cookies on itself.
    Reponse se_connecter(const std::string& email, const std::string& mot_de_passe) const {
        return s().envoyer({"POST",
                            s().site("/login"),
                            {"Content-Type: application/x-www-form-urlencoded"},
                            "email=" + encoder(email) + "&mot_de_passe=" + encoder(mot_de_passe),
                            std::nullopt});
    }
};

TEST_F(Connexion, LaConnexionPoseLeCookieDeSessionDontLeJetonEstAccepte) {
    // No password is given here, so the account gets the service's default, the one used to sign
    // in on the next line.
    const auto u = s().creer_utilisateur("connexion@velk.test", {{"nom", "Élise"}});
    const auto r = se_connecter("connexion@velk.test", "secret-123");
    ASSERT_EQ(r.statut, 303);
    EXPECT_EQ(r.entete("location"), "/app/projects");

    const auto cookies = r.cookies();
    ASSERT_TRUE(cookies.contains("sb-velklocal-auth-token"));
    EXPECT_TRUE(cookies.at("sb-velklocal-auth-token").starts_with("base64-"));
    const auto session = session_du_cookie(cookies);
    ASSERT_TRUE(session.is_object());
    EXPECT_EQ(session["user"]["id"], u["id"]);
    EXPECT_EQ(session["user"]["email"], "connexion@velk.test");
    const auto jeton = session["access_token"].get<std::string>();
    const auto charge = charge_du_jeton(jeton);
    EXPECT_EQ(charge["sub"], u["id"]);
    EXPECT_EQ(charge["role"], "authenticated");
    // Time left in seconds. It cannot exceed the 3600 s a token is granted, and the lower bound of
    // 3000 leaves room for a slow run.
    const auto reste = charge["exp"].get<long>() - std::time(nullptr);
    EXPECT_GT(reste, 3000);
    EXPECT_LE(reste, 3600);

    // The token opens the database, the cookie opens the site's pages.
    EXPECT_EQ(s().rest("GET", "projects?select=id", jeton).statut, 200);
    const auto page = s().get(s().site("/app/projects"), {en_cookie(cookies)});
    EXPECT_EQ(page.statut, 200);
    EXPECT_NE(page.corps.find("connexion@velk.test"), std::string::npos);

    const auto refuse = se_connecter("connexion@velk.test", "mauvais");
    EXPECT_EQ(refuse.statut, 401);
    EXPECT_TRUE(refuse.cookies().empty());
    EXPECT_NE(refuse.corps.find("Adresse ou mot de passe incorrect."), std::string::npos);
    // A wrong password keeps what the user typed and the way through the browser.
    EXPECT_NE(refuse.corps.find(R"(name="email" value="connexion@velk.test")"), std::string::npos);
    EXPECT_NE(refuse.corps.find(">Se connecter dans le navigateur</a>"), std::string::npos);
    // Without a cookie the page redirects to the sign-in and carries the wanted path along,
    // encoded: /app/projects becomes %2Fapp%2Fprojects.
    EXPECT_EQ(s().get(s().site("/app/projects")).entete("location"),
              "/login?suite=%2Fapp%2Fprojects");
}

TEST_F(Connexion, LaPageDuBureauDemandeUneSessionEtSeLieDepuisLesProjets) {
    s().creer_utilisateur("bureau@velk.test", json::object());
    EXPECT_EQ(s().get(s().site("/app/bureau")).entete("location"), "/login?suite=%2Fapp%2Fbureau");
    const auto cookies = se_connecter("bureau@velk.test", "secret-123").cookies();
    const auto projets = s().get(s().site("/app/projects"), {en_cookie(cookies)});
    EXPECT_NE(projets.corps.find(R"(<a href="/app/bureau">Bureau VELK</a>)"), std::string::npos);
    const auto bureau = s().get(s().site("/app/bureau"), {en_cookie(cookies)});
    EXPECT_EQ(bureau.statut, 200);
    EXPECT_NE(bureau.corps.find("<title>Bureau VELK</title>"), std::string::npos);
    // It reaches the program only through the hook script's object, as the real site does.
    EXPECT_NE(bureau.corps.find("window.__VELK_BUREAU__"), std::string::npos);
    EXPECT_EQ(bureau.corps.find("velk-bureau://"), std::string::npos);
}

TEST_F(Connexion, UneSessionTropLonguePourUnCookieEstDecoupeeEnMorceaux) {
    // Base64 turns 3 bytes into 4 characters, so these 4000 characters alone take more than 5300
    // in the cookie. That exceeds one piece of 3180 but fits in two.
    s().creer_utilisateur("long@velk.test", {{"metadonnees", {{"bio", std::string(4000, 'x')}}}});
    const auto r = se_connecter("long@velk.test", "secret-123");
    ASSERT_EQ(r.statut, 303);
    const auto cookies = r.cookies();
    // The plain name must be absent when numbered pieces are sent, or a reader could take it for
    // the whole session.
    EXPECT_FALSE(cookies.contains("sb-velklocal-auth-token"));
    ASSERT_TRUE(cookies.contains("sb-velklocal-auth-token.0"));
    ASSERT_TRUE(cookies.contains("sb-velklocal-auth-token.1"));
    EXPECT_EQ(cookies.at("sb-velklocal-auth-token.0").size(), 3180u);
    EXPECT_LE(cookies.at("sb-velklocal-auth-token.1").size(), 3180u);
    const auto session = session_du_cookie(cookies);
    ASSERT_TRUE(session.is_object());
    EXPECT_EQ(session["user"]["user_metadata"]["bio"].get<std::string>().size(), 4000u);
    EXPECT_EQ(s().get(s().site("/app/projects"), {en_cookie(cookies)}).statut, 200);
}

TEST_F(Connexion, JetonFalsifieOuExpireRefuseAvecLeCorpsAttendu) {
    const auto c = nouveau_compte(s(), "refus@velk.test");
    const auto projet = nouveau_projet(s(), c, "Refus");
    // Correctly issued but ended 10 seconds ago, so its age is the only ground for refusal. That
    // is why it has its own code and message, apart from the other three cases.
    const auto expire = s().jeton(c.id, -10);
    auto falsifie = c.jeton;
    falsifie.back() = falsifie.back() == 'A' ? 'B' : 'A';
    // Another subject under the same signature.
    const auto point = c.jeton.find('.');
    // Header and signature come from a real token and only the middle part is new. The first piece
    // keeps its dot and the last begins with one, so the result still has three parts. The far
    // expiry leaves the signature as the reason to refuse.
    const auto autre_charge =
        c.jeton.substr(0, point + 1) +
        en_base64url(json{{"sub", "x"}, {"role", "authenticated"}, {"exp", 9999999999}}.dump()) +
        c.jeton.substr(c.jeton.rfind('.'));
    // Another header, the genuine middle part and an empty signature. The length taken includes
    // the second dot: for "h.p.s" the dots are at 1 and 3, so substr(2, 2) gives "p.".
    const auto sans_algorithme = std::string("eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.") +
                                 c.jeton.substr(point + 1, c.jeton.rfind('.') - point);

    struct Cas {
        std::string jeton;
        std::string code_rest;
        std::string message_site;
    };
    const std::vector<Cas> cas = {
        {expire, "PGRST303", "Session expirée : reconnecte-toi."},
        {falsifie, "PGRST301", "Jeton refusé : reconnecte-toi."},
        {autre_charge, "PGRST301", "Jeton refusé : reconnecte-toi."},
        {sans_algorithme, "PGRST301", "Jeton refusé : reconnecte-toi."},
    };
    // Each token is tried on the four ways in: a table, a database function, a direct deposit and
    // a deposit in pieces. The project exists and belongs to the account, so the 401 has to come
    // from the token.
    for (const auto& k : cas) {
        SCOPED_TRACE(k.jeton);
        const auto table = s().rest("GET", "projects?select=id", k.jeton);
        EXPECT_EQ(table.statut, 401);
        EXPECT_EQ(table.js()["code"], k.code_rest);
        EXPECT_NE(table.entete("www-authenticate").find("invalid_token"), std::string::npos);
        const auto fonction = s().rest("POST", "rpc/depot_autorise", k.jeton,
                                       json{{"p_projet", projet}, {"p_octets", 1}});
        EXPECT_EQ(fonction.statut, 401);
        EXPECT_EQ(fonction.js()["code"], k.code_rest);
        const auto depot = s().json_vers("POST", s().site("/api/depot/" + projet + "/init"),
                                         {{"nom", "a.wav"},
                                          {"octets", 1},
                                          {"sha256", std::string(64, 'a')},
                                          {"nature", "piste"}},
                                         {"Authorization: Bearer " + k.jeton});
        EXPECT_EQ(depot.statut, 401);
        EXPECT_EQ(depot.js()["error"], k.message_site);
        const auto morceaux = s().json_vers("POST", s().site("/api/depot-morceaux"),
                                            {{"action", "ouvrir"}, {"projetId", projet}},
                                            {"Authorization: Bearer " + k.jeton});
        EXPECT_EQ(morceaux.statut, 401);
    }
    // Without a key at all, the database's gateway refuses before anything else.
    const auto sans_cle = s().get(s().base("/rest/v1/projects"));
    EXPECT_EQ(sans_cle.statut, 401);
    EXPECT_EQ(sans_cle.js()["message"], "No API key found in request");
}

TEST_F(Connexion, LaClePubliqueNommeLaReferenceEtLeRoleAnon) {
    const auto r = s().get(s().site("/api/config-bureau"));
    ASSERT_EQ(r.statut, 200);
    const auto cle = r.js()["anonKey"].get<std::string>();
    const auto charge = charge_du_jeton(cle);
    EXPECT_EQ(charge["role"], "anon");
    EXPECT_EQ(charge["ref"], "velklocal");
    // The anonymous key sees no row and may not call a function.
    EXPECT_EQ(s().rest("GET", "projects?select=id", cle).corps, "[]");
    EXPECT_EQ(s().rest("POST", "rpc/my_folders", cle, json::object()).statut, 401);

    // The fallback: the sign-in page loads a chunk script that carries the same key.
    const auto login = s().get(s().site("/login"));
    const auto debut = login.corps.find("/_next/static/chunks/");
    ASSERT_NE(debut, std::string::npos);
    // Cuts the script's address out of the page, from the known prefix up to the quote that closes
    // the attribute.
    const auto script = login.corps.substr(debut, login.corps.find('"', debut) - debut);
    EXPECT_TRUE(script.ends_with(".js"));
    EXPECT_NE(s().get(s().site(script)).corps.find(cle), std::string::npos);
    EXPECT_EQ(s().get(s().site("/api/sante")).statut, 200);
}

TEST_F(Connexion, LeRetourParLeNavigateurEchangeUnCodeUneSeuleFois) {
    s().creer_utilisateur("fournisseur@velk.test");
    const auto retour = encoder("velk-bureau://auth");
    const auto formulaire =
        s().get(s().base("/auth/v1/authorize?provider=velk&redirect_to=" + retour));
    EXPECT_EQ(formulaire.statut, 200);
    // A return address outside the program is refused at once with 400, before a form is shown or
    // a code handed out.
    EXPECT_EQ(s().get(s().base("/auth/v1/authorize?redirect_to=" +
                               encoder("https://ailleurs.example/vol")))
                  .statut,
              400);

    const auto r = s().envoyer({"POST",
                                s().base("/auth/v1/authorize"),
                                {"Content-Type: application/x-www-form-urlencoded"},
                                "email=fournisseur%40velk.test&mot_de_passe=secret-123&"
                                "redirect_to=" +
                                    retour,
                                std::nullopt});
    ASSERT_EQ(r.statut, 303);
    const auto lien = r.entete("location");
    ASSERT_TRUE(lien.starts_with("velk-bureau://auth?code=")) << lien;
    const auto requete = lien.substr(lien.find('?'));

    const auto rappel = s().get(s().site("/auth/callback" + requete));
    EXPECT_EQ(rappel.statut, 303);
    EXPECT_EQ(rappel.entete("location"), "/app/projects");
    const auto session = session_du_cookie(rappel.cookies());
    ASSERT_TRUE(session.is_object());
    EXPECT_EQ(session["user"]["email"], "fournisseur@velk.test");

    // The same code a second time. The status is 303 in both cases, so success and refusal differ
    // only in the target address and in the absence of cookies.
    const auto deuxieme = s().get(s().site("/auth/callback" + requete));
    EXPECT_EQ(deuxieme.statut, 303);
    EXPECT_TRUE(deuxieme.entete("location").starts_with("/login?erreur="));
    EXPECT_TRUE(deuxieme.cookies().empty());
    EXPECT_TRUE(s().get(s().site("/auth/callback?error=access_denied"))
                    .entete("location")
                    .starts_with("/login?erreur="));
}

TEST_F(Connexion, UnePageChargeeRenouvelleUnJetonQuiArriveASaFin) {
    s().creer_utilisateur("renouveau@velk.test");
    // The short life applies to tokens issued from now on, so it is set just before the sign-in
    // and put back right after. The renewed token then gets 3600 s, and later tests on the shared
    // service find the usual setting.
    s().controle("POST", "reglages", {{"duree_jeton", 60}});
    const auto r = se_connecter("renouveau@velk.test", "secret-123");
    s().controle("POST", "reglages", {{"duree_jeton", 3600}});
    const auto avant = session_du_cookie(r.cookies());
    ASSERT_TRUE(avant.is_object());
    EXPECT_EQ(avant["expires_in"], 60);

    // The program reloads the page when 90 s or less remain: the load hands out a fresh session.
    const auto page = s().get(s().site("/app/projects"), {en_cookie(r.cookies())});
    EXPECT_EQ(page.statut, 200);
    const auto apres = session_du_cookie(page.cookies());
    ASSERT_TRUE(apres.is_object());
    // Both tokens must change: the session is replaced as a whole, not just extended. The last
    // check proves that the new access token really works on the database.
    EXPECT_NE(apres["access_token"], avant["access_token"]);
    EXPECT_NE(apres["refresh_token"], avant["refresh_token"]);
    EXPECT_GT(apres["expires_at"].get<long>(), avant["expires_at"].get<long>());
    EXPECT_EQ(s().rest("GET", "projects?select=id", apres["access_token"]).statut, 200);
}

} // namespace
} // namespace velk::essais
