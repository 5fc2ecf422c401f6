/*
 * Checks how a music program is recognised and chosen: from a path, an identifier or a typed name,
 * from session counts, and from the folders where programs get installed. The pure lookups run
 * over literal tables of cases. The disk tests build a small tree in a temporary folder and
 * compare the complete result, so an unexpected find fails just as a missing one does. The
 * installation test also replaces the platform's file association, and the folder-list test works
 * out what to expect from the folders present on the machine.
 */
#include "live/logiciels.hpp"

#include "etat/registre.hpp"
#include "live/ableton.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace velk::logiciels {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// A null row reads as "aucun", so the case tables can expect "no match" as plain text and a
// failure prints an identifier instead of an address.
std::string id_de(const Logiciel* logiciel) {
    return logiciel == nullptr ? "aucun" : std::string(logiciel->id);
}

// Throws on an unknown identifier: the exception fails the one test, where dereferencing a null
// pointer could take down the whole run. It returns a reference to the table's own row, whose
// address ChoixDuLogiciel passes on.
const Logiciel& ligne(std::string_view id) {
    const Logiciel* logiciel = par_id(id);
    if (logiciel == nullptr) {
        throw std::runtime_error("ligne inconnue");
    }
    return *logiciel;
}

// Sets both the access and the modification time, to a whole second. It also works on a folder,
// which a session such as Mix.logicx is. ASSERT_EQ returns from this helper alone, so the calling
// test goes on after a failure here.
void dater(const fs::path& chemin, std::time_t secondes) {
    const timespec temps[2] = {{secondes, 0}, {secondes, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0) << chemin;
}

TEST(Logiciels, LesNeufLignesDansLeurOrdre) {
    std::vector<std::string> ids;
    // A multiset keeps duplicates: an extension claimed by two rows would appear twice here and no
    // longer equal the flat list. It also sorts, so the two sides need not be in the same order.
    std::multiset<std::string_view> extensions;
    for (const Logiciel& logiciel : table()) {
        ids.emplace_back(logiciel.id);
        extensions.insert(logiciel.extensions.begin(), logiciel.extensions.end());
    }
    // The order of the rows is compared too, because it decides ties: see ChoixDuLogiciel, where
    // the later row wins an equal count.
    EXPECT_EQ(ids, (std::vector<std::string>{"ableton", "fl-studio", "logic", "pro-tools", "cubase",
                                             "studio-one", "reaper", "bitwig", "garageband"}));
    // The separate list of session extensions holds the rows' extensions, each once.
    EXPECT_EQ(extensions, std::multiset<std::string_view>(EXTENSIONS_DE_SESSION.begin(),
                                                          EXTENSIONS_DE_SESSION.end()));
    EXPECT_EQ(texte_niveau(ligne("ableton").famille), "Complete");
    EXPECT_EQ(texte_niveau(ligne("reaper").famille), "Partielle");
    EXPECT_EQ(texte_niveau(ligne("logic").famille), "Fermee");
}

TEST(Logiciels, RechercheParExtensionIdEtNom) {
    // The last suffix of the last component decides, in any case: "Song.als.bak" ends in "bak",
    // which no row has, and ".als" is a hidden name without an extension. A trailing slash is
    // passed over, since a session may be a folder ("Mix.logicx/"). A byte that is not valid UTF-8
    // before the dot does not prevent a match.
    const std::vector<std::pair<std::string, std::string>> extensions = {
        {"/p/Song.ALS", "ableton"},     {"/p/.als", "aucun"},
        {"/p/Song", "aucun"},           {"/p/Song.", "aucun"},
        {"/p/Song.als.bak", "aucun"},   {"/p/x.als/..", "aucun"},
        {"Mix.logicx/", "logic"},       {"/", "aucun"},
        {"/p/Ch\xff.flp", "fl-studio"}, {"/p/Nuit.BwProject", "bitwig"},
    };
    for (const auto& [chemin, id] : extensions) {
        EXPECT_EQ(id_de(par_extension(chemin)), id) << chemin;
    }
    // The argument is a bare extension without its dot, not a file name.
    EXPECT_TRUE(extension_connue("ALS"));
    EXPECT_FALSE(extension_connue("Song.als"));
    EXPECT_FALSE(extension_connue(""));

    // A partial name must match from the start: "Studio" gives studio-one although fl-studio comes
    // earlier in the table and contains the word, and "live" finds nothing although "Ableton Live"
    // is accepted. Empty text gives no row, even though it begins any name.
    const std::vector<std::pair<std::string, std::string>> noms = {
        {"pro", "pro-tools"}, {"Studio", "studio-one"},    {"  REAPER ", "reaper"},
        {"live", "aucun"},    {"logic", "logic"},          {"bitwig", "bitwig"},
        {"fl", "fl-studio"},  {"Ableton Live", "ableton"}, {"garageband", "garageband"},
        {"", "aucun"},
    };
    for (const auto& [texte, id] : noms) {
        EXPECT_EQ(id_de(par_nom(texte)), id) << texte;
    }
    // Lookup by identifier trims and ignores case, but wants the whole identifier: the display
    // name that par_nom accepts is refused here.
    EXPECT_EQ(id_de(par_id("Ableton Live")), "aucun");
    EXPECT_EQ(id_de(par_id(" Ableton ")), "ableton");
    EXPECT_EQ(id_de(par_id("FL-Studio")), "fl-studio");

    EXPECT_TRUE(est_dossier_propre("Ableton Project Info"));
    EXPECT_TRUE(est_dossier_propre("HISTORY"));
    EXPECT_FALSE(est_dossier_propre("Samples 2"));
}

TEST(Logiciels, TexteDeComparaison) {
    // Bracketed text is dropped with its nesting: in "[a[b]c]d" the depth goes 1, 2, 1, 0 and "d"
    // alone is read at depth 0, while a bracket left open takes the rest of the name. Combining
    // accents, numbers and version marks go too, so a name made of nothing else, like "v1.2",
    // gives an empty key.
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"[a[b]c]d", "d"},
        {"]]a[b", "a"}, // a closing bracket never takes the depth below 0
        {"E\u0301te\u0301 2024", "ete"},
        {"\u00C9t\u00E9 2024", "ete"}, // Latin-1 letters fold in the name key
        {"S\u0326tefan", "stefan"},
        {"\u0218tefan", "\u0219tefan"}, // a precomposed letter outside Latin-1 stays
        {"v1.2", ""},
        {"Mon Titre v3 (2) [velk:8]", "mon titre"},
        {"Intro V2", "intro"}, // the key lower-cases first, so V2 is a version mark here
    };
    for (const auto& [texte, attendu] : cas) {
        EXPECT_EQ(normaliser_texte(texte), attendu) << texte;
    }
}

