/*
 * Exercises the mirror state from its JSON text up to the saves made during a running pass, on
 * real files in temporary folders. The lower tests write and read one file directly with
 * ecrire_etat and lire_etat. Those above them go through the application: an activity's state
 * lives in its own miroir-<org>.json, and in the common miroir.json too when that one names the
 * same activity. The last tests let a pass save its held copy while the stored state changes under
 * it, and check which side wins for each field.
 */
#include "miroir/etat_miroir.hpp"
#include "miroir/sous_dossier.hpp"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activites/activite.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// Builds a state with the other fields left at their defaults. Expected values compare whole
// states, so a stray counter or list entry fails a test as surely as a wrong root.
EtatMiroir etat(std::string org, std::string racine, bool actif = true) {
    EtatMiroir e;
    e.org = std::move(org);
    e.racine = std::move(racine);
    e.actif = actif;
    return e;
}

TEST(EtatMiroir, FichierEcritDansLOrdreDesChampsEtRelu) {
    DossierTemporaire tmp;
    EtatMiroir e = etat("o1", "/sons");
    e.arrete = "plus de réseau";
    e.fichiers_total = 3;
    e.passe = 2;
    e.hors_projet = {"/sons/a.wav"};
    e.maj = "1700000000";
    ecrire_etat(tmp / "miroir-o1.json", e);

    // The text is compared byte for byte: fixed field order, two-space indent, empty lists as []
    // on one line, untouched counters written as 0, maj kept as a string, and no newline after the
    // last brace.
    EXPECT_EQ(DossierTemporaire::lire(tmp / "miroir-o1.json"),
              "{\n  \"org\": \"o1\",\n  \"racine\": \"/sons\",\n  \"actif\": true,\n"
              "  \"arrete\": \"plus de réseau\",\n  \"fichiers_total\": 3,\n"
              "  \"octets_total\": 0,\n  \"fichiers_faits\": 0,\n  \"octets_faits\": 0,\n"
              "  \"passe\": 2,\n  \"echecs\": 0,\n  \"ranges_ailleurs\": [],\n"
              "  \"hors_projet\": [\n    \"/sons/a.wav\"\n  ],\n  \"vides\": [],\n"
              "  \"maj\": \"1700000000\"\n}");
    EXPECT_EQ(lire_etat(tmp / "miroir-o1.json"), e);
    // A save goes through a temporary named after the target plus the process id; after a
    // successful rename nothing of it remains.
    EXPECT_FALSE(fs::exists(tmp / ("miroir-o1.json." + std::to_string(::getpid()))));
}

TEST(EtatMiroir, UneRacineQuiNEstPasDeLUtf8GardeSesOctets) {
    DossierTemporaire tmp;
    const fs::path e9 = tmp / std::string("caf\xE9");
    fs::create_directories(e9);
    // This neighbour differs only in its invalid byte. Had a replacement character been written
    // for that byte, both folders would have the same text in the file and the root could not be
    // told from its neighbour.
    fs::create_directories(tmp / std::string("caf\xE8"));
    ecrire_etat(tmp / "miroir-o1.json", etat("o1", e9.native()));
    const std::string texte = DossierTemporaire::lire(tmp / "miroir-o1.json");
    EXPECT_NE(texte.find("/caf\\u0000e9\""), std::string::npos) << texte;
    const auto lu = lire_etat(tmp / "miroir-o1.json");
    ASSERT_TRUE(lu);
    EXPECT_EQ(lu->racine, e9.native());
    EXPECT_TRUE(fs::is_directory(fs::path(lu->racine)));
}

// When the rename fails, the temporary must be removed by the save itself, and the obstacle with
// its content stays in place.
TEST(EtatMiroir, UneSauvegardeRateeNeLaissePasDeTemporaire) {
    DossierTemporaire tmp;
    // A folder in the target's place: the rename fails, and says nothing, as every save does.
    fs::create_directories(tmp / "miroir-o1.json" / "occupe");
    ecrire_etat(tmp / "miroir-o1.json", etat("o1", "/sons"));
    EXPECT_TRUE(fs::is_directory(tmp / "miroir-o1.json" / "occupe"));
    EXPECT_FALSE(fs::exists(tmp / ("miroir-o1.json." + std::to_string(::getpid()))));
}

