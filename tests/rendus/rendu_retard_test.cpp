// The late renders list on real trees under a mirror root, times set by hand: which sessions are
// late, which files count as exports, and the records the page gets.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commandes/commandes_interne.hpp"
#include "etat/inventaire.hpp"
#include "etat/registre.hpp"
#include "rendus/rendu.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::rendu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 2024-05-01 10:00:05 UTC.
constexpr std::int64_t T0 = 1714557605;

// Sets access and modification time alike, on a symbolic link itself rather than its target.
// ASSERT inside a void helper leaves only the helper, so the calling test goes on after a failure.
void dater(const fs::path& chemin, std::int64_t secondes) {
    const timespec temps[2] = {{secondes, 0}, {secondes, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, AT_SYMLINK_NOFOLLOW), 0) << chemin;
}

// One tree of music files and one test application per instance, so cases share nothing. A test
// writes dated files, declares a mirror root with miroir, links a folder to a project with lier,
// then asks for liste; a session needs both the root and the link to show up.
class Retard {
public:
    Retard() { fs::create_directories(racine()); }
    fs::path racine() const { return arbre / "Musique"; }
    fs::path ecrire(const fs::path& relatif, std::int64_t quand) {
        const auto chemin = arbre.ecrire(fs::path("Musique") / relatif, "x");
        // Must follow the write, which would otherwise leave the current time on the file.
        dater(chemin, quand);
        return chemin;
    }
    // The mirror of "a1" goes to miroir.json and another org, such as "a2", to miroir-a2.json.
    // They are written with "actif" false, so the tests also show that a mirror that is not active
    // still supplies its root.
    void miroir(std::string_view org, const fs::path& dossier) {
        const auto nom =
            org == "a1" ? std::string("miroir.json") : fmt::format("miroir-{}.json", org);
        essai.dossier.ecrire(
            nom, json{{"org", org}, {"racine", dossier.string()}, {"actif", false}}.dump());
    }
    void lier(const fs::path& dossier, const std::string& projet) {
        (void)registre::lire(essai.appli);
        // The registry key is the folder's full path as text, so it has to be spelled the way the
        // mirror root is. The lambda returns true to report a change.
        ASSERT_TRUE(registre::modifier(essai.appli, [&](registre::Registre& r) {
            r.projets[dossier.string()] = projet;
            return true;
        }));
    }
    json liste() { return rendus_en_retard(essai.appli); }

    soutien::DossierTemporaire arbre;
    soutien::AppliEssai essai;
};

// One record: the expected export time (null: none) of the one late session; no record when
// `en_retard` is false.
struct Cas {
    std::string nom;
    std::function<void(Retard&)> poser; // the session "Morceau/Morceau.als" is at T0 already
    bool en_retard = true;
    std::optional<std::int64_t> export_le = std::nullopt;
};

