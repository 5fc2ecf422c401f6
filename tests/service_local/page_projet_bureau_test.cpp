// The stand-in site's project page reaches the desktop program as the real site does: its
// buttons carry the project and each file, and its script goes through the hook's object only.

#include <gtest/gtest.h>

#include "outils_service.hpp"

namespace velk::essais {
namespace {

class PageProjetBureau : public SuiteServiceLocal<PageProjetBureau> {};

TEST_F(PageProjetBureau, LesBoutonsDuBureauPortentLeProjetEtSesFichiers) {
    const auto c = nouveau_compte(s(), "bureau@velk.test");
    const auto projet = nouveau_projet(s(), c, "Nuit \"claire\"");
    const std::string fichier = s().controle(
        "POST", "fichiers", {{"projet", projet}, {"nom", "Kick.wav"}, {"contenu", "x"}})["fileId"];
    const auto session = s().controle("POST", "jetons", {{"utilisateur", c.id}});
    std::string cookie = "Cookie: ";
    for (const auto& morceau : session["cookies"]) {
        cookie += morceau.get<std::string>() + "; ";
    }
    const std::string slug =
        s().rest("GET", "projects?select=slug&id=eq." + projet, c.jeton).js()[0]["slug"];
    const auto page = s().get(s().site("/app/projects/" + slug), {cookie});
    ASSERT_EQ(page.statut, 200);
    for (const auto& attendu :
         {fmt::format(
              R"(<section id="bureau" data-projet="{}" data-titre="Nuit &quot;claire&quot;">)",
              projet),
          fmt::format(R"(class="bureau ouvrir-fichier" data-fichier="{}">Ouvrir</button>)",
                      fichier),
          std::string(">Ouvrir dans mon logiciel<"), std::string(">Ouvrir le dossier<"),
          std::string(">Créer le projet ici<"), std::string("window.__VELK_BUREAU__"),
          std::string("velk-bureau:ouverture"), std::string("Récupérer les pistes"),
          std::string("Récupérer les exports")}) {
        EXPECT_NE(page.corps.find(attendu), std::string::npos) << attendu;
    }
    // Nothing reaches the bridge but through the hook's object.
    EXPECT_EQ(page.corps.find("velk-bureau://"), std::string::npos);
}

} // namespace
} // namespace velk::essais
