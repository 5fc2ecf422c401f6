#include "plateforme/veilleur.hpp"

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "soutien/dossier_temporaire.hpp"

namespace velk::plateforme {
namespace {

namespace fs = std::filesystem;

class Veille : public ::testing::Test {
protected:
    void SetUp() override {
        racine = tmp / "racine";
        fs::create_directories(racine);
        auto v = creer_veilleur(file);
        ASSERT_TRUE(v) << v.error().message;
        veilleur = std::move(*v);
    }

    // Collects events until one matches, within a bounded time.
    std::optional<ChangementFichier>
    attendre(const std::function<bool(const ChangementFichier&)>& voulu) {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limite) {
            auto a = file->attendre(std::chrono::milliseconds(100));
            if (std::holds_alternative<FileVeille::Fermee>(a)) {
                return std::nullopt;
            }
            if (auto* e = std::get_if<EvenementVeille>(&a)) {
                if (auto* c = std::get_if<ChangementFichier>(e)) {
                    vus.push_back(*c);
                    if (voulu(*c)) {
                        return *c;
                    }
                } else {
                    erreurs.push_back(std::get<ErreurVeille>(*e));
                }
            }
        }
        return std::nullopt;
    }

    std::optional<ErreurVeille> attendre_erreur(ErreurVeille::Genre genre) {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limite) {
            auto a = file->attendre(std::chrono::milliseconds(100));
            if (std::holds_alternative<FileVeille::Fermee>(a)) {
                return std::nullopt;
            }
            if (auto* e = std::get_if<EvenementVeille>(&a)) {
                if (auto* err = std::get_if<ErreurVeille>(e); err && err->genre == genre) {
                    return *err;
                }
            }
        }
        return std::nullopt;
    }

    static std::function<bool(const ChangementFichier&)> genre_chemin(GenreChangement g,
                                                                      const fs::path& p) {
        return [g, p](const ChangementFichier& c) {
            return c.genre == g && !c.chemins.empty() && c.chemins.back() == p;
        };
    }

    static void ecrire(const fs::path& p, const std::string& texte = "x") {
        std::ofstream(p, std::ios::binary) << texte;
    }

    soutien::DossierTemporaire tmp;
    fs::path racine;
    std::shared_ptr<FileVeille> file = std::make_shared<FileVeille>();
    std::unique_ptr<Veilleur> veilleur;
    std::vector<ChangementFichier> vus;
    std::vector<ErreurVeille> erreurs;
};

TEST_F(Veille, SignaleUnFichierCreeDansUnDossierNeApresLeDebut) {
    ASSERT_TRUE(veilleur->veiller(racine));
    // The folder and what is made in it at once, likely before its own watch exists.
    fs::create_directories(racine / "a" / "b");
    ecrire(racine / "a" / "b" / "son.wav");
    EXPECT_TRUE(attendre([&](const ChangementFichier& c) {
        return c.chemins.back() == racine / "a" / "b" / "son.wav";
    }));
    // Once watched, the new folder reports later changes too.
    ecrire(racine / "a" / "plus-tard.wav");
    EXPECT_TRUE(attendre(genre_chemin(GenreChangement::creation, racine / "a" / "plus-tard.wav")));
}