// Only org, racine and actif are required. An unknown key is skipped, but a repeated key, a wrong
// type, text after the object or a top-level array rejects the whole file, never just one field.
TEST(EtatMiroir, LectureStricte) {
    struct Cas {
        const char* contenu;
        bool lisible;
    };
    // The edges matter here: passe takes 255 and refuses 300, where a cut to eight bits would
    // quietly give 44. Null is accepted for arrete, yet refused for vides and maj.
    const std::vector<Cas> cas = {
        {R"( {"org":"o","racine":"/r","actif":false} )", true},
        {R"({"org":"o","racine":"/r","actif":true,"inconnu":[1,{}]})", true},
        {R"({"org":"o","racine":"/r","actif":true,"arrete":null,"passe":255})", true},
        {R"({"org":"o","racine":"/r"})", false},
        {R"({"org":"o","actif":true})", false},
        {R"({"org":"o","racine":"/r","actif":true,"actif":true})", false},
        {R"({"org":"o","racine":"/r","actif":true,"passe":300})", false},
        {R"({"org":"o","racine":"/r","actif":true,"fichiers_total":-1})", false},
        {R"({"org":"o","racine":"/r","actif":true,"octets_faits":1.5})", false},
        {R"({"org":"o","racine":"/r","actif":true,"vides":null})", false},
        {R"({"org":"o","racine":"/r","actif":true,"hors_projet":[3]})", false},
        {R"({"org":"o","racine":"/r","actif":true,"maj":null})", false},
        {R"({"org":"o","racine":"/r","actif":"oui"})", false},
        {R"({"org":"o","racine":"/r","actif":true} {})", false},
        {R"(["o","/r",true])", false},
        {"", false},
    };
    DossierTemporaire tmp;
    for (const auto& c : cas) {
        const auto chemin = tmp.ecrire("miroir-o.json", c.contenu);
        EXPECT_EQ(lire_etat(chemin).has_value(), c.lisible) << c.contenu;
    }
    // A missing file gives the same empty result as one that does not read.
    EXPECT_FALSE(lire_etat(tmp / "absent.json"));
}

TEST(EtatMiroir, ListeParOrgEtFichierCommun) {
    soutien::AppliEssai essai;
    const auto& d = essai.dossier;
    d.ecrire("miroir.json", R"({"org":"a1","racine":"/commun","actif":true})");
    d.ecrire("miroir-a1.json", R"({"org":"a1","racine":"/propre","actif":false})");
    d.ecrire("miroir-x.json", R"({"org":"Y","racine":"/y","actif":true})");
    d.ecrire("miroir-a-blanc.json", R"({"org":"blanc","racine":"/b","actif":true})");
    d.ecrire("miroir-vide.json", R"({"org":"","racine":"/v","actif":true})");
    d.ecrire("miroir-b.json", "abîmé");
    d.ecrire("autre.json", R"({"org":"z","racine":"/z","actif":true})");

    // Seven files yield two states. The two for a1 merge into one, and Y is found by the org in
    // the content although its file is named x. The empty org, the damaged text,
    // miroir-a-blanc.json and autre.json give nothing.
    const auto liste = etats(essai.appli);
    ASSERT_EQ(liste.size(), 2U);
    EXPECT_EQ(liste[0].org, "Y"); // byte order: upper case first
    // The activity's own file wins over the common one: /propre and not /commun.
    EXPECT_EQ(liste[1], etat("a1", "/propre", false));
    EXPECT_EQ(etat_de_l_activite(essai.appli, "a1"), etat("a1", "/propre", false));
    EXPECT_FALSE(etat_de_l_activite(essai.appli, "blanc"));
    // Identifiers are compared with their case, so A1 does not find a1.
    EXPECT_FALSE(etat_de_l_activite(essai.appli, "A1"));

    // Saving a1 rewrites both of its files; saving Y leaves miroir.json alone and writes its
    // own file beside the misnamed one.
    enregistrer_etat(essai.appli, etat("a1", "/neuf"));
    EXPECT_EQ(lire_etat(d / "miroir.json"), etat("a1", "/neuf"));
    EXPECT_EQ(lire_etat(d / "miroir-a1.json"), etat("a1", "/neuf"));
    enregistrer_etat(essai.appli, etat("Y", "/y2"));
    EXPECT_EQ(lire_etat(d / "miroir-Y.json"), etat("Y", "/y2"));
    EXPECT_EQ(lire_etat(d / "miroir.json"), etat("a1", "/neuf"));
}

