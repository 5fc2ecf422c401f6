#include "miroir/faits.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "miroir/aides.hpp"
#include "miroir/lignes.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;
using soutien::AppliEssai;
using soutien::DossierTemporaire;

fs::path journal_de(const AppliEssai& essai) {
    return essai.donnees() / FICHIER_FAITS;
}

void ajouter_brut(const fs::path& chemin, const std::string& octets) {
    std::ofstream(chemin, std::ios::binary | std::ios::app) << octets;
}

TEST(Fait, LectureDUneLigne) {
    struct Cas {
        std::string ligne;
        std::optional<Fait> attendu;
    };
    const Fait complet{"/m/a.wav", 5, 7, "abc"};
    const std::vector<Cas> cas = {
        {R"({"chemin":"/m/a.wav","taille":5,"modifie":7,"fichier":"abc"})", complet},
        {R"({"fichier":"abc","modifie":7,"taille":5,"chemin":"/m/a.wav"})", complet},
        {R"( { "chemin" : "/m/a.wav", "taille":5, "modifie":7, "fichier":"abc", "x":[1,{}] } )",
         complet},
        {R"(["/m/a.wav",5,7,"abc"])", complet},
        {R"(["/m/a.wav",5,7])", Fait{"/m/a.wav", 5, 7, ""}},
        {R"({"chemin":"/m/a.wav","taille":5,"modifie":7})", Fait{"/m/a.wav", 5, 7, ""}},
        {R"({"chemin":"/m/\u00e9\n","taille":18446744073709551615,"modifie":0,"fichier":""})",
         Fait{"/m/é\n", UINT64_MAX, 0, ""}},
        {R"({"chemin":"/m/é","taille":5,"modifie":7,"fichier":"abc"})", Fait{"/m/é", 5, 7, "abc"}},
        // Refused: each of these is skipped by the readers.
        {R"({"chemin":"/m/a.wav","taille":-1,"modifie":7})", std::nullopt},
        {R"({"chemin":"/m/a.wav","taille":1.5,"modifie":7})", std::nullopt},
        {R"({"chemin":"/m/a.wav","taille":18446744073709551616,"modifie":7})", std::nullopt},
        {R"({"chemin":"/m/a.wav","taille":5,"taille":5,"modifie":7})", std::nullopt},
        {R"({"chemin":"/m/a.wav","taille":5,"modifie":7,"fichier":"abc"} x)", std::nullopt},
        {R"({"chemin":"/m/a.wav","taille":5,"modifie":7,"fichier":"abc"}{})", std::nullopt},
        {R"({"chemin":"/m/a.wav","taille":"5","modifie":7})", std::nullopt},
        {R"({"chemin":"/m/a.wav","taille":5,"modifie":7,"fichier":null})", std::nullopt},
        {R"({"taille":5,"modifie":7,"fichier":"abc"})", std::nullopt},
        {R"({"chemin":"/m/a.wav","taille":05,"modifie":7,"fichier":"abc"})", std::nullopt},
        {R"(["/m/a.wav",5])", std::nullopt},
        {R"(["/m/a.wav",5,7,"abc",1])", std::nullopt},
        {R"("/m/a.wav")", std::nullopt},
        {"{\"chemin\":\"/m/\xff\",\"taille\":5,\"modifie\":7,\"fichier\":\"abc\"}", std::nullopt},
        {std::string(R"({"chemin":"/m","taille":5,"modifie":7})") + '\0' + "x", std::nullopt},
    };
    for (const Cas& c : cas) {
        const auto lu = lire_ligne_fait(c.ligne);
        if (c.attendu) {
            ASSERT_TRUE(lu) << c.ligne << " : " << lu.error();
            EXPECT_EQ(*lu, *c.attendu) << c.ligne;
        } else {
            EXPECT_FALSE(lu) << c.ligne;
        }
    }
    EXPECT_EQ(lire_ligne_fait(R"(7)").error(), "invalid type: integer `7`, expected struct Fait");
}

