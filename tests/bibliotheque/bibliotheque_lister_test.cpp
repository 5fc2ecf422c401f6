// What an upload still has to look at in a folder, the file manager's own files, and the
// comparison of two lists of files.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "bibliotheque/bibliotheque.hpp"
#include "bibliotheque/stockage.hpp"
#include "ouvrir/descente.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk::bibliotheque {
namespace {

namespace fs = std::filesystem;

TEST(FichierSysteme, SeulementLesDeuxNomsExacts) {
    EXPECT_TRUE(fichier_systeme(std::string("Icon\r")));
    EXPECT_TRUE(fichier_systeme(".DS_Store"));
    for (const char* nom : {"Icon", ".ds_store", "Icon\r\n", "", "._Icon\r"}) {
        EXPECT_FALSE(fichier_systeme(nom)) << nom;
    }
}

TEST(ListerSons, CeQuiResteAVoir) {
    soutien::DossierTemporaire tmp;
    tmp.ecrire("Kick.wav", "1234");
    tmp.ecrire("Samples/Snare.wav", "123");
    tmp.ecrire("Samples/Neuf.wav", "12");
    tmp.ecrire(".cache/Dans.wav", "1");
    tmp.ecrire("Pistes/.cachees/profond/Dans.wav", "1");
    tmp.ecrire("Pistes/.DS_Store", "1");
    tmp.ecrire("Pistes/Voix.wav.velkpart", "1");
    tmp.ecrire("Pistes/Voix.wav", "12345");
    tmp.ecrire("Connu.wav", "1");
    fs::create_symlink(tmp / "Samples", tmp / "Lien");
    fs::create_symlink(tmp / "Kick.wav", tmp / "Lien.wav");

    std::vector<descente::FichierDistant> fiches(2);
    fiches[0].dossiers = {"samples"};
    fiches[0].nom = "SNARE.wav";
    fiches[0].taille = 3; // same size: already there
    fiches[1].nom = "Voix.wav";
    fiches[1].taille = 5; // at the root, not in Pistes: kept
    const auto connu = [](const fs::path& relatif, std::uint64_t) {
        return relatif == "Connu.wav";
    };
    auto sons = lister_sons(tmp.chemin(), connu, fiches);
    std::ranges::sort(sons);
    EXPECT_EQ(sons, (std::vector<std::pair<fs::path, std::uint64_t>>{
                        {"Kick.wav", 4}, {"Pistes/Voix.wav", 5}, {"Samples/Neuf.wav", 2}}));
    EXPECT_TRUE(lister_sons(tmp / "absent", {}, {}).empty());
}

TEST(ListerSons, UnDossierQuiDisparaitEnRouteNeCacheRienDAutre) {
    soutien::DossierTemporaire tmp;
    const std::vector<std::string> dossiers = {"A", "B", "C", "D"};
    for (const auto& d : dossiers) {
        tmp.ecrire(d + "/" + d + ".wav", "12");
        tmp.ecrire(d + "/Sous/" + d + "2.wav", "123");
    }
    tmp.ecrire("Racine.wav", "1");
    // Between two entries, once: a folder the walk has not reached yet goes.
    std::optional<std::string> retire;
    const auto connu = [&](const fs::path& relatif, std::uint64_t) {
        if (!retire) {
            const std::string ici = relatif.begin()->string();
            for (const auto& d : dossiers) {
                if (d != ici) {
                    retire = d;
                    fs::remove_all(tmp / d);
                    break;
                }
            }
        }
        return false;
    };
    std::vector<fs::path> illisibles;
    auto sons = lister_sons(tmp.chemin(), connu, {}, &illisibles);
    ASSERT_TRUE(retire);
    std::vector<fs::path> vus;
    for (const auto& [relatif, taille] : sons) {
        vus.push_back(relatif);
    }
    std::ranges::sort(vus);
    std::vector<fs::path> attendus = {"Racine.wav"};
    for (const auto& d : dossiers) {
        if (d != *retire) {
            attendus.push_back(fs::path(d) / (d + ".wav"));
            attendus.push_back(fs::path(d) / "Sous" / (d + "2.wav"));
        }
    }
    std::ranges::sort(attendus);
    EXPECT_EQ(vus, attendus);
    // The folder that went is said, when the walk still met its name.
    for (const auto& p : illisibles) {
        EXPECT_EQ(p, fs::path(*retire));
    }
}

TEST(MemesFichiers, ToutesLesEntreesRetrouveesALIdentique) {
    using stockage::EntreeFichier;
    const std::map<std::string, EntreeFichier> ref = {
        {"a", {"a", 1, "x"}}, {"b", {"b", 2, "y"}}, {"c", {"c", 3, "z"}}, {"v", {"v", 4, ""}}};
    struct Cas {
        std::vector<EntreeFichier> liste;
        bool attendu;
    };
    const std::vector<Cas> cas = {
        {{{"a", 1, "x"}, {"b", 2, "y"}}, true},
        {{{"a", 1, "x"}, {std::nullopt, 2, "y"}}, false},
        {{{"a", 1, "x"}, {"d", 2, "y"}}, false},
        {{{"a", 9, "x"}}, false},
        {{{"a", 1, "autre"}}, false},
        {{}, false},
        // A file that could not be read has an empty fingerprint: it matches not even an empty one.
        {{{"v", 4, ""}}, false},
    };
    for (std::size_t i = 0; i < cas.size(); ++i) {
        EXPECT_EQ(stockage::memes_fichiers(cas[i].liste, ref), cas[i].attendu) << i;
    }
    EXPECT_FALSE(stockage::memes_fichiers({}, {}));
}

} // namespace
} // namespace velk::bibliotheque
