// Adoption of local folders: the matching over fixture trees, the pass against a fake database
// (candidates, links, dissolutions, Live, the counter, the proposal, the hold) and the list of
// projects set aside.

#include "suivi/adoption.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/disque.hpp"
#include "etat/registre.hpp"
#include "plateforme/essai/corbeille_essai.hpp"
#include "plateforme/remplacements.hpp"
#include "service/base_signee.hpp"
#include "service/dossier.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/executer.hpp"
#include "soutien/textes_essai.hpp"
#include "suivi/rangement.hpp"
#include "suivi/rangement_passe.hpp"
#include "suivi/suivi_mac_controle.hpp"

namespace velk::adoption {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// --- Matching ---

struct AdoptionAttendue {
    // The project that should receive the folder, whereas ancien_projet is the one the registry
    // still gives for the folder around it.
    std::string projet;
    std::string dossier; // relative to the followed folder
    std::string ancien_projet;
    // Relative as well, and in the registry's spelling, which may differ in case from the disk's
    // spelling used in dossier.
    std::string ancien_dossier;
};

// A row names just the fields it needs and the others stay empty, so a row without adoptions or
// messages expects both results to be empty.
struct Cas {
    std::string nom{};
    std::vector<std::string> disque{};            // files made under the followed folder
    std::map<std::string, std::string> projets{}; // registered folder -> project
    std::map<std::string, std::string> fiches{};  // registered file -> file id
    std::vector<std::pair<std::string, std::string>> liens{}; // mirror journal: path -> file id
    std::vector<Candidat> candidats{};
    std::vector<AdoptionAttendue> adoptions{};
    std::vector<std::pair<std::string, std::string>> messages{}; // project, text ("{}" = the root)
};

// The title is "T" before the project id, which is why the expected messages quote « Tc1 » for
// candidate c1.
Candidat candidat(std::string projet, std::vector<std::string> fichiers) {
    return {projet, "T" + projet, std::move(fichiers)};
}

// Each row builds its own disk, registry and mirror journal under a fresh folder, runs apparier on
// them, then compares adoptions and messages as ordered lists. A result in another order fails
// too.
TEST(Apparier, TableDesCas) {
    // In the first row f1 has two places on disk, A/Set/x.wav in the registry and A/Vieux/x.wav in
    // the journal; A/Set is expected, so the registry wins. In the second, f2 is registered under
    // B but its file is gone, so f3 alone decides and the answer is A/Set rather than a message
    // about two projects. The number in the "projets du Mac" messages counts registered folders:
    // one file in A and one in Vrac give 1, not 2.
    const std::vector<Cas> cas{
        {.nom = "le registre l'emporte sur le journal du miroir",
         .disque = {"A/Set/set.als", "A/Set/x.wav", "A/Vieux/x.wav"},
         .projets = {{"A", "pa"}},
         .fiches = {{"A/Set/x.wav", "f1"}},
         .liens = {{"A/Vieux/x.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})},
         .adoptions = {{"c1", "A/Set", "pa", "A"}}},
        {.nom = "un chemin disparu ne compte pas",
         .disque = {"A/Set/set.als", "A/Set/y.wav"},
         .projets = {{"A", "pa"}, {"B", "pb"}},
         .fiches = {{"B/Set/parti.wav", "f2"}, {"A/Set/y.wav", "f3"}},
         .candidats = {candidat("c1", {"f2", "f3"})},
         .adoptions = {{"c1", "A/Set", "pa", "A"}}},
        {.nom = "rien d'ici : ni décision ni message", .candidats = {candidat("c1", {"inconnu"})}},
        {.nom = "hors de tout dossier de projet",
         .disque = {"Vrac/x.wav"},
         .liens = {{"Vrac/x.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})},
         .messages = {{"c1", "« Tc1 » : ses fichiers sont dans 0 projets du Mac"}}},
        {.nom = "deux dossiers de projet",
         .disque = {"A/x.wav", "B/y.wav"},
         .projets = {{"A", "pa"}, {"B", "pb"}},
         .liens = {{"A/x.wav", "f1"}, {"B/y.wav", "f2"}},
         .candidats = {candidat("c1", {"f1", "f2"})},
         .messages = {{"c1", "« Tc1 » : ses fichiers sont dans 2 projets du Mac"}}},
        {.nom = "un dossier de projet et un fichier hors de tout",
         .disque = {"A/S/set.als", "A/S/x.wav", "Vrac/y.wav"},
         .projets = {{"A", "pa"}},
         .liens = {{"A/S/x.wav", "f1"}, {"Vrac/y.wav", "f2"}},
         .candidats = {candidat("c1", {"f1", "f2"})},
         .messages = {{"c1", "« Tc1 » : ses fichiers sont dans 1 projets du Mac"}}},
        {.nom = "le dossier enregistré le plus profond",
         .disque = {"A/I/Set/set.als", "A/I/Set/x.wav"},
         .projets = {{"A", "pa"}, {"A/I", "pi"}},
         .liens = {{"A/I/Set/x.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})},
         .adoptions = {{"c1", "A/I/Set", "pi", "A/I"}}},
        {.nom = "à la racine de l'ancien projet",
         .disque = {"A/set.als", "A/x.wav"},
         .projets = {{"A", "pa"}},
         .liens = {{"A/x.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})},
         .messages = {{"c1", "« Tc1 » : ses fichiers sont à la racine de l'ancien projet, hors "
                             "d'un dossier de projet"}}},
        {.nom = "Backup passé, Set trouvé (journal du miroir écrit en capitales)",
         .disque = {"A/Backup/Set/set.als", "A/Backup/Set/Samples/x.wav"},
         .projets = {{"A", "pa"}},
         .liens = {{"../SUIVI/A/Backup/Set/Samples/x.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})},
         .adoptions = {{"c1", "A/Backup/Set", "pa", "A"}}},
        {.nom = "sans session dans A ni B",
         .disque = {"A/X/Y/x.wav"},
         .projets = {{"A", "pa"}},
         .liens = {{"A/X/Y/x.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})},
         .messages = {{"c1", "« Tc1 » : ses fichiers sont posés dans le dossier « X/Y », hors "
                             "d'un dossier de projet"}}},
        {.nom = "deux candidats pour un dossier",
         .disque = {"A/S/set.als", "A/S/x.wav", "A/S/y.wav"},
         .projets = {{"A", "pa"}},
         .liens = {{"A/S/x.wav", "f1"}, {"A/S/y.wav", "f2"}},
         .candidats = {candidat("c1", {"f1"}), candidat("c2", {"f2"})},
         .adoptions = {{"c1", "A/S", "pa", "A"}},
         .messages = {{"c2", "« Tc2 » : le dossier « {}/A/S » est déjà celui d'un autre projet"}}},
        // The registered spelling names nothing on this disk: the files still lie in it, and
        // its folders are found as the disk spells them. Nothing is set aside for a spelling.
        {.nom = "un dossier qui ne diffère de F que par la casse",
         .disque = {"Mon Projet/Remix/set.als", "Mon Projet/Remix/x.wav"},
         .projets = {{"mon projet", "pa"}},
         .liens = {{"Mon Projet/Remix/x.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})},
         .adoptions = {{"c1", "Mon Projet/Remix", "pa", "mon projet"}}},
        {.nom = "le registre écrit ses fichiers autrement que le disque",
         .disque = {"Mon Projet/Remix/set.als", "Mon Projet/Remix/x.wav"},
         .projets = {{"mon projet", "pa"}},
         .fiches = {{"mon projet/remix/X.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})},
         .adoptions = {{"c1", "Mon Projet/Remix", "pa", "mon projet"}}},
        // A path is its bytes: two folders whose names read the same once made text, and two
        // that differ only by case, are each their own old project, and each gives its own.
        {.nom = "deux dossiers dont les noms ne sont pas de l'UTF-8",
         .disque = {"Proj\xE9t/Remix/set.als", "Proj\xE9t/Remix/x.wav", "Proj\xE8t/Remix/set.als",
                    "Proj\xE8t/Remix/y.wav"},
         .projets = {{"Proj\xE9t", "pa"}, {"Proj\xE8t", "pb"}},
         .liens = {{"Proj\xE9t/Remix/x.wav", "f1"}, {"Proj\xE8t/Remix/y.wav", "f2"}},
         .candidats = {candidat("c1", {"f1"}), candidat("c2", {"f2"})},
         .adoptions = {{"c1", "Proj\xE9t/Remix", "pa", "Proj\xE9t"},
                       {"c2", "Proj\xE8t/Remix", "pb", "Proj\xE8t"}}},
        {.nom = "deux dossiers qui ne diffèrent que par la casse",
         .disque = {"Mon Projet/Remix/set.als", "Mon Projet/Remix/x.wav",
                    "mon projet/Remix/set.als", "mon projet/Remix/y.wav"},
         .projets = {{"Mon Projet", "pa"}, {"mon projet", "pb"}},
         .fiches = {{"mon projet/Remix/y.wav", "f2"}},
         .liens = {{"Mon Projet/Remix/x.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"}), candidat("c2", {"f2"})},
         .adoptions = {{"c1", "Mon Projet/Remix", "pa", "Mon Projet"},
                       {"c2", "mon projet/Remix", "pb", "mon projet"}}},
        {.nom = "un nom qui n'est pas de l'UTF-8 ne se trouve que par ses octets",
         .disque = {"Proj\xE8t/Remix/set.als", "Proj\xE8t/Remix/x.wav"},
         .projets = {{"Proj\xE9t", "pa"}},
         .fiches = {{"Proj\xE9t/Remix/x.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})}},
        {.nom = "plusieurs casses sur le disque, aucune exacte : aucune n'est prise",
         .disque = {"Mon Projet/Remix/set.als", "Mon Projet/Remix/x.wav",
                    "MON PROJET/Remix/set.als", "MON PROJET/Remix/x.wav"},
         .projets = {{"mon projet", "pa"}},
         .fiches = {{"mon projet/Remix/x.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})}},
        {.nom = "un nom qui n'est sur le disque sous aucune casse ne compte pas",
         .disque = {"Mon Projet/Remix/set.als"},
         .projets = {{"mon projet", "pa"}},
         .fiches = {{"mon projet/remix/y.wav", "f1"}},
         .candidats = {candidat("c1", {"f1"})}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // Made inside the loop, so that files from one row cannot be found by the next.
        soutien::DossierTemporaire tmp;
        const fs::path racine = tmp / "suivi";
        // Needed for the row whose disk is empty: nothing else would create the followed folder
        // there.
        fs::create_directories(racine);
        for (const auto& f : c.disque) {
            // The content is a bare "x", even for set.als, so these cases rest on names and
            // places. Rows with two spellings of one name need a file system that tells case
            // apart, and the \xE9 and \xE8 rows need one that accepts names outside UTF-8.
            tmp.ecrire(fs::path("suivi") / f, "x");
        }
        registre::Registre registre;
        for (const auto& [dossier, projet] : c.projets) {
            // The registry is keyed by the absolute path as a string, in the spelling of the row,
            // even when the disk spells it otherwise.
            registre.projets[(racine / dossier).string()] = projet;
        }
        for (const auto& [chemin, fichier] : c.fiches) {
            // Just the file id is filled in; the entry's other fields keep their defaults, so the
            // matching has to find the older project through the folders.
            registre.fichiers[(racine / chemin).string()].fichier = fichier;
        }
        std::vector<std::pair<std::string, std::string>> liens;
        for (const auto& [chemin, fichier] : c.liens) {
            // Normalising works on the text without asking the disk: "suivi/../SUIVI/A/Backup"
            // becomes "SUIVI/A/Backup". That is how one row gets a journal whose root itself is in
            // capitals, while the real folder is in lower case.
            liens.emplace_back((racine / chemin).lexically_normal().string(), fichier);
        }
        // A link that no candidate claims, to a file that is not on disk, is added to every row
        // and must change no result.
        liens.emplace_back((racine / "A/rien.wav").string(), "vide");

        const auto resultat = apparier(c.candidats, racine, registre, liens);
        std::vector<Adoption> attendues;
        for (const auto& a : c.adoptions) {
            // The found position is used without a check, so an expected adoption must name one of
            // the row's own candidates.
            const auto& titre = std::ranges::find(c.candidats, a.projet, &Candidat::projet)->titre;
            attendues.push_back(
                {a.projet, titre, racine / a.dossier, a.ancien_projet, racine / a.ancien_dossier});
        }
        EXPECT_EQ(resultat.adoptions, attendues);
        std::vector<Message> messages;
        for (const auto& [projet, texte] : c.messages) {
            // The text comes from the table, not from a literal, hence fmt::runtime. Since every
            // message is formatted, a real brace in an expected text would have to be doubled.
            messages.push_back({projet, fmt::format(fmt::runtime(texte), racine.string())});
        }
        EXPECT_EQ(resultat.messages, messages);
    }
}

// --- The list of projects set aside ---

TEST(Ignorees, DeuxPassesQuiAjoutentEnsembleGardentTout) {
    // Two threads add 40 names apiece, one per call, with no name in common. If a call read the
    // list, then wrote it back over what the other had just added, fewer than 80 would remain.
    soutien::AppliEssai essai;
    std::vector<std::thread> fils;
    for (int f = 0; f < 2; ++f) {
        // f is captured by value because the loop goes on changing it while the thread runs; by
        // reference, both threads could build the same names.
        fils.emplace_back([&, f] {
            for (int i = 0; i < 40; ++i) {
                ajouter_ignores(essai.appli, {fmt::format("p{}-{:02}", f, i)});
            }
        });
    }
    // Both threads use essai, so they must end before the list is counted and before essai is
    // destroyed.
    for (auto& fil : fils) {
        fil.join();
    }
    EXPECT_EQ(lire_ignores(essai.donnees()).size(), 80U);

    // Compact, in byte order, written only when something is new.
    soutien::AppliEssai autre;
    const auto chemin = *chemin_ignores(autre.donnees());
    // Byte order puts capitals first: B is 0x42 and a is 0x61, so the file reads B, a, b.
    ajouter_ignores(autre.appli, {"b", "B", "a"});
    EXPECT_EQ(soutien::DossierTemporaire::lire(chemin), R"(["B","a","b"])");
    // Written by hand with a space and out of order. Adding "a", which is already there, must
    // leave these exact bytes; a rewrite would show as ["B","a"].
    std::ofstream(chemin) << R"(["a", "B"])";
    ajouter_ignores(autre.appli, {"a"});
    EXPECT_EQ(soutien::DossierTemporaire::lire(chemin), R"(["a", "B"])");
}

TEST(Ignorees, UnFichierDechireSeLitVideEtEstRecritEntier) {
    soutien::AppliEssai essai;
    const auto chemin = *chemin_ignores(essai.donnees());
    // A cut-off text, an object instead of a list, and a list holding a number. The last one shows
    // that reading is all or nothing: the valid "a" beside the 2 is not kept.
    for (const std::string contenu : {R"(["a","b)", R"({"a":1})", R"(["a",2])"}) {
        std::ofstream(chemin) << contenu;
        EXPECT_TRUE(lire_ignores(essai.donnees()).empty()) << contenu;
    }
    std::ofstream(chemin) << R"(["a","b)";
    // Adding to an unreadable file starts a new list holding just the new name, and the old bytes
    // are kept beside it under the .illisible name, so nothing is lost without a trace.
    ajouter_ignores(essai.appli, {"c"});
    EXPECT_EQ(soutien::DossierTemporaire::lire(chemin), R"(["c"])");
    EXPECT_EQ(
        soutien::DossierTemporaire::lire(essai.donnees() / "adoption-ignorees.json.illisible"),
        R"(["a","b)");
    // With no data folder there is no path to give, and the list reads as empty instead of
    // failing.
    EXPECT_FALSE(chemin_ignores(std::nullopt));
    EXPECT_TRUE(lire_ignores(std::nullopt).empty());

    // A write that fails is said once in the journal; the file stays as it was.
    disque::refuser_ecriture_pour_essai([](const fs::path&) -> std::optional<std::error_code> {
        // The hook gives this error whatever the path, as a full disk would.
        return std::make_error_code(std::errc::no_space_on_device);
    });
    ajouter_ignores(essai.appli, {"d"});
    // An empty function lifts the refusal, so that it does not reach the writes of later tests.
    disque::refuser_ecriture_pour_essai({});
    EXPECT_EQ(soutien::DossierTemporaire::lire(chemin), R"(["c"])");
    EXPECT_EQ(soutien::occurrences(essai.journal(),
                                   "adoption : écriture de « " + chemin.string() + " » impossible"),
              1U);
}

// --- The pass ---

const std::string ORG = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string uuid(int n) {
    // The number is padded to twelve digits, so uuid(2) ends in 000000000002. Text order then
    // follows number order, which the test about the order of groups relies on.
    return fmt::format("00000000-0000-4000-8000-{:012}", n);
}

// The fixture plays the service with a fake database whose answers come from the members below. A
// test describes the older folders with ancien, the sub-folders with sous_projet and the service's
// rows with projet, then calls passer and looks at the registry, the disk, the trash and the
// journal.
class Passe : public ::testing::Test, protected essais_service::BaseSignee {
protected:
    // Must stay declared before racine and corbeille, whose initial values are built from it:
    // members are initialised in the order of declaration.
    soutien::DossierTemporaire tmp;
    fs::path racine = tmp / "suivi";
    std::shared_ptr<plateforme::essai::CorbeilleEssai> corbeille =
        std::make_shared<plateforme::essai::CorbeilleEssai>(tmp / "corbeille");
    // Optional so that live can take one set of replacements away and put another in place during
    // a test.
    std::optional<plateforme::PoseRemplacements> pose;
    soutien::Environnement env;

    // The service: the activity's rows, each project's live files, the projects still alive.
    mutable std::mutex verrou;
    // The route handlers and projet take the lock above to touch these members. The tests also
    // fill some of them directly, but do so before calling passer.
    Json lignes = Json::array();
    std::map<std::string, std::vector<std::string>> fichiers;
    // An older project whose id is missing here is answered with an empty list, as one that no
    // longer exists. That is what opens the way to dissolving its folder.
    std::set<std::string> vivants;
    std::set<std::string> en_panne; // "id=eq." reads that fail
    // Counts the reads of each project's files, which shows how far a candidate went before it was
    // set aside.
    std::map<std::string, int> lectures_fichiers;
    int propositions = 0;

    Passe() {
        fs::create_directories(racine);
        rangement::oublier_memoires_pour_essai();
        // This counter outlives a test, so it is set to zero here and again in the destructor; the
        // tests check exact values.
        rangement::DEPLACEMENTS_ANNONCES() = 0;
        (void)registre::lire(essai.appli);
        // Points HOME inside the temporary folder, where live writes its Log.txt, so that the log
        // being read is the test's own and not that of the user running it.
        env.poser("HOME", (tmp / "maison").c_str());
        live(std::nullopt);
        // One route serves three reads, told apart by the query: folder_id marks the tidying
        // proposal, an id pair asks whether one project is alive, and anything else is the
        // activity's list. folder_id is looked for first, so a proposal is counted whatever else
        // its query holds.
        base.route("GET", "/rest/v1/projects", [this](const auto& r, httplib::Response& rep) {
            std::lock_guard v(verrou);
            if (r.requete.find("folder_id") != std::string::npos) {
                ++propositions; // the tidying proposal's dry run: refused, it is only counted
                rep.status = 500;
                return;
            }
            const auto id = valeur(r.requete, "id");
            if (!id.empty()) {
                rep.status = en_panne.contains(id) ? 500 : 200;
                // The nested braces make a list holding one object, [{"id":"..."}], the shape of a
                // one-row answer.
                rep.set_content(vivants.contains(id) ? Json::array({{{"id", id}}}).dump() : "[]",
                                "application/json");
                return;
            }
            // All rows come at offset 0 and any other offset gets an empty page, which ends the
            // paging. A query without an offset would get no rows at all.
            rep.set_content(valeur(r.requete, "offset") == "0" ? lignes.dump() : "[]",
                            "application/json");
        });
        base.route("GET", "/rest/v1/files", [this](const auto& r, httplib::Response& rep) {
            std::lock_guard v(verrou);
            const auto projet = valeur(r.requete, "project_id");
            ++lectures_fichiers[projet];
            Json ids = Json::array();
            // Indexing creates an empty entry for a project no test described, so its answer is an
            // empty list rather than an error.
            for (const auto& f : fichiers[projet]) {
                ids.push_back({{"id", f}});
            }
            rep.set_content(ids.dump(), "application/json");
        });
    }
    ~Passe() override {
        // The hook set by the dissolution test refers to a local variable of that test, so it must
        // be removed before a later move could call it.
        rangement::avant_deplacement_pour_essai({});
        rangement::DEPLACEMENTS_ANNONCES() = 0;
    }

    // The value after "eq." of a pair of the query, or that pair's value.
    static std::string valeur(const std::string& requete, const std::string& cle) {
        // Walks the pairs between the & signs. In "select=id&project_id=eq.X&offset=0", project_id
        // gives X and offset gives 0, while id gives nothing: the key must open the pair and be
        // followed by =, so neither select=id nor project_id matches it.
        for (std::size_t debut = 0; debut <= requete.size();) {
            auto fin = requete.find('&', debut);
            if (fin == std::string::npos) {
                fin = requete.size();
            }
            const auto paire = requete.substr(debut, fin - debut);
            if (paire.starts_with(cle + "=")) {
                auto v = paire.substr(cle.size() + 1);
                return v.starts_with("eq.") ? v.substr(3) : v;
            }
            // After the last pair fin is the size, so debut goes one past it and the loop ends.
            debut = fin + 1;
        }
        return {};
    }
    // Live runs with this set open (or an unknown one); nothing: Live does not run.
    void live(std::optional<fs::path> set, bool connu = true) {
        pose.reset();
        plateforme::Remplacements r;
        r.corbeille = corbeille;
        // Three cases: live(set) runs Live with a log naming that set, live(nullopt) does not run
        // it, and live(nullopt, false) runs it with no log, so the open set cannot be told.
        const bool tourne = set.has_value() || !connu;
        r.noms_de_processus = [tourne] {
            return tourne ? std::vector<std::string>{"Live"} : std::vector<std::string>{};
        };
        // Removes the log of an earlier call; otherwise the unknown case would still find the
        // former set in it.
        fs::remove_all(tmp / "maison");
        if (set) {
            tmp.ecrire("maison/Library/Preferences/Ableton/Live 12/Log.txt",
                       "2024-03-05T14:07:09 Loading document \"" + set->string() + "\"\n");
        }
        pose.emplace(std::move(r));
    }
    // The title takes the last two characters of the id, so uuid(2) gives "T02"; the id must have
    // at least two.
    void projet(const std::string& id, std::vector<std::string> ses_fichiers, Json en_plus = {}) {
        Json ligne = {{"id", id}, {"title", "T" + id.substr(id.size() - 2)}};
        // The default en_plus is a null value, not an object, and is skipped. An object is laid
        // over the row and may replace a field, as the test with a null title does.
        if (en_plus.is_object()) {
            ligne.update(en_plus);
        }
        std::lock_guard v(verrou);
        lignes.push_back(ligne);
        fichiers[id] = std::move(ses_fichiers);
    }
    // An older project's folder `rel` with a set, registered for `id`.
    fs::path ancien(const std::string& rel, const std::string& id) {
        // Both the file and the link use the same spelling of rel. A test that needs the registry
        // to differ from the disk has to do these two steps itself.
        tmp.ecrire(fs::path("suivi") / rel / "vieux.als", "x");
        registre::lier_dossier(essai.appli, racine / rel, id);
        return racine / rel;
    }
    // A sub-folder with a set and a sound recorded in the registry as file `f` of `ancien_id`.
    fs::path sous_projet(const fs::path& dossier, const std::string& f,
                         const std::string& ancien_id) {
        fs::create_directories(dossier);
        std::ofstream(dossier / "set.als") << "x";
        std::ofstream(dossier / "son.wav") << "x";
        // The sound is recorded under the older project. A candidate that lists f among its files
        // is thereby led to this folder, while the entry's project stays the older one until the
        // adoption changes it.
        registre::noter_fichier(essai.appli, dossier / "son.wav", f, ancien_id, 1, "", 1, 1,
                                "poste");
        registre::appliquer_en_attente(essai.appli);
        return dossier;
    }
    // No filter means the whole activity; a filter that is present limits the pass to the ids it
    // holds.
    Resultat<ResultatAdoption> passer(std::optional<std::vector<std::string>> filtre = {}) {
        return soutien::executer(passe(essai.appli, ORG, racine, std::move(filtre)));
    }
    std::size_t lignes_journal(std::string_view texte) {
        return soutien::occurrences(essai.journal(), texte);
    }
    std::optional<std::string> lien(const fs::path& dossier) {
        // Reads the registry afresh and looks for the exact path string, so a link under another
        // spelling or at the folder's former place counts as none.
        const auto r = registre::lire(essai.appli);
        const auto it = r->projets.find(dossier.string());
        return it == r->projets.end() ? std::nullopt : std::optional(it->second);
    }
    bool retenue_relachee() const {
        // The hold counts as released when the next check is due within ten seconds. If no check
        // is planned the answer is false.
        const auto prochain = suivi_mac::prochain_controle();
        return prochain && *prochain <= socle::horloge::maintenant() + 10s;
    }
};

// A candidate is there on purpose: the empty result and the lack of any request come from the
// filter alone.
TEST_F(Passe, UnFiltrePresentMaisVideNeLitRien) {
    projet(uuid(1), {"f1"});
    const auto r = passer(std::vector<std::string>{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, ResultatAdoption{});
    EXPECT_TRUE(base.requetes().empty());
}

TEST_F(Passe, LesProjetsEcartesNeDeviennentPasCandidatsEtNEcriventRien) {
    // One reason each: 1 already has a folder, 2 is marked bac, 3 instrus, 4 is on the ignored
    // list, 5 has no files, 6 has no title, 7 is outside the filter, and 8 has files that are not
    // on this Mac.
    const auto lie = uuid(1);
    ancien("Lie", lie);
    projet(lie, {"f1"});
    projet(uuid(2), {"f2"}, {{"bac", true}});
    projet(uuid(3), {"f3"}, {{"instrus", true}});
    projet(uuid(4), {"f4"});
    projet(uuid(5), {});
    projet(uuid(6), {"f6"}, {{"title", nullptr}});
    projet(uuid(7), {"f7"});
    projet(uuid(8), {"f8"}, {{"bac", "true"}}); // not JSON true: a candidate, its files not here
    ajouter_ignores(essai.appli, {uuid(4)});
    const auto avant = soutien::DossierTemporaire::lire(*chemin_ignores(essai.donnees()));

    const auto r = passer(
        std::vector<std::string>{uuid(1), uuid(2), uuid(3), uuid(4), uuid(5), uuid(6), uuid(8)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, ResultatAdoption{});
    // Projects 5 and 8 are the ones whose files are read; the others are dropped on their row
    // alone, before a request is spent on them.
    EXPECT_EQ(lectures_fichiers, (std::map<std::string, int>{{uuid(5), 1}, {uuid(8), 1}}));
    EXPECT_EQ(lignes_journal("adoption : "), 0U);
    EXPECT_EQ(soutien::DossierTemporaire::lire(*chemin_ignores(essai.donnees())), avant);
    EXPECT_EQ(propositions, 0);
    EXPECT_EQ(rangement::DEPLACEMENTS_ANNONCES(), 0U);
}

TEST_F(Passe, LAncienProjetGardeUnFichierLeSousDossierEstReliePasDissous) {
    const auto vieux = uuid(1);
    const auto remix = uuid(2);
    const auto f = ancien("Album", vieux);
    const auto sous = sous_projet(f / "Remix", "f-remix", vieux);
    projet(vieux, {"f-vieux"});
    projet(remix, {"f-remix"});
    // The older project is alive and still lists f-vieux, so its folder must stay where it is,
    // with just the sub-folder changing hands.
    vivants.insert(vieux);

    const auto r = passer();
    ASSERT_TRUE(r) << r.error();
    // The fields are the projects adopted, the folders dissolved and the items moved up; the next
    // test expects 1 and 2 for the last two.
    EXPECT_EQ(*r, (ResultatAdoption{{remix}, 0, 0}));
    EXPECT_EQ(lien(sous), remix);
    EXPECT_EQ(lien(f), vieux);
    EXPECT_EQ(registre::lire(essai.appli)->fichiers.at((sous / "son.wav").string()).projet, remix);
    EXPECT_EQ(
        lignes_journal("adoption : « T02 » relié à « " + sous.string() + " » (par ses fichiers)"),
        1U);
    EXPECT_TRUE(fs::exists(f / "vieux.als"));
    EXPECT_TRUE(corbeille->jetes().empty());
    EXPECT_EQ(rangement::DEPLACEMENTS_ANNONCES(), 1U);
    EXPECT_EQ(propositions, 1);
    // The fake service refuses the proposal with a 500. That costs one line in the journal, and
    // the pass still succeeds with its link kept.
    EXPECT_EQ(lignes_journal("adoption : rangement reporté ("), 1U);
    EXPECT_TRUE(retenue_relachee());
    EXPECT_FALSE(fs::exists(*chemin_ignores(essai.donnees())));
}

TEST_F(Passe, UneDissolutionCompleteRemonteToutEtJetteLeDossierSousLaRetenue) {
    const auto vieux = uuid(1);
    const auto remix = uuid(2);
    // The folder sits one level down, so its contents must go up to "Sur VELK", not to the
    // followed root.
    const auto f = ancien("Sur VELK/Album", vieux);
    sous_projet(f / "Remix", "f-remix", vieux);
    // Neither counted nor moved: the folder is still treated as empty and two items are reported,
    // Remix and vieux.als.
    std::ofstream(f / ".DS_Store") << "x";
    projet(remix, {"f-remix"});
    std::vector<bool> retenu;
    // Called before a move, it notes whether the check is held at that moment. Two moves give two
    // true values, and the hold is released once the pass is over.
    rangement::avant_deplacement_pour_essai(
        [&](const fs::path&) { retenu.push_back(suivi_mac::controle_retenu()); });

    const auto r = passer();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (ResultatAdoption{{remix}, 1, 2}));
    EXPECT_EQ(retenu, (std::vector<bool>{true, true}));
    EXPECT_TRUE(retenue_relachee());
    const auto haut = racine / "Sur VELK";
    EXPECT_TRUE(fs::exists(haut / "Remix/son.wav"));
    EXPECT_TRUE(fs::exists(haut / "vieux.als"));
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(corbeille->jetes(), std::vector<fs::path>{f});
    // The new link follows the move; the older one is gone.
    EXPECT_EQ(lien(haut / "Remix"), remix);
    EXPECT_FALSE(lien(f));
    EXPECT_EQ(registre::lire(essai.appli)->fichiers.at((haut / "Remix/son.wav").string()).projet,
              remix);
    EXPECT_EQ(lignes_journal("adoption : « " + f.string() +
                             " » dissous, 2 éléments remontés, le dossier vide est à la Corbeille"),
              1U);
    const auto annuler =
        soutien::DossierTemporaire::lire(essai.donnees() / "rangement-annuler.jsonl");
    EXPECT_EQ(std::count(annuler.begin(), annuler.end(), '\n'), 3); // two moves, the trash
}

TEST_F(Passe, UnNomPrisAuDessusRefuseLaDissolutionMaisLeLienEstFait) {
    const auto vieux = uuid(1);
    const auto remix = uuid(2);
    const auto f = ancien("Album", vieux);
    const auto sous = sous_projet(f / "Remix", "f-remix", vieux);
    // Takes the name vieux.als in the folder above. Remix has no such clash and could move, but
    // the dissolution is refused as a whole, so it stays too.
    tmp.ecrire("suivi/vieux.als", "autre");
    projet(remix, {"f-remix"});

    const auto r = passer();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (ResultatAdoption{{remix}, 0, 0}));
    EXPECT_EQ(lignes_journal("adoption : dissolution de « " + f.string() + " » refusée, "), 1U);
    EXPECT_EQ(lignes_journal("« vieux.als » existe déjà dans « " + racine.string() +
                             " » : rien ne bouge"),
              1U);
    EXPECT_EQ(lien(sous), remix);
    EXPECT_EQ(lien(f), vieux);
    EXPECT_TRUE(fs::exists(sous / "son.wav"));
    EXPECT_TRUE(corbeille->jetes().empty());
}

TEST_F(Passe, LiveOuvertDansLAncienDossierRetientCeGroupeSeulement) {
    const auto a = ancien("A", uuid(1));
    const auto b = ancien("B", uuid(3));
    const auto sous_a = sous_projet(a / "Remix", "fa", uuid(1));
    const auto sous_b = sous_projet(b / "Remix", "fb", uuid(3));
    projet(uuid(2), {"fa"});
    projet(uuid(4), {"fb"});
    // Both older projects are alive and keep a file, so no folder is dissolved and the difference
    // between A and B comes from Live alone.
    vivants = {uuid(1), uuid(3)};
    fichiers[uuid(1)] = {"reste"};
    fichiers[uuid(3)] = {"reste"};
    live(a / "vieux.als");

    auto r = passer();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->adoptes, std::set<std::string>{uuid(4)});
    EXPECT_FALSE(lien(sous_a));
    EXPECT_EQ(lien(sous_b), uuid(4));
    EXPECT_EQ(lignes_journal("adoption : « " + a.string() +
                             " » attend, une session de ce dossier est ouverte"),
              1U);
    EXPECT_EQ(rangement::DEPLACEMENTS_ANNONCES(), 1U);
    EXPECT_FALSE(fs::exists(*chemin_ignores(essai.donnees()))); // waiting is not ignoring

    // Live runs with a set that cannot be told: every group waits, the proposal still runs.
    live(std::nullopt, false);
    // uuid(4) was linked by the first pass, so the group of A is the one left. It waits again: the
    // result is empty and the counter stays at 1.
    r = passer();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, ResultatAdoption{});
    EXPECT_EQ(rangement::DEPLACEMENTS_ANNONCES(), 1U);
    EXPECT_EQ(propositions, 2);
}

TEST_F(Passe, TroisAdoptionsAjoutentTroisUneFoisEtLesMessagesSontIgnores) {
    const auto f = ancien("Album", uuid(1));
    vivants.insert(uuid(1));
    fichiers[uuid(1)] = {"reste"};
    for (int i = 2; i <= 4; ++i) {
        sous_projet(f / fmt::format("S{}", i), fmt::format("f{}", i), uuid(1));
        projet(uuid(i), {fmt::format("f{}", i)});
    }
    projet(uuid(5), {"f3"}); // the same folder as the project before it
    // Starts at 2 to show that the pass adds its three adoptions, giving 5, rather than writing 3
    // over what was there.
    rangement::DEPLACEMENTS_ANNONCES() = 2;

    const auto r = passer();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->adoptes, (std::set<std::string>{uuid(2), uuid(3), uuid(4)}));
    EXPECT_EQ(rangement::DEPLACEMENTS_ANNONCES(), 5U);
    EXPECT_EQ(propositions, 1);
    EXPECT_EQ(lignes_journal("adoption : « T05 » : le dossier « " + (f / "S3").string() +
                             " » est déjà celui d'un autre projet (laissé tel quel, ignoré "
                             "désormais)"),
              1U);
    // The refused project is put on the list, unlike a group that waits for Live, and so is not
    // tried again at the next pass.
    EXPECT_EQ(lire_ignores(essai.donnees()), std::set<std::string>{uuid(5)});

    // Once ignored, never a candidate again; the linked ones are linked.
    lectures_fichiers.clear();
    const auto encore = passer();
    ASSERT_TRUE(encore) << encore.error();
    EXPECT_EQ(*encore, ResultatAdoption{});
    EXPECT_TRUE(lectures_fichiers.empty());
    EXPECT_EQ(propositions, 1);
}

// Two old projects whose folder names read the same once made text, and one the registry spells
// in lower case: each sub-project gets its own project, linked once.
TEST_F(Passe, ChaqueDossierParSesOctetsUnProjetReliUneFois) {
    // Neither byte is valid UTF-8 before a t, so text made by replacing bad bytes would give both
    // folders one name. The escape ends at the t because it is no hexadecimal digit; a letter from
    // a to f there would be swallowed.
    const auto e9 = ancien(std::string("Proj\xE9t"), uuid(1));
    const auto e8 = ancien(std::string("Proj\xE8t"), uuid(3));
    tmp.ecrire("suivi/Mon Projet/vieux.als", "x");
    // Linked by hand instead of through ancien, since the registry must say "mon projet" while the
    // disk has "Mon Projet".
    registre::lier_dossier(essai.appli, racine / "mon projet", uuid(5));
    for (int i : {1, 3, 5}) {
        vivants.insert(uuid(i));
        fichiers[uuid(i)] = {"reste"};
    }
    sous_projet(e9 / "Remix", "fa", uuid(1));
    sous_projet(e8 / "Remix", "fb", uuid(3));
    sous_projet(racine / "Mon Projet/Remix", "fc", uuid(5));
    projet(uuid(2), {"fa"});
    projet(uuid(4), {"fb"});
    projet(uuid(6), {"fc"});

    const auto r = passer();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->adoptes, (std::set<std::string>{uuid(2), uuid(4), uuid(6)}));
    EXPECT_EQ(lien(e9 / "Remix"), uuid(2));
    EXPECT_EQ(lien(e8 / "Remix"), uuid(4));
    // The new link is stored under the disk's spelling, not the one the registry had for the older
    // folder.
    EXPECT_EQ(lien(racine / "Mon Projet/Remix"), uuid(6));
    EXPECT_EQ(lien(e9), uuid(1));
    EXPECT_EQ(lien(e8), uuid(3));
    for (int i : {2, 4, 6}) {
        EXPECT_EQ(lignes_journal(" relié au projet " + uuid(i)), 1U) << i;
    }
    // A second pass must find the three links again by the same bytes: nothing is adopted and the
    // journal still has one line per project.
    const auto encore = passer();
    ASSERT_TRUE(encore) << encore.error();
    EXPECT_TRUE(encore->adoptes.empty());
    for (int i : {2, 4, 6}) {
        EXPECT_EQ(lignes_journal(" relié au projet " + uuid(i)), 1U) << i;
    }
}

TEST_F(Passe, UnEchecDeLectureDeLAncienGardeLesGroupesFaitsEtNeProposeRien) {
    // Groups go in the order of their older project: uuid(1) first, then uuid(3).
    const auto a = ancien("A", uuid(1));
    const auto b = ancien("B", uuid(3));
    const auto sous_a = sous_projet(a / "Remix", "fa", uuid(1));
    sous_projet(b / "Remix", "fb", uuid(3));
    projet(uuid(2), {"fa"});
    projet(uuid(4), {"fb"});
    vivants = {uuid(1)};
    fichiers[uuid(1)] = {"reste"};
    // The read that asks whether uuid(3) is alive fails, after the group of uuid(1) has been
    // linked.
    en_panne.insert(uuid(3));

    const auto r = passer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Le site a un problème en ce moment. VELK réessaiera tout seul dans un "
                         "moment.");
    EXPECT_EQ(lien(sous_a), uuid(2));
    // The link of the first group is kept, but the counter stays at zero and no proposal is sent:
    // a pass that stops on an error gets to neither. The hold is released all the same.
    EXPECT_EQ(rangement::DEPLACEMENTS_ANNONCES(), 0U);
    EXPECT_EQ(propositions, 0);
    EXPECT_TRUE(retenue_relachee());
}

TEST_F(Passe, LesFichiersSeLisentParPagesDeMilleJusquAuMaximum) {
    std::vector<std::string> offsets;
    // Takes the place of the fixture's route for files, to answer in pages and note the offsets
    // asked for.
    base.route("GET", "/rest/v1/files", [&](const auto& r, httplib::Response& rep) {
        std::lock_guard v(verrou);
        const auto offset = valeur(r.requete, "offset");
        offsets.push_back(offset);
        Json page = Json::array();
        // A full page of 1000 calls for another read, and the short page of 5 ends it.
        const int n = offset == "0" ? 1000 : 5;
        for (int i = 0; i < n; ++i) {
            // Row 3 of each page has a number as its id, so the pages give 999 and 4 ids, 1003 in
            // all.
            page.push_back(i == 3 ? Json{{"id", 3}}
                                  : Json{{"id", fmt::format("{}-{}", offset, i)}});
        }
        rep.set_content(page.dump(), "application/json");
    });
    const auto lire = [&](std::size_t maximum) {
        auto acces = soutien::executer(dossier::session_et_cle(essai.appli, "essai"));
        EXPECT_TRUE(acces);
        return soutien::executer(fichiers_du_projet(essai.appli, *acces, uuid(1), maximum));
    };
    const auto tout = lire(100'000);
    ASSERT_TRUE(tout) << tout.error();
    EXPECT_EQ(tout->size(), 1003U); // a row whose "id" is no text is passed over
    EXPECT_EQ(offsets, (std::vector<std::string>{"0", "1000"}));
    const auto requete = base.requetes().back().requete;
    EXPECT_EQ(requete, "select=id&project_id=eq." + uuid(1) +
                           "&deleted_at=is.null&order=id&limit=1000&offset=1000");
    offsets.clear();
    // The maximum is looked at between pages and does not cut one: 999 ids are already past 1, so
    // offset 1000 is not asked for.
    const auto un = lire(1);
    ASSERT_TRUE(un) << un.error();
    EXPECT_EQ(un->size(), 999U); // the whole first page, then no more
    EXPECT_EQ(offsets, std::vector<std::string>{"0"});
}

TEST_F(Passe, UnIdentifiantQuiNEnEstPasUnEstRefuse) {
    // A bad id in the activity fails the whole pass, unlike a bad id in a list of files, whose row
    // is passed over.
    projet("pas-un-uuid", {"f1"});
    const auto r = passer();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("identifiant refusé"), std::string::npos) << r.error();
    // Here the organisation given by the caller is the bad one, and it is refused with the same
    // words.
    const auto mauvais = soutien::executer(passe(essai.appli, "org'", racine, std::nullopt));
    ASSERT_FALSE(mauvais);
    EXPECT_NE(mauvais.error().find("identifiant refusé"), std::string::npos);
}

} // namespace
} // namespace velk::adoption
