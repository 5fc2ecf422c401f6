/*
 * Walks small trees built in a temporary folder and checks how parcourir sorts what it finds:
 * files of projects go to `fichiers` with their folder, project, kind and size, loose ones to
 * `hors_projet`. The tests cover which folders count as projects, links and special files, then
 * skipped names, order and metadata. The helpers resume and relatifs turn both lists into plain
 * texts, so that one comparison checks content and order together.
 */
#include "miroir/parcours.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plateforme/remplacements.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// One walked file in one line: folder | project | sub-folders | name | kind | size.
std::vector<std::string> resume(const Parcours& parcours) {
    std::vector<std::string> lignes;
    for (const auto& f : parcours.fichiers) {
        // Sub-folders are joined with "/", so {"Samples", "Processed"} reads "Samples/Processed".
        // Empty parts stay visible: a project directly under the root gives a line starting with "
        // | ".
        std::string sous;
        for (const auto& s : f.sous_dossiers) {
            sous += (sous.empty() ? "" : "/") + s;
        }
        lignes.push_back(f.dossier + " | " + f.projet + " | " + sous + " | " + f.nom + " | " +
                         f.nature + " | " + std::to_string(f.taille));
    }
    return lignes;
}

// The paths are compared as text only, without asking the disk, so links keep their own name and a
// broken one can still be listed.
std::vector<std::string> relatifs(const std::vector<fs::path>& chemins, const fs::path& racine) {
    std::vector<std::string> textes;
    for (const auto& c : chemins) {
        textes.push_back(c.lexically_relative(racine).string());
    }
    return textes;
}

using Lignes = std::vector<std::string>;

TEST(Parcours, ReconnaitLesDossiersDeProjet) {
    DossierTemporaire tmp;
    const auto r = tmp / "R";
    tmp.ecrire("R/En cours/Chanson/Chanson.als", "set");
    tmp.ecrire("R/En cours/Chanson/Samples/Processed/x.wav", "ab");
    tmp.ecrire("R/Projet/Projet.als", "set"); // directly under the root, plainly a project
    tmp.ecrire("R/Projet/Sous/k.wav", "k");
    tmp.ecrire("R/A/Samples/s.als", "set");     // a working folder holding a set is walked into
    tmp.ecrire("R/A/Groupe/Groupe.als", "set"); // above a known project: walked into
    tmp.ecrire("R/A/Groupe/Titre/Titre.als", "set");
    tmp.ecrire("R/A/Démo/k.wav", "kick"); // known project without a set, found by its key

    // Both sets hold paths as lists of keys, one per folder, lower-case and without accents:
    // "A/Démo" is found as {"a", "demo"}. The first set names the known projects, the second the
    // folders above one, which is why Groupe is walked into although it has its own Groupe.als.
    const auto p = parcourir(r, {{"a", "demo"}}, {{"a", "groupe"}});
    // The kind depends on the place as well as the extension: x.wav below Samples counts as
    // "session", k.wav in Sous as "piste".
    EXPECT_EQ(resume(p), (Lignes{
                             "A | Démo |  | k.wav | piste | 4",
                             "A/Groupe | Titre |  | Titre.als | session | 3",
                             "En cours | Chanson |  | Chanson.als | session | 3",
                             "En cours | Chanson | Samples/Processed | x.wav | session | 2",
                             " | Projet |  | Projet.als | session | 3",
                             " | Projet | Sous | k.wav | piste | 1",
                         }));
    EXPECT_EQ(p.fichiers[0].chemin, r / "A/Démo/k.wav");
    EXPECT_EQ(relatifs(p.hors_projet, r), (Lignes{"A/Groupe/Groupe.als", "A/Samples/s.als"}));
    // A missing root gives an empty walk, not an exception.
    EXPECT_TRUE(parcourir(tmp / "absent", {}, {}).fichiers.empty());
}

// Directly under the root a folder needs more than audio to be a project: its own set or an entry
// among the known ones. The same k.wav is therefore loose in Vrac and part of a project in Connu.
TEST(Parcours, AuPremierNiveauSeulUnDossierQuiEstPlainementUnProjet) {
    DossierTemporaire tmp;
    const auto r = tmp / "R";
    tmp.ecrire("R/Vrac/k.wav", "k");              // no set of its own: its files stay loose
    tmp.ecrire("R/Connu/k.wav", "k");             // known to the registry: a project all the same
    tmp.ecrire("R/En cours/En cours.als", "set"); // the arranging folders are never projects
    tmp.ecrire("R/Sur VELK/x.als", "set");
    tmp.ecrire("R/Samples/s.als", "set"); // nor a working folder
    tmp.ecrire("R/seul.wav", "s");

    const auto p = parcourir(r, {{"connu"}}, {});
    EXPECT_EQ(resume(p), (Lignes{" | Connu |  | k.wav | piste | 1"}));
    // Byte order puts capitals before small letters, hence "seul.wav" after "Vrac".
    EXPECT_EQ(relatifs(p.hors_projet, r), (Lignes{"En cours/En cours.als", "Samples/s.als",
                                                  "Sur VELK/x.als", "Vrac/k.wav", "seul.wav"}));
}