// With only the common file present, a save creates the activity's own file and also updates the
// common one, because it names the same activity. Otherwise the two would disagree about actif.
TEST(EtatMiroir, UnEtatCommunSeulEstListeEtReecrit) {
    soutien::AppliEssai essai;
    essai.dossier.ecrire("miroir.json", R"({"org":"b2","racine":"/b","actif":true})");
    ASSERT_EQ(etats(essai.appli).size(), 1U);
    enregistrer_etat(essai.appli, etat("b2", "/b", false));
    EXPECT_EQ(lire_etat(essai.dossier / "miroir-b2.json"), etat("b2", "/b", false));
    EXPECT_EQ(lire_etat(essai.dossier / "miroir.json"), etat("b2", "/b", false));
}

TEST(EtatMiroir, UnEtatInchangeNEstPasReecrit) {
    soutien::AppliEssai essai;
    const auto& d = essai.dossier;
    // The same state in other bytes: a save of that very state leaves both files as they are,
    // a save of another one rewrites both.
    const std::string propre = R"({ "org": "a1", "racine": "/r", "actif": true })";
    // Spacing and key order differ from what ecrire_etat produces, so even a rewrite with equal
    // values would show in the byte comparison below.
    const std::string commun = R"({"racine":"/r","org":"a1","actif":true})";
    d.ecrire("miroir-a1.json", propre);
    d.ecrire("miroir.json", commun);
    ASSERT_EQ(etat_de_l_activite(essai.appli, "a1"), etat("a1", "/r"));
    enregistrer_etat(essai.appli, etat("a1", "/r"));
    EXPECT_EQ(d.lire(d / "miroir-a1.json"), propre);
    EXPECT_EQ(d.lire(d / "miroir.json"), commun);
    enregistrer_etat(essai.appli, etat("a1", "/r", false));
    EXPECT_EQ(lire_etat(d / "miroir-a1.json"), etat("a1", "/r", false));
    EXPECT_EQ(lire_etat(d / "miroir.json"), etat("a1", "/r", false));
    // Only the file that differs is written.
    d.ecrire("miroir.json", commun);
    // The own file already holds actif false from the previous save; only the common one was put
    // back to true.
    enregistrer_etat(essai.appli, etat("a1", "/r", false));
    EXPECT_EQ(lire_etat(d / "miroir.json"), etat("a1", "/r", false));
}

TEST(EtatMiroir, UnEtatQuiNeSeLitPasEstGardeAvantDEtreRemplace) {
    soutien::AppliEssai essai;
    const auto chemin = essai.dossier / "miroir-a.json";
    // Two ways of not reading: text that is not JSON, and valid JSON that lacks the required
    // actif.
    for (const std::string abime : {"abîmé", R"({"org":"a","racine":"/r"})"}) {
        SCOPED_TRACE(abime);
        // Removes the copy kept by the previous round, so the check below can only see the one
        // made in this round.
        fs::remove(essai.dossier / "miroir-a.json.illisible");
        essai.dossier.ecrire("miroir-a.json", abime);
        {
            // While it can be neither read nor kept aside, no save writes over it.
            soutien::LectureRefusee refus({chemin});
            enregistrer_etat(essai.appli, etat("a", "/neuf"));
            EXPECT_EQ(DossierTemporaire::lire(chemin), abime);
        }
        // The refusal ended with the block above. This save first keeps the damaged bytes under
        // .illisible, logs it, and only then puts the new state in place.
        enregistrer_etat(essai.appli, etat("a", "/neuf"));
        EXPECT_EQ(DossierTemporaire::lire(essai.dossier / "miroir-a.json.illisible"), abime);
        EXPECT_NE(essai.journal().find("disque : « miroir-a.json » illisible, copie gardée sous "
                                       "« miroir-a.json.illisible »"),
                  std::string::npos);
        EXPECT_EQ(lire_etat(chemin), etat("a", "/neuf"));
    }
}

// The org becomes part of a file name, so one that holds a separator, or is empty, must not be
// saved at all.
TEST(EtatMiroir, UnIdentifiantNeSortPasDuDossierDesDonnees) {
    soutien::AppliEssai essai;
    for (const char* org : {"../../evil", "a/b", ""}) {
        enregistrer_etat(essai.appli, etat(org, "/r"));
    }
    EXPECT_FALSE(fs::exists(essai.dossier.chemin().parent_path() / "evil.json"));
    // Taken literally, a/b would need a folder miroir-a to hold b.json.
    EXPECT_FALSE(fs::exists(essai.dossier / "miroir-a"));
    EXPECT_TRUE(etats(essai.appli).empty());
    // Without a data folder there is no path to give, and the list is empty instead of failing.
    app::Appli sans_donnees(std::nullopt);
    EXPECT_FALSE(chemin_donnees(sans_donnees, "miroir.json"));
    EXPECT_TRUE(etats(sans_donnees).empty());
}

