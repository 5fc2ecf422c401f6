#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "interface/motif_url.hpp"
#include "interface/motif_url_distant.hpp"

namespace {

using velk::main::motif_url_distant_de;
using velk::motif_url::analyser_chaine;
using velk::motif_url::Composant;
using velk::motif_url::Init;

constexpr const char* SITE = "https://velk.test/*";

using Opt = std::optional<std::string>;
Init init(Opt protocole, Opt utilisateur, Opt mot_de_passe, Opt hote, Opt port, Opt chemin,
          Opt requete, Opt fragment) {
    Init i;
    i.composants = {protocole, utilisateur, mot_de_passe, hote, port, chemin, requete, fragment};
    return i;
}
const Opt _ = std::nullopt;

TEST(MotifUrl, AnalyseLesChainesCommeLeStandard) {
    struct Cas {
        const char* texte;
        Init attendu;
    };
    const std::vector<Cas> cas = {
        {SITE, init("https", _, _, "velk.test", "", "/*", _, _)},
        {"https://velk.test", init("https", _, _, "velk.test", "", _, _, _)},
        {"https://velk.test/", init("https", _, _, "velk.test", "", "/", _, _)},
        {"https://velk.test/?", init("https", _, _, "velk.test", "", "/", "", _)},
        // A fragment right after the path sets an empty query too.
        {"https://velk.test/#", init("https", _, _, "velk.test", "", "/", "", "")},
        // A query right after the host gets the special scheme's path "/".
        {"https://velk.test?x=1", init("https", _, _, "velk.test", "", "/", "x=1", _)},
        {"https://velk.test/app?x#y", init("https", _, _, "velk.test", "", "/app", "x", "y")},
        {"https://velk.test:8443/app", init("https", _, _, "velk.test", "8443", "/app", _, _)},
        // The password's ":" must be escaped, else it starts a named group.
        {"https://jean\\:secret@velk.test/",
         init("https", "jean", "secret", "velk.test", "", "/", _, _)},
        {"https://jean:secret@velk.test/",
         init("https", "jean:secret", _, "velk.test", "", "/", _, _)},
        {"https://[::1]:8080/", init("https", _, _, "[::1]", "8080", "/", _, _)},
        // A "?" after a name is its modifier, not the start of the query.
        {"https://velk.test/:id?", init("https", _, _, "velk.test", "", "/:id?", _, _)},
        // Not a special scheme and no "//": the path follows the scheme, the host is empty.
        {"velk-bureau:/commande", init("velk-bureau", _, _, "", "", "/commande", _, _)},
        // A ":" followed by a name character starts a named group, not the scheme's end.
        {"velk-bureau:commande", init(_, _, _, _, _, "velk-bureau:commande", _, _)},
        // No scheme at all: everything is the path.
        {"velk.test/*", init(_, _, _, _, _, "velk.test/*", _, _)},
    };
    for (const auto& c : cas) {
        auto r = analyser_chaine(c.texte);
        ASSERT_TRUE(r) << c.texte << " : " << r.error();
        for (std::size_t i = 0; i < velk::motif_url::NOMBRE_COMPOSANTS; ++i) {
            EXPECT_EQ(r->composants[i], c.attendu.composants[i]) << c.texte << " composant " << i;
        }
    }
}

struct CasAdresse {
    const char* adresse;
    bool attendu;
};

void verifier(const char* texte, const std::vector<CasAdresse>& cas) {
    auto m = motif_url_distant_de(texte);
    ASSERT_TRUE(m) << texte << " : " << m.error();
    for (const auto& c : cas) {
        EXPECT_EQ(m->motif->correspond(c.adresse), c.attendu) << texte << " contre " << c.adresse;
    }
}

TEST(MotifUrl, LeMotifDuSiteNAdmetQueSesPages) {
    verifier(SITE, {
                       {"https://velk.test/", true},
                       {"https://velk.test", true},
                       {"https://velk.test/app/projects", true},
                       {"https://velk.test/app/projects/a/b/c/d.html", true},
                       {"https://velk.test/app?onglet=2", true},
                       {"https://velk.test/app#haut", true},
                       {"https://velk.test/app?onglet=2#haut", true},
                       {"https://velk.test:443/app", true},
                       {"https://jean:secret@velk.test/app", true},
                       {"HTTPS://VELK.TEST/App", true},
                       {"https://velk.test:8443/app", false},
                       {"https://velk.test:80/", false},
                       {"http://velk.test/", false},
                       {"wss://velk.test/", false},
                       {"https://www.velk.test/", false},
                       {"https://app.velk.test/", false},
                       {"https://exemple.com/", false},
                       {"https://velk.test.exemple.com/", false},
                       {"https://velk.test@exemple.com/", false},
                       {"https://exemple.com/https://velk.test/", false},
                       {"velk-interface://localhost/index.html", false},
                       {"pas une adresse", false},
                       {"", false},
                   });
}

// The site's addresses as the web view serialises them (by the URL standard, which keeps in a
// query, a path or a fragment characters that RFC 3986 refuses) keep the site's permission;
// another host, scheme or port, or a user part that hides another host, are still refused.
TEST(MotifUrl, LesAdressesDuStandardGardentLeSite) {
    verifier(SITE, {
                       {"https://velk.test/app?ids=[1,2]", true},
                       {"https://velk.test/app?f=a|b^c{d}`", true},
                       {"https://velk.test/a[b]/c|d^e", true},
                       {"https://velk.test/app#haut#bas", true},
                       {"https://velk.test/app#[x]|{y}", true},
                       {"https://velk.test/app?remise=50%", true},
                       {"https://velk.test/100%/x", true},
                       {"https://velk.test/app?q=un mot", true},
                       {"https://velk.test/app?q=\"x\"<y>", true},
                       {"https://velk.test/été?q=é#à", true},
                       {"https://exemple.com/app?ids=[1]", false},
                       {"https://velk.test.exemple.com/a|b", false},
                       {"http://velk.test/app?ids=[1]", false},
                       {"wss://velk.test/a[b]", false},
                       {"https://velk.test:8443/a|b", false},
                       {"https://velk.test@exemple.com/app?x=[1]", false},
                       {"https://velk.test|@exemple.com/", false},
                       {"https://exemple.com/?https://velk.test/[x]", false},
                       {"https://exemple.com#@velk.test/", false},
                       {"https://velk.test\\@exemple.com/", false},
                       {"https://[velk.test]/", false},
                   });
    // The components are those of the standard's serialisation: what it keeps stays as it is,
    // what it escapes is escaped, and an escape is never decoded.
    verifier("https://velk.test/liste?ids=[1]|2",
             {
                 {"https://velk.test/liste?ids=[1]|2", true},
                 {"https://velk.test/liste?ids=%5B1%5D|2", false},
             });
    verifier("https://velk.test/un%20mot", {
                                               {"https://velk.test/un mot", true},
                                               {"https://velk.test/un%20mot", true},
                                           });
    verifier("https://velk.test/a\\{b\\}", {
                                               {"https://velk.test/a%7Bb%7D", true},
                                               {"https://velk.test/a{b}", true},
                                           });
}

TEST(MotifUrl, ElargitCeQueLeTexteLaisseOuvert) {
    struct Cas {
        const char* texte;
        const char* chemin;
        const char* requete;
        const char* fragment;
    };
    const std::vector<Cas> cas = {
        {SITE, "/*", "*", "*"},
        {"https://velk.test", "*", "*", "*"},
        {"https://velk.test/", "*", "*", "*"},
        {"https://velk.test/?", "*", "*", "*"},
        {"https://velk.test/#", "*", "*", "*"},
        {"https://velk.test/app?x=1", "/app", "x=1", "*"},
        {"https://velk.test/app#haut", "/app", "*", "haut"},
    };
    for (const auto& c : cas) {
        auto m = motif_url_distant_de(c.texte);
        ASSERT_TRUE(m) << c.texte << " : " << m.error();
        EXPECT_EQ(m->motif->source(Composant::chemin), c.chemin) << c.texte;
        EXPECT_EQ(m->motif->source(Composant::requete), c.requete) << c.texte;
        EXPECT_EQ(m->motif->source(Composant::fragment), c.fragment) << c.texte;
        EXPECT_EQ(m->motif->source(Composant::utilisateur), "*") << c.texte;
        EXPECT_EQ(m->motif->source(Composant::mot_de_passe), "*") << c.texte;
        EXPECT_EQ(m->texte, c.texte);
    }
}

TEST(MotifUrl, LesAutresTextesSuiventLesMemesEtapes) {
    // The site's address alone, or with "/", admits every path, not the root only.
    for (const char* texte : {"https://velk.test", "https://velk.test/"}) {
        verifier(texte, {{"https://velk.test/", true},
                         {"https://velk.test/app/projects?x=1", true},
                         {"https://velk.test:8443/", false}});
    }
    verifier("https://velk.test/app/projects", {{"https://velk.test/app/projects", true},
                                                {"https://velk.test/app/projects?vue=2", true},
                                                {"https://velk.test/app/projects/", false},
                                                {"https://velk.test/app/projects/x", false},
                                                {"https://velk.test/app", false}});
    verifier("https://velk.test/app?",
             {{"https://velk.test/app", true}, {"https://velk.test/app?x=1", true}});
    verifier("https://velk.test/app#",
             {{"https://velk.test/app", true}, {"https://velk.test/app?x=1#bas", true}});
    verifier("https://velk.test/app?x=1", {{"https://velk.test/app?x=1", true},
                                           {"https://velk.test/app?x=2", false},
                                           {"https://velk.test/app", false}});
    verifier("https://velk.test/app#haut", {{"https://velk.test/app#haut", true},
                                            {"https://velk.test/app?q#haut", true},
                                            {"https://velk.test/app#bas", false},
                                            {"https://velk.test/app", false}});
    verifier("https://velk.test:8443/*", {{"https://velk.test:8443/app", true},
                                          {"https://velk.test/app", false},
                                          {"https://velk.test:443/app", false}});
    // An explicit default port is the default port.
    verifier("https://velk.test:443/*", {{"https://velk.test/app", true},
                                         {"https://velk.test:443/app", true},
                                         {"https://velk.test:8443/app", false}});
}

TEST(MotifUrl, SuitLaSyntaxeDesMotifs) {
    verifier("https://velk.test/app/:projet", {{"https://velk.test/app/abc", true},
                                               {"https://velk.test/app/", false},
                                               {"https://velk.test/app/a/b", false}});
    verifier("https://velk.test/app/:projet?", {{"https://velk.test/app", true},
                                                {"https://velk.test/app/abc", true},
                                                {"https://velk.test/app/", false}});
    verifier("https://velk.test/f/:chemin+", {{"https://velk.test/f/a/b/c", true},
                                              {"https://velk.test/f/a", true},
                                              {"https://velk.test/f", false},
                                              {"https://velk.test/f/a//b", false}});
    verifier("https://velk.test/f/:chemin*",
             {{"https://velk.test/f", true}, {"https://velk.test/f/a/b", true}});
    verifier("https://velk.test/{app/}?projets", {{"https://velk.test/projets", true},
                                                  {"https://velk.test/app/projets", true},
                                                  {"https://velk.test/app/x/projets", false}});
    verifier("https://velk.test/(.*)", {{"https://velk.test/a/b", true}});
    verifier("https://*.velk.test/*", {{"https://www.velk.test/", true},
                                       {"https://a.b.velk.test/", true},
                                       {"https://velk.test/", false}});
    verifier("https://:sous.velk.test/*",
             {{"https://www.velk.test/", true}, {"https://a.b.velk.test/", false}});
    verifier(
        "http{s}?://velk.test/*",
        {{"http://velk.test/", true}, {"https://velk.test/", true}, {"ftp://velk.test/", false}});
    verifier("https://velk.test/caf\xC3\xA9",
             {{"https://velk.test/caf%C3%A9", true}, {"https://velk.test/cafe", false}});
    verifier("https://velk.test/a/../b", {{"https://velk.test/b", true}});
    verifier("https://VELK.test/*", {{"https://velk.test/x", true}});
}

TEST(MotifUrl, LesEchappementsSontComparesTelsQuIlsSontEcrits) {
    // An encoded form of a path never widens a pattern naming that path: escapes are neither
    // decoded nor changed in case, as the standard's URL parser leaves them.
    struct Cas {
        const char* motif;
        const char* adresse;
        bool attendu;
    };
    const std::vector<Cas> cas = {
        {"https://a.test/admin/*", "https://a.test/admin/x", true},
        {"https://a.test/admin/*", "https://a.test/%61dmin/x", false},
        {"https://a.test/~x", "https://a.test/~x", true},
        {"https://a.test/~x", "https://a.test/%7Ex", false},
        {"https://a.test/caf%C3%A9", "https://a.test/caf%C3%A9", true},
        {"https://a.test/caf%C3%A9", "https://a.test/caf%c3%a9", false},
        {"https://a.test/caf%C3%A9", "https://a.test/caf\xC3\xA9",
         true}, // encoded as the parser does
        {"https://a.test/x?q=1", "https://a.test/x?q=1", true},
        {"https://a.test/x?q=1", "https://a.test/x?q=%31", false},
        {"https://a.test/x#a", "https://a.test/x#a", true},
        {"https://a.test/x#a", "https://a.test/x#%61", false},
        // Dot segments are resolved, "%2e" included, before the path is compared.
        {"https://a.test/public/*", "https://a.test/public/%2e%2E/admin", false},
        {"https://a.test/admin/*", "https://a.test/x/%2E./admin/y", true},
        // The special query escapes "'" the same way on both sides.
        {"https://a.test/x?q='", "https://a.test/x?q=%27", true},
        // Hosts are the one place the standard decodes escapes and lowers case.
        {"https://a.test/*", "https://%61.TEST/x", true},
    };
    for (const auto& c : cas) {
        auto m = motif_url_distant_de(c.motif);
        ASSERT_TRUE(m) << c.motif << " : " << m.error();
        EXPECT_EQ(m->motif->correspond(c.adresse), c.attendu) << c.motif << " contre " << c.adresse;
    }
}

TEST(MotifUrl, LitLesHotesEtLesCheminsCommeLeStandard) {
    verifier("https://127.0.0.1/*", {{"https://127.0.0.1/x", true},
                                     {"https://127.1/x", true},
                                     {"https://0x7f.0.0.1/x", true},
                                     {"https://127.0.0.256/x", false},
                                     {"https://1.2.3.4.5/x", false}});
    // The pattern escapes the colons of an IPv6 host (else they start names).
    verifier("https://[\\:\\:1]/*", {{"https://[0:0:0:0:0:0:0:1]/x", true},
                                     {"https://[::1]:443/x", true},
                                     {"https://[::2]/x", false}});
    verifier("https://a.test/{ab}*", {{"https://a.test/ababab", true},
                                      {"https://a.test/", true},
                                      {"https://a.test/aba", false}});
    // What the URL standard would repair first, or reads as no address, matches nothing.
    verifier("https://*/*", {{"https://a.test/x", true},
                             {"https://a.test\\x", false},
                             {"https:a.test/x", false},
                             {"https:///x", false},
                             {"https://a test/", false},
                             {"https://[v1.x]/", false},
                             {"https://a.test:99999/", false},
                             // Names that need IDNA, which the engine does not carry.
                             {"https://caf\xC3\xA9.test/", false},
                             {"https://caf%C3%A9.test/", false},
                             {"https://xn--caf-dma.test/", false}});
}

TEST(MotifUrl, RefuseLesTextesQuiNeFormentPasUnMotif) {
    struct Cas {
        const char* texte;
        const char* extrait;
    };
    const std::vector<Cas> cas = {
        {"velk.test/*", "une adresse de base est requise"},
        {"/app/*", "une adresse de base est requise"},
        {"", "une adresse de base est requise"},
        {"https://velk.test/(\\d+)", "n'est pas pris en charge"},
        {"https://velk.test/:a/:a", "employé deux fois"},
        // The second use is refused before what follows it is read.
        {"https://velk.test/:a/:b/:a/{x", "« a » est employé deux fois"},
        {"https://velk.test/{app", "attendu"},
        // The lenient tokens let a trailing "\" through the string; the strict ones refuse it.
        {"https://velk.test/app\\", "caractère inattendu"},
        {"https://velk test/", "hôte"},
        {"https://velk.test:99999/", "port"},
        {"https://velk.test:8a/", "port"},
        {"1https://velk.test/", "schéma"},
        {"https://caf\xC3\xA9.test/*", "IDNA"},
        {"https://xn--caf-dma.test/*", "IDNA"},
        {"https://velk%25.test/*", "hôte"},
        {"https://10.0.0.999/*", "hôte"},
    };
    for (const auto& c : cas) {
        auto m = motif_url_distant_de(c.texte);
        ASSERT_FALSE(m) << c.texte;
        EXPECT_NE(m.error().find(c.extrait), std::string::npos) << c.texte << " : " << m.error();
    }
}

TEST(MotifUrl, UneLongueAdresseSeTesteSansPeine) {
    auto m = motif_url_distant_de(SITE);
    ASSERT_TRUE(m);
    const std::string chemin(100000, 'a');
    EXPECT_TRUE(m->motif->correspond("https://velk.test/" + chemin + "?" + chemin + "#" + chemin));
    auto segments = motif_url_distant_de("https://velk.test/:tout*");
    ASSERT_TRUE(segments);
    std::string profond;
    for (int i = 0; i < 2000; ++i) {
        profond += "/s";
    }
    EXPECT_TRUE(segments->motif->correspond("https://velk.test" + profond));
}

TEST(MotifUrlDistant, LesCopiesPartagentLeMotifCompile) {
    auto premier = motif_url_distant_de(SITE);
    auto second = motif_url_distant_de(SITE);
    ASSERT_TRUE(premier && second);
    EXPECT_EQ(premier->motif.use_count(), 1);
    EXPECT_NE(premier->motif, second->motif);

    const velk::main::MotifUrlDistant copie = *premier;
    EXPECT_EQ(copie.motif, premier->motif);
    EXPECT_EQ(premier->motif.use_count(), 2);
    EXPECT_EQ(copie.texte, SITE);
    EXPECT_NE(copie.texte.data(), premier->texte.data());
}

} // namespace