TEST(Fait, LigneEcriteEtRelue) {
    AppliEssai essai;
    noter_fait(essai, "/m/dit \"x\"\\é.als", 5, 7, "abc");
    noter_fait(essai, fs::path("/m/\xff.wav"), 0, 1, "vide");
    // A byte that is not UTF-8 is kept by its escape (U+0000 and its two hexadecimal digits).
    const std::string attendu = "{\"chemin\":\"/m/dit \\\"x\\\"\\\\é.als\",\"taille\":5,"
                                "\"modifie\":7,\"fichier\":\"abc\"}\n"
                                "{\"chemin\":\"/m/\\u0000ff.wav\",\"taille\":0,\"modifie\":1,"
                                "\"fichier\":\"vide\"}\n";
    EXPECT_EQ(DossierTemporaire::lire(journal_de(essai)), attendu);
    // Read back from the file, not from the cache.
    EXPECT_EQ(lire_texte_faits(attendu), (std::vector<Fait>{{"/m/dit \"x\"\\é.als", 5, 7, "abc"},
                                                            {"/m/\xff.wav", 0, 1, "vide"}}));
}

TEST(Fait, CheminsQuiNeSontPasDeLUtf8GardentLeursOctets) {
    AppliEssai essai;
    // Two names whose lossy texts are both "caf\uFFFD.wav", and two that differ by case only.
    const fs::path e9 = fs::path(std::string("/m/Proj\xE9t/caf\xE9.wav"));
    const fs::path e8 = fs::path(std::string("/m/Proj\xE9t/caf\xE8.wav"));
    noter_fait(essai, e9, 1, 2, "f-e9");
    noter_fait(essai, e8, 3, 4, "f-e8");
    noter_fait(essai, "/m/A.wav", 5, 6, "f-A");
    noter_fait(essai, "/m/a.wav", 7, 8, "f-a");
    // What the file says, read by a fresh reader, names the same four paths.
    const auto relus = lire_texte_faits(DossierTemporaire::lire(journal_de(essai)));
    ASSERT_EQ(relus.size(), 4U);
    EXPECT_EQ(relus[0].chemin, e9.native());
    EXPECT_EQ(relus[1].chemin, e8.native());
    EXPECT_EQ(fait_du_chemin(essai, e9)->fichier, "f-e9");
    EXPECT_EQ(fait_du_chemin(essai, e8)->fichier, "f-e8");
    EXPECT_EQ(fait_du_chemin(essai, "/m/A.wav")->fichier, "f-A");
    EXPECT_EQ(fait_du_chemin(essai, "/m/a.wav")->fichier, "f-a");
    const auto index = index_faits(essai);
    EXPECT_EQ(index.at(e9.native()), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
    EXPECT_EQ(index.at(e8.native()), (std::pair<std::uint64_t, std::uint64_t>{3, 4}));

    // A rename of the folder carries both, each to its own new path; the old ones link nothing.
    const fs::path neuf = fs::path(std::string("/m/Neuf\xE0"));
    renommer_faits(essai, fs::path(std::string("/m/Proj\xE9t")), neuf);
    EXPECT_EQ(fait_du_chemin(essai, neuf / fs::path(std::string("caf\xE9.wav")))->fichier, "f-e9");
    EXPECT_EQ(fait_du_chemin(essai, neuf / fs::path(std::string("caf\xE8.wav")))->fichier, "f-e8");
    EXPECT_FALSE(fait_du_chemin(essai, e9));
    EXPECT_FALSE(fait_du_chemin(essai, e8));
    // Deleting one of the two unlinks that one only.
    delier_faits(essai, neuf / fs::path(std::string("caf\xE9.wav")));
    EXPECT_FALSE(fait_du_chemin(essai, neuf / fs::path(std::string("caf\xE9.wav"))));
    EXPECT_EQ(fait_du_chemin(essai, neuf / fs::path(std::string("caf\xE8.wav")))->fichier, "f-e8");
}

TEST(Fait, UnJournalDAvantSeLitToujours) {
    // Written before the escapes: UTF-8 as it is, and a name that was not UTF-8 made U+FFFD.
    const std::string avant = "{\"chemin\":\"/m/Démo/\xef\xbf\xbd.wav\",\"taille\":1,"
                              "\"modifie\":2,\"fichier\":\"f1\"}\n"
                              "[\"/m/\\u00e9.wav\",3,4,\"f2\"]\n";
    EXPECT_EQ(lire_texte_faits(avant),
              (std::vector<Fait>{{"/m/Démo/\uFFFD.wav", 1, 2, "f1"}, {"/m/é.wav", 3, 4, "f2"}}));
    EXPECT_EQ(ligne_fait({"/m/Démo/\uFFFD.wav", 1, 2, "f1"}),
              avant.substr(0, avant.find('\n') + 1));
}

TEST(Fait, UneLigneIllisibleNeCacheQueSoiMeme) {
    AppliEssai essai;
    // A torn byte in the middle line must not make every file count as not uploaded; the later
    // record of a path stays after the earlier one ("vide": no service file any more).
    ajouter_brut(journal_de(essai),
                 "{\"chemin\":\"/m/a\",\"taille\":1,\"modifie\":2,\"fichier\":\"f1\"}\r\n"
                 "{\"chemin\":\"/m/\xc3\",\"taille\":1,\"modifie\":2}\n"
                 "\n"
                 "pas du JSON\n"
                 "{\"chemin\":\"/m/a\",\"taille\":1,\"modifie\":2,\"fichier\":\"vide\"}");
    const ListeFaits faits = lire_faits(essai);
    EXPECT_EQ(*faits, (std::vector<Fait>{{"/m/a", 1, 2, "f1"}, {"/m/a", 1, 2, "vide"}}));
}

TEST(Fait, SansDossierDeDonnees) {
    app::Appli sans_donnees(std::nullopt);
    noter_fait(sans_donnees, "/m/a", 1, 2, "f");
    EXPECT_TRUE(lire_faits(sans_donnees)->empty());
    renommer_faits(sans_donnees, "/m", "/n");
    EXPECT_TRUE(lire_faits(sans_donnees)->empty());
}

TEST(CacheFaits, LesAjoutsDuProgrammeSansRelireLeFichier) {
    AppliEssai essai;
    noter_fait(essai, "/m/a", 1, 2, "f1");
    const ListeFaits avant = lire_faits(essai);
    ASSERT_EQ(avant->size(), 1U);
    {
        // Any read of the file from now on would give nothing.
        soutien::LectureRefusee refus({journal_de(essai)});
        noter_fait(essai, "/m/b", 3, 4, "f2");
        const ListeFaits apres = lire_faits(essai);
        EXPECT_EQ(*apres, (std::vector<Fait>{{"/m/a", 1, 2, "f1"}, {"/m/b", 3, 4, "f2"}}));
        // The list handed out before is untouched by the append.
        EXPECT_EQ(avant->size(), 1U);
        EXPECT_EQ(lire_faits(essai), apres);
    }
}

TEST(CacheFaits, UnChangementDuDehorsFaitRelire) {
    AppliEssai essai;
    const fs::path journal = journal_de(essai);
    noter_fait(essai, "/m/a", 1, 2, "f1");
    ASSERT_EQ(lire_faits(essai)->size(), 1U);

    // Another size.
    ajouter_brut(journal, R"({"chemin":"/m/b","taille":3,"modifie":4,"fichier":"f2"})"
                          "\n");
    EXPECT_EQ(lire_faits(essai)->size(), 2U);

    // Same size, same second: only the nanoseconds of the last write differ.
    struct stat etat {};
    ASSERT_EQ(::stat(journal.c_str(), &etat), 0);
    std::string octets = DossierTemporaire::lire(journal);
    octets.replace(octets.find("f2"), 2, "f3");
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << octets;
    timespec temps[2] = {etat.st_atim, etat.st_mtim};
    temps[1].tv_nsec = (etat.st_mtim.tv_nsec + 1) % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, journal.c_str(), temps, 0), 0);
    EXPECT_EQ(lire_faits(essai)->back().fichier, "f3");

    // A change from outside followed by an own append is not hidden by the append.
    ajouter_brut(journal, R"({"chemin":"/m/c","taille":5,"modifie":6,"fichier":"f4"})"
                          "\n");
    noter_fait(essai, "/m/d", 7, 8, "f5");
    const ListeFaits faits = lire_faits(essai);
    ASSERT_EQ(faits->size(), 4U);
    EXPECT_EQ((*faits)[2].fichier, "f4");
    EXPECT_EQ((*faits)[3].fichier, "f5");
}

