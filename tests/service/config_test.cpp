/*
 * Checks how a project's public API key is recognised, found, saved and fetched. The first tests
 * call the parsing functions on plain strings. The ObtenirCle fixture then runs obtenir_cle
 * against a fake site and a temporary data folder, where the key comes from memory, then from
 * config.json, then from the site's configuration route, and last from the scripts named by the
 * sign-in page. A key accepted from the site is written to both memory and the file, so a test
 * that wants the next source reached has to clear the earlier ones first. The last test sends a
 * request to the address built for the database.
 */
#include "service/config.hpp"

#include <gtest/gtest.h>

#include "noyau/client_http.hpp"
#include "outils_service.hpp"
#include "soutien/executer.hpp"
#include "soutien/lecture_refusee.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk {
namespace {

using namespace essais_service;

// With the default role this gives a key that passes the claims check for its own reference.
// Passing "service_role" gives one for the same project that must be refused, so each claim can be
// tested alone.
std::string cle_de(const std::string& reference, const std::string& role = "anon") {
    return jeton({{"iss", "supabase"}, {"ref", reference}, {"role", role}, {"iat", 1}});
}

const std::string CLE = cle_de("abc");
const std::string ECHEC(config::MESSAGE_ECHEC);

TEST(ConfigCle, VerifieLesRevendicationsDeLaCle) {
    const auto entete = base64_url(R"({"alg":"HS256"})");
    struct Cas {
        std::string nom;
        std::string cle;
        bool acceptee;
    };
    // The claims need one dot before them, but no signature part. The member "n" matters: it makes
    // the record 34 bytes long, one more than a multiple of three, so standard Base64 ends in "=="
    // and is refused. Without it the record has 27 bytes and no padding would appear. In the
    // repeated "ref" case the last value is the right one, so a parser that lets the last value
    // win would accept it.
    const std::vector<Cas> cas = {
        {"bonne", CLE, true},
        {"autre projet", cle_de("xyz"), false},
        {"autre rôle", cle_de("abc", "service_role"), false},
        {"un seul point", entete + "." + base64_url(R"({"ref":"abc","role":"anon"})"), true},
        {"sans point", base64_url(R"({"ref":"abc","role":"anon"})"), false},
        {"revendications complétées de =",
         entete + "." + base64_standard(R"({"ref":"abc","role":"anon","n":12})") + ".s", false},
        {"pas un objet", entete + "." + base64_url(R"(["abc"])") + ".s", false},
        {"ref numérique", jeton({{"ref", 1}, {"role", "anon"}}), false},
        {"ref répétée",
         entete + "." + base64_url(R"({"ref":"xyz","role":"anon","ref":"abc"})") + ".s", false},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(config::verifier_cle_api(c.cle, "abc"), c.acceptee) << c.nom;
    }
}

TEST(ConfigCle, RelevesLesScriptsDeLaPageDeConnexion) {
    // Paths come out once each, in order of first appearance. The query "?v=3" is left off, and a
    // full address is reduced to its path. "manifest.json" contains ".js" but goes on with "on",
    // so it is no script; the path with "é" and the bare prefix at the end are dropped too.
    const std::string page =
        R"(<script src="/_next/static/chunks/main-1a.js"></script>)"
        R"(<script src="/_next/static/chunks/main-1a.js"></script>)"
        R"(<script src="/_next/static/chunks/app/login/page-2b.js?v=3"></script>)"
        R"(<link href="/_next/static/chunks/manifest.json">)"
        R"(<script src="https://velk.test/_next/static/chunks/webpack-9.js"></script>)"
        "<script src=\"/_next/static/chunks/é.js\"></script>"
        R"(/_next/static/chunks/)";
    EXPECT_EQ(config::scripts_candidats(page),
              (std::vector<std::string>{"/_next/static/chunks/main-1a.js",
                                        "/_next/static/chunks/app/login/page-2b.js",
                                        "/_next/static/chunks/webpack-9.js"}));
    // The search goes on right after each prefix, even inside a path just taken.
    EXPECT_EQ(config::scripts_candidats("/_next/static/chunks//_next/static/chunks/a.js"),
              (std::vector<std::string>{"/_next/static/chunks//_next/static/chunks/a.js",
                                        "/_next/static/chunks/a.js"}));
}

TEST(ConfigCle, TrouveLaCleDansUnScript) {
    const auto autre = cle_de("xyz");
    const auto service = cle_de("abc", "service_role");
    // Candidates that must be passed over come before the right key: a false start, another
    // project's key, then the right project with the wrong role. The text with ".x" has one part
    // too many, and the result must not include that ending.
    const std::string script = "var a=\"eyJfaux\";var b=\"" + autre + "\";var c='" + service +
                               "';var d=\"" + CLE + ".x\";var e=`" + CLE + "`;";
    EXPECT_EQ(config::trouver_jeton(script, "abc"), CLE);
    // Cut before its last dot, the key still has readable claims, and verifier_cle_api accepts
    // that shape. The search is stricter and wants the signature part as well.
    EXPECT_EQ(config::trouver_jeton("k=\"" + CLE.substr(0, CLE.rfind('.')) + "\"", "abc"),
              std::nullopt);
    EXPECT_EQ(config::trouver_jeton(autre + " " + service, "abc"), std::nullopt);
}

TEST(ConfigCle, LaRechercheEstBorneeSurUnContenuFabrique) {
    // The list stops at its bound; a path longer than a chunk path is not one.
    std::string page;
    // The numbers make every path different; equal paths would be merged and the bound would not
    // be reached.
    for (std::size_t i = 0; i < config::SCRIPTS_MAX + 5; ++i) {
        page += "\"/_next/static/chunks/" + std::to_string(i) + ".js\"";
    }
    const auto chemins = config::scripts_candidats(page);
    ASSERT_EQ(chemins.size(), config::SCRIPTS_MAX);
    // Numbering starts at 0 and the first paths are the ones kept, so the last one kept carries
    // the bound minus one.
    EXPECT_EQ(chemins.back(),
              "/_next/static/chunks/" + std::to_string(config::SCRIPTS_MAX - 1) + ".js");
    // The run of "a" alone fills the allowed length, so prefix and extension take the path over
    // it. The search must drop it and still find the next one.
    const std::string long_chemin =
        "/_next/static/chunks/" + std::string(config::CHEMIN_SCRIPT_MAX, 'a') + ".js";
    EXPECT_EQ(config::scripts_candidats("\"" + long_chemin + "\" \"/_next/static/chunks/b.js\""),
              (std::vector<std::string>{"/_next/static/chunks/b.js"}));

    // Only the start of a text is searched, and a key cut by that end is not taken.
    // (The end falls inside the signature: what is left would pass the claims check.)
    const std::string bourre(config::TEXTE_CHERCHE_MAX - (CLE.size() - 2), ' ');
    // The padding leaves room for all but the last two characters of the key, so the searched part
    // ends inside the signature.
    EXPECT_EQ(config::trouver_jeton(bourre + CLE, "abc"), std::nullopt);
    // With two spaces fewer, the key ends exactly on the bound and is whole, so it is taken.
    EXPECT_EQ(config::trouver_jeton(bourre.substr(2) + CLE, "abc"), CLE);
    const std::string coupe = "/_next/static/chunks/x.js";
    const std::string avant(config::TEXTE_CHERCHE_MAX - coupe.size(), ' ');
    // The searched part ends at "x.js" while the text goes on as "x.json.js". A match that touches
    // the bound counts only if the text really ends there, otherwise a path that is not in the
    // page would be returned.
    EXPECT_TRUE(config::scripts_candidats(avant + coupe + "on.js").empty());
    EXPECT_EQ(config::scripts_candidats(avant + coupe), (std::vector<std::string>{coupe}));
}

TEST(ConfigCle, LitEtEcritLaCleGardee) {
    std::string texte;
    ASSERT_TRUE(config::ecrire_cle_gardee({"abc", "k"}, texte));
    // The exact text is fixed here: reference first, no spaces and no final newline. Tests further
    // down compare the whole file with it.
    EXPECT_EQ(texte, R"({"reference":"abc","cle":"k"})");
    EXPECT_EQ(config::lire_cle_gardee(texte), (config::CleGardee{"abc", "k"}));
    // Reading is looser than writing: the members may come in another order, and an unknown one is
    // ignored.
    EXPECT_EQ(config::lire_cle_gardee(R"({"cle":"k","autre":1,"reference":"abc"})"),
              (config::CleGardee{"abc", "k"}));
    using namespace std::string_literals;
    // The "s" suffix gives the list a single type, and it keeps the NUL in the last entry: a plain
    // "\0" would be appended as an empty C string and the case would test nothing.
    for (const std::string& mauvais :
         {R"({"reference":"abc","cle":"k","cle":"l"})"s, R"({"reference":"abc"})"s,
          R"({"reference":"abc","cle":3})"s, ""s, "{"s,
          // A NUL is no end of the text: a second record after it makes the file unreadable.
          texte + "\0"s + R"({"reference":"xyz","cle":"m"})"}) {
        EXPECT_FALSE(config::lire_cle_gardee(mauvais)) << mauvais;
    }
}

// The site, the data folder and the application of one run.
struct ObtenirCle : ::testing::Test {
    soutien::ServeurEssai serveur;
    // Declared after the server because its options need the server's address. Members are
    // destroyed in reverse order, so the application goes first, while the server still exists.
    AppliService essai{options_site(serveur.adresse())};