TEST(EtatMiroir, EstDansParComposants) {
    struct Cas {
        const char* chemin;
        std::optional<std::string_view> racine;
        bool dedans;
    };
    // The root counts as inside itself, and trailing slashes do not matter. Whole components are
    // compared, so artistesB is not under artistes. A missing root, or one made only of slashes,
    // contains nothing. The backslash is an ordinary character: C:\Sons\A is one single component,
    // hence not inside C:\Sons.
    const std::vector<Cas> cas = {
        {"/studio/artistes", "/studio/artistes/", true},
        {"/studio/artistes/", "/studio/artistes", true},
        {"/studio/artistes/ana", "/studio/artistes/", true},
        {"/studio/artistesB", "/studio/artistes/", false},
        {"/studio", "/studio/artistes", false},
        {"/x", std::nullopt, false},
        {"/x", "///", false},
        {"C:\\Sons\\A", "C:\\Sons", false},
        {"C:\\Sons", "C:\\Sons", true},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(est_dans(c.chemin, c.racine), c.dedans) << c.chemin;
    }
}

TEST(EtatMiroir, LesEtatsSousLaRacineDuStudioSontInvisibles) {
    struct Cas {
        const char* studio; // content of studio-artists.json, nullptr: no file
        const char* racine; // root of the mirror state
        bool liste;
    };
    // The same root with and without its final slash must hide the same states.
    const char* const AVEC_BARRE = R"({"racine":"/studio/artistes/","actif":true})";
    const char* const SANS_BARRE = R"({"racine":"/studio/artistes","actif":true})";
    const std::vector<Cas> cas = {
        {nullptr, "/studio/artistes", true},
        {AVEC_BARRE, "/studio/artistes", false},
        {AVEC_BARRE, "/studio/artistes/", false},
        {AVEC_BARRE, "/studio/artistes/ana", false},
        {SANS_BARRE, "/studio/artistes/ana", false},
        {SANS_BARRE, "/studio/artistesB", true},
        {SANS_BARRE, "/studio", true},
        // Studio mode off still keeps the mirror away from its root.
        {R"({"racine":"/studio/artistes","actif":false})", "/studio/artistes/ana", false},
        // A studio file that does not read excludes nothing.
        {R"({"racine":"/studio/artistes"})", "/studio/artistes/ana", true},
        {R"({"racine":"/studio/artistes","actif":true,"racine":"/x"})", "/studio/artistes", true},
        {"{", "/studio/artistes", true},
        {R"({"racine":"C:\\Studio","actif":true})", "C:\\Studio", false},
        {R"({"racine":"C:\\Studio","actif":true})", "C:\\Studio\\ana", true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.studio ? c.studio : "(pas de fichier)") + " / " + c.racine);
        soutien::AppliEssai essai;
        if (c.studio) {
            essai.dossier.ecrire("studio-artists.json", c.studio);
        }
        // Written directly, without enregistrer_etat, so the file exists in every case and only
        // the reading side decides whether it shows.
        ecrire_etat(essai.dossier / "miroir-a.json", etat("a", c.racine));
        // The list and the lookup by activity must apply the same exclusion.
        EXPECT_EQ(etats(essai.appli).size(), c.liste ? 1U : 0U);
        EXPECT_EQ(etat_de_l_activite(essai.appli, "a").has_value(), c.liste);
        // Neither a hidden state nor a studio file that does not read leaves a line in the log.
        EXPECT_EQ(essai.journal(), "");
    }
}

