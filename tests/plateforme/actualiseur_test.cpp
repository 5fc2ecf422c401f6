// The Linux updater against a fake update server: the manifest's answers, the signature checks
// (also against the reference `minisign` tool), the download's progress and the replacement of
// the executable.

#include "plateforme/actualiseur.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "etat/json.hpp"
#include "noyau/client_http.hpp"
#include "plateforme/processus.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/minisign_essai.hpp"
#include "soutien/serveur_essai.hpp"

namespace velk::plateforme {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using soutien::CleMinisignEssai;

// Builds a manifest with a single platform entry. nlohmann reads a list of pairs that each start
// with a string as an object, so the nested braces give
// {"platforms":{cible:{"signature":…,"url":…}},"version":…}; dropping one pair of braces would
// change the shape the updater parses.
std::string manifeste(std::string_view version, std::string_view cible, std::string_view url,
                      std::string_view signature) {
    return nlohmann::json{{"version", version},
                          {"platforms", {{cible, {{"url", url}, {"signature", signature}}}}}}
        .dump();
}

// Returns the names directly inside the folder, hidden ones included, without descending into
// subfolders. Tests compare the result with a literal list to prove that no package file was left
// behind.
std::vector<std::string> fichiers(const fs::path& dossier) {
    std::vector<std::string> noms;
    for (const auto& e : fs::directory_iterator(dossier)) {
        noms.push_back(e.path().filename().string());
    }
    // directory_iterator gives no particular order. Sorting also puts names starting with "."
    // before "velk-bureau", which lets a test take the waiting package as the first name.
    std::sort(noms.begin(), noms.end());
    return noms;
}

// Runs the reference tool and hands back its exit code and output for the caller to judge.
SortieCommande minisign(std::vector<std::string> arguments) {
    Commande c;
    c.programme = "minisign";
    c.arguments = std::move(arguments);
    c.limite = 30s;
    auto r = executer_commande(c);
    if (!r) {
        // ADD_FAILURE marks the test as failed but lets it go on, because the fatal gtest macros
        // can only be used in functions returning void. The caller then receives an empty result.
        ADD_FAILURE() << "minisign ne démarre pas (scripts/installer l'installe) : "
                      << r.error().message();
        return {};
    }
    return *r;
}

// gtest builds a new fixture for each test, so the server, the folder, the key pair and the fake
// executable are never shared between tests.
struct Actualiseur_ : ::testing::Test {
    soutien::ServeurEssai serveur;
    soutien::DossierTemporaire dossier;
    CleMinisignEssai cle = CleMinisignEssai::creer();
    // Members are initialised in declaration order, so this one has to stay below dossier, which
    // writes the file. The content "ancien" is what tests look for to tell that the program was
    // not replaced.
    fs::path executable = dossier.ecrire("bin/velk-bureau", "ancien");
    // 100,007 bytes: long enough to flip byte 500 and to exceed the 1,000-byte bound set in the
    // oversize test.
    const std::string paquet = std::string(100'000, 'x') + "nouveau";

    // Gives a fresh, valid configuration; a test changes the one field it is about, then passes it
    // to creer. The placeholder in the address must be replaced by version_courante before the
    // request leaves.
    ReglagesActualiseur reglages() {
        ReglagesActualiseur r;
        r.adresses = {serveur.adresse("/telechargements/maj.json?depuis={{current_version}}")};
        r.cle_publique = cle.reglage();
        r.version_courante = "1.6.12";
        r.executable = executable;
        r.client = main::client_http();
        return r;
    }
    std::unique_ptr<Actualiseur> creer(ReglagesActualiseur r) {
        return std::move(creer_actualiseur(std::move(r)).value());
    }
    std::unique_ptr<Actualiseur> creer() { return creer(reglages()); }

    // Runs the operation to its end before returning. Callers write verifier(*creer()), where the
    // temporary updater is destroyed at the end of that expression, so nothing may still be
    // running by then.
    Resultat<std::optional<MiseAJour>> verifier(Actualiseur& a) {
        return soutien::executer(a.verifier());
    }
    Resultat<std::shared_ptr<PaquetTelecharge>> telecharger(Actualiseur& a, MiseAJour maj,
                                                            Avancement avancement = {}) {
        return soutien::executer(a.telecharger(std::move(maj), std::move(avancement)));
    }
    // Signed as the releases are: the trusted comment names the file and the version.
    std::string signe(std::string_view contenu, std::string_view version = "2.0.0",
                      std::string_view fichier = "paquet") const {
        // With the defaults the trusted comment is "timestamp:1700000000", "file:paquet" and
        // "version:2.0.0", separated by tabs. These must agree with the version and the last path
        // segment in offre, or the download is refused with MAJ_AUTRE_VERSION.
        return cle.signer(
            contenu, true,
            fmt::format("timestamp:1700000000\tfile:{}\tversion:{}", fichier, version));
    }
    MiseAJour offre(std::string signature) {
        return {"2.0.0", serveur.adresse("/paquet"), std::move(signature)};
    }
    // Counts since the server started, not since the last call, so a test takes the number before
    // and after a download and compares the difference.
    std::size_t demandes_du_paquet() const {
        const auto r = serveur.requetes();
        return static_cast<std::size_t>(
            std::count_if(r.begin(), r.end(), [](const auto& q) { return q.chemin == "/paquet"; }));
    }
};

TEST_F(Actualiseur_, LeManifesteOffreSeulementUneVersionPlusRecentePourLinux) {
    const auto url = serveur.adresse("/paquet");
    // A check has three outcomes: an error (erreur), a success holding no update (offerte empty),
    // and a success holding one. The default of false keeps the rows without an error short.
    struct Cas {
        int statut;
        std::string corps;
        std::optional<std::string> offerte; // nothing: no update
        bool erreur = false;
    };
    // No entry for this platform, or a version equal to or below 1.6.12, is a normal "no update";
    // 1.6.12-rc.1 counts as below 1.6.12. A failing status, unreadable JSON, a version that cannot
    // be parsed or a Linux entry without its url is an error, so that a broken manifest is not
    // mistaken for being up to date.
    const std::vector<Cas> cas = {
        {200, manifeste("2.0.0", CIBLE_MAJ, url, "sig"), "2.0.0"},
        {204, "", std::nullopt},
        {500, "panne", std::nullopt, true},
        {200, manifeste("2.0.0", "windows-x86_64", url, "sig"), std::nullopt},
        {200, manifeste("1.6.11", CIBLE_MAJ, url, "sig"), std::nullopt},
        {200, manifeste("1.6.12", CIBLE_MAJ, url, "sig"), std::nullopt},
        {200, manifeste("1.6.12-rc.1", CIBLE_MAJ, url, "sig"), std::nullopt},
        {200, "pas du json", std::nullopt, true},
        {200, manifeste("deux", CIBLE_MAJ, url, "sig"), std::nullopt, true},
        {200, R"({"version":"2.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})", std::nullopt,
         true},
    };
    for (const auto& c : cas) {
        // Each turn sets the answer of the same route again, and a new updater is created for it,
        // so no case depends on the one before.
        serveur.repondre("GET", "/telechargements/maj.json", c.statut, c.corps,
                         {{"Content-Type", "application/json"}});
        const auto r = verifier(*creer());
        ASSERT_EQ(r.has_value(), !c.erreur) << c.corps;
        if (r) {
            ASSERT_EQ(r->has_value(), c.offerte.has_value()) << c.corps;
            if (c.offerte) {
                // The first star opens the result, the second the optional. The parentheses around
                // the expected value keep the macro from splitting its arguments at the commas
                // inside the braces.
                EXPECT_EQ(**r, (MiseAJour{*c.offerte, url, "sig"}));
            }
        }
    }
    // Every turn used the same settings, so the last request speaks for all of them. The query
    // shows that {{current_version}} became 1.6.12.
    const auto q = serveur.requetes().back();
    EXPECT_EQ(q.requete, "depuis=1.6.12");
    EXPECT_EQ(q.entete("Accept"), "application/json");
    EXPECT_EQ(q.entete("User-Agent"), "velk-desktop/1.6.12");
    // A refused address moves on to the next one.
    auto r = reglages();
    // Nothing was set up for /absent. The second address answers 204, a success without an update,
    // so a successful result here can only come from having moved on to it.
    r.adresses = {serveur.adresse("/absent"), serveur.adresse("/telechargements/maj.json")};
    serveur.repondre("GET", "/telechargements/maj.json", 204);
    const auto suite = verifier(*creer(std::move(r)));
    ASSERT_TRUE(suite) << suite.error();
    EXPECT_FALSE(suite->has_value());
}