    Resultat<std::string> obtenir(std::string reference = "abc") {
        return soutien::executer(config::obtenir_cle(essai.appli, std::move(reference)));
    }
    // The raw text, not the parsed record, so that a test can tell a rewritten file from an
    // untouched one.
    std::string fichier() const {
        return soutien::DossierTemporaire::lire(essai.donnees() / "config.json");
    }
    // The returned copy is made while the lock is still held, since locals are destroyed after the
    // return value is built.
    std::optional<config::CleGardee> memoire() {
        auto& cle = essai.appli.etat<config::Cle>();
        std::lock_guard verrou(cle.verrou);
        return cle.paire;
    }
    std::vector<std::string> chemins() const {
        std::vector<std::string> r;
        for (const auto& q : serveur.requetes()) {
            r.push_back(q.chemin);
        }
        return r;
    }
    void route(const nlohmann::json& corps, int statut = 200) {
        serveur.repondre("GET", "/api/config-bureau", statut, corps.dump());
    }
};

TEST_F(ObtenirCle, PrendLaCleDeLaRouteEtLaGarde) {
    for (const auto* membre : {"anon_key", "anonKey"}) {
        // Memory and file are both emptied, or the second spelling would be answered from the
        // first one's key without asking the route.
        essai.appli.etat<config::Cle>().paire.reset();
        std::filesystem::remove(essai.donnees() / "config.json");
        route({{membre, CLE}});
        EXPECT_EQ(obtenir(), CLE) << membre;
        EXPECT_EQ(fichier(), R"({"reference":"abc","cle":")" + CLE + R"("})") << membre;
        EXPECT_EQ(memoire(), (config::CleGardee{"abc", CLE})) << membre;
    }
    EXPECT_NE(essai.journal().find("configuration obtenue par /api/config-bureau"),
              std::string::npos);
    // Later calls of the run are answered from memory.
    const auto avant = serveur.requetes().size();
    EXPECT_EQ(obtenir(), CLE);
    EXPECT_EQ(serveur.requetes().size(), avant);
}

TEST_F(ObtenirCle, UneRouteInutilisablePasseAuRepli) {
    serveur.repondre("GET", "/login", 200,
                     R"(<script src="/_next/static/chunks/a.js"></script>)"
                     R"(<script src="/_next/static/chunks/b.js"></script>)"
                     R"(<script src="/_next/static/chunks/c.js"></script>)"
                     R"(<script src="/_next/static/chunks/d.js"></script>)");
    serveur.repondre("GET", "/_next/static/chunks/a.js", 200, "k=\"" + cle_de("xyz") + "\"");
    serveur.repondre("GET", "/_next/static/chunks/b.js", 404,
                     "k=\"" + cle_de("abc", "service_role") + "\"");
    // The right key sits in an answer with status 500: the text is searched all the same. That
    // makes d.js, which also has the key, a script that must not be requested.
    serveur.repondre("GET", "/_next/static/chunks/c.js", 500, "n.anon=\"" + CLE + "\";");
    serveur.repondre("GET", "/_next/static/chunks/d.js", 200, "k=\"" + CLE + "\"");
    struct Cas {
        std::string nom;
        std::string corps;
        int statut;
    };
    // Each body but "<html>" holds a well-formed key, so what is tested is the reason for refusing
    // it. In the first case the numeric "anonKey" spoils the answer even though "anon_key" beside
    // it is good.
    const std::vector<Cas> cas = {
        {"anonKey numérique", nlohmann::json{{"anonKey", 5}, {"anon_key", CLE}}.dump(), 200},
        {"404", nlohmann::json{{"anon_key", CLE}}.dump(), 404},
        {"pas du JSON", "<html>", 200},
        {"clé d'un autre projet", nlohmann::json{{"anon_key", cle_de("xyz")}}.dump(), 200},
    };
    for (const auto& c : cas) {
        // Without this reset, and the removal of config.json at the end of the loop, only the
        // first case would reach the route.
        essai.appli.etat<config::Cle>().paire.reset();
        serveur.repondre("GET", "/api/config-bureau", c.statut, c.corps);
        const auto deja = serveur.requetes().size();
        EXPECT_EQ(obtenir(), CLE) << c.nom;
        auto vus = chemins();
        // The server keeps the requests of the earlier cases too, so those counted before this
        // call are cut off before comparing.
        vus.erase(vus.begin(), vus.begin() + static_cast<std::ptrdiff_t>(deja));
        // Whatever the status, each script is searched, and none after the one with the key.
        EXPECT_EQ(vus, (std::vector<std::string>{
                           "/api/config-bureau", "/login", "/_next/static/chunks/a.js",
                           "/_next/static/chunks/b.js", "/_next/static/chunks/c.js"}))
            << c.nom;
        std::filesystem::remove(essai.donnees() / "config.json");
    }
    EXPECT_NE(essai.journal().find("configuration obtenue par le repli (lecture du bundle) : la "
                                   "route n'a pas répondu"),
              std::string::npos);
}

TEST_F(ObtenirCle, SansSiteUtilisableRienNEstGarde) {
    route({{"anon_key", cle_de("xyz")}});
    serveur.repondre("GET", "/login", 200, R"(<script src="/_next/static/chunks/a.js"></script>)");
    serveur.couper("GET", "/_next/static/chunks/a.js");
    EXPECT_EQ(obtenir(), Resultat<std::string>(Echec(ECHEC)));
    // The sign-in page unreachable too.
    serveur.couper("GET", "/login");
    EXPECT_EQ(obtenir(), Resultat<std::string>(Echec(ECHEC)));
    // A failure leaves no trace in memory or on disk, so a later call is free to ask the site
    // again.
    EXPECT_FALSE(memoire());
    EXPECT_FALSE(std::filesystem::exists(essai.donnees() / "config.json"));
}

TEST_F(ObtenirCle, LaMemoireNeSertQueLaMemeReference) {
    route({{"anon_key", CLE}});
    ASSERT_EQ(obtenir("abc"), CLE);
    const auto autre = cle_de("xyz");
    route({{"anon_key", autre}});
    const auto avant = serveur.requetes().size();
    // config.json holds abc's key: B reads the file, then asks the site.
    EXPECT_EQ(obtenir("xyz"), autre);
    // One request more: neither the pair in memory nor the one in the file is used for another
    // reference, and the route's answer is enough without the sign-in page.
    EXPECT_EQ(serveur.requetes().size(), avant + 1);
    // Memory and file hold a single pair, so the new project's key takes the place of the old one.
    EXPECT_EQ(memoire(), (config::CleGardee{"xyz", autre}));
    EXPECT_EQ(config::lire_cle_gardee(fichier()), (config::CleGardee{"xyz", autre}));
}

TEST_F(ObtenirCle, LeFichierSertSaReferenceEtUneCleAcceptable) {
    route({{"anon_key", CLE}});
    // A good file: nothing is asked of the site, and the file is left as it is.
    const std::string bon = R"({"reference":"abc","cle":")" + CLE + R"("})";
    // The final newline is the witness. A file saved by the application has none, so finding it
    // afterwards proves that the file was read and not written again.
    essai.dossier.ecrire("config.json", bon + "\n");
    EXPECT_EQ(obtenir(), CLE);
    EXPECT_TRUE(serveur.requetes().empty());
    EXPECT_EQ(fichier(), bon + "\n");

    // Another reference, a refused key, a damaged file: the site is asked, the file replaced.
    for (const std::string& contenu : std::vector<std::string>{
             R"({"reference":"xyz","cle":")" + cle_de("xyz") + R"("})",
             R"({"reference":"abc","cle":")" + cle_de("abc", "service_role") + R"("})",
             std::string(R"({"reference":"abc")")}) {
        // The key from the previous pass is still in memory and would hide the file's content.
        essai.appli.etat<config::Cle>().paire.reset();
        essai.dossier.ecrire("config.json", contenu);
        const auto avant = serveur.requetes().size();
        EXPECT_EQ(obtenir(), CLE) << contenu;
        EXPECT_EQ(serveur.requetes().size(), avant + 1) << contenu;
        EXPECT_EQ(fichier(), bon) << contenu;
    }
    // The damaged one was kept aside first.
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "config.json.illisible"),
              R"({"reference":"abc")");
}

