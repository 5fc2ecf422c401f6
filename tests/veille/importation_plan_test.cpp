// The import plan: a folder read into lots, the edit of one lot, and the plan's JSON form.

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "etat/empreinte.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/empreinte_essai.hpp"
#include "veille/importation.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using importation::FichierPlan;
using importation::LotImport;
using importation::PlanImport;
using importation::SortFichier;
using soutien::AppliEssai;
using soutien::DossierTemporaire;

// A fixed modification time, so that an expected entry can be compared whole, its time included.
constexpr std::int64_t AUTREFOIS = 1'700'000'000;

// A file of `dossier` with that content and modification time.
fs::path poser(const DossierTemporaire& dossier, const fs::path& relatif,
               const std::string& contenu, std::int64_t quand = AUTREFOIS) {
    // The content goes first: writing the file afterwards would replace the chosen time with the
    // current one.
    const auto chemin = dossier.ecrire(relatif, contenu);
    const auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(quand));
    // std::filesystem keeps times on its own clock, so the Unix seconds are converted from the
    // system clock before they are set.
    fs::last_write_time(chemin, std::chrono::file_clock::from_sys(instant));
    return chemin;
}

// Builds the entry a reading should give for a file made by poser. The defaults match what poser
// does, so a test names just the sub-folder, the size and, when it isn't new, the sort.
FichierPlan entree(const fs::path& chemin, std::optional<std::string> sous_dossier,
                   std::uint64_t taille, SortFichier sort = SortFichier::neuf,
                   std::uint64_t modifie = AUTREFOIS) {
    // Filled by position: two of these fields are strings and two are integers, so a swap with a
    // neighbour of the same type would compile.
    return {chemin.string(),
            chemin.filename().string(),
            std::move(sous_dossier),
            taille,
            modifie,
            sort};
}

// Reads without any site project unless a test gives some, which leaves each lot without a match.
PlanImport lire(AppliEssai& essai, const fs::path& racine,
                std::vector<service::ProjetDuSite> projets = {}) {
    return importation::lire_dossier(essai.appli, racine, projets);
}

// Sounds lie directly in the folder that is read, so that folder becomes the lot itself, and its
// sub-folders become labels of the entries instead of lots of their own.
TEST(LireDossier, UnDossierQuiTientDesSonsEstUnSeulLotSansArtiste) {
    AppliEssai essai;
    DossierTemporaire d;
    const auto a = poser(d, "Maquette/a.wav", "aaaa");
    const auto b = poser(d, "Maquette/Prises/Jour 1/b.flac", "bbbbbb");
    const auto c = poser(d, "Maquette/Prises/c.mp3", "cc");
    poser(d, "Maquette/Chanson.als", "set");
    poser(d, "Maquette/Samples/kick.wav", "kick!");
    poser(d, "Maquette/notes.txt", "pas un son");

    const auto plan = lire(essai, d / "Maquette");
    EXPECT_EQ(plan.racine, (d / "Maquette").string());
    ASSERT_EQ(plan.lots.size(), 1U);
    const auto& lot = plan.lots[0];
    // The id is fresh for each lot, so its length is checked and not its text.
    EXPECT_EQ(lot.id.size(), 36U);
    EXPECT_EQ(lot.dossier, (d / "Maquette").string());
    EXPECT_EQ(lot.artiste, std::nullopt);
    EXPECT_EQ(lot.titre, "Maquette");
    EXPECT_EQ(lot.projet, std::nullopt);
    EXPECT_TRUE(lot.a_creer);
    // No project matched, so the lot is proposed for creation but not selected.
    EXPECT_FALSE(lot.retenu);
    // The session folder beside its set is listed, not entered; entries without a sub-folder
    // come first, upper case before lower case.
    const FichierPlan samples{
        (d / "Maquette/Samples").string(), "Samples", std::nullopt, 5, 0, SortFichier::session};
    // The session entry carries the size of what it holds, 5 bytes for "kick!", and a time of
    // zero. Then a.wav has no sub-folder, and "Prises" sorts before "Prises/Jour 1".
    EXPECT_EQ(lot.fichiers,
              (std::vector<FichierPlan>{samples, entree(a, std::nullopt, 4), entree(c, "Prises", 2),
                                        entree(b, "Prises/Jour 1", 6)}));
    EXPECT_EQ(plan.total_fichiers, 3U);
    // 4 + 2 + 6 bytes for the three sounds; the 5 bytes of Samples are left out of the total, just
    // as the folder is left out of the file count.
    EXPECT_EQ(plan.total_octets, 12U);
    EXPECT_EQ(plan.sessions, 1U);
    EXPECT_EQ(plan.sans_projet, 1U);
    // The set and the text file are passed over without a word: an exclusion line is for a sound
    // that was left out, not for other kinds of file.
    EXPECT_TRUE(plan.exclusions.empty());
}

