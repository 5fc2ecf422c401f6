#include "plateforme/veilleur.hpp"

#include <fstream>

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

} // namespace
} // namespace velk::plateforme
