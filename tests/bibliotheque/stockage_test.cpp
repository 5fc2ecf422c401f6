// The storage saver's settings, its choice of projects, the inventory of the linked library
// projects, folder sizes and the state the panel shows, in a temporary home and data folder.

#include "bibliotheque/stockage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

#include "bibliotheque/racine.hpp"
#include "etat/temps.hpp"
#include "miroir/garde.hpp"
#include "miroir/journal_live.hpp"
#include "plateforme/parcours.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/environnement.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk::stockage {
namespace {

namespace fs = std::filesystem;

// The free space the system reports, whatever the volume.
plateforme::Remplacements libres(std::uint64_t octets) {
    plateforme::Remplacements r;
    // The number is captured by value because the function object outlives this call.
    r.espace_libre = [octets](const std::filesystem::path&) { return octets; };
    return r;
}
using nlohmann::json;
using soutien::DossierTemporaire;

// --- Settings ---

TEST(Reglages, LeFichierLuStrictementEtRamene) {
    const Reglages defauts{};
    // The expected values follow the order actif, delai_jours, limite_go, derniers. Out-of-range
    // numbers are brought back to the bounds: a delay of 0 becomes 1 and 400 becomes 365, a limit
    // of 250000 becomes 100000, and 80 recent projects become 50. The array form fills the fields
    // by position and leaves the missing ones at their defaults, so [false, 10] keeps 0 and 5.
    struct Cas {
        const char* contenu;
        Reglages attendu;
    } cas[] = {
        {R"({"actif": false})", {false, 30, 0, 5}},
        {R"({"delai_jours": 0})", {true, 1, 0, 5}},
        {R"({"delai_jours": 400, "limite_go": 250000, "derniers": 80})", {true, 365, 100000, 50}},
        {R"({"autre": [1, {"x": 2}], "delai_jours": 12, "derniers": 0})", {true, 12, 0, 0}},
        {" \t\r\n{\"actif\": false, \"limite_go\": 7} \n\t ", {false, 30, 7, 5}},
        {R"([false, 10])", {false, 10, 0, 5}},
        {R"([])", defauts},
        {R"([true, 2, 3, 4])", {true, 2, 3, 4}},
        // Any fault gives the four defaults, the false "actif" beside it included.
        {R"({"actif": false, "delai_jours": -1})", defauts},
        {R"({"actif": false, "delai_jours": 12.5})", defauts},
        {R"({"actif": false, "delai_jours": "30"})", defauts},
        {R"({"actif": false, "delai_jours": 1e2})", defauts},
        {R"({"actif": false, "delai_jours": 4294967296})", defauts},
        {R"({"actif": false, "delai_jours": null})", defauts},
        {R"({"actif": "false"})", defauts},
        {R"({"actif": false, "derniers": 3, "derniers": 4})", defauts},
        {R"([false, 10, 0, 5, 1])", defauts},
        {R"({"actif": false} x)", defauts},
        {R"({"actif": false}{})", defauts},
        {"\xEF\xBB\xBF{\"actif\": false}", defauts},
        {"{\"actif\": false, \"x\": \"\xC3\"}", defauts},
        {"false", defauts},
        {"", defauts},
    };
    // The raw text is printed on failure, since the cases have no name.
    for (const auto& c : cas) {
        EXPECT_EQ(lire_reglages(std::string_view(c.contenu)), c.attendu) << c.contenu;
    }
    // The explicit length keeps the zero byte inside the view: 16 bytes of valid object, then the
    // zero, a space and "x". A reader that stopped at the zero would accept the object and return
    // actif false.
    EXPECT_EQ(lire_reglages(std::string_view("{\"actif\": false}\0 x", 19)), defauts);
    EXPECT_EQ(texte_reglages(defauts),
              "Reglages { actif: true, delai_jours: 30, limite_go: 0, derniers: 5 }");
    EXPECT_EQ(texte_reglages({false, 1, 100000, 0}),
              "Reglages { actif: false, delai_jours: 1, limite_go: 100000, derniers: 0 }");
}

// Reading has no error to report: a missing file, a refused one, a damaged one or an absent data
// folder all give the defaults. Writing without a data folder does return an error.
TEST(Reglages, LeFichierDuDossierDesDonneesEtSesAbsences) {
    soutien::AppliEssai essai;
    const auto fichier = essai.donnees() / FICHIER_REGLAGES;
    EXPECT_EQ(lire_reglages(essai.appli), Reglages{});
    essai.dossier.ecrire(FICHIER_REGLAGES, R"({"actif": false})");
    EXPECT_EQ(lire_reglages(essai.appli), (Reglages{false, 30, 0, 5}));
    {
        // The refusal lasts for this block. The file on disk still says actif false, so getting
        // the defaults shows that its content was not reached.
        const soutien::LectureRefusee refus({fichier});
        EXPECT_EQ(lire_reglages(essai.appli), Reglages{});
    }
    // A damaged file reads as the defaults and stays as it was.
    essai.dossier.ecrire(FICHIER_REGLAGES, R"({"actif": false,)");
    EXPECT_EQ(lire_reglages(essai.appli), Reglages{});
    EXPECT_EQ(DossierTemporaire::lire(fichier), R"({"actif": false,)");
    // Setting a damaged file aside belongs to writing, so a mere read must not create this copy.
    EXPECT_FALSE(fs::exists(essai.donnees() / "stockage.json.illisible"));

    app::Appli sans_donnees(std::nullopt);
    EXPECT_EQ(lire_reglages(sans_donnees), Reglages{});
    EXPECT_EQ(ecrire_reglages(sans_donnees, {}),
              Resultat<void>(Echec("Dossier des données introuvable.")));
}

// The file is written with all four fields, in their declared order rather than the alphabetical
// one, indented by two spaces and without a final line break.
TEST(Reglages, EcritsEntiersDansLOrdreDesChamps) {
    soutien::AppliEssai essai;
    ASSERT_TRUE(ecrire_reglages(essai.appli, {false, 10, 0, 5}));
    const std::string attendu = "{\n  \"actif\": false,\n  \"delai_jours\": 10,\n"
                                "  \"limite_go\": 0,\n  \"derniers\": 5\n}";
    EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / FICHIER_REGLAGES), attendu);
    EXPECT_EQ(lire_reglages(essai.appli), (Reglages{false, 10, 0, 5}));
    // Neither the temporary file of the write nor a set-aside copy may remain after an ordinary
    // save.
    EXPECT_FALSE(fs::exists(essai.donnees() / "stockage.json.ecriture"));
    EXPECT_FALSE(fs::exists(essai.donnees() / "stockage.json.illisible"));

    // A damaged file is kept aside before it is replaced; a sound one is not.
    essai.dossier.ecrire(FICHIER_REGLAGES, R"({"actif": false,)");
    // The defaults replace the damaged text, whose exact bytes must be found again in the
    // set-aside file.
    ASSERT_TRUE(ecrire_reglages(essai.appli, {}));
    EXPECT_EQ(DossierTemporaire::lire(essai.donnees() / "stockage.json.illisible"),
              R"({"actif": false,)");
    EXPECT_EQ(lire_reglages(essai.appli), Reglages{});
}