TEST(JournalFaits, UnAjoutApresUneLigneCoupee) {
    AppliEssai essai;
    const fs::path journal = journal_de(essai);
    noter_fait(essai, "/m/a", 1, 2, "f1");
    ajouter_brut(journal, R"({"chemin":"/m/b","tai)");
    noter_fait(essai, "/m/c", 3, 4, "f3");
    EXPECT_EQ(*lire_faits(essai), (std::vector<Fait>{{"/m/a", 1, 2, "f1"}, {"/m/c", 3, 4, "f3"}}));
    EXPECT_EQ(lire_texte_faits(DossierTemporaire::lire(journal)), *lire_faits(essai));
}

TEST(JournalFaits, QuatreTachesQuiAjoutentEnMemeTemps) {
    AppliEssai essai;
    constexpr int PAR_TACHE = 10'000;
    std::vector<std::thread> taches;
    for (int t = 0; t < 4; ++t) {
        taches.emplace_back([&essai, t] {
            for (int i = 0; i < PAR_TACHE; ++i) {
                noter_fait(essai, fs::path("/m") / std::to_string(t) / std::to_string(i),
                           static_cast<std::uint64_t>(i), 1, "f");
                if (i % 1000 == 0) {
                    lire_faits(essai);
                }
            }
        });
    }
    for (auto& tache : taches) {
        tache.join();
    }
    const std::string octets = DossierTemporaire::lire(journal_de(essai));
    const std::vector<Fait> du_fichier = lire_texte_faits(octets);
    EXPECT_EQ(du_fichier.size(), 4U * PAR_TACHE);
    EXPECT_EQ(static_cast<std::size_t>(std::count(octets.begin(), octets.end(), '\n')),
              4U * PAR_TACHE);
    EXPECT_EQ(*lire_faits(essai), du_fichier);
}

