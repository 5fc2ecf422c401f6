/*
 * Checks how an activity is given its sound folder: which folders are refused, what an accepted
 * choice leaves behind, and how the folder picker answers when it is asked twice. The choices run
 * on a temporary tree and a test application whose data folder holds activites.json. Each outcome
 * is judged from outside, by reading back that file, the journal, the shell's events and the
 * mirror's state. An accepted choice must be on disk before it is announced, since listeners read
 * the file again. The picker cases use a test shell whose dialogs are answered by the test itself.
 */
#include "activites/activite.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "miroir/etat_miroir.hpp"
#include "pont/pont.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/attendre.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/executer.hpp"

namespace velk::activite {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// The refusal sentences are compared whole, inside the returned Echec, so a word changed in the
// program has to be changed here too.
const std::string TROP_LARGE =
    "Choisis le dossier des sons, pas le disque entier ni ton dossier personnel.";
const std::string SYNCHRONISE =
    "Le Bureau et Documents sont synchronisés par iCloud : choisis un dossier hors d'iCloud, par "
    "exemple dans « VELK » de ton dossier personnel.";
const std::string PAS_UN_DOSSIER = "Ce dossier n'existe pas, ou n'est pas un dossier.";
const std::string DEJA_SUIVI =
    "Ce dossier est déjà suivi par une autre activité. Un dossier n'appartient qu'à une seule "
    "activité.";

// The folder named is the one already followed, not the one just chosen. The sentence is the same
// whether the choice contains that folder or lies inside it.
std::string l_un_dans_l_autre(const std::string& autre) {
    return "Ce dossier et « " + autre +
           " », déjà suivi par une autre activité, sont l'un dans l'autre. Choisis-en deux "
           "séparés.";
}

// A home folder with its Desktop and Documents, and beside it a tree of sound folders: o2 follows
// sons/Label, o3 follows sons/a.
struct Arbre {
    // Several names are near misses: "Documents 2" and "Label 2" begin with the text of a
    // protected or followed folder, "label" differs from "Label" by case alone, and "a\b" begins
    // with the text of "a". Comparing text prefixes instead of whole path components would wrongly
    // refuse them.
    Arbre() {
        for (const char* d : {"maison/Desktop", "maison/Documents/x", "maison/Documents 2",
                              "maison/Musique", "sons/Label/Demos", "sons/Label 2", "sons/label",
                              "sons/a", "sons/a\\b", "sons/Cible"}) {
            fs::create_directories(racine / d);
        }
        racine.ecrire("sons/son.wav", "RIFF");
        // The link's target is in the list above, so it exists before the link is made.
        fs::create_directory_symlink(racine / "sons/Cible", racine / "sons/lien");
        remettre();
    }
    std::string label() const { return (racine / "sons/Label").string(); }
    std::string a() const { return (racine / "sons/a").string(); }
    // The paths are inserted without JSON escaping, so the temporary folder's own path must
    // contain no quote or backslash.
    std::string contenu_initial() const {
        return "{\n  \"o2\": \"" + label() + "\",\n  \"o3\": \"" + a() + "\"\n}";
    }
    // Puts o2 and o3 back alone. Cases that share one tree call it first, so that a folder taken
    // in one case does not refuse the next.
    void remettre() { essai.dossier.ecrire("activites.json", contenu_initial()); }
    std::string suivis() const { return DossierTemporaire::lire(essai.dossier / "activites.json"); }
    // Passes maison as the home folder, so the checks on the home, Desktop and Documents folders
    // run on the temporary tree and not on the real account.
    Resultat<void> suivre(std::string_view org, const fs::path& dossier) {
        return suivre_dossier(essai.appli, org, dossier, racine / "maison");
    }