TEST_F(Veille, SignaleRenommageEtSuppression) {
    ecrire(racine / "x.wav");
    fs::create_directory(racine / "d");
    ASSERT_TRUE(veilleur->veiller(racine));

    fs::rename(racine / "x.wav", racine / "y.wav");
    auto r =
        attendre([](const ChangementFichier& c) { return c.genre == GenreChangement::renommage; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sens, SensRenommage::les_deux);
    EXPECT_EQ(r->chemins, (std::vector<fs::path>{racine / "x.wav", racine / "y.wav"}));

    fs::remove(racine / "y.wav");
    EXPECT_TRUE(attendre(genre_chemin(GenreChangement::suppression, racine / "y.wav")));

    // A renamed folder keeps reporting, under its new name.
    fs::rename(racine / "d", racine / "e");
    ASSERT_TRUE(attendre(genre_chemin(GenreChangement::renommage, racine / "e")));
    ecrire(racine / "e" / "dedans.wav");
    EXPECT_TRUE(attendre(genre_chemin(GenreChangement::creation, racine / "e" / "dedans.wav")));
}

TEST_F(Veille, DistingueLesDeplacementsVersEtDepuisLExterieur) {
    const auto dehors = tmp / "dehors";
    fs::create_directory(dehors);
    ecrire(racine / "part.wav");
    ecrire(dehors / "arrive.wav");
    ASSERT_TRUE(veilleur->veiller(racine));

    fs::rename(racine / "part.wav", dehors / "part.wav");
    auto depart = attendre(genre_chemin(GenreChangement::renommage, racine / "part.wav"));
    ASSERT_TRUE(depart);
    EXPECT_EQ(depart->sens, SensRenommage::depart);

    fs::rename(dehors / "arrive.wav", racine / "arrive.wav");
    auto arrivee = attendre(genre_chemin(GenreChangement::renommage, racine / "arrive.wav"));
    ASSERT_TRUE(arrivee);
    EXPECT_EQ(arrivee->sens, SensRenommage::arrivee);
    EXPECT_EQ(arrivee->chemins.size(), 1u);
}

TEST_F(Veille, SansRecursionLesSousDossiersNeSontPasVeilles) {
    fs::create_directory(racine / "sous");
    ASSERT_TRUE(veilleur->veiller(racine, false));
    ecrire(racine / "sous" / "cache.wav");
    ecrire(racine / "visible.wav");
    ASSERT_TRUE(attendre(genre_chemin(GenreChangement::creation, racine / "visible.wav")));
    for (const auto& c : vus) {
        EXPECT_NE(c.chemins.back(), racine / "sous" / "cache.wav");
    }
}

TEST_F(Veille, UneRacineSupprimeeEstSignaleeEtLArretFermeLaFile) {
    ASSERT_TRUE(veilleur->veiller(racine));
    fs::remove_all(racine);
    auto perdue = attendre_erreur(ErreurVeille::Genre::racine_perdue);
    ASSERT_TRUE(perdue);
    EXPECT_EQ(perdue->chemin, racine);
    EXPECT_TRUE(veilleur->racines().empty());

    veilleur->arreter();
    while (file->prendre()) {
    }
    EXPECT_TRUE(
        std::holds_alternative<FileVeille::Fermee>(file->attendre(std::chrono::milliseconds(1))));
}

TEST_F(Veille, UnDossierAbsentNePeutEtreVeille) {
    auto r = veilleur->veiller(racine / "absent");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().genre, ErreurVeille::Genre::autre);
    EXPECT_TRUE(veilleur->racines().empty());
}

// A folder of takes that arrives by a rename, from outside or from another name inside: each of
// its files is reported as created under its new path.
TEST_F(Veille, UnDossierArriveParRenommageSignaleSesFichiers) {
    const auto dehors = tmp / "Téléchargements" / "Prises";
    fs::create_directories(dehors / "Jour 2");
    std::set<fs::path> attendus;
    for (int i = 0; i < 20; ++i) {
        const auto relatif =
            fs::path(i < 15 ? "" : "Jour 2") / ("prise " + std::to_string(i) + ".wav");
        ecrire(dehors / relatif);
        attendus.insert(racine / "Prises" / relatif);
    }
    ASSERT_TRUE(veilleur->veiller(racine));
    fs::rename(dehors, racine / "Prises");
    const auto tous_vus = [&](const std::set<fs::path>& voulus) {
        std::set<fs::path> crees;
        return attendre([&](const ChangementFichier& c) {
                   if (c.genre == GenreChangement::creation && !c.dossier) {
                       crees.insert(c.chemins.back());
                   }
                   return std::includes(crees.begin(), crees.end(), voulus.begin(), voulus.end());
               })
            .has_value();
    };
    EXPECT_TRUE(tous_vus(attendus));

    // Renamed inside the watched folder: the same files under their new names.
    fs::rename(racine / "Prises", racine / "Prises du jour");
    std::set<fs::path> renommes;
    for (const auto& p : attendus) {
        renommes.insert(racine / "Prises du jour" / p.lexically_relative(racine / "Prises"));
    }
    EXPECT_TRUE(tous_vus(renommes));
    // Still watched below: a later take is seen.
    ecrire(racine / "Prises du jour" / "Jour 2" / "tard.wav");
    EXPECT_TRUE(attendre(genre_chemin(GenreChangement::creation,
                                      racine / "Prises du jour" / "Jour 2" / "tard.wav")));
}

