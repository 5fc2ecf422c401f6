// The pass over the drop folders on real temporary containers, with handlers of the tests' own:
// settling, readiness, Live, the walk, later additions, studio roots and the result.

#include "envois/depose.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "etat/chemins.hpp"
#include "etat/json.hpp"
#include "etat/texte.hpp"
#include "plateforme/remplacements.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/executer.hpp"
#include "soutien/textes_essai.hpp"

#include <sys/stat.h>

#include <chrono>

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using depose::Activite;
using depose::DepotEnCours;
using depose::ElementDepot;
using depose::Remis;
using depose::Traitants;
using Json = nlohmann::json;

// Parent of an item dropped at the top of an activity; such an item reaches its handler with an
// empty path.
constexpr std::string_view RACINE = depose::RACINE_DEPOSE;

// An entry may be an object, where unknown keys are ignored, or a list of exactly three values in
// the order org, nom, studio. One bad entry empties the whole result: in the first refused text
// "o1" is complete, but "o2" has no "studio".
TEST(LireActivites, LesTroisChampsEnObjetOuEnTableauSinonRien) {
    EXPECT_EQ(depose::lire_activites(
                  R"({"activites":[{"org":"o1","nom":"Label","studio":false,"autre":1},)"
                  R"(["o2","Studio B",true]],"version":3})"),
              (std::vector<Activite>{{"o1", "Label", false}, {"o2", "Studio B", true}}));
    for (const std::string texte : {
             R"({"activites":[{"org":"o1","nom":"L","studio":false},{"org":"o2","nom":"S"}]})",
             R"({"activites":[{"org":"o1","nom":"L","studio":"non"}]})",
             R"({"activites":[["o1","L"]]})",
             R"({"activites":[["o1","L",false,4]]})",
             R"({"activites":{"org":"o1","nom":"L","studio":false}})",
             R"({"autres":[]})",
             R"([{"org":"o1","nom":"L","studio":false}])",
             "pas du JSON",
             "",
         }) {
        EXPECT_TRUE(depose::lire_activites(texte).empty()) << texte;
    }
}

// The list form holds place, project and time in that order; a project that is absent or null
// reads as none. As with the activities, one bad entry discards the whole file: "n:a" is lost
// because "n:b" has no "chemin".
TEST(LireRemis, LuAvecIndulgenceSinonVide) {
    soutien::DossierTemporaire d;
    EXPECT_TRUE(depose::lire_remis(d.chemin()).empty());
    d.ecrire("remis.json", R"({"n:a":{"chemin":"/x/A","projet":"p1","quand":7},)"
                           R"("n:b":{"chemin":"","quand":8},"n:c":{"chemin":"","projet":null,)"
                           R"("quand":9,"autre":true},"n:d":["/x/D",null,10]})");
    EXPECT_EQ(depose::lire_remis(d.chemin()),
              (depose::Remises{{"n:a", {"/x/A", "p1", 7}},
                               {"n:b", {"", std::nullopt, 8}},
                               {"n:c", {"", std::nullopt, 9}},
                               {"n:d", {"/x/D", std::nullopt, 10}}}));
    for (const std::string texte : {
             R"({"n:a":{"chemin":"/x/A","quand":7},"n:b":{"quand":8}})",
             R"({"n:a":{"chemin":"/x/A","quand":-1}})",
             R"({"n:a":{"chemin":"/x/A","projet":3,"quand":7}})",
             R"([{"chemin":"/x/A","quand":7}])",
             "{",
         }) {
        d.ecrire("remis.json", texte);
        EXPECT_TRUE(depose::lire_remis(d.chemin()).empty()) << texte;
    }
    // The regular file has to go first, since mkfifo fails on a name that exists.
    fs::remove(d / "remis.json");
    ASSERT_EQ(::mkfifo((d / "remis.json").c_str(), 0600), 0); // would block if opened
    EXPECT_TRUE(depose::lire_remis(d.chemin()).empty());
}