TEST(Logiciels, MotsSignificatifs) {
    using Mots = std::vector<std::string_view>;
    EXPECT_EQ(ableton::nettoyer_nom("Beat (2024) final_mix"), (Mots{"Beat", "final", "mix"}));
    // Unlike the comparison key, these words keep their case, so a version mark is a lower-case v
    // followed by digits alone: "v12" goes, while "V12", "v", "1v" and "v1a" stay.
    EXPECT_EQ(ableton::nettoyer_nom("v12 V12 v 1v v1a"), (Mots{"V12", "v", "1v", "v1a"}));
    // The invalid byte separates two words. The literal is split after \xff because a hexadecimal
    // escape would otherwise swallow the following "b". Digits outside ASCII are not taken for a
    // number and remain a word.
    EXPECT_EQ(ableton::nettoyer_nom("a\xff"
                                    "b \u0663\u0664 \u00C9t\u00E9"),
              (Mots{"a", "b", "\u0663\u0664", "\u00C9t\u00E9"}));
    EXPECT_TRUE(ableton::nettoyer_nom(" -- 42 ").empty());
}

TEST(Logiciels, ChoixDuLogiciel) {
    const Logiciel* ableton = &ligne("ableton");
    const Logiciel* fl = &ligne("fl-studio");
    const Logiciel* reaper = &ligne("reaper");
    struct Cas {
        Comptes comptes;
        std::vector<const Logiciel*> installes;
        std::string attendu;
    };
    // An equal count goes first to an installed program, then to the later row. Without a usable
    // count the choice falls back on the installed programs, and there the earlier one wins. A
    // count of 0 is no vote, and an identifier without a row is ignored even with a count of 4.
    const std::vector<Cas> cas = {
        {{{"ableton", 2}, {"reaper", 2}}, {reaper}, "reaper"},
        {{{"ableton", 2}, {"reaper", 2}}, {ableton, reaper}, "reaper"}, // the later row
        {{{"ableton", 2}, {"reaper", 2}}, {ableton}, "ableton"},        // installed wins
        {{{"ableton", 2}, {"reaper", 2}}, {}, "reaper"},
        {{{"ableton", 3}, {"reaper", 2}}, {reaper}, "ableton"}, // the count comes first
        {{{"reaper", 0}}, {fl, reaper}, "fl-studio"},
        {{}, {fl, reaper}, "fl-studio"},
        {{{"inconnu", 4}}, {}, "aucun"},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(id_de(choisir_logiciel(c.comptes, c.installes)), c.attendu) << c.attendu;
    }
}