// A session is late when its newest export is strictly older, counted in whole seconds: an export
// at T0 clears it, one at T0 - 1 does not. Files that must be ignored are mostly dated T0 + 9, so
// counting one by mistake would empty the list and fail the case.
TEST(RendusEnRetard, QuellesSessionsSontEnRetard) {
    const std::vector<Cas> cas = {
        {"export à la même seconde", [](Retard& r) { r.ecrire("Morceau/Mix.wav", T0); }, false,
         std::nullopt},
        {"export une seconde avant", [](Retard& r) { r.ecrire("Morceau/Mix.wav", T0 - 1); }, true,
         T0 - 1},
        {"aucun export", [](Retard&) {}, true, std::nullopt},
        {"non audio", [](Retard& r) { r.ecrire("Morceau/Mix.txt", T0 + 9); }, true, std::nullopt},
        {"VELK Rendu n'est pas un export",
         [](Retard& r) { r.ecrire("Morceau/VELK Rendu 2.wav", T0 + 9); }, true, std::nullopt},
        {"Velk Rendu en est un", [](Retard& r) { r.ecrire("Morceau/Velk Rendu 2.wav", T0 + 9); },
         false, std::nullopt},
        {"dossiers de travail, toute casse",
         [](Retard& r) {
             // Mixed capitals show that these folder names are compared without regard to case.
             // The one session stays late with a null export only if all eight files are skipped.
             for (const char* d : {"SAMPLES", "Backup", "audio", "Fades", "freeze FILES", "Freeze",
                                   "Session File Backups", "_exports x"}) {
                 r.ecrire(fs::path("Morceau") / d / "a.wav", T0 + 9);
             }
         },
         true, std::nullopt},
        {"niveau 5 ignoré, niveau 4 compté",
         [](Retard& r) {
             // Inside "Morceau", x.wav sits at level 5 and y.wav at level 4. Were x.wav counted,
             // its T0 + 9 would win and the session would not be late; the expected T0 - 5 comes
             // from y.wav alone.
             r.ecrire("Morceau/1/2/3/4/x.wav", T0 + 9);
             r.ecrire("Morceau/1/2/3/y.wav", T0 - 5);
         },
         true, T0 - 5},
        {"_EXPORTS 2024 n'est pas un dossier d'export",
         [](Retard& r) { r.ecrire("En cours/_EXPORTS 2024/Morceau/x.wav", T0 + 9); }, true,
         std::nullopt},
        {"_Exports suivi de n'importe quoi",
         [](Retard& r) { r.ecrire("En cours/_Exports Mai/Morceau/x.flac", T0 - 3); }, true, T0 - 3},
        {"le plus récent de tous l'emporte",
         [](Retard& r) {
             r.ecrire("En cours/_Exports Mai/Morceau/x.flac", T0 - 3);
             // Both places are searched and the later time wins: T0 - 2 from the project folder
             // beats T0 - 3 from the export folder.
             r.ecrire("Morceau/Bounce/y.mp3", T0 - 2);
         },
         true, T0 - 2},
    };
    for (const auto& c : cas) {
        Retard r;
        const auto session = r.ecrire("Morceau/Morceau.als", T0);
        fs::create_directories(r.racine() / "Morceau/Ableton Project Info");
        c.poser(r);
        r.miroir("a1", r.racine());
        r.lier(r.racine() / "Morceau", "p1");
        const auto liste = r.liste();
        if (!c.en_retard) {
            // With nothing late the answer is an empty array, not null.
            EXPECT_EQ(liste, json::array()) << c.nom;
            continue;
        }
        // The whole record is compared, so a field added, renamed or left out fails here. A
        // missing export is sent as an explicit null.
        const json attendu =
            json::array({{{"projectId", "p1"},
                          {"als", session.string()},
                          {"logiciel", "Ableton Live"},
                          {"lecture", "Complete"},
                          {"sessionModifieeLe", T0},
                          {"dernierExportLe", c.export_le ? json(*c.export_le) : json(nullptr)}}});
        EXPECT_EQ(liste, attendu) << c.nom;
    }
}

TEST(RendusEnRetard, LeTitreDuDossierDExportEstSansSeparateurs) {
    Retard r;
    // The folder name " Nuit: Blanche " loses its outer spaces and its colon becomes a dash, which
    // gives "Nuit- Blanche". The export one second later is found only under that form; without
    // the conversion the session would be listed as late.
    r.ecrire(" Nuit: Blanche /Set.als", T0);
    r.ecrire("En cours/_Exports Mai/Nuit- Blanche/x.wav", T0 + 1);
    r.miroir("a1", r.racine());
    r.lier(r.racine() / " Nuit: Blanche ", "p1");
    EXPECT_EQ(r.liste(), json::array());

    // "/" cannot be in a folder name here: the listing step gets it from a title.
    soutien::DossierTemporaire d;
    // Of these three folders just "_Exports A" has the exact prefix with its space, so the result
    // does not depend on the order in which the disk lists them.
    d.ecrire("_Exports A/x", "");
    d.ecrire("_Exports/x", "");
    d.ecrire("_exports b/x", "");
    auto listage = inventaire::Listage::ouvrir(d.chemin());
    ASSERT_TRUE(listage);
    // The returned path is built from the title, not found on disk: "_Exports A" holds only the
    // file x, and no "A-B-C" folder exists.
    EXPECT_EQ(parcourir_hors_exports(*listage, " A/B:C "), d / "_Exports A" / "A-B-C");
    // The same listing goes on from where the first call left it. "_Exports A" is already consumed
    // and neither other folder matches, hence nothing.
    EXPECT_EQ(parcourir_hors_exports(*listage, "t"), std::nullopt);
}