TEST_F(ObtenirCle, UnFichierQuiNeSeLitPasNEstPasRemplace) {
    route({{"anon_key", CLE}});
    // Another project's key: a file that read would be replaced by abc's.
    const std::string ancien = R"({"reference":"xyz","cle":")" + cle_de("xyz") + R"("})";
    essai.dossier.ecrire("config.json", ancien);
    {
        // The refusal lasts for this block only, so the file can be read again for the checks
        // below. A file that cannot be read is not treated as damaged: it is neither replaced nor
        // set aside, because its content is unknown.
        soutien::LectureRefusee refus({essai.donnees() / "config.json"});
        EXPECT_EQ(obtenir(), CLE);
        EXPECT_EQ(serveur.requetes().size(), 1U);
    }
    EXPECT_EQ(fichier(), ancien);
    EXPECT_FALSE(std::filesystem::exists(essai.donnees() / "config.json.illisible"));
}

TEST_F(ObtenirCle, UneSauvegardeRateeNEmpechePasLaCle) {
    route({{"anon_key", CLE}});
    // A folder in the file's place: it can neither be read nor replaced.
    std::filesystem::create_directories(essai.donnees() / "config.json");
    // The key is returned even though it could not be saved; saving only spares later runs a
    // request.
    EXPECT_EQ(obtenir(), CLE);
    EXPECT_TRUE(std::filesystem::is_directory(essai.donnees() / "config.json"));

    // The next run finds nothing saved and asks the site again.
    app::Appli suivante(essai.coquille, essai.donnees(), essai.appli.reglages());
    const auto avant = serveur.requetes().size();
    // A second application on the same data folder stands for the next run: it shares the disk
    // with the first but starts with no key in memory.
    EXPECT_EQ(soutien::executer(config::obtenir_cle(suivante, "abc")), CLE);
    EXPECT_EQ(serveur.requetes().size(), avant + 1);
}

