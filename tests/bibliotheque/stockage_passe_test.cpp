// The pieces of the storage saver's pass that read and write: the service's rows of current
// versions, the move line, the dry-run report and the library freeing's kept object.

#include "bibliotheque/stockage_passe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bibliotheque/liberer.hpp"
#include "noyau/taches.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/environnement.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::stockage {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A row enters the map when its identifier is a string, it carries no deletion date, and the
// version it points to has an integer number, a size that is not negative and a text fingerprint.
// Anything else is skipped without stopping the rows after it.
TEST(LireVersions, LaVersionCouranteVivanteEtBienFormeeSeulement) {
    // The parameters are raw JSON so that a row can carry a wrong type on purpose, such as the
    // fingerprint 7 of "f" or the number 1.0 of "i".
    const auto version = [](json no, json taille, json empreinte) {
        return json{{"version_no", no}, {"size_bytes", taille}, {"contenu_sha256", empreinte}};
    };
    // Without a usable current_version the reader falls back to version 1: "b" has none and gives
    // 10 bytes although version 2 is listed first, and "c" has the text "2" and gives 3. "h"
    // points to version 3, which it does not list, so it is dropped rather than read as version 1.
    const std::vector<json> lignes = {
        {{"id", "a"},
         {"current_version", 2},
         {"file_versions", {version(1, 1, "v1"), version(2, 20, "v2")}}},
        {{"id", "b"}, {"file_versions", {version(2, 2, "x"), version(1, 10, "un")}}},
        {{"id", "c"}, {"current_version", "2"}, {"file_versions", {version(1, 3, "c1")}}},
        {{"id", "d"}, {"deleted_at", "2024-01-01"}, {"file_versions", {version(1, 4, "d")}}},
        {{"id", "e"}, {"deleted_at", nullptr}, {"file_versions", {version(1, -4, "e")}}},
        {{"id", "f"}, {"file_versions", {version(1, 4, 7)}}},
        {{"id", 7}, {"file_versions", {version(1, 4, "g")}}},
        {{"id", "h"}, {"current_version", 3}, {"file_versions", {version(1, 4, "h")}}},
        {{"id", "i"}, {"file_versions", {version(1.0, 5, "i")}}},
        json::array({"pas", "un", "objet"}),
        // A later row of one identifier replaces the earlier one.
        {{"id", "a"}, {"file_versions", {version(1, 11, "encore")}}},
    };
    std::map<std::string, EntreeFichier> carte;
    lire_versions(lignes, carte);
    // The whole map is compared, so a row wrongly accepted fails the test as surely as one
    // missing. "a" holds 11 bytes from its later row, not the 20 of version 2.
    const std::map<std::string, EntreeFichier> attendue = {
        {"a", {{}, 11, "encore"}}, {"b", {{}, 10, "un"}}, {"c", {{}, 3, "c1"}}};
    EXPECT_EQ(carte, attendue);
}

TEST(LigneDeplacement, CompacteClesTrieesEtSonSautDeLigne) {
    // Accented letters stay as they are, no space is added, and the line break belongs to the
    // returned text, so lines can be appended one after another.
    EXPECT_EQ(ligne_deplacement("/m/VELK/Démo", {"f1", "f2"}, 12, "p", 1700000000, "/d/liberes/x"),
              R"({"de":"/m/VELK/Démo","fichiers":["f1","f2"],"octets":12,"projet":"p",)"
              R"("quand":1700000000,"vers":"/d/liberes/x"})"
              "\n");
    // A path that is not UTF-8 cannot stop the line.
    EXPECT_NE(ligne_deplacement("/m/\xFF", {}, 0, "p", 1, "v").find("\xEF\xBF\xBD"),
              std::string::npos);
}

