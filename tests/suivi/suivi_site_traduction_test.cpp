// The translation of journal events over one picture of this computer: project P at /r/P with
// its site folders, a few recorded files, and an existence test over a fixed set of paths.

#include <gtest/gtest.h>

#include "suivi/suivi_site.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

namespace velk::suivi_site {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Turns a translation into one line of text, so the tests compare kinds and paths as strings and a
// failure prints something readable. std::visit picks the overload for the type held, so a new
// alternative in Traduction needs its own overload here.
std::string decrire(const Traduction& t) {
    struct Visiteur {
        std::string operator()(const Deplacer& d) const {
            return fmt::format("Deplacer {} -> {}", d.de.string(), d.vers.string());
        }
        std::string operator()(const Corbeille& c) const {
            return "Corbeille " + c.chemin.string();
        }
        std::string operator()(const CreerDossier& c) const {
            return "CreerDossier " + c.chemin.string();
        }
        std::string operator()(const Descendre& d) const { return "Descendre " + d.projet; }
        std::string operator()(const Ranger&) const { return "Ranger"; }
        // Reasons are compared by their text alone: two reasons with the same wording would pass
        // for each other in these tests.
        std::string operator()(const Raison& r) const { return "Raison " + std::string(r.texte); }
    };
    return std::visit(Visiteur{}, t);
}

// Builds an event with the fixed id 1. Arguments left out become an empty objet_id, no project,
// and JSON null for avant and apres, which is how the table below expresses an event whose details
// are missing.
EvenementProjet evenement(std::string objet, std::string action, std::string objet_id = "",
                          std::optional<std::string> projet = std::nullopt, json avant = nullptr,
                          json apres = nullptr) {
    return {1,
            std::move(projet),
            std::move(objet),
            std::move(objet_id),
            std::move(action),
            std::move(avant),
            std::move(apres)};
}

// The maps disagree with each other on purpose: some recorded paths are not on the disk, and one
// belongs to another record. Each disagreement feeds a case of the table, so changing an entry
// here can change which reason a row gets.
struct Traductions : ::testing::Test {
    // f-parti is recorded but missing from presents, so its events find nothing to act on. The
    // path of f-doublon is given to f-autre in enregistres. The name in f-ete uses composed
    // accents, while its rename asks for the decomposed form.
    CheminsParId fichiers = {{"f-kick", "/r/P/Sons/Kick.wav"},
                             {"f-snare", "/r/P/Sons/Snare.wav"},
                             {"f-parti", "/r/P/parti.wav"},
                             {"f-doublon", "/r/P/doublon.wav"},
                             {"f-ete", "/r/P/Sons/\u00c9t\u00e9.wav"}};
    // p-parti has a recorded folder that is not on the disk. The folder of p-nuit ends in "
    // Project", which lets the title " Nuit " be recognised as the same name once trimmed and
    // without that ending.
    CheminsParId dossiers = {{"p", "/r/P"}, {"p-parti", "/r/Parti"}, {"p-nuit", "/r/Nuit Project"}};
    // Site folders of P, each to its place inside the project's folder (after the event).
    std::map<std::string, fs::path> arbre = {{"d-sons", "Sons"},
                                             {"d-sub", "Sons/Sub"},
                                             {"d-neuf", "Nouveau"},
                                             {"d-rythmes", "Rythmes"},
                                             {"d-boucles", "Sons/Boucles"}};
    // Both spellings of Kick.wav and both accent forms of the third file are present, as on a disk
    // that treats each pair as one name. A rename between the two spellings finds its target
    // already there and must still be translated to a move.
    std::set<fs::path> presents = {"/r/P",
                                   "/r/Nuit Project",
                                   "/r/Live Set Project",
                                   "/r/P/Sons",
                                   "/r/P/Sons/Sub",
                                   "/r/P/Sons/Kick.wav",
                                   "/r/P/Sons/KICK.wav", // the same file on a disk blind to case
                                   "/r/P/Sons/Snare.wav",
                                   "/r/P/Sons/\u00c9t\u00e9.wav",
                                   "/r/P/Sons/E\u0301te\u0301.wav",
                                   "/r/P/Snare.wav",
                                   "/r/P/doublon.wav",
                                   "/r/P/Beats",
                                   "/r/P/Boucles"};
    // The link from a path to its recorded id, the reverse direction of fichiers. Kick.wav agrees
    // with fichiers, doublon.wav does not, and the other files have no link at all.
    std::map<fs::path, std::string> enregistres = {{"/r/P/doublon.wav", "f-autre"},
                                                   {"/r/P/Sons/Kick.wav", "f-kick"}};