    // The mirror switched on by a choice waits on this clock, which never moves here.
    socle::horloge::Manuelle horloge;
    // Members are destroyed in reverse order of declaration, so the clock above outlives the
    // application.
    soutien::AppliEssai essai;
    DossierTemporaire racine;
};

// The refusals follow one another with no reset between them, so a write, journal line or event
// left by a single one shows up in the checks after the loop.
TEST(SuivreDossier, LesRefusNEcriventNiNeNotentNiNAnnoncentRien) {
    Arbre arbre;
    const fs::path r = arbre.racine.chemin();
    // Doubled slashes, a dot or a trailing slash must get the same answer as the plain path. The
    // folder sons contains both o2's and o3's folders, and the expected sentence names o2's.
    const std::vector<std::pair<fs::path, std::string>> cas = {
        {"/", TROP_LARGE},
        {"//", TROP_LARGE},
        {r / "maison", TROP_LARGE},
        {r.string() + "//maison/./", TROP_LARGE},
        {r / "maison/Desktop", SYNCHRONISE},
        {r / "maison/Documents/x", SYNCHRONISE},
        {r / "maison/Documents/", SYNCHRONISE},
        {r / "sons/son.wav", PAS_UN_DOSSIER},
        {r / "sons/absent", PAS_UN_DOSSIER},
        {r / "sons/Label", DEJA_SUIVI},
        {r.string() + "/sons//Label/", DEJA_SUIVI},
        {r / "sons", l_un_dans_l_autre(arbre.label())},
        {r / "sons/Label/Demos", l_un_dans_l_autre(arbre.label())},
    };
    const auto journal = arbre.essai.journal();
    for (const auto& [dossier, refus] : cas) {
        EXPECT_EQ(arbre.suivre("o1", dossier), Resultat<void>(Echec(refus))) << dossier;
    }
    EXPECT_EQ(arbre.suivis(), arbre.contenu_initial());
    EXPECT_EQ(arbre.essai.journal(), journal);
    EXPECT_TRUE(arbre.essai.coquille.evenements().empty());
    EXPECT_FALSE(fs::exists(arbre.essai.dossier / "activites.json.illisible"));
}

TEST(SuivreDossier, UnDossierAccepteEstEcritNoteEtAnnonceUneFoisApresLEcriture) {
    Arbre arbre;
    const fs::path r = arbre.racine.chemin();
    struct Cas {
        std::string org;
        fs::path dossier;
    };
    // On POSIX a backslash is an ordinary character in a name, so the third folder is a neighbour
    // of o3's folder. The last case gives o2 a folder inside its current one, which is allowed
    // because only other activities' folders count as conflicts.
    const std::vector<Cas> cas = {
        {"o1", r / "sons/Label 2"},
        {"o1", r / "sons/label"}, // letter case makes another folder
        {"o1", r / "sons/a\\b"},  // one name, not a folder inside o3's
        {"o1", r / "sons/lien"},  // a link to a folder, kept as chosen
        {"o1", r / "maison/Documents 2"},
        {"o1", r / "maison/Musique"},
        {"o2", r / "sons/Label/Demos"}, // inside its own folder: replaces it
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.dossier);
        arbre.remettre();
        // Holds the content of activites.json as a listener reads it at the moment of the
        // announcement. An event sent before the write would capture the old content and differ
        // from the file read afterwards.
        std::vector<std::string> vus_a_l_annonce;
        const auto ecoute =
            arbre.essai.coquille.ecouter(std::string(EVENEMENT_ACTIVITES), [&](const std::string&) {
                vus_a_l_annonce.push_back(arbre.suivis());
            });
        // The shell's events and the journal pile up from case to case, so each case measures only
        // what it adds to these starting points.
        const auto evenements = arbre.essai.coquille.evenements().size();
        const auto journal = arbre.essai.journal();

        ASSERT_TRUE(arbre.suivre(c.org, c.dossier));
        // The listener refers to a vector that lives for one turn of the loop, so it is removed
        // before that turn ends.
        arbre.essai.coquille.oublier(ecoute);

        auto attendu = lire_dossiers_suivis(arbre.essai.appli);
        EXPECT_EQ(attendu.at(c.org), c.dossier.string());
        // Choosing for o1 adds an entry to o2 and o3, which makes three. Choosing for o2 replaces
        // its entry, which leaves two.
        EXPECT_EQ(attendu.size(), c.org == "o1" ? 3U : 2U);
        EXPECT_EQ(attendu.at("o3"), arbre.a());
        ASSERT_EQ(vus_a_l_annonce.size(), 1U);
        EXPECT_EQ(vus_a_l_annonce[0], arbre.suivis());
        const auto apres = arbre.essai.coquille.evenements();
        ASSERT_EQ(apres.size(), evenements + 1);
        // The event names no particular target and carries an empty object: a listener learns that
        // something changed and reads the folders again.
        EXPECT_EQ(apres.back(), (plateforme::essai::EvenementEmis{
                                    std::nullopt, std::string(EVENEMENT_ACTIVITES), "{}"}));
        // Then the activity's mirror is switched on for the folder. The disk followers start on
        // threads of their own and say so when they run, which may come before or after (or in
        // the next case, for an earlier folder).
        std::string ajoute;
        {
            // The journal only grows during the case, so cutting off its earlier length leaves the
            // lines this choice added.
            std::istringstream lignes(arbre.essai.journal().substr(journal.size()));
            for (std::string ligne; std::getline(lignes, ligne);) {
                if (ligne.find(" suivi du Mac ") == std::string::npos) {
                    ajoute += ligne + "\n";
                }
            }
        }
        const auto suivi =
            " activité " + c.org + " : dossier suivi « " + c.dossier.string() + " »\n";
        const auto active = " miroir " + c.org + " : activé sur « " + c.dossier.string() + " »\n";
        EXPECT_NE(ajoute.find(suivi), std::string::npos) << ajoute;
        EXPECT_TRUE(ajoute.ends_with(active)) << ajoute;
        // Two lines in all, one found above and the other at the very end, leave no room for an
        // extra or repeated line.
        EXPECT_EQ(std::count(ajoute.begin(), ajoute.end(), '\n'), 2);
        EXPECT_TRUE(miroir::etat_de_l_activite(arbre.essai.appli, c.org)->actif);
    }
}