// --- Choice ---

constexpr std::uint64_t MAINTENANT = 2'000'000'000;

// The second argument is the time since the last use, in seconds, not a date. It must not exceed
// MAINTENANT, because the subtraction is unsigned and would wrap; the case with a use still to
// come therefore builds its project by hand.
ProjetLocal projet(std::string id, std::uint64_t repos, std::uint64_t octets = 1,
                   bool garde = false) {
    return {std::move(id), "/x", octets, MAINTENANT - repos, garde};
}

// Two reasons lead to a choice: being idle for the whole delay, or the total exceeding the budget.
// Kept projects and the most recent ones are left out, and the result runs from the longest idle
// to the least. With the defaults, seven projects leave the five latest alone, so only j100 and
// j90 come out.
TEST(Choix, CasDeReposDeBudgetDeGardeEtDeRecents) {
    constexpr std::uint64_t J = JOUR;
    // One unit of the budget is 1,000 of these millions. In "budget de 1 Go" the total is 700 +
    // 400 + 300 + 100 = 1,500 million: freeing c3 leaves 1,200, freeing c2 leaves 800, and c1
    // stays. The kept project weighs in the total although it cannot be freed. A total equal to
    // the budget, 2,000 million for 2, frees nothing.
    constexpr std::uint64_t M = 1'000'000;
    // Even far over budget, a project used less than a day ago stays: one second short of the day
    // is enough to spare "moins". A kept project can take one of the recent places: "k" takes the
    // single one, so "b" is no longer protected and leaves after "c".
    struct Cas {
        const char* nom;
        Reglages reglages;
        // The order of this list matters when two uses are equal: with one recent place and two
        // projects idle for 40 days, the first listed keeps the place and the second is chosen.
        std::vector<ProjetLocal> projets;
        std::vector<std::string> attendu;
    } cas[] = {
        {"sept projets",
         {},
         {projet("j60", 60 * J), projet("j100", 100 * J), projet("j10", 10 * J),
          projet("j80", 80 * J), projet("j90", 90 * J), projet("j40", 40 * J),
          projet("j70", 70 * J)},
         {"j100", "j90"}},
        {"éteint", {false, 1, 1, 0}, {projet("a", 400 * J, 5'000 * M), projet("b", 2 * J)}, {}},
        {"à la seconde près",
         {true, 30, 0, 0},
         {projet("moins", 30 * J - 1), projet("exact", 30 * J)},
         {"exact"}},
        {"budget de 1 Go",
         {true, 30, 1, 0},
         {projet("garde", 0, 700 * M, true), projet("c2", 2 * J, 400 * M),
          projet("c3", 3 * J, 300 * M), projet("c1", J + J / 2, 100 * M)},
         {"c3", "c2"}},
        {"exactement le budget",
         {true, 30, 2, 0},
         {projet("a", 5 * J, 1'000 * M), projet("b", 6 * J, 1'000 * M)},
         {}},
        {"un jour sous le budget",
         {true, 30, 1, 0},
         {projet("garde", 0, 5'000 * M, true), projet("moins", J - 1), projet("jour", J)},
         {"jour"}},
        {"gardé, hors budget, parmi les récents",
         {true, 30, 1, 1},
         {projet("k2", 3'000 * J, 5'000 * M, true), projet("b", 35 * J),
          projet("k", 2 * J, 1, true), projet("c", 400 * J)},
         {"c", "b"}},
        {"aucun récent", {true, 30, 0, 0}, {projet("a", 31 * J), projet("b", 32 * J)}, {"b", "a"}},
        {"dernier usage à venir",
         {true, 1, 1, 0},
         {projet("garde", 0, 5'000 * M, true), {"futur", "/x", 1, MAINTENANT + 100, false}},
         {}},
        {"égalité à la limite des récents",
         {true, 30, 0, 1},
         {projet("premier", 40 * J), projet("second", 40 * J)},
         {"second"}},
        {"inventaire vide", {}, {}, {}},
        {"rien que des récents et des gardés",
         {},
         {projet("a", 400 * J), projet("b", 400 * J, 1, true), projet("c", 500 * J, 1, true)},
         {}},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(choisir(c.projets, c.reglages, MAINTENANT), c.attendu) << c.nom;
    }
}

// --- Sizes ---

void ecrire(const fs::path& chemin, std::size_t octets) {
    // The parent folders are made first because opening a stream does not create them.
    fs::create_directories(chemin.parent_path());
    std::ofstream(chemin, std::ios::binary) << std::string(octets, 'x');
}

// The seconds count from 1970 and are signed, so a test can also give a date before it.
void dater(const fs::path& chemin, std::int64_t secondes) {
    using namespace std::chrono;
    // The epoch of the file clock is left to each library, so the date goes through the system
    // clock instead of being used as a raw count.
    fs::last_write_time(chemin, file_clock::from_sys(sys_seconds{seconds{secondes}}));
}

// The size of a tree is the sum of the ordinary files found at any depth. An absent or empty
// folder weighs 0 and raises no error.
TEST(Tailles, ArbreSansLiensNiDossiers) {
    DossierTemporaire tmp;
    EXPECT_EQ(taille_arbre(tmp / "absent"), 0U);
    fs::create_directories(tmp / "vide");
    EXPECT_EQ(taille_arbre(tmp / "vide"), 0U);

    ecrire(tmp / "arbre/dix", 10);
    ecrire(tmp / "arbre/a/b/cinq", 5);
    ecrire(tmp / "gros", 100'000);
    // The target weighs 100,000 bytes, so following this link would show at once in the expected
    // total of 10 + 5 = 15.
    fs::create_symlink(tmp / "gros", tmp / "arbre/lien-vers-gros");
    // This link leads back to the folder that contains the tree; a walk that followed it would
    // come round to itself.
    fs::create_directory_symlink(tmp.chemin(), tmp / "arbre/a/boucle");
    EXPECT_EQ(taille_arbre(tmp / "arbre"), 15U);
    // A walked folder that is itself a link is not followed; a file stands for itself.
    fs::create_directory_symlink(tmp / "arbre", tmp / "lien-arbre");
    EXPECT_EQ(taille_arbre(tmp / "lien-arbre"), 0U);
    EXPECT_EQ(taille_arbre(tmp / "gros"), 100'000U);

    // Unlike the walk, the size of a single file follows the link and gives the weight of its
    // target.
    EXPECT_EQ(taille_fichier(tmp / "arbre/lien-vers-gros"), 100'000U);
    EXPECT_EQ(taille_fichier(tmp / "absent"), 0U);

    // A file gone between its listing and its reading adds nothing, and the walk goes on.
    plateforme::pendant_parcours_pour_essai([](const fs::path& chemin) {
        // Only "dix" is removed during the walk, so its 10 bytes disappear and the 5 of the deeper
        // file must still be counted.
        if (chemin.filename() == "dix") {
            fs::remove(chemin);
        }
    });
    const auto sans_dix = taille_arbre(tmp / "arbre");
    // The hook is shared by the whole program, so it is taken off before the result is checked.
    plateforme::pendant_parcours_pour_essai({});
    EXPECT_EQ(sans_dix, 5U);
}

// --- Inventory and state ---

struct Bibliotheque : ::testing::Test {
    DossierTemporaire tmp;
    soutien::Environnement env;
    soutien::AppliEssai essai;
    fs::path racine;
    // The links gather here over the test because each new one rewrites the whole file; writing
    // the last one alone would lose the others.
    json liens = json::object();
    // The time is read once, so that dates given to files and dates expected from the inventory
    // come from the same second.
    std::uint64_t maintenant = temps::maintenant();

    void SetUp() override {
        // The library root is looked for under HOME, so this change is what places it in the
        // temporary folder.
        env.poser("HOME", (tmp / "maison").c_str());
        racine = tmp / "maison/VELK";
        fs::create_directories(racine);
    }
    // A linked project folder (made), its link written.
    fs::path lier(const std::string& id, const fs::path& dossier) {
        // The folder is made before its link is written, so a test can put files in it as soon as
        // it has the returned path.
        fs::create_directories(dossier);
        liens[id] = dossier.string();
        essai.dossier.ecrire(bibliotheque::FICHIER_LIENS, liens.dump());
        return dossier;
    }
    void ouvertures(const json& o) { essai.dossier.ecrire("ouvertures.json", o.dump()); }
    std::vector<ProjetLocal> lire(const std::vector<miroir::DocumentCharge>& documents = {}) {
        return inventaire(essai.appli, documents);
    }
    // The count is checked without leaving the function, so the empty project below keeps a failed
    // test from reading the front of an empty list.
    ProjetLocal seul(const std::vector<miroir::DocumentCharge>& documents = {}) {
        auto l = lire(documents);
        EXPECT_EQ(l.size(), 1U);
        return l.empty() ? ProjetLocal{} : l.front();
    }
};

// Being linked is not enough: the folder must also lie below the library root, and the comparison
// goes by whole folder names, not by the beginning of the text.
TEST_F(Bibliotheque, SeulsLesDossiersLiesSousLaRacineComptent) {
    EXPECT_TRUE(lire().empty());
    lier("dehors", tmp / "ailleurs/Projet");
    ecrire(tmp / "ailleurs/Projet/a.als", 10);
    // A folder whose name only begins like the root's is not under it.
    lier("voisin", tmp / "maison/VELK 2/Projet");
    EXPECT_TRUE(lire().empty());

    const auto p = lier("p", racine / "Projet");
    ecrire(p / "a.als", 10);
    dater(p / "a.als", 1'600'000'000);
    // With no recorded opening and no document in Live, the last use is the date of the only file.
    EXPECT_EQ(lire(), (std::vector<ProjetLocal>{{"p", p.string(), 10, 1'600'000'000, false}}));
}

// System files take room on the disk, so their bytes count, but the system writes them by itself
// and their dates say nothing of the user's work.
TEST_F(Bibliotheque, LesFichiersSystemeComptentEnOctetsMaisPasEnUsage) {
    const auto p = lier("p", racine / "Projet");
    ecrire(p / "desktop.ini", 3);
    ecrire(p / ".DS_Store", 4);
    // 3 + 4 = 7 bytes, and a last use of 0 because no ordinary file gives a date.
    EXPECT_EQ(seul(), (ProjetLocal{"p", p.string(), 7, 0, false}));
    // An opening recorded for the project stands in for the missing file date; the later one of
    // "autre" must not spill over to "p".
    ouvertures({{"p", 1'700'000'000}, {"autre", 1'800'000'000}});
    EXPECT_EQ(seul().dernier, 1'700'000'000U);

    // "Icon\r" is the system's, "Icon" an ordinary name; names differ by case only are ordinary.
    ecrire(p / "Icon\r", 1);
    // This date is later than the recorded opening, so it would win if the file were taken for an
    // ordinary one.
    dater(p / "Icon\r", 1'750'000'000);
    EXPECT_EQ(seul().dernier, 1'700'000'000U);
    ecrire(p / "thumbs.db", 1);
    // The lower-case name is not the system's, so its date counts and, being later than the
    // opening, replaces it.
    dater(p / "thumbs.db", 1'710'000'000);
    EXPECT_EQ(seul().dernier, 1'710'000'000U);
    ecrire(p / "Icon", 1);
    dater(p / "Icon", 1'720'000'000);
    // All five files are in the total, 3 + 4 + 1 + 1 + 1 = 10, while the use is the latest date
    // among the opening and the two ordinary files.
    EXPECT_EQ(seul(), (ProjetLocal{"p", p.string(), 10, 1'720'000'000, false}));
    EXPECT_TRUE(fichier_ignore("Thumbs.db"));
    EXPECT_FALSE(fichier_ignore("Icon\r\n"));
    EXPECT_FALSE(fichier_ignore("Desktop.ini"));
}

// The last use is the latest date of the ordinary files, whereas the size takes in the marker
// folder's files too.
TEST_F(Bibliotheque, LeDernierUsageVientDesFichiersOrdinaires) {
    const auto p = lier("p", racine / "Projet");
    ecrire(p / "Set.als", 100);
    dater(p / "Set.als", static_cast<std::int64_t>(maintenant - 10 * JOUR));
    // Live's marker folder, at any depth, tells nothing of the user's last use.
    ecrire(p / "Ableton Project Info/Project8_1.cfg", 20);
    // Nine days later than the set, this date would become the last use if the marker folder were
    // read for it.
    dater(p / "Ableton Project Info/Project8_1.cfg", static_cast<std::int64_t>(maintenant - JOUR));
    // This file keeps the date of its creation, which is the present, so a marker folder
    // recognised only at the top would change the result.
    ecrire(p / "Samples/Ableton Project Info/x.cfg", 5);
    // A name that only contains the marker's is ordinary.
    ecrire(p / "Ableton Project Info 2/vieux.wav", 7);
    dater(p / "Ableton Project Info 2/vieux.wav",
          static_cast<std::int64_t>(maintenant - 20 * JOUR));
    // A time before 1970 is no use.
    ecrire(p / "ancien.wav", 1);
    // The negative date must not be turned into an unsigned number, where it would become an
    // enormous one and pass for the latest use.
    dater(p / "ancien.wav", -86'400);
    // Links add nothing, even to a file in the folder.
    fs::create_symlink(p / "Set.als", p / "lien.als");
    // 100 + 20 + 5 + 7 + 1 = 133 bytes, and the date of the set, ten days ago, remains the latest
    // that counts.
    EXPECT_EQ(seul(), (ProjetLocal{"p", p.string(), 133, maintenant - 10 * JOUR, false}));

    ecrire(p / "demain.wav", 1);
    dater(p / "demain.wav", static_cast<std::int64_t>(maintenant + JOUR));
    // A date in the future is reported as it stands, not brought back to the present; the choice
    // of projects deals with it.
    EXPECT_EQ(seul().dernier, maintenant + JOUR);
}

// A document open in Live counts as a use of the project when its path is the linked folder or
// lies below it.
TEST_F(Bibliotheque, LesDocumentsDeLiveDansLeDossierSeulement) {
    const auto p = lier("p", racine / "Demo");
    ecrire(p / "Demo.als", 1);
    dater(p / "Demo.als", 1'000);
    // The later of the two wins, so 5,000 replaces both the 4,000 of the deeper document and the
    // 1,000 of the file.
    const std::vector<miroir::DocumentCharge> dedans{{p.string(), 5'000},
                                                     {(p / "Sous/Demo.als").string(), 4'000}};
    EXPECT_EQ(seul(dedans).dernier, 5'000U);
    // Both paths begin with the same letters as the linked folder without being inside it, and
    // their later date must leave 1,000 unchanged.
    const std::vector<miroir::DocumentCharge> voisin{{(racine / "Demo 2/Demo.als").string(), 9'000},
                                                     {(racine / "Demox").string(), 9'000}};
    EXPECT_EQ(seul(voisin).dernier, 1'000U);
}

// The marker works by its presence, hence its 0 bytes, and protects what lies below it: "q" is
// kept through the marker of its parent folder.
TEST_F(Bibliotheque, UnDossierMarqueEstGarde) {
    const auto p = lier("p", racine / "Projet");
    ecrire(p / miroir::MARQUEUR_GARDE, 0);
    const auto q = lier("q", racine / "Collection/Projet");
    ecrire(racine / "Collection" / miroir::MARQUEUR_GARDE, 0);
    lier("r", racine / "Libre");
    for (const auto& e : lire()) {
        EXPECT_EQ(e.garde, e.projet != "r") << e.projet;
    }
}

// The panel's figures come from the same inventory and the same choice as the saver, to which are
// added the settings, the free space and the weight of the quarantine.
TEST_F(Bibliotheque, LEtatDuPanneau) {
    const auto quarantaine = essai.donnees() / "liberes";
    ecrire(quarantaine / "Vieux/a.wav", 300);
    ecrire(quarantaine / "Vieux/Sous/b.wav", 400);
    fs::create_directories(quarantaine / "Autre");
    ecrire(tmp / "gros", 50'000);
    // The quarantine holds 300 + 400 = 700 bytes; this link and the empty folder beside it must
    // add nothing.
    fs::create_symlink(tmp / "gros", quarantaine / "lien");

    // The replacement lasts as long as this object, so it has to stay alive for both readings of
    // the state.
    const plateforme::PoseRemplacements disque(libres(123'456'789));

    // Two projects of 2,000,000 and 3,000,000 bytes, both idle for long: the first is kept.
    const auto garde = lier("garde", racine / "Garde");
    ecrire(garde / "a.wav", 2'000'000);
    ecrire(garde / miroir::MARQUEUR_GARDE, 0);
    const auto libre = lier("libre", racine / "Libre");
    ecrire(libre / "b.wav", 3'000'000);
    // Files just written would make both projects look used today. Dated 100 days back, they pass
    // the delay of 30 days.
    for (const auto& f : {garde / "a.wav", garde / miroir::MARQUEUR_GARDE, libre / "b.wav"}) {
        dater(f, static_cast<std::int64_t>(maintenant - 100 * JOUR));
    }
    // With the default of five recent projects, these two would both be spared and nothing would
    // be left to free.
    essai.dossier.ecrire(FICHIER_REGLAGES, R"({"derniers": 0})");
    const auto e = etat(essai.appli);
    // The kept project counts in the 5,000,000 bytes and in the two projects, but not in what can
    // be freed, which is the 3,000,000 of the other one.
    EXPECT_EQ(e.dump(),
              R"({"a_liberer":1,"gardes":1,"libres":123456789,"octets":5000000,)"
              R"("octets_a_liberer":3000000,"projets":2,"quarantaine":700,)"
              R"("reglages":{"actif":true,"delai_jours":30,"derniers":0,"limite_go":0}})");

    // Switched off, the saver frees nothing, and the inventory is still described.
    essai.dossier.ecrire(FICHIER_REGLAGES, R"({"actif": false, "derniers": 0})");
    const auto eteint = etat(essai.appli);
    // Only the two figures about freeing fall to 0.
    EXPECT_EQ(eteint["a_liberer"], 0);
    EXPECT_EQ(eteint["octets_a_liberer"], 0);
    EXPECT_EQ(eteint["projets"], 2);
    EXPECT_EQ(eteint["gardes"], 1);
    EXPECT_EQ(eteint["octets"], 5'000'000);
    EXPECT_EQ(eteint["reglages"]["actif"], false);
}

TEST_F(Bibliotheque, LEtatSansBibliothequeNiDonnees) {
    const plateforme::PoseRemplacements disque(libres(42));
    // The links lead out of the home folder's library: nothing is inventoried.
    env.poser("HOME", (tmp / "personne").c_str());
    // The folder and its link exist, but under the former home, so they no longer lie below the
    // library root.
    ecrire(lier("p", racine / "Projet") / "a.wav", 10);
    ecrire(essai.donnees() / "liberes/a", 7);
    // The quarantine belongs to the data folder, not to the library, so its 7 bytes are still
    // reported.
    EXPECT_EQ(etat(essai.appli).dump(),
              R"({"a_liberer":0,"gardes":0,"libres":42,"octets":0,"octets_a_liberer":0,)"
              R"("projets":0,"quarantaine":7,)"
              R"("reglages":{"actif":true,"delai_jours":30,"derniers":5,"limite_go":0}})");

    // Without a data folder there are no links and no quarantine to read; the free space does not
    // depend on it and remains.
    app::Appli sans_donnees(std::nullopt);
    const auto e = etat(sans_donnees);
    EXPECT_EQ(e["quarantaine"], 0);
    EXPECT_EQ(e["projets"], 0);
    EXPECT_EQ(e["libres"], 42);
}

} // namespace
} // namespace velk::stockage
