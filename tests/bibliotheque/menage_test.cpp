// Library housekeeping on the disk: integration of folders made outside the library, the catch-up
// of linked folders' registry entries, old copies' Backup names, and the small helpers.

#include "bibliotheque/menage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "socle/fichiers_plateforme.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"
#include "soutien/fichier_tenu.hpp"

namespace velk::bibliotheque {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The prefix with its space takes 9 bytes and the date 10. Only the shape of the date is checked,
// since 0000-00-00 passes. The name with two spaces also has 19 bytes, but holds a space where a
// digit is due, and "O5" has a letter in that place.
TEST(NomDExports, DixNeufOctetsEtUneDate) {
    const std::vector<std::pair<std::string, bool>> cas = {
        {"_Exports 2024-05-31", true},  {"_Exports 0000-00-00", true},
        {"_Exports 2024-05-3", false},  {"_Exports 2024-05-311", false},
        {"_Exports 2024-O5-31", false}, {"_Exports 2024_05_31", false},
        {"_Exports 2024/05/31", false}, {"_exports 2024-05-31", false},
        {"_Exports  024-05-31", false}, {"Exports 2024-05-31", false},
    };
    for (const auto& [nom, attendu] : cas) {
        EXPECT_EQ(nom_d_exports(nom), attendu) << nom;
    }
}

TEST(AidesDeLaBibliotheque, LignesDuSiteEtListes) {
    const LiensBibliotheque liens = {{"p1", "/b/Un"}};
    EXPECT_EQ(trouver_par_id(liens, json{{"id", "p1"}}),
              (std::pair<std::string, std::string>{"p1", "/b/Un"}));
    EXPECT_FALSE(trouver_par_id(liens, json{{"id", "p2"}}));
    // An id that is a number is no match, and must not throw on the wrong JSON type.
    EXPECT_FALSE(trouver_par_id(liens, json{{"id", 1}}));
    EXPECT_EQ(lire_file_id(json{{"file_id", "f"}}), "f");
    EXPECT_FALSE(lire_file_id(json{{"file_id", nullptr}}));

    std::vector<std::string> ids;
    for (int i = 0; i < 120; ++i) {
        ids.push_back(std::to_string(i));
    }
    std::vector<std::size_t> tailles;
    for (const auto& paquet : par_paquets(ids, 50)) {
        tailles.push_back(paquet.size());
    }
    // 120 ids by 50 give two full packets and a last one of 20; an empty list gives no packet at
    // all, not an empty one.
    EXPECT_EQ(tailles, (std::vector<std::size_t>{50, 50, 20}));
    EXPECT_TRUE(par_paquets({}, 50).empty());

    EXPECT_EQ(liste_entre_crochets({}), "[]");
    EXPECT_EQ(liste_entre_crochets({"C:\\a\\b", "dit \"x\"\t\n", "é\x01"}),
              R"(["C:\\a\\b", "dit \"x\"\t\n", "é\u{1}"])");
}

TEST(AidesDeLaBibliotheque, PlaceEnBackup) {
    soutien::DossierTemporaire tmp;
    const fs::path cible = tmp / "T";
    // The path under the folder is kept inside Backup. Once that name is taken, the suffix goes
    // before the extension, or at the very end when there is none, as with LISEZMOI below.
    EXPECT_EQ(place_en_backup(cible, "Sons/kick.wav"), cible / "Backup/Sons/kick.wav");
    tmp.ecrire("T/Backup/Sons/kick.wav", "a");
    EXPECT_EQ(place_en_backup(cible, "Sons/kick.wav"),
              cible / "Backup/Sons/kick (ancienne copie).wav");
    tmp.ecrire("T/Backup/Sons/kick (ancienne copie).wav", "b");
    // There is one spare name and no numbering after it: with both taken the call fails, so an
    // older backup is not overwritten.
    EXPECT_EQ(place_en_backup(cible, "Sons/kick.wav").error(), "déjà en Backup sous ce nom");
    tmp.ecrire("T/Backup/LISEZMOI", "a");
    EXPECT_EQ(place_en_backup(cible, "LISEZMOI"), cible / "Backup/LISEZMOI (ancienne copie)");
}