TEST(RenommerFaits, CheminsSousLAncienDossier) {
    AppliEssai essai;
    ecrire_faits(essai, {{"/Miroir/Projet/a.als", 1, 10, "fa"},
                         {"/Miroir/Projet/Samples/b.wav", 2, 20, "fb"},
                         {"/Miroir/Projet2/c.wav", 3, 30, "fc"},
                         {"/Miroir/Projet/a.als", 4, 40, "fa2"},
                         {"/Miroir/Projet", 5, 50, ""}});
    renommer_faits(essai, "/Miroir/Projet/", "/Miroir/Neuf");
    const ListeFaits faits = lire_faits(essai);
    ASSERT_EQ(faits->size(), 11U);
    // The old paths link nothing any more: a file made there later is a new file.
    EXPECT_EQ(std::vector<Fait>(faits->begin() + 5, faits->end()),
              (std::vector<Fait>{{"/Miroir/Neuf/a.als", 4, 40, "fa2"},
                                 {"/Miroir/Neuf/Samples/b.wav", 2, 20, "fb"},
                                 {"/Miroir/Neuf", 5, 50, ""},
                                 fait_delie("/Miroir/Projet/a.als"),
                                 fait_delie("/Miroir/Projet/Samples/b.wav"),
                                 fait_delie("/Miroir/Projet")}));
    EXPECT_FALSE(fait_du_chemin(essai, "/Miroir/Projet/a.als"));
    EXPECT_EQ(fait_du_chemin(essai, "/Miroir/Neuf/a.als")->fichier, "fa2");
    for (const auto& [chemin, fichier] : liens_faits(essai)) {
        EXPECT_FALSE(chemin.starts_with("/Miroir/Projet/")) << chemin;
    }
    // Back to the old name: it links its file again.
    renommer_faits(essai, "/Miroir/Neuf/a.als", "/Miroir/Projet/a.als");
    EXPECT_EQ(fait_du_chemin(essai, "/Miroir/Projet/a.als")->fichier, "fa2");
    EXPECT_FALSE(fait_du_chemin(essai, "/Miroir/Neuf/a.als"));

    // Nothing lies under the old path: nothing is written.
    const std::string avant = DossierTemporaire::lire(journal_de(essai));
    renommer_faits(essai, "/Miroir/Proj", "/Miroir/X");
    renommer_faits(essai, "/Ailleurs", "/Miroir/X");
    EXPECT_EQ(DossierTemporaire::lire(journal_de(essai)), avant);
}