// The order comes from the inventory: asking for "c", "a" and "z" gives "a" then "c", and the
// unknown "z" adds nothing.
TEST(CollecterProjets, LesChoisisDansLOrdreDeLInventaire) {
    const std::vector<ProjetLocal> projets = {
        {"a", "/A", 10, 100, false}, {"b", "/B", 20, 200, true}, {"c", "/C", 30, 300, false}};
    EXPECT_EQ(collecter_projets(projets, {"c", "a", "z"}).dump(2),
              "[\n  {\n    \"dernier\": 100,\n    \"dossier\": \"/A\",\n    \"octets\": 10\n  },\n"
              "  {\n    \"dernier\": 300,\n    \"dossier\": \"/C\",\n    \"octets\": 30\n  }\n]");
    EXPECT_EQ(collecter_projets(projets, {}).dump(2), "[]");
    // The position is carried from call to call. From 0, the first call skips "a" and returns "b";
    // the second passes "c", finds nothing and leaves the position at 3, the end of the list.
    std::size_t position = 0;
    EXPECT_EQ(ligne_dossier(projets, position, {"b"}),
              (json{{"dossier", "/B"}, {"octets", 20}, {"dernier", 200}}));
    EXPECT_EQ(ligne_dossier(projets, position, {"b"}), std::nullopt);
    EXPECT_EQ(position, 3U);
}

// The keys come out in alphabetical order because the JSON object sorts them, whatever the order
// of the arguments.
TEST(LigneGardee, LeProjetSonDossierEtSaRaison) {
    EXPECT_EQ(bibliotheque::ligne_gardee("p", "/m/VELK/X", "Live l'a ouvert").dump(),
              R"({"dossier":"/m/VELK/X","projet":"p","reste":"Live l'a ouvert"})");
}

// The timed pass: 600 s after start, then 21,600 s after each pass ends (no session here: the
// first pass is the dry run, the next ones serve the request file).
TEST(StockagePeriodique, SixCentsSecondesPuisToutesLesSixHeures) {
    using namespace std::chrono_literals;
    // HOME is moved to a temporary folder before the task is launched, so that the pass cannot
    // work on the real library of the machine.
    soutien::Environnement env;
    soutien::DossierTemporaire maison;
    env.poser("HOME", maison.chemin().c_str());
    soutien::AppliEssai essai;
    socle::horloge::Manuelle manuelle;
    auto fond = essai.appli.runtime_fond();
    ASSERT_TRUE(fond) << fond.error();
    main::lancer_tache(essai.appli, fond->get(), main::stockage_periodique(essai.appli));
    // A pass is counted by the line it leaves in the journal: the first one by its dry-run line,
    // the later ones by the answer to the request for "p", which has no folder here.
    const auto passes = [&] {
        return soutien::occurrences(essai.journal(), "stockage, à blanc") +
               soutien::occurrences(essai.journal(), "sans dossier sur ce poste");
    };
    // A later pass is counted through the request it serves, so the file is written again before
    // each of them.
    const auto demander = [&] {
        essai.dossier.ecrire(std::string(FICHIER_COMMANDE), R"({"projets": ["p"]})");
    };
    // The task must already be asleep when the clock moves. Advanced too early, the clock would be
    // read at its new time and the sleep would end later than the test expects.
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    manuelle.avancer(599s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(passes(), 0U);
    manuelle.avancer(1s);
    // The pass runs on the background runtime, so its journal line is waited for instead of being
    // checked at once.
    ASSERT_TRUE(soutien::attendre_que([&] { return passes() == 1; })) << essai.journal();
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_TRUE(fs::exists(essai.donnees() / FICHIER_PREMIER_PASSAGE));
    demander();
    // One second short of the period must start nothing, even with a request already waiting.
    manuelle.avancer(21'599s);
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    EXPECT_EQ(passes(), 1U);
    manuelle.avancer(1s);
    ASSERT_TRUE(soutien::attendre_que([&] { return passes() == 2; })) << essai.journal();
    ASSERT_TRUE(manuelle.attendre_dormeurs(1));
    demander();
    // The third pass, reached in a single step, shows that the period starts again after a pass
    // that served a request.
    manuelle.avancer(21'600s);
    ASSERT_TRUE(soutien::attendre_que([&] { return passes() == 3; })) << essai.journal();
}

} // namespace
} // namespace velk::stockage
