/*
 * Checks how a track playing in Live is matched to a row of the set's track list. reconnaitre
 * takes the track's names, its clip file, the list, the registry and a callback giving the open
 * set; the result names the row and the clue that found it. The fixture builds real audio files,
 * rows and registry entries that agree with one another, so one clue leads to one row. The last
 * test goes through rafraichir_morceau instead, which reads a shared list filled by
 * remplacer_morceaux_du_set and keeps its result in an EcouteLive between calls.
 */
#include "live/ableton.hpp"

#include <gtest/gtest.h>

#include "etat/empreinte.hpp"
#include "etat/registre.hpp"
#include "live/live.hpp"
#include "plateforme/remplacements.hpp"
#include "soutien/appli_essai.hpp"
#include "soutien/dossier_temporaire.hpp"
#include "soutien/textes_essai.hpp"

namespace velk::ableton {
namespace {

namespace fs = std::filesystem;

// Leaves the last three fields empty; the fixture fills in fingerprint, project or session by
// index for the rows that need one.
MorceauSet ligne(std::string l, std::string id, std::string titre) {
    return {std::move(l), std::move(id), std::move(titre), {}, {}, {}};
}

registre::Fiche fiche(std::string fichier, std::string projet) {
    registre::Fiche f;
    f.fichier = std::move(fichier);
    f.projet = std::move(projet);
    return f;
}

struct Rapprochement : ::testing::Test {
    // Members are initialised in the order they are declared: the folder first, then the files
    // written in it, then the list and the registry computed from those files. Moving dossier or
    // clip lower would use them before they exist.
    soutien::DossierTemporaire dossier;
    fs::path clip = dossier.ecrire("Projets/Un/Audio/clip.wav", "le son du clip");
    fs::path autre = dossier.ecrire("Projets/Deux/Audio/autre.wav", "un autre son");
    fs::path double_projet = dossier.ecrire("Projets/Trois/x.wav", "encore un son");
    std::vector<MorceauSet> liste = [this] {
        std::vector<MorceauSet> l = {
            ligne("L-ouv", "abc", "Ouverture"),  ligne("L-i1", "i1", "Intro"),
            ligne("L-i2", "i2", "Intro"),        ligne("L-mt", "mt", "Mon titre"),
            ligne("L-t", "t", "Titre"),          ligne("L-p", "p", "Pause"),
            ligne("L-f", "f", "Au fichier"),     ligne("L-d1", "d", "Deux, prise 1"),
            ligne("L-d2", "d", "Deux, prise 2"), ligne("L-31", "t1", "Trois A"),
            ligne("L-32", "t2", "Trois B"),      ligne("L-s", "s", "Au set")};
        // These indexes count from zero in the list above: 6 is "Au fichier", 7 and 8 the two
        // "Deux" rows, 9 and 10 the two "Trois" rows, 11 "Au set". A row inserted before them
        // shifts them all. The fingerprint comes from the real clip, so it matches only while the
        // file keeps its content.
        l[6].empreinte = *empreinte::calculer(clip, fs::file_size(clip));
        l[7].projet = l[8].projet = "P2";
        l[9].projet = l[10].projet = "P3";
        l[11].session = "FS1";
        return l;
    }();
    // Three ways to reach a row: a folder tied to a project, a file whose entry names its project,
    // and an open set whose entry FS1 is the session of "Au set". P9 belongs to no row in the
    // list, so that last entry can lead to L-s only through its session.
    registre::Registre registre = [this] {
        registre::Registre r;
        r.projets[registre::cle_de(dossier.chemin() / "Projets/Deux")] = "P2";
        r.fichiers[registre::cle_de(double_projet)] = fiche("F3", "P3");
        r.fichiers["/Musique/Set.als"] = fiche("FS1", "P9");
        return r;
    }();

