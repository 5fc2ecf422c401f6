/*
 * Checks the rules that decide which window, showing which page, may make which call.
 * regles_programme builds them from the site's address, genre_de_page sorts an address into local
 * or distant, and decider combines window, page and identifier into a yes or a refusal text. An
 * identifier with a colon is an operation and needs a permission for that window and page. One
 * without a colon is a page command: it passes from a local page, even under an unknown name, and
 * is left to the dispatcher. Most tests are tables of such calls run through verifier.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "interface/acces.hpp"

namespace {

using namespace velk::acces;

// SITE has the same origin as the address given to regles_programme below, which is what earns it
// its permissions. The three other addresses are local pages by their scheme and host.
const char* const SITE = "https://velk.test/app/projects";
const char* const OUVERTURE = "velk-interface://localhost/ouverture.html";
const char* const PANNEAU = "velk-interface://localhost/index.html";
const char* const RENDUS = "velk-interface://localhost/rendus.html";

// Built at the first call and shared by the tests. It is const, so no test can change the rules
// another one relies on; a test that needs its own rules fills a Regles of its own.
const Regles& regles() {
    static const Regles r = [] {
        auto construites = regles_programme("https://velk.test");
        EXPECT_TRUE(construites) << construites.error();
        return *construites;
    }();
    return r;
}

// Nothing when the call goes on, else the refusal text.
std::string decision(std::string_view fenetre, std::string_view adresse,
                     std::string_view identifiant) {
    // The page's kind is worked out from the address, so a case cannot claim a kind its address
    // does not have. The nullopt is the web view's label: these cases are decided on the window's
    // label alone.
    auto r =
        decider(regles(), {fenetre, std::nullopt, genre_de_page(adresse), adresse, identifiant});
    return r ? std::string() : r.error();
}

// One call and its expected outcome. When permis is false, verifier wants the exact refusal text
// with the identifier in it, so a call that fails for some other reason does not count as refused.
struct Cas {
    const char* fenetre;
    const char* adresse;
    const char* identifiant;
    bool permis;
};

void verifier(const std::vector<Cas>& cas) {
    for (const auto& c : cas) {
        const std::string d = decision(c.fenetre, c.adresse, c.identifiant);
        if (c.permis) {
            EXPECT_EQ(d, "") << c.fenetre << " " << c.adresse << " " << c.identifiant;
        } else {
            EXPECT_EQ(d, std::string("Command ") + c.identifiant + " not allowed by ACL")
                << c.fenetre << " " << c.adresse << " " << c.identifiant;
        }
    }
}

TEST(Acces, LeSiteDansLaPrincipaleNePeutQuEcouter) {
    // The match is on the origin: ":443" is the default port of https and changes nothing, nor do
    // the path, query and fragment. Another scheme, port or host is another origin, including
    // "velk.test.exemple.com", which merely begins with the site's host.
    verifier({
        {"principale", SITE, "evenement:ecouter", true},
        {"principale", SITE, "evenement:cesser", true},
        {"principale", "https://velk.test/", "evenement:ecouter", true},
        {"principale", "https://velk.test:443/app?x=1#y", "evenement:ecouter", true},
        {"principale", SITE, "evenement:emettre", false},
        {"principale", SITE, "evenement:emettre_vers", false},
        {"principale", SITE, "fenetre:titre", false},
        {"principale", SITE, "fenetre:prendre_focus", false},
        {"principale", SITE, "notification:notifier", false},
        {"principale", SITE, "dialogue:ouvrir", false},
        {"principale", SITE, "ouvreur:ouvrir_adresse", false},
        // Page commands from a remote page never reach the dispatcher.
        {"principale", SITE, "version", false},
        {"principale", SITE, "etat_session", false},
        // Other addresses than the site's pages get nothing.
        {"principale", "http://velk.test/app", "evenement:ecouter", false},
        {"principale", "https://velk.test:8443/app", "evenement:ecouter", false},
        {"principale", "https://www.velk.test/app", "evenement:ecouter", false},
        {"principale", "https://velk.test.exemple.com/", "evenement:ecouter", false},
        {"principale", "https://comptes.exemple.com/connexion", "evenement:ecouter", false},
        {"principale", "about:blank", "evenement:ecouter", false},
        {"principale", "https://velk-bureau.localhost/", "evenement:ecouter", false},
    });
}

TEST(Acces, LaPageDOuvertureEstUnePageLocale) {
    // The same window holds the site and this page, and its listening rights are the same for
    // both. What the local page gains is its commands, "version" for instance, which the site is
    // refused.
    verifier({
        {"principale", OUVERTURE, "evenement:ecouter", true},
        {"principale", OUVERTURE, "evenement:cesser", true},
        // Its page commands go on to the dispatcher, which has its own refusal for this window.
        {"principale", OUVERTURE, "version", true},
        {"principale", OUVERTURE, "relancer", true},
        {"principale", OUVERTURE, "evenement:emettre", false},
        {"principale", OUVERTURE, "fenetre:prendre_focus", false},
        {"principale", OUVERTURE, "fenetre:fermer", false},
    });
}

TEST(Acces, LePanneauGereSaFenetreSansLaDeplacer) {
    // The panel may focus and close its window and open a dialogue or an address. Operations that
    // show, hide, move, resize or retitle the window stay refused, so a new operation of that sort
    // should not be granted to it by habit.
    verifier({
        {"envois", PANNEAU, "evenement:ecouter", true},
        {"envois", PANNEAU, "fenetre:prendre_focus", true},
        {"envois", PANNEAU, "fenetre:fermer", true},
        {"envois", PANNEAU, "dialogue:ouvrir", true},
        {"envois", PANNEAU, "ouvreur:ouvrir_adresse", true},
        {"envois", PANNEAU, "fichiers_reperes", true},
        // Unknown names: an operation is refused here, a command goes to the dispatcher.
        {"envois", PANNEAU, "commande_inconnue", true},
        {"envois", PANNEAU, "fenetre:n_existe_pas", false},
        {"envois", PANNEAU, "fenetre:montrer", false},
        {"envois", PANNEAU, "fenetre:cacher", false},
        {"envois", PANNEAU, "fenetre:changer_taille", false},
        {"envois", PANNEAU, "fenetre:changer_position", false},
        {"envois", PANNEAU, "fenetre:changer_titre", false},
        {"envois", PANNEAU, "fenetre:commencer_deplacement", false},
        {"envois", PANNEAU, "fenetre:restaurer", false},
        {"envois", PANNEAU, "fenetre:demaximiser", false},
        {"envois", PANNEAU, "dialogue:enregistrer", false},
        {"envois", PANNEAU, "dialogue:message", false},
        {"envois", PANNEAU, "dialogue:demander", false},
        {"envois", PANNEAU, "dialogue:confirmer", false},
        {"envois", PANNEAU, "ouvreur:ouvrir_chemin", false},
        {"envois", PANNEAU, "lien_profond:enregistrer", false},
        {"envois", PANNEAU, "etat_fenetre:enregistrer", false},
        {"rendus", RENDUS, "evenement:ecouter", true},
        {"rendus", RENDUS, "rendus_etat", true},
        // The same window showing a remote page gets nothing, commands included.
        {"envois", "https://velk.test/", "evenement:ecouter", false},
        {"envois", "https://velk.test/", "fichiers_reperes", false},
        {"rendus", "https://exemple.com/", "rendus_etat", false},
    });
}

TEST(Acces, UneAutreFenetreNObtientAucuneOperation) {
    // Labels are compared whole: "envois-2" gains nothing from "envois". The last case passes
    // because a page command from a local page does not depend on the window's label at this
    // stage.
    verifier({
        {"autre", PANNEAU, "evenement:ecouter", false},
        {"autre", PANNEAU, "fenetre:prendre_focus", false},
        {"autre", SITE, "evenement:ecouter", false},
        {"envois-2", PANNEAU, "evenement:ecouter", false},
        {"autre", PANNEAU, "version", true},
    });
}

TEST(Acces, LaRegleLocaleAccordeSesCentVingtEtUneOperations) {
    const auto& operations = operations_locales();
    // The total is fixed on purpose: adding or removing a local operation must also change this
    // number and its zone's count below, which add up to the same 121.
    ASSERT_EQ(operations.size(), 121u);
    std::map<std::string, int> par_zone;
    for (auto op : operations) {
        // The zone is the text before the first colon, so "fenetre:fermer" counts under "fenetre".
        // A name without a colon would count under its whole self and break the comparison of the
        // map.
        par_zone[std::string(op.substr(0, op.find(':')))]++;
        for (const char* fenetre : {"envois", "rendus"}) {
            EXPECT_EQ(decision(fenetre, PANNEAU, op), "") << fenetre << " " << op;
        }
        EXPECT_NE(decision("envois", "https://velk.test/", op), "") << op;
        // Listening and ceasing are left out because the main window holds both, on its opening
        // page and on the site. Every other local operation must be refused to it on either page.
        if (op != "evenement:ecouter" && op != "evenement:cesser") {
            EXPECT_NE(decision("principale", OUVERTURE, op), "") << op;
            EXPECT_NE(decision("principale", SITE, op), "") << op;
        }
    }
    // Counting by zone catches what the total cannot, such as one operation lost from "menu" while
    // another is added to "image".
    EXPECT_EQ(par_zone, (std::map<std::string, int>{{"application", 8},
                                                    {"demarrage_auto", 3},
                                                    {"lien_profond", 1},
                                                    {"dialogue", 1},
                                                    {"evenement", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"notification", 16},
                                                    {"ouvreur", 2},
                                                    {"chemin", 8},
                                                    {"ressources", 1},
                                                    {"barre", 12},
                                                    {"mise_a_jour", 4},
                                                    {"vue", 4},
                                                    {"fenetre", 30}}));
}

TEST(Acces, LOuvreurNeTendQueDesLiensDuWebDuCourrielEtDuTelephone) {
    for (const char* admise : {"mailto:aide@velk.test", "tel:+33100000000", "http://exemple.com/",
                               "https://velk.test/app"}) {
        EXPECT_TRUE(portee_admet(regles(), ZONE_OUVREUR, admise)) << admise;
    }
    // An allowed scheme is not enough: "https:x" is refused for lack of the "//" part. Text with
    // no scheme at all, such as a bare path or an empty string, is refused too.
    for (const char* refusee :
         {"file:///etc/passwd", "javascript:alert(1)", "velk-bureau://localhost/",
          "smb://serveur/partage", "https:x", "", "/etc/passwd"}) {
        EXPECT_FALSE(portee_admet(regles(), ZONE_OUVREUR, refusee)) << refusee;
    }
    // The narrowing belongs to the opener's zone: with these rules, the "dialogue" zone admits any
    // text.
    EXPECT_TRUE(portee_admet(regles(), "dialogue", "n'importe quoi"));
}

TEST(Acces, DitQuellesPagesSontLocales) {
    // Scheme and host are compared without regard to case, and both of the program's schemes count
    // as local when the host is "localhost".
    for (const char* locale :
         {PANNEAU, "velk-interface://localhost/", "VELK-INTERFACE://LOCALHOST/x",
          "velk-bureau://localhost/etat", "velk-bureau://localhost/"}) {
        EXPECT_EQ(genre_de_page(locale), GenrePage::locale) << locale;
    }
    for (const char* distante :
         {SITE, "velk-interface://autre/index.html", "velk-interface:index.html",
          "velk-interface:///index.html", "https://velk-bureau.localhost/", "http://localhost/",
          "about:blank", "data:text/html,x", "", "pas une adresse"}) {
        EXPECT_EQ(genre_de_page(distante), GenrePage::distante) << distante;
    }
}

// Sending follows the right to listen: each of these answers agrees with what the tables above
// expect for "evenement:ecouter" from the same window and page.
TEST(Acces, LesEvenementsNeVontQuAuxPagesQuiPeuventLesEcouter) {
    EXPECT_TRUE(peut_recevoir_evenements(regles(), "principale", SITE));
    EXPECT_TRUE(peut_recevoir_evenements(regles(), "principale", OUVERTURE));
    EXPECT_TRUE(peut_recevoir_evenements(regles(), "envois", PANNEAU));
    EXPECT_FALSE(peut_recevoir_evenements(regles(), "principale", "https://comptes.exemple.com/"));
    EXPECT_FALSE(peut_recevoir_evenements(regles(), "principale", "http://velk.test/"));
    EXPECT_FALSE(peut_recevoir_evenements(regles(), "envois", "https://velk.test/"));
    EXPECT_FALSE(peut_recevoir_evenements(regles(), "autre", PANNEAU));
}

TEST(Acces, UneOperationRefuseeLEmporteEtLesLibellesAcceptentLEtoile) {
    Regles r;
    // The same authorisation is granted for both operations and also refused for one of them. The
    // refusal is thus the sole difference between the two, and it must win over the grant.
    const Autorisation toutes_rendus{{GenrePage::locale, std::nullopt}, {"rendus-*"}, {}};
    r.permises["fenetre:fermer"].push_back(toutes_rendus);
    r.permises["fenetre:titre"].push_back(toutes_rendus);
    r.refusees["fenetre:titre"].push_back(toutes_rendus);
    const auto appel = [&](std::string_view fenetre, std::string_view id) {
        return decider(r, {fenetre, std::nullopt, GenrePage::locale, PANNEAU, id}).has_value();
    };
    EXPECT_TRUE(appel("rendus-2", "fenetre:fermer"));
    // The star also matches nothing at all, so "rendus-" is accepted, but the dash before it is
    // required and "rendus" is not.
    EXPECT_TRUE(appel("rendus-", "fenetre:fermer"));
    EXPECT_FALSE(appel("rendus", "fenetre:fermer"));
    EXPECT_FALSE(appel("rendus-2", "fenetre:titre"));

    // A web view's own label counts too.
    Regles v;
    // The list of window labels is empty here, so only the view's label "vue-1" can earn the
    // permission; without a view label the same call is refused.
    v.permises["fenetre:fermer"].push_back({{GenrePage::locale, std::nullopt}, {}, {"vue-*"}});
    EXPECT_TRUE(decider(v, {"fenetre", "vue-1", GenrePage::locale, PANNEAU, "fenetre:fermer"}));
    EXPECT_FALSE(
        decider(v, {"fenetre", std::nullopt, GenrePage::locale, PANNEAU, "fenetre:fermer"}));
}

TEST(Acces, LesReglesNeSeConstruisentPasSansMotifDuSite) {
    // With no scheme, "velk.test" cannot stand as a base address. The build must then report an
    // error instead of returning rules that lack the site's permissions.
    auto r = regles_programme("velk.test");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("une adresse de base est requise"), std::string::npos) << r.error();
}

} // namespace
