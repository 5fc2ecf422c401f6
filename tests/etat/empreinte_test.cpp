#include "etat/empreinte.hpp"

#include "soutien/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <string>

namespace velk::empreinte {
namespace {

using std::filesystem::path;

std::string motif(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(i % 251);
    }
    return s;
}

// Rewrites the file in place and puts its modification time back, as a tool that keeps dates
// would.
void reecrire_meme_date(const path& f, const std::string& contenu) {
    struct stat avant {};
    ASSERT_EQ(::stat(f.c_str(), &avant), 0);
    std::ofstream(f, std::ios::binary | std::ios::in | std::ios::out) << contenu;
    const timespec temps[2] = {avant.st_atim, avant.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), temps, 0), 0);
}

TEST(Empreinte, VecteursConnus) {
    soutien::DossierTemporaire tmp;
    Cache cache;
    EXPECT_EQ(calculer(tmp.ecrire("vide", ""), 0, cache),
              "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
    EXPECT_EQ(calculer(tmp.ecrire("abc", "abc"), 3, cache),
              "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");
    // Head and tail of a 600,000-byte file (computed apart with Python's hashlib).
    EXPECT_EQ(calculer(tmp.ecrire("motif", motif(600'000)), 600'000, cache),
              "3743b4b52de958cf8c7d3c66b69cba08c3534eeee9226caa0cffcae6136b7795");
}

TEST(Empreinte, LimitesDeLaTeteEtDeLaQueue) {
    soutien::DossierTemporaire tmp;
    struct Cas {
        std::size_t taille;
        std::size_t octet_change;
        bool change_l_empreinte;
    };
    const Cas cas[] = {
        {300'000, 262'143, true},  // last byte of the head
        {300'000, 262'144, false}, // files of 262,145 to 524,288 bytes: head only
        {524'288, 524'287, false}, {524'289, 524'288, true}, // above 524,288 the tail counts
        {524'289, 262'144, false}, // the byte between head and tail is read by neither
        {524'289, 0, true},        {524'289, 262'145, true}, // first byte of the tail
    };
    for (const Cas& c : cas) {
        Cache cache;
        std::string contenu = motif(c.taille);
        const path a = tmp.ecrire("a", contenu);
        contenu[c.octet_change] = static_cast<char>(contenu[c.octet_change] ^ 0x5a);
        const path b = tmp.ecrire("b", contenu);
        const auto ea = calculer(a, c.taille, cache);
        const auto eb = calculer(b, c.taille, cache);
        ASSERT_TRUE(ea && eb);
        EXPECT_EQ(*ea != *eb, c.change_l_empreinte) << c.taille << " @" << c.octet_change;
    }
}

TEST(Empreinte, TailleDonneeParLAppelant) {
    soutien::DossierTemporaire tmp;
    Cache cache;
    const path f = tmp.ecrire("f", motif(1000));
    EXPECT_EQ(calculer(f, 1001, cache), std::nullopt); // the file is shorter than said
    EXPECT_EQ(cache.taille(), 0u);
    const auto juste = calculer(f, 1000, cache);
    const auto moins = calculer(f, 999, cache);
    ASSERT_TRUE(juste && moins);
    EXPECT_NE(*juste, *moins);
    EXPECT_EQ(cache.taille(), 2u);
    // Longer than said, above 524,288: the tail comes from the real end.
    const path g = tmp.ecrire("g", motif(700'000));
    EXPECT_TRUE(calculer(g, 600'000, cache));
}

TEST(Empreinte, LeCacheSuitLaDateEtLaTaille) {
    soutien::DossierTemporaire tmp;
    Cache cache;
    const path f = tmp.ecrire("f", "premier");
    const auto avant = calculer(f, 7, cache);
    reecrire_meme_date(f, "seconde");
    EXPECT_EQ(calculer(f, 7, cache), avant); // same size and time: the cached text
    const timeval autre[2] = {{1, 0}, {2, 0}};
    ASSERT_EQ(::utimes(f.c_str(), autre), 0);
    const auto apres = calculer(f, 7, cache);
    ASSERT_TRUE(apres);
    EXPECT_NE(apres, avant);
    // "a//f" and "a/f" are one key.
    const path double_barre = path(tmp.chemin().native() + "//f");
    EXPECT_EQ(calculer(double_barre, 7, cache), apres);
    EXPECT_EQ(cache.taille(), 2u);
}

TEST(Empreinte, BorneDuCache) {
    soutien::DossierTemporaire tmp;
    Cache cache(3);
    const path f = tmp.ecrire("f", motif(10));
    for (std::uint64_t taille = 0; taille <= 3; ++taille) {
        ASSERT_TRUE(calculer(f, taille, cache));
    }
    EXPECT_EQ(cache.taille(), 4u); // 4 = bound + 1: the next insertion empties it
    ASSERT_TRUE(calculer(f, 4, cache));
    EXPECT_EQ(cache.taille(), 1u);
    ASSERT_TRUE(calculer(f, 4, cache)); // a hit inserts nothing
    EXPECT_EQ(cache.taille(), 1u);
}

TEST(Empreinte, RienPourCeQuiNEstPasUnFichierOrdinaire) {
    soutien::DossierTemporaire tmp;
    Cache cache;
    ASSERT_EQ(::mkfifo((tmp / "tube").c_str(), 0600), 0);
    EXPECT_EQ(calculer(tmp / "tube", 0, cache), std::nullopt); // never blocks on the pipe
    EXPECT_EQ(calculer(tmp.chemin(), 0, cache), std::nullopt);
    EXPECT_EQ(calculer(tmp / "absent", 0, cache), std::nullopt);
    EXPECT_EQ(cache.taille(), 0u);
}

TEST(Empreinte, ExaminerDonneLaTailleLaDateEtLEmpreinteEnUneLecture) {
    soutien::DossierTemporaire tmp;
    Cache cache;
    const path f = tmp.ecrire("f", motif(600'000));
    const timeval date[2] = {{1'700'000'000, 0}, {1'700'000'000, 900'000}};
    ASSERT_EQ(::utimes(f.c_str(), date), 0);
    const auto examen = examiner(f, cache);
    ASSERT_TRUE(examen);
    EXPECT_EQ(examen->taille, 600'000u);
    EXPECT_EQ(examen->modifie, 1'700'000'000u);
    EXPECT_EQ(examen->empreinte, calculer(f, 600'000, cache));
    EXPECT_EQ(cache.taille(), 1u); // one key for both

    // The cache answers while the date holds, as for `calculer`.
    reecrire_meme_date(f, "autre contenu");
    EXPECT_EQ(examiner(f, cache)->empreinte, examen->empreinte);

    // Before 1970, the date reads as 0; an empty file has no fingerprint; a pipe, a folder or
    // a missing path give nothing.
    const path vide = tmp.ecrire("vide", "");
    const timeval ancienne[2] = {{-10, 0}, {-10, 0}};
    ASSERT_EQ(::utimes(vide.c_str(), ancienne), 0);
    const auto rien = examiner(vide, cache);
    ASSERT_TRUE(rien);
    EXPECT_EQ(rien->taille, 0u);
    EXPECT_EQ(rien->modifie, 0u);
    EXPECT_EQ(rien->empreinte, std::nullopt);
    ASSERT_EQ(::mkfifo((tmp / "tube").c_str(), 0600), 0);
    EXPECT_EQ(examiner(tmp / "tube", cache), std::nullopt);
    EXPECT_EQ(examiner(tmp.chemin(), cache), std::nullopt);
    EXPECT_EQ(examiner(tmp / "absent", cache), std::nullopt);
}

TEST(Empreinte, CacheDuProcessus) {
    soutien::DossierTemporaire tmp;
    const path f = tmp.ecrire("f", "abc");
    EXPECT_EQ(calculer(f, 3), calculer(f, 3, cache()));
    EXPECT_GE(cache().taille(), 1u);
}

} // namespace
} // namespace velk::empreinte