TEST(SuivreDossier, UnDossierQuiNEstPasDeLUtf8EstRetrouveParSesOctets) {
    Arbre arbre;
    // A lone E9 or E8 byte at the end of a name is not valid UTF-8. Both names therefore display
    // the same way while being different folders.
    const fs::path e9 = arbre.racine / std::string("sons/caf\xE9");
    const fs::path e8 = arbre.racine / std::string("sons/caf\xE8");
    fs::create_directories(e9);
    fs::create_directories(e8);
    ASSERT_TRUE(arbre.suivre("o1", e9));
    // In the file the bad byte is written as an escaped NUL followed by its two hex digits. A NUL
    // cannot occur in a path, so the mark cannot be confused with a real name.
    EXPECT_NE(arbre.suivis().find("/sons/caf\\u0000e9\""), std::string::npos) << arbre.suivis();
    // The journal is meant for reading and shows U+FFFD, bytes EF BF BD, in place of the bad byte.
    // The original name cannot be recovered from it.
    const std::string lisible = (arbre.racine / "sons/caf\xEF\xBF\xBD").string();
    EXPECT_NE(arbre.essai.journal().find("activité o1 : dossier suivi « " + lisible + " »"),
              std::string::npos)
        << arbre.essai.journal();

    // Read again from the files: the folder followed and the mirror's root are its bytes.
    EXPECT_EQ(dossier_suivi(arbre.essai.appli, "o1"), e9);
    const auto etat = miroir::lire_etat(arbre.essai.dossier / "miroir-o1.json");
    ASSERT_TRUE(etat);
    EXPECT_EQ(etat->racine, e9.native());

    // The same folder is known again; the one whose text reads alike is another folder.
    EXPECT_EQ(arbre.suivre("o4", e9), Resultat<void>(Echec(DEJA_SUIVI)));
    ASSERT_TRUE(arbre.suivre("o4", e8));
    EXPECT_EQ(dossier_suivi(arbre.essai.appli, "o4"), e8);
}