TEST(AidesDeLaBibliotheque, CompteDesFichiersDUneCopie) {
    soutien::DossierTemporaire tmp;
    tmp.ecrire("T/a.wav", "123");
    registre::Registre r;
    // The 4 is the size and the last text the origin. Neither b.wav nor c.wav is written to disk,
    // so the answers about them come from the registry alone.
    r.fichiers[registre::cle_de(tmp / "C/b.wav")] = {"f", "p", 1, "", 4, 0, "site"};
    r.fichiers[registre::cle_de(tmp / "C/c.wav")] = {"f", "p", 1, "", 4, 0, "poste"};
    EXPECT_TRUE(venu_du_site(r, tmp / "C", "b.wav", 4));
    EXPECT_FALSE(venu_du_site(r, tmp / "C", "b.wav", 5));
    EXPECT_FALSE(venu_du_site(r, tmp / "C", "c.wav", 4));
    // Two ways to be in place: a.wav is on disk in T with its 3 bytes, and b.wav, absent from T,
    // counts through its registry entry under C with the same size and the origin "site".
    EXPECT_TRUE(deja_en_place(r, tmp / "C", tmp / "T", "a.wav", 3));
    EXPECT_FALSE(deja_en_place(r, tmp / "C", tmp / "T", "a.wav", 4));
    EXPECT_TRUE(deja_en_place(r, tmp / "C", tmp / "T", "b.wav", 4));

    // The copy's folder has to exist for the match to hold, as the last check shows with one that
    // does not. The project must be the same and the two folders different: a folder is not a copy
    // of itself.
    fs::create_directories(tmp / "C");
    const std::pair<const std::string, std::string> copie{(tmp / "C").string(), "p"};
    EXPECT_TRUE(meme_emplacement("p", tmp / "T", copie));
    EXPECT_FALSE(meme_emplacement("q", tmp / "T", copie));
    EXPECT_FALSE(meme_emplacement("p", tmp / "C", copie));
    EXPECT_FALSE(meme_emplacement("p", tmp / "T", {(tmp / "absent").string(), "p"}));
}

// An application with a trash double, a read registry and the data folder's files at hand.
class Menage : public ::testing::Test {
protected:
    void SetUp() override {
        corbeille = std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
        remplacements.corbeille = corbeille;
        // Installed before the test body, so the passes meet the double and jetes() can count what
        // they threw away.
        pose.emplace(remplacements);
        (void)registre::lire(essai.appli);
    }

    // Writes the registry's record of a folder's project. The link made by relier is a separate
    // record: tests call one without the other to set up links with no registry entry, or folders
    // held by another project.
    void lier(const fs::path& dossier, const std::string& projet) {
        registre::modifier(essai.appli, [&](registre::Registre& r) {
            r.projets[registre::cle_de(dossier)] = projet;
            return true;
        });
    }
    void ficher(const fs::path& chemin, registre::Fiche fiche) {
        registre::modifier(essai.appli, [&](registre::Registre& r) {
            r.fichiers[registre::cle_de(chemin)] = std::move(fiche);
            return true;
        });
    }
    // The pointer leads into the snapshot kept in instantane, which keeps it valid after the
    // return. The next call replaces that snapshot, so use the result at once and do not hold it
    // across calls.
    const registre::Fiche* fiche(const fs::path& chemin) {
        instantane = registre::lire(essai.appli);
        const auto it = instantane->fichiers.find(registre::cle_de(chemin));
        return it == instantane->fichiers.end() ? nullptr : &it->second;
    }
    void ecrire_integrations(const json& contenu) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a pass reads it.
        std::ofstream(essai.donnees() / "integrer.json") << contenu.dump(2);
    }
    // Throws on text that is not JSON; a test that damages the file has to read it back as raw
    // text.
    json integrations() { return json::parse(std::ifstream(essai.donnees() / "integrer.json")); }

    soutien::DossierTemporaire tmp;
    soutien::AppliEssai essai;
    std::shared_ptr<plateforme::essai::CorbeilleEssai> corbeille;
    // Declared before pose, hence destroyed after it.
    plateforme::Remplacements remplacements;
    std::optional<plateforme::PoseRemplacements> pose;
    registre::Instantane instantane;
};