TEST(AdresseRest, EstLHoteDuProjetSousLeDomaineDeLaBase) {
    // Certificate checks take no wildcard right above a one-label domain ("*.localhost"): the
    // project's host is named in full.
    soutien::ServeurEssai base(soutien::AutoriteEssai::principale().emettre({"abc.localhost"}, {}));
    base.repondre("GET", "/rest/v1/projects", 200, "[]");
    auto options = options_site();
    options.reglages.domaine_base = fmt::format("localhost:{}", base.port());
    AppliService essai(options);
    const auto adresse = config::adresse_rest(essai.appli, "abc");
    // The reference becomes the first label of the host, and the port of the configured domain is
    // kept.
    EXPECT_EQ(adresse, fmt::format("https://abc.localhost:{}/rest/v1", base.port()));

    socle::http::Requete requete;
    requete.adresse = adresse + "/projects";
    const auto reponse = soutien::executer(main::client_http().envoyer(std::move(requete)));
    ASSERT_TRUE(reponse) << reponse.error().message;
    EXPECT_EQ(reponse->statut, 200);
    ASSERT_EQ(base.requetes().size(), 1U);
    // The request went through the real client, so this shows that the name resolved, that the
    // certificate matched it and that the port was sent in the Host header.
    EXPECT_EQ(base.requetes()[0].entete("Host"), fmt::format("abc.localhost:{}", base.port()));
}

} // namespace
} // namespace velk