    // The lambdas capture this and read the fixture's maps when they are called, so the context
    // must not be used after the fixture is gone.
    ContexteTraduction contexte() {
        return {fichiers, dossiers,
                [this](const std::string& projet,
                       const std::optional<std::string>& dossier) -> std::optional<fs::path> {
                    // Only P has a tree. Any other project gets no answer, which is different from
                    // the empty path returned below for the root.
                    if (projet != "p") {
                        return std::nullopt;
                    }
                    if (!dossier) {
                        // No folder id means the project's root. The empty path says so: joined to
                        // /r/P it adds no folder name.
                        return fs::path();
                    }
                    const auto trouve = arbre.find(*dossier);
                    return trouve == arbre.end() ? std::nullopt : std::optional(trouve->second);
                },
                [this](const fs::path& p) { return presents.contains(p); },
                [this](const fs::path& p) -> std::optional<std::string> {
                    const auto trouve = enregistres.find(p);
                    return trouve == enregistres.end() ? std::nullopt
                                                       : std::optional(trouve->second);
                }};
    }
};

TEST_F(Traductions, ChaqueRegleEtChaqueRaison) {
    const json sans = nullptr;
    // File events start from the path in fichiers. A rename stays in the same folder, and a move
    // goes under the folderId of apres, where no folderId means the project's root: f-kick then
    // goes to /r/P/Kick.wav. Deleting f-doublon gives DOUBLON_DU_SITE, because its path is linked
    // to f-autre and trashing it would take the file of another record.
    struct Cas {
        EvenementProjet e;
        Traduction attendu;
    };
    // For folders the tree already shows the state after the event, so the new place comes from
    // the tree and the old one is rebuilt from avant. Renaming d-rythmes with the old name Beats
    // gives /r/P/Beats to /r/P/Rythmes. A move keeps the name, and no parentId in avant means the
    // root: Boucles goes from /r/P/Boucles to /r/P/Sons/Boucles. A deleted folder is found from
    // avant alone, so Sub under d-sons is /r/P/Sons/Sub, and without avant its place is unknown.
    const std::vector<Cas> cas = {
        // Projects.
        {evenement("projet", "cree", "p2"), Descendre{"p2"}},
        {evenement("projet", "restaure", "p2"), Descendre{"p2"}},
        {evenement("projet", "sortie", "p"), Ranger{}},
        {evenement("projet", "deplace", "p"), Ranger{}},
        {evenement("projet", "supprime", "p"), Corbeille{"/r/P"}},
        {evenement("projet", "efface", "p-parti"), Raison{DEJA_ABSENT}},
        {evenement("projet", "supprime", "inconnu"), Raison{DEJA_ABSENT}},
        {evenement("projet", "renomme", "p", {}, sans, {{"titre", "Live"}}),
         Deplacer{"/r/P", "/r/Live"}},
        {evenement("projet", "renomme", "p-nuit", {}, sans, {{"titre", " Nuit "}}),
         Raison{TITRE_SANS_PROJECT}},
        {evenement("projet", "renomme", "p", {}, sans, {{"titre", "P"}}),
         Raison{TITRE_SANS_PROJECT}},
        // The safe name drops the final dot: the same folder name.
        {evenement("projet", "renomme", "p", {}, sans, {{"titre", "P."}}), Raison{DEJA_A_CE_NOM}},
        {evenement("projet", "renomme", "p-parti", {}, sans, {{"titre", "X"}}),
         Raison{DEJA_A_CE_NOM}},
        {evenement("projet", "renomme", "p", {}, sans, {{"titre", "Live Set Project"}}),
         Raison{DEJA_A_CE_NOM}},
        {evenement("projet", "renomme", "p", {}, sans, {{"titre", 5}}),
         Raison{PROJET_SANS_DOSSIER}},
        {evenement("projet", "renomme", "inconnu", {}, sans, {{"titre", "X"}}),
         Raison{PROJET_SANS_DOSSIER}},
        // Files.
        {evenement("fichier", "cree", "f", "p"), Descendre{"p"}},
        {evenement("fichier", "restaure", "f", "p"), Descendre{"p"}},
        {evenement("fichier", "sortie", "f", "p"), Descendre{"p"}},
        {evenement("fichier", "cree", "f"), Raison{SANS_PROJET}},
        {evenement("version", "cree", "v", "p"), Descendre{"p"}},
        {evenement("version", "cree", "v"), Raison{SANS_PROJET}},
        {evenement("fichier", "supprime", "f-kick", "p"), Corbeille{"/r/P/Sons/Kick.wav"}},
        {evenement("fichier", "efface", "f-doublon", "p"), Raison{DOUBLON_DU_SITE}},
        {evenement("fichier", "supprime", "f-parti", "p"), Raison{DEJA_ABSENT}},
        {evenement("fichier", "supprime", "inconnu", "p"), Raison{DEJA_ABSENT}},
        {evenement("fichier", "renomme", "f-kick", "p", sans, {{"nom", "Kick 2.wav"}}),
         Deplacer{"/r/P/Sons/Kick.wav", "/r/P/Sons/Kick 2.wav"}},
        {evenement("fichier", "renomme", "f-kick", "p", sans, {{"nom", "KICK.wav"}}),
         Deplacer{"/r/P/Sons/Kick.wav", "/r/P/Sons/KICK.wav"}},
        {evenement("fichier", "renomme", "f-ete", "p", sans, {{"nom", "E\u0301te\u0301.wav"}}),
         Deplacer{"/r/P/Sons/\u00c9t\u00e9.wav", "/r/P/Sons/E\u0301te\u0301.wav"}},
        {evenement("fichier", "renomme", "f-kick", "p", sans, {{"nom", "Snare.wav"}}),
         Raison{NOM_PRIS}},
        {evenement("fichier", "renomme", "f-kick", "p", sans, {{"nom", "Kick.wav"}}),
         Raison{NOM_PRIS}},
        {evenement("fichier", "renomme", "f-kick", "p", sans, {{"nom", 5}}),
         Raison{FICHIER_ABSENT}},
        {evenement("fichier", "renomme", "f-kick", "p", sans, {{"nom", nullptr}}),
         Raison{FICHIER_ABSENT}},
        {evenement("fichier", "renomme", "f-kick", "p"), Raison{FICHIER_ABSENT}},
        {evenement("fichier", "renomme", "f-parti", "p", sans, {{"nom", "x.wav"}}),
         Raison{FICHIER_ABSENT}},
        {evenement("fichier", "deplace", "f-kick", "p"),
         Deplacer{"/r/P/Sons/Kick.wav", "/r/P/Kick.wav"}}, // to the project's root
        {evenement("fichier", "deplace", "f-kick", "p", sans, {{"folderId", "d-sub"}}),
         Deplacer{"/r/P/Sons/Kick.wav", "/r/P/Sons/Sub/Kick.wav"}},
        {evenement("fichier", "deplace", "f-kick", "p", sans, {{"folderId", "d-sons"}}),
         Raison{DEJA_EN_PLACE}},
        {evenement("fichier", "deplace", "f-snare", "p"), Raison{DEJA_EN_PLACE}}, // taken
        {evenement("fichier", "deplace", "f-parti", "p", sans, {{"folderId", "d-sons"}}),
         Raison{DEJA_EN_PLACE}},
        {evenement("fichier", "deplace", "f-kick", "p", sans, {{"folderId", "d-x"}}),
         Raison{DOSSIER_INCONNU}},
        {evenement("fichier", "deplace", "f-kick", "p-x"), Raison{PROJET_SANS_DOSSIER}},
        {evenement("fichier", "deplace", "f-kick"), Raison{FICHIER_ABSENT}},
        {evenement("fichier", "deplace", "inconnu", "p"), Raison{FICHIER_ABSENT}},
        // Folders.
        {evenement("dossier", "cree", "d-neuf", "p"), CreerDossier{"/r/P/Nouveau"}},
        {evenement("dossier", "cree", "d-sons", "p"), Raison{DEJA_LA}},
        {evenement("dossier", "cree", "d-x", "p"), Raison{DEJA_LA}},
        {evenement("dossier", "cree", "d-neuf"), Raison{PROJET_SANS_DOSSIER}},
        {evenement("dossier", "cree", "d-neuf", "p-x"), Raison{PROJET_SANS_DOSSIER}},
        {evenement("dossier", "renomme", "d-rythmes", "p", {{"nom", "Beats"}}),
         Deplacer{"/r/P/Beats", "/r/P/Rythmes"}},
        {evenement("dossier", "renomme", "d-rythmes", "p", {{"nom", "Rythmes"}}),
         Raison{DEJA_EN_PLACE}},
        {evenement("dossier", "renomme", "d-rythmes", "p", {{"nom", "Parti"}}),
         Raison{DEJA_EN_PLACE}},
        {evenement("dossier", "renomme", "d-rythmes", "p"), Raison{ANCIEN_EMPLACEMENT_INCONNU}},
        {evenement("dossier", "renomme", "d-x", "p", {{"nom", "Beats"}}), Raison{DOSSIER_INCONNU}},
        {evenement("dossier", "deplace", "d-boucles", "p"),
         Deplacer{"/r/P/Boucles", "/r/P/Sons/Boucles"}},
        {evenement("dossier", "deplace", "d-boucles", "p", {{"parentId", "d-sons"}}),
         Raison{DEJA_EN_PLACE}},
        {evenement("dossier", "deplace", "d-boucles", "p", {{"parentId", "d-x"}}),
         Raison{ANCIEN_EMPLACEMENT_INCONNU}},
        {evenement("dossier", "deplace", "d-boucles"), Raison{PROJET_SANS_DOSSIER}},
        {evenement("dossier", "supprime", "d", "p", {{"nom", "Boucles"}}),
         Corbeille{"/r/P/Boucles"}},
        {evenement("dossier", "efface", "d", "p", {{"nom", "Sub"}, {"parentId", "d-sons"}}),
         Corbeille{"/r/P/Sons/Sub"}},
        {evenement("dossier", "supprime", "d", "p", {{"nom", "Vide"}}), Raison{DEJA_ABSENT}},
        {evenement("dossier", "supprime", "d", "p"), Raison{EMPLACEMENT_INCONNU}},
        {evenement("dossier", "supprime", "d", "p", {{"nom", "Sub"}, {"parentId", "d-x"}}),
         Raison{EMPLACEMENT_INCONNU}},
        {evenement("dossier", "supprime", "d", "p-x", {{"nom", "Sub"}}),
         Raison{PROJET_SANS_DOSSIER}},
        // Kinds and actions are matched exactly.
        {evenement("projet", "Cree", "p2"), Raison{SANS_EFFET}},
        {evenement("projet", "créé", "p2"), Raison{SANS_EFFET}},
        {evenement("Projet", "cree", "p2"), Raison{SANS_EFFET}},
        {evenement("version", "supprime", "v", "p"), Raison{SANS_EFFET}},
        {evenement("dossier", "sortie", "d", "p"), Raison{SANS_EFFET}},
        {evenement("playlist", "cree", "x", "p"), Raison{SANS_EFFET}},
    };
    // One context serves every row. The test never applies a translation to presents or to the
    // maps, so the rows do not depend on their order.
    const auto c = contexte();
    for (const auto& k : cas) {
        // Prints the event with its avant and apres beside a failure, since rows of the same kind
        // and action often differ only there.
        SCOPED_TRACE(fmt::format("{} {} {} {} {}", k.e.objet, k.e.action, k.e.objet_id,
                                 k.e.avant.dump(), k.e.apres.dump()));
        EXPECT_EQ(decrire(traduire_evenement(k.e, c)), decrire(k.attendu));
    }
}

// A caller with neither a site tree nor links can still translate file renames, because these need
// only the recorded path and the existence test.
TEST_F(Traductions, SansArbreNiLiensLesRenommagesDeFichiersSeTraduisent) {
    // sans_reponse stands in both for the place of a folder and for the record linked to a path,
    // two lookups with different arguments.
    const ContexteTraduction c{fichiers, dossiers, sans_reponse,
                               [this](const fs::path& p) { return presents.contains(p); },
                               sans_reponse};
    EXPECT_EQ(decrire(traduire_evenement(
                  evenement("fichier", "renomme", "f-kick", "p", nullptr, {{"nom", "K.wav"}}), c)),
              "Deplacer /r/P/Sons/Kick.wav -> /r/P/Sons/K.wav");
    // With no answer from the tree, the creation ends as DEJA_LA, the same result as the unknown
    // folder d-x in the table above.
    EXPECT_EQ(decrire(traduire_evenement(evenement("dossier", "cree", "d-neuf", "p"), c)),
              "Raison " + std::string(DEJA_LA));
}

// cible_prise says whether a move would land on something else. An existing target is let through
// only when it sits in the same folder and its name differs from the source's at most in the way
// it is written.
TEST(CiblePrise, SeulLeMemeElementAutrementEcritPasse) {
    // Kick.wav and KICK.wav both exist here, as a disk blind to case would answer for a single
    // file.
    const std::set<fs::path> presents = {"/a/Kick.wav", "/a/KICK.wav", "/a/Snare.wav",
                                         "/b/Kick.wav", "/",           "Kick.wav"};
    const auto existe = [&](const fs::path& p) { return presents.contains(p); };
    EXPECT_FALSE(cible_prise(existe, "/a/Kick.wav", "/a/Libre.wav"));
    EXPECT_FALSE(cible_prise(existe, "/a/Kick.wav", "/a/KICK.wav"));
    // A path does not block itself here, yet the table above expects NOM_PRIS when Kick.wav is
    // renamed to Kick.wav. An unchanged name therefore has to be told apart from a change of case.
    EXPECT_FALSE(cible_prise(existe, "/a/Kick.wav", "/a/Kick.wav"));
    EXPECT_TRUE(cible_prise(existe, "/a/Kick.wav", "/a/Snare.wav"));
    EXPECT_TRUE(cible_prise(existe, "/a/Kick.wav", "/b/Kick.wav")); // another folder
    EXPECT_TRUE(cible_prise(existe, "/a/x", "/"));                  // one has no parent
    // The source need not exist for this answer: kick.wav is not in the set, and the comparison of
    // parent and name is enough.
    EXPECT_FALSE(cible_prise(existe, "kick.wav", "Kick.wav"));      // both in the empty folder
}

TEST(ReporterLiens, ToutesLesClesSousLAncienCheminSontDoublees) {
    // "/r/A 2/z.wav" begins with the same characters as "/r/A" but is not inside it, so matching
    // has to go by whole path parts. The key "/r/A" itself must be carried over too.
    Liens liens = {{"/r/A/x.wav", "f1"},
                   {"/r/A/sous/y.wav", "f2"},
                   {"/r/A", "dossier"},
                   {"/r/A 2/z.wav", "f3"},
                   {"/r/A/sous/w.wav", "vieux"}};
    // The move of A into its own sub-folder: the twins made from the old keys must not be
    // moved again, and a twin replaces the link already at its path.
    liens["/r/A/sous/x.wav"] = "ecrase";
    // The destination lies under the source, so keys added during the pass would themselves match
    // "/r/A". Working from the old keys only is what stops /r/A/sous/sous/y.wav from giving a
    // further twin one level deeper.
    reporter_liens(liens, "/r/A", "/r/A/sous");
    // Six keys go in and ten come out. Five are at or under /r/A and get a twin, and one twin
    // lands on /r/A/sous/x.wav, which already existed. That key now holds f1, while its former
    // value "ecrase" is found at /r/A/sous/sous/x.wav: values as well as keys are taken from
    // before the pass. The old keys stay in place.
    EXPECT_EQ(liens, (Liens{{"/r/A/x.wav", "f1"},
                            {"/r/A/sous/y.wav", "f2"},
                            {"/r/A", "dossier"},
                            {"/r/A 2/z.wav", "f3"},
                            {"/r/A/sous/w.wav", "vieux"},
                            {"/r/A/sous/x.wav", "f1"},
                            {"/r/A/sous/sous/y.wav", "f2"},
                            {"/r/A/sous/sous/w.wav", "vieux"},
                            {"/r/A/sous/sous/x.wav", "ecrase"},
                            {"/r/A/sous", "dossier"}}));

    // A source with no key at or under it leaves the map as it was.
    const Liens avant = liens;
    reporter_liens(liens, "/r/B", "/r/C");
    EXPECT_EQ(liens, avant);
}

} // namespace
} // namespace velk::suivi_site
