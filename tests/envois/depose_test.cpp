/*
 * Checks, on real temporary folders, the file work behind a drop: reading poses, classifying them,
 * placing them in the library, merging them into an existing project, recording where they went
 * and copying in the sounds a set names from outside. Poses refer to their parent by identifier;
 * `enfants_de` turns a flat list into the map of children that classifying and placing walk, loops
 * included. The placing tests share a halted clock, a trash double and a hook that runs just
 * before a move and must be cleared afterwards. One rule runs through them: a file already at the
 * destination keeps its content.
 */
#include "envois/depose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "envois/depot.hpp"
#include "etat/disque.hpp"
#include "etat/noms.hpp"
#include "live/gzip_essai.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "socle/horloge.hpp"
#include "soutien/dossier_temporaire.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace velk {
namespace {

namespace fs = std::filesystem;
using depose::Enfants;
using depose::NaturePose;
using depose::PoseLue;
using depose::Remis;
using depose::Remises;
using soutien::DossierTemporaire;

// `id` is "n:" and the stem of the pose file. `parent` is either another such identifier or "r:"
// followed by a real path.
PoseLue fichier(std::string id, std::string parent, std::string nom) {
    return {std::move(id), std::move(parent), std::move(nom), false};
}
PoseLue dossier(std::string id, std::string parent, std::string nom) {
    return {std::move(id), std::move(parent), std::move(nom), true};
}

// The children map of a set of poses, as the drop pass builds it.
Enfants enfants_de(const std::vector<PoseLue>& poses) {
    Enfants enfants;
    for (const auto& p : poses) {
        // Children keep the order of the list. The tests rely on it: it decides which sibling is
        // placed before a failure and in which order doubles reach the trash.
        enfants[p.parent].push_back(p);
    }
    return enfants;
}

std::vector<std::string> noms_du_dossier(const fs::path& d) {
    std::vector<std::string> noms;
    for (const auto& e : fs::directory_iterator(d)) {
        noms.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(noms.begin(), noms.end());
    return noms;
}

TEST(LirePoses, GardeLesPosesValidesEtLaisseLesAutresEnPlace) {
    DossierTemporaire d;
    // The stem gives the identifier: "ab12.json" is read as "n:ab12", and "ab12" without extension
    // is its content.
    d.ecrire("ab12.json", R"({"parent":"r:Idées","nom":"Riff.als","dossier":false})");
    d.ecrire("ab12", "set");
    // The same three fields as a list, in the order parent, nom, dossier.
    d.ecrire("tab.json", R"(["r:", "Kick.wav", false])");
    d.ecrire(".json", R"({"parent":"r:","nom":"x","dossier":false})"); // no stem
    // Keys may come in another order, and unknown ones are ignored.
    d.ecrire("plus.json", R"({"dossier":true,"nom":"Song","parent":"n:ab12","autre":1})");
    // The content is a valid pose on purpose: it is the name, kept for the record of placed items,
    // that excludes the file.
    d.ecrire("remis.json", R"({"parent":"r:","nom":"x","dossier":false})");
    const std::vector<std::string> mauvais = {
        R"({"parent":"r:","nom":"a","nom":"b","dossier":false})", // repeated key
        R"({"parent":"r:","nom":"a","dossier":false} x)",         // trailing data
        R"({"parent":"r:","nom":"a"})",                           // missing key
        R"(["r:", "a"])",                                         // missing value
        R"(["r:", "a", false, 1])",                               // one value too many
        R"({"parent":"r:","nom":"a","dossier":"non"})",           // wrong type
        R"({"parent":"r:","nom":"a","dossier":false})" + std::string(1, '\0') + "x",
        "pas du JSON",
    };
    for (std::size_t i = 0; i < mauvais.size(); ++i) {
        d.ecrire("mauvais" + std::to_string(i) + ".json", mauvais[i]);
    }
    d.ecrire("illisible.json", R"({"parent":"r:","nom":"a","dossier":false})");
    d.ecrire("note.txt", R"({"parent":"r:","nom":"a","dossier":false})");
    // The name ends in ".json", but it is a folder and so not a pose.
    fs::create_directory(d / "dossier.json");
    ASSERT_EQ(::mkfifo((d / "tube.json").c_str(), 0600), 0); // would block the pass if opened
    // Makes the read fail for this one name, although its content is valid.
    disque::refuser_lecture_pour_essai([](const fs::path& p) -> std::optional<std::error_code> {
        if (p.filename() == "illisible.json") {
            return std::make_error_code(std::errc::permission_denied);
        }
        return std::nullopt;
    });
    const auto lues = depose::lire_poses(d.chemin());
    // The hook outlives this call and has to be cleared, or later reads of a file with that name
    // would still be refused.
    disque::refuser_lecture_pour_essai({});

    using Paire = std::pair<const std::string, PoseLue>;
    // The result is ordered by identifier, not by the order of writing.
    EXPECT_THAT(lues.poses,
                testing::ElementsAre(Paire{"n:ab12", fichier("n:ab12", "r:Idées", "Riff.als")},
                                     Paire{"n:plus", dossier("n:plus", "n:ab12", "Song")},
                                     Paire{"n:tab", fichier("n:tab", "r:", "Kick.wav")}));
    // Dates are kept for the accepted poses alone, under the same identifiers.
    ASSERT_EQ(lues.dates.size(), 3u);
    EXPECT_GT(lues.dates.at("n:ab12"), 0u);
    EXPECT_EQ(depose::nature_pose(lues.poses.at("n:ab12"), {}), NaturePose::Projet);
    // A pose that cannot be read stays on disk, so what was dropped is not lost.
    for (std::size_t i = 0; i < mauvais.size(); ++i) {
        EXPECT_TRUE(fs::exists(d / ("mauvais" + std::to_string(i) + ".json"))) << i;
    }
    EXPECT_TRUE(fs::exists(d / "illisible.json"));

    // A missing folder gives an empty result rather than an error.
    const auto rien = depose::lire_poses(d / "absent");
    EXPECT_TRUE(rien.poses.empty());
    EXPECT_TRUE(rien.dates.empty());
}

TEST(ComposantsDIdentifiant, RacineNomsEtTraverseeRefusee) {
    using Noms = std::optional<std::vector<std::string>>;
    // Names are separated by the character 0x1F. The root gives no names, whereas "r:" gives one
    // empty name, and an empty name in the middle is kept. A name that is "." or "..", or that
    // holds "/" or a null character, refuses the whole identifier, because the names later form a
    // path; "..." is an ordinary name. The literals are cut after \x1f where the next letter is a
    // hexadecimal digit, which the escape would otherwise swallow.
    const std::vector<std::pair<std::string, Noms>> cas = {
        {"NSFileProviderRootContainerItemIdentifier", Noms(std::vector<std::string>{})},
        {"r:", Noms({""})},
        {"r:Label\x1f"
         "En cours\x1fSong",
         Noms({"Label", "En cours", "Song"})},
        {"r:A\x1f\x1f"
         "B",
         Noms({"A", "", "B"})},
        {"r:...", Noms({"..."})},
        {"n:ab12", std::nullopt},
        {"", std::nullopt},
        {"R:A", std::nullopt},
        {"r:..", std::nullopt},
        {"r:A\x1f..\x1f"
         "B",
         std::nullopt},
        {"r:.", std::nullopt},
        {"r:A/B", std::nullopt},
        {std::string("r:A\0B", 5), std::nullopt},
    };
    for (const auto& [id, attendu] : cas) {
        EXPECT_EQ(depose::composants_d_identifiant(id), attendu) << id;
    }
}

TEST(NaturePose, ClasseFichiersEtDossiersDeposes) {
    struct Cas {
        std::string nom;
        PoseLue pose;
        // A flat list: the levels come from the parent identifiers, not from the position in the
        // list.
        std::vector<PoseLue> descendants;
        NaturePose attendu;
    };
    // A folder is a project when a set lies directly in it or is reached through Backup or Samples
    // alone. A set under an ordinary subfolder such as "Song A" makes the parent a plain folder,
    // even when another set lies under Backup. Hidden sets do not count, and the case of an
    // extension does not matter. The last case has poses that contain each other, so the walk must
    // stop at one it has already met.
    const std::vector<Cas> cas = {
        {"set", fichier("n:f", "r:", "Riff.als"), {}, NaturePose::Projet},
        {"compagnon caché", fichier("n:f", "r:", "._Riff.als"), {}, NaturePose::Autre},
        {"son", fichier("n:f", "r:", "Kick.WAV"), {}, NaturePose::Son},
        {"autre", fichier("n:f", "r:", "notes.txt"), {}, NaturePose::Autre},
        {"dossier vide", dossier("n:d", "r:", "Vide"), {}, NaturePose::Dossier},
        {"set direct",
         dossier("n:d", "r:", "Song"),
         {fichier("n:1", "n:d", "kick.wav"), fichier("n:2", "n:d", "Song.als")},
         NaturePose::Projet},
        {"set seulement sous Backup",
         dossier("n:d", "r:", "Song"),
         {dossier("n:b", "n:d", "Backup"), fichier("n:1", "n:b", "Song [old].als")},
         NaturePose::Projet},
        {"set sous un dossier sous Samples",
         dossier("n:d", "r:", "Song"),
         {dossier("n:s", "n:d", "Samples"), dossier("n:t", "n:s", "Vieux"),
          fichier("n:1", "n:t", "x.als")},
         NaturePose::Projet},
        {"set sous Song A",
         dossier("n:d", "r:", "Albums"),
         {dossier("n:a", "n:d", "Song A"), fichier("n:1", "n:a", "Song A.als")},
         NaturePose::Dossier},
        {"un set sous Backup, un autre sous Song B",
         dossier("n:d", "r:", "Albums"),
         {dossier("n:b", "n:d", "Backup"), fichier("n:1", "n:b", "x.als"),
          dossier("n:s", "n:d", "Song B"), fichier("n:2", "n:s", "y.als")},
         NaturePose::Dossier},
        {"set caché sous Song A",
         dossier("n:d", "r:", "Albums"),
         {dossier("n:a", "n:d", "Song A"), fichier("n:1", "n:a", "._x.als")},
         NaturePose::Dossier},
        {"chaîne qui boucle",
         dossier("n:d", "n:e", "Boucle"),
         {dossier("n:e", "n:d", "Retour"), dossier("n:d", "n:e", "Boucle"),
          dossier("n:f", "n:f", "Soi")},
         NaturePose::Dossier},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(depose::nature_pose(c.pose, enfants_de(c.descendants)), c.attendu) << c.nom;
    }
}

TEST(SetsDesPoses, TrouveLesSetsDeLArbreDansLeDossierDePose) {
    DossierTemporaire d;
    d.ecrire("s1", "12345");
    d.ecrire("s3", "123");
    d.ecrire("w", "son");
    const auto racine = dossier("n:d", "r:", "Song");
    // The tree is d > (s1, s2, Backup > (s3, w, d again)). Sets under Backup count here too; a set
    // whose content is missing is left out.
    const auto enfants = enfants_de({
        fichier("n:s1", "n:d", "A.ALS"), fichier("n:s2", "n:d", "B.als"), // no content
        dossier("n:sous", "n:d", "Backup"), fichier("n:s3", "n:sous", "C.als"),
        fichier("n:w", "n:sous", "x.wav"),
        dossier("n:d", "n:sous", "Song"), // back to the root: a loop
    });
    using Set = std::pair<fs::path, std::uint64_t>;
    // The paths are those of the contents in the drop folder, named by stem and not by "A.ALS".
    // The second value is the size in bytes: "12345" gives 5.
    EXPECT_THAT(depose::sets_des_poses(d.chemin(), racine, enfants),
                testing::ElementsAre(Set{d / "s1", 5}, Set{d / "s3", 3}));
}

TEST(SansDossierDEtat, RetireLeDossierDEtatAuBonRang) {
    using Noms = std::vector<std::string>;
    struct Cas {
        Noms noms;
        bool studio;
        Noms attendu;
    };
    // The state folder is looked for at one rank: first in an ordinary activity, second in a
    // studio, where the first name is the client. So {"Client", "En cours", "X"} loses its middle
    // name, while {"En cours", "X"} in a studio is kept whole. The name must match exactly, case
    // included.
    const std::vector<Cas> cas = {
        {{"Sortis", "Albums"}, false, {"Albums"}},
        {{"En cours", "Song"}, false, {"Song"}},
        {{"en cours", "Song"}, false, {"en cours", "Song"}},
        {{"Albums", "Sortis"}, false, {"Albums", "Sortis"}},
        {{"Client", "En cours", "X"}, true, {"Client", "X"}},
        {{"Client", "Sortis"}, true, {"Client"}},
        {{"En cours", "X"}, true, {"En cours", "X"}},
        {Noms{}, false, Noms{}},
        {{"Client"}, true, {"Client"}},
    };
    for (const auto& [noms, studio, attendu] : cas) {
        EXPECT_EQ(depose::sans_dossier_d_etat(noms, studio), attendu)
            << testing::PrintToString(noms) << studio;
    }
}

TEST(NomDeDepot, MarqueLeNomAvantSonExtension) {
    // The mark goes before the last dot: "Song.v2.als" keeps "Song.v2" together. It goes at the
    // end when nothing stands before the dot, when nothing follows it, or when what follows has a
    // space, as in "final mix".
    const std::vector<std::pair<std::string, std::string>> cas = {
        {"kick.wav", "kick (dépôt 2025-03-07 14h05).wav"},
        {"Song.v2.als", "Song.v2 (dépôt 2025-03-07 14h05).als"},
        {".wav", ".wav (dépôt 2025-03-07 14h05)"},
        {"a.", "a. (dépôt 2025-03-07 14h05)"},
        {"take 2.final mix", "take 2.final mix (dépôt 2025-03-07 14h05)"},
        {"sans extension", "sans extension (dépôt 2025-03-07 14h05)"},
    };
    for (const auto& [nom, attendu] : cas) {
        EXPECT_EQ(depose::nom_de_depot(nom, "2025-03-07 14h05"), attendu) << nom;
    }
}

// A drop folder, a library beside it and a trash double; the clock stands still.
class Placer : public testing::Test {
protected:
    // In seconds since the epoch; it is the `quand` expected of whatever is placed here.
    static constexpr std::uint64_t T0 = 1'700'000'000;

    // The trash double must be in place before the test body runs, or the doubles found by a merge
    // would go to the real trash.
    void SetUp() override {
        plateforme::Remplacements r;
        r.corbeille = corbeille;
        remplacements.emplace(std::move(r));
    }
    // The hook is not tied to the fixture, and the lambdas given to it refer to the running test.
    // Left in place, it would be called on objects that no longer exist.
    void TearDown() override { depose::avant_placement_pour_essai({}); }

    // A pose file and, for a file, its content.
    PoseLue poser_dans_le_depot(PoseLue pose, std::optional<std::string> contenu = "x") {
        // Drops the "n:" prefix: "n:k" gives the files "k.json" and "k".
        const std::string tige = pose.identifiant.substr(2);
        // An empty object is enough, since the placing functions receive the pose already read and
        // only have to remove this file.
        tmp.ecrire("depot/" + tige + ".json", "{}");
        // Passing no content makes a file pose whose bytes are missing from the drop folder.
        if (!pose.dossier && contenu) {
            tmp.ecrire("depot/" + tige, *contenu);
        }
        return pose;
    }
    fs::path depot() const { return tmp / "depot"; }
    // The pose file is removed once its item is placed, so its presence means that the item is
    // still waiting.
    bool pose_restee(std::string_view tige) const {
        return fs::exists(depot() / (std::string(tige) + ".json"));
    }

    DossierTemporaire tmp;
    socle::horloge::Manuelle horloge{
        std::chrono::system_clock::time_point(std::chrono::seconds(T0))};
    std::shared_ptr<plateforme::essai::CorbeilleEssai> corbeille =
        std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
    std::optional<plateforme::PoseRemplacements> remplacements;
    // Passed by reference to the placing functions, which add what they place; it stands for the
    // content of "remis.json".
    Remises remises;
};

TEST_F(Placer, PoseLArbreEtLeNote) {
    const auto song = poser_dans_le_depot(dossier("n:d", "r:", "Song"));
    const auto set = poser_dans_le_depot(fichier("n:f", "n:d", "Song.als"), "set");
    const auto samples = poser_dans_le_depot(dossier("n:g", "n:d", "Samples"));
    const auto kick = poser_dans_le_depot(fichier("n:h", "n:g", "kick.wav"), "kick");
    const auto perdu = poser_dans_le_depot(fichier("n:p", "n:g", "perdu.wav"), std::nullopt);
    const auto boucle = dossier("n:d", "n:g", "Song"); // also a child of its own child
    const auto enfants = enfants_de({set, samples, kick, perdu, boucle});
    // An earlier record for the same item: placing it again replaces the place and the time but
    // keeps the project.
    remises["n:d"] = Remis{"/ailleurs", "projet-1", 5};

    // None of these folders exists yet; placing creates the whole chain.
    const fs::path dest = tmp / "VELK" / "Label" / "En cours" / "Song";
    ASSERT_TRUE(depose::poser(depot(), song, dest, enfants, remises));

    EXPECT_EQ(DossierTemporaire::lire(dest / "Song.als"), "set");
    EXPECT_EQ(DossierTemporaire::lire(dest / "Samples" / "kick.wav"), "kick");
    EXPECT_FALSE(fs::exists(dest / "Samples" / "perdu.wav"));
    EXPECT_TRUE(fs::is_empty(depot())); // contents moved, every pose file removed
    EXPECT_EQ(remises.at("n:d"),
              (Remis{(tmp / "VELK/Label/En cours/Song").string(), "projet-1", T0}));
    EXPECT_EQ(remises.at("n:h"),
              (Remis{(dest / "Samples" / "kick.wav").string(), std::nullopt, T0}));
    // The file without content is recorded at the place it would have had, and its pose is
    // removed, so it does not come back at the next pass.
    EXPECT_EQ(remises.at("n:p").chemin, (dest / "Samples" / "perdu.wav").string());
    // The five are d, f, g, h and p; the folder met again inside its own child adds nothing.
    EXPECT_EQ(remises.size(), 5u);
}

TEST_F(Placer, UnePlaceQuiNEstPasDeLUtf8EstRetrouveeParSesOctets) {
    const auto kick = poser_dans_le_depot(fichier("n:k", "r:", "kick.wav"), "kick");
    // The byte E9 alone is not valid UTF-8.
    const fs::path dest = tmp / std::string("caf\xE9") / "kick.wav";
    fs::create_directories(tmp / std::string("caf\xE9"));
    // A neighbour that differs by that one byte. If both bytes were written as the same
    // replacement character, the two places could not be told apart.
    fs::create_directories(tmp / std::string("caf\xE8"));
    ASSERT_TRUE(depose::poser(depot(), kick, dest, {}, remises));
    EXPECT_EQ(remises.at("n:k").chemin, dest.native());
    ASSERT_TRUE(depose::ecrire_remis(depot(), remises));
    const std::string texte = DossierTemporaire::lire(depot() / "remis.json");
    // The stray byte is written as a null character and its two hexadecimal digits. A path cannot
    // hold a null character, so a real name cannot be mistaken for this form.
    EXPECT_NE(texte.find("caf\\u0000e9/kick.wav"), std::string::npos) << texte;

    // Read again, the place is the file that was placed.
    const auto lues = depose::lire_remis(depot());
    ASSERT_EQ(lues.size(), 1U);
    EXPECT_EQ(lues.at("n:k").chemin, dest.native());
    EXPECT_EQ(DossierTemporaire::lire(fs::path(lues.at("n:k").chemin)), "kick");
}

TEST_F(Placer, NEcraseJamaisUnFichierPresentOuApparu) {
    const auto kick = poser_dans_le_depot(fichier("n:k", "r:", "kick.wav"), "nouveau");
    const fs::path dest = tmp.ecrire("VELK/kick.wav", "ancien");
    EXPECT_EQ(depose::poser(depot(), kick, dest, {}, remises),
              Resultat<void>(Echec("« " + dest.string() + " » existe déjà")));
    EXPECT_EQ(DossierTemporaire::lire(dest), "ancien");

    // Created between the look and the move.
    const fs::path libre = tmp / "VELK" / "snare.wav";
    // Runs after the check that the place is free and puts a file there, so the move itself has to
    // refuse an existing target.
    depose::avant_placement_pour_essai(
        [&](const fs::path& cible) { tmp.ecrire(fs::relative(cible, tmp.chemin()), "apparu"); });
    EXPECT_EQ(depose::poser(depot(), kick, libre, {}, remises),
              Resultat<void>(Echec("« " + libre.string() + " » existe déjà")));
    EXPECT_EQ(DossierTemporaire::lire(libre), "apparu");

    // After both refusals the content, its pose and the record are as before, so the item can be
    // tried again.
    EXPECT_EQ(DossierTemporaire::lire(depot() / "k"), "nouveau");
    EXPECT_TRUE(pose_restee("k"));
    EXPECT_TRUE(remises.empty());
}

TEST_F(Placer, UnEnfantRateLaisseLeParentNonNote) {
    const auto song = poser_dans_le_depot(dossier("n:d", "r:", "Song"));
    const auto a = poser_dans_le_depot(fichier("n:a", "n:d", "a.wav"), "a");
    const auto b = poser_dans_le_depot(fichier("n:b", "n:d", "b.wav"), "b");
    const fs::path dest = tmp / "VELK" / "Song";
    // The second child's place is taken: "a.wav" goes through, then "b.wav" fails and ends the
    // placing.
    tmp.ecrire("VELK/Song/b.wav", "déjà là");

    const auto r = depose::poser(depot(), song, dest, enfants_de({a, b}), remises);
    EXPECT_EQ(r, Resultat<void>(Echec("« " + (dest / "b.wav").string() + " » existe déjà")));
    EXPECT_EQ(DossierTemporaire::lire(dest / "a.wav"), "a"); // placed before stays placed
    EXPECT_TRUE(remises.contains("n:a"));
    // A folder is recorded after its children. Recorded earlier, it would pass for placed while
    // "b.wav" still waits in the drop folder.
    EXPECT_FALSE(remises.contains("n:d"));
    EXPECT_TRUE(pose_restee("d"));
    EXPECT_TRUE(pose_restee("b"));
    EXPECT_FALSE(pose_restee("a"));
}

TEST_F(Placer, UnDossierImpossibleACreerDonneSaPhrase) {
    const auto song = poser_dans_le_depot(dossier("n:d", "r:", "Song"));
    // A file stands where the folder should be created.
    const fs::path fichier_gene = tmp.ecrire("VELK/Song", "un fichier");
    const auto r = depose::poser(depot(), song, fichier_gene, {}, remises);
    ASSERT_FALSE(r);
    // Only the start is compared, because the rest is the system's own wording.
    EXPECT_THAT(r.error(), testing::StartsWith("« " + fichier_gene.string() + " » : "));
    EXPECT_TRUE(pose_restee("d"));
}

TEST_F(Placer, FusionnerNEcraseRienEtJetteLesDoubles) {
    const fs::path projet = tmp / "VELK" / "Song";
    tmp.ecrire("VELK/Song/kick.wav", "AAAA");
    tmp.ecrire("VELK/Song/snare.wav", "CCCC");
    // Same content as the dropped "snare.wav" under another name: that is enough for the dropped
    // file to count as a double, although the "snare.wav" already here differs.
    tmp.ecrire("VELK/Song/ancienne caisse.wav", "BBBB");
    tmp.ecrire("VELK/Song/hat.wav", "XXXX");
    // `chemin_sur` turns a name that would climb out of the folder into a name that stays inside
    // it.
    const std::string hors = noms::chemin_sur("../hat.wav");
    // The mark is added to the raw name, and the result is then made fit for a path; the other
    // order could give another file name.
    const std::string hors_datee = noms::chemin_sur("../hat (dépôt 2025-03-07 14h05).wav");
    tmp.ecrire("VELK/Song/" + hors, "XXXX");
    const auto song = poser_dans_le_depot(dossier("n:d", "r:", "Song"));
    const std::vector<PoseLue> poses = {
        poser_dans_le_depot(fichier("n:1", "n:d", "kick.wav"), "AAAA"),  // same content
        poser_dans_le_depot(fichier("n:2", "n:d", "snare.wav"), "BBBB"), // in the folder already
        poser_dans_le_depot(fichier("n:3", "n:d", "hat.wav"), "HHHH"),
        poser_dans_le_depot(fichier("n:4", "n:d", "neuf.wav"), "NNNN"),
        poser_dans_le_depot(fichier("n:5", "n:d", "../hat.wav"), "ZZZZ"), // name from outside
    };
    remises["n:d"] = Remis{"/ailleurs", "projet-1", 5};

    // "kick" and "snare" are doubles. "hat.wav" is taken by other content and gets the dated name,
    // "neuf.wav" is free, and "../hat.wav" gets a dated name in its converted form. That makes
    // three files added.
    const auto n = depose::poser_sans_ecraser(depot(), song, projet, enfants_de(poses), remises,
                                              "2025-03-07 14h05");
    ASSERT_EQ(n, Resultat<std::size_t>(3));
    std::vector<std::string> attendus = {hors,       hors_datee, "ancienne caisse.wav",
                                         "hat.wav",  "kick.wav", "hat (dépôt 2025-03-07 14h05).wav",
                                         "neuf.wav", "snare.wav"};
    std::sort(attendus.begin(), attendus.end());
    EXPECT_EQ(noms_du_dossier(projet), attendus);
    EXPECT_EQ(DossierTemporaire::lire(projet / hors_datee), "ZZZZ");
    EXPECT_EQ(DossierTemporaire::lire(projet / "hat.wav"), "XXXX");
    EXPECT_EQ(DossierTemporaire::lire(projet / "hat (dépôt 2025-03-07 14h05).wav"), "HHHH");
    EXPECT_EQ(DossierTemporaire::lire(projet / "snare.wav"), "CCCC");
    // What goes to the trash is the dropped copy; the files of the library stay where they are.
    EXPECT_EQ(corbeille->jetes(), (std::vector<fs::path>{depot() / "1", depot() / "2"}));
    EXPECT_TRUE(fs::is_empty(depot()));
    // Unlike a plain placing, a merge clears the project of the earlier record.
    EXPECT_EQ(remises.at("n:d").projet, std::nullopt);
    // The folder and its five files: a double is recorded as well, though nothing was added for
    // it.
    EXPECT_EQ(remises.size(), 6u);
}

TEST_F(Placer, FusionnerUnSeulDoubleCompteZero) {
    tmp.ecrire("VELK/Song/Kick final.wav", "AAAA");
    // Same length as the dropped content, so sizes cannot settle it. The double is the other file,
    // "Kick final.wav".
    tmp.ecrire("VELK/Song/kick.wav", "AAAB");
    const auto kick = poser_dans_le_depot(fichier("n:1", "r:", "kick.wav"), "AAAA");
    const auto n = depose::poser_sans_ecraser(depot(), kick, tmp / "VELK/Song/kick.wav", {},
                                              remises, "2025-03-07 14h05");
    // Zero is a success: the drop has been dealt with and nothing new was added to the folder.
    EXPECT_EQ(n, Resultat<std::size_t>(0));
    EXPECT_EQ(corbeille->jetes(), (std::vector<fs::path>{depot() / "1"}));
}

TEST_F(Placer, FusionnerSurUnNomDateDejaPris) {
    const fs::path projet = tmp / "VELK" / "Song";
    tmp.ecrire("VELK/Song/hat.wav", "XXXX");
    // The dated name is occupied too, and by different content. No third name is tried: the merge
    // fails and names this path.
    const fs::path datee = tmp.ecrire("VELK/Song/hat (dépôt 2025-03-07 14h05).wav", "YYYY");
    const auto hat = poser_dans_le_depot(fichier("n:3", "r:", "hat.wav"), "HHHH");
    const auto n = depose::poser_sans_ecraser(depot(), hat, projet / "hat.wav", {}, remises,
                                              "2025-03-07 14h05");
    EXPECT_EQ(n, Resultat<std::size_t>(Echec("« " + datee.string() + " » existe déjà")));
    EXPECT_EQ(DossierTemporaire::lire(datee), "YYYY");
    EXPECT_TRUE(pose_restee("3"));

    // Taken between the look and the move.
    fs::remove(datee);
    depose::avant_placement_pour_essai(
        [&](const fs::path& cible) { tmp.ecrire(fs::relative(cible, tmp.chemin()), "apparu"); });
    EXPECT_EQ(depose::poser_sans_ecraser(depot(), hat, projet / "hat.wav", {}, remises,
                                         "2025-03-07 14h05"),
              Resultat<std::size_t>(Echec("« " + datee.string() + " » existe déjà")));
    EXPECT_EQ(DossierTemporaire::lire(datee), "apparu");
    // The dropped content has to survive a failed move, as it is the only copy.
    EXPECT_EQ(DossierTemporaire::lire(depot() / "3"), "HHHH");
    EXPECT_TRUE(remises.empty());
}

TEST(JumeauDansLeDossier, CherchLeMemeContenuParmiLesFichiersReguliers) {
    DossierTemporaire tmp;
    const auto source = tmp.ecrire("depot/1", "AAAA");
    const auto empreinte = *depot::empreinte_fichier(source);
    // Same size, other content: the bytes have to be compared, not just the lengths.
    tmp.ecrire("p/autre.wav", "AAAB");
    fs::create_directory(tmp / "p" / "dossier");
    const auto dest = tmp.ecrire("p/kick.wav", "AAAA"); // the destination itself never counts
    EXPECT_FALSE(depose::jumeau_dans_le_dossier(source, empreinte, dest));
    tmp.ecrire("p/copie.wav", "AAAA");
    EXPECT_TRUE(depose::jumeau_dans_le_dossier(source, empreinte, dest));
    // The fingerprint is valid, but the source is gone, and the answer is no rather than an error.
    EXPECT_FALSE(depose::jumeau_dans_le_dossier(tmp / "depot/absent", empreinte, dest));
    EXPECT_FALSE(depose::jumeau_dans_le_dossier(source, empreinte, "kick.wav")); // no parent

    // An empty dropped file beside a pipe (of size 0 too): the pipe is never opened.
    const auto vide = tmp.ecrire("depot/2", "");
    fs::create_directory(tmp / "q");
    ASSERT_EQ(::mkfifo((tmp / "q" / "tube").c_str(), 0600), 0);
    const auto dest_vide = tmp.ecrire("q/vide.wav", "x");
    EXPECT_FALSE(depose::jumeau_dans_le_dossier(vide, *depot::empreinte_fichier(vide), dest_vide));
}

TEST(EcrireRemis, OublieApresSeptJoursEtEcritLaFormeCompacte) {
    DossierTemporaire tmp;
    // The limit is seven days, 604,800 s: for t = 1,000,000 an entry dated 395,200 is forgotten
    // and one dated 395,201 is kept.
    const std::uint64_t t = 1'000'000;
    {
        socle::horloge::Manuelle horloge{
            std::chrono::system_clock::time_point(std::chrono::seconds(t))};
        Remises remises = {
            {"n:vieux", Remis{"/a", "p", t - 604'800}},
            {"n:b", Remis{"/VELK/Label/En cours/Song \"é\"", "projet-1", t - 604'799}},
            {"r:Idées\x1fRiff.als", Remis{"", std::nullopt, t}},
        };
        ASSERT_TRUE(depose::ecrire_remis(tmp.chemin(), remises));
        // Compact, with keys in alphabetical order; the separator 0x1F in an identifier is written
        // as an escape.
        EXPECT_EQ(DossierTemporaire::lire(tmp / "remis.json"),
                  R"({"n:b":{"chemin":"/VELK/Label/En cours/Song \"é\"","projet":"projet-1",)"
                  R"("quand":395201},"r:Idées\u001fRiff.als":{"chemin":"","projet":null,)"
                  R"("quand":1000000}})");
        // The forgotten entry also leaves the caller's map, so memory and file agree.
        EXPECT_EQ(remises.size(), 2u);
        // No working file is left beside the record.
        EXPECT_EQ(noms_du_dossier(tmp.chemin()), std::vector<std::string>{"remis.json"});
    }
    {
        // Before 604,800 s the limit is 0.
        socle::horloge::Manuelle horloge{
            std::chrono::system_clock::time_point(std::chrono::seconds(100))};
        // At 100 s, taking seven days off an unsigned time would wrap around. With the limit held
        // at 0, an entry dated 0 is dropped and one dated 1 is kept.
        Remises remises = {{"n:zero", Remis{"/a", std::nullopt, 0}},
                           {"n:un", Remis{"/b", std::nullopt, 1}}};
        ASSERT_TRUE(depose::ecrire_remis(tmp.chemin(), remises));
        EXPECT_EQ(DossierTemporaire::lire(tmp / "remis.json"),
                  R"({"n:un":{"chemin":"/b","projet":null,"quand":1}})");
    }
    // A folder that cannot take the file: nothing written, nothing thrown, the reason given.
    Remises remises = {{"n:un", Remis{"/b", std::nullopt, 1}}};
    const auto ecrit = depose::ecrire_remis(tmp / "absent", remises);
    ASSERT_FALSE(ecrit);
    EXPECT_EQ(ecrit.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(tmp / "absent"));
}

// A project folder with its sets, beside the folders of the sounds they name.
class SonsImportes : public testing::Test {
protected:
    // Writes a compressed set under the project; `refs` are the sound references its XML will
    // hold.
    void set(const fs::path& relatif,
             std::initializer_list<std::pair<std::string, std::string>> refs) {
        tmp.ecrire(fs::path("Projet") / relatif, essai::gzip(essai::xml_de_set(refs)));
    }
    // Absolute path of something in the temporary folder, the form in which a set names a sound
    // from outside.
    std::string sous(const std::string& relatif) const { return (tmp / relatif).string(); }
    fs::path projet() const { return tmp / "Projet"; }
    fs::path importes() const { return tmp / "Projet" / "Samples" / "Imported"; }

    DossierTemporaire tmp;
};

TEST_F(SonsImportes, CopieLesSonsDuDehorsSansRienEcraser) {
    // Three sounds of one name. A and C have the same length but different bytes; B is longer.
    tmp.ecrire("A/kick.wav", std::string(1000, 'a'));
    tmp.ecrire("B/kick.wav", std::string(2000, 'b'));
    tmp.ecrire("C/kick.wav", std::string(1000, 'c'));
    // The set writes this name with "&amp;", so the reference has to be decoded before the file
    // can be found.
    tmp.ecrire("F/a&b.wav", "esperluette");
    // From here on come sounds that must not be copied: already in the project, not a sound, part
    // of Live's own libraries, named by a set below the top level, or not a regular file.
    tmp.ecrire("Projet/Samples/dedans.wav", "d");
    tmp.ecrire("D/notes.txt", "pas un son");
    tmp.ecrire("Core Library/Drums/x.wav", "c");
    tmp.ecrire("Factory Packs/y.wav", "f");
    tmp.ecrire("Live.app/Contents/z.wav", "l");
    tmp.ecrire("G/sous-dossier.wav", "g");
    fs::create_directory(tmp / "E");
    ASSERT_EQ(::mkfifo((tmp / "E" / "tube.wav").c_str(), 0600), 0);
    set("Song.als", {{"", sous("C/kick.wav")},
                     {"", sous("A/kick.wav")},
                     {"", sous("F/a&amp;b.wav")},
                     {"", sous("Projet/Samples/dedans.wav")},
                     {"Samples/relatif.wav", "Samples/relatif.wav"},
                     {"", "C:\\Sons\\kick.wav"},
                     {"", sous("D/notes.txt")},
                     {"", sous("Core Library/Drums/x.wav")},
                     {"", sous("Factory Packs/y.wav")},
                     {"", sous("Live.app/Contents/z.wav")},
                     {"", sous("E/tube.wav")},
                     {"", sous("absent/son.wav")}});
    set("Autre.ALS", {{"", sous("B/kick.wav")}, {"", sous("A/kick.wav")}});
    set("Backup/Vieux.als", {{"", sous("G/sous-dossier.wav")}}); // not at the top
    // A set that cannot be decompressed is passed over, and the others are still read.
    tmp.ecrire("Projet/Casse.als", "pas du gzip");

    // Three copies: A's kick under its own name, B's as "kick (2).wav" because that name is taken,
    // and "a&b.wav". C's kick, of the same name and length as A's, adds no file.
    EXPECT_EQ(depose::sons_importes(projet()), 3u);
    EXPECT_EQ(noms_du_dossier(importes()),
              (std::vector<std::string>{"a&b.wav", "kick (2).wav", "kick.wav"}));
    EXPECT_EQ(DossierTemporaire::lire(importes() / "kick.wav"), std::string(1000, 'a'));
    EXPECT_EQ(DossierTemporaire::lire(importes() / "kick (2).wav"), std::string(2000, 'b'));

    // Once copied, nothing more to do.
    EXPECT_EQ(depose::sons_importes(projet()), 0u);
    EXPECT_EQ(noms_du_dossier(importes()).size(), 3u);
}

TEST_F(SonsImportes, NEcrasePasUnFichierApparuPendantLaCopie) {
    tmp.ecrire("A/kick.wav", "aaaa");
    set("Song.als", {{"", sous("A/kick.wav")}});
    // Puts a file at the final name just before the copy takes it. The copy then gives way and is
    // not counted.
    depose::avant_placement_pour_essai(
        [&](const fs::path& cible) { tmp.ecrire(fs::relative(cible, tmp.chemin()), "apparu"); });
    EXPECT_EQ(depose::sons_importes(projet()), 0u);
    // This fixture has no TearDown that clears the hook, and the lambda refers to `tmp`.
    depose::avant_placement_pour_essai({});
    EXPECT_EQ(DossierTemporaire::lire(importes() / "kick.wav"), "apparu");
}

TEST_F(SonsImportes, SauteUnSetAuDelaDeLaBorne) {
    tmp.ecrire("A/kick.wav", "a");
    set("Song.als", {{"", sous("A/kick.wav")}});
    // The set is larger than 64 bytes and is skipped whole; the folder for imported sounds is not
    // created either.
    EXPECT_EQ(depose::sons_importes(projet(), 64), 0u);
    EXPECT_FALSE(fs::exists(importes()));
    // The same set fits under 1,048,576 bytes, so the limit alone explains the zero above.
    EXPECT_EQ(depose::sons_importes(projet(), 1 << 20), 1u);
    EXPECT_EQ(depose::sons_importes(tmp / "absent"), 0u);
}

} // namespace
} // namespace velk

namespace velk::plugins {
namespace {

TEST(CheminXml, NeDonneQueLesSonsDuDehorsHorsDesBibliothequesDeLive) {
    // The first path is wanted and the next seven are each turned down: inside the project, inside
    // Live's application or one of its two libraries, not a sound, relative, or a Windows path.
    // The last lacks its closing quote, and its value then runs to the end of the text.
    const std::string texte = R"(<Ableton><Path Value="/Sons/Kick &amp; Snare.wav" />)"
                              R"(<Path Value="/Projet/Samples/dedans.wav" />)"
                              R"(<Path Value="/Applications/Live.app/Contents/son.wav" />)"
                              R"(<Path Value="/Musique/Factory Packs/Pack/son.aif" />)"
                              R"(<Path Value="/Musique/Core Library/son.aif" />)"
                              R"(<Path Value="/Sons/notes.txt" />)"
                              R"(<Path Value="Samples/relatif.wav" />)"
                              R"(<Path Value="C:\Sons\windows.wav" />)"
                              R"(<Path Value="/Sons/fin sans guillemet.wav)";
    Pieces pieces(texte);
    std::vector<std::string> donnes;
    // Each call goes on from where the last one stopped and passes over refused paths by itself.
    // The second call thus skips seven and gives the last; the third finds nothing, which ends the
    // loop.
    while (auto chemin = chemin_xml(pieces, "/Projet")) {
        donnes.push_back(chemin->string());
    }
    EXPECT_EQ(donnes,
              (std::vector<std::string>{"/Sons/Kick & Snare.wav", "/Sons/fin sans guillemet.wav"}));
    Pieces aucune("<Ableton />");
    EXPECT_EQ(chemin_xml(aucune, "/Projet"), std::nullopt);
}

} // namespace
} // namespace velk::plugins