TEST(Manifeste, AdressesEtPrecedenceDesVersions) {
    // Placeholders are replaced both in plain form and with their braces percent-encoded, as in
    // %7B%7Bcurrent_version%7D%7D, since an address may have been encoded before it reaches the
    // settings.
    EXPECT_EQ(adresse_manifeste("s/{{target}}-{{arch}}/{{bundle_type}}?a={{current_version}}&b="
                                "%7B%7Bcurrent_version%7D%7D",
                                "1.6.12"),
              "s/linux-x86_64/executable?a=1.6.12&b=1.6.12");
    // Each pair goes from lower to higher under semantic versioning: a longer pre-release wins
    // over its own prefix, a number is below a word, numbers compare by value (beta.2 < beta.11,
    // 1.9 < 1.10), and a pre-release is below its release.
    const std::vector<std::pair<std::string_view, std::string_view>> croissantes = {
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.9.0", "1.10.0"},
        {"1.6.12", "2.0.0+build"}};
    for (const auto& [petite, grande] : croissantes) {
        EXPECT_TRUE(plus_recente(grande, petite)) << grande << " > " << petite;
        // Checking the reverse as well catches a comparison that would simply answer true.
        EXPECT_FALSE(plus_recente(petite, grande)) << petite << " < " << grande;
    }
    // Build metadata takes no part in precedence, so these two are equal and neither is newer. A
    // version that cannot be parsed, such as one with a leading "v", also gives false and so never
    // triggers an update.
    EXPECT_FALSE(plus_recente("1.0.0+a", "1.0.0+b"));
    EXPECT_FALSE(plus_recente("v2.0.0", "1.0.0"));
}

