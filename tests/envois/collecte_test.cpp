// The small list builders many subsystems share: each keeps or converts the elements of its
// input by a fixed rule, in input order.

#include <gtest/gtest.h>

#include "activites/activite_collecte.hpp"
#include "bibliotheque/stockage_collecte.hpp"
#include "bibliotheque/stockage_passe.hpp"
#include "envois/depot.hpp"
#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "etat/registre.hpp"
#include "miroir/lignes.hpp"
#include "ouvrir/ouvrir_collecte.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "studio/studio_collecte.hpp"
#include "suivi/rangement_collecte.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A variable that is unset (A) or empty (C) gives nothing. Each of the others gives two paths, its
// Programs subfolder before the folder itself.
TEST(Collecte, DossiersDInstallationDesVariablesPosees) {
    soutien::Environnement env;
    // A null value leaves the variable unset, so the result does not depend on the machine running
    // the test.
    env.poser("VELK_ESSAI_A", nullptr);
    env.poser("VELK_ESSAI_B", "/opt/logiciels");
    env.poser("VELK_ESSAI_C", "");
    env.poser("VELK_ESSAI_D", "/home/a/.local");
    EXPECT_EQ(
        ouvrir::collecter_chaines({"VELK_ESSAI_A", "VELK_ESSAI_B", "VELK_ESSAI_C", "VELK_ESSAI_D"}),
        (std::vector<fs::path>{"/opt/logiciels/Programs", "/opt/logiciels",
                               "/home/a/.local/Programs", "/home/a/.local"}));
    EXPECT_TRUE(ouvrir::collecter_chaines({}).empty());
}

TEST(Collecte, SessionsEtCheminsGardes) {
    const std::vector<ouvrir::SessionNumerotee> sessions = {
        {"/p/a.als", 1}, {"/p/b.als", 2}, {"/p/a.als", 3}};
    // Sessions are kept by path, so both entries for a.als remain with their own numbers, and
    // z.als, which matches no session, adds nothing.
    EXPECT_EQ(ouvrir::collecter_sessions(sessions, {"/p/a.als", "/p/z.als"}),
              (std::vector<ouvrir::SessionNumerotee>{{"/p/a.als", 1}, {"/p/a.als", 3}}));
    // An empty set of paths keeps no session; it does not mean that there is no filter.
    EXPECT_TRUE(ouvrir::collecter_sessions(sessions, {}).empty());

    // Kept unless excluded or directly inside the folder; a path without parent is kept. The set's
    // own order (a relative path sorts first).
    EXPECT_EQ(
        rangement::collecter_chemins({"/R/A", "/R/A/B", "/R/C", "/X/Y", "seul"}, {"/R/C"}, "/R"),
        (std::vector<fs::path>{"seul", "/R/A/B", "/X/Y"}));
    EXPECT_TRUE(rangement::collecter_chemins({}, {}, "/R").empty());
}

