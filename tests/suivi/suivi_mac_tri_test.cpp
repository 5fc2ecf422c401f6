// Sorting a batch of local changes against the registry and the mirror journal.

#include "suivi/suivi_mac.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "miroir/faits.hpp"
#include "plateforme/entree_disque.hpp"
#include "plateforme/remplacements.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/sans_passe_droits.hpp"
#include "suivi/suivi_mac_revoir.hpp"

namespace velk::suivi_mac {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A followed folder with one project "P", its registry and the batch under test.
struct Monde {
    // Gives the sort an application folder and a journal of its own, so a message looked for in
    // the journal comes from this world alone.
    soutien::AppliEssai essai;
    soutien::DossierTemporaire arbre;
    fs::path racine = arbre / "Activite";
    fs::path projet = racine / "en cours" / "P";
    // Kept in memory until `trier` writes it out: a case may still change cards and projects after
    // `connu`, and what the sort reads is the state at that moment.
    registre::Registre registre;
    // The order counts: among places of equal rank the sort takes the one that comes first here,
    // so cases list their paths in a chosen order.
    std::vector<fs::path> lot;

    Monde() {
        fs::create_directories(projet);
        // The cards made by `connu` carry this same project id. A case that registers a deeper
        // folder under another id thereby puts the files below it in another project.
        registre.projets[projet.string()] = "projet-p";
    }