TEST(Parcours, LiensBouclesEtFichiersSpeciaux) {
    DossierTemporaire tmp;
    const auto r = tmp / "R";
    tmp.ecrire("dehors/Proj/Proj.als", "set");
    tmp.ecrire("R/A/Chanson/Chanson.als", "set");
    // An empty file is left out inside a project, while vide.txt, outside any project, is still
    // listed.
    tmp.ecrire("R/A/Chanson/vide.wav", "");
    tmp.ecrire("R/A/B/b.wav", "b");
    tmp.ecrire("R/vide.txt", "");
    // The target lies outside the root, yet the walk names it by the link: Proj is found under
    // "A/Lien".
    fs::create_directory_symlink(tmp / "dehors", r / "A/Lien");           // followed here
    fs::create_directory_symlink(tmp / "dehors", r / "A/Chanson/dehors"); // not in a project
    fs::create_symlink(r / "A/Chanson/Chanson.als", r / "A/Chanson/lien.als");
    // Following this link, or one of the two below, would lead the walk round in circles; none of
    // them adds an entry.
    fs::create_directory_symlink(r / "A/Chanson", r / "A/Chanson/moi");
    fs::create_directory_symlink(r, r / "A/boucle");         // back to the root
    fs::create_directory_symlink(r / "A", r / "A/B/retour"); // back to a folder above
    // Outside a project, links to a file and broken links are listed as loose entries; lien.als
    // inside the project is not.
    fs::create_symlink(tmp / "nulle part", r / "casse");
    fs::create_symlink(r / "vide.txt", r / "lienfichier");
    // Opening a pipe for reading blocks until someone writes to it. Neither pipe appears in the
    // results.
    ASSERT_EQ(::mkfifo((r / "A/Chanson/tube").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((r / "tube").c_str(), 0644), 0);

    const auto p = parcourir(r, {}, {});
    EXPECT_EQ(resume(p), (Lignes{
                             "A | Chanson |  | Chanson.als | session | 3",
                             "A/Lien | Proj |  | Proj.als | session | 3",
                         }));
    EXPECT_EQ(relatifs(p.hors_projet, r),
              (Lignes{"A/B/b.wav", "casse", "lienfichier", "vide.txt"}));
}

TEST(Parcours, NomsSautesOrdreDesOctetsEtMetadonnees) {
    DossierTemporaire tmp;
    const auto projet = tmp / "R/A/Chanson";
    // Near misses stand beside the skipped names: "AbletonTmp" without a dash and "Icon" without
    // the carriage return are kept. Every file holds three bytes, so none is left out for being
    // empty.
    for (const char* nom :
         {"Chanson.als", "._Chanson.als", "x.wav.velkpart", "x.wav.velknouveau", "AbletonTmp",
          "Icon", "Icon\r", ".DS_Store", ".localized", "B.wav", "a.wav", "\xff.wav",
          "Chanson (rendu).als", "AbletonTmp-123/a.wav", "VELK Rendu 1/a.wav"}) {
        tmp.ecrire(projet / nom, "abc");
    }
    // Temporary folders are skipped outside projects too: neither a project Autre nor a loose file
    // comes out of this one.
    tmp.ecrire("R/A/AbletonTmp-9/Autre/Autre.als", "set");
    // UTIME_OMIT leaves the access time alone. The nanoseconds are cut, not rounded: one short of
    // the next second still gives 1700000000.
    const timespec temps[2] = {{0, UTIME_OMIT}, {1'700'000'000, 999'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (projet / "Chanson.als").c_str(), temps, 0), 0);
    // A time before 1970 cannot be held by the unsigned field and is read as 0.
    const timespec avant[2] = {{0, UTIME_OMIT}, {-100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (projet / "a.wav").c_str(), avant, 0), 0);

    plateforme::Remplacements remplacements;
    // Makes B.wav pass for a file kept only online, so that `nuage` can be checked without a real
    // cloud folder. The replacement has to be in place before the walk.
    remplacements.seulement_en_ligne = [](const fs::path& c) { return c.filename() == "B.wav"; };
    plateforme::PoseRemplacements pose(std::move(remplacements));

    const auto p = parcourir(tmp / "R", {}, {});
    std::vector<std::string> noms;
    for (const auto& f : p.fichiers) {
        noms.push_back(f.nom);
    }
    EXPECT_EQ(noms,
              (Lignes{"AbletonTmp", "B.wav", "Chanson.als", "Icon", "a.wav", "\xEF\xBF\xBD.wav"}));
    // Stops here on a wrong count, since the checks below index up to 5.
    ASSERT_EQ(p.fichiers.size(), 6U);
    // Only the name gets the replacement character; the path keeps the raw byte, without which the
    // file could not be opened.
    EXPECT_EQ(p.fichiers[5].chemin, projet / "\xff.wav");
    EXPECT_TRUE(p.fichiers[1].nuage);
    EXPECT_FALSE(p.fichiers[2].nuage);
    EXPECT_EQ(p.fichiers[2].modifie, 1'700'000'000U);
    EXPECT_EQ(p.fichiers[4].modifie, 0U);
    EXPECT_TRUE(p.hors_projet.empty());
}

} // namespace
} // namespace velk::miroir
