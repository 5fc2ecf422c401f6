// The files of an artist's project on a real temporary tree: which folders belong to it, the
// upload order, the files the service already holds, and the cache of what is known.

#include "studio/fichiers_projet.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "etat/chemins.hpp"
#include "etat/inventaire.hpp"
#include "miroir/faits.hpp"
#include "socle/horloge.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "studio/studio.hpp"

namespace velk::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls `pas` until it gives nothing, then sorts, because a directory is listed in no guaranteed
// order. A folder that cannot be opened gives an empty list, the same as one with no match.
std::vector<fs::path>
lister(const fs::path& dossier,
       const std::function<std::optional<fs::path>(inventaire::Listage&)>& pas) {
    std::vector<fs::path> sortie;
    auto listage = inventaire::Listage::ouvrir(dossier);
    if (!listage) {
        return sortie;
    }
    while (auto chemin = pas(*listage)) {
        sortie.push_back(*chemin);
    }
    std::sort(sortie.begin(), sortie.end());
    return sortie;
}

// Sets the modification time and leaves the access time alone. A failed ASSERT only returns from
// this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void dater(const fs::path& chemin, std::int64_t secondes) {
    struct timespec temps[2] = {{0, UTIME_OMIT}, {secondes, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), temps, 0), 0);
}

// Each folder but one holds a Set.als, so the names alone rule out Samples, ABLETON PROJECT INFO,
// backup and .cache, whatever their case for the middle two. "Sans session" drops out for want of
// a session, and a link to a folder counts as a folder.
TEST(FichiersStudio, ParcoursDesDossiersEtDesEntrees) {
    soutien::DossierTemporaire t;
    t.ecrire("P/Bon/Set.als", "s");
    t.ecrire("P/Samples/Set.als", "s");
    t.ecrire("P/ABLETON PROJECT INFO/Set.als", "s");
    t.ecrire("P/backup/Set.als", "s");
    t.ecrire("P/.cache/Set.als", "s");
    t.ecrire("P/Sans session/kick.wav", "k");
    t.ecrire("P/Set.als", "s"); // a file, not a folder
    fs::create_directory_symlink(t / "P/Bon", t / "P/Lien");
    EXPECT_EQ(lister(t / "P", parcourir_dossiers),
              (std::vector<fs::path>{t / "P/Bon", t / "P/Lien"}));

    // The second walk filters far less: it leaves out the hidden entry and the folder passed in,
    // here written with a trailing slash. Lien stays although it points to that same folder, so
    // the exclusion goes by path and not by target. Capitals sort before "backup" because paths
    // compare byte by byte.
    EXPECT_EQ(lister(t / "P",
                     [&](inventaire::Listage& l) { return parcourir_sessions(l, t / "P/Bon/"); }),
              (std::vector<fs::path>{t / "P/ABLETON PROJECT INFO", t / "P/Lien", t / "P/Samples",
                                     t / "P/Sans session", t / "P/Set.als", t / "P/backup"}));
}