// A watch knows its folder by the folder that holds it: a folder moved deep into another branch,
// then out of the tree, and the folders below it, report under the path they have at each time.
TEST_F(Veille, LesCheminsSuiventLesDossiersDeplaces) {
    fs::create_directories(racine / "a" / "b" / "c");
    fs::create_directories(racine / "x" / "y");
    ASSERT_TRUE(veilleur->veiller(racine));

    fs::rename(racine / "a" / "b", racine / "x" / "y" / "b2");
    ASSERT_TRUE(attendre(genre_chemin(GenreChangement::renommage, racine / "x" / "y" / "b2")));
    ecrire(racine / "x" / "y" / "b2" / "c" / "son.wav");
    EXPECT_TRUE(attendre(
        genre_chemin(GenreChangement::creation, racine / "x" / "y" / "b2" / "c" / "son.wav")));

    // Its holder renamed: the folders below it follow.
    fs::rename(racine / "x", racine / "z");
    ASSERT_TRUE(attendre(genre_chemin(GenreChangement::renommage, racine / "z")));
    ecrire(racine / "z" / "y" / "b2" / "c" / "deux.wav");
    EXPECT_TRUE(attendre(
        genre_chemin(GenreChangement::creation, racine / "z" / "y" / "b2" / "c" / "deux.wav")));

    // Moved out, and a new folder of the same name in its place: only the new one reports.
    fs::rename(racine / "z" / "y" / "b2", tmp / "b2");
    ASSERT_TRUE(attendre(genre_chemin(GenreChangement::renommage, racine / "z" / "y" / "b2")));
    fs::create_directories(racine / "z" / "y" / "b2");
    ASSERT_TRUE(attendre(genre_chemin(GenreChangement::creation, racine / "z" / "y" / "b2")));
    ecrire(tmp / "b2" / "c" / "dehors.wav");
    ecrire(racine / "z" / "y" / "b2" / "dedans.wav");
    EXPECT_TRUE(attendre(
        genre_chemin(GenreChangement::creation, racine / "z" / "y" / "b2" / "dedans.wav")));
    for (const auto& c : vus) {
        for (const auto& chemin : c.chemins) {
            EXPECT_NE(chemin.filename(), "dehors.wav") << chemin;
        }
    }
}

// Folders by the hundred made, removed and renamed under longer names: the watches that stay
// still name their folders right, however the table of watches reuses its room.
TEST_F(Veille, DesDossiersParCentainesGardentLeursChemins) {
    constexpr int N = 300;
    for (int i = 0; i < N; ++i) {
        fs::create_directories(racine / ("d" + std::to_string(i)) / "sous");
    }
    ASSERT_TRUE(veilleur->veiller(racine));
    for (int i = 0; i < N; ++i) {
        if (i % 3 != 0) {
            fs::remove_all(racine / ("d" + std::to_string(i)));
        }
    }
    const auto long_nom = [](int tour, int i) {
        return "un nom bien plus long que le premier" + std::string(20 * tour, '!') + " numéro " +
               std::to_string(i);
    };
    for (int tour = 0; tour < 3; ++tour) {
        for (int i = 0; i < N; i += 3) {
            fs::rename(racine / (tour == 0 ? "d" + std::to_string(i) : long_nom(tour - 1, i)),
                       racine / long_nom(tour, i));
        }
    }
    ASSERT_TRUE(attendre(genre_chemin(GenreChangement::renommage, racine / long_nom(2, N - 3))));
    for (int i = 0; i < N; i += 30) {
        const auto son = racine / long_nom(2, i) / "sous" / "son.wav";
        ecrire(son);
        EXPECT_TRUE(attendre(genre_chemin(GenreChangement::creation, son))) << son;
    }
}