TEST(SuivreDossier, SansDossierPersonnelSesControlesSontSautes) {
    Arbre arbre;
    ASSERT_TRUE(
        suivre_dossier(arbre.essai.appli, "o1", arbre.racine / "maison/Desktop", std::nullopt));
    // The new folder contains the one o1 followed a moment ago. It is accepted because that
    // earlier folder belongs to the same activity and is being replaced.
    ASSERT_TRUE(suivre_dossier(arbre.essai.appli, "o1", arbre.racine / "maison", std::nullopt));
    EXPECT_EQ(lire_dossiers_suivis(arbre.essai.appli).at("o1"), arbre.racine / "maison");
}

TEST(SuivreDossier, UneEcritureRateeNeChangeRien) {
    Arbre arbre;
    // A folder occupying this name makes the write of activites.json fail, with no need to alter
    // permissions.
    fs::create_directory(arbre.essai.dossier / "activites.json.ecriture");
    EXPECT_EQ(arbre.suivre("o1", arbre.racine / "sons/Label 2"),
              Resultat<void>(Echec("L'écriture sur le disque a échoué.")));
    EXPECT_EQ(arbre.suivis(), arbre.contenu_initial());
    EXPECT_EQ(arbre.essai.journal().find("dossier suivi"), std::string::npos);
    EXPECT_TRUE(arbre.essai.coquille.evenements().empty());

    // An application built without a data folder has nowhere to write, and gives its own message
    // rather than the one for a failed write.
    app::Appli sans_donnees(std::nullopt);
    EXPECT_EQ(suivre_dossier(sans_donnees, "o1", arbre.racine / "sons/Label 2", std::nullopt),
              Resultat<void>(Echec("Dossier des données introuvable.")));
}

// Without the mirror's slot (an application the entry point did not make), the folder is still
// followed and the journal says that its mirror did not start.
TEST(SuivreDossier, SansLeCrochetDuMiroirLeDossierEstSuiviEtLeJournalLeDit) {
    Arbre arbre;
    // Shares the shell and the data folder with the fixture's application, so its journal lines
    // can be read through the fixture.
    app::Appli nue(arbre.essai.coquille, arbre.essai.donnees());
    ASSERT_TRUE(suivre_dossier(nue, "o1", arbre.racine / "sons/Label 2", std::nullopt));
    EXPECT_EQ(lire_dossiers_suivis(nue).at("o1"), arbre.racine / "sons/Label 2");
    EXPECT_NE(arbre.essai.journal().find("activité o1 : miroir non lancé, le programme n'est pas "
                                         "prêt"),
              std::string::npos)
        << arbre.essai.journal();
    EXPECT_FALSE(miroir::etat_de_l_activite(nue, "o1"));
}

// Both calls read, change and rewrite the same file. If they overlapped without a lock, the later
// write would bring o1 back or lose o2. One round may miss the overlap, hence the repetition.
TEST(SuivreDossier, ChoisirEtOublierEnMemeTempsGardentLesDeuxIssues) {
    Arbre arbre;
    const auto ancien = (arbre.racine / "sons/Label 2").string();
    // This folder neither contains nor lies inside the old one, so o2's choice is valid whichever
    // call goes first.
    const auto nouveau = (arbre.racine / "sons/Cible").string();
    for (int tour = 0; tour < 40; ++tour) {
        arbre.essai.dossier.ecrire("activites.json", "{\"o1\": \"" + ancien + "\"}");
        std::atomic<int> prets{0};
        // Each thread counts itself in, then spins until the count reaches 2, so that the two
        // calls start as close together as possible.
        auto depart = [&] {
            ++prets;
            while (prets.load() < 2) {
                std::this_thread::yield();
            }
        };
        // Each result is written by one thread and read after both joins, so neither needs a lock.
        Resultat<void> oubli;
        Resultat<void> choix;
        std::thread a([&] {
            depart();
            oubli = oublier_activite(arbre.essai.appli, "o1");
        });
        std::thread b([&] {
            depart();
            choix = suivre_dossier(arbre.essai.appli, "o2", nouveau, std::nullopt);
        });
        a.join();
        b.join();
        ASSERT_TRUE(oubli);
        ASSERT_TRUE(choix);
        ASSERT_EQ(lire_dossiers_suivis(arbre.essai.appli),
                  (std::map<std::string, std::string>{{"o2", nouveau}}))
            << "tour " << tour;
    }
}