TEST(DelierFaits, UnCheminJeteNeLiePlusRien) {
    AppliEssai essai;
    ecrire_faits(
        essai,
        {{"/M/P/a.wav", 1, 10, "fa"}, {"/M/P/S/b.wav", 2, 20, "fb"}, {"/M/P2/c.wav", 3, 30, "fc"}});
    delier_faits(essai, "/M/P/S");
    EXPECT_FALSE(fait_du_chemin(essai, "/M/P/S/b.wav"));
    EXPECT_EQ(fait_du_chemin(essai, "/M/P/a.wav")->fichier, "fa");
    std::vector<std::string> lies;
    for (const auto& [chemin, fichier] : liens_faits(essai)) {
        lies.push_back(chemin);
    }
    EXPECT_EQ(lies, (std::vector<std::string>{"/M/P/a.wav", "/M/P2/c.wav"}));
    // What is already unlinked gets no second record.
    const auto avant = lire_faits(essai)->size();
    delier_faits(essai, "/M/P/S");
    EXPECT_EQ(lire_faits(essai)->size(), avant);
}

} // namespace
} // namespace velk::miroir

namespace velk::miroir {
namespace {

class CompactionFaits : public ::testing::Test {
protected:
    void TearDown() override { regler_seuil_compaction_faits(0); }

    static ino_t inode(const fs::path& chemin) {
        struct stat etat {};
        return ::stat(chemin.c_str(), &etat) == 0 ? etat.st_ino : 0;
    }