TEST_F(Menage, UnDossierDejaASaPlaceEstInstalleSansDeplacement) {
    // ecrire returns the file's path, so parent_path is the folder itself.
    const fs::path lien = tmp.ecrire("VELK/Un/set.als", "s").parent_path();
    relier(essai.appli, "p1", lien);
    ecrire_integrations({{"p1", lien.string()}});
    soutien::executer(passe_integration(essai.appli));
    EXPECT_EQ(integrations(), json::object());
    EXPECT_TRUE(fs::exists(lien / "set.als"));
    EXPECT_TRUE(corbeille->jetes().empty());
    EXPECT_EQ(registre::lire(essai.appli)->projets.at(registre::cle_de(lien)), "p1");
    // This is the wording logged for a move. Here the request names the folder already linked, so
    // the pass records it in the registry and drops the request without moving anything.
    EXPECT_EQ(essai.journal().find("est maintenant"), std::string::npos);
}

TEST_F(Menage, UnePlaceVideVaALaCorbeilleAvant) {
    // Both rounds share one application and one trash: a lone .DS_Store counts as empty just like
    // a bare folder, and each round throws away one occupant, hence the 2 at the end. The log
    // builds up too, but the line looked for carries paths unique to its round.
    for (const std::string occupant : {"vide", ".DS_Store"}) {
        SCOPED_TRACE(occupant);
        const fs::path cible = tmp / "VELK" / ("place " + occupant);
        if (occupant == "vide") {
            fs::create_directories(cible);
        } else {
            tmp.ecrire(cible / ".DS_Store", "x");
        }
        relier(essai.appli, occupant, cible);
        const fs::path source = tmp.ecrire("Dehors/" + occupant + "/voix.wav", "v").parent_path();
        ecrire_integrations({{occupant, source.string()}});
        soutien::executer(passe_integration(essai.appli));
        EXPECT_EQ(integrations(), json::object());
        EXPECT_TRUE(fs::exists(cible / "voix.wav"));
        EXPECT_FALSE(fs::exists(source));
        EXPECT_NE(essai.journal().find("« " + source.string() + " » est maintenant « " +
                                       cible.string() + " »"),
                  std::string::npos);
    }
    EXPECT_EQ(corbeille->jetes().size(), 2u);
}

TEST_F(Menage, UnDossierQuUnProgrammeTientAttendQuIlLeLache) {
    const fs::path cible = tmp / "VELK/Un";
    fs::create_directories(cible);
    relier(essai.appli, "p1", cible);
    const fs::path source = tmp.ecrire("Dehors/Un/Un.als", "set").parent_path();
    ecrire_integrations({{"p1", source.string()}});
    {
        // Holds the set open until the end of this block; the pass after it finds the folder
        // released.
        soutien::FichierTenu live(source / "Un.als");
        soutien::executer(passe_integration(essai.appli));
        EXPECT_TRUE(fs::exists(source / "Un.als"));
        // is_empty throws if the folder is gone, so this also shows that the empty place was not
        // sent to the trash before the source was known to be movable.
        EXPECT_TRUE(fs::is_empty(cible));
        // The request stays in the file, which is what lets the next pass try again; a held folder
        // is not logged as a refusal.
        EXPECT_EQ(integrations(), (json{{"p1", source.string()}}));
        EXPECT_EQ(essai.journal().find("pas intégré"), std::string::npos) << essai.journal();
    }
    soutien::executer(passe_integration(essai.appli));
    EXPECT_TRUE(fs::exists(cible / "Un.als"));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(integrations(), json::object());
}

