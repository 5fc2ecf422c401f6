/*
 * Checks the asset tables compiled into the program: keys, stored bytes, lookup, content types and
 * the window icon. A small table built from the test folder is compared with the files on disk,
 * and hand-made entries show what a damaged one gives. chercher decompresses on each call and
 * answers nothing for an unknown key or bytes that do not decompress. The program's own table is
 * checked only for being readable throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "interface/actifs.hpp"
#include "soutien/chemins_essai.hpp"

// The table cmake/actifs.cmake builds from tests/interface/actifs/.
namespace velk::actifs_essai {
velk::actifs::Table table();
}

namespace {

namespace fs = std::filesystem;
using velk::actifs::chercher;
using velk::actifs::Entree;
using velk::actifs::Table;
using Octets = std::vector<std::uint8_t>;

const fs::path DOSSIER = fs::path(VELK_DOSSIER_ESSAIS) / "interface" / "actifs";

// Binary mode and the unformatted iterator both matter: text mode would translate line ends on
// Windows, and a formatted read would skip white space. A file that cannot be opened reads as
// empty.
Octets lire(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Octets(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Gives the stored entry, still compressed, where chercher gives the plain bytes. Callers keep the
// pointer after t is gone, which works because Table is a view of entries held elsewhere.
const Entree* entree(Table t, std::string_view cle) {
    const auto it = std::find_if(t.begin(), t.end(), [&](const Entree& e) { return e.cle == cle; });
    return it == t.end() ? nullptr : &*it;
}

TEST(Actifs, ChaqueFichierRevientOctetPourOctet) {
    const Table t = velk::actifs_essai::table();
    std::vector<std::string> attendues;
    for (const auto& f : fs::recursive_directory_iterator(DOSSIER)) {
        if (f.is_regular_file()) {
            // generic_string writes "/" between folders on Windows too, as the keys do.
            attendues.push_back("/" + fs::relative(f.path(), DOSSIER).generic_string());
        }
    }
    // Directory iteration has no promised order, hence the sort. The table's keys are not sorted
    // here, so cles must already give them in this order.
    std::sort(attendues.begin(), attendues.end());
    const auto cles = velk::actifs::cles(t);
    ASSERT_EQ(std::vector<std::string>(cles.begin(), cles.end()), attendues);

    for (const auto& cle : attendues) {
        // The leading slash has to go: joined to DOSSIER, "/page.html" would count as a rooted
        // path and replace the folder.
        const Octets clair = lire(DOSSIER / cle.substr(1));
        const auto servi = chercher(t, cle);
        ASSERT_TRUE(servi) << cle;
        EXPECT_EQ(*servi, clair) << cle;
        // Each lookup hands out fresh plain bytes, never the stored ones.
        const Entree* e = entree(t, cle);
        EXPECT_NE(static_cast<const void*>(servi->data()),
                  static_cast<const void*>(e->octets.data()));
    }
}

TEST(Actifs, StockeToutCompresse) {
    const Table t = velk::actifs_essai::table();
    const Entree* page = entree(t, "/page.html");
    ASSERT_NE(page, nullptr);
    const Octets clair = lire(DOSSIER / "page.html");
    // The stored page must take less than 60 % of its plain size, and its first 15 bytes must
    // differ from the plain text.
    EXPECT_LT(page->octets.size(), clair.size() * 6 / 10);
    EXPECT_FALSE(std::equal(clair.begin(), clair.begin() + 15, page->octets.begin()));

    // Incompressible bytes cost at most 4 bytes more.
    const Entree* police = entree(t, "/polices/aleatoire.woff2");
    ASSERT_NE(police, nullptr);
    EXPECT_LE(police->octets.size(), lire(DOSSIER / "polices/aleatoire.woff2").size() + 4);
}

TEST(Actifs, UneCleAbsenteNeDonneRien) {
    const Table t = velk::actifs_essai::table();
    // This success comes first so that the refusals below cannot be explained by an empty table.
    ASSERT_TRUE(chercher(t, "/page.html"));
    // Keys are matched exactly: no change of case, no trimming, no resolving of "..", and a folder
    // is not an entry.
    for (const char* cle :
         {"/Page.html", "/PAGE.HTML", "page.html", "//page.html", "/page.html ", "/marque",
          "/marque/", "/polices/", "/", "", "/absente.html", "/marque/../page.html"}) {
        EXPECT_FALSE(chercher(t, cle)) << cle;
    }
    // An empty file is found and gives empty bytes, which is not the same answer as a missing key.
    const auto vide = chercher(t, "/vide.txt");
    ASSERT_TRUE(vide);
    EXPECT_TRUE(vide->empty());
}

TEST(Actifs, DesOctetsQuiNeSeDecompressentPasNeDonnentRien) {
    const Entree* page = entree(velk::actifs_essai::table(), "/page.html");
    ASSERT_NE(page, nullptr);
    const Octets entier(page->octets.begin(), page->octets.end());
    const Octets tronque(entier.begin(), entier.begin() + static_cast<long>(entier.size() / 2));
    Octets avec_queue = entier;
    // A single byte after the complete data is enough to refuse the entry.
    avec_queue.push_back(0x00);
    const Octets rien;
    const Octets bruit = {0xFF, 0xFF, 0xFF, 0xFF, 0x13, 0x37};

    // The intact copy shows that the other failures come from the damage. The keys are
    // deliberately left unsorted: a lookup that relied on sorted keys would miss "/entier".
    const Entree table[] = {{"/tronque", tronque},
                            {"/queue", avec_queue},
                            {"/rien", rien},
                            {"/bruit", bruit},
                            {"/entier", entier}};
    for (const auto& e : table) {
        if (e.cle == "/entier") {
            EXPECT_TRUE(chercher(table, e.cle));
        } else {
            EXPECT_FALSE(chercher(table, e.cle)) << e.cle;
        }
    }
}

TEST(Actifs, ServiAvecLeTypeDeSonGenre) {
    const std::vector<std::pair<std::string_view, std::string_view>> cas = {
        {"/index.html", "text/html"},
        {"/ouverture.html", "text/html"},
        {"/jetons.css", "text/css"},
        {"/crochet-bureau.js", "text/javascript"},
        {"/marque/embleme-24.png", "image/png"},
        {"/polices/Inter-Variable.woff2", "application/font-woff"},
        {"/polices/OFL.txt", "text/plain"},
    };
    // Only the key is given, so these names need not exist in a table; the type follows from the
    // extension.
    for (const auto& [cle, type] : cas) {
        const std::string_view servi = velk::actifs::type_contenu(cle);
        EXPECT_EQ(servi.substr(0, servi.find(';')), type) << cle;
        if (type.starts_with("text/")) {
            EXPECT_TRUE(servi.ends_with("; charset=utf-8")) << cle;
        }
    }
    EXPECT_EQ(velk::actifs::type_contenu("/image.png"), "image/png");
}

TEST(Actifs, LaTableDuProgrammeSeLitEntiere) {
    for (const auto& e : velk::actifs::table()) {
        EXPECT_TRUE(e.cle.starts_with("/")) << e.cle;
        EXPECT_TRUE(chercher(e.cle)) << e.cle;
    }
    // The hook script's plain copy is the asset itself.
    const auto crochet = chercher("/crochet-bureau.js");
    // A build may lack the hook script, but then both ways of reaching it must say so.
    ASSERT_EQ(crochet.has_value(), velk::actifs::crochet_bureau().has_value());
    if (crochet) {
        const std::string_view copie = *velk::actifs::crochet_bureau();
        EXPECT_EQ(std::string(copie), std::string(crochet->begin(), crochet->end()));
        // A zero byte follows the view's last character, so data() can also serve as a C string.
        EXPECT_EQ(copie.data()[copie.size()], '\0');
    }
}

TEST(Actifs, LIconeDeFenetreEstUnCarreRgbaDe32) {
    const auto rgba = velk::actifs::icone_fenetre_rgba();
    // 32 x 32 pixels of 4 bytes make 4096.
    ASSERT_EQ(rgba.size(), 4096u);
    const auto alpha = [&](int x, int y) {
        // Rows follow one another and alpha is the fourth byte: pixel (16, 16) is at (16 * 32 +
        // 16) * 4 + 3 = 2115.
        return rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)];
    };
    // Rounded corners: transparent; the square itself: opaque.
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
        EXPECT_LT(alpha(x, y), 64) << x << "," << y;
    }
    EXPECT_EQ(alpha(16, 16), 255);
    // Somewhere a copper pixel (#e8743b), the circle.
    bool cuivre = false;
    // The ranges leave room around the colour's 232, 116, 59 for the smoothing of edges; one
    // opaque pixel within them is enough.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        cuivre = cuivre || (rgba[i] > 200 && rgba[i + 1] > 90 && rgba[i + 1] < 140 &&
                            rgba[i + 2] < 90 && rgba[i + 3] == 255);
    }
    EXPECT_TRUE(cuivre);
}

} // namespace