    AppliEssai essai;
    fs::path journal = journal_de(essai);
};

const Fait A{"/m/a", 1, 10, "fa"};
const Fait B{"/m/b", 2, 20, "fb"};
const Fait C{"/m/c", 3, 30, "fc"};
const Fait A_PLUS_GRAND{"/m/a", 9, 10, "fa"};

TEST_F(CompactionFaits, AuDelaDuSeuilSeulementEtDerniereOccurrenceALaPlace) {
    const std::string texte = ligne_fait(A) + ligne_fait(B) + ligne_fait(A) + ligne_fait(C) +
                              ligne_fait(B) + ligne_fait(A_PLUS_GRAND);
    ajouter_brut(journal, texte);
    regler_seuil_compaction_faits(texte.size());
    EXPECT_EQ(lire_faits(essai)->size(), 6U);
    EXPECT_EQ(DossierTemporaire::lire(journal), texte);

    regler_seuil_compaction_faits(texte.size() - 1);
    EXPECT_EQ(*lire_faits(essai), (std::vector<Fait>{A, C, B, A_PLUS_GRAND}));
    EXPECT_EQ(DossierTemporaire::lire(journal),
              ligne_fait(A) + ligne_fait(C) + ligne_fait(B) + ligne_fait(A_PLUS_GRAND));
    EXPECT_FALSE(fs::exists(essai.donnees() / FICHIER_FAITS_COMPACT));
}

TEST_F(CompactionFaits, PasDeReecritureTantQueLeJournalNaPasGrandiDeMoitie) {
    ajouter_brut(journal, ligne_fait(A) + ligne_fait(A) + ligne_fait(B) + ligne_fait(C));
    regler_seuil_compaction_faits(10);
    lire_faits(essai);
    const std::string compacte = ligne_fait(A) + ligne_fait(B) + ligne_fait(C);
    ASSERT_EQ(DossierTemporaire::lire(journal), compacte);

    // Still above the threshold, with a repeat, but not half as large again: left as it is.
    const ino_t apres_compaction = inode(journal);
    noter_fait(essai, "/m/a", 1, 10, "fa");
    EXPECT_EQ(lire_faits(essai)->size(), 4U);
    EXPECT_EQ(inode(journal), apres_compaction);

    // Past one and a half times its compacted size: compacted again.
    noter_fait(essai, "/m/c", 3, 30, "fc");
    EXPECT_EQ(*lire_faits(essai), (std::vector<Fait>{B, A, C}));
}

TEST_F(CompactionFaits, RienADeposerRienDeReecrit) {
    const std::string texte = ligne_fait(A) + ligne_fait(B) + ligne_fait(A_PLUS_GRAND);
    ajouter_brut(journal, texte);
    regler_seuil_compaction_faits(10);
    const ino_t avant = inode(journal);
    EXPECT_EQ(lire_faits(essai)->size(), 3U);
    EXPECT_EQ(inode(journal), avant);
    EXPECT_FALSE(fs::exists(essai.donnees() / FICHIER_FAITS_COMPACT));
}

TEST_F(CompactionFaits, LignesIllisiblesEtLigneCoupee) {
    // Invalid UTF-8 is dropped, an unreadable but valid line is only deduplicated like any
    // other, a carriage return before a line feed goes, and the torn last line is kept whole.
    const std::string torn = R"({"chemin":"/m/x","tai)";
    ajouter_brut(journal, ligne_fait(A) + "{\"chemin\":\"\xe9\"}\n" + "pas du JSON\r\n" +
                              "pas du JSON\n" + ligne_fait(A) + ligne_fait(B) + torn);
    regler_seuil_compaction_faits(10);
    EXPECT_EQ(*lire_faits(essai), (std::vector<Fait>{A, B}));
    EXPECT_EQ(DossierTemporaire::lire(journal),
              "pas du JSON\n" + ligne_fait(A) + ligne_fait(B) + torn + "\n");

    noter_fait(essai, "/m/c", 3, 30, "fc");
    EXPECT_EQ(*lire_faits(essai), (std::vector<Fait>{A, B, C}));
}

TEST_F(CompactionFaits, LignesPlusLonguesQueLeTampon) {
    // Lines read in several pieces: one long line and its repeat, differing from a third only in
    // its last byte, and a carriage return that falls on the edge of a read.
    // Each line is 4 reads long, so the third one's carriage return ends a read.
    const std::size_t court = ligne_fait(Fait{"/m/", 1, 1, "a"}).size();
    const std::string longue(4 * 65'536 - court, 'x');
    const Fait L1{"/m/" + longue, 1, 1, "a"};
    const Fait L2{"/m/" + longue, 1, 1, "b"};
    std::string l1 = ligne_fait(L1);
    std::string avec_cr = l1;
    avec_cr.insert(avec_cr.size() - 1, "\r");
    ajouter_brut(journal, l1 + ligne_fait(L2) + avec_cr);
    regler_seuil_compaction_faits(10);
    EXPECT_EQ(*lire_faits(essai), (std::vector<Fait>{L2, L1}));
    EXPECT_EQ(DossierTemporaire::lire(journal), ligne_fait(L2) + l1);
}

} // namespace
} // namespace velk::miroir