TEST_F(Menage, UnDossierSurUnAutreDisqueResteEtLeDitUneFois) {
    std::error_code ec;
    const fs::path ailleurs =
        fs::path("/dev/shm") / ("velk-integrer-" + std::to_string(::getpid()));
    fs::create_directories(ailleurs / "Un", ec);
    const auto meme = plateforme::meme_volume(ailleurs, tmp.chemin());
    // The case needs two real volumes: it is skipped when the folder cannot be made, when the
    // volumes cannot be compared, or when they are the same.
    if (ec || !meme || *meme) {
        fs::remove_all(ailleurs, ec);
        GTEST_SKIP() << "pas de second disque ici";
    }
    std::ofstream(ailleurs / "Un/Un.als") << "set";
    const fs::path cible = tmp / "VELK/Un";
    fs::create_directories(cible);
    relier(essai.appli, "p1", cible);
    ecrire_integrations({{"p1", (ailleurs / "Un").string()}});
    soutien::executer(passe_integration(essai.appli));
    soutien::executer(passe_integration(essai.appli));
    // Noted before the clean-up, which comes ahead of the checks so that a failing ASSERT cannot
    // leave the folder behind.
    const bool reste = fs::exists(ailleurs / "Un/Un.als");
    fs::remove_all(ailleurs, ec);
    EXPECT_TRUE(reste);
    EXPECT_TRUE(fs::is_empty(cible));
    EXPECT_TRUE(corbeille->jetes().empty());
    EXPECT_EQ(integrations(), (json{{"p1", (ailleurs / "Un").string()}}));
    const std::string ligne = "bibliothèque : « " + (ailleurs / "Un").string() +
                              " » pas intégré (il est sur un autre disque que sa place « " +
                              cible.string() + " » : il reste où il est)";
    const auto journal = essai.journal();
    const auto premiere = journal.find(ligne);
    ASSERT_NE(premiere, std::string::npos) << journal;
    // Two passes ran and the request is still there, yet the line appears once.
    EXPECT_EQ(journal.find(ligne, premiere + 1), std::string::npos);
}

TEST_F(Menage, UnePlacePriseRefuseEtGardeLesDeux) {
    const fs::path cible = tmp.ecrire("VELK/Un/autre.wav", "a").parent_path();
    relier(essai.appli, "p1", cible);
    const fs::path source = tmp.ecrire("Dehors/Un/voix.wav", "v").parent_path();
    ecrire_integrations({{"p1", source.string()}});
    soutien::executer(passe_integration(essai.appli));
    soutien::executer(passe_integration(essai.appli));
    const std::string ligne = "bibliothèque : « " + source.string() +
                              " » pas intégré (sa place « " + cible.string() +
                              " » est déjà prise : les deux sont gardés, à trancher)";
    const auto journal = essai.journal();
    const auto premiere = journal.find(ligne);
    ASSERT_NE(premiere, std::string::npos) << journal;
    // Unlike the other-disk case, this refusal is logged again at each pass, as the user has to
    // settle it.
    EXPECT_NE(journal.find(ligne, premiere + 1), std::string::npos);
    EXPECT_EQ(integrations(), (json{{"p1", source.string()}}));
    EXPECT_TRUE(fs::exists(source / "voix.wav"));
    EXPECT_TRUE(fs::exists(cible / "autre.wav"));
}

