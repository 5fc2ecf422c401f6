/*
 * Checks the configuration the interface starts with and the small functions that feed it.
 * contexte_application turns the build settings into one context holding the configuration,
 * package details, icon, assets, page scripts and access rules, or gives an error text if a value
 * does not convert. The other tests take the parts one by one: update address, semantic versions,
 * desktop entry and the script that tells the page its site.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "etat/json.hpp"
#include "interface/acces.hpp"
#include "interface/configuration.hpp"
#include "interface/contexte_application.hpp"
#include "noyau/appli.hpp"
#include "velk/reglages_construction.hpp"

namespace {

using namespace velk;
using configuration::lire_version;
using configuration::VersionSemantique;

// Fixed values keep most expectations independent of the real build. Each call returns a fresh
// copy, so a test can spoil one field without touching the others.
app::Reglages reglages_essai() {
    app::Reglages r;
    r.adresse_site = "https://velk.test";
    r.domaine_base = "base.test";
    r.identifiant = "fr.velk.essai";
    r.version = "1.6.12";
    return r;
}

TEST(Configuration, LeContexteTientLesValeursDeLaConstruction) {
    const auto contexte = main::contexte_application(reglages_essai());
    ASSERT_TRUE(contexte) << contexte.error();
    const auto& c = contexte->configuration;
    EXPECT_EQ(c.nom_produit, "VELK");
    EXPECT_EQ(c.version, "1.6.12");
    EXPECT_EQ(c.identifiant, "fr.velk.essai");
    EXPECT_EQ(c.dossier_interface, "../interface");
    EXPECT_EQ(c.icones, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                  "icons/128x128@2x.png", "icons/icon.icns",
                                                  "icons/icon.ico"}));
    EXPECT_EQ(c.liens.schemas, std::vector<std::string>{"velk-bureau"});
    EXPECT_FALSE(c.politique_securite);
    EXPECT_TRUE(c.page_globale);
    EXPECT_EQ(c.maj.mode_installation, "passive");
    // The update key comes from the build's constant, not from the settings passed in, so it is
    // compared with that constant.
    EXPECT_EQ(c.maj.cle_publique, construction::CLE_MAJ);
    ASSERT_EQ(c.maj.adresses.size(), 1u);
    // An address set by the build takes the place of the one derived from the site, so the derived
    // one can be checked only when the build sets none.
    if (std::string_view(construction::ADRESSE_MAJ).empty()) {
        EXPECT_EQ(configuration::adresse_verification(c.maj.adresses[0], c.version),
                  "https://velk.test/telechargements/maj-windows.json?depuis=1.6.12");
    }

    // The package's name is the product's, not the package name.
    const auto& p = contexte->paquet;
    EXPECT_EQ(p.nom, "VELK");
    EXPECT_EQ(p.version, (VersionSemantique{1, 6, 12, "", ""}));
    EXPECT_EQ(p.auteurs, "");
    EXPECT_EQ(p.description, "VELK pour Mac et Windows");
    EXPECT_EQ(p.nom_paquet, "velk-desktop");

    EXPECT_EQ(contexte->icone_fenetre.largeur, 32u);
    EXPECT_EQ(contexte->icone_fenetre.hauteur, 32u);
    EXPECT_EQ(contexte->icone_fenetre.rgba.size(), 4096u);
    // Comparing the pointers shows that the context refers to the program's own table and not to a
    // copy of it.
    EXPECT_EQ(contexte->actifs.data(), actifs::table().data());
    EXPECT_EQ(contexte->actifs.size(), actifs::table().size());

    // The relay is in place before the page's world asks anything of it.
    ASSERT_EQ(contexte->scripts_page.size(), 2u);
    EXPECT_EQ(contexte->scripts_page[0].monde, configuration::MONDE_COQUILLE);
    EXPECT_NE(contexte->scripts_page[0].texte.find(configuration::GESTIONNAIRE_COQUILLE),
              std::string_view::npos);
    EXPECT_EQ(contexte->scripts_page[1].monde, "");
    EXPECT_NE(contexte->scripts_page[1].texte.find("__VELK_COQUILLE__"), std::string_view::npos);
    EXPECT_NE(contexte->scripts_page[1].texte.find(acces::ECOUTER), std::string_view::npos);
    EXPECT_NE(contexte->scripts_page[1].texte.find(acces::PRENDRE_FOCUS), std::string_view::npos);

    // The rules in the context are built from the same site address as the rest, so a page of that
    // site can already receive events.
    EXPECT_TRUE(acces::peut_recevoir_evenements(contexte->regles, "principale",
                                                "https://velk.test/app/projects"));
}

TEST(Configuration, LeContexteEchoueSurUneValeurQuiNeSeConvertitPas) {
    auto r = reglages_essai();
    r.version = "1.6";
    auto c = main::contexte_application(r);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "la version « 1.6 » n'est pas une version sémantique");

    // The settings start afresh: with the version "1.6" still in place, its error could hide the
    // one expected from the address.
    r = reglages_essai();
    r.adresse_site = "velk.test";
    c = main::contexte_application(r);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("une adresse de base est requise"), std::string::npos) << c.error();
}

TEST(Configuration, LAdresseDeMiseAJour) {
    const auto depuis_site = configuration::reglages_maj("https://velk.test", "", "CLE");
    // The placeholder stays in the stored address; adresse_verification fills it in with the
    // running version when given one.
    EXPECT_EQ(depuis_site.adresses,
              std::vector<std::string>{"https://velk.test/telechargements/maj-windows.json"
                                       "?depuis={{current_version}}"});
    EXPECT_EQ(depuis_site.cle_publique, "CLE");
    // A given address is used alone, as it stands: the site's address is not kept as a second
    // choice.
    const auto construite =
        configuration::reglages_maj("https://velk.test", "https://maj.test/m.json", "");
    EXPECT_EQ(construite.adresses, std::vector<std::string>{"https://maj.test/m.json"});

    EXPECT_EQ(configuration::adresse_verification("a?depuis={{current_version}}", "1.6.12"),
              "a?depuis=1.6.12");
    // Every occurrence of the placeholder is replaced, and an address without one comes back
    // unchanged.
    EXPECT_EQ(configuration::adresse_verification("{{current_version}}/{{current_version}}", "2"),
              "2/2");
    EXPECT_EQ(configuration::adresse_verification("sans", "1.6.12"), "sans");
}

TEST(Configuration, LitLesVersionsSemantiques) {
    EXPECT_EQ(lire_version("1.6.12"), (VersionSemantique{1, 6, 12, "", ""}));
    EXPECT_EQ(lire_version("0.0.0"), (VersionSemantique{0, 0, 0, "", ""}));
    EXPECT_EQ(lire_version("10.20.30-rc.1+build.5"),
              (VersionSemantique{10, 20, 30, "rc.1", "build.5"}));
    // "0a" may begin with a zero because it is not a number, and build data such as "001" may as
    // well. A purely numeric pre-release part may not, which is why "1.6.12-01" is refused below.
    EXPECT_EQ(lire_version("1.0.0-0a.x-y+001"), (VersionSemantique{1, 0, 0, "0a.x-y", "001"}));
    // The whole text must be a version: no prefix, space or missing part is forgiven. The last one
    // is 2 to the power 64, one more than an unsigned 64-bit number can hold.
    for (const char* faux : {"", "1.6", "1.6.12.4", "01.6.12", "1.06.12", "1.6.x", "v1.6.12",
                             "1.6.12-", "1.6.12+", "1.6.12-01", "1.6.12-a..b", "1.6.12-é",
                             " 1.6.12", "1.6.-12", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(lire_version(faux)) << faux;
    }
}

TEST(Configuration, LEntreeDeBureauNommeLeSchemaEtLIcone) {
    const auto e = configuration::entree_bureau();
    EXPECT_EQ(e.nom, "VELK");
    EXPECT_EQ(e.icone, construction::IDENTIFIANT);
    // The value is a list in the desktop entry format, where each item ends with a semicolon, even
    // a single one.
    EXPECT_EQ(e.types_mime, "x-scheme-handler/velk-bureau;");
}

TEST(Configuration, LOrigineDuSiteResteUnSeulLitteralDeScript) {
    // Quotes, backslashes, the two line separators, a closing script tag, invalid UTF-8.
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"https://velk.fr", "https://velk.fr"},
        {"https://localhost:8443", "https://localhost:8443"},
        {"https://x\"y\\z\u2028\u2029'</script>", "https://x\"y\\z\u2028\u2029'</script>"},
        {"https://a\xff", "https://a\uFFFD"},
    };
    const std::string debut = R"(Object.defineProperty(window, "__VELK_SITE__", { value: )";
    const std::string fin = ", writable: false, configurable: false, enumerable: false });\n";
    for (const auto& [origine, lue] : cas) {
        SCOPED_TRACE(origine);
        const auto script = configuration::script_site(origine);
        // This must stop the test on failure: the subtraction below relies on both ends being
        // present and would otherwise wrap round.
        ASSERT_TRUE(script.starts_with(debut) && script.ends_with(fin)) << script;
        const auto litteral =
            script.substr(debut.size(), script.size() - debut.size() - fin.size());
        // Read back as JSON, the literal must give the origin again; the invalid byte 0xFF alone
        // changes, to U+FFFD.
        EXPECT_EQ(nlohmann::json::parse(litteral), lue);
        // One line, and no separator an engine would end it on.
        EXPECT_EQ(script.find('\n'), script.size() - 1);
        // The third origin contains both separators and must still read back whole, so they have
        // to be written as escapes.
        EXPECT_EQ(script.find("\u2028"), std::string::npos);
        EXPECT_EQ(script.find("\u2029"), std::string::npos);
    }
}

} // namespace