// A root inside another root: when the outer one stops, the inner one still reports its files
// under their own paths, though the folders above it are no longer watched.
TEST_F(Veille, UneRacineDansUneAutreResteJusteQuandLAutreCesse) {
    const auto interieure = racine / "a" / "b";
    fs::create_directories(interieure / "c");
    ASSERT_TRUE(veilleur->veiller(interieure));
    ASSERT_TRUE(veilleur->veiller(racine));
    veilleur->cesser(racine);
    ecrire(racine / "a" / "ignore.wav");
    ecrire(interieure / "c" / "son.wav");
    EXPECT_TRUE(attendre(genre_chemin(GenreChangement::creation, interieure / "c" / "son.wav")));
    for (const auto& c : vus) {
        EXPECT_NE(c.chemins.back(), racine / "a" / "ignore.wav");
    }
}

// The queue's bound: a burst far above it costs no more than the bound, says its loss once, and
// the next loss can be said once that one was read.
TEST(FileVeille, UneRafaleResteBorneeEtDitSaPerteUneFois) {
    FileVeille file(1'000);
    for (int i = 0; i < 200'000; ++i) {
        file.pousser(ChangementFichier{GenreChangement::modification,
                                       {fs::path("/sons") / std::to_string(i)}});
        ASSERT_LE(file.taille(), 1'001U);
    }
    std::size_t changements = 0;
    std::size_t debordements = 0;
    while (auto e = file.prendre()) {
        if (std::holds_alternative<ErreurVeille>(*e)) {
            EXPECT_EQ(std::get<ErreurVeille>(*e).genre, ErreurVeille::Genre::debordement);
            ++debordements;
            EXPECT_EQ(changements, 1'000U); // after what it holds
        } else {
            ++changements;
        }
    }
    EXPECT_EQ(changements, 1'000U);
    EXPECT_EQ(debordements, 1U);
    // The watcher's own overflow, when one is already queued, adds nothing.
    file.pousser(ErreurVeille{ErreurVeille::Genre::debordement, "noyau", std::nullopt});
    file.pousser(ErreurVeille{ErreurVeille::Genre::debordement, "noyau", std::nullopt});
    EXPECT_EQ(file.taille(), 1U);
    (void)file.prendre();
    file.pousser(ErreurVeille{ErreurVeille::Genre::debordement, "noyau", std::nullopt});
    EXPECT_EQ(file.taille(), 1U);
}

// A file written in many small steps while queued is one event; what happened to it in between
// keeps the later ones apart.
TEST(FileVeille, LesModificationsRepeteesDUnCheminSeFondent) {
    FileVeille file;
    const fs::path son = "/sons/mix.wav";
    const auto modif = [](const fs::path& p) {
        return ChangementFichier{GenreChangement::modification, {p}};
    };
    file.pousser(ChangementFichier{GenreChangement::creation, {son}});
    for (int i = 0; i < 1'000; ++i) {
        file.pousser(modif(son));
    }
    file.pousser(modif("/sons/autre.wav"));
    file.pousser(modif(son)); // still merged: only another path came between
    EXPECT_EQ(file.taille(), 2U);
    file.pousser(ChangementFichier{GenreChangement::suppression, {son}});
    file.pousser(modif(son));
    file.pousser(ChangementFichier{GenreChangement::renommage, {son, "/sons/b.wav"}});
    file.pousser(modif("/sons/b.wav"));
    std::vector<GenreChangement> genres;
    while (auto e = file.prendre()) {
        genres.push_back(std::get<ChangementFichier>(*e).genre);
    }
    EXPECT_EQ(genres, (std::vector<GenreChangement>{
                          GenreChangement::creation, GenreChangement::modification,
                          GenreChangement::suppression, GenreChangement::modification,
                          GenreChangement::renommage, GenreChangement::modification}));
    // Once taken, a new change of the path is queued again.
    file.pousser(modif(son));
    EXPECT_EQ(file.taille(), 1U);
}

} // namespace
} // namespace velk::plateforme