TEST(Collecte, LignesDuService) {
    // An element counts when it is an object whose dossier is text. The number, the bare string
    // and the object without that key are skipped without ending the read.
    EXPECT_EQ(stockage::dossiers_listes(json::parse(
                  R"([{"dossier":"/a"},{"dossier":3},"/b",{"autre":"/c"},{"dossier":"/d"}])")),
              (std::vector<std::string>{"/a", "/d"}));
    // The input must be an array: a lone object gives nothing, even with the right key.
    EXPECT_TRUE(stockage::dossiers_listes(json::parse(R"({"dossier":"/a"})")).empty());

    // Four rows for two builders with different rules: one complete, one whose title is a number,
    // one without an id and one that is not an object.
    const std::vector<json> lignes = {json::parse(R"({"id":"p1","title":"Un","folder_id":"d1"})"),
                                      json::parse(R"({"id":"p2","title":7,"folder_id":null})"),
                                      json::parse(R"({"title":"Trois","folder_id":5})"),
                                      json("p4")};
    // This builder needs both id and title as text, so the first row alone passes.
    EXPECT_EQ(miroir::lignes_id_titre(lignes), (std::vector<service::ProjetDuSite>{{"p1", "Un"}}));
    // This one drops no row: four in, four out. A title that is not text becomes a question mark,
    // and a folder that is not text becomes empty.
    EXPECT_EQ(
        studio::lignes_titre_dossier(lignes),
        (std::vector<studio::ProjetStudio>{
            {"Un", "d1"}, {"?", std::nullopt}, {"Trois", std::nullopt}, {"?", std::nullopt}}));

    std::vector<dossier::LigneProjet> projets(2);
    projets[0].id = "p1";
    projets[0].titre = "Un";
    projets[1].id = "p2";
    projets[1].titre = "Sans titre";
    // Each project gives one pair with its title copied as it is, including the placeholder-like
    // "Sans titre".
    EXPECT_EQ(activite::paires_de_textes(projets),
              (std::vector<service::ProjetDuSite>{{"p1", "Un"}, {"p2", "Sans titre"}}));

    // Whole numbers from zero up are kept. The negative, the fraction, the text and the null are
    // skipped, and 0 is a valid number.
    EXPECT_EQ(depot::numeros_manquants(json::parse(R"([3, -1, 2.5, "4", 7, null, 0])")),
              (std::vector<std::uint64_t>{3, 7, 0}));
    // A number may stand alone or under n or numero, and the three forms can be mixed in one list.
    // A negative number, a text and an object with another key are skipped.
    EXPECT_EQ(depot::numeros_de_morceaux(
                  json::parse(R"([1, {"n":2}, {"numero":3}, {"n":-4}, "5", {"x":6}])")),
              (std::vector<std::uint64_t>{1, 2, 3}));
    // A null or an object in place of the array gives an empty list instead of an error.
    for (const char* vide : {"[]", "null", "{}"}) {
        EXPECT_TRUE(depot::numeros_manquants(json::parse(vide)).empty());
        EXPECT_TRUE(depot::numeros_de_morceaux(json::parse(vide)).empty());
    }
    EXPECT_TRUE(miroir::lignes_id_titre({}).empty());
}

// An entry is due once 86,400 seconds have passed: 1,000,000 - 913,600 is exactly that and counts,
// while 913,601 is one second short. The future entry matters because the times are unsigned, and
// a plain subtraction would wrap round to a huge age.
TEST(Collecte, LiberesEchusApresUnJour) {
    constexpr std::uint64_t maintenant = 1'000'000;
    const std::string texte =
        std::string(R"({"quand":913600,"vers":"/q/un","fichiers":["a",2,"b"]})") + "\n" +
        R"({"quand":913601,"vers":"/q/trop-tot","fichiers":[]})" + "\n" +
        R"({"quand":913600,"vers":"/q/efface","fichiers":[],"efface":false})" + "\n" +
        R"({"quand":2000000,"vers":"/q/futur","fichiers":[]})" + "\n" +
        R"({"quand":-5,"vers":"/q/negatif","fichiers":[]})" + "\n" +
        R"({"quand":1.5,"vers":"/q/fraction","fichiers":[]})" + "\n" + "pas du json\n" +
        R"({"quand":0,"vers":7,"fichiers":[]})" + "\n" +
        R"({"quand":0,"vers":"/q/sans-liste","fichiers":"a"})" + "\n" +
        R"({"quand":0,"vers":"/q/deux","fichiers":[],"efface":null})";
    // Two entries remain. In /q/un the number among the files is skipped without losing the entry,
    // whereas a fichiers that is not a list loses it. An efface of false excludes an entry, while
    // null counts as absent. The line that is not JSON does not stop the reading, since /q/deux
    // comes after it.
    EXPECT_EQ(stockage::liberes_echus(texte, maintenant),
              (std::vector<stockage::LibereEchu>{{"/q/un", {"a", "b"}}, {"/q/deux", {}}}));
    EXPECT_TRUE(stockage::liberes_echus("", maintenant).empty());
}

