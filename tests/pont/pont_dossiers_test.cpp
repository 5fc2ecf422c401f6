/*
 * Exercises the bridge routes that turn a folder or a waiting drop into application state:
 * following, watching, importing and sending. A test plants the next dialog answer in the fake
 * shell, posts a request, then compares the JSON body and what the application recorded. Most
 * requests go through a blocking helper. The two tests about an open dialog hold it back instead,
 * so the answer must be planted after the request has started. Refusals are checked twice, by
 * their phrase and by the lists, events or dialogs they must leave untouched.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "activites/activite.hpp"
#include "envois/depots.hpp"
#include "envois/envois.hpp"
#include "outils_pont.hpp"
#include "pont/pont.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "veille/veille.hpp"

namespace velk::pont {
namespace {

namespace fs = std::filesystem;
using essais_pont::demande;
using essais_pont::Pont;
using nlohmann::json;
using plateforme::AdresseChoisie;
using soutien::DossierTemporaire;

constexpr const char* PROJET = "0b6f3c1e-2a4d-4e5f-9a7b-8c9d0e1f2a3b";
constexpr const char* ACTIVITE = "0f8b6c2e-3a41-4d5e-9b7c-1a2b3c4d5e6f";
const std::string CHOISIR = "velk-bureau://localhost/choisir-dossier";

// Leaves the key out when there is no title, so the default call tests an absent "titre" and not
// an empty one.
std::string veiller(std::string_view titre = {}) {
    json corps{{"pour", "veille"}, {"projet", PROJET}};
    if (!titre.empty()) {
        corps["titre"] = titre;
    }
    return corps.dump();
}
// Built with dump() because the tests compare whole bodies as text: quotes are escaped as in the
// bridge's JSON and accents stay as they are.
std::string erreur(std::string_view phrase) {
    return json{{"erreur", phrase}}.dump();
}
std::string suivre() {
    return json{{"pour", "activite"}, {"org", ACTIVITE}}.dump();
}

// GoogleTest builds a new fixture for each test, so the dialogs, events and lists counted below
// start from this test's own bridge.
struct ChoixDeDossier : ::testing::Test {
    Pont p;
    DossierTemporaire sons;

    plateforme::ReponseSchema choisir(std::string corps) {
        return p.envoyer(demande("POST", CHOISIR, essais_pont::SITE, std::move(corps)));
    }
    // The body of an accepted choice. The json type sorts its keys, so "annule" comes before
    // "chemin" and the text can be compared exactly.
    std::string choisi(const fs::path& dossier) {
        return json{{"annule", false}, {"chemin", dossier.string()}}.dump();
    }
};

// The cases move from unreadable text to a readable object with a wrong field. "Veille" with a
// capital is refused like a missing "pour", so the comparison is case-sensitive. A number as "org"
// gets the same phrase as no "org" at all.
TEST_F(ChoixDeDossier, UnCorpsIllisibleEstRefuseAvantToutDialogue) {
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"", "Corps illisible : un objet JSON est attendu."},
        {"[", "Corps illisible : un objet JSON est attendu."},
        {json{{"pour", "Veille"}, {"projet", PROJET}}.dump(), "pour : « activite » ou « veille »."},
        {"{}", "pour : « activite » ou « veille »."},
        {R"({"pour":"veille","projet":"x"})", "projet : l'identifiant du projet."},
        {R"({"pour":"activite"})", "org : l'identifiant de l'activité."},
        {R"({"pour":"activite","org":12})", "org : l'identifiant de l'activité."},
    };
    for (const auto& [corps, phrase] : cas) {
        SCOPED_TRACE(corps);
        const auto r = choisir(corps);
        EXPECT_EQ(r.statut, 400);
        EXPECT_EQ(r.corps, erreur(phrase));
    }
    // Checked once after the loop: a single dialog opened by one of the cases would show up here.
    EXPECT_TRUE(p.essai.coquille.dialogues().empty());
}

// Three different failures to get a local path end in the same cancelled body, so the page has one
// case to handle.
TEST_F(ChoixDeDossier, AnnulationsEtAdressesDuSelecteur) {
    const std::string ANNULE = R"({"annule":true})";
    p.essai.coquille.repondre_dossier(std::nullopt);
    EXPECT_EQ(choisir(suivre()).corps, ANNULE);
    // An address on another machine cannot be followed as a local folder: it counts as a
    // cancellation, not as an error.
    p.essai.coquille.repondre_dossier(AdresseChoisie{"sftp://serveur/Sons"});
    EXPECT_EQ(choisir(suivre()).corps, ANNULE);
    // A dialog that fails is a cancelled one.
    p.essai.coquille.echouer("choisir_dossier");
    EXPECT_EQ(choisir(suivre()).corps, ANNULE);
    // Looked at before the successful choice below, as that one does add an entry.
    EXPECT_TRUE(activite::lire_dossiers_suivis(p.essai.appli).empty());

    // A file address of this computer is a path.
    p.essai.coquille.repondre_dossier(AdresseChoisie{"file://" + sons.chemin().string()});
    const auto r = choisir(suivre());
    EXPECT_EQ(r.corps, choisi(sons.chemin()));
    EXPECT_EQ(activite::lire_dossiers_suivis(p.essai.appli).at(ACTIVITE), sons.chemin().string());
    const auto dialogues = p.essai.coquille.dialogues();
    // Calling back() on an empty vector is undefined, so the test must stop here if no dialog was
    // recorded.
    ASSERT_FALSE(dialogues.empty());
    EXPECT_EQ(dialogues.back().dossier.titre, "Quel dossier contient les sons de cette activité ?");
}

// Unlike a cancellation, a folder that was chosen but is not acceptable gives a 409. The root is
// tried for an activity and a missing folder for a watch, and each list must stay empty.
TEST_F(ChoixDeDossier, UnDossierRefuseNEnregistreRien) {
    p.essai.coquille.repondre_dossier(fs::path("/"));
    auto r = choisir(suivre());
    EXPECT_EQ(r.statut, 409);
    EXPECT_TRUE(activite::lire_dossiers_suivis(p.essai.appli).empty());

    p.essai.coquille.repondre_dossier(sons / "absent");
    r = choisir(veiller("EP Brume"));
    EXPECT_EQ(r.statut, 409);
    EXPECT_EQ(r.corps, R"({"erreur":"Ce n'est pas un dossier."})");
    EXPECT_TRUE(veille::liste(p.essai.appli).empty());
}

// The first watch is accepted without a title. It then serves as the existing watch that the two
// later choices collide with.
TEST_F(ChoixDeDossier, UneVeilleSansTitreEtSesDoublons) {
    p.essai.coquille.repondre_dossier(sons.chemin());
    auto r = choisir(veiller());
    ASSERT_EQ(r.corps, choisi(sons.chemin()));
    // Kept for the event check below: the event must carry this same list as JSON.
    const auto veilles = veille::liste(p.essai.appli);
    ASSERT_EQ(veilles.size(), 1U);
    EXPECT_EQ(veilles[0].projet, PROJET);
    EXPECT_EQ(veilles[0].projet_titre, "");
    EXPECT_FALSE(veilles[0].pour_import);
    EXPECT_EQ(p.essai.coquille.dialogues().back().dossier.titre,
              "Quel dossier veiller pour ce projet ?");
    const auto evenements = p.essai.coquille.evenements();
    ASSERT_EQ(evenements.size(), 1U);
    EXPECT_EQ(evenements[0].nom, "veilles-changees");
    EXPECT_EQ(evenements[0].charge, veille::json_veilles(veilles));

    // The subfolder has to exist, otherwise the choice could be refused as not being a folder and
    // the overlap would go untested.
    fs::create_directories(sons / "Batterie");
    const std::vector<std::pair<fs::path, std::string>> cas = {
        {sons.chemin(), "Ce dossier est déjà veillé pour «  »."},
        {sons / "Batterie", "Ce dossier en contient un déjà veillé, ou y est contenu («  »)."},
    };
    // The quoted name is that of the watch already in place, whose title is empty, and not "Autre"
    // from the new request. The same folder and a folder inside it get different phrases.
    for (const auto& [dossier, phrase] : cas) {
        p.essai.coquille.repondre_dossier(dossier);
        r = choisir(veiller("Autre"));
        EXPECT_EQ(r.statut, 409);
        EXPECT_EQ(r.corps, erreur(phrase));
    }
    // Still the one watch and the one event from the start: a refusal neither adds to the list nor
    // announces a change.
    EXPECT_EQ(veille::liste(p.essai.appli).size(), 1U);
    EXPECT_EQ(p.essai.coquille.evenements().size(), 1U);
}

// A folder dialog can stay open for as long as the user likes. The bridge must go on answering
// other requests in the meantime.
TEST(SelecteurDuPont, OuvertIlNeRetientPasLesAutresDemandes) {
    auto options = essais_pont::options_site();
    // With dialogs held, an answer is given by hand later on. The option has to be set before the
    // options are moved into the bridge.
    options.coquille.retenir_dialogues = true;
    Pont p(std::move(options));
    DossierTemporaire sons;
    // Starts the request without waiting for it: the blocking helper would wait for an answer that
    // is given further down in this same test.
    auto attente = p.lancer(demande("POST", CHOISIR, essais_pont::SITE, suivre()));
    ASSERT_TRUE(
        soutien::attendre_que([&] { return p.essai.coquille.dialogues_en_attente() == 1; }));
    const auto version = p.envoyer(demande("GET", "velk-bureau://localhost/version"));
    EXPECT_EQ(version.statut, 200);
    // A zero wait just looks at the future. A timeout proves that the first request was still open
    // when the version was answered.
    EXPECT_EQ(attente.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    p.essai.coquille.repondre_dossier(sons.chemin());
    EXPECT_EQ(p.attendre(std::move(attente)).corps,
              json({{"annule", false}, {"chemin", sons.chemin().string()}}).dump());
}

TEST(SelecteurDuPont, UnDialogueOuvertRevientDevantAuLieuDUnSecond) {
    auto options = essais_pont::options_site();
    options.coquille.retenir_dialogues = true;
    Pont p(std::move(options));
    DossierTemporaire sons;
    auto premier = p.lancer(demande("POST", CHOISIR, essais_pont::SITE, suivre()));
    ASSERT_TRUE(
        soutien::attendre_que([&] { return p.essai.coquille.dialogues_en_attente() == 1; }));

    // Another click on the same button, another folder route: no second dialog, the open one
    // comes forward.
    const std::string importer = std::string("velk-bureau://localhost/importer/") + PROJET;
    // The second and third requests differ from the first in purpose or route, which shows that
    // the open dialog is shared by all these routes and not tied to one body.
    for (const auto& [adresse, corps] : std::vector<std::pair<std::string, std::string>>{
             {CHOISIR, suivre()}, {CHOISIR, veiller()}, {importer, R"({"titre":"Album"})"}}) {
        SCOPED_TRACE(adresse);
        const auto r = p.envoyer(demande("POST", adresse, essais_pont::SITE, corps));
        EXPECT_EQ(r.statut, 409);
        EXPECT_EQ(r.corps, erreur(PHRASE_CHOIX_OUVERT));
    }
    // One dialog opened and three brought forward, one for each refused request.
    EXPECT_EQ(p.essai.coquille.dialogues().size(), 1U);
    EXPECT_EQ(p.essai.coquille.dialogues_ramenes(), 3U);

    // The open dialog's answer goes to the request that opened it; the next one opens anew.
    p.essai.coquille.repondre_dossier(sons.chemin());
    EXPECT_EQ(p.attendre(std::move(premier)).corps,
              json({{"annule", false}, {"chemin", sons.chemin().string()}}).dump());
    // Goes through only if the answer released the dialog slot. If it stayed taken, this request
    // would get the 409 above and the wait below would fail.
    auto suivant = p.lancer(demande("POST", CHOISIR, essais_pont::SITE, veiller()));
    ASSERT_TRUE(
        soutien::attendre_que([&] { return p.essai.coquille.dialogues_en_attente() == 1; }));
    p.essai.coquille.repondre_dossier(std::nullopt);
    EXPECT_EQ(p.attendre(std::move(suivant)).corps, R"({"annule":true})");
    EXPECT_EQ(p.essai.coquille.dialogues().size(), 2U);
}

// Follows one folder through refusal, cancellation, a first import and a repeated one.
TEST(ImportDuPont, LeDossierChoisiPartDansLaFile) {
    Pont p;
    DossierTemporaire sons;
    // Two sounds, one of them in a subfolder, and a text file: the import must go down into
    // folders and leave the text out, which makes the 2 expected below.
    sons.ecrire("a.wav", "son");
    sons.ecrire("sous/b.flac", "son");
    sons.ecrire("note.txt", "texte");
    const std::string adresse = std::string("velk-bureau://localhost/importer/") + PROJET;

    auto r = p.envoyer(demande("POST", adresse, essais_pont::SITE, "x"));
    EXPECT_EQ(r.statut, 400);
    EXPECT_EQ(r.corps, R"({"erreur":"Corps illisible."})");
    EXPECT_TRUE(p.essai.coquille.dialogues().empty());

    // An empty body is accepted where "x" was not: the request reaches the dialog, which is then
    // cancelled.
    p.essai.coquille.repondre_dossier(std::nullopt);
    EXPECT_EQ(p.envoyer(demande("POST", adresse, essais_pont::SITE, "")).corps,
              R"({"annule":true})");

    // The "{}" is left for the count and filled in at each turn. As the format is built at run
    // time, fmt needs runtime() to accept it.
    const auto ligne = "import (pont) : {} piste(s) de « " + sons.chemin().string() +
                       " » vers le projet " + PROJET;
    // The same folder is imported twice. The first turn adds 2 files, the second adds 0 because
    // they are already queued, and both are still successes with their own log line.
    for (const int ajoutes : {2, 0}) {
        p.essai.coquille.repondre_dossier(sons.chemin());
        r = p.envoyer(demande("POST", adresse, essais_pont::SITE, R"({"titre":"EP Brume"})"));
        EXPECT_EQ(
            r.corps,
            json({{"ajoutes", ajoutes}, {"annule", false}, {"chemin", sons.chemin().string()}})
                .dump());
        EXPECT_EQ(p.lignes(fmt::format(fmt::runtime(ligne), ajoutes)), 1U);
    }
    EXPECT_EQ(p.essai.coquille.dialogues().back().dossier.titre,
              "Quel dossier importer dans ce projet ?");
    const auto taches = envois::toutes_les_taches(p.essai.appli);
    // Two tasks after three accepted bodies: neither the cancelled dialog nor the repeated import
    // added one.
    ASSERT_EQ(taches.size(), 2U);
    EXPECT_EQ(taches[0].projet_titre, "EP Brume");
}

// A drop is used up by a successful send, but a refused body must leave it available.
TEST(DepotDuPont, EnvoyeUneFoisSeulement) {
    Pont p;
    DossierTemporaire sons;
    const auto fichier = sons.ecrire("a.wav", "son");
    const std::string depot = "7d5e2f10-1c2b-4a3d-8e9f-0a1b2c3d4e5f";
    {
        // The drop is put straight into the shared waiting list under its lock. The block ends
        // before any request is sent, so the lock is not held while the bridge works.
        auto& attente = depots::EN_ATTENTE();
        std::lock_guard verrou(attente.verrou);
        attente.depots.push_back({depot, 0, {fichier}});
    }
    const std::string adresse = "velk-bureau://localhost/depots/" + depot + "/envoyer";
    // The title alone is not enough. The next request succeeds with the same drop, which proves
    // that this refusal did not consume it.
    auto r = p.envoyer(demande("POST", adresse, essais_pont::SITE, R"({"titre":"t"})"));
    EXPECT_EQ(r.statut, 400);
    EXPECT_EQ(r.corps, R"({"erreur":"projet : l'identifiant du projet."})");

    const auto corps = json{{"projet", PROJET}, {"titre", "EP Brume"}}.dump();
    r = p.envoyer(demande("POST", adresse, essais_pont::SITE, corps));
    EXPECT_EQ(r.corps, R"({"ajoutes":1})");
    // Exactly the same request again: the drop is gone, so a double click cannot queue the file
    // twice.
    r = p.envoyer(demande("POST", adresse, essais_pont::SITE, corps));
    EXPECT_EQ(r.statut, 404);
    EXPECT_EQ(r.corps, erreur(depots::DEPOT_INCONNU));
}

} // namespace
} // namespace velk::pont