TEST(Logiciels, SessionHorsVersionLive) {
    using Liste = std::vector<fs::path>;
    // The result is an index into the list, or nothing when the choice stays open. Live versions
    // are set aside first, then a file named like the project wins: "Song v2" matches "Song"
    // because the version mark is dropped, giving index 1. A sole session is taken even when it is
    // a live version.
    EXPECT_EQ(sessions_hors_live("Song", Liste{"/p/Song.als", "/p/Song live.als"}), 0u);
    EXPECT_EQ(sessions_hors_live("Song", Liste{"/p/A live.als", "/p/B (Live).als"}), std::nullopt);
    EXPECT_EQ(sessions_hors_live("Song", Liste{"/p/Set live.als"}), 0u);
    EXPECT_EQ(sessions_hors_live("Song", Liste{"/p/Autre.als", "/p/Song v2.als"}), 1u);
    EXPECT_EQ(sessions_hors_live("Song", Liste{"/p/A.als", "/p/B.als"}), std::nullopt);
    EXPECT_EQ(sessions_hors_live("", Liste{"/p/A.als", "/p/A live.als"}), 0u);
    EXPECT_EQ(sessions_hors_live("Song", Liste{}), std::nullopt);
    // This one judges the file itself, so being alone in the list does not help "Mix_LIVE". The
    // mark must be a separate word, in any case: "Olive" merely ends with the letters.
    EXPECT_FALSE(hors_version_live(Liste{"/p/Mix_LIVE.als"}, 0));
    EXPECT_TRUE(hors_version_live(Liste{"/p/Olive.als"}, 0));
}

// A project folder with sessions at every depth and everything the walk must pass over.
class ArbreDeProjet : public ::testing::Test {
protected:
    void SetUp() override {
        tmp.ecrire("Projet/Song.als", "x");
        tmp.ecrire("Projet/a/b/c/Profond.flp", "x"); // four components below: found
        tmp.ecrire("Projet/a/b/c/d/Trop.als", "x");  // five: not
        // Writing a file inside makes Mix.logicx a folder. The walk must report that folder as one
        // session and not the .als within it.
        tmp.ecrire("Projet/Mix.logicx/Alternatives/000/Dedans.als", "x");
        tmp.ecrire("Projet/Backup/Song [2024-01-01].als", "x");
        tmp.ecrire("Projet/samples/Boucle.als", "x");
        tmp.ecrire("Projet/.cache/Cache.als", "x");
        // From here to the Rendu.als line the extension is a known one; it is the name of the
        // file, or of its folder, that keeps it out.
        tmp.ecrire("Projet/Set (plugins à jour).als", "x");
        tmp.ecrire("Projet/Set (rendu).als", "x");
        tmp.ecrire("Projet/_Exports Label/Export.als", "x");
        tmp.ecrire("Projet/VELK Rendu/Rendu.als", "x");
        tmp.ecrire("Ailleurs/Lie.rpp", "x");
        // The link leads outside the project. Its session is expected under the link's own path,
        // which is why the test compares paths lexically.
        fs::create_directory_symlink(tmp / "Ailleurs", tmp / "Projet/lien");
    }
    DossierTemporaire tmp;
};