TEST_F(Actualiseur_, LesSignaturesDesDeuxFormesEtDeMinisignSontAcceptees) {
    const auto cle_lue = lire_cle_publique(cle.reglage());
    ASSERT_TRUE(cle_lue) << cle_lue.error();
    // The key line alone and the key file's text read the same.
    EXPECT_TRUE(lire_cle_publique(cle.fichier_publique()));
    const auto publique = dossier.ecrire("cle.pub", cle.fichier_publique());
    const auto fichier = dossier.ecrire("paquet", paquet);
    // true signs a hash of the content, false the content itself; both forms must be accepted, as
    // raw signature text and as that text in base64.
    for (const bool prehache : {true, false}) {
        const auto signature = cle.signer(paquet, prehache);
        EXPECT_TRUE(verifier_signature(paquet, signature, *cle_lue)) << prehache;
        EXPECT_TRUE(verifier_signature(paquet, soutien::base64_essai(signature), *cle_lue));
        // The reference tool agrees with the files the tests write.
        dossier.ecrire("paquet.minisig", signature);
        // No signature path is given, so minisign looks for paquet.minisig beside the package; the
        // file written just above must keep that name.
        const auto sortie = minisign({"-Vm", fichier.string(), "-p", publique.string()});
        EXPECT_EQ(sortie.code, 0) << sortie.erreurs << sortie.sortie;
    }

    // A package signed by minisign itself, with a key it made.
    const auto pub = dossier / "outil.pub";
    const auto sec = dossier / "outil.key";
    // -W creates the key without a password; otherwise the tool would ask for one, here and when
    // signing.
    ASSERT_EQ(minisign({"-G", "-W", "-p", pub.string(), "-s", sec.string()}).code, 0);
    // Removes the signature written by the loop, so the one read below can only be the tool's own.
    fs::remove(dossier / "paquet.minisig");
    ASSERT_EQ(minisign({"-S", "-s", sec.string(), "-m", fichier.string()}).code, 0);
    const auto cle_outil =
        lire_cle_publique(soutien::base64_essai(soutien::DossierTemporaire::lire(pub)));
    ASSERT_TRUE(cle_outil) << cle_outil.error();
    const auto signature_outil = soutien::DossierTemporaire::lire(dossier / "paquet.minisig");
    EXPECT_TRUE(verifier_signature(paquet, signature_outil, *cle_outil));
    EXPECT_FALSE(verifier_signature(paquet + "!", signature_outil, *cle_outil));
}

