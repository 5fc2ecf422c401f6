#include <gtest/gtest.h>

#include "outils_service.hpp"

namespace velk::essais {
namespace {

// What the stand-in site shows around the program: project addresses, the sections the desktop
// window leaves out, the user's music software.
class PagesDuSite : public SuiteServiceLocal<PagesDuSite> {
protected:
    static std::string cookie_de(const Compte& c) {
        const auto session = s().controle("POST", "jetons", {{"utilisateur", c.id}});
        std::string cookie = "Cookie: ";
        for (const auto& morceau : session["cookies"])
            cookie += morceau.get<std::string>() + "; ";
        return cookie;
    }
    static std::string slug_de(const Compte& c, const std::string& projet) {
        return s().rest("GET", "projects?select=slug&id=eq." + projet, c.jeton).js()[0]["slug"];
    }
};

TEST_F(PagesDuSite, UnTitreDonneUneAdresseSansAccentsEtUniqueParmiLesProjetsVivants) {
    const auto c = nouveau_compte(s(), "slugs@velk.test");
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"Maquette été", "maquette-ete"},
        {"Maquette -- ete", "maquette-ete-2"}, // another title, the same name: a number follows
        {"  Œuvre n°3 : Ça déçoit ?! ", "oeuvre-n-3-ca-decoit"},
        {"Straße 🎹 Ünï", "strasse-uni"},
        {"🎹", "projet"},
    };
    for (const auto& [titre, attendu] : cas)
        EXPECT_EQ(slug_de(c, nouveau_projet(s(), c, titre)), attendu) << titre;
    const auto page = s().get(s().site("/app/projects/maquette-ete"), {cookie_de(c)});
    EXPECT_EQ(page.statut, 200);
    EXPECT_NE(page.corps.find("<h1>Maquette été</h1>"), std::string::npos);
}

TEST_F(PagesDuSite, LesBonsPlansSontMarquesPourQueLaFenetreDuBureauNeLesMontrePas) {
    const auto c = nouveau_compte(s(), "plans@velk.test");
    const auto page = s().get(s().site("/app/projects"), {cookie_de(c)});
    ASSERT_EQ(page.statut, 200);
    EXPECT_NE(page.corps.find(R"(<span data-hors-bureau><a href="/go">Bons plans</a>)"),
              std::string::npos);
    // The frame hides what is so marked once it sees the desktop window's user agent.
    EXPECT_NE(page.corps.find("html.bureau [data-hors-bureau] { display: none; }"),
              std::string::npos);
    EXPECT_NE(page.corps.find(R"(/ VELKDesktop\//.test(navigator.userAgent))"), std::string::npos);
    EXPECT_NE(page.corps.find(R"(<a href="/app/software">Mes logiciels</a>)"), std::string::npos);
}

TEST_F(PagesDuSite, MesLogicielsEnregistreLeLogicielQueLeProgrammeLit) {
    const auto c = nouveau_compte(s(), "logiciels@velk.test");
    const auto cookie = cookie_de(c);
    EXPECT_EQ(s().get(s().site("/app/software")).entete("location"),
              "/login?suite=%2Fapp%2Fsoftware");
    const auto vide = s().get(s().site("/app/software"), {cookie});
    ASSERT_EQ(vide.statut, 200);
    EXPECT_NE(vide.corps.find("<h1>Mes logiciels</h1>"), std::string::npos);
    EXPECT_NE(vide.corps.find(R"(<option value="" selected>Aucun</option>)"), std::string::npos);
    // What is on this computer comes from the program, through the hook script's object.
    EXPECT_NE(vide.corps.find("bureau.logiciels()"), std::string::npos);

    const auto poster = [&](const std::string& champs) {
        return s().envoyer({"POST",
                            s().site("/app/software"),
                            {cookie, "Content-Type: application/x-www-form-urlencoded"},
                            champs,
                            std::nullopt});
    };
    const auto mes_logiciels = [&] {
        return s().rest("POST", "rpc/mes_logiciels", c.jeton, json::object()).js();
    };
    EXPECT_EQ(poster("logiciel=reaper").entete("location"), "/app/software");
    EXPECT_EQ(mes_logiciels(), json::array({"reaper"}));
    EXPECT_NE(s().get(s().site("/app/software"), {cookie})
                  .corps.find(R"(<option value="reaper" selected>Reaper</option>)"),
              std::string::npos);
    // An identifier the program does not know changes nothing; none empties the list.
    poster("logiciel=inconnu");
    EXPECT_EQ(mes_logiciels(), json::array({"reaper"}));
    poster("logiciel=");
    EXPECT_EQ(mes_logiciels(), json::array());
}

} // namespace
} // namespace velk::essais