// Dates count units of 100 ns. At exactly 120 s a pose is settled, and one unit less is too soon.
// A date in the future is not settled either: with unsigned numbers, T - (T + 1) would wrap to a
// huge age. A pose without a date counts as settled.
TEST(Repos, CentVingtSecondesSansChangementAvantLaPasse) {
    constexpr std::uint64_t T = 500'000'000'000;
    // One second is ten million units of 100 ns.
    constexpr std::uint64_t SECONDE = 10'000'000;
    struct Cas {
        std::optional<std::uint64_t> date;
        bool attendu;
    };
    const std::vector<Cas> cas = {
        {T - 119 * SECONDE, false},
        {T - 120 * SECONDE, true},
        {T - 120 * SECONDE - 1, true},
        {T - 120 * SECONDE + 1, false},
        {T, false},
        {T + 1, false},
        {T + 200 * SECONDE, false},
        {std::nullopt, true},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(depose::repose(c.date, T), c.attendu) << (c.date ? *c.date : 0);
    }
    // The count starts on 1 January 1601, so the Unix epoch is already 116,444,736,000,000,000
    // units.
    EXPECT_EQ(depose::temps_fichier(std::chrono::system_clock::time_point{}),
              116'444'736'000'000'000u);
    // 1 s adds 10,000,000 units and 250 ns adds 2; the remaining 50 ns are dropped.
    EXPECT_EQ(depose::temps_fichier(std::chrono::system_clock::time_point{} + 1s + 250ns),
              116'444'736'010'000'002u);
    EXPECT_EQ(depose::temps_fichier(std::chrono::system_clock::time_point{} - 1s),
              116'444'735'990'000'000u);
}

// The function takes the name's key, not the raw name. After a known name it accepts a number and
// nothing else: "Nouveau dossier 3" passes, "Nouveau dossier bis" does not.
TEST(NomProvisoire, LesNomsQueLeGestionnaireDonneAUnNouveauDossier) {
    const std::vector<std::pair<std::string, bool>> cas = {
        {"Nouveau dossier", true},
        {"Nouveau dossier 3", true},
        {"untitled folder 12", true},
        {"New Folder", true},
        {"Dossier sans titre 2", true},
        {"sans titre", true},
        {"sans titre x", false},
        {"Nouveau dossier bis", false},
        {"Nouveaux dossiers", false},
        {"Studio Nord", false},
        {"", false},
    };
    for (const auto& [nom, attendu] : cas) {
        EXPECT_EQ(depose::nom_provisoire(texte::cle_nom(nom)), attendu) << nom;
    }
}

// What a test handler was given.
struct Appel {
    std::string identifiant;
    std::vector<std::string> chemin;
    // In the values expected below, this is how many leading names of `chemin` come from an "r:"
    // parent: 1 for {"Idées", "Tournée", "Vide"} under "r:Idées", 0 for an item dropped at the
    // top.
    std::size_t profondeur = 0;
    bool operator==(const Appel&) const = default;
};

// A handler that notes its entries and, unless told to fail, places each one under `vers`
// (its path, then its name) as the real handlers do.
struct Preneur {
    std::vector<Appel> appels;
    std::optional<std::string> echec;
    fs::path vers;

    // The handler keeps a pointer to this object, which must therefore outlive it; the fixture
    // owns its three for the length of a test.
    depose::Traitant traitant() {
        return [this](ElementDepot e, DepotEnCours d) -> boost::asio::awaitable<Resultat<void>> {
            // Noted before the failure is looked at, so that `appels` also counts the attempts
            // that fail.
            appels.push_back({e.pose.identifiant, e.chemin, d.profondeur});
            if (echec) {
                co_return Echec(*echec);
            }
            fs::path cible = vers;
            for (const auto& n : e.chemin) {
                cible /= n;
            }
            // Placing through the real function moves the content, removes the pose file and
            // records the place in the pass's own map, which the tests then find in "remis.json".
            co_return depose::poser(d.dossier, e.pose, cible / e.pose.nom, d.enfants, d.remises);
        };
    }
};

// A home folder with its shared container and library, one activity's drop folder in it, and
// the process list of the double (Live runs when it names "Live").
struct PasseDepot : ::testing::Test {
    soutien::DossierTemporaire maison;
    soutien::Environnement environnement;
    soutien::AppliEssai essai;
    // Read again at each call, so a test can change it between two passes. Without a list, items
    // are still taken, as in the settling test.
    std::optional<std::vector<std::string>> processus;
    // Declared after `processus`, so it is destroyed before the list its function reads.
    plateforme::PoseRemplacements pose{[this] {
        plateforme::Remplacements r;
        r.noms_de_processus = [this] { return processus; };
        return r;
    }()};
    // Stems of this test alone: the once-only lines and the studio clients last the process.
    std::string prefixe = fmt::format("t{}-", ++numero);
    // Raised once per fixture: the first test's stems start with "t1-", the next one's with "t2-".
    static inline int numero = 0;
    // `org` names the activity's folder under "depot"; `nom` names its folder in the library.
    Activite activite{"0d5c7a52-0d1b-4c6e-9a53-5a3e7f6f2c01", "Les Nuits Courtes", false};
    Preneur projets, sons, autres;

    PasseDepot() {
        // HOME must point to the temporary folder before a pass runs, since the tests expect the
        // library, the preferences and the cloud storage folder under it.
        environnement.poser("HOME", maison.chemin().c_str());
        projets.vers = autres.vers = sons.vers = maison / "VELK/Pris";
        ecrire_activites();
    }

    fs::path conteneur() const { return maison / "Library/Group Containers/VELKBUREAU.essai"; }
    fs::path depot() const { return conteneur() / "depot" / activite.org; }
    fs::path bibliotheque() const { return maison / "VELK"; }
    // Rewrites the list from `activite`. A test that changes the activity has to call it again, as
    // the studio test does, or the pass goes on reading the old values.
    void ecrire_activites() {
        maison.ecrire(
            conteneur() / "bibliotheque.json",
            Json{{"activites",
                  {{{"org", activite.org}, {"nom", activite.nom}, {"studio", activite.studio}}}}}
                .dump());
    }
    // The identifier is "n:" and the stem of the pose file: in the third fixture, "kick" is
    // "n:t3-kick", described by "t3-kick.json" with its content in "t3-kick".
    std::string id(const std::string& tige) const { return "n:" + prefixe + tige; }

    // A pose written `age` ago (a file gets `contenu` beside it when given).
    fs::path deposer(const std::string& tige, std::string_view parent, const std::string& nom,
                     bool dossier, std::optional<std::string> contenu = std::nullopt,
                     fs::file_time_type::duration age = 1h) {
        if (contenu) {
            maison.ecrire(depot() / (prefixe + tige), *contenu);
        }
        const auto chemin =
            maison.ecrire(depot() / (prefixe + tige + ".json"),
                          Json{{"parent", parent}, {"nom", nom}, {"dossier", dossier}}.dump());
        // Only the pose file is dated back, since its date is the one that decides settling; the
        // content keeps the present time. The default of one hour is far beyond the 120 s.
        fs::last_write_time(chemin, fs::file_time_type::clock::now() - age);
        return chemin;
    }
    fs::path fichier(const std::string& tige, std::string_view parent, const std::string& nom,
                     fs::file_time_type::duration age = 1h) {
        return deposer(tige, parent, nom, false, "contenu de " + nom, age);
    }
    fs::path dossier(const std::string& tige, std::string_view parent, const std::string& nom,
                     fs::file_time_type::duration age = 1h) {
        return deposer(tige, parent, nom, true, std::nullopt, age);
    }
    bool pose_presente(const std::string& tige) const {
        return fs::exists(depot() / (prefixe + tige + ".json"));
    }

    // The order matters: projects, sounds, then everything else.
    Traitants traitants() {
        return Traitants{projets.traitant(), sons.traitant(), autres.traitant()};
    }
    // In the tests below the result is true when the pass has recorded new places, and false when
    // items wait or fail.
    bool passe() {
        return soutien::executer(depose::traiter_depot(essai.appli, conteneur(), traitants()));
    }
    // Reads the file on disk, so it shows what the pass saved and not merely what it held in
    // memory.
    depose::Remises remises() const { return depose::lire_remis(depot()); }
};

// The wall-clock instant of a file time.
std::chrono::system_clock::time_point instant_de(std::uint64_t temps_fichier) {
    using Centaines = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            Centaines(static_cast<std::int64_t>(temps_fichier) - 116'444'736'000'000'000)));
}

TEST_F(PasseDepot, UnePoseEstPriseCentVingtSecondesApresSaDerniereEcriture) {
    const auto chemin = fichier("kick", RACINE, "Kick.wav", 0s);
    // The date is read back from the file, so the offsets below are exact whatever precision the
    // file system keeps.
    const auto ecrite = chemins::date_modification(chemin)->modifie;
    constexpr std::uint64_t SECONDE = 10'000'000;
    // Offsets in seconds from the writing; -1 is a clock behind the file. The accepted one comes
    // last because that pass takes the pose away.
    for (const auto& [ecart, pris] :
         std::vector<std::pair<std::int64_t, bool>>{{-1, false}, {119, false}, {120, true}}) {
        socle::horloge::Manuelle horloge(instant_de(static_cast<std::uint64_t>(
            static_cast<std::int64_t>(ecrite) + ecart * static_cast<std::int64_t>(SECONDE))));
        passe();
        EXPECT_EQ(sons.appels.size(), pris ? 1u : 0u) << ecart;
    }
    EXPECT_EQ(sons.appels, (std::vector<Appel>{{id("kick"), {}, 0}}));
    EXPECT_FALSE(pose_presente("kick"));
    EXPECT_TRUE(fs::exists(bibliotheque() / "Pris/Kick.wav"));
}

TEST_F(PasseDepot, UnDossierSansVraiFichierAttendPuisSeVideEnEntier) {
    // The tree is d > (cache, vide > vide2), under the real folder "Idées". A hidden file and
    // empty folders are not enough for the item to be taken, however old they are.
    dossier("d", "r:Idées", "  Tournée ");
    fichier("cache", id("d"), ".DS_Store");
    dossier("vide", id("d"), "Vide");
    dossier("vide2", id("vide"), "Encore vide");
    EXPECT_FALSE(passe());
    EXPECT_TRUE(autres.appels.empty());
    EXPECT_FALSE(fs::exists(depot() / "remis.json"));
    EXPECT_TRUE(pose_presente("cache"));

    // A real file, written just now: still not settled.
    fichier("photo", id("vide"), "photo.jpg", 0s);
    // One fresh pose deep in the tree holds back the whole item, although the others are an hour
    // old.
    EXPECT_FALSE(passe());
    EXPECT_TRUE(autres.appels.empty());

    fs::last_write_time(depot() / (prefixe + "photo.json"), fs::file_time_type::clock::now() - 1h);
    EXPECT_TRUE(passe());
    // The handler gets the photo itself with its folders as path; "  Tournée " has lost its outer
    // spaces.
    EXPECT_EQ(autres.appels, (std::vector<Appel>{{id("photo"), {"Idées", "Tournée", "Vide"}, 1}}));
    EXPECT_TRUE(fs::exists(bibliotheque() / "Pris/Idées/Tournée/Vide/photo.jpg"));
    // The hidden child is recorded without a place; the folders, emptied from the deepest up,
    // too; every pose file is gone.
    const auto r = remises();
    for (const auto* tige : {"d", "cache", "vide", "vide2"}) {
        ASSERT_TRUE(r.contains(id(tige))) << tige;
        EXPECT_EQ(r.at(id(tige)).chemin, "") << tige;
        EXPECT_FALSE(pose_presente(tige)) << tige;
    }
    EXPECT_FALSE(r.at(id("photo")).chemin.empty());
    EXPECT_TRUE(fs::exists(depot() / (prefixe + "cache"))); // its content is not the pass's
}

TEST_F(PasseDepot, LiveOuvertSurLaPlaceOuInconnuLaisseLElement) {
    dossier("song", "r:En cours", "Song");
    fichier("set", id("song"), "Song.als");
    // Where the activity appears in the Finder: its name without spaces, after "VELK-".
    const fs::path lieu = maison / "Library/CloudStorage/VELK-LesNuitsCourtes";
    // Writes a log from which the set open in Live can be told.
    const auto journal_live = [&](const std::string& set) {
        maison.ecrire("Library/Preferences/Ableton/Live 12/Log.txt",
                      "info: Loading document \"" + set + "\"\n");
    };

    processus = std::vector<std::string>{"Live"}; // no log: its set cannot be told
    passe();
    // The case differs from the dropped names, yet it is the same place, so the project stays
    // where it is.
    journal_live(chemins::texte_de(lieu / "en cours/SONG/Song.als"));
    passe();
    EXPECT_TRUE(projets.appels.empty());

    // Live still runs, but with a set from another folder open, so nothing holds the project back
    // any more.
    journal_live(chemins::texte_de(lieu / "En cours/Autre/Autre.als"));
    EXPECT_TRUE(passe());
    EXPECT_EQ(projets.appels, (std::vector<Appel>{{id("song"), {"En cours"}, 1}}));
}

TEST_F(PasseDepot, LesAjoutsAUnElementDejaPlaceLeRejoignentDansLaBibliotheque) {
    const fs::path place = bibliotheque() / "Les Nuits Courtes/En cours/Song";
    const fs::path ailleurs = maison / "Ailleurs";
    fs::create_directories(place);
    fs::create_directories(ailleurs);
    // Three places recorded earlier: one inside the library, one outside, and "detour", whose text
    // begins with the library's path but leaves it through "..". Comparing the start of the text
    // would let the last one in.
    maison.ecrire(
        depot() / "remis.json",
        Json{{id("song"), {{"chemin", chemins::texte_de(place)}, {"quand", 1}}},
             {id("autre"), {{"chemin", chemins::texte_de(ailleurs)}, {"quand", 1}}},
             {id("detour"),
              {{"chemin", chemins::texte_de(bibliotheque() / "../Ailleurs")}, {"quand", 1}}}}
            .dump());
    // Written just now: later additions do not wait for their pose to settle.
    fichier("kick", id("song"), "Kick.wav", 0s);
    dossier("samples", id("song"), "Samples", 0s);
    // Two levels down: "Samples" has to be placed under the song before its own child can be.
    fichier("snare", id("samples"), "Snare.wav", 0s);
    fichier("vole", id("autre"), "Vole.wav");
    fichier("vole2", id("detour"), "Vole.wav");
    EXPECT_TRUE(passe());

    EXPECT_EQ(soutien::DossierTemporaire::lire(place / "Kick.wav"), "contenu de Kick.wav");
    EXPECT_TRUE(fs::exists(place / "Samples/Snare.wav"));
    const auto r = remises();
    EXPECT_EQ(r.at(id("kick")).chemin, chemins::texte_de(place / "Kick.wav"));
    EXPECT_EQ(r.at(id("snare")).chemin, chemins::texte_de(place / "Samples/Snare.wav"));
    EXPECT_FALSE(pose_presente("kick"));
    // A place outside the library is not taken from "remis.json".
    for (const auto* tige : {"vole", "vole2"}) {
        EXPECT_TRUE(pose_presente(tige)) << tige;
        EXPECT_FALSE(r.contains(id(tige))) << tige;
    }
    EXPECT_FALSE(fs::exists(ailleurs / "Vole.wav"));
    // Additions are placed straight into the recorded folder, so the sound handler is not called
    // for them.
    EXPECT_TRUE(sons.appels.empty());
}

TEST_F(PasseDepot, UnContenuQuiNEstPasUnFichierOrdinaireNeBougePas) {
    const fs::path place = bibliotheque() / "Les Nuits Courtes/Visuels";
    fs::create_directories(place);
    maison.ecrire(
        depot() / "remis.json",
        Json{{id("visuels"), {{"chemin", chemins::texte_de(place)}, {"quand", 1}}}}.dump());
    // Target of both links. Following one would move or hand over a file that was never dropped.
    const fs::path secret = maison.ecrire("secret.txt", "à ne pas envoyer");
    // A file dropped alone whose content is a link: nothing to take.
    deposer("lien", RACINE, "lien.txt", false);
    fs::create_symlink(secret, depot() / (prefixe + "lien"));
    // Added to a placed folder: a link and a pipe stay, the real file goes.
    dossier("lot", id("visuels"), "Lot");
    deposer("lien2", id("lot"), "lien.png", false);
    fs::create_symlink(secret, depot() / (prefixe + "lien2"));
    deposer("tube", id("lot"), "tube.png", false);
    // Opening a pipe that has no writer blocks, so the pass has to tell its kind without opening
    // it.
    ASSERT_EQ(::mkfifo((depot() / (prefixe + "tube")).c_str(), 0600), 0);
    fichier("vrai", id("lot"), "vrai.png");

    passe();
    EXPECT_TRUE(autres.appels.empty());
    EXPECT_TRUE(fs::exists(place / "Lot/vrai.png"));
    for (const auto* tige : {"lien", "lien2", "tube"}) {
        EXPECT_TRUE(pose_presente(tige)) << tige;
        // symlink_status looks at the entry itself, where exists would follow the link to its
        // target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(depot() / (prefixe + tige)))) << tige;
        EXPECT_FALSE(remises().contains(id(tige))) << tige;
    }
    EXPECT_EQ(soutien::DossierTemporaire::lire(secret), "à ne pas envoyer");
    EXPECT_FALSE(fs::exists(fs::symlink_status(place / "Lot/lien.png")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(place / "Lot/tube.png")));
}

TEST_F(PasseDepot, UnEchecEstDitUneFoisEtLElementReste) {
    autres.echec = "cette activité n'a pas de Galerie sur VELK.";
    fichier("photo", "r:Visuels", "photo.jpg");
    // The parent has neither the "r:" nor the "n:" form and is not the root, so the chain from
    // "dedans" leads to no known place.
    dossier("mal", "x:inconnu", "Mal");
    fichier("dedans", id("mal"), "dedans.jpg");
    EXPECT_FALSE(passe());
    EXPECT_FALSE(passe());
    // The handler is tried again at each pass; it is the line in the journal that is not repeated.
    EXPECT_EQ(autres.appels.size(), 2u);
    EXPECT_EQ(soutien::occurrences(essai.journal(),
                                   "dépôt du Finder : « photo.jpg » reste sur ce Mac, pas monté "
                                   "(cette activité n'a pas de Galerie sur VELK.)"),
              1u);
    EXPECT_TRUE(pose_presente("photo"));
    // A malformed parent: never looked at.
    EXPECT_TRUE(pose_presente("mal"));
    EXPECT_TRUE(pose_presente("dedans"));
    EXPECT_TRUE(remises().empty());

    // With the cause gone, the next pass takes the photo: the failure has not been recorded as a
    // final state.
    autres.echec.reset();
    EXPECT_TRUE(passe());
    EXPECT_EQ(remises().size(), 1u);
    EXPECT_FALSE(passe()); // nothing left that changes the count
}

TEST_F(PasseDepot, SansConteneurNiDossierDeDepotRienNEstEcrit) {
    // A missing drop folder means nothing to do, and the pass must not create it.
    fs::remove_all(depot());
    EXPECT_FALSE(soutien::executer(depose::traiter_depot(essai.appli, std::nullopt, traitants())));
    EXPECT_FALSE(passe());
    EXPECT_FALSE(fs::exists(depot()));
    // Without the list no activity is known, so the pose written next stays unseen even though its
    // folder exists.
    fs::remove(conteneur() / "bibliotheque.json");
    fichier("kick", RACINE, "Kick.wav");
    EXPECT_FALSE(passe());
    EXPECT_TRUE(sons.appels.empty());
    EXPECT_FALSE(fs::exists(depot() / "remis.json"));
}

// A missing handler is not a failure: the poses stay for a later pass, nothing is recorded and the
// journal stays silent.
TEST_F(PasseDepot, SansTraitantLesProjetsEtLesFichiersAttendent) {
    fichier("set", RACINE, "Song.als");
    fichier("kick", RACINE, "Kick.wav");
    EXPECT_FALSE(soutien::executer(depose::traiter_depot(essai.appli, conteneur(), Traitants{})));
    EXPECT_TRUE(pose_presente("set"));
    EXPECT_TRUE(pose_presente("kick"));
    EXPECT_FALSE(fs::exists(depot() / "remis.json"));
    EXPECT_EQ(essai.journal().find("dépôt du Finder"), std::string::npos);
}

TEST_F(PasseDepot, ALaRacineDUnStudioUnNomProvisoireOuUnProjetNeFontPasDeClient) {
    // The activity has to be written again, as the fixture's constructor recorded it as an
    // ordinary one.
    activite.studio = true;
    ecrire_activites();
    // At the top of a studio a dropped folder can stand for a client. This one still has the file
    // manager's provisional name, and "Song" below is a project because it holds a set.
    dossier("nouveau", RACINE, "Nouveau dossier 3");
    fichier("photo", id("nouveau"), "photo.jpg");
    dossier("song", RACINE, "Song");
    fichier("set", id("song"), "Song.als");
    EXPECT_TRUE(passe());
    // The project goes whole to its handler with an empty path, while the photo is handed over
    // alone with its folder's name as path.
    EXPECT_EQ(projets.appels, (std::vector<Appel>{{id("song"), {}, 0}}));
    EXPECT_EQ(autres.appels, (std::vector<Appel>{{id("photo"), {"Nouveau dossier 3"}, 0}}));
    {
        // This record is shared by the whole process, so it is read under its own lock and
        // searched for this test's identifiers, not expected to be empty.
        auto& clients = depose::CLIENTS_TENTES();
        std::lock_guard verrou(clients.verrou);
        EXPECT_FALSE(clients.identifiants.contains(id("nouveau")));
        EXPECT_FALSE(clients.identifiants.contains(id("song")));
    }
    EXPECT_EQ(essai.journal().find("client de"), std::string::npos);
    EXPECT_EQ(essai.journal().find("client «"), std::string::npos);
}

} // namespace
} // namespace velk