// The file is hashed in pieces: a package over many of them, ending in a short one, is checked
// whole, to its last byte; an empty one and a missing one too.
TEST_F(Actualiseur_, UnFichierEstVerifieJusquASonDernierOctet) {
    const auto cle_lue = lire_cle_publique(cle.reglage());
    ASSERT_TRUE(cle_lue) << cle_lue.error();
    // 9 MiB plus 123 bytes, which is 9,437,307 bytes.
    std::string grand((9u << 20) + 123, '\0');
    for (std::size_t i = 0; i < grand.size(); ++i) {
        // Varied bytes computed from the index rather than drawn at random, so each run checks the
        // same content.
        grand[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    for (const bool prehache : {true, false}) {
        for (const auto& contenu : {grand, std::string()}) {
            const auto signature = lire_signature(cle.signer(contenu, prehache), *cle_lue);
            ASSERT_TRUE(signature) << signature.error();
            const auto fichier = dossier.ecrire("grand", contenu);
            EXPECT_TRUE(verifier_fichier(fichier, *signature, *cle_lue))
                << prehache << " " << contenu.size();
            // An empty file has no byte to alter, and size() - 1 would wrap around to a huge
            // position.
            if (contenu.empty()) {
                continue;
            }
            // The first byte, one in the middle, the first byte after the full 9 MiB and the very
            // last one. A check that skipped the beginning or the short end would accept one of
            // these changes.
            for (const std::size_t position : {std::size_t{0}, std::size_t{5u << 20},
                                               std::size_t{9u << 20}, contenu.size() - 1}) {
                // Starts again from the intact content, so exactly one bit differs from what was
                // signed. The signature is not made again.
                std::string altere = contenu;
                altere[position] = static_cast<char>(altere[position] ^ 1);
                dossier.ecrire("grand", altere);
                const auto r = verifier_fichier(fichier, *signature, *cle_lue);
                ASSERT_FALSE(r) << prehache << " " << position;
                EXPECT_EQ(r.error(), "signature du paquet invalide");
            }
        }
    }
    // The signature is valid, so the failure can only come from reading the file, and it must be
    // reported as a read error rather than as a bad signature.
    const auto signature = lire_signature(cle.signer(grand, true), *cle_lue);
    ASSERT_TRUE(signature) << signature.error();
    const auto absent = verifier_fichier(dossier / "absent", *signature, *cle_lue);
    ASSERT_FALSE(absent);
    EXPECT_TRUE(absent.error().starts_with("lecture de « ")) << absent.error();
}

TEST_F(Actualiseur_, UnPaquetMalSigneEstRefuseSansRienEcrire) {
    serveur.repondre("GET", "/paquet", 200, paquet);
    auto bon = signe(paquet);
    std::string retourne = paquet;
    // Flips one bit, turning an "x" into a "y"; the length stays the same, so only the signature
    // can reveal the change.
    retourne[500] ^= 1;
    std::string commentaire_change = bon;
    // Both texts are 11 characters long. The signature over the package still holds, but minisign
    // signs the trusted comment too, and that second signature no longer matches.
    commentaire_change.replace(commentaire_change.find("file:paquet"), 11, "file:autre!");
    const auto autre_cle = CleMinisignEssai::creer();

    struct Cas {
        std::string nom;
        std::string signature;
        std::string cle_configuree;
        bool telecharge; // the package is fetched before the refusal
        std::string erreur;
        // Empty means the address given by offre; only the plain-http case sets its own.
        std::string adresse = {};
    };
    // Same server and path, but over plain http, an origin that no manifest address in reglages
    // has.
    const auto en_clair = "http://127.0.0.1:" + std::to_string(serveur.port()) + "/paquet";
    // What the offer alone can show (address, presence and format of the signature, signing key,
    // configured key) is refused before any request. The content and the trusted comment are
    // judged after the download, so those cases expect exactly one request.
    const std::vector<Cas> cas = {
        {"octet changé", signe(retourne), cle.reglage(), true, "signature du paquet invalide"},
        {"ancienne forme, octet changé", cle.signer(retourne, false), cle.reglage(), true,
         "signature du paquet invalide"},
        // Signed for another version, or another file: a replay of an older package.
        {"autre version", signe(paquet, "1.6.11"), cle.reglage(), true,
         std::string(MAJ_AUTRE_VERSION)},
        {"autre fichier", signe(paquet, "2.0.0", "velk-1.6.11"), cle.reglage(), true,
         std::string(MAJ_AUTRE_VERSION)},
        {"sans version", cle.signer(paquet), cle.reglage(), true, std::string(MAJ_AUTRE_VERSION)},
        {"en clair", bon, cle.reglage(), false,
         "adresse du paquet refusée (https exigé) : « " + en_clair + " »", en_clair},
        {"commentaire changé", commentaire_change, cle.reglage(), true,
         "signature du paquet invalide : commentaire de confiance altéré"},
        {"autre clé", autre_cle.signer(paquet), cle.reglage(), false,
         "signature du paquet faite avec une autre clé"},
        {"sans signature", "", cle.reglage(), false, "le paquet n'a pas de signature"},
        {"signature illisible", "n'importe quoi", cle.reglage(), false,
         "signature du paquet illisible"},
        {"sans clé", bon, "", false,
         "aucune clé de vérification des mises à jour n'est configurée"},
    };
    for (const auto& c : cas) {
        auto r = reglages();
        r.cle_publique = c.cle_configuree;
        const auto avant = demandes_du_paquet();
        auto o = offre(c.signature);
        if (!c.adresse.empty()) {
            o.adresse = c.adresse;
        }
        const auto issue = telecharger(*creer(std::move(r)), o);
        ASSERT_FALSE(issue) << c.nom;
        EXPECT_EQ(issue.error(), c.erreur) << c.nom;
        EXPECT_EQ(demandes_du_paquet() - avant, c.telecharge ? 1U : 0U) << c.nom;
    }
    // Checked once after all the cases: any package file left by one of them would still be here.
    EXPECT_EQ(fichiers(executable.parent_path()), std::vector<std::string>{"velk-bureau"});
    EXPECT_EQ(soutien::DossierTemporaire::lire(executable), "ancien");

    // The signature is valid for this offer, so the refusal comes from the server's status.
    serveur.repondre("GET", "/paquet", 404, "absent");
    const auto refuse = telecharger(*creer(), offre(bon));
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.error(), "Download request failed with status: 404");
}

TEST_F(Actualiseur_, LeTelechargementDitSaProgressionAvecOuSansLongueur) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> vus;
    const auto suivre = [&vus](std::uint64_t recu, std::uint64_t total) {
        vus.emplace_back(recu, total);
    };
    serveur.repondre("GET", "/paquet", 200, paquet);
    auto octets = telecharger(*creer(), offre(signe(paquet)), suivre);
    ASSERT_TRUE(octets) << octets.error();
    EXPECT_EQ((*octets)->taille(), paquet.size());
    ASSERT_FALSE(vus.empty());
    // The last call reports everything received against the announced length, here 100,007 of
    // 100,007.
    EXPECT_EQ(vus.back(),
              std::make_pair(std::uint64_t{paquet.size()}, std::uint64_t{paquet.size()}));
    // Pairs compare by their first number first, so a sorted list means the received count never
    // went down.
    EXPECT_TRUE(std::is_sorted(vus.begin(), vus.end()));

    vus.clear();
    const std::string court = "court paquet";
    // Streamed without an announced length: the total is then reported as 0, and the last pair is
    // (12, 0).
    serveur.ruisseler("GET", "/paquet", court, 1ms);
    octets = telecharger(*creer(), offre(signe(court)), suivre);
    ASSERT_TRUE(octets) << octets.error();
    EXPECT_EQ((*octets)->taille(), court.size());
    ASSERT_FALSE(vus.empty());
    EXPECT_EQ(vus.back(), std::make_pair(std::uint64_t{court.size()}, std::uint64_t{0}));
}