TEST_F(Menage, UnePlaceDAutruiOuQueLaCorbeilleRefuse) {
    const fs::path a_autrui = tmp / "VELK/Autrui";
    fs::create_directories(a_autrui);
    // The registry gives this folder to project q while the link gives it to p1.
    lier(a_autrui, "q");
    relier(essai.appli, "p1", a_autrui);
    const fs::path vide = tmp / "VELK/Vide";
    fs::create_directories(vide);
    relier(essai.appli, "p2", vide);
    const fs::path s1 = tmp.ecrire("Dehors/1/a.wav", "a").parent_path();
    const fs::path s2 = tmp.ecrire("Dehors/2/a.wav", "a").parent_path();
    ecrire_integrations({{"p1", s1.string()}, {"p2", s2.string()}});
    // The trash refuses everything here, and the place belonging to q is empty as well. Its line
    // still names the other project, so ownership is checked before the trash is tried.
    corbeille->refuser(plateforme::EchecCorbeille{15, "refus"});
    soutien::executer(passe_integration(essai.appli));
    const auto journal = essai.journal();
    EXPECT_NE(journal.find("« " + s1.string() + " » pas intégré (« " + a_autrui.string() +
                           " » est déjà le dossier d'un autre projet"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("« " + s2.string() + " » pas intégré (« " + vide.string() +
                           " » n'a pas pu aller à la Corbeille (15))"),
              std::string::npos)
        << journal;
    EXPECT_TRUE(fs::exists(s1) && fs::exists(s2) && fs::exists(vide));
    // Both refusals keep their request for a later pass.
    EXPECT_EQ(integrations().size(), 2u);
}

TEST_F(Menage, LaReecritureGardeLesDemandesPlusRecentes) {
    ecrire_integrations({{"p1", "/ancien"}, {"p2", "/b"}, {"p3", "/c"}});
    // p1 was asked again for another folder and p4 added while the pass handled p1, p2 and p3.
    ecrire_integrations({{"p1", "/nouveau"}, {"p2", "/b"}, {"p3", "/c"}, {"p4", "/d"}});
    // A request is removed only if both its id and its folder match what was handled: p2 and p3
    // go, p1 stays because it now names /nouveau, and p4 was not in the list.
    ASSERT_TRUE(retirer_integrations(essai.appli, {{"p1", "/ancien"}, {"p2", "/b"}, {"p3", "/c"}}));
    EXPECT_EQ(integrations(), (json{{"p1", "/nouveau"}, {"p4", "/d"}}));

    std::ofstream(essai.donnees() / "integrer.json") << "{pas du json";
    // Reading a damaged file gives an empty list, but rewriting from that list would wipe the
    // user's requests. So the removal fails instead and the file keeps its exact text.
    EXPECT_TRUE(lire_integrations(essai.appli).empty());
    const auto refus = retirer_integrations(essai.appli, {{"p1", "/nouveau"}});
    ASSERT_FALSE(refus);
    EXPECT_TRUE(refus.error().starts_with("integrer.json illisible, rien n'est récrit ("))
        << refus.error();
    EXPECT_EQ(soutien::DossierTemporaire::lire(essai.donnees() / "integrer.json"), "{pas du json");
}

TEST_F(Menage, UnDossierDisparuNExistePlus) {
    ecrire_integrations({{"p1", (tmp / "absent").string()}});
    soutien::executer(passe_integration(essai.appli));
    EXPECT_NE(essai.journal().find("« " + (tmp / "absent").string() +
                                   " » n'existe plus, rien à intégrer"),
              std::string::npos);
    // Nothing is left to move, so the request is dropped rather than tried at every pass.
    EXPECT_EQ(integrations(), json::object());
}

// Takes seconds since the Unix epoch, as the registry's dates do. The file clock may count from
// another epoch, hence the conversion.
void dater(const fs::path& chemin, std::int64_t secondes) {
    fs::last_write_time(chemin, std::chrono::file_clock::from_sys(
                                    std::chrono::sys_seconds(std::chrono::seconds(secondes))));
}

TEST_F(Menage, LeRattrapageOublieRedateEtLaisseLesGrosFichiersALaMontee) {
    const fs::path dossier = tmp / "VELK/Un";
    const auto petit = tmp.ecrire("VELK/Un/petit.wav", "contenu");
    // One byte differs, at offset 280,000 of 300,000. Size and fingerprint both stay the same, so
    // only the date can betray the edit.
    const std::string gros_avant(300'000, 'a');
    std::string gros_apres = gros_avant;
    gros_apres[280'000] = 'b';
    const auto gros = tmp.ecrire("VELK/Un/gros.wav", gros_avant);
    const auto empreinte_petit = *empreinte::calculer(petit, 7);
    const auto empreinte_gros = *empreinte::calculer(gros, 300'000);
    tmp.ecrire("VELK/Un/gros.wav", gros_apres);
    // The edit lies past the bytes the fingerprint covers: the fingerprint cannot tell.
    ASSERT_EQ(*empreinte::calculer(gros, 300'000), empreinte_gros);
    dater(petit, 1'700'000'000);
    dater(gros, 1'700'000'000);
    const auto casse = tmp.ecrire("VELK/Un/Casse.wav", "c");
    tmp.ecrire("VELK/Un/.cache", "");
    lier(dossier, "p");
    // Size 7 is the length of "contenu". The registry's date is older than the one on disk, but
    // the fingerprint matches, so the entry only needs the new date.
    ficher(petit, {"f1", "p", 1, empreinte_petit, 7, 1'600'000'000, "site"});
    ficher(gros, {"f2", "p", 1, empreinte_gros, 300'000, 1'600'000'000, "site"});
    ficher(dossier / "parti.wav", {"f3", "p", 1, "", 1, 1, "site"});
    ficher(casse, {"f4", "p", 1, "", 1, 1, "site"});
    ficher(dossier / "casse.wav", {"f4", "p", 1, "", 1, 1, "site"});
    // "Unautre" begins with the text "Un" without being under it: its entry must survive although
    // the file does not exist.
    ficher(tmp / "VELK/Unautre/x.wav", {"f5", "p", 1, "", 1, 1, "site"});

    const auto bilan = rattraper_registre(essai.appli, dossier);
    // The four files on disk: petit.wav, gros.wav, Casse.wav and .cache. The two forgotten entries
    // are parti.wav, which is gone, and casse.wav, whose exact spelling is not on disk.
    EXPECT_EQ(bilan.fichiers.size(), 4u);
    EXPECT_EQ(bilan.redates, 1u);
    EXPECT_EQ(bilan.oublies, 2u);
    ASSERT_NE(fiche(petit), nullptr);
    EXPECT_EQ(fiche(petit)->modifie, 1'700'000'000u);
    ASSERT_NE(fiche(gros), nullptr);
    // The old date is kept on purpose: redating would make the edited file look unchanged, whereas
    // the gap in dates leaves it to the upload to decide.
    EXPECT_EQ(fiche(gros)->modifie, 1'600'000'000u);
    EXPECT_EQ(fiche(dossier / "parti.wav"), nullptr);
    EXPECT_EQ(fiche(dossier / "casse.wav"), nullptr);
    EXPECT_NE(fiche(casse), nullptr);
    EXPECT_NE(fiche(tmp / "VELK/Unautre/x.wav"), nullptr);
}

TEST_F(Menage, LeRattrapageTrouveLesFichesDesSousDossiersEtGardeLesCassesQueLeDisqueTient) {
    const fs::path dossier = tmp / "VELK/Deux";
    // This disk tells letter cases apart: both names are files of their own, both kept.
    const auto ete = tmp.ecrire("VELK/Deux/Sons/Été.wav", "e");
    // An accented pair and a plain K/k pair, at two depths, so that both case folding and the walk
    // through subfolders are covered.
    const auto ete_bas = tmp.ecrire("VELK/Deux/Sons/été.wav", "e");
    const auto k = tmp.ecrire("VELK/Deux/Sons/Prises/k.wav", "k");
    const auto k_haut = tmp.ecrire("VELK/Deux/Sons/Prises/K.wav", "k");
    lier(dossier, "p");
    ficher(ete, {"f1", "p", 1, "", 1, 1, "site"});
    ficher(ete_bas, {"f2", "p", 1, "", 1, 1, "site"});
    ficher(k, {"f3", "p", 1, "", 1, 1, "site"});
    ficher(k_haut, {"f4", "p", 1, "", 1, 1, "site"});
    ficher(dossier / "Sons/Prises/parti.wav", {"f5", "p", 1, "", 1, 1, "site"});
    // A folder whose text only starts like the linked one's is not under it.
    ficher(tmp / "VELK/Deux bis/Sons/été.wav", {"f6", "p", 1, "", 1, 1, "site"});

    const auto bilan = rattraper_registre(essai.appli, dossier);
    EXPECT_EQ(bilan.fichiers.size(), 4u);
    // Only parti.wav has no file under the folder; the entry in "Deux bis" is outside it and is
    // not counted.
    EXPECT_EQ(bilan.oublies, 1u);
    for (const auto& chemin : {ete, ete_bas, k, k_haut}) {
        EXPECT_NE(fiche(chemin), nullptr) << chemin;
    }
    EXPECT_EQ(fiche(dossier / "Sons/Prises/parti.wav"), nullptr);
    EXPECT_NE(fiche(tmp / "VELK/Deux bis/Sons/été.wav"), nullptr);
}

TEST_F(Menage, LeControleDesLiensReprendLesFichesDUnDossierDisparu) {
    const fs::path lien = tmp / "VELK/Un";
    fs::create_directories(lien);
    fs::create_directories(tmp / "VELK/Deux");
    fs::create_directories(tmp / "VELK/Trois");
    relier(essai.appli, "p1", lien);
    relier(essai.appli, "p2", tmp / "VELK/Deux");
    relier(essai.appli, "p3", tmp / "VELK/Trois");
    // Never created on disk: only the registry still knows this folder, as the former place of p1.
    const fs::path ancien = tmp / "Ancien";
    lier(ancien, "p1");
    ficher(ancien / "a.wav", {"f", "p1", 1, "", 1, 1, "site"});
    lier(tmp / "VELK/Trois", "p3");

    const auto suivis = liens_a_rattraper(essai.appli);
    // p1 is followed because its entries were taken over from the vanished folder, p3 because it
    // already had its own record. p2 has a link but nothing in the registry, so it is left out and
    // logged.
    EXPECT_EQ(suivis, (std::vector<std::pair<fs::path, std::string>>{{lien, "p1"},
                                                                     {tmp / "VELK/Trois", "p3"}}));
    // The entry moves by its key alone, from Ancien/a.wav to Un/a.wav: no a.wav exists in either
    // place.
    EXPECT_NE(fiche(lien / "a.wav"), nullptr);
    EXPECT_EQ(fiche(ancien / "a.wav"), nullptr);
    const auto journal = essai.journal();
    EXPECT_NE(journal.find("bibliothèque : fiches de « " + ancien.string() + " » reprises par « " +
                           lien.string() + " »"),
              std::string::npos);
    EXPECT_NE(journal.find("bibliothèque : « " + (tmp / "VELK/Deux").string() +
                           " » sans fiches au registre, pas suivi"),
              std::string::npos);
}

TEST(FichierAGarder, NomsFabriquesIgnoresEtVides) {
    soutien::DossierTemporaire tmp;
    EXPECT_TRUE(fichier_a_garder(tmp.ecrire("a.wav", "x")));
    EXPECT_FALSE(fichier_a_garder(tmp.ecrire("vide.wav", "")));
    EXPECT_FALSE(fichier_a_garder(tmp.ecrire(".cache", "x")));
    // A file that does not exist gives false, not an exception.
    EXPECT_FALSE(fichier_a_garder(tmp / "absent.wav"));
}

} // namespace
} // namespace velk::bibliotheque