// Checks which folder gives the artist, which gives the title, how a title finds its site project,
// and the order of the lots.
TEST(LireDossier, ArtistesProjetsTrouvesEtLotsDansLOrdreDesOctets) {
    AppliEssai essai;
    DossierTemporaire d;
    // The trailing "Project" of the folder name does not prevent the match with the site's "Nuit",
    // and the lot keeps the folder's full name as its title.
    poser(d, "Sons/Ana/Nuit Project/n.wav", "n");
    // An "Artistes" folder passes on the artist it received: none from the root.
    poser(d, "Sons/Artistes/Bo/Zoo/z.wav", "z");
    poser(d, "Sons/Artistes/Bo/Zèbre/e.wav", "e");
    // The sound lies one level below the album, so Album is the lot and Mix is the sub-folder of
    // the entry.
    poser(d, "Sons/Artistes/Cy/Album/Mix/m.wav", "m");
    // The second title is in lower case while the folder is "Zoo": the match ignores case.
    const std::vector<service::ProjetDuSite> projets = {{"p-nuit", "Nuit"}, {"p-zoo", "zoo"}};

    const auto plan = lire(essai, d / "Sons", projets);
    std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>>
        lots;
    for (const auto& lot : plan.lots) {
        lots.emplace_back(lot.titre, lot.artiste, lot.projet);
        // On a first reading a lot is selected exactly when a project was found for it, and
        // offered for creation when none was.
        EXPECT_EQ(lot.retenu, lot.projet.has_value()) << lot.titre;
        EXPECT_EQ(lot.a_creer, !lot.projet.has_value()) << lot.titre;
    }
    using L = decltype(lots)::value_type;
    // Lots go by title, not by path: Album comes first although its artist Cy is read last. The
    // comparison is on bytes, so "Zèbre" follows "Zoo", the first byte of "è" in UTF-8 being
    // greater than "o".
    EXPECT_EQ(lots,
              (decltype(lots){L{"Album", "Cy", std::nullopt}, L{"Nuit Project", "Ana", "p-nuit"},
                              L{"Zoo", "Bo", "p-zoo"}, L{"Zèbre", "Bo", std::nullopt}}));
    EXPECT_EQ(plan.lots[1].projet_titre, "Nuit");
    EXPECT_EQ(plan.lots[0].fichiers.at(0).sous_dossier, "Mix");
    // Album and Zèbre are the two without a project.
    EXPECT_EQ(plan.sans_projet, 2U);
    EXPECT_EQ(plan.total_fichiers, 4U);
}