    std::optional<MorceauReconnu> reconnu(std::vector<std::string> noms,
                                          std::optional<fs::path> fichier = {},
                                          std::optional<std::string> set = {}) const {
        MorceauLive m{std::move(noms), {}, {}, "scene", 0, 0};
        if (fichier) {
            m.fichier = fichier->string();
        }
        // The open set is passed as a function, not as a value, which lets the last test plug in a
        // real lookup in its place.
        return reconnaitre(m, liste, registre, [&] { return set; });
    }
};

TEST_F(Rapprochement, BaliseNomFichierPuisSetOuvert) {
    using R = std::optional<MorceauReconnu>;
    struct Cas {
        const char* nom;
        R obtenu;
        R attendu;
    };
    // "Titre [VELK: L-mt ]" shows that a tag beats the name, since "Titre" alone is another row.
    // "Intro" fits two rows and settles nothing, so the next name is tried. "Mon titre live"
    // contains both "Mon titre" and "Titre", and the longer title is expected. Two rows of P2
    // share the id "d" and count as one track, answered by its first row; the two of P3 have
    // different ids, so there is no answer.
    const Cas cas[] = {
        {"balise", reconnu({"Ouverture [velk:abc]"}), MorceauReconnu{"abc", "L-ouv", "balise"}},
        {"balise par la ligne, casse et blancs", reconnu({"Titre [VELK: L-mt ]"}),
         MorceauReconnu{"mt", "L-mt", "balise"}},
        {"balise sans crochet fermant", reconnu({"Mon titre [velk:abc"}),
         MorceauReconnu{"mt", "L-mt", "nom"}},
        {"deux Intro, puis le nom suivant", reconnu({"Intro", "Mon titre live"}),
         MorceauReconnu{"mt", "L-mt", "nom"}},
        {"Pause par son nom", reconnu({"Pause"}), MorceauReconnu{"p", "L-p", "nom"}},
        {"empreinte du clip", reconnu({"zzz"}, clip), MorceauReconnu{"f", "L-f", "fichier"}},
        {"projet du dossier, un seul morceau", reconnu({"zzz"}, autre),
         MorceauReconnu{"d", "L-d1", "fichier"}},
        {"projet de la fiche, deux morceaux", reconnu({"zzz"}, double_projet), std::nullopt},
        {"set ouvert", reconnu({"zzz"}, std::nullopt, "/Musique/Set.als"),
         MorceauReconnu{"s", "L-s", "session"}},
        {"set ouvert inconnu du registre", reconnu({"zzz"}, std::nullopt, "/ailleurs.als"),
         std::nullopt},
        {"rien", reconnu({""}), std::nullopt},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(c.obtenu, c.attendu) << c.nom;
    }
    // A title must match whole words, whatever the case: "Verse" is found in the text, but "vers"
    // is only the start of a word.
    EXPECT_TRUE(meme_nom("intro verse chorus", ligne("", "", "Verse")));
    EXPECT_FALSE(meme_nom("intro verse chorus", ligne("", "", "vers")));
    EXPECT_FALSE(nom_avant_point_median("Chanson \xC2\xB7 Refrain"));
    EXPECT_FALSE(nom_avant_point_median("PAUSE (2)"));
}

TEST_F(Rapprochement, LeSetOuvertParLaListeDesProcessus) {
    // document_en_cours reads the log only when a process named exactly "Live" is listed, so the
    // double has to supply one. The replacement must stay alive until reconnaitre has called the
    // callback.
    plateforme::PoseRemplacements pose{[] {
        plateforme::Remplacements r;
        r.noms_de_processus = [] { return std::optional(std::vector<std::string>{"Live"}); };
        return r;
    }()};
    dossier.ecrire("Library/Preferences/Ableton/Live 12/Log.txt",
                   "info: Loading document \"/Musique/Set.als\"\n");
    MorceauLive m{{"zzz"}, {}, {}, "clip", 0, 0};
    const auto set = [&]() -> std::optional<std::string> {
        const auto d = live::document_en_cours(dossier.chemin());
        const auto* ouvert = std::get_if<live::Ouvert>(&d);
        // Absent and Inconnu both become an empty optional here, so reconnaitre sees no open set
        // in either case. The path is returned as a string of its own, because d ends with the
        // lambda.
        return ouvert ? std::optional(ouvert->chemin) : std::nullopt;
    };
    EXPECT_EQ(reconnaitre(m, liste, registre, set), (MorceauReconnu{"s", "L-s", "session"}));
}

TEST(Rafraichir, UneFoisParChangementEtJournalise) {
    soutien::AppliEssai essai;
    // This list is shared state: rafraichir_morceau gets no list as an argument and reads whatever
    // was set last.
    remplacer_morceaux_du_set({ligne("L-mt", "mt", "Mon titre"), ligne("L-t", "t", "Titre")});
    EcouteLive e;
    const MorceauLive m{{"Mon titre live"}, {}, {}, "scene", 0, 3};
    rafraichir_morceau(essai.appli, e, m);
    rafraichir_morceau(essai.appli, e, m);
    EXPECT_EQ(e.morceau, (MorceauReconnu{"mt", "L-mt", "nom"}));

    // A list of another size is matched again; one of the same size is not noticed.
    remplacer_morceaux_du_set({ligne("L-x", "x", "Autre")});
    rafraichir_morceau(essai.appli, e, m);
    EXPECT_EQ(e.morceau, std::nullopt);
    remplacer_morceaux_du_set({ligne("L-mt", "mt", "Mon titre")});
    rafraichir_morceau(essai.appli, e, m);
    // The list went from one row to one row, so the earlier "no match" stays, even though "Mon
    // titre" would now fit.
    EXPECT_EQ(e.morceau, std::nullopt);
    // Empties the shared list so that these rows don't reach tests run later in the same process.
    remplacer_morceaux_du_set({});

    const auto journal = essai.journal();
    // Four calls leave only two lines: one for the match and one for its loss. The second and
    // fourth calls change nothing and must write nothing.
    EXPECT_EQ(soutien::occurrences(journal, "ableton : scene « Mon titre live » → Mon titre (par "
                                            "nom)"),
              1U);
    EXPECT_EQ(soutien::occurrences(journal, "ableton : scene « Mon titre live » → pas sûr"), 1U);
}

} // namespace
} // namespace velk::ableton