    fs::path ecrire(const fs::path& relatif, const std::string& contenu) {
        const auto chemin = projet / relatif;
        fs::create_directories(chemin.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the size and time a
        // caller reads next from the disk are final.
        std::ofstream(chemin, std::ios::binary) << contenu;
        return chemin;
    }
    // A file on the disk that the registry knows as it is now.
    fs::path connu(const fs::path& relatif, const std::string& contenu, std::string fichier,
                   bool avec_empreinte = true) {
        // The file is written first and its card is filled from what the disk then says, so it
        // counts as unchanged until the case touches it. A case that sets the file's time
        // afterwards has to bring the card along.
        const auto chemin = ecrire(relatif, contenu);
        const auto etat = plateforme::examiner_entree(chemin);
        registre::Fiche fiche;
        fiche.fichier = std::move(fichier);
        fiche.projet = "projet-p";
        fiche.taille = etat->taille;
        fiche.modifie = etat->modifie;
        // Without a fingerprint the card still knows the file's size and time, but a vanished file
        // then has nothing to be matched by and stays a deletion.
        if (avec_empreinte) {
            fiche.empreinte = *empreinte::calculer(chemin, etat->taille);
        }
        // The key comes from `cle_de` and not from a text form of the path, since two names that
        // are not UTF-8 can read the same and would then share one card.
        registre.fichiers[registre::cle_de(chemin)] = fiche;
        return chemin;
    }
    // `debut` is the moment from which the sort measures its slowness. By default it is now; the
    // slowness test passes an earlier one.
    TriLot trier(socle::horloge::Instant debut = socle::horloge::maintenant()) {
        // The registry goes to the disk just before the sort, which gets no registry argument and
        // is handed only the application, the root, the batch and the start time.
        essai.dossier.ecrire("dossier.json", registre::encoder(registre));
        return trier_lot(essai.appli, racine, lot, debut);
    }
};

// The path lists must be written in sorted byte order, because `relatifs` sorts what it is
// compared with: "Neuf/sous/y.wav" comes before "Neuf/x.wav", and "A.wav" before "a.wav".
struct Attendu {
    std::vector<Paire> paires;
    std::vector<std::string> disparus; // paths relative to the project
    std::vector<std::string> nouveaux;
    std::vector<std::string> modifies;
};

// `chemin_de` picks the path out of an entry, so one function serves the vanished, the new and the
// changed files. The text keeps the path's bytes, which lets names that are not UTF-8 be compared
// as well.
std::vector<std::string> relatifs(const fs::path& base, const auto& liste, auto chemin_de) {
    std::vector<std::string> r;
    for (const auto& e : liste) {
        r.push_back(chemin_de(e).lexically_relative(base).string());
    }
    // A folder lists its entries in the file system's own order.
    std::sort(r.begin(), r.end());
    return r;
}

// Each row builds its own world, fills its batch and states what the four lists must hold. The
// lists are compared whole, so a file that turns up in one list too many fails the row.
TEST(TrierLot, TableDesCas) {
    struct Cas {
        std::string nom;
        // The pairs are returned by the preparation and not written in `attendu`, because they
        // hold full paths, known only once the world's temporary folder exists. `attendu.paires`
        // stays empty in this table and is not compared.
        std::function<std::vector<Paire>(Monde&)> preparer; // gives the expected pairs
        Attendu attendu;
    };
    const std::vector<Cas> cas = {
        {"un fichier vide n'est ni nouveau ni changé",
         [](Monde& m) {
             m.lot.push_back(m.ecrire("vide.wav", ""));
             const auto vide = m.connu("vidé.wav", "abc", "f1");
             // The card says 3 bytes and the disk now says 0. The sizes differ, yet an empty file
             // is not reported as changed.
             std::ofstream(vide, std::ios::trunc);
             m.lot.push_back(vide);
             return std::vector<Paire>{};
         },
         {}},
        {"taille et seconde inchangées : rien, même si le contenu diffère",
         [](Monde& m) {
             const auto f = m.connu("a.wav", "abc", "f1");
             // "abc" and "xyz" are both 3 bytes, and the time is put back after the write, so size
             // and time match the card and the file passes for unchanged. "b.wav" grows from 3 to
             // 5 bytes, and the size is enough to report it.
             const auto avant = fs::last_write_time(f);
             std::ofstream(f, std::ios::binary | std::ios::trunc) << "xyz";
             fs::last_write_time(f, avant);
             const auto g = m.connu("b.wav", "abc", "f2");
             std::ofstream(g, std::ios::binary | std::ios::app) << "de";
             m.lot = {f, g};
             return std::vector<Paire>{};
         },
         {{}, {}, {}, {"b.wav"}}},
        {"un dossier, enregistré ou nouveau, est parcouru tout entier pour ce qu'il tient",
         [](Monde& m) {
             // This registers one file of "Vieux" while "cache.wav" beside it stays unknown: a
             // folder that holds registered files must still be walked for new ones. In "Neuf" the
             // walk goes down into "sous" and leaves out ".cache" for its leading dot.
             m.connu("Vieux/a.wav", "a", "f1");
             m.ecrire("Vieux/cache.wav", "c");
             m.ecrire("Neuf/x.wav", "x");
             m.ecrire("Neuf/sous/y.wav", "yy");
             m.ecrire("Neuf/.cache", "z");
             m.lot = {m.projet / "Vieux", m.projet / "Neuf"};
             return std::vector<Paire>{};
         },
         {{}, {}, {"Neuf/sous/y.wav", "Neuf/x.wav", "Vieux/cache.wav"}, {}}},
        {"un dossier renommé puis recréé sous son ancien nom : ses fichiers partis sont des "
         "disparus, appariés à leur nouvelle place, et ce qu'il tient est vu",
         [](Monde& m) {
             // After the rename "S/a.wav" is gone and "T/a.wav" has its content, hence the pair.
             // "S/b.wav" exists again with 2 bytes instead of 1, so it is a changed file and not a
             // vanished one; "T/b.wav" finds no partner and stays new, although it holds the old
             // content.
             const auto a = m.connu("S/a.wav", "a", "f1");
             m.connu("S/b.wav", "b", "f2");
             fs::rename(m.projet / "S", m.projet / "T");
             m.ecrire("S/b.wav", "bb");
             m.ecrire("S/c.wav", "c");
             m.lot = {m.projet / "S", m.projet / "T"};
             return std::vector<Paire>{{"f1", a, m.projet / "T/a.wav"}};
         },
         {{}, {}, {"S/c.wav", "T/b.wav"}, {"S/b.wav"}}},
        {"le même, le lot dans l'autre ordre",
         [](Monde& m) {
             const auto a = m.connu("S/a.wav", "a", "f1");
             m.connu("S/b.wav", "b", "f2");
             fs::rename(m.projet / "S", m.projet / "T");
             m.ecrire("S/b.wav", "bb");
             m.ecrire("S/c.wav", "c");
             // "S/c.wav" is reached twice, by its own path and through its folder, and must be
             // listed once. The new places under "T" also come before the folder the files left,
             // which must not prevent the pair.
             m.lot = {m.projet / "T", m.projet / "S/c.wav", m.projet / "S"};
             return std::vector<Paire>{{"f1", a, m.projet / "T/a.wav"}};
         },
         {{}, {}, {"S/c.wav", "T/b.wav"}, {"S/b.wav"}}},
        {"un dossier supprimé : un disparu par fichier manquant, jamais deux",
         [](Monde& m) {
             const auto a = m.connu("D/a.wav", "a", "f1");
             m.connu("D/sous/b.wav", "b", "f2");
             fs::remove_all(m.projet / "D");
             // "D/a.wav" is reached three times, twice by its path and once through "D", and
             // counts once. "D/sous/b.wav" is not in the batch: with the folder gone, the registry
             // is what tells that it was there.
             m.lot = {a, m.projet / "D", a};
             return std::vector<Paire>{};
         },
         {{}, {"D/a.wav", "D/sous/b.wav"}, {}, {}}},
        {"même dossier l'emporte : un renommage",
         [](Monde& m) {
             const auto k = m.connu("A/k.wav", "son", "f1");
             fs::remove(k);
             // "B/k.wav" comes first and has the right name, but "A/k2.wav" is in the folder the
             // file left, and the folder ranks above the name. The place not taken stays a new
             // file.
             m.lot = {k, m.ecrire("B/k.wav", "son"), m.ecrire("A/k2.wav", "son")};
             return std::vector<Paire>{{"f1", k, m.projet / "A/k2.wav"}};
         },
         {{}, {}, {"B/k.wav"}, {}}},
        {"autre dossier, même nom l'emporte : un déplacement",
         [](Monde& m) {
             const auto k = m.connu("A/k.wav", "son", "f1");
             fs::remove(k);
             // No candidate is in "A", so the name decides: "B/k.wav" wins over "C/x.wav" although
             // it comes later in the batch.
             m.lot = {k, m.ecrire("C/x.wav", "son"), m.ecrire("B/k.wav", "son")};
             return std::vector<Paire>{{"f1", k, m.projet / "B/k.wav"}};
         },
         {{}, {}, {"C/x.wav"}, {}}},
        {"à rang égal le premier trouvé",
         [](Monde& m) {
             const auto k = m.connu("A/k.wav", "son", "f1");
             fs::remove(k);
             // "C/y.wav" and "B/x.wav" share neither folder nor name with "A/k.wav", so the first
             // in the batch wins, not the first by alphabet. "A/n.wav" is in the right folder, but
             // its content differs and it is no candidate at all.
             m.lot = {k, m.ecrire("C/y.wav", "son"), m.ecrire("B/x.wav", "son"),
                      m.ecrire("A/n.wav", "autre")};
             return std::vector<Paire>{{"f1", k, m.projet / "C/y.wav"}};
         },
         {{}, {}, {"A/n.wav", "B/x.wav"}, {}}},
        {"sans empreinte enregistrée, jamais apparié",
         [](Monde& m) {
             const auto k = m.connu("A/k.wav", "son", "f1", false);
             fs::remove(k);
             m.lot = {k, m.ecrire("A/k2.wav", "son")};
             return std::vector<Paire>{};
         },
         {{}, {"A/k.wav"}, {"A/k2.wav"}, {}}},
        {"un fichier que le miroir connaît tel qu'il est n'est pas nouveau",
         [](Monde& m) {
             const auto f = m.ecrire("fait.wav", "fait");
             // The size 4 is that of "fait", and the time is read back from the disk. With both
             // equal to the file's, the mirror's journal is enough to make it known, without any
             // card in the registry.
             miroir::noter_fait(m.essai.appli, f, 4, plateforme::examiner_entree(f)->modifie, "f9");
             m.lot = {f};
             return std::vector<Paire>{};
         },
         {}},
        {"un fait d'une autre date, ou délié, ne vaut plus pour le fichier qui est là",
         [](Monde& m) {
             const auto f = m.ecrire("fait.wav", "fait");
             // The time 1 is not the file's, so this fact speaks of an earlier state and the file
             // is new. The fact for "parti.wav" does match in size and time; it is the unlinking
             // that takes its value away.
             miroir::noter_fait(m.essai.appli, f, 4, 1, "f9");
             const auto g = m.ecrire("parti.wav", "gone");
             miroir::noter_fait(m.essai.appli, g, 4, plateforme::examiner_entree(g)->modifie, "f8");
             miroir::delier_faits(m.essai.appli, g);
             m.lot = {f, g};
             return std::vector<Paire>{};
         },
         {{}, {}, {"fait.wav", "parti.wav"}, {}}},
        {"revenu à un chemin dont le fait est resté : une paire, pas un fichier connu",
         [](Monde& m) {
             const auto ici = m.connu("Samples/k.wav", "son", "f1");
             const auto avant = m.projet / "k.wav";
             // A fact left over from when the file was here before, with a time that no longer
             // matches. If the path alone made it known, "k.wav" would not count as a new place
             // and "Samples/k.wav" would be sorted as a deletion.
             miroir::noter_fait(m.essai.appli, avant, 3, 1, "f1");
             fs::rename(ici, avant);
             m.lot = {ici, avant};
             return std::vector<Paire>{{"f1", ici, avant}};
         },
         {}},
        {"un changement de casse seule est une paire",
         [](Monde& m) {
             const auto ancien = m.connu("Kick.wav", "boum", "f1");
             fs::rename(ancien, m.projet / "kick.wav");
             // The new name comes before the old one here and after it in the next case: the pair
             // must not depend on which of the two the batch names first.
             m.lot = {m.projet / "kick.wav", ancien};
             return std::vector<Paire>{{"f1", ancien, m.projet / "kick.wav"}};
         },
         {}},
        {"le même, l'ancien chemin venu d'abord",
         [](Monde& m) {
             const auto ancien = m.connu("Kick.wav", "boum", "f1");
             fs::rename(ancien, m.projet / "kick.wav");
             m.lot = {ancien, m.projet / "kick.wav"};
             return std::vector<Paire>{{"f1", ancien, m.projet / "kick.wav"}};
         },
         {}},
        {"la corbeille du programme et les noms en point sont ignorés",
         [](Monde& m) {
             // The trash folder is recognised at any depth of the path, but a leading dot counts
             // only on the last name. So ".x" is ignored while "d.wav" inside ".cache" is reported
             // when the batch names it directly.
             m.lot = {m.ecrire("_Corbeille VELK/a.wav", "a"),
                      m.ecrire("x/_Corbeille VELK/sous/b.wav", "b"), m.ecrire(".x", "c"),
                      m.ecrire(".cache/d.wav", "d")};
             return std::vector<Paire>{};
         },
         {{}, {}, {".cache/d.wav"}, {}}},
    };
    for (const auto& c : cas) {
        Monde m;
        // This has to run before the sort, since it fills both the registry that `trier` writes
        // out and the batch.
        const auto paires = c.preparer(m);
        const auto tri = m.trier();
        EXPECT_EQ(tri.paires, paires) << c.nom;
        EXPECT_EQ(relatifs(m.projet, tri.disparus, [](const Disparu& d) { return d.chemin; }),
                  c.attendu.disparus)
            << c.nom;
        EXPECT_EQ(relatifs(m.projet, tri.nouveaux, [](const Nouveau& n) { return n.chemin; }),
                  c.attendu.nouveaux)
            << c.nom;
        EXPECT_EQ(relatifs(m.projet, tri.modifies, [](const fs::path& p) { return p; }),
                  c.attendu.modifies)
            << c.nom;
        // The count is that of the batch as handed over, with repeated and ignored paths included:
        // 3 for the deleted folder, whose batch names one file twice.
        EXPECT_EQ(tri.chemins, m.lot.size()) << c.nom;
        EXPECT_FALSE(tri.racine_illisible) << c.nom;
    }
}

// What the sort keeps with each entry serves the steps after it: a vanished file carries its
// service file, fingerprint and size from the card, since the disk no longer has them, and a new
// file carries the fingerprint computed during the sort.
TEST(TrierLot, UnNouveauGardeSonEmpreinteEtUnDisparuSaFiche) {
    Monde m;
    const auto k = m.connu("k.wav", "son", "f1");
    const auto fiche = m.registre.fichiers[k.string()];
    fs::remove(k);
    m.lot = {k, m.ecrire("autre.wav", "autre contenu")};
    const auto tri = m.trier();
    ASSERT_EQ(tri.disparus.size(), 1U);
    // The 3 is the size of "son", taken from the card.
    EXPECT_EQ(tri.disparus[0], (Disparu{k, "f1", fiche.empreinte, 3}));
    ASSERT_EQ(tri.nouveaux.size(), 1U);
    // 13 is the size of "autre contenu". The fingerprint is computed again here from the file,
    // which is still in place.
    EXPECT_EQ(tri.nouveaux[0].empreinte, *empreinte::calculer(m.projet / "autre.wav", 13));
    // The batch has two paths but one is gone, and only the file that was there counts as
    // examined.
    EXPECT_EQ(tri.elements_parcourus, 1U);
}

// The mirror's pass uploaded the moved file as a new one before the batch was sorted: the
// vanished file is not a deletion but a move onto the mirror's file, when that one is only the
// mirror's copy (one version, sent from here, of the same project, no other path).
TEST(TrierLot, UnDeplacementDejaMonteParLeMiroirEstUneReprise) {
    struct Cas {
        std::string nom;
        std::function<void(Monde&, const fs::path&)> monter; // the mirror's record of the file
        bool reprise;
    };
    // The size 3 is that of "son", and "f2" is the mirror's own service file, distinct from the
    // "f1" of the vanished one. `modifie` decides whether the fact still matches the file on the
    // disk.
    const auto noter = [](Monde& m, const fs::path& k, std::uint64_t modifie) {
        miroir::noter_fait(m.essai.appli, k, 3, modifie, "f2");
    };
    // The card the registry would hold once the mirror's upload is recorded there. Size, time and
    // fingerprint are the file's real ones, so only the version and the origin vary from case to
    // case.
    const auto fiche_du_miroir = [](Monde& m, const fs::path& k, std::uint32_t version,
                                    std::string origine) {
        const auto etat = plateforme::examiner_entree(k);
        m.registre.fichiers[k.string()] = {
            "f2",         "projet-p",    version,           *empreinte::calculer(k, 3),
            etat->taille, etat->modifie, std::move(origine)};
    };
    const std::vector<Cas> cas = {
        {"connu du seul journal du miroir",
         [&](Monde& m, const fs::path& k) { noter(m, k, plateforme::examiner_entree(k)->modifie); },
         true},
        {"déjà au registre, une version, envoyé d'ici",
         [&](Monde& m, const fs::path& k) {
             noter(m, k, plateforme::examiner_entree(k)->modifie);
             fiche_du_miroir(m, k, 1, "poste");
         },
         true},
        {"un fichier qui a ses propres versions n'est pas un double",
         [&](Monde& m, const fs::path& k) {
             // At version 3 the file at the new place has a history of its own. Taking it for a
             // mere copy would put that history aside, so the vanished file is sorted as a
             // deletion instead.
             noter(m, k, plateforme::examiner_entree(k)->modifie);
             fiche_du_miroir(m, k, 3, "poste");
         },
         false},
        {"un fichier venu du site n'est pas un double",
         [&](Monde& m, const fs::path& k) {
             noter(m, k, plateforme::examiner_entree(k)->modifie);
             fiche_du_miroir(m, k, 1, "site");
         },
         false},
        {"dans un autre projet, c'est une suppression",
         [&](Monde& m, const fs::path& k) {
             // The folder "Sub" becomes a project inside the project "P". The longest registered
             // folder that contains the file is now this one, so the two paths belong to different
             // projects.
             m.registre.projets[(m.projet / "Sub").string()] = "projet-q";
             noter(m, k, plateforme::examiner_entree(k)->modifie);
         },
         false},
        {"une copie d'une autre date n'est pas le fichier déplacé",
         [&](Monde& m, const fs::path& k) {
             // The file is set back one hour before the fact is noted. The fact therefore matches
             // the file as it stands, and it is not new, but its time is no longer the one on the
             // vanished file's card.
             fs::last_write_time(k, fs::last_write_time(k) - 1h);
             noter(m, k, plateforme::examiner_entree(k)->modifie);
         },
         false},
        {"le même fichier du site sous un autre chemin enregistré",
         [&](Monde& m, const fs::path& k) {
             noter(m, k, plateforme::examiner_entree(k)->modifie);
             // A second card points to "f2", so that service file already has a place of its own.
             // It is left out of the batch: the registry alone must reveal it.
             m.connu("autre.wav", "xyz", "f2");
         },
         false},
    };
    for (const auto& c : cas) {
        Monde m;
        const auto d = m.connu("k.wav", "son", "f1");
        const auto k = m.projet / "Sub" / "k.wav";
        fs::create_directories(k.parent_path());
        // A rename keeps the modification time, which is what lets the sort recognise the moved
        // file by its card's time as well as by its content.
        fs::rename(d, k);
        c.monter(m, k);
        // The new place is given through its folder, so it is found by walking "Sub" and not by a
        // path of its own.
        m.lot = {d, m.projet / "Sub"};
        const auto tri = m.trier();
        EXPECT_TRUE(tri.paires.empty()) << c.nom;
        // This holds in every case, resumed or not: the mirror's fact matches the file that is
        // there, so it must not be uploaded a second time.
        EXPECT_TRUE(tri.nouveaux.empty()) << c.nom;
        if (c.reprise) {
            // A resumed move holds the pair, with the old service file "f1", and then "f2", the
            // copy the mirror made, so that whoever replays it knows both.
            EXPECT_EQ(tri.reprises, (std::vector<Reprise>{{{"f1", d, k}, "f2"}})) << c.nom;
            EXPECT_TRUE(tri.disparus.empty()) << c.nom;
        } else {
            EXPECT_TRUE(tri.reprises.empty()) << c.nom;
            EXPECT_EQ(tri.disparus.size(), 1U) << c.nom;
        }
    }
    // A record of another time is no longer the mirror's copy of this file: an ordinary pair.
    Monde m;
    const auto d = m.connu("k.wav", "son", "f1");
    const auto k = m.projet / "k2.wav";
    fs::rename(d, k);
    // With the time 1 the fact does not match the file, which is then a new place like any other
    // and no copy to resume.
    noter(m, k, 1);
    m.lot = {d, k};
    const auto tri = m.trier();
    EXPECT_TRUE(tri.reprises.empty());
    EXPECT_EQ(tri.paires, (std::vector<Paire>{{"f1", d, k}}));
}

// Several vanished files of one content share its new places in their order: each takes the
// best ranked place still free (same folder, then same name, then any), the first found among
// equals, whether the places are new files or files the mirror just uploaded.
TEST(TrierLot, DesDisparusDeMemeContenuSePartagentLesPlacesDansLOrdre) {
    struct Cas {
        std::string nom;
        std::vector<std::string> disparus;
        std::vector<std::string> places;                          // in the order found
        std::vector<std::pair<std::string, std::string>> attendu; // vanished -> place taken
    };
    // In the first case "A/k.wav" passes over "C/k.wav", found earlier, for "A/z.wav" in its own
    // folder. "B/k.wav" has no place in "B" and takes the first one named "k.wav", "C/k.wav",
    // which leaves "D/k.wav" over. In the third, "A/m.wav" finds "A/x.wav" taken and goes to
    // "A/y.wav", past "C/k.wav".
    const std::vector<Cas> cas = {
        {"même dossier, puis même nom",
         {"A/k.wav", "B/k.wav"},
         {"C/k.wav", "A/z.wav", "D/k.wav"},
         {{"A/k.wav", "A/z.wav"}, {"B/k.wav", "C/k.wav"}}},
        {"à rang égal, chacun le premier encore libre",
         {"A/k.wav", "B/k.wav"},
         {"C/x.wav", "D/y.wav", "E/z.wav"},
         {{"A/k.wav", "C/x.wav"}, {"B/k.wav", "D/y.wav"}}},
        {"le même dossier pris, le suivant du même dossier",
         {"A/k.wav", "A/m.wav"},
         {"A/x.wav", "C/k.wav", "A/y.wav"},
         {{"A/k.wav", "A/x.wav"}, {"A/m.wav", "A/y.wav"}}},
        {"le même nom pris, le suivant du même nom",
         {"A/k.wav", "B/k.wav"},
         {"C/k.wav", "D/k.wav", "E/x.wav"},
         {{"A/k.wav", "C/k.wav"}, {"B/k.wav", "D/k.wav"}}},
    };
    // One time for all, as a folder copied in one go has it: only the places rank the files.
    const auto t = fs::file_time_type::clock::now() - 2h;
    // The same table runs for both kinds of place, so that plain pairs and resumed moves are held
    // to one ranking.
    for (const bool du_miroir : {false, true}) {
        for (const auto& c : cas) {
            const auto nom = fmt::format("{} ({})", c.nom, du_miroir ? "montés" : "nouveaux");
            Monde m;
            for (const auto& d : c.disparus) {
                const auto chemin = m.connu(d, "son", "f-" + d);
                fs::last_write_time(chemin, t);
                // `connu` noted the time of writing, before the line above changed it. The card
                // must be corrected while the file still exists, as the removal follows at once.
                m.registre.fichiers[chemin.string()].modifie =
                    plateforme::examiner_entree(chemin)->modifie;
                fs::remove(chemin);
                m.lot.push_back(chemin);
            }
            std::map<std::string, std::string> montes;
            for (std::size_t i = 0; i < c.places.size(); ++i) {
                const auto chemin = m.ecrire(c.places[i], "son");
                fs::last_write_time(chemin, t);
                if (du_miroir) {
                    // Each place gets its own service file, "m0", "m1" and so on by its position,
                    // so the check also shows that a resumed move names the copy at the place
                    // taken and not another.
                    montes[c.places[i]] = fmt::format("m{}", i);
                    miroir::noter_fait(m.essai.appli, chemin, 3,
                                       plateforme::examiner_entree(chemin)->modifie,
                                       montes[c.places[i]]);
                }
                m.lot.push_back(chemin);
            }
            const auto tri = m.trier();
            std::vector<Paire> paires;
            std::vector<Reprise> reprises;
            // The expected entries are built in the order of the vanished files in the batch, and
            // the lists are compared in that order without sorting.
            for (const auto& [d, place] : c.attendu) {
                const Paire p{"f-" + d, m.projet / d, m.projet / place};
                if (du_miroir) {
                    reprises.push_back({p, montes[place]});
                } else {
                    paires.push_back(p);
                }
            }
            EXPECT_EQ(tri.paires, paires) << nom;
            EXPECT_EQ(tri.reprises, reprises) << nom;
            EXPECT_TRUE(tri.disparus.empty()) << nom;
            // Each case has 3 places for 2 vanished files, so 1 place is left. As a plain file it
            // is new; uploaded by the mirror it is already known and appears in no list.
            EXPECT_EQ(tri.nouveaux.size(), du_miroir ? 0U : c.places.size() - c.attendu.size())
                << nom;
        }
    }
}

// Only a path that is not there has vanished: a folder that cannot be examined, or a followed
// folder that is gone or unreadable, deletes nothing. Root examines everything, hence the seam.
TEST(TrierLot, UnCheminIllisibleNEstPasUneSuppression) {
    Monde m;
    const auto a = m.connu("U/a.wav", "a", "f1");
    const auto b = m.connu("U/b.wav", "b", "f2");
    fs::remove(b);
    fs::path refuse = m.projet / "U";
    plateforme::Remplacements r;
    // `refuse` is captured by reference, so the assignments further down change which path is
    // refused without installing the replacement again. "b.wav" is refused as well as its folder:
    // it really is gone, but the sort cannot find that out.
    r.refus_examen = [&refuse](const fs::path& p) -> std::optional<std::error_code> {
        if (p == refuse || (p.parent_path() == refuse && p.filename() == "b.wav")) {
            return std::make_error_code(std::errc::permission_denied);
        }
        return std::nullopt;
    };
    plateforme::PoseRemplacements pose(std::move(r));
    m.lot = {m.projet / "U", b};
    auto tri = m.trier();
    EXPECT_TRUE(tri.vide());
    EXPECT_NE(m.essai.journal().find("n'a pas pu être examiné"), std::string::npos);

    // The refusal now falls on the root alone. "b.wav" could be examined again and would be found
    // missing, but an unreadable root ends the matter before any path is judged.
    refuse = m.racine;
    m.lot = {a, b};
    tri = m.trier();
    EXPECT_TRUE(tri.racine_illisible);
    EXPECT_TRUE(tri.vide());
    EXPECT_NE(m.essai.journal().find("illisible"), std::string::npos);

    refuse.clear();
    // This time nothing is refused and the root is really gone. Both files are missing with it,
    // yet neither may be reported as vanished.
    fs::remove_all(m.racine);
    tri = m.trier();
    EXPECT_TRUE(tri.racine_illisible);
    EXPECT_TRUE(tri.disparus.empty());
}

// A path is its bytes: names that differ by letter case only, and names that are not UTF-8 and
// read alike once made text, are different files, and only a path's own look at the disk says
// that it is gone. Each case runs with the project folder listable and then searchable only
// (0311), as a user who may not list it meets it.
struct CasPresence {
    std::string nom;
    std::function<void(Monde&)> preparer;
    Attendu attendu;
};

void verifier_presence(const std::vector<CasPresence>& cas) {
    for (const bool listable : {true, false}) {
        for (const auto& c : cas) {
            const auto nom = fmt::format("{} ({})", c.nom, listable ? "listable" : "0311");
            Monde m;
            c.preparer(m);
            if (!listable) {
                // Mode 0311 gives the owner write and search but no read: a file can be opened by
                // its name while the folder's names cannot be listed.
                fs::permissions(m.projet, static_cast<fs::perms>(0311));
            }
            TriLot tri;
            // Root would list the folder whatever its mode, so the sort runs without those
            // privileges; otherwise the second round would be the same as the first.
            soutien::sans_passe_droits([&] { tri = m.trier(); });
            // The rights come back before the checks, which look at the disk again, and before the
            // temporary folder has to be emptied.
            fs::permissions(m.projet, fs::perms::owner_all);
            EXPECT_EQ(tri.paires, c.attendu.paires) << nom;
            EXPECT_EQ(relatifs(m.projet, tri.disparus, [](const Disparu& d) { return d.chemin; }),
                      c.attendu.disparus)
                << nom;
            EXPECT_EQ(relatifs(m.projet, tri.nouveaux, [](const Nouveau& n) { return n.chemin; }),
                      c.attendu.nouveaux)
                << nom;
            EXPECT_TRUE(tri.modifies.empty()) << nom;
            EXPECT_TRUE(tri.reprises.empty()) << nom;
            // Beyond the expected list, each path reported as gone is looked up once more on the
            // disk itself.
            for (const auto& d : tri.disparus) {
                EXPECT_FALSE(plateforme::examiner_entree(d.chemin)) << nom;
            }
        }
    }
}

// These cases need a file system that tells letter case apart, where "A.wav", "a.wav" and "A.WAV"
// are three files. Elsewhere the writes would land on one another.
TEST(TrierLot, UnNomQuiNeDiffereQueParLaCasseEstUnAutreFichier) {
    verifier_presence({
        {"« A.wav » là, « a.wav » supprimé et « A.WAV » créé : seul « a.wav » est parti",
         [](Monde& m) {
             m.connu("A.wav", "grand a", "f1");
             const auto a = m.connu("a.wav", "petit a", "f2");
             fs::remove(a);
             // The contents differ, so "A.WAV" cannot be the new place of "a.wav": it is one
             // deletion and one new file, and the registered "A.wav" is left alone.
             m.lot = {a, m.ecrire("A.WAV", "tout grand")};
         },
         {{}, {"a.wav"}, {"A.WAV"}, {}}},
        {"le même sans « a.wav » au registre : rien n'est parti",
         [](Monde& m) {
             m.connu("A.wav", "grand a", "f1");
             const auto a = m.ecrire("a.wav", "petit a");
             fs::remove(a);
             // "a.wav" came and went without a card, so there is nothing to delete for it: a
             // missing path matters only when the registry knows it.
             m.lot = {a, m.ecrire("A.WAV", "tout grand")};
         },
         {{}, {}, {"A.WAV"}, {}}},
        {"« A.wav » et « a.wav » enregistrés, « A.wav » supprimé : une suppression, la sienne",
         [](Monde& m) {
             const auto grand = m.connu("A.wav", "son", "f1");
             // Both files hold "son". The one that stays is registered, so it is no new place, and
             // the deletion of the other must not turn into a move onto it. The removal comes
             // after both cards are made.
             m.lot = {grand, m.connu("a.wav", "son", "f2")};
             fs::remove(grand);
         },
         {{}, {"A.wav"}, {}, {}}},
        {"le même, « a.wav » supprimé et le dossier dans le lot",
         [](Monde& m) {
             m.connu("A.wav", "son", "f1");
             fs::remove(m.connu("a.wav", "son", "f2"));
             // Neither file is named in the batch. When the folder cannot be listed, the missing
             // one is still found by examining each registered path.
             m.lot = {m.projet};
         },
         {{}, {"a.wav"}, {}, {}}},
    });
}

// These need registry keys that keep a name's bytes (`registre::cle_de`).
TEST(TrierLot, UnNomNonUtf8EstSesOctets) {
    const std::string e_aigu("caf\xe9.wav");           // Latin-1, not UTF-8
    const std::string e_grave("caf\xe8.wav");          // reads the same once made text
    const std::string remplace("caf\xef\xbf\xbd.wav"); // that text itself, a valid name
    verifier_presence({
        {"un nom non UTF-8 là, un autre qui se lit pareil supprimé : rien ne part à sa place",
         [&](Monde& m) {
             m.connu(e_aigu, "son", "f1");
             const auto grave = m.connu(e_grave, "autre", "f2");
             fs::remove(grave);
             // "copie.wav" has the content of the name that is still there. If that name were
             // mistaken for the deleted one, it would be paired with "copie.wav" and a file still
             // in place would be moved on the service.
             m.lot = {grave, m.ecrire("copie.wav", "son")};
         },
         {{}, {e_grave}, {"copie.wav"}, {}}},
        {"deux noms non UTF-8 qui se lisent pareil, l'un supprimé : une suppression, l'autre "
         "intact",
         [&](Monde& m) {
             const auto aigu = m.connu(e_aigu, "son", "f1");
             const auto grave = m.connu(e_grave, "son", "f2");
             fs::remove(aigu);
             // Both files hold "son", so a confusion of the two names could show up as a pair or
             // as two deletions. One deletion is expected, under the exact bytes of the removed
             // name.
             m.lot = {aigu, grave};
         },
         {{}, {e_aigu}, {}, {}}},
        {"le nom UTF-8 qui s'écrit comme leur texte, supprimé : une suppression, la sienne",
         [&](Monde& m) {
             m.connu(e_aigu, "son", "f1");
             const auto texte = m.connu(remplace, "son", "f2");
             fs::remove(texte);
             // The whole project is walked as well, so the sort meets the surviving name on the
             // disk when it can list the folder. That name must not stand in for the deleted one,
             // which is spelled like its text form.
             m.lot = {texte, m.projet};
         },
         {{}, {remplace}, {}, {}}},
    });
}

// The look just before a rename is sent holds to the same rule: an old path that is there is
// not gone, even when the new name differs from it by letter case only and its folder cannot be
// listed.
TEST(RevoirPaire, UnAncienCheminQuiEstLaAttend) {
    for (const bool listable : {true, false}) {
        Monde m;
        // The folder is registered as watched for as long as this object lives. Paths put off are
        // kept by watched folder, and this is where the last check takes them back from.
        const GuetInscrit guet(m.essai.appli, m.racine);
        const auto ancien = m.ecrire("Kick.wav", "boum");
        // Both names exist as separate files, so the old path is really there and a rename sent
        // now would move a file the user still has.
        const auto nouveau = m.ecrire("kick.wav", "boum");
        if (!listable) {
            fs::permissions(m.projet, static_cast<fs::perms>(0311));
        }
        // It starts as true, so the false expected below can only come from the call.
        bool va = true;
        soutien::sans_passe_droits([&] {
            va = revoir_paire(m.essai.appli, Paire{"f1", ancien, nouveau});
        });
        fs::permissions(m.projet, fs::perms::owner_all);
        EXPECT_FALSE(va) << listable;
        EXPECT_NE(m.essai.journal().find("Kick.wav » est de nouveau là, attend le lot suivant"),
                  std::string::npos)
            << m.essai.journal();
        // Both the old and the new path were put off, so the next batch can sort the pair afresh.
        EXPECT_EQ(reprendre_reportes(m.essai.appli, m.racine).size(), 2U) << listable;
    }
}

// Two followed folders whose names read the same once made text each take back their own
// paths.
TEST(Reportes, ChaqueDossierGuetteReprendLesSiens) {
    soutien::AppliEssai essai;
    const fs::path aigu(std::string("/m/caf\xe9"));
    const fs::path grave(std::string("/m/caf\xe8"));
    const GuetInscrit guet_aigu(essai.appli, aigu);
    const GuetInscrit guet_grave(essai.appli, grave);
    // One call brings paths of both folders, mixed together. The split must follow the bytes of
    // each path, as "caf\xe9" and "caf\xe8" read alike once made text.
    reporter(essai.appli, {aigu / "a.wav", grave / "b.wav", grave / "c.wav"});
    // Three paths give 2 here: the count is of folders that have something waiting, not of paths.
    EXPECT_EQ(reportes_en_attente(essai.appli), 2U);
    // Taking back the paths of one folder leaves those of the other, which the next check still
    // finds in the order they were reported.
    EXPECT_EQ(reprendre_reportes(essai.appli, aigu), (std::vector<fs::path>{aigu / "a.wav"}));
    EXPECT_EQ(reprendre_reportes(essai.appli, grave),
              (std::vector<fs::path>{grave / "b.wav", grave / "c.wav"}));
    EXPECT_EQ(essai.journal().find("dans aucun dossier guetté"), std::string::npos)
        << essai.journal();
}

// A folder of the batch that cannot be listed hides nothing as gone: its registered files are
// each looked at, and the journal says that what else it holds was not seen.
TEST(TrierLot, UnDossierQuOnNePeutListerEstDit) {
    Monde m;
    m.connu("S/garde.wav", "garde", "f1");
    fs::remove(m.connu("S/parti.wav", "parti", "f2"));
    m.ecrire("S/neuf.wav", "neuf");
    fs::permissions(m.projet / "S", static_cast<fs::perms>(0311));
    m.lot = {m.projet / "S"};
    TriLot tri;
    soutien::sans_passe_droits([&] { tri = m.trier(); });
    fs::permissions(m.projet / "S", fs::perms::owner_all);
    EXPECT_EQ(relatifs(m.projet, tri.disparus, [](const Disparu& d) { return d.chemin; }),
              (std::vector<std::string>{"S/parti.wav"}));
    // "neuf.wav" is there, but nothing can name it: it has no card, the batch does not mention it
    // and the folder cannot be listed. The journal line checked below is the only trace of it.
    EXPECT_TRUE(tri.nouveaux.empty());
    EXPECT_TRUE(tri.paires.empty());
    EXPECT_NE(m.essai.journal().find(
                  fmt::format("« {} » n'a pas pu être examiné", (m.projet / "S").string())),
              std::string::npos)
        << m.essai.journal();
}

// The empty folder a disk leaves where it was mounted, and a folder holding none of the many
// files registered under it, are not the followed folder: nothing of the batch is a deletion.
// Twenty files gone from a folder that holds something else are the user's deletions.
TEST(TrierLot, UneRacineVideOuEtrangereNEstPasUneSuppression) {
    // Builds a world with `n` registered files that are all in the batch, then replaces the whole
    // root by an empty one. The ".Trash-1000" folder stands for what a system may leave there, and
    // must not count as content.
    const auto monde = [](std::size_t n) {
        auto m = std::make_unique<Monde>();
        for (std::size_t i = 0; i < n; ++i) {
            m->lot.push_back(m->connu(fmt::format("s{:02}.wav", i), "son", fmt::format("f{}", i)));
        }
        fs::remove_all(m->racine);
        fs::create_directories(m->racine / ".Trash-1000");
        return m;
    };
    // One registered file is enough here: an empty root is refused whatever the number of files
    // that were under it.
    auto vide = monde(1);
    auto tri = vide->trier();
    EXPECT_TRUE(tri.racine_illisible);
    EXPECT_TRUE(tri.vide());
    EXPECT_NE(vide->essai.journal().find("illisible (vide alors que 1 fichier(s) enregistrés y "
                                         "sont, disque démonté ?)"),
              std::string::npos)
        << vide->essai.journal();

    // With "Autre disque" in it the root is no longer empty, and the number of registered files
    // decides. With 20 missing they are 20 deletions; with 21, none of them found, the root is
    // taken for another folder and nothing is deleted.
    for (const std::size_t n : {20U, 21U}) {
        auto autre = monde(n);
        fs::create_directories(autre->racine / "Autre disque");
        tri = autre->trier();
        EXPECT_EQ(tri.racine_illisible, n == 21) << n;
        EXPECT_EQ(tri.disparus.size(), n == 21 ? 0U : 20U) << n;
    }
}

// The manual clock must be in place before the sort runs: the elapsed time is then exactly what
// `debut` is set back by. At 2000 ms the journal says nothing, and at 2100 ms it reports 2.1 s.
TEST(TrierLot, LenteurAuDelaDeDeuxSecondesExactement) {
    socle::horloge::Manuelle manuelle;
    {
        Monde m;
        m.lot = {m.ecrire("a.wav", "a")};
        (void)m.trier(socle::horloge::maintenant() - 2000ms);
        EXPECT_EQ(m.essai.journal().find("lenteur"), std::string::npos);
    }
    Monde m;
    m.lot = {m.ecrire("a.wav", "a")};
    (void)m.trier(socle::horloge::maintenant() - 2100ms);
    // Both the reading of the registry and the sort itself are reported, and both with 2.1 s,
    // since each is measured from the same `debut` on a clock that has not moved.
    const auto journal = m.essai.journal();
    EXPECT_NE(journal.find("lenteur : suivi du Mac, lecture du registre et des faits 2.1 s (1 "
                           "chemins)"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("lenteur : suivi du Mac, tri de 1 chemins (1 éléments parcourus) 2.1 s"),
              std::string::npos)
        << journal;
}

TEST(NomAIgnorer, NomsDuMiroirFabriquesEtPoints) {
    // The rows "/r/.x" and "/r/.dossier/a.wav" show that a dot counts on the last name alone,
    // whereas a file under "_Corbeille VELK" is ignored for its folder. The names with the byte
    // \xe9 must be judged by the same rules, without needing to be valid text.
    for (const auto& [chemin, ignore] : std::vector<std::pair<std::string, bool>>{
             {"/r/a.wav", false},
             {"/r/.DS_Store", true},
             {"/r/.x", true},
             {"/r/.dossier/a.wav", false},
             {"/r/_Corbeille VELK/p/a.wav", true},
             {"/r/a.wav.velkpart", true},
             {"/r/AbletonTmp-1", true},
             {"/r/caf\xe9.wav", false},
             {"/r/.caf\xe9", true},
             {"/r/._caf\xe9.wav", true},
             {"/r/caf\xe9.wav.velkpart", true},
         }) {
        EXPECT_EQ(nom_a_ignorer(chemin), ignore) << chemin;
    }
}

TEST(ProjetDuChemin, LePlusLongQuiContientParComposantsEntiers) {
    const registre::Projets projets{{"/r/A", "a"}, {"/r/A/B", "b"}, {"/r/AB", "ab"}};
    // Both "/r/A" and "/r/A/B" contain this path, and the longer one wins, so a project inside
    // another keeps its own files.
    EXPECT_EQ(projet_du_chemin(projets, "/r/A/B/x.wav"),
              (std::pair{fs::path("/r/A/B"), std::string("b")}));
    // "/r/A/B" is a prefix of the text "/r/A/Bx/x.wav" but not one of its folders, so the file
    // falls back to "/r/A". In the same way "/r/ABC" below belongs neither to "/r/AB" nor to
    // "/r/A".
    EXPECT_EQ(projet_du_chemin(projets, "/r/A/Bx/x.wav"),
              (std::pair{fs::path("/r/A"), std::string("a")}));
    EXPECT_EQ(projet_du_chemin(projets, "/r/ABC/x.wav"), std::nullopt);
    // The lookup among followed folders keeps the same two rules, the longest folder and whole
    // components: "/r/A/x" goes to "o2" and not to "o1", and "/rx" is not inside "/r".
    const std::map<fs::path, std::string> suivis{{"/r", "o1"}, {"/r/A", "o2"}};
    EXPECT_EQ(suivi_contenant(suivis, "/r/A/x"), (std::pair{fs::path("/r/A"), std::string("o2")}));
    EXPECT_EQ(suivi_contenant(suivis, "/rx"), std::nullopt);
}

} // namespace
} // namespace velk::suivi_mac
