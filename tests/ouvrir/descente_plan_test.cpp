// The path plan over real folders in a temporary root: which folder a project takes, numbering
// of new folders, the destinations of files, and update against conflict.

#include "ouvrir/descente_plan.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "soutien/dossier_temporaire.hpp"

namespace velk::descente {
namespace {

namespace fs = std::filesystem;

// How a known folder stands on disk before planning: absent is listed as known but not created,
// vide is created with nothing in it, plein gets one file, "son.wav".
enum class Etat { absent, vide, plein };

struct Connu {
    std::string dossier; // relative to the temporary folder; the root is "R"
    std::string projet;
    Etat etat;
};
struct Local {
    std::string fichier;           // relative path of a file on disk
    std::optional<std::string> id; // its registry record's service file, when it has one
    std::uint32_t version = 1;
    bool change = false; // differs from its record
};
struct Attendu {
    // Compared as vectors, so the order in which the plan lists its entries counts as much as the
    // entries themselves.
    std::vector<std::string> dossiers;
    std::vector<std::string> ecrire;
    std::vector<std::string> places; // "folder=project"
    std::vector<std::string> maj;
    std::vector<std::string> conflits;
};
// One row of the table. The initialisers are positional, so moving a field shifts the meaning of
// the rows; an empty attendu means the plan must hold nothing in its five lists.
struct Cas {
    std::string nom;
    std::vector<Connu> connus;
    std::vector<ProjetADescendre> projets;
    ArbreDistant arbre;
    std::vector<Local> locaux;
    // Identifiers handed to planifier as already present. A file named here is not written even
    // when nothing stands at its destination: "f1" at "deplace.wav" gives no entry.
    std::unordered_set<std::string> presents;
    Attendu attendu;
};

// The size is fixed at 10, and the test checks that value on the planned files, so the plan has to
// carry the service's size and not that of the file on disk.
FichierDistant fichier(std::string id, std::string projet, std::vector<std::string> dossiers,
                       std::string nom, std::int32_t version = 1) {
    return {std::move(id), std::move(projet), std::move(dossiers), std::move(nom), "", 10, version};
}

// In the update case the service is at version 3. "f1" has a record at version 2 and is unchanged,
// so it is updated in place; "f2" and "f3" differ from their records, so the new version goes
// beside them, in "Backup" for the .als. Nothing is planned for "autre.wav" (another file's
// record), "recent.wav" (already at 3) or "libre.wav" (no record).
std::vector<Cas> cas() {
    // In the numbering case "R/Démos/Titre" is known for "x", so "a" and "b" get "(2)" and "(3)"
    // although that folder is absent. "R/Démos/Libre" is on disk but not known: "c" takes it
    // unnumbered, and it is placed without being listed for creation. "e" has no file and the one
    // file of "g" is present, so neither gets a folder.
    return {
        {"un dossier connu hors de la racine écarte son projet",
         {{"ailleurs/A", "a", Etat::plein}, {"R/Sur VELK/A", "a", Etat::absent}},
         {{"a", "A", std::nullopt}},
         {fichier("f1", "a", {}, "k.wav")},
         {},
         {},
         {}},
        {"deux dossiers existants : le non vide l'emporte, puis l'ordre des chemins",
         {{"R/x/A", "a", Etat::vide},
          {"R/y/A", "a", Etat::plein},
          {"R/m/B", "b", Etat::plein},
          {"R/k/B", "b", Etat::plein}},
         {{"a", "A", std::nullopt}, {"b", "B", std::nullopt}},
         {fichier("f1", "a", {}, "k.wav"), fichier("f2", "b", {}, "s.wav")},
         {},
         {},
         {{}, {"R/y/A/k.wav", "R/k/B/s.wav"}, {}, {}, {}}},
        {"un dossier disparu est gardé quand le projet n'en a aucun autre",
         {{"R/v/A", "a", Etat::absent}, {"R/v/B", "b", Etat::absent}, {"R/w/B", "b", Etat::plein}},
         {{"a", "A", std::nullopt}, {"b", "B", std::nullopt}},
         {fichier("f1", "a", {"Sons"}, "k.wav"), fichier("f2", "b", {}, "s.wav")},
         {},
         {},
         {{"R/v/A"}, {"R/v/A/Sons/k.wav", "R/w/B/s.wav"}, {}, {}, {}}},
        {"numérotation contre les seuls dossiers connus, et « Sur VELK »",
         {{"R/Démos/Titre", "x", Etat::absent}},
         {{"a", "Titre", "Démos"},
          {"b", "Titre", "Démos"},
          {"c", "Libre", "Démos"},
          {"d", "Sans dossier", std::nullopt},
          {"e", "Vide", std::nullopt},
          {"g", "Déjà là", std::nullopt}},
         {fichier("f1", "a", {}, "1.wav"), fichier("f2", "b", {}, "2.wav"),
          fichier("f3", "c", {}, "3.wav"), fichier("f4", "d", {}, "4.wav"),
          fichier("f5", "g", {}, "5.wav")},
         {{"R/Démos/Libre/vieux.txt", std::nullopt}},
         {"f5"},
         {{"R/Démos/Titre (2)", "R/Démos/Titre (3)", "R/Sur VELK/Sans dossier"},
          {"R/Démos/Titre (2)/1.wav", "R/Démos/Titre (3)/2.wav", "R/Démos/Libre/3.wav",
           "R/Sur VELK/Sans dossier/4.wav"},
          {"R/Démos/Titre (2)=a", "R/Démos/Titre (3)=b", "R/Démos/Libre=c",
           "R/Sur VELK/Sans dossier=d"},
          {},
          {}}},
        {"un nom en trois morceaux et des noms rendus sûrs",
         {{"R/P", "a", Etat::plein}},
         {},
         {fichier("f1", "a", {"x"}, "un/deux/trois.wav"), fichier("f2", "a", {"a:b"}, "CON")},
         {},
         {},
         {{}, {"R/P/x/un/deux/trois.wav", "R/P/a-b/CON_"}, {}, {}, {}}},
        {"fichier présent ailleurs dans son projet, ou à sa place",
         {{"R/P", "a", Etat::plein}},
         {},
         {fichier("f1", "a", {}, "deplace.wav"), fichier("f2", "a", {}, "la.wav", 1)},
         {{"R/P/la.wav", "f2", 1}},
         {"f1", "f2"},
         {}},
        {"mise à jour d'un fichier inchangé, copie à côté d'un fichier changé",
         {{"R/P", "a", Etat::plein}},
         {},
         {fichier("f1", "a", {}, "inchange.wav", 3), fichier("f2", "a", {}, "change.wav", 3),
          fichier("f3", "a", {"Set"}, "Chanson.als", 3), fichier("f4", "a", {}, "autre.wav", 3),
          fichier("f5", "a", {}, "recent.wav", 3), fichier("f6", "a", {}, "libre.wav", 3)},
         {{"R/P/inchange.wav", "f1", 2},
          {"R/P/change.wav", "f2", 2, true},
          {"R/P/Set/Chanson.als", "f3", 1, true},
          {"R/P/autre.wav", "fX", 1},
          {"R/P/recent.wav", "f5", 3},
          {"R/P/libre.wav", std::nullopt}},
         {},
         {{},
          {},
          {},
          {"R/P/inchange.wav"},
          {"R/P/change (VELK nouvelle version).wav",
           "R/P/Set/Backup/Chanson [nouvelle version].als"}}},
        {"un arbre vide ne donne rien", {}, {{"a", "A", std::nullopt}}, {}, {}, {}, {}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Cas;
// without it a failing row is shown as raw bytes.
void PrintTo(const Cas& c, std::ostream* os) {
    *os << c.nom;
}

class PlanDescenteCas : public ::testing::TestWithParam<Cas> {};

// Works on the text of the paths, since planned destinations need not exist on disk.
std::string relatif(const fs::path& chemin, const fs::path& base) {
    return chemin.lexically_relative(base).string();
}

TEST_P(PlanDescenteCas, DonneLePlanAttendu) {
    const Cas& c = GetParam();
    soutien::DossierTemporaire tmp;
    registre::Projets connus;
    for (const auto& k : c.connus) {
        // An absent folder goes into the map too: a known folder missing from disk still reserves
        // its name and can be chosen again.
        connus[(tmp / k.dossier).string()] = k.projet;
        if (k.etat != Etat::absent) {
            fs::create_directories(tmp / k.dossier);
        }
        if (k.etat == Etat::plein) {
            tmp.ecrire(fs::path(k.dossier) / "son.wav", "x");
        }
    }
    auto fiches = std::make_shared<registre::Registre>();
    for (const auto& l : c.locaux) {
        const auto chemin = tmp.ecrire(l.fichier, "contenu");
        struct stat s {};
        // The record below takes its size and time from the file just written, so by default the
        // two agree and the file counts as unchanged.
        ASSERT_EQ(::stat(chemin.c_str(), &s), 0);
        if (l.id) {
            fiches->fichiers[chemin.string()] = {*l.id,
                                                 "a",
                                                 l.version,
                                                 "",
                                                 static_cast<std::uint64_t>(s.st_size) +
                                                     (l.change ? 1 : 0),
                                                 static_cast<std::uint64_t>(s.st_mtim.tv_sec),
                                                 "site"};
        }
    }
    // The last argument is the text seen in the conflict names, as in "change (VELK nouvelle
    // version).wav".
    const auto plan = planifier(tmp / "R", c.projets, c.arbre, connus, recherches_reelles(fiches),
                                c.presents, "nouvelle version");

    Attendu obtenu;
    for (const auto& d : plan.dossiers_a_creer) {
        obtenu.dossiers.push_back(relatif(d, tmp.chemin()));
    }
    // The pairs hold pointers so that one loop fills the three lists in obtenu; the braces need
    // one pair type, hence one element type for the plan's three lists.
    for (const auto& [liste, sortie] :
         {std::pair{&plan.a_ecrire, &obtenu.ecrire}, std::pair{&plan.a_mettre_a_jour, &obtenu.maj},
          std::pair{&plan.conflits, &obtenu.conflits}}) {
        for (const auto& f : *liste) {
            sortie->push_back(relatif(f.destination, tmp.chemin()));
            EXPECT_EQ(f.taille, 10u);
        }
    }
    for (const auto& [d, p] : plan.projets_places) {
        obtenu.places.push_back(relatif(d, tmp.chemin()) + "=" + p);
    }
    EXPECT_EQ(obtenu.dossiers, c.attendu.dossiers);
    EXPECT_EQ(obtenu.ecrire, c.attendu.ecrire);
    EXPECT_EQ(obtenu.places, c.attendu.places);
    EXPECT_EQ(obtenu.maj, c.attendu.maj);
    EXPECT_EQ(obtenu.conflits, c.attendu.conflits);
}

INSTANTIATE_TEST_SUITE_P(Table, PlanDescenteCas, ::testing::ValuesIn(cas()),
                         [](const ::testing::TestParamInfo<Cas>& p) {
                             // GoogleTest accepts ASCII letters, digits and underscores in these
                             // names, which the French case names break; the index gives "cas0",
                             // "cas1" and so on, so inserting a row renumbers the later ones.
                             return "cas" + std::to_string(p.index);
                         });

} // namespace
} // namespace velk::descente