TEST_F(ArbreDeProjet, SessionsJusquATroisNiveauxSansLesDossiersPasses) {
    std::set<std::pair<std::string, std::string>> trouvees;
    for (const auto& s : sessions_du_dossier(tmp / "Projet")) {
        trouvees.emplace(s.chemin.lexically_relative(tmp / "Projet").string(),
                         std::string(s.logiciel->id));
    }
    EXPECT_EQ(trouvees, (std::set<std::pair<std::string, std::string>>{
                            {"Song.als", "ableton"},
                            {"a/b/c/Profond.flp", "fl-studio"},
                            {"Mix.logicx", "logic"},
                            {"lien/Lie.rpp", "reaper"},
                        }));
    EXPECT_TRUE(sessions_du_dossier(tmp / "absent").empty());
}

TEST_F(ArbreDeProjet, SessionLaPlusRecente) {
    // Each session the walk returns gets a date, as one left at its creation time would be newer
    // than these and win. The passed-over files keep theirs, so letting one in would change the
    // answer.
    dater(tmp / "Projet/Song.als", 1'700'000'000);
    dater(tmp / "Projet/a/b/c/Profond.flp", 1'700'000'300);
    dater(tmp / "Projet/Mix.logicx", 1'700'000'100);
    dater(tmp / "Ailleurs/Lie.rpp", 1'600'000'000);
    const auto recente = session_recente(tmp / "Projet");
    ASSERT_TRUE(recente);
    EXPECT_EQ(recente->chemin, tmp / "Projet/a/b/c/Profond.flp");
    EXPECT_EQ(recente->logiciel->id, "fl-studio");
    EXPECT_FALSE(session_recente(tmp / "Ailleurs/vide"));
}

TEST(Logiciels, ComptesDesProjetsDuRegistre) {
    soutien::AppliEssai essai;
    DossierTemporaire tmp;
    tmp.ecrire("Un/Un.als", "x");
    tmp.ecrire("Deux/Deux.als", "x");
    tmp.ecrire("Trois/Trois.rpp", "x");
    tmp.ecrire("Quatre/notes.txt", "x");
    registre::Registre contenu;
    // Quatre exists without a session and Absent does not exist at all; neither may add a count or
    // stop the counting.
    for (const char* nom : {"Un", "Deux", "Trois", "Quatre", "Absent"}) {
        contenu.projets.emplace((tmp / nom).string(), std::string("p-") + nom);
    }
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the count reads it.
    std::ofstream(essai.donnees() / "dossier.json") << registre::encoder(contenu);
    EXPECT_EQ(compter_par_logiciel(essai.appli), (Comptes{{"ableton", 2}, {"reaper", 1}}));
}

TEST(Logiciels, DossiersDInstallationDansLeurOrdre) {
    DossierTemporaire tmp;
    const fs::path maison = tmp / "maison";
    // Candidates that do not exist are left out of the result: .wine lacks "Program Files (x86)",
    // and vin has nothing else.
    for (const char* dossier :
         {"opt", ".local/share", ".wine/drive_c/Program Files", ".wine/drive_c/ProgramData",
          ".wine/drive_c/users/ana/AppData/Local/Programs", "donnees",
          "vin/drive_c/Program Files (x86)"}) {
        fs::create_directories(maison / dossier);
    }
    // /opt and /usr/local are this machine's own: they count only where they exist.
    std::vector<fs::path> attendus;
    const auto si_present = [&](const fs::path& dossier) {
        if (fs::is_directory(dossier)) {
            attendus.push_back(dossier);
        }
    };
    si_present("/opt");
    attendus.push_back(maison / "opt");
    si_present("/usr/local");
    attendus.insert(attendus.end(),
                    {maison / ".local/share", maison / ".wine/drive_c/Program Files",
                     maison / ".wine/drive_c/ProgramData",
                     maison / ".wine/drive_c/users/ana/AppData/Local/Programs"});
    EXPECT_EQ(dossiers_d_installation({maison, std::nullopt, std::nullopt, "ana"}), attendus);
    // Relative or empty variables count as unset; set ones replace their defaults.
    EXPECT_EQ(dossiers_d_installation({maison, "relatif", "", "ana"}), attendus);
    // The two last entries alone are compared, since the start of the list varies with the
    // machine. The data folder comes before the wine prefix.
    const auto autres = dossiers_d_installation(
        {maison, (maison / "donnees").string(), (maison / "vin").string(), "ana"});
    EXPECT_EQ(
        std::vector<fs::path>(autres.end() - 2, autres.end()),
        (std::vector<fs::path>{maison / "donnees", maison / "vin/drive_c/Program Files (x86)"}));
}

TEST(Logiciels, InstallationsTrouveesDansLesDossiers) {
    DossierTemporaire tmp;
    const fs::path programmes = tmp / "wine/drive_c/Program Files";
    fs::create_directories(programmes / "Image-Line/FL Studio 21");
    fs::create_directories(tmp / "opt/bitwig-studio");
    fs::create_directories(tmp / "ailleurs/Live 12");
    fs::create_directory_symlink(tmp / "ailleurs/Live 12", tmp / "opt/ableton live 12");
    tmp.ecrire("opt/Steinberg", "un fichier, pas une installation");
    // The missing folder comes first to show that the search carries on past it.
    const std::vector<fs::path> candidats = {tmp / "absent", tmp / "opt", programmes};

    // Declared before the replacement, whose lambda refers to it, so that it outlives that lambda.
    std::vector<std::string> extensions_demandees;
    plateforme::Remplacements r;
    r.application_pour_extension = [&](std::string_view extension) -> std::optional<fs::path> {
        extensions_demandees.emplace_back(extension);
        if (extension == "rpp") {
            return fs::path("/wine/drive_c/windows/system32/OpenWith.EXE");
        }
        if (extension == "logicx") {
            return fs::path("/usr/bin/logic");
        }
        return std::nullopt;
    };
    plateforme::PoseRemplacements pose(std::move(r));

    // The answer is the maker's folder, not the version folder inside it.
    EXPECT_EQ(trouver_executable(ligne("fl-studio"), candidats), programmes / "Image-Line");
    EXPECT_EQ(trouver_executable(ligne("bitwig"), candidats), tmp / "opt/bitwig-studio");
    EXPECT_EQ(trouver_executable(ligne("ableton"), candidats), tmp / "opt/ableton live 12");
    EXPECT_EQ(trouver_executable(ligne("logic"), candidats), fs::path("/usr/bin/logic"));
    EXPECT_FALSE(est_installe(candidats, ligne("cubase"))); // a file named like the maker
    EXPECT_FALSE(est_installe(candidats, ligne("reaper"))); // the program chooser
    std::vector<std::string> installes;
    for (const Logiciel* logiciel : logiciels_installes(candidats)) {
        installes.emplace_back(logiciel->id);
    }
    // The order is the table's, not that of the candidates: fl-studio lies in the last folder
    // searched, yet precedes bitwig.
    EXPECT_EQ(installes, (std::vector<std::string>{"ableton", "fl-studio", "logic", "bitwig"}));
    // A maker's folder answers before any association is asked.
    EXPECT_EQ(std::count(extensions_demandees.begin(), extensions_demandees.end(), "flp"), 0);
}

} // namespace
} // namespace velk::logiciels
