/*
 * Pins the French sentences given for disk, file manager and startup failures, along with the
 * journal line each one leaves behind. The fixture gives a test its own data folder, so the
 * journal read back holds that test's entries alone. The last two tests work without program
 * state: one checks which window label is refused, the other how byte counts become decimal
 * gigabytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "etat/erreurs.hpp"
#include "noyau/appli.hpp"
#include "soutien/dossier_temporaire.hpp"

namespace velk {
namespace {

using soutien::DossierTemporaire;

class Erreurs : public ::testing::Test {
protected:
    // Declared before `appli`, which is built from its path and is destroyed first.
    DossierTemporaire tmp;
    app::Appli appli{tmp.chemin()};

    std::string journal() const { return DossierTemporaire::lire(tmp / "journal.txt"); }
};

TEST_F(Erreurs, DisqueSelonLeGenreDErreur) {
    struct Cas {
        std::error_code erreur;
        const char* texte;
    };
    const char* droit = "VELK n'a pas le droit d'écrire à cet endroit.";
    const char* plein = "Plus de place sur le disque.";
    const char* autre = "L'écriture sur le disque a échoué.";
    const Cas cas[] = {
        {{EPERM, std::system_category()}, droit},
        {{EACCES, std::system_category()}, droit},
        {{EROFS, std::system_category()}, droit},
        {{EACCES, std::generic_category()}, droit},
        {{ENOSPC, std::system_category()}, plein},
        {{EDQUOT, std::system_category()}, plein},
        {{ENOENT, std::system_category()}, autre},
        {{EIO, std::system_category()}, autre},
        {std::make_error_code(std::future_errc::broken_promise), autre},
    };
    for (const Cas& c : cas) {
        // The journal grows over the whole table, so the length before the call isolates the text
        // this case appended.
        const auto avant = journal().size();
        EXPECT_EQ(erreurs::disque(appli, c.erreur), c.texte) << c.erreur.message();
        EXPECT_THAT(journal().substr(avant),
                    ::testing::EndsWith(" disque : " + c.erreur.message() + "\n"));
    }
    EXPECT_THAT(journal(), ::testing::HasSubstr(" disque : " + std::string(strerror(ENOSPC))));
}

TEST_F(Erreurs, ExplorateurEtDemarrage) {
    EXPECT_EQ(erreurs::explorateur(appli, "xdg-open a rendu 4"),
              "Le gestionnaire de fichiers n'a pas pu l'ouvrir.");
    EXPECT_EQ(erreurs::demarrage_refuse(appli, "lecture seule"),
              "Le PC n'a pas accepté le changement.");
    EXPECT_THAT(journal(), ::testing::MatchesRegex(
                               "../.. ..:..:.. Finder : xdg-open a rendu 4\n"
                               "../.. ..:..:.. lancement à l'ouverture de session refusé : "
                               "lecture seule\n"));
}

TEST(PageDuSite, SeuleLaFenetrePrincipaleEstRefusee) {
    // A false result carries the refusal. The label is matched exactly: another case, a longer
    // name or an empty label gets through.
    const auto refus = main::refuser_page_site("principale");
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.error(), "Cette action n'est pas offerte à la page du site.");
    for (const char* etiquette : {"envois", "Principale", "principale2", ""}) {
        EXPECT_TRUE(main::refuser_page_site(etiquette)) << etiquette;
    }
}

TEST(PhrasePlace, GigaoctetsDecimauxAvecUneVirgule) {
    struct Cas {
        std::uint64_t libres;
        std::uint64_t liberes;
        const char* attendu;
    };
    // Halves round up: 250,000,000 bytes is 0.25 and gives 0,3, while one byte less gives 0,2.
    // 999.95 carries to 1000,0 without a larger unit. At UINT64_MAX, adding half a tenth before
    // dividing would wrap around.
    const Cas cas[] = {
        {15'000'000'000, 1'234'567'890, "1,2 Go libérés, 15,0 Go libres"},
        {0, 0, "0,0 Go libérés, 0,0 Go libres"},
        {249'999'999, 250'000'000, "0,3 Go libérés, 0,2 Go libres"},
        {999'950'000'000, 99'999'999, "0,1 Go libérés, 1000,0 Go libres"},
        {UINT64_MAX, 0, "0,0 Go libérés, 18446744073,7 Go libres"},
    };
    for (const Cas& c : cas) {
        EXPECT_EQ(main::phrase_place(c.libres, c.liberes), c.attendu);
    }
}

} // namespace
} // namespace velk