TEST(FichiersStudio, DossierDeSessionDUnDossierExterieur) {
    soutien::DossierTemporaire t;
    // Letter case and accents do not count.
    t.ecrire("Été/Chanson Été Project/chanson ete project/Chanson.als", "s");
    t.ecrire("Été/Chanson Été Project/Samples/kick.wav", "k");
    EXPECT_EQ(sous_dossier_de_session(t / "Été/Chanson Été Project"),
              t / "Été/Chanson Été Project/chanson ete project");
    // Of two matches, the first in path order.
    t.ecrire("Chanson Été Project/chanson ete project/Chanson.als", "s");
    // "Chanson Ete Project" and "chanson ete project" both match the outer name; the capital C
    // sorts first, so that one is expected. "Autre" holds a session too but does not bear the
    // name.
    t.ecrire("Chanson Été Project/Chanson Ete Project/Chanson.als", "s");
    t.ecrire("Chanson Été Project/Autre/Chanson.als", "s");
    EXPECT_EQ(sous_dossier_de_session(t / "Chanson Été Project"),
              t / "Chanson Été Project/Chanson Ete Project");
    // Not named "... project", or holding a session itself: no session folder.
    t.ecrire("Song Projects/Song Projects/Song.als", "s");
    // The inner folder has the same name and holds a session, so only the ending "Projects"
    // instead of "Project" rules it out.
    EXPECT_FALSE(sous_dossier_de_session(t / "Song Projects"));
    t.ecrire("Live Project/Live Project/Live.als", "s");
    // The set placed directly in the outer folder is what disqualifies it; the inner folder alone
    // would have matched.
    t.ecrire("Live Project/Live.als", "s");
    EXPECT_FALSE(sous_dossier_de_session(t / "Live Project"));
    EXPECT_FALSE(sous_dossier_de_session(t / "Absent Project"));
    // The root has no last name component to compare, and must give nothing rather than fail.
    EXPECT_FALSE(sous_dossier_de_session("/"));
}

// Builds an outer folder that wraps a session folder of the same name, with samples and notes
// beside it, and follows it from the pairs to walk to the files found.
TEST(FichiersStudio, LesFichiersDuProjetEtLeurOrdre) {
    soutien::DossierTemporaire t;
    const auto exterieur = t / "Ana/Song Project";
    const auto s = exterieur / "Song Project";
    t.ecrire("Ana/Song Project/Song Project/Song.als", "set");
    t.ecrire("Ana/Song Project/Song Project/Backup/Song [2024].als", "old");
    t.ecrire("Ana/Song Project/Song Project/Audio/voix.wav", "voix");
    t.ecrire("Ana/Song Project/Samples/kick.wav", "kick");
    t.ecrire("Ana/Song Project/notes.txt", "notes");
    t.ecrire("Ana/Song Project/.cache/x", "x");
    fs::create_symlink(t / "Ana/Song Project/notes.txt", s / "lien.txt");

    const auto paires = dossiers_du_projet(s);
    // Each pair is a base and a root to walk. The session folder is its own base; the outer
    // folder's other entries keep the outer folder as base, each as a separate root, even a lone
    // file such as notes.txt. The hidden .cache and the session folder itself are not repeated
    // among them.
    EXPECT_EQ(paires, (std::vector<PaireRacine>{{s, s},
                                                {exterieur, exterieur / "Samples"},
                                                {exterieur, exterieur / "notes.txt"}}));

    const auto trouves = fichiers_du_projet(paires);
    EXPECT_TRUE(trouves.erreurs.empty());
    // The five are Song.als, Backup/Song [2024].als, Audio/voix.wav, kick.wav and notes.txt. The
    // link lien.txt is not followed, or the notes would count twice.
    ASSERT_EQ(trouves.fichiers.size(), 5u);
    // The session of a sub-folder comes after every sample; the others keep the walk's order.
    EXPECT_EQ(trouves.fichiers.back().chemin, s / "Backup/Song [2024].als");
    EXPECT_TRUE(session_en_sous_dossier(trouves.fichiers.back()));
    const auto kick =
        std::find_if(trouves.fichiers.begin(), trouves.fichiers.end(),
                     [&](const auto& f) { return f.chemin.filename() == "kick.wav"; });
    ASSERT_NE(kick, trouves.fichiers.end());
    EXPECT_EQ(kick->base, exterieur);
    EXPECT_EQ(kick->profondeur, 1u); // below its walked root, Samples
    std::vector<fs::path> chemins;
    for (const auto& f : trouves.fichiers) {
        chemins.push_back(f.chemin);
    }
    // Only presence is checked for these three, as their order follows the directory listing.
    for (const auto& attendu : {s / "Song.als", s / "Audio/voix.wav", exterieur / "notes.txt"}) {
        EXPECT_NE(std::find(chemins.begin(), chemins.end(), attendu), chemins.end()) << attendu;
    }

    // An outer folder that holds a set itself is a project of its own.
    t.ecrire("Ana/Song Project/Brouillon.als", "b");
    // With Brouillon.als beside it, the outer folder brings in nothing more: Samples and notes.txt
    // leave the list and only the session folder remains.
    EXPECT_EQ(dossiers_du_projet(s), (std::vector<PaireRacine>{{s, s}}));
    EXPECT_EQ(dossiers_du_projet("Seul"), (std::vector<PaireRacine>{{"Seul", "Seul"}}));
}