TEST(ChoisirDossier, LeSelecteurSansDepartEtSesReponses) {
    soutien::AppliEssai essai;
    using plateforme::AdresseChoisie;
    using plateforme::CheminChoisi;
    // Each pair holds the dialog's reply and the folder expected from it. A file address is
    // decoded, so %20 becomes a space. Another scheme, or a file address naming another host,
    // yields no folder, just as no reply does.
    const std::vector<std::pair<std::optional<CheminChoisi>, std::optional<fs::path>>> cas = {
        {CheminChoisi(fs::path("/sons/Label")), fs::path("/sons/Label")},
        {std::nullopt, std::nullopt},
        {CheminChoisi(AdresseChoisie{"file:///sons/Nuits%20Courtes"}),
         fs::path("/sons/Nuits Courtes")},
        {CheminChoisi(AdresseChoisie{"sftp://hote/sons"}), std::nullopt},
        {CheminChoisi(AdresseChoisie{"file://autre/sons"}), std::nullopt},
    };
    for (const auto& [reponse, attendu] : cas) {
        // The reply is set before the call, so the dialog finds its answer waiting and the call
        // does not block the test.
        essai.coquille.repondre_dossier(reponse);
        EXPECT_EQ(choisir_dossier(essai.appli), attendu);
    }
    const auto dialogues = essai.coquille.dialogues();
    ASSERT_EQ(dialogues.size(), cas.size());
    for (const auto& d : dialogues) {
        EXPECT_EQ(d.genre, plateforme::essai::DialogueDemande::Genre::dossier);
        EXPECT_EQ(d.dossier.titre, "Quel dossier contient les sons de cette activité ?");
        EXPECT_EQ(d.dossier.dossier_depart, std::nullopt);
    }
}

TEST(ChoisirDossier, UnSeulDialogueALaFoisAvecCeluiDuPont) {
    soutien::OptionsAppliEssai options;
    // Dialogs now stay open until the test answers them, which leaves time to make a second
    // request.
    options.coquille.retenir_dialogues = true;
    soutien::AppliEssai essai(std::move(options));
    // The call blocks until its dialog is answered, so it runs on a thread of its own. The wait
    // below makes sure the dialog is open before the second request is made.
    auto premier = std::async(std::launch::async, [&] { return choisir_dossier(essai.appli); });
    ASSERT_TRUE(soutien::attendre_que([&] { return essai.coquille.dialogues_en_attente() == 1; }));

    // A second click of the panel, then the site's bridge: the open dialog comes forward.
    EXPECT_EQ(choisir_dossier(essai.appli), std::nullopt);
    EXPECT_TRUE(soutien::executer(pont::choisir_dossier(essai.appli, "Titre")).deja_ouvert);
    // One for the panel's second request and one for the bridge's. Neither opened a dialog of its
    // own, so the list of dialogs still has a single entry.
    EXPECT_EQ(essai.coquille.dialogues_ramenes(), 2U);
    EXPECT_EQ(essai.coquille.dialogues().size(), 1U);

    // Its answer goes to the request that opened it; the next one opens anew.
    essai.coquille.repondre_dossier(plateforme::CheminChoisi(fs::path("/sons/Label")));
    EXPECT_EQ(premier.get(), fs::path("/sons/Label"));
    // The same rule with the roles exchanged: the bridge holds the dialog and the panel's request
    // comes back empty.
    auto du_pont = std::async(std::launch::async, [&] {
        return soutien::executer(pont::choisir_dossier(essai.appli, "Titre")).dossier;
    });
    ASSERT_TRUE(soutien::attendre_que([&] { return essai.coquille.dialogues_en_attente() == 1; }));
    EXPECT_EQ(choisir_dossier(essai.appli), std::nullopt);
    essai.coquille.repondre_dossier(plateforme::CheminChoisi(fs::path("/sons/Nuits")));
    EXPECT_EQ(du_pont.get(), fs::path("/sons/Nuits"));
    EXPECT_EQ(essai.coquille.dialogues().size(), 2U);
    EXPECT_EQ(essai.coquille.dialogues_ramenes(), 3U);
}

} // namespace
} // namespace velk::activite
