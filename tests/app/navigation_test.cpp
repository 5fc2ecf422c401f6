// The main window's navigation policy: the class of each address (a table), the video links,
// the journal form of addresses, what the guard does for each class, and where a failed load of
// a site page leads the window.

#include <gtest/gtest.h>

#include "app/fenetre_principale.hpp"
#include "etat/json.hpp"
#include "pont/navigation.hpp"
#include "service/config.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/chemins_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk {
namespace {

using main::Destination;

app::Reglages reglages_site() {
    app::Reglages r = soutien::OptionsAppliEssai::reglages_essai();
    r.adresse_site = "https://velk.fr";
    r.domaine_base = "supabase.co";
    return r;
}

const main::ReglagesNavigation& REGLAGES() {
    static const auto r = main::reglages_navigation(reglages_site(), "abcdefghijklmnopqrst");
    return r;
}

struct Cas {
    const char* adresse;
    Destination attendue;
};

TEST(Navigation, ClasseChaqueAdresse) {
    const auto video = [](const char* id) { return Destination::lecture(id); };
    const Cas cas[] = {
        // The site: followed, but its root and hidden paths lead to the projects page.
        {"https://velk.fr/app/projects", Destination::permise()},
        {"https://velk.fr/", Destination::projets()},
        {"https://velk.fr", Destination::projets()},
        {"https://www.velk.fr/event", Destination::projets()},
        {"https://velk.fr/app/orders/12", Destination::projets()},
        {"https://velk.fr/go", Destination::projets()},
        {"https://velk.fr/go/x", Destination::projets()},
        {"https://velk.fr/app/ordersX", Destination::permise()},
        {"https://velk.fr/going", Destination::permise()},
        {"https://app.velk.fr/studio", Destination::permise()},
        {"https://app.velk.fr/go/x", Destination::dehors()},
        {"https://velk.fr.evil.example/app", Destination::dehors()},
        // The hosted database project: sign-in and signed storage only.
        {"https://abcdefghijklmnopqrst.supabase.co/auth/v1/callback", Destination::permise()},
        {"https://abcdefghijklmnopqrst.supabase.co/storage/v1/object/sign/f.wav?token=x",
         Destination::permise()},
        {"https://abcdefghijklmnopqrst.supabase.co/rest/v1/projects", Destination::dehors()},
        {"https://autreprojet.supabase.co/auth/v1/callback", Destination::dehors()},
        // The shell's pages, blank and blob documents.
        {"about:blank", Destination::permise()},
        {"blob:https://velk.fr/6f1c", Destination::permise()},
        {"velk-interface://localhost/ouverture.html", Destination::permise()},
        // Embedded players: https and their prefix only.
        {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", Destination::permise()},
        {"http://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", Destination::dehors()},
        {"https://www.youtube.com/embed/dQw4w9WgXcQ", Destination::permise()},
        {"https://player.vimeo.com/video/1", Destination::permise()},
        {"https://player.vimeo.com/1", Destination::dehors()},
        {"https://w.soundcloud.com/player/?url=x", Destination::permise()},
        {"https://groupe.bandcamp.com/EmbeddedPlayer/album=1", Destination::permise()},
        {"https://www.deezer.com/plugins/player?id=1", Destination::permise()},
        {"https://www.deezer.com/fr/track/1", Destination::dehors()},
        // Video links play in the page; a wrong identifier goes outside.
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", video("dQw4w9WgXcQ")},
        {"https://www.youtube.com/watch?v=dQw4w9WgXc", Destination::dehors()},
        {"https://www.youtube.com/watch?list=a&v=dQw4w9WgXcQ&v=aaaaaaaaaaa", video("dQw4w9WgXcQ")},
        {"https://youtu.be/dQw4w9WgXcQ", video("dQw4w9WgXcQ")},
        {"https://m.youtube.com/live/dQw4w9WgXcQ", video("dQw4w9WgXcQ")},
        {"https://music.youtube.com/shorts/dQw4w9WgXcQ", video("dQw4w9WgXcQ")},
        {"https://youtube.com/shorts/", Destination::dehors()},
        {"https://gaming.youtube.com/watch?v=dQw4w9WgXcQ", Destination::dehors()},
        // Everything else is outside.
        {"mailto:contact@velk.fr", Destination::dehors()},
        {"ftp://ftp.example.org/f", Destination::dehors()},
        {"https://accounts.google.com/o/oauth2/auth", Destination::dehors()},
        {"https://example.org/a|b", Destination::dehors()},
    };
    for (const auto& c : cas) {
        const auto d = main::navigation_permise(REGLAGES(), c.adresse);
        EXPECT_EQ(static_cast<int>(d.genre), static_cast<int>(c.attendue.genre)) << c.adresse;
        EXPECT_EQ(d.video, c.attendue.video) << c.adresse;
    }
}

TEST(Navigation, UnHoteDActifsNeSertQueLHttp) {
    // The asset host of a shell that serves its pages over http(s) (not this one's).
    auto r = REGLAGES();
    r.hote_actifs = "velk.localhost";
    EXPECT_EQ(main::navigation_permise(r, "https://velk.localhost/index.html"),
              Destination::permise());
    EXPECT_EQ(main::navigation_permise(r, "ftp://velk.localhost/x"), Destination::dehors());
    // Without one, such an address is an outside page like any other.
    EXPECT_EQ(main::navigation_permise(REGLAGES(), "https://velk.localhost/index.html"),
              Destination::dehors());
}

TEST(Navigation, HotesSousUnDomaine) {
    EXPECT_TRUE(main::hote_sous("velk.fr", "velk.fr"));
    EXPECT_TRUE(main::hote_sous("app.velk.fr", "velk.fr"));
    EXPECT_FALSE(main::hote_sous("appvelk.fr", "velk.fr"));
    EXPECT_FALSE(main::hote_sous("velk.fr", "app.velk.fr"));
    EXPECT_FALSE(main::hote_sous("x.velk.fr", ""));
    const std::vector<std::string> motifs{"bandcamp.com", ".bandcamp.com", "w.exemple.fr"};
    EXPECT_TRUE(main::hote_parmi("bandcamp.com", motifs));
    EXPECT_TRUE(main::hote_parmi("a.b.bandcamp.com", motifs));
    EXPECT_TRUE(main::hote_parmi("w.exemple.fr", motifs));
    EXPECT_FALSE(main::hote_parmi("x.w.exemple.fr", motifs));
}

TEST(Navigation, IdentifiantsEtLiensVideo) {
    EXPECT_TRUE(main::identifiant_video_valide("dQw4w9WgX-_"));
    EXPECT_FALSE(main::identifiant_video_valide("dQw4w9WgXc"));
    EXPECT_FALSE(main::identifiant_video_valide("dQw4w9WgXcQQ"));
    EXPECT_FALSE(main::identifiant_video_valide("dQw4w9WgX.Q"));
    EXPECT_EQ(main::video_de_lien(REGLAGES(), "http://youtu.be/dQw4w9WgXcQ?t=3"), "dQw4w9WgXcQ");
    // The "v" value is form-decoded; no later parameter is tried once the first is wrong.
    EXPECT_EQ(main::video_de_lien(REGLAGES(), "https://youtube.com/watch?v=dQw4w9WgX%2DQ"),
              "dQw4w9WgX-Q");
    EXPECT_EQ(main::video_de_lien(REGLAGES(), "https://youtube.com/watch?v=court&v=dQw4w9WgXcQ"),
              std::nullopt);
    EXPECT_EQ(main::video_de_lien(REGLAGES(), "https://youtube.com/watch"), std::nullopt);
    EXPECT_EQ(main::video_de_lien(REGLAGES(), "ftp://youtu.be/dQw4w9WgXcQ"), std::nullopt);
    EXPECT_EQ(main::video_de_lien(REGLAGES(), "https://youtube.com/channel/dQw4w9WgXcQ"),
              std::nullopt);
}

// The hook script of the main window applies the same two rules in the page: one table of cases
// for both (tests/pages/cas-navigation.json).
TEST(Navigation, LeCrochetEtLaGardeLisentLesMemesCas) {
    const auto cas = nlohmann::json::parse(soutien::DossierTemporaire::lire(
        std::filesystem::path(VELK_DOSSIER_ESSAIS) / "pages/cas-navigation.json"));
    ASSERT_FALSE(cas["videos"].empty());
    for (const auto& c : cas["videos"]) {
        const auto adresse = c["adresse"].get<std::string>();
        const auto id = main::video_de_lien(REGLAGES(), adresse);
        if (c["id"].is_null()) {
            EXPECT_EQ(id, std::nullopt) << adresse;
        } else {
            EXPECT_EQ(id, c["id"].get<std::string>()) << adresse;
        }
    }
    ASSERT_FALSE(cas["caches"].empty());
    for (const auto& c : cas["caches"]) {
        const auto chemin = c["chemin"].get<std::string>();
        for (const auto* hote : {"https://velk.fr", "https://www.velk.fr"}) {
            const auto d = main::navigation_permise(REGLAGES(), hote + chemin);
            EXPECT_EQ(d == Destination::projets(), c["cache"].get<bool>()) << hote << chemin;
        }
    }
}

TEST(Navigation, AdressePourLeJournal) {
    const std::string quatre_vingts(80, 'a');
    EXPECT_EQ(main::adresse_pour_journal("https://velk.fr/" + std::string(79, 'a')),
              "https://velk.fr/" + std::string(79, 'a'));
    // 81 bytes of path: the first 80 and an ellipsis; the query never.
    EXPECT_EQ(main::adresse_pour_journal("https://velk.fr/" + quatre_vingts + "?jeton=secret"),
              "https://velk.fr/" + std::string(79, 'a') + "…");
    // The path as the shell gives it, neither escaped nor decoded. Past 80 bytes it keeps 80
    // characters: 50 "é" (101 bytes) stay whole, with the ellipsis; 90 are cut at the 79th.
    std::string accents = "/";
    for (int i = 0; i < 50; ++i) {
        accents += "é";
    }
    EXPECT_EQ(main::adresse_pour_journal("https://velk.fr" + accents + "?q=1"),
              "https://velk.fr" + accents + "…");
    std::string long_accents = "/";
    std::string coupe = "/";
    for (int i = 0; i < 90; ++i) {
        long_accents += "é";
        if (i < 79) {
            coupe += "é";
        }
    }
    EXPECT_EQ(main::adresse_pour_journal("https://velk.fr" + long_accents),
              "https://velk.fr" + coupe + "…");
    EXPECT_EQ(main::adresse_pour_journal("https://velk.fr/%C3%A9t%C3%A9"),
              "https://velk.fr/%C3%A9t%C3%A9");
    EXPECT_EQ(main::adresse_pour_journal("mailto:contact@velk.fr"), "mailto://?contact@velk.fr");
    EXPECT_EQ(main::adresse_pour_journal("https://velk.fr/a#fragment"), "https://velk.fr/a");
    // The port of a local service stays; the user's name and password never show.
    EXPECT_EQ(main::adresse_pour_journal("https://127.0.0.1:49715/app/projects?x=1"),
              "https://127.0.0.1:49715/app/projects");
    EXPECT_EQ(main::adresse_pour_journal("https://moi:secret@localhost:8443/"),
              "https://localhost:8443/");
}

TEST(Navigation, ScriptDeLecture) {
    EXPECT_EQ(main::script_lecture_video("dQw4w9WgXcQ", "https://youtu.be/dQw4w9WgXcQ?\"x\u2028"),
              "window.__VELK_BUREAU_LIRE_VIDEO__&&window.__VELK_BUREAU_LIRE_VIDEO__("
              "\"dQw4w9WgXcQ\",\"https://youtu.be/dQw4w9WgXcQ?\\\"x\\u2028\")");
    // An address that is not text cannot be written: the player gets the identifier alone.
    EXPECT_EQ(main::script_lecture_video("dQw4w9WgXcQ", "https://youtu.be/\xff"),
              "window.__VELK_BUREAU_LIRE_VIDEO__&&window.__VELK_BUREAU_LIRE_VIDEO__("
              "\"dQw4w9WgXcQ\",\"\")");
}

// --- The guard, over the headless shell ----------------------------------------------------

struct Garde : ::testing::Test {
    Garde() : essai(options()) {
        plateforme::ReglagesFenetre r;
        r.etiquette = "principale";
        r.page = plateforme::Page::externe("https://velk.fr/app/projects");
        EXPECT_TRUE(essai.coquille.creer_fenetre(r).has_value());
        auto& cle = essai.appli.etat<config::Cle>();
        std::lock_guard v(cle.verrou);
        cle.paire = config::CleGardee{"abcdefghijklmnopqrst", "cle"};
    }
    static soutien::OptionsAppliEssai options() {
        soutien::OptionsAppliEssai o;
        o.reglages = reglages_site();
        return o;
    }
    bool garder(const std::string& adresse) { return main::sur_navigation(essai.appli)(adresse); }

    soutien::AppliEssai essai;
};

TEST_F(Garde, SuitLesPagesPermisesSansRienNoter) {
    EXPECT_TRUE(garder("https://velk.fr/app/projects/abc"));
    EXPECT_TRUE(garder("https://abcdefghijklmnopqrst.supabase.co/auth/v1/callback?code=1"));
    EXPECT_EQ(essai.journal(), "");
    EXPECT_TRUE(essai.coquille.adresses_ouvertes().empty());
}

TEST_F(Garde, EnvoieLesPagesDuDehorsAuSysteme) {
    EXPECT_FALSE(garder("https://example.org/page?x=1"));
    EXPECT_FALSE(garder("mailto:contact@velk.fr"));
    EXPECT_FALSE(garder("ftp://ftp.example.org/f"));
    EXPECT_FALSE(garder("javascript:alert(1)"));
    EXPECT_EQ(essai.coquille.adresses_ouvertes(),
              (std::vector<std::string>{"https://example.org/page?x=1", "mailto:contact@velk.fr"}));
    const auto j = essai.journal();
    EXPECT_NE(j.find("navigation : https://example.org/page part hors de VELK\n"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("navigation : mailto://?contact@velk.fr part hors de VELK\n"),
              std::string::npos);
    EXPECT_NE(j.find("navigation : schéma « ftp » refusé\n"), std::string::npos);
    EXPECT_NE(j.find("navigation : schéma « javascript » refusé\n"), std::string::npos);
}

TEST_F(Garde, UneConnexionParUnFournisseurPartDansLeNavigateur) {
    const std::string google = "https://accounts.google.com/o/oauth2/auth?client_id=x";
    const std::string base =
        "https://abcdefghijklmnopqrst.supabase.co/auth/v1/authorize?provider=apple";
    for (const auto& adresse : {google, base}) {
        EXPECT_FALSE(garder(adresse)) << adresse;
    }
    EXPECT_EQ(essai.coquille.adresses_ouvertes(), (std::vector<std::string>{google, base}));
    const auto marque =
        nlohmann::json::parse(soutien::DossierTemporaire::lire(essai.donnees() / "connexion.json"));
    EXPECT_TRUE(marque["depuis"].is_number_unsigned());
    EXPECT_EQ(marque.size(), 1U);
    const auto j = essai.journal();
    EXPECT_NE(j.find("connexion par un fournisseur : le parcours part dans le navigateur"),
              std::string::npos);
}

TEST_F(Garde, LesVideosSeLisentDansLaPageEtLesPagesCacheesMenentAuxProjets) {
    EXPECT_FALSE(garder("https://www.youtube.com/watch?v=dQw4w9WgXcQ"));
    auto f = essai.coquille.fenetre("principale");
    ASSERT_TRUE(f);
    ASSERT_EQ(f->scripts.size(), 1U);
    EXPECT_EQ(f->scripts[0], main::script_lecture_video(
                                 "dQw4w9WgXcQ", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"));
    EXPECT_NE(essai.journal().find("navigation : vidéo dQw4w9WgXcQ lue dans VELK"),
              std::string::npos);

    EXPECT_FALSE(garder("https://www.velk.fr/deals/ete"));
    f = essai.coquille.fenetre("principale");
    EXPECT_EQ(f->adresse, "https://velk.fr/app/projects");
    EXPECT_EQ(f->adresses.back(), "https://velk.fr/app/projects");
    EXPECT_TRUE(essai.coquille.adresses_ouvertes().empty());
}

TEST_F(Garde, UneNouvelleFenetreNeSOuvreJamais) {
    const auto nouvelle = main::sur_nouvelle_fenetre(essai.appli);
    // A site page loads in the main window; a player, allowed in the page, goes outside.
    nouvelle("https://velk.fr/app/projects/42");
    nouvelle("https://player.vimeo.com/video/1");
    auto f = essai.coquille.fenetre("principale");
    EXPECT_EQ(f->adresses.back(), "https://velk.fr/app/projects/42");
    EXPECT_EQ(essai.coquille.adresses_ouvertes(),
              std::vector<std::string>{"https://player.vimeo.com/video/1"});
    EXPECT_EQ(essai.coquille.fenetres(), std::vector<std::string>{"principale"});
}

// --- A failed load of a site page ------------------------------------------------------------

TEST(EchecDeChargement, LaFenetreVaALOuvertureQuiMeneALAdresse) {
    const std::string site = "https://localhost:4433";
    EXPECT_EQ(main::ouverture_vers(site + "/app/projects/x?a=1&b=é", site),
              "velk-interface://localhost/ouverture.html?vers=https%3A%2F%2Flocalhost%3A4433%2F"
              "app%2Fprojects%2Fx%3Fa%3D1%26b%3D%C3%A9");
    EXPECT_EQ(main::ouverture_vers(site, site),
              "velk-interface://localhost/ouverture.html?vers=https%3A%2F%2Flocalhost%3A4433%2F");
    // Not a page of the site: the shell's own handling stays.
    for (const auto* autre : {"https://localhost:44330/app", "https://www.youtube.com/embed/x",
                              "http://localhost:4433/app", ""}) {
        EXPECT_FALSE(main::ouverture_vers(autre, site)) << autre;
    }
}

// The page fails again and again while the opening page finds the site up: the first returns
// come at once, the next ones after a pause, and a navigation made meanwhile wins.
TEST(EchecDeChargement, UnePageQuiEchoueSansCesseNeFaitPasRebondirLaFenetre) {
    socle::horloge::Manuelle horloge;
    soutien::OptionsAppliEssai options;
    options.reglages = reglages_site();
    soutien::AppliEssai essai(options);
    plateforme::ReglagesFenetre r;
    r.etiquette = "principale";
    ASSERT_TRUE(essai.coquille.creer_fenetre(r));
    const auto echec = main::sur_echec_chargement(essai.appli);
    const std::string page = "https://velk.fr/app/projects/p1";
    const auto ouverture = *main::ouverture_vers(page, "https://velk.fr");
    const auto adresse = [&] { return essai.coquille.fenetre("principale")->adresse; };
    // The window on the page that fails, then its failure.
    const auto echouer = [&] {
        EXPECT_TRUE(essai.coquille.naviguer("principale", page));
        return echec(page, "Connection refused");
    };

    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(echouer());
        EXPECT_EQ(adresse(), ouverture) << i;
    }
    // The third quick failure waits on the page shown, then goes back.
    ASSERT_TRUE(echouer());
    EXPECT_EQ(adresse(), page);
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    horloge.avancer(main::PAUSE_RETOUR_OUVERTURE - std::chrono::milliseconds(1));
    EXPECT_EQ(adresse(), page);
    horloge.avancer(std::chrono::milliseconds(1));
    EXPECT_TRUE(soutien::attendre_que([&] { return adresse() == ouverture; }));

    // During the pause the user goes elsewhere: that page stays.
    ASSERT_TRUE(echouer());
    ASSERT_TRUE(horloge.attendre_dormeurs(1));
    ASSERT_TRUE(essai.coquille.naviguer("principale", "https://velk.fr/app/settings"));
    horloge.avancer(main::PAUSE_RETOUR_OUVERTURE);
    EXPECT_TRUE(soutien::attendre_que([&] { return horloge.dormeurs() == 0; }));
    EXPECT_EQ(adresse(), "https://velk.fr/app/settings");

    // Once failures are 30 s apart, the return is at once again; another address counts anew.
    horloge.avancer(std::chrono::seconds(30));
    ASSERT_TRUE(echouer());
    EXPECT_EQ(adresse(), ouverture);
    const auto journal = essai.journal();
    std::size_t lignes = 0;
    const std::string ligne = "page non chargée : https://velk.fr/app/projects/p1 (Connection "
                              "refused), la fenêtre attend le site\n";
    for (auto p = journal.find(ligne); p != std::string::npos; p = journal.find(ligne, p + 1)) {
        ++lignes;
    }
    EXPECT_EQ(lignes, 5U) << journal;

    // An address outside the site is left to the shell's error page.
    EXPECT_FALSE(echec("https://www.youtube.com/embed/x", "Connection refused"));
    EXPECT_EQ(adresse(), ouverture);
}

} // namespace
} // namespace velk