TEST(FichiersStudio, UnDossierIlliblePasseEnErreurEtLaMarcheContinue) {
    soutien::DossierTemporaire t;
    t.ecrire("S/a.wav", "a");
    t.ecrire("S/Ferme/b.wav", "b");
    t.ecrire("S/Z/c.wav", "c");
    // The refusal hook stays in force until replaced and its predicate refers to local variables,
    // so it is cleared right after the walk, before an assertion can leave the test.
    inventaire::refuser_pour_essai([&](const fs::path& p) { return p == t / "S/Ferme"; });
    const auto trouves = fichiers_du_projet({{t / "S", t / "S"}, {t / "S", t / "S/absent"}});
    inventaire::refuser_pour_essai({});
    // a.wav and Z/c.wav are found on either side of the refused folder. The missing second root
    // adds its own error, after that of the first root.
    EXPECT_EQ(trouves.fichiers.size(), 2u);
    ASSERT_EQ(trouves.erreurs.size(), 2u);
    EXPECT_NE(trouves.erreurs[0].find("Ferme"), std::string::npos);
    EXPECT_NE(trouves.erreurs[1].find("absent"), std::string::npos);
}

// True needs both a session extension, in any letter case, and a walk depth above 1. A sample at
// depth 2 fails the first condition, a session at depth 1 the second.
TEST(FichiersStudio, SessionEnSousDossier) {
    struct Cas {
        FichierTrouve fichier;
        bool attendu;
    };
    for (const auto& [fichier, attendu] : std::vector<Cas>{
             {{"/S", "/S/Song.als", 1}, false},
             {{"/S", "/S/Backup/Song.ALS", 2}, true},
             {{"/S", "/S/Backup/voix.wav", 2}, false},
             {{"/P", "/P/Samples/Vieux/x.flp", 2}, true},
             {{"/ailleurs", "/S/Backup/Song.als", 1}, false}, // the walk depth answers
             {{"/ailleurs", "/S/Backup/Song.als", 2}, true},
         }) {
        // The last two rows share base and path and differ only in depth, 1 then 2, which proves
        // that the answer is not worked out from the path.
        EXPECT_EQ(session_en_sous_dossier(fichier), attendu) << fichier.chemin;
    }
}

