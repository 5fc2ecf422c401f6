/*
 * Checks the desktop files written for the user: the autostart entry, the entry that declares a
 * link scheme, and the file manager's bookmarks. A ReglagesEntrees value carries the identifier,
 * the program path and the two base folders into each call, and the tests read the resulting files
 * back as text. The escaping of the Exec line is checked both through a written entry and directly
 * on the function that builds the value. Refused input must leave the existing file as it was.
 */
#include "plateforme/entrees_bureau.hpp"

#include <gtest/gtest.h>

#include "soutien/dossier_temporaire.hpp"
#include "soutien/environnement.hpp"
#include "soutien/lecture_refusee.hpp"

namespace velk::plateforme {
namespace {

namespace fs = std::filesystem;
using soutien::DossierTemporaire;

// Both base folders lie inside the temporary folder, so the entries are written there and not in
// the account running the tests.
ReglagesEntrees reglages(const DossierTemporaire& tmp, fs::path exe = "/usr/bin/velk-bureau") {
    ReglagesEntrees r;
    r.identifiant = "fr.velk.bureau";
    r.executable = std::move(exe);
    r.dossier_configuration = tmp / "config";
    r.dossier_donnees = tmp / "donnees";
    return r;
}

TEST(DemarrageAuto, EcritPourActiverEtSupprimePourDesactiver) {
    DossierTemporaire tmp;
    const auto r = reglages(tmp);
    const auto fichier = tmp / "config" / "autostart" / "fr.velk.bureau.desktop";
    EXPECT_FALSE(demarrage_auto_actif(r));

    ASSERT_TRUE(regler_demarrage_auto(r, true));
    EXPECT_EQ(fichier_demarrage_auto(r), fichier);
    const auto contenu = DossierTemporaire::lire(fichier);
    EXPECT_NE(contenu.find("[Desktop Entry]\n"), std::string::npos);
    // Started with the session, with no argument.
    EXPECT_NE(contenu.find("\nExec=/usr/bin/velk-bureau\n"), std::string::npos);
    EXPECT_TRUE(demarrage_auto_actif(r));

    ASSERT_TRUE(regler_demarrage_auto(r, false));
    EXPECT_FALSE(fs::exists(fichier));
    EXPECT_FALSE(demarrage_auto_actif(r));
    // Switching off when there is no file is a success, so callers need not check the state first.
    EXPECT_TRUE(regler_demarrage_auto(r, false)); // already off

    // The user (or a desktop's settings) switched the entry off inside the file.
    for (const auto* ligne : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        // The helper takes a path relative to the temporary folder, hence the conversion. The file
        // is written whole in each round, so each of the two lines is tried without the other.
        tmp.ecrire(fichier.lexically_relative(tmp.chemin()),
                   std::string("[Desktop Entry]\nType=Application\nExec=velk-bureau\n") + ligne +
                       "\n");
        EXPECT_FALSE(demarrage_auto_actif(r)) << ligne;
    }
}

TEST(DemarrageAuto, LEntreeGardeLesReglagesDuLancement) {
    DossierTemporaire tmp;
    auto r = reglages(tmp);
    const auto fichier = tmp / "config" / "autostart" / "fr.velk.bureau.desktop";
    // Cuts the value out of the Exec line. The 6 is the length of "\nExec=", and the search for
    // the end starts at debut + 1 so that it does not find the line break that debut points to.
    // With "\nExec=ab\n" at 0, the next break is at 8 and 8 - 0 - 6 gives the 2 characters "ab".
    const auto ligne_exec = [&] {
        const auto contenu = DossierTemporaire::lire(fichier);
        const auto debut = contenu.find("\nExec=");
        return contenu.substr(debut + 6, contenu.find('\n', debut + 1) - debut - 6);
    };

    // No setting: the program alone, as before.
    ASSERT_TRUE(regler_demarrage_auto(r, true));
    EXPECT_EQ(ligne_exec(), "/usr/bin/velk-bureau");

    r.environnement = {{"VELK_ADRESSE_SITE", "https://localhost:8443"},
                       {"VELK_DOMAINE_BASE", "localhost:8443"},
                       {"VELK_CA", "/home/u/.local/share/velk service/ac.pem"},
                       {"VELK_STUDIO_NOM", "Le \"studio\" $HOME `x` 100% a\\b"}};
    ASSERT_TRUE(regler_demarrage_auto(r, true));
    // Two layers of escaping add up. Inside a quoted argument a backslash goes before ", $, ` and
    // \, and then the string rules of desktop files double every backslash: $ becomes \\$ and a
    // single backslash becomes four. A percent sign is doubled because it would start a field
    // code. Only arguments that need it are quoted, and the quotes go around the whole NAME=value.
    EXPECT_EQ(ligne_exec(), "env VELK_ADRESSE_SITE=https://localhost:8443 "
                            "VELK_DOMAINE_BASE=localhost:8443 "
                            "\"VELK_CA=/home/u/.local/share/velk service/ac.pem\" "
                            "\"VELK_STUDIO_NOM=Le \\\\\"studio\\\\\" \\\\$HOME \\\\`x\\\\` 100%% "
                            "a\\\\\\\\b\" /usr/bin/velk-bureau");
    // The entry still counts as active although its command now starts with env.
    EXPECT_TRUE(demarrage_auto_actif(r));

    // Switched off then on again without settings: none are left in the entry.
    r.environnement.clear();
    ASSERT_TRUE(regler_demarrage_auto(r, true));
    EXPECT_EQ(ligne_exec(), "/usr/bin/velk-bureau");

    // An entry that cannot carry a setting is refused, never written without it.
    const std::vector<std::pair<ReglagesEntrees, const char*>> refus = {
        {[&] {
             auto x = reglages(tmp);
             x.environnement = {{"VELK_CA", "/a\nb"}};
             return x;
         }(),
         "line break in a value"},
        {[&] {
             auto x = reglages(tmp, "/opt/a=b/velk");
             x.environnement = {{"VELK_CA", "/ac.pem"}};
             return x;
         }(),
         "program path env would read as a setting"},
    };
    for (const auto& [x, quoi] : refus) {
        EXPECT_FALSE(regler_demarrage_auto(x, true)) << quoi;
        // The file still holds the entry from the last accepted call, so a refusal neither empties
        // nor removes it.
        EXPECT_EQ(ligne_exec(), "/usr/bin/velk-bureau") << quoi;
    }
}

TEST(DemarrageAuto, LesReglagesDuLancementSontCeuxDeLEnvironnement) {
    soutien::Environnement env;
    // Clears whatever the test machine has set, otherwise the empty result below would depend on
    // it.
    for (const auto nom : VARIABLES_REGLAGES) {
        env.poser(std::string(nom).c_str(), nullptr);
    }
    EXPECT_TRUE(reglages_du_lancement().empty());

    env.poser("VELK_CA", "/ac.pem");
    env.poser("VELK_ADRESSE_SITE", "https://localhost:1");
    env.poser("VELK_DOMAINE_TEMPS_REEL", "localhost:2");
    env.poser("VELK_STUDIO_NOM", ""); // empty: the program takes its default
    // The order is not that of the calls above: VELK_CA is set first and comes out last. The
    // comparison covers order as well as content, since both sides are vectors.
    const std::vector<std::pair<std::string, std::string>> attendu = {
        {"VELK_ADRESSE_SITE", "https://localhost:1"},
        {"VELK_DOMAINE_TEMPS_REEL", "localhost:2"},
        {"VELK_CA", "/ac.pem"}};
    EXPECT_EQ(reglages_du_lancement(), attendu);
}

TEST(LiensProfonds, DeclareLeProgrammeCommeGestionnaireDuSchema) {
    DossierTemporaire tmp;
    const auto r = reglages(tmp);
    ASSERT_TRUE(declarer_liens_profonds(r, {"velk-bureau"}));
    const auto fichier = tmp / "donnees" / "applications" / "fr.velk.bureau.desktop";
    const auto contenu = DossierTemporaire::lire(fichier);
    EXPECT_NE(contenu.find("\nMimeType=x-scheme-handler/velk-bureau;\n"), std::string::npos);
    EXPECT_NE(contenu.find("\nExec=/usr/bin/velk-bureau %u\n"), std::string::npos);

    // The same content is not written again at every start.
    const auto avant = fs::last_write_time(fichier) - std::chrono::hours(1);
    fs::last_write_time(fichier, avant);
    ASSERT_TRUE(declarer_liens_profonds(r, {"velk-bureau"}));
    EXPECT_EQ(fs::last_write_time(fichier), avant);

    // A semicolon separates the values of MimeType, so this name would add a second entry to the
    // list.
    EXPECT_FALSE(declarer_liens_profonds(r, {"velk;evil"}));
}

TEST(Signets, EpingleUnDossierUneSeuleFois) {
    DossierTemporaire tmp;
    // The existing line has no final line break, so the new one must not be glued to its end. The
    // text after the space is the label of the bookmark.
    const auto fichier = tmp.ecrire("gtk-3.0/bookmarks", "file:///home/u/Musique Musique");
    fs::create_directory(tmp / "VELK Projets");
    auto premier = epingler_dossier(tmp / "VELK Projets", fichier);
    ASSERT_TRUE(premier);
    EXPECT_TRUE(*premier);
    // Success with the value false means the folder was already listed. Callers must tell this
    // apart from an error, which carries no value.
    auto second = epingler_dossier(tmp / "VELK Projets", fichier);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(DossierTemporaire::lire(fichier), "file:///home/u/Musique Musique\nfile://" +
                                                    tmp.chemin().string() + "/VELK%20Projets\n");
}

TEST(Signets, UnFichierIllisibleNEstPasRecrit) {
    DossierTemporaire tmp;
    const auto fichier = tmp.ecrire("gtk-3.0/bookmarks", "file:///home/u/Musique\n");
    {
        // The refusal lasts for this block only, so the check after it can read the file again.
        // Treating an unreadable file as empty and writing it back would lose the user's
        // bookmarks.
        soutien::LectureRefusee refus({fichier});
        EXPECT_FALSE(epingler_dossier(tmp / "VELK", fichier));
    }
    EXPECT_EQ(DossierTemporaire::lire(fichier), "file:///home/u/Musique\n");
}

// With true as second argument, each accepted value ends in %u, placed after the closing quote
// because field codes are not allowed inside quotes. A path holding a line break has no valid
// form, since the break would end the Exec line, so it gives no value.
TEST(LiensProfonds, LaValeurExecSuitLesReglesDesEntreesDeBureau) {
    const struct {
        const char* chemin;
        std::optional<std::string> attendu;
    } cas[] = {
        {"/usr/bin/velk-bureau", "/usr/bin/velk-bureau %u"},
        {"/opt/VELK Bureau/velk", "\"/opt/VELK Bureau/velk\" %u"},
        {"/opt/a$b", "\"/opt/a\\\\$b\" %u"},
        {"/opt/a\\b", "\"/opt/a\\\\\\\\b\" %u"},
        {"/opt/100%/velk", "/opt/100%%/velk %u"},
        {"/opt/ligne\ncoupee", std::nullopt},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(valeur_exec(c.chemin, true), c.attendu) << c.chemin;
    }
}

} // namespace
} // namespace velk::plateforme
