/*
 * Checks the record of project openings, a JSON object that maps a project to the second of its
 * last noted opening. The tests write or note openings under hand-moved time, then read the record
 * back through its reader or as raw text. They cover the 600 s spacing, strict reading, the
 * setting aside of a damaged file and writes from several threads.
 */
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "etat/temps.hpp"
#include "ouvrir/ouvrir.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"

namespace velk::ouvrir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The clock is declared before the application, so hand-moved time is in place when the
// application is built and until it is destroyed.
struct Releve {
    socle::horloge::Manuelle manuelle;
    soutien::AppliEssai essai;
    fs::path fichier() const { return essai.donnees() / "ouvertures.json"; }
    std::string contenu() const { return soutien::DossierTemporaire::lire(fichier()); }
    std::uint64_t maintenant() const { return temps::maintenant(); }
};

TEST(ReleveOuvertures, UnEnregistrementToutesLesSixCentsSecondesAuPlus) {
    Releve r;
    const auto t0 = r.maintenant();
    noter_ouverture(r.essai, "p1");
    EXPECT_EQ(r.contenu(), fmt::format(R"({{"p1":{}}})", t0));

    // At 599 s the old moment stays; one second later, at 600 s, it is replaced. The spacing is
    // per project, so p2 is recorded at once.
    r.manuelle.avancer(599s);
    noter_ouverture(r.essai, "p1");
    EXPECT_EQ(lire_ouvertures(r.essai), (Ouvertures{{"p1", t0}}));
    r.manuelle.avancer(1s);
    noter_ouverture(r.essai, "p1");
    noter_ouverture(r.essai, "p2");
    EXPECT_EQ(lire_ouvertures(r.essai), (Ouvertures{{"p1", t0 + 600}, {"p2", t0 + 600}}));
}

// The recorded moment is 1000 s ahead. At t0 + 1599 it is 599 s old and stays; at t0 + 1600 it is
// 600 s old and gives way. The times are unsigned, so a plain difference taken at t0 would wrap to
// a huge age.
TEST(ReleveOuvertures, UnMomentAVenirRetientJusquASixCentsSecondesApres) {
    Releve r;
    const auto t0 = r.maintenant();
    r.essai.dossier.ecrire("ouvertures.json", fmt::format(R"( {{"p1": {}}} )", t0 + 1'000));
    noter_ouverture(r.essai, "p1");
    r.manuelle.avancer(1'599s);
    noter_ouverture(r.essai, "p1");
    EXPECT_EQ(lire_ouvertures(r.essai), (Ouvertures{{"p1", t0 + 1'000}}));
    r.manuelle.avancer(1s);
    noter_ouverture(r.essai, "p1");
    EXPECT_EQ(lire_ouvertures(r.essai), (Ouvertures{{"p1", t0 + 1'600}}));
}

// One bad value empties the whole reading. Values must be whole, unsigned and written as plain
// integers: 1.0 and 1e3 are refused, 18446744073709551615 is the largest that fits in 64 bits and
// one more is refused. Blanks around the object are accepted, other text after it is not.
TEST(ReleveOuvertures, LectureStricte) {
    const struct {
        std::string contenu;
        Ouvertures lu;
    } cas[] = {
        {"{}", {}},
        {" \n{\"a\":1,\"b\":18446744073709551615}\t",
         {{"a", 1}, {"b", 18'446'744'073'709'551'615U}}},
        {R"({"a":1,"a":7})", {{"a", 7}}}, // a repeated member keeps its last value
        {R"(["a",1])", {}},
        {R"({"a":"12"})", {}},
        {R"({"a":-5})", {}},
        {R"({"a":1.0})", {}},
        {R"({"a":1e3})", {}},
        {R"({"a":18446744073709551616})", {}},
        {R"({"a":1} x)", {}},
        {"\"texte\"", {}},
        {"", {}},
    };
    for (const auto& c : cas) {
        Releve r;
        r.essai.dossier.ecrire("ouvertures.json", c.contenu);
        EXPECT_EQ(lire_ouvertures(r.essai), c.lu) << c.contenu;
    }
}

// Noting an opening over a file that does not read as a record moves the old bytes to
// "ouvertures.json.illisible", so the new record starts with p1 alone and nothing is lost.
TEST(ReleveOuvertures, UnFichierAbimeEstGardeDeCoteAvantDEtreRemplace) {
    for (const std::string abime : {R"(["p0"])", R"({"p0":"hier"})", R"({"p0":-1})"}) {
        Releve r;
        r.essai.dossier.ecrire("ouvertures.json", abime);
        noter_ouverture(r.essai, "p1");
        EXPECT_EQ(lire_ouvertures(r.essai), (Ouvertures{{"p1", r.maintenant()}})) << abime;
        EXPECT_EQ(soutien::DossierTemporaire::lire(r.essai.donnees() / "ouvertures.json.illisible"),
                  abime);
    }
}

TEST(ReleveOuvertures, SansDossierDeDonneesRienNeSeCree) {
    Releve r;
    fs::remove_all(r.essai.donnees());
    noter_ouverture(r.essai, "p1");
    EXPECT_TRUE(lire_ouvertures(r.essai).empty());
    EXPECT_FALSE(fs::exists(r.essai.donnees()));
}

TEST(ReleveOuvertures, DesEnregistrementsSimultanesSeGardentTous) {
    Releve r;
    constexpr int FILS = 8;
    constexpr int PAR_FIL = 10;
    {
        // Leaving the block destroys the threads, which joins them, so the record is read after
        // the last write.
        std::vector<std::jthread> fils;
        for (int f = 0; f < FILS; ++f) {
            fils.emplace_back([&r, f] {
                for (int i = 0; i < PAR_FIL; ++i) {
                    noter_ouverture(r.essai, fmt::format("p{}-{}", f, i));
                }
            });
        }
    }
    const auto lu = lire_ouvertures(r.essai);
    // 8 threads of 10 distinct names make 80 entries; two overlapping read-and-write rounds would
    // lose some. The absence of a file set aside shows that no thread took a half-written record
    // for a damaged one.
    EXPECT_EQ(lu.size(), static_cast<std::size_t>(FILS * PAR_FIL));
    EXPECT_FALSE(fs::exists(r.essai.donnees() / "ouvertures.json.illisible"));
}

} // namespace
} // namespace velk::ouvrir