TEST(FichiersStudio, ExamenDUnFichier) {
    soutien::DossierTemporaire t;
    const auto vide = t.ecrire("vide.wav", "");
    const auto ignore = t.ecrire(".DS_Store", "x");
    const auto voix = t.ecrire("voix.wav", "voix");
    ASSERT_NO_FATAL_FAILURE(dater(voix, 1'700'000'000));
    const auto ancien = t.ecrire("ancien.wav", "ancien");
    ASSERT_NO_FATAL_FAILURE(dater(ancien, -86'400));

    registre::Registre registre;
    IndexFaits faits;
    // An empty file, an ignored name and a missing file all give no candidate, which is different
    // from a candidate already held.
    EXPECT_FALSE(examiner_fichier(vide, registre, faits));
    EXPECT_FALSE(examiner_fichier(ignore, registre, faits));
    EXPECT_FALSE(examiner_fichier(t / "absent.wav", registre, faits));
    EXPECT_EQ(examiner_fichier(voix, registre, faits), (FichierCandidat{4, 1'700'000'000, false}));
    // A date before 1970 is brought up to 0: the file dated -86400 comes back with its 6 bytes and
    // time 0.
    EXPECT_EQ(examiner_fichier(ancien, registre, faits), (FichierCandidat{6, 0, false}));

    // The journal has another size, the registry this state: held already.
    faits[voix.string()] = {5, 1'700'000'000};
    registre::Fiche fiche;
    fiche.taille = 4;
    fiche.modifie = 1'700'000'000;
    registre.fichiers[voix.string()] = fiche;
    EXPECT_TRUE(examiner_fichier(voix, registre, faits)->deja_monte);
    registre.fichiers[voix.string()].modifie = 1;
    EXPECT_FALSE(examiner_fichier(voix, registre, faits)->deja_monte);
    faits[voix.string()] = {4, 1'700'000'000};
    EXPECT_TRUE(examiner_fichier(voix, registre, faits)->deja_monte);
}

// The quick check of a pass with nothing new answers as the examination of every walked file.
TEST(FichiersStudio, ToutDejaMonteCommeLExamenDeChaqueFichier) {
    soutien::DossierTemporaire t;
    const auto s = t / "Ana/Song Project/Song Project";
    // Later steps use positions in this list: 1 is voix.wav, 4 is notes.txt. The name that is not
    // UTF-8 checks that its key is built the same way when stored and when looked up.
    const std::vector<fs::path> fichiers = {
        t.ecrire("Ana/Song Project/Song Project/Song.als", "set"),
        t.ecrire("Ana/Song Project/Song Project/Audio/voix.wav", "voix"),
        t.ecrire("Ana/Song Project/Song Project/Audio/\xe9t\xe9.wav", "ete"), // not UTF-8
        t.ecrire("Ana/Song Project/Samples/kick.wav", "kick"),
        t.ecrire("Ana/Song Project/notes.txt", "notes"),
    };
    // None of these three gets an entry in the journal or the registry, yet the answer must stay
    // true: the empty file and .DS_Store are no candidates, and the link must not lead to
    // ailleurs.wav outside the project.
    t.ecrire("Ana/Song Project/Song Project/vide.wav", "");
    t.ecrire("Ana/Song Project/Song Project/.DS_Store", "x");
    fs::create_symlink(t / "ailleurs.wav", s / "lien.wav");
    t.ecrire("ailleurs.wav", "jamais tenu");
    const auto paires = dossiers_du_projet(s);
    ASSERT_EQ(paires.size(), 3u);

    // The slow answer used as a yardstick: walk everything, examine each file, and accept only if
    // no folder failed and every candidate is held.
    const auto reference = [&](const registre::Registre& r, const IndexFaits& f) {
        const auto trouves = fichiers_du_projet(paires);
        return trouves.erreurs.empty() &&
               std::all_of(trouves.fichiers.begin(), trouves.fichiers.end(), [&](const auto& x) {
                   const auto c = examiner_fichier(x.chemin, r, f);
                   return !c || c->deja_monte;
               });
    };
    registre::Registre registre;
    IndexFaits faits;
    for (const auto& f : fichiers) {
        const auto c = examiner_fichier(f, registre, faits);
        ASSERT_TRUE(c) << f;
        // Records each file exactly as examined, so that everything starts out held by the journal
        // alone.
        faits[registre::cle_de(f)] = {c->taille, c->modifie};
    }
    EXPECT_TRUE(reference(registre, faits));
    EXPECT_TRUE(tout_deja_monte(paires, registre, faits));

    // Held by the registry alone, then by neither.
    const auto voix = registre::cle_de(fichiers[1]);
    registre::Fiche fiche;
    fiche.taille = faits[voix].first;
    fiche.modifie = faits[voix].second;
    registre.fichiers[voix] = fiche;
    // A size of 99 spoils the journal's entry for voix.wav, leaving the registry as the only
    // match; changing the registry's time below then removes that one too.
    faits[voix].first = 99;
    EXPECT_TRUE(reference(registre, faits));
    EXPECT_TRUE(tout_deja_monte(paires, registre, faits));
    registre.fichiers[voix].modifie = 1;
    EXPECT_FALSE(reference(registre, faits));
    EXPECT_FALSE(tout_deja_monte(paires, registre, faits));
    registre.fichiers.clear();
    faits[voix].first = 4;
    // Every return to the all-held state is an ASSERT: if it failed, the next false answer could
    // no longer be put down to the single change under test.
    ASSERT_TRUE(tout_deja_monte(paires, registre, faits));

    // A new file deep down, the outer folder's loose file changed, a folder that cannot be read.
    t.ecrire("Ana/Song Project/Samples/Vieux/neuf.wav", "neuf");
    EXPECT_FALSE(tout_deja_monte(paires, registre, faits));
    // The folder Vieux remains, now empty, and must not prevent a true answer.
    fs::remove(t / "Ana/Song Project/Samples/Vieux/neuf.wav");
    ASSERT_TRUE(tout_deja_monte(paires, registre, faits));
    // A name whose lossy text is that of a file held ("\uFFFDt\uFFFD.wav") is a file of its own.
    const auto proche = t.ecrire("Ana/Song Project/Song Project/Audio/\xe8t\xe8.wav", "ete");
    EXPECT_FALSE(tout_deja_monte(paires, registre, faits));
    fs::remove(proche);
    ASSERT_TRUE(tout_deja_monte(paires, registre, faits));
    ASSERT_NO_FATAL_FAILURE(dater(fichiers[4], 1'600'000'000));
    EXPECT_FALSE(reference(registre, faits));
    EXPECT_FALSE(tout_deja_monte(paires, registre, faits));
    faits[registre::cle_de(fichiers[4])].second = 1'600'000'000;
    ASSERT_TRUE(tout_deja_monte(paires, registre, faits));
    // Every file is held at this point, so the refused Audio folder alone causes the false: what
    // cannot be read cannot be declared held.
    inventaire::refuser_pour_essai([&](const fs::path& p) { return p == s / "Audio"; });
    EXPECT_FALSE(reference(registre, faits));
    EXPECT_FALSE(tout_deja_monte(paires, registre, faits));
    inventaire::refuser_pour_essai({});
}

// The clock is moved by hand, so the time limit is tested to the second without waiting. The first
// call loads an empty cache at time 0, and facts noted afterwards show whether a later call
// reloaded it.
TEST(FichiersStudio, LeCacheDesConnusSeRechargeAuPlusUneFoisParMinute) {
    soutien::AppliEssai essai;
    socle::horloge::Manuelle manuelle;
    Connus connus;
    rafraichir_connus(connus, essai.appli, 0, 0);
    EXPECT_TRUE(connus.faits.empty());
    miroir::noter_fait(essai.appli, "/studio/a.wav", 4, 10, "f1");
    manuelle.avancer(30s);
    rafraichir_connus(connus, essai.appli, 0, 0);
    EXPECT_TRUE(connus.faits.empty()); // nothing reloaded
    // This reload at 30 s also restarts the age. The next check falls at 90 s, 60 s after it, and
    // keeps the cache; counted from the first load, it would already have expired.
    rafraichir_connus(connus, essai.appli, 1, 0);
    EXPECT_EQ(connus.faits.count("/studio/a.wav"), 1u); // a count changed: at once
    miroir::noter_fait(essai.appli, "/studio/b.wav", 4, 10, "f2");
    manuelle.avancer(60s);
    rafraichir_connus(connus, essai.appli, 1, 0);
    EXPECT_EQ(connus.faits.count("/studio/b.wav"), 0u); // 60 s: still fresh
    // At 61 s the limit is passed and b.wav appears with the counts unchanged, so age alone
    // triggers this reload.
    manuelle.avancer(1s);
    rafraichir_connus(connus, essai.appli, 1, 0);
    EXPECT_EQ(connus.faits.count("/studio/b.wav"), 1u);
}

} // namespace
} // namespace velk::studio