TEST(Collecte, UneQuarantaineQuiNEstPasDeLUtf8GardeSesOctets) {
    constexpr std::uint64_t maintenant = 1'000'000;
    // The literal is split because a hex escape takes every hex digit that follows: written in one
    // piece, the e of "es" would become part of the escape.
    const std::string vers = "/donn\xE9"
                             "es/liberes/1-p";
    // JSON text must be UTF-8, so both paths are encoded before they go into the line.
    const std::string ligne = stockage::ligne_deplacement(
        chemins::texte_fidele("/m/caf\xE9"), {"a"}, 1, "p", 1, chemins::texte_fidele(vers));
    // The byte E9, which is not valid UTF-8 here, is stored as a null character followed by its
    // two hex digits, e9.
    EXPECT_NE(ligne.find(R"("vers":"/donn\u0000e9es/liberes/1-p")"), std::string::npos) << ligne;
    EXPECT_NE(ligne.find(R"("de":"/m/caf\u0000e9")"), std::string::npos) << ligne;
    // Reading the line back restores the original byte, so the path still names the same folder on
    // disk.
    EXPECT_EQ(stockage::liberes_echus(ligne, maintenant),
              (std::vector<stockage::LibereEchu>{{fs::path(vers), {"a"}}}));
}

TEST(Collecte, EntreesDeMonteeEtClesDesLignes) {
    miroir::FichierMiroir a;
    a.chemin = "/R/Art/P/a.wav";
    a.dossier = "Art";
    a.projet = "P";
    a.taille = 10;
    a.modifie = 100;
    // Copies of a keep its size and time, so b differs by path alone and c by path, folder and
    // project.
    miroir::FichierMiroir b = a;
    b.chemin = "/R/Art/P/b.wav";
    miroir::FichierMiroir c = a;
    c.chemin = "/R/Art/Sous/Q/c.wav";
    c.dossier = "Art/Sous";
    c.projet = "Q";
    const miroir::IndexFaits index = {{"/R/Art/P/a.wav", {10, 100}}, {"/R/Art/P/b.wav", {10, 99}}};
    // The flag is true when the index holds the same path with the same size and time. For a, 10
    // and 100 both match; b has 99 against 100; c is not in the index. The key joins folder and
    // project, and a folder may itself have several levels.
    EXPECT_EQ(miroir::entrees_de_montee({a, b, c}, index),
              (std::vector<miroir::EntreeLigne>{
                  {"Art/P", 10, true}, {"Art/P", 10, false}, {"Art/Sous/Q", 10, false}}));
    // Files of one project share a key, so three files give two keys.
    EXPECT_EQ(miroir::cles_des_lignes({a, b, c}),
              (std::unordered_set<std::string>{"Art/P", "Art/Sous/Q"}));
    EXPECT_TRUE(miroir::entrees_de_montee({}, index).empty());
}

// An entry is copied when its path still exists in the folder and the registry lacks it or holds a
// different record.
TEST(Collecte, NouvellesEntreesDuRegistre) {
    soutien::DossierTemporaire tmp;
    const std::string present = tmp.ecrire("present.wav", "x").string();
    const std::string autre = tmp.ecrire("autre.wav", "x").string();
    const std::string lien = (tmp / "lien.wav").string();
    fs::create_symlink(tmp / "parti.wav", lien); // dangling: still an entry of the folder
    const std::string absent = (tmp / "absent.wav").string();

    const registre::Fiche fiche{"f1", "p1", 1, "e", 4, 5, "poste"};
    registre::Fiche changee = fiche;
    // One changed field is enough to make the record count as different.
    changee.origine = "site";
    const registre::Fichiers du_registre = {{present, fiche}, {autre, fiche}};
    const registre::Fichiers autres = {
        {present, fiche}, {autre, changee}, {lien, fiche}, {absent, fiche}};

    auto copiees = registre::copier_nouvelles_entrees(du_registre, autres);
    // Sorted by path so that the comparison does not depend on the order in which the entries come
    // back.
    std::ranges::sort(copiees, {}, &std::pair<std::string, registre::Fiche>::first);
    // The identical record for present and the one whose file does not exist are left out. The
    // dangling link stays, so the existence test must not follow links.
    EXPECT_EQ(copiees, (std::vector<std::pair<std::string, registre::Fiche>>{{autre, changee},
                                                                             {lien, fiche}}));
    EXPECT_TRUE(registre::copier_nouvelles_entrees(du_registre, {}).empty());
}

} // namespace
} // namespace velk