// A pass holds its copy of the state while the user pauses the mirror or moves it to another
// root: its job saves and its end keep what the user stored, and the holder learns of it.
TEST(EtatMiroir, LaPasseGardeLaPauseEtLaRacineStockees) {
    for (const bool nouvelle_racine : {false, true}) {
        SCOPED_TRACE(nouvelle_racine ? "nouvelle racine" : "pause");
        soutien::AppliEssai essai;
        enregistrer_etat(essai.appli, etat("a", "/sons"));
        // A copy, as a pass holds it: the change made below reaches the stored state but not this
        // one until the next save.
        EtatMiroir tenu = *etat_de_l_activite(essai.appli, "a");
        tenu.fichiers_total = 10;
        enregistrer_de_passe(essai.appli, tenu);

        (void)modifier_etat(essai.appli, "a", [&](EtatMiroir& e) {
            if (nouvelle_racine) {
                e.racine = "/ailleurs";
            } else {
                e.actif = false;
            }
        });

        // A job's save: the counters are the pass's, the user's change stays and comes back.
        tenu.fichiers_faits = 1;
        tenu.maj = "1700000000";
        enregistrer_de_passe(essai.appli, tenu);
        auto stocke = *etat_de_l_activite(essai.appli, "a");
        EXPECT_EQ(stocke.fichiers_faits, 1U);
        EXPECT_EQ(stocke.fichiers_total, 10U);
        EXPECT_EQ(stocke.maj, "1700000000");
        // Moving the root leaves the mirror on and pausing turns it off, so the loop's flag is
        // also the expected value of actif.
        EXPECT_EQ(stocke.actif, nouvelle_racine);
        EXPECT_EQ(stocke.racine, nouvelle_racine ? "/ailleurs" : "/sons");
        // The save takes the held state by reference and updates it, which is how the pass learns
        // that it was paused or moved.
        EXPECT_EQ(tenu.actif, stocke.actif);
        EXPECT_EQ(tenu.racine, stocke.racine);

        // The end of a pass with failures would switch the mirror on again for a replay.
        tenu.echecs = 2;
        tenu.actif = true;
        enregistrer_de_passe(essai.appli, tenu);
        stocke = *etat_de_l_activite(essai.appli, "a");
        // In the pause round the copy says on and the stored state says off: off wins, while the
        // failure count from the same save is kept.
        EXPECT_EQ(stocke.actif, nouvelle_racine);
        EXPECT_EQ(stocke.echecs, 2U);
    }
}

TEST(EtatMiroir, LaFinDUnePasseSansChangementEcritSaCopie) {
    soutien::AppliEssai essai;
    EtatMiroir tenu = etat("a", "/sons");
    tenu.vides = {"gardé"};
    enregistrer_de_passe(essai.appli, tenu); // nothing stored yet: the holder's copy is written
    tenu.actif = false;                      // a clean pass switches the mirror off
    tenu.fichiers_faits = 4;
    enregistrer_de_passe(essai.appli, tenu);
    // Switching off gets through because the stored state was still on. A pass may turn the mirror
    // off, but not turn it back on over a stored pause.
    EXPECT_EQ(etat_de_l_activite(essai.appli, "a"), tenu);
    // With no stored state the callback is not run, the result is false and no file is created.
    EXPECT_FALSE(modifier_etat(essai.appli, "absente", [](EtatMiroir&) { FAIL(); }));
    EXPECT_FALSE(fs::exists(essai.dossier / "miroir-absente.json"));
}

// A forgetting and forty saves of a pass run at once on the same state. Neither may erase the
// other's fields: actif ends off and the counter ends at the last value saved.
TEST(EtatMiroir, OublierPendantLesSauvegardesDUnePasseGardeLesDeux) {
    // The interleaving differs from run to run; several rounds give it more chances to vary.
    for (int essai_n = 0; essai_n < 3; ++essai_n) {
        soutien::AppliEssai essai;
        essai.dossier.ecrire("activites.json", R"({"a":"/sons"})");
        enregistrer_etat(essai.appli, etat("a", "/sons"));
        // Until the join only the thread touches this copy; the main thread uses it again
        // afterwards.
        EtatMiroir tenu = etat("a", "/sons");
        constexpr int SAUVEGARDES = 40;
        std::thread passe([&] {
            for (int i = 1; i <= SAUVEGARDES; ++i) {
                tenu.fichiers_faits = static_cast<std::uint64_t>(i);
                enregistrer_de_passe(essai.appli, tenu);
            }
        });
        ASSERT_TRUE(activite::oublier_activite(essai.appli, "a"));
        passe.join();
        // The held copy starts switched on, so a save that wrote it whole after the forgetting
        // would revive the mirror.
        EXPECT_FALSE(etat_de_l_activite(essai.appli, "a")->actif);
        // The pass's next check sees the forgetting, whichever ran last.
        enregistrer_de_passe(essai.appli, tenu);
        const auto stocke = *etat_de_l_activite(essai.appli, "a");
        EXPECT_FALSE(stocke.actif);
        // The count is still 40 even if the forgetting rewrote the state between two saves.
        EXPECT_EQ(stocke.fichiers_faits, static_cast<std::uint64_t>(SAUVEGARDES));
        EXPECT_FALSE(tenu.actif);
    }
}

} // namespace
} // namespace velk::miroir
