/*
 * Checks where a project's folder goes according to the site's tree, and whether a name and path
 * match an existing folder. Both tests run a table of cases and print the failing case.
 */
#include "activites/activite.hpp"

#include <gtest/gtest.h>

#include "activites/nom_present.hpp"
#include "etat/noms.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::activite {
namespace {

using Composantes = std::vector<std::string>;

TEST(CheminDossierSite, SortisOuEnCoursPuisLesDossiersDuSite) {
    // Each node gives a title, its folders, its parent's id and a flag; the flag chooses "Sortis"
    // when true and "En cours" when false.
    const rangement::ArbreSite arbre = {
        {"sorti", {"Single", {}, std::nullopt, true}},
        {"demo", {"Démo 1", {"Albums", "Démos"}, std::nullopt, false}},
        {"doubles", {"X", {"En Cours", "SORTIS", "Sortís", "En cours 2", "Mix: v2"}, {}, true}},
        {"enfant", {"Enfant", {"Ailleurs"}, std::string("demo"), true}},
        {"orphelin", {"Orphelin", {"Seul"}, std::string("absent"), false}},
        {"petit", {"Petit", {}, std::string("enfant"), false}},
    };
    // For "doubles", folders that repeat a root name are dropped whatever their case or accents:
    // "En Cours", "SORTIS" and "Sortís" go, while "En cours 2" stays. "enfant" has a true flag but
    // lands under "En cours", its parent's root. "orphelin" names a parent that is not in the
    // tree, so it is placed by its own flag and folders.
    const std::vector<std::pair<std::string, std::optional<Composantes>>> cas = {
        {"sorti", Composantes{"Sortis"}},
        {"demo", Composantes{"En cours", "Albums", "Démos"}},
        {"doubles", Composantes{"Sortis", "En cours 2", noms::chemin_sur("Mix: v2")}},
        // Inside the parent's folder: its root, its folders, its safe title; nothing of its own.
        {"enfant", Composantes{"En cours", "Albums", "Démos", "Démo 1"}},
        {"orphelin", Composantes{"En cours", "Seul"}},
        // One level only: a grandchild sits in its parent's folder as the parent's own node says.
        {"petit", Composantes{"Sortis", "Ailleurs", "Enfant"}},
        {"absent", std::nullopt},
    };
    for (const auto& [projet, attendu] : cas) {
        EXPECT_EQ(chemin_dossier_site(arbre, projet), attendu) << projet;
    }
    // An empty tree answers like an unknown project: no path at all.
    EXPECT_EQ(chemin_dossier_site({}, "sorti"), std::nullopt);
}

TEST(NomPresent, LeNomExactEtUnDossierQuiExiste) {
    soutien::DossierTemporaire d;
    d.ecrire("Projet/son.wav", "RIFF");
    // A link to a folder must count as a folder, so the check has to follow links.
    std::filesystem::create_directory_symlink(d / "Projet", d / "lien");
    struct Cas {
        std::string nom;
        std::filesystem::path chemin;
        bool attendu;
    };
    // The name must match to the letter: "P1" and "p1 " are refused even with a valid folder. With
    // the right name, a plain file or an absent path is refused.
    const std::vector<Cas> cas = {
        {"p1", d / "Projet", true},          {"p1", d / "lien", true},
        {"P1", d / "Projet", false},         {"p1 ", d / "Projet", false},
        {"p1", d / "Projet/son.wav", false}, {"p1", d / "absent", false},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(main::nom_present(c.nom, c.chemin, "p1"), c.attendu) << c.nom << " " << c.chemin;
    }
}

} // namespace
} // namespace velk::activite