// Brings together the reasons a sound is not counted as new. "A Prises" is read before "B Copies",
// so when two files share a content the one in A stays new and the one in B is the duplicate.
TEST(LireDossier, DoublonsDejaEnvoyesVidesEtNomsIllisibles) {
    AppliEssai essai;
    DossierTemporaire d;
    // Two takes of one length that share their first and last 256 KiB: one quick fingerprint,
    // two contents.
    const std::string tete(262'144, 't');
    const std::string queue(262'144, 'q');
    // 262,144 + 80,000 + 262,144 = 604,288 bytes for both takes, which differ in the middle part
    // alone.
    const std::string prise1 = tete + std::string(80'000, '1') + queue;
    const std::string prise2 = tete + std::string(80'000, '2') + queue;
    const auto p1 = poser(d, "Sons/A Prises/prise 1.wav", prise1);
    const auto p2 = poser(d, "Sons/A Prises/prise 2.wav", prise2);
    const auto copie2 = poser(d, "Sons/B Copies/copie de 2.wav", prise2);
    const auto refrain = poser(d, "Sons/A Prises/refrain.wav", "refrain");
    const auto refrain_bis = poser(d, "Sons/B Copies/refrain bis.wav", "refrain");
    // The premise of the test: if the quick fingerprints differed, the rest would pass without
    // showing that the whole content is compared.
    ASSERT_EQ(empreinte::calculer(p1, prise1.size()), empreinte::calculer(p2, prise2.size()));
    // Sent from here before: both copies say so, neither is a duplicate.
    const std::string deja = "déjà là";
    const auto envoye = poser(d, "Sons/A Prises/envoyé.wav", deja);
    const auto envoye_bis = poser(d, "Sons/B Copies/envoyé bis.wav", deja);
    // Recorded with the quick fingerprint and the SHA-256 of the content; the second is what lets
    // a reading say "already sent" with certainty.
    importation::noter_import(essai.appli, *empreinte::calculer(envoye, deja.size()), "f1",
                              soutien::sha256(deja));
    // A folder whose only sound is empty gives no lot and no count.
    poser(d, "Sons/C Vide/silence.wav", "");
    // These two bytes are not valid UTF-8, so the name cannot be carried as text.
    poser(d, "Sons/B Copies/\xff\xfe.wav", "illisible");

    const auto plan = lire(essai, d / "Sons");
    ASSERT_EQ(plan.lots.size(), 2U);
    // prise 2 stays new despite sharing its fingerprint with prise 1, since their full contents
    // differ.
    EXPECT_EQ(plan.lots[0].fichiers,
              (std::vector<FichierPlan>{
                  entree(envoye, std::nullopt, deja.size(), SortFichier::dejaenvoye),
                  entree(p1, std::nullopt, prise1.size()), entree(p2, std::nullopt, prise2.size()),
                  entree(refrain, std::nullopt, 7)}));
    // The unreadable name gives no entry here, whereas a duplicate and a file already sent stay
    // listed with their sort.
    EXPECT_EQ(plan.lots[1].fichiers,
              (std::vector<FichierPlan>{
                  entree(copie2, std::nullopt, prise2.size(), SortFichier::doublon),
                  entree(envoye_bis, std::nullopt, deja.size(), SortFichier::dejaenvoye),
                  entree(refrain_bis, std::nullopt, 7, SortFichier::doublon)}));
    // One line per sound left out, in the order of the folders and of the names inside them. Each
    // invalid byte is shown as U+FFFD, the three bytes EF BF BD, so two bad bytes give two marks.
    // Files already sent get no line.
    EXPECT_EQ(plan.exclusions,
              (std::vector<std::string>{"copie de 2.wav : même contenu que prise 2.wav",
                                        "refrain bis.wav : même contenu que refrain.wav",
                                        "\xEF\xBF\xBD\xEF\xBF\xBD.wav : nom de fichier illisible",
                                        "silence.wav : fichier vide"}));
    EXPECT_EQ(plan.total_fichiers, 3U);
    // The totals cover the three new files only: the two takes and the 7 bytes of "refrain".
    EXPECT_EQ(plan.total_octets, prise1.size() + prise2.size() + 7);
    EXPECT_EQ(plan.deja_envoyes, 2U);
    EXPECT_EQ(plan.doublons, 2U);
    EXPECT_EQ(plan.sessions, 0U);
    EXPECT_EQ(plan.sans_projet, 2U);
}

TEST(LireDossier, UnDossierIllisibleOuAbsentDonneUnPlanVide) {
    AppliEssai essai;
    DossierTemporaire d;
    const auto plan = lire(essai, d / "absent");
    // The folder asked for is kept in an otherwise default plan, so the caller gets a plan and not
    // an error, and nothing in its exclusions mentions the failure.
    PlanImport vide;
    vide.racine = (d / "absent").string();
    EXPECT_EQ(plan, vide);
}

// A lowered bound of the reading, put back at the end of the test.
struct BorneBasse {
    // Member initialisers run before the constructor's body, so this holds the earlier bound
    // before it is overwritten.
    importation::BorneLecture avant = importation::borne_lecture();
    BorneBasse(std::uint64_t entrees, std::chrono::steady_clock::duration duree) {
        // borne_lecture returns a reference to shared state: every reading in the process sees the
        // lowered bound until it is put back, so such tests can't share a process in parallel.
        importation::borne_lecture() = {entrees, duree};
    }
    // In a destructor, so the bound comes back even when an ASSERT leaves the test early.
    ~BorneBasse() { importation::borne_lecture() = avant; }
};

TEST(LireDossier, UneLectureTropLongueSArreteEtLeDit) {
    AppliEssai essai;
    DossierTemporaire d;
    for (int i = 0; i < 12; ++i) {
        // Each file has its own text; identical ones would be reported as duplicates and fill the
        // exclusions that must be empty here.
        poser(d, fmt::format("Sons/Artiste/P{:02}/a{}.wav", i, i), fmt::format("son {}", i));
    }
    // The stop message is expected first in the list. The empty string stands for an empty list,
    // on which front() would be undefined.
    const auto premiere = [](const PlanImport& plan) {
        return plan.exclusions.empty() ? std::string() : plan.exclusions.front();
    };
    {
        const auto entier = lire(essai, d / "Sons");
        EXPECT_EQ(entier.lots.size(), 12U);
        EXPECT_TRUE(entier.exclusions.empty());
    }
    {
        // Ten entries but a whole hour, so the count is the limit that is reached.
        BorneBasse borne(10, std::chrono::hours(1));
        const auto plan = lire(essai, d / "Sons");
        // What was read before the stop is kept, and how many lots that makes is not fixed: the
        // test asks only for fewer than twelve.
        EXPECT_LT(plan.lots.size(), 12U);
        EXPECT_EQ(premiere(plan), "lecture arrêtée (plus de 10 éléments parcourus) : ce dossier "
                                  "est trop grand pour un seul import, choisissez un dossier "
                                  "plus petit");
        // A later reading, unbounded, is whole again.
    }
    EXPECT_EQ(lire(essai, d / "Sons").lots.size(), 12U);
    {
        // The opposite case: far more entries allowed than there are, and no time at all, so the
        // reading stops before the first lot is made.
        BorneBasse borne(1'000'000, std::chrono::seconds(0));
        const auto plan = lire(essai, d / "Sons");
        EXPECT_TRUE(plan.lots.empty());
        EXPECT_EQ(premiere(plan), "lecture arrêtée (temps de lecture dépassé) : ce dossier est "
                                  "trop grand pour un seul import, choisissez un dossier plus "
                                  "petit");
    }
}

// --- Adjusting a lot ---

PlanImport plan_a_ajuster() {
    // Two lots in opposite states: l1 has a project and is selected, l2 has none and is to be
    // created. An edit of one can then be seen not to touch the other.
    PlanImport plan;
    plan.racine = "/sons";
    LotImport garde;
    garde.id = "l1";
    garde.titre = "Nuit";
    garde.projet = "p0";
    garde.projet_titre = "Ancien";
    garde.retenu = true;
    LotImport nouveau;
    nouveau.id = "l2";
    nouveau.titre = "Jour";
    nouveau.a_creer = true;
    plan.lots = {garde, nouveau};
    return plan;
}

// Each row edits one lot of a fresh plan, then checks the lot, its neighbour and the event sent.
TEST(AjusterLot, ChaqueRetoucheEtSonAnnonce) {
    struct Cas {
        std::string nom;
        std::string lot;
        // Empty means the selection isn't asked to change. It can still change as a result of the
        // project edit, as in the row "vide sans création".
        std::optional<bool> retenu;
        // Three meanings: absent leaves the project alone, an empty text removes it, and an id
        // sets it.
        std::optional<std::string> projet;
        std::optional<std::string> titre;
        bool creer;
        // The lot afterwards: projet, projet_titre, a_creer, retenu.
        std::optional<std::string> projet_apres;
        std::optional<std::string> titre_apres;
        bool a_creer_apres;
        bool retenu_apres;
    };
    // An absent project makes the title and creation arguments count for nothing. With an id,
    // creation is off even when asked for: p1 with creer true ends with a_creer false. With an
    // empty id, creer decides: true keeps l1 selected under the title Jour, false leaves it with
    // no destination and so unselected.
    const std::vector<Cas> cas = {
        {"écarté seul", "l1", false, {}, {}, false, "p0", "Ancien", false, false},
        {"sans projet, titre et création ignorés", "l2", {}, {}, "X", false, {}, {}, true, false},
        {"p1 avec Album, retenu inchangé",
         "l2",
         {},
         "p1",
         "Album",
         true,
         "p1",
         "Album",
         false,
         false},
        {"vide avec création", "l1", {}, "", "Jour", true, {}, "Jour", true, true},
        {"vide sans création", "l1", {}, "", {}, false, {}, {}, false, false},
        {"sans titre, le titre part", "l1", {}, "p2", {}, false, "p2", {}, false, true},
        {"retenu et projet ensemble", "l2", true, "p3", "Trois", false, "p3", "Trois", false, true},
    };
    for (const auto& c : cas) {
        // A new application for each row, so that exactly one event is expected and no edit
        // carries over to the next row.
        AppliEssai essai;
        essai.appli.etat<importation::Importation>().plan = plan_a_ajuster();
        importation::ajuster_lot(essai.appli, c.lot, c.retenu, c.projet, c.titre, c.creer);
        const auto plan = importation::plan_courant(essai.appli);
        // An ASSERT because the plan is dereferenced just below.
        ASSERT_TRUE(plan) << c.nom;
        const auto& lot = plan->lots[c.lot == "l1" ? 0 : 1];
        EXPECT_EQ(lot.projet, c.projet_apres) << c.nom;
        EXPECT_EQ(lot.projet_titre, c.titre_apres) << c.nom;
        EXPECT_EQ(lot.a_creer, c.a_creer_apres) << c.nom;
        EXPECT_EQ(lot.retenu, c.retenu_apres) << c.nom;
        // The other lot is untouched.
        EXPECT_EQ(plan->lots[c.lot == "l1" ? 1 : 0], plan_a_ajuster().lots[c.lot == "l1" ? 1 : 0])
            << c.nom;
        const auto emis = essai.coquille.evenements();
        ASSERT_EQ(emis.size(), 1U) << c.nom;
        EXPECT_EQ(emis[0].nom, "plan-import");
        // The event carries the whole plan after the edit, not the edited lot alone.
        EXPECT_EQ(emis[0].charge, importation::json_plan(*plan));
    }
}

TEST(AjusterLot, UnLotInconnuAnnonceLePlanInchangeEtSansPlanRien) {
    AppliEssai essai;
    // Without a plan there is nothing to edit and nothing to announce: no plan is created and no
    // event is sent.
    importation::ajuster_lot(essai.appli, "l1", false, std::nullopt, std::nullopt, false);
    EXPECT_FALSE(importation::plan_courant(essai.appli));
    EXPECT_TRUE(essai.coquille.evenements().empty());

    essai.appli.etat<importation::Importation>().plan = plan_a_ajuster();
    // The project and the creation asked for are dropped along with the unknown id; no lot is
    // added for it.
    importation::ajuster_lot(essai.appli, "l3", false, "p9", "Neuf", true);
    EXPECT_EQ(importation::plan_courant(essai.appli), plan_a_ajuster());
    const auto emis = essai.coquille.evenements();
    // One event still goes out, with the plan as it was.
    ASSERT_EQ(emis.size(), 1U);
    EXPECT_EQ(emis[0].charge, importation::json_plan(plan_a_ajuster()));
}

// --- JSON form ---

TEST(JsonPlan, ClesDansLOrdreNulsEtLesQuatreSorts) {
    PlanImport plan;
    plan.racine = "/sons/é";
    LotImport lot;
    lot.id = "l1";
    lot.dossier = "/sons/é/Nuit";
    lot.artiste = "Ana";
    lot.titre = "Nuit";
    lot.a_creer = true;
    // One entry per sort, with and without a sub-folder, so that each name of the sort and the
    // null are written at least once.
    lot.fichiers = {{"/sons/é/Nuit/a.wav", "a.wav", std::nullopt, 4, 1700000000, SortFichier::neuf},
                    {"/sons/é/Nuit/V/b.wav", "b.wav", "V", 5, 0, SortFichier::dejaenvoye},
                    {"/sons/é/Nuit/V/c.wav", "c.wav", "V", 5, 1, SortFichier::doublon},
                    {"/sons/é/Nuit/Samples", "Samples", std::nullopt, 9, 0, SortFichier::session}};
    // Keeps its default fields, which shows that an unset text is written as "" and an empty list
    // as [], while an unset optional is written as null.
    LotImport vide;
    vide.id = "l2";
    vide.projet = "p1";
    vide.projet_titre = "Jour";
    vide.retenu = true;
    plan.lots = {lot, vide};
    plan.exclusions = {"c.wav : même contenu que b.wav"};
    // These counts deliberately don't agree with the lots above: the JSON copies the fields and
    // doesn't recount the files.
    plan.total_fichiers = 1;
    // The largest 64-bit unsigned value: a passage through a signed integer or a double would
    // change its digits.
    plan.total_octets = 18'446'744'073'709'551'615ULL;
    plan.deja_envoyes = 2;
    plan.doublons = 3;
    plan.sessions = 4;
    plan.sans_projet = 5;
    // Compared as text and not as parsed JSON, because the order of the keys is part of what is
    // checked.
    EXPECT_EQ(importation::json_plan(plan),
              R"({"racine":"/sons/é","lots":[{"id":"l1","dossier":"/sons/é/Nuit","artiste":"Ana",)"
              R"("titre":"Nuit","projet":null,"projet_titre":null,"a_creer":true,"retenu":false,)"
              R"("fichiers":[{"chemin":"/sons/é/Nuit/a.wav","nom":"a.wav","sous_dossier":null,)"
              R"("taille":4,"modifie":1700000000,"sort":"neuf"},{"chemin":"/sons/é/Nuit/V/b.wav",)"
              R"("nom":"b.wav","sous_dossier":"V","taille":5,"modifie":0,"sort":"dejaenvoye"},)"
              R"({"chemin":"/sons/é/Nuit/V/c.wav","nom":"c.wav","sous_dossier":"V","taille":5,)"
              R"("modifie":1,"sort":"doublon"},{"chemin":"/sons/é/Nuit/Samples","nom":"Samples",)"
              R"("sous_dossier":null,"taille":9,"modifie":0,"sort":"session"}]},{"id":"l2",)"
              R"("dossier":"","artiste":null,"titre":"","projet":"p1","projet_titre":"Jour",)"
              R"("a_creer":false,"retenu":true,"fichiers":[]}],)"
              R"("exclusions":["c.wav : même contenu que b.wav"],"total_fichiers":1,)"
              R"("total_octets":18446744073709551615,"deja_envoyes":2,"doublons":3,"sessions":4,)"
              R"("sans_projet":5})");
    EXPECT_EQ(importation::json_plan(PlanImport{}),
              R"({"racine":"","lots":[],"exclusions":[],"total_fichiers":0,"total_octets":0,)"
              R"("deja_envoyes":0,"doublons":0,"sessions":0,"sans_projet":0})");
}

// "Already sent" needs the whole content: a take that shares its size and both ends with one sent
// from here is new, and so is a file under a fingerprint recorded without its full one.
TEST(LireDossier, DejaEnvoyeSeulementPourLeContenuEntier) {
    AppliEssai essai;
    DossierTemporaire d;
    const std::string tete(262'144, 't');
    const std::string queue(262'144, 'q');
    // The two takes have the same 525,288 bytes except for the 1,000 in the middle, so their quick
    // fingerprints agree and their SHA-256 do not.
    const std::string envoyee = tete + std::string(1'000, '1') + queue;
    const std::string refaite = tete + std::string(1'000, '2') + queue;
    const auto p1 = poser(d, "Mix/mix.wav", envoyee);
    const auto ancien = poser(d, "Mix/ancien.wav", "enregistré sans empreinte entière");
    importation::noter_import(essai.appli, *empreinte::calculer(p1, envoyee.size()), "f1",
                              soutien::sha256(envoyee));
    importation::noter_import(essai.appli, *empreinte::calculer(ancien, 33), "f2");
    // Entries go by name, "ancien.wav" then "mix.wav", so index 1 is the take whose full content
    // was recorded.
    EXPECT_EQ(lire(essai, d / "Mix").lots.at(0).fichiers.at(1).sort, SortFichier::dejaenvoye);

    // Re-rendered in place: one length, the same intro and tail.
    poser(d, "Mix/mix.wav", refaite);
    // The quick fingerprint is still recognised after the new render, which shows that est_importe
    // alone cannot decide that a file was sent.
    EXPECT_TRUE(importation::est_importe(essai.appli, *empreinte::calculer(p1, refaite.size())));
    const auto plan = lire(essai, d / "Mix");
    ASSERT_EQ(plan.lots.size(), 1U);
    for (const auto& f : plan.lots[0].fichiers) {
        EXPECT_EQ(f.sort, SortFichier::neuf) << f.nom;
    }
    // The reading compares the full content as well, so the new render is not counted as sent.
    EXPECT_EQ(plan.deja_envoyes, 0U);
}

} // namespace
} // namespace velk