// A package bigger than the bound is cut, and nothing of it stays; the bound counts what is
// sent when the length is not announced too.
TEST_F(Actualiseur_, UnPaquetTropGrosEstCoupe) {
    // The same updater meets both cases: 100,007 bytes with a length, then 1,200 bytes without
    // one, each above the bound of 1,000.
    auto r = reglages();
    r.paquet_max = 1'000;
    auto a = creer(std::move(r));
    serveur.repondre("GET", "/paquet", 200, paquet);
    auto octets = telecharger(*a, offre(signe(paquet)));
    ASSERT_FALSE(octets);
    EXPECT_NE(octets.error().find("trop grande"), std::string::npos) << octets.error();
    const std::string sans_longueur(1'200, 'y');
    serveur.ruisseler("GET", "/paquet", sans_longueur, 0ms);
    octets = telecharger(*a, offre(signe(sans_longueur)));
    ASSERT_FALSE(octets);
    EXPECT_NE(octets.error().find("trop grande"), std::string::npos) << octets.error();
    EXPECT_EQ(fichiers(executable.parent_path()), std::vector<std::string>{"velk-bureau"});
}

// A run that ended between download and installation left its package beside the executable:
// the next run's first updater removes it, and only such files.
TEST_F(Actualiseur_, UnPaquetLaisseParUnArretEstRetireAuDemarrage) {
    const auto bin = executable.parent_path();
    // Only the first name has the whole pattern: a leading dot, this executable's name, ".maj-"
    // and hexadecimal digits. The second belongs to another program, and the third lacks the dot;
    // both must survive.
    dossier.ecrire("bin/.velk-bureau.maj-0011223344556677", "paquet abandonné");
    dossier.ecrire("bin/.autre.maj-0011223344556677", "à un autre");
    dossier.ecrire("bin/velk-bureau.maj-notes", "pas un paquet");
    (void)creer();
    EXPECT_EQ(fichiers(bin), (std::vector<std::string>{".autre.maj-0011223344556677", "velk-bureau",
                                                       "velk-bureau.maj-notes"}));
}

TEST_F(Actualiseur_, LePaquetAttendDansUnFichierADeuxPuisRemplaceLExecutable) {
    serveur.repondre("GET", "/paquet", 200, paquet);
    auto a = creer();
    EXPECT_TRUE(a->remplacable());
    auto telecharge = telecharger(*a, offre(signe(paquet)));
    ASSERT_TRUE(telecharge) << telecharge.error();
    // Downloaded and checked: beside the executable, the owner's alone and not runnable.
    auto noms = fichiers(executable.parent_path());
    ASSERT_EQ(noms.size(), 2U);
    const auto attente = executable.parent_path() / noms.front();
    EXPECT_TRUE(noms.front().starts_with(".velk-bureau.maj-")) << noms.front();
    struct stat s {};
    ASSERT_EQ(::stat(attente.c_str(), &s), 0);
    // The mask keeps the permission bits together with setuid, setgid and sticky, so none of those
    // may be set either.
    EXPECT_EQ(s.st_mode & 07777, 0600U);
    EXPECT_EQ(soutien::DossierTemporaire::lire(attente), paquet);
    EXPECT_EQ(soutien::DossierTemporaire::lire(executable), "ancien");

    ASSERT_TRUE(a->installer(**telecharge));
    EXPECT_EQ(soutien::DossierTemporaire::lire(executable), paquet);
    ASSERT_EQ(::stat(executable.c_str(), &s), 0);
    // The waiting file was 0600, so installing has to make it runnable as well as move it.
    EXPECT_EQ(s.st_mode & 07777, 0755U);
    EXPECT_EQ(fichiers(executable.parent_path()), std::vector<std::string>{"velk-bureau"});
    // A package serves once.
    EXPECT_FALSE(a->installer(**telecharge));
    // Dropping a package removes its waiting file, but after an installation that must not touch
    // the executable it has become.
    telecharge->reset();
    EXPECT_EQ(soutien::DossierTemporaire::lire(executable), paquet);

    // A package dropped uninstalled leaves nothing behind.
    telecharge = telecharger(*a, offre(signe(paquet)));
    ASSERT_TRUE(telecharge) << telecharge.error();
    EXPECT_EQ(fichiers(executable.parent_path()).size(), 2U);
    // This is the last owner of the package, so the reset destroys it and its file goes with it.
    telecharge->reset();
    EXPECT_EQ(fichiers(executable.parent_path()), std::vector<std::string>{"velk-bureau"});
    // The legacy form, which signs the content itself, is checked from the file as well.
    const auto ancienne =
        telecharger(*a, offre(cle.signer(paquet, false, "file:paquet\tversion:2.0.0")));
    ASSERT_TRUE(ancienne) << ancienne.error();
    EXPECT_EQ((*ancienne)->taille(), paquet.size());
}

TEST_F(Actualiseur_, LInstallationRemplaceLExecutableSeulementDansUnDossierInscriptible) {
    serveur.repondre("GET", "/paquet", 200, paquet);
    auto a = creer();
    // The folder cannot be written: nothing is tried.
    {
        auto telecharge = telecharger(*a, offre(signe(paquet)));
        ASSERT_TRUE(telecharge) << telecharge.error();
        // The substitute holds until the end of this block. Answering in place of the real check
        // gives the same result for root, whom permission bits would not stop.
        PoseRemplacements pose([] {
            Remplacements r;
            r.dossier_inscriptible = [](const fs::path&) { return false; };
            return r;
        }());
        // The updater was created before the substitute was put in place and still answers false,
        // so the folder is examined at the time of the call.
        EXPECT_FALSE(a->remplacable());
        const auto refus = a->installer(**telecharge);
        ASSERT_FALSE(refus);
        EXPECT_EQ(refus.error(), MAJ_DOSSIER_PROTEGE);
        EXPECT_EQ(soutien::DossierTemporaire::lire(executable), "ancien");
    }
    EXPECT_EQ(fichiers(executable.parent_path()), std::vector<std::string>{"velk-bureau"});

    // The rename itself is refused (a folder stands where the program was): the checked file
    // is still whole, and once the obstacle is gone the same package installs.
    auto telecharge = telecharger(*a, offre(signe(paquet)));
    ASSERT_TRUE(telecharge) << telecharge.error();
    fs::remove(executable);
    // Writing a file under that path makes velk-bureau a folder, and a file cannot be renamed over
    // a folder.
    dossier.ecrire("bin/velk-bureau/garde", "x");
    const auto refus = a->installer(**telecharge);
    ASSERT_FALSE(refus);
    EXPECT_NE(refus.error().find("remplacement de"), std::string::npos) << refus.error();
    EXPECT_TRUE((*telecharge)->reessayable());
    fs::remove_all(executable);
    ASSERT_TRUE(a->installer(**telecharge));
    EXPECT_EQ(soutien::DossierTemporaire::lire(executable), paquet);
    // Once installed, the package is used up and there is nothing left to retry.
    EXPECT_FALSE((*telecharge)->reessayable());
    telecharge->reset();
    EXPECT_EQ(fichiers(executable.parent_path()), std::vector<std::string>{"velk-bureau"});
}

TEST(PaquetLie, LeCommentaireDeConfianceNommeLaVersionEtLeFichier) {
    struct Cas {
        std::string commentaire;
        std::string version;
        std::string fichier;
        bool lie;
    };
    const std::vector<Cas> cas = {
        {"timestamp:1\tfile:velk\tversion:1.6.13", "1.6.13", "velk", true},
        {"file:velk version:1.6.13", "1.6.13", "velk", true},
        {"timestamp:1\tfile:velk-bureau-1.6.13\thashed", "1.6.13", "velk-bureau-1.6.13", true},
        {"file:velk_v1.6.13.AppImage", "1.6.13", "velk_v1.6.13.AppImage", true},
        {"timestamp:1\tfile:velk\tversion:1.6.11", "1.6.13", "velk", false},
        {"file:velk-bureau-1.6.11", "1.6.13", "velk-bureau-1.6.11", false},
        {"file:velk-1.6.130", "1.6.13", "velk-1.6.130", false},
        {"file:velk-1.6.13-rc1", "1.6.13", "velk-1.6.13-rc1", false},
        {"file:velk-1.6.13.1", "1.6.13", "velk-1.6.13.1", false},
        {"file:ancien\tversion:1.6.13", "1.6.13", "velk", false},
        {"version:1.6.13", "1.6.13", "velk", false},
        {"timestamp:1\tfile:paquet", "1.6.13", "paquet", false},
        {"", "1.6.13", "velk", false},
    };
    for (const auto& c : cas) {
        // Only the comment is filled in, because this check reads the text and does not verify the
        // signature itself.
        SignatureMinisign s;
        s.commentaire = c.commentaire;
        const auto r = verifier_commentaire(s, c.version, c.fichier);
        EXPECT_EQ(r.has_value(), c.lie) << c.commentaire;
        if (!r) {
            EXPECT_EQ(r.error(), MAJ_AUTRE_VERSION);
        }
    }
    // The name is the last path segment, without query or fragment. A bare host or a path ending
    // in "/" gives an empty name.
    EXPECT_EQ(nom_du_paquet("https://velk.fr/telechargements/velk-1.6.13?x=1#y"), "velk-1.6.13");
    EXPECT_EQ(nom_du_paquet("https://velk.fr"), "");
    EXPECT_EQ(nom_du_paquet("https://velk.fr/a/"), "");

    // https, or the plain-http origin of a manifest address.
    const std::vector<std::string> manifestes = {"http://127.0.0.1:8080/maj.json"};
    EXPECT_TRUE(adresse_de_paquet_admise("https://cdn.velk.fr/p", manifestes));
    EXPECT_TRUE(adresse_de_paquet_admise("HTTPS://cdn.velk.fr/p", {}));
    EXPECT_TRUE(adresse_de_paquet_admise("http://127.0.0.1:8080/p", manifestes));
    // The port is part of the origin, so 8081 is refused although the manifest comes from the same
    // host on 8080.
    EXPECT_FALSE(adresse_de_paquet_admise("http://127.0.0.1:8081/p", manifestes));
    EXPECT_FALSE(adresse_de_paquet_admise("http://cdn.velk.fr/p", {"https://velk.fr/maj.json"}));
    EXPECT_FALSE(adresse_de_paquet_admise("ftp://velk.fr/p", manifestes));
    EXPECT_FALSE(adresse_de_paquet_admise("https://", manifestes));
}

} // namespace
} // namespace velk::plateforme