TEST(RendusEnRetard, RacinesLogicielsEtDatesAnciennes) {
    {
        // Outside every root: nothing, however old its exports.
        Retard r;
        r.ecrire("Ailleurs/Set.als", T0);
        fs::create_directories(r.racine() / "Vide");
        // The root is the empty sibling folder, so the linked project lies outside it.
        r.miroir("a1", r.racine() / "Vide");
        r.lier(r.racine() / "Ailleurs", "p1");
        EXPECT_EQ(r.liste(), json::array());
    }
    {
        // Nested roots: one record per root.
        Retard r;
        const auto set = r.ecrire("Label/Morceau/Set.als", T0);
        r.miroir("a1", r.racine());
        // The second root lies inside the first, so the linked folder is under both and is
        // reported twice, with equal records.
        r.miroir("a2", r.racine() / "Label");
        r.lier(r.racine() / "Label/Morceau", "p1");
        const auto liste = r.liste();
        ASSERT_EQ(liste.size(), 2u);
        EXPECT_EQ(liste[0], liste[1]);
        EXPECT_EQ(liste[0]["als"], set.string());
    }
    {
        // A Reaper session, when there is no Live set.
        Retard r;
        // The extension is in capitals, so .RPP has to be recognised whatever its case.
        const auto session = r.ecrire("Morceau/Morceau.RPP", T0);
        r.miroir("a1", r.racine());
        r.lier(r.racine() / "Morceau", "p1");
        const auto liste = r.liste();
        ASSERT_EQ(liste.size(), 1u);
        EXPECT_EQ(liste[0]["als"], session.string());
        EXPECT_EQ(liste[0]["logiciel"], "Reaper");
        EXPECT_EQ(liste[0]["lecture"], "Partielle");
    }
    // Negative times are raised to 0 on both sides. With the export, -86400 and -90000 both become
    // 0, so the two are equal and the session is not late, though the export is really an hour
    // older.
    for (const bool avec_export : {false, true}) {
        // Before 1970: 0, late only without any export.
        Retard r;
        r.ecrire("Morceau/Set.als", -86400);
        if (avec_export) {
            r.ecrire("Morceau/Mix.wav", -90000);
        }
        r.miroir("a1", r.racine());
        r.lier(r.racine() / "Morceau", "p1");
        const auto liste = r.liste();
        if (avec_export) {
            EXPECT_EQ(liste, json::array());
        } else {
            ASSERT_EQ(liste.size(), 1u);
            EXPECT_EQ(liste[0]["sessionModifieeLe"], 0);
            EXPECT_EQ(liste[0]["dernierExportLe"], nullptr);
        }
    }
}

// Both calls carry the same page address, command and arguments; the window name alone decides
// between the refusal and the list.
TEST(RendusEnRetard, LaPageDuSiteEstRefuseeEtLesRendusRepondent) {
    Retard r;
    r.ecrire("Morceau/Set.als", T0);
    r.miroir("a1", r.racine());
    r.lier(r.racine() / "Morceau", "p1");
    for (const std::string fenetre : {"principale", "rendus"}) {
        // Declared outside the inner block because the responder's callback writes to it by
        // reference; the responder is gone by the time the answer is checked.
        std::optional<plateforme::ReponseCommande> recu;
        {
            plateforme::RepondeurCommande repondeur(
                [&recu](std::optional<plateforme::ReponseCommande> reponse) {
                    recu = std::move(reponse);
                });
            plateforme::Invocation i{fenetre, plateforme::adresse_interne("rendus.html"),
                                     "rendus_en_retard", "{}"};
            // True means that the command was recognised and handled, which holds for the refused
            // window too.
            EXPECT_TRUE(commandes::distribuer(r.essai.appli, i, repondeur));
        }
        ASSERT_TRUE(recu);
        if (fenetre == "principale") {
            EXPECT_EQ(*recu, plateforme::ReponseCommande(std::unexpected(std::string(
                                 "Cette action n'est pas offerte à la page du site."))));
        } else {
            ASSERT_TRUE(recu->has_value());
            EXPECT_EQ(json::parse(**recu).size(), 1u);
        }
    }
}

} // namespace
} // namespace velk::rendu
