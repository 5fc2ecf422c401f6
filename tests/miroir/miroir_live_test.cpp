/*
 * Checks how a line of the Live log becomes a document load, a path with a time in Unix seconds,
 * and how loads are gathered from the log files below a home folder. The log writes local time
 * without a zone, so both tests hold a ZoneFixe while they run and expect times three hours below
 * the UTC reading. The second test builds a small home folder on disk, then asks for its loads
 * twice: with the folder given and with HOME pointing to it.
 */
#include "miroir/journal_live.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soutien/dossier_temporaire.hpp"

namespace velk::miroir {
namespace {

namespace fs = std::filesystem;

// A fixed zone for the test's lifetime: 3 hours east of UTC all year round.
class ZoneFixe {
public:
    // POSIX counts offsets westward, so "XYZ-3" lies east of UTC. The old value is copied first,
    // since setenv may invalidate the pointer from getenv; tzset makes the C library reread the
    // variable.
    ZoneFixe() {
        if (const char* tz = std::getenv("TZ")) {
            avant_ = tz;
        }
        ::setenv("TZ", "XYZ-3", 1);
        ::tzset();
    }
    ~ZoneFixe() {
        if (avant_) {
            ::setenv("TZ", avant_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A destroyed copy would put the old zone back while the test still needs the fixed one.
    ZoneFixe(const ZoneFixe&) = delete;
    ZoneFixe& operator=(const ZoneFixe&) = delete;

private:
    // Empty when TZ was not set, so that the destructor removes the variable instead of leaving an
    // empty one.
    std::optional<std::string> avant_;
};

// In seconds: 14:07:09 in the log is 11:07:09 UTC, 10800 less than MARS_2024.
constexpr std::int64_t HEURES_3 = 3 * 3600;
// 2024-03-05 14:07:09 UTC.
constexpr std::int64_t MARS_2024 = 1'709'647'629;

TEST(LiveCharges, LigneDuJournal) {
    ZoneFixe zone;
    struct Cas {
        std::string ligne;
        std::optional<DocumentCharge> attendu;
    };
    const std::string suite = " info: Loading document \"/Users/x/P/Set.als\"";
    // Fields sit at fixed places whatever separates them, and a sign may take a digit's place. A
    // path without its closing quote runs to the end of the line. Local midnight of 1970-01-01 is
    // -10800 in UTC, and times before the epoch become 0. Impossible dates give nothing instead of
    // rolling over to the next day.
    const std::vector<Cas> cas = {
        {"2024-03-05T14:07:09.123" + suite,
         DocumentCharge{"/Users/x/P/Set.als", MARS_2024 - HEURES_3}},
        {"2024/03/05 14h07m09" + suite, DocumentCharge{"/Users/x/P/Set.als", MARS_2024 - HEURES_3}},
        {"2024-03-05T14:07:09 Loading document \"/a b/Set.als",
         DocumentCharge{"/a b/Set.als", MARS_2024 - HEURES_3}},
        {"2024-03-05T14:07:09 Loading document \"\" reste",
         DocumentCharge{"", MARS_2024 - HEURES_3}},
        {"+024-+3-+5T14:07:09" + suite, DocumentCharge{"/Users/x/P/Set.als", 0}}, // year 24
        {"-024-03-05T14:07:09" + suite, DocumentCharge{"/Users/x/P/Set.als", 0}},
        {"--24-03-05T14:07:09" + suite, std::nullopt},
        {"2024-02-29T00:00:00" + suite,
         DocumentCharge{"/Users/x/P/Set.als", 1'709'164'800 - HEURES_3}},
        {"1970-01-01T00:00:00" + suite, DocumentCharge{"/Users/x/P/Set.als", 0}},
        {"1969-12-31T23:59:59" + suite, DocumentCharge{"/Users/x/P/Set.als", 0}},
        {"2024-13-05T14:07:09" + suite, std::nullopt},
        {"2023-02-29T14:07:09" + suite, std::nullopt},
        {"2024-02-30T14:07:09" + suite, std::nullopt},
        {"2024-03-05T24:07:09" + suite, std::nullopt},
        {"2024-03-05T14:60:09" + suite, std::nullopt},
        {"2024-03-05T14:07:60" + suite, std::nullopt},
        {"Loading document \"", std::nullopt}, // shorter than a date
        {"2024-3-05T14:07:09" + suite, std::nullopt},
        {"2024-03-05T14:07:09 Loading documents \"/x.als\"", std::nullopt},
        {"2024-03-05T14:07:09 Loading document /x.als", std::nullopt},
        {"Loading document \"/x.als\"", std::nullopt},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(ligne_log_live(c.ligne), c.attendu) << c.ligne;
    }
}

TEST(LiveCharges, JournauxDuDossierPersonnel) {
    ZoneFixe zone;
    soutien::DossierTemporaire maison;
    EXPECT_TRUE(derniers_sets_live(maison.chemin()).empty());
    EXPECT_TRUE(derniers_sets_live(std::nullopt).empty());

    const std::string ligne = "2024-03-05T14:07:09 Loading document \"";
    // Three loads in one file: a CRLF ending, a noise line that is not UTF-8, an invalid byte
    // inside a path and a last line without a newline. The repeated /a.als is kept twice.
    maison.ecrire("Library/Preferences/Ableton/Live 12/Log.txt",
                  ligne + "/a.als\"\r\nbruit \xff\xfe\n" + ligne + "/b\xff.als\"\n" + ligne +
                      "/a.als\"");
    maison.ecrire("Library/Preferences/Ableton/Live 12/Log.1.txt", ligne + "/c.als\"\n");
    // The name must match by case, so this one adds no load; nor do the next two files and the
    // folder without a log.
    maison.ecrire("Library/Preferences/Ableton/Live 12/log.txt", ligne + "/minuscule.als\"\n");
    maison.ecrire("Library/Preferences/Ableton/Live 12/Autre.txt", ligne + "/autre.als\"\n");
    maison.ecrire("Library/Preferences/Ableton/Preferences.cfg", ligne + "/fichier.als\"\n");
    fs::create_directories(maison / "Library/Preferences/Ableton/Live 11/Logs");

    std::vector<std::string> chemins;
    for (const auto& d : derniers_sets_live(maison.chemin())) {
        EXPECT_EQ(d.quand, MARS_2024 - HEURES_3);
        chemins.push_back(d.chemin);
    }
    std::sort(chemins.begin(), chemins.end()); // folders and files come in the system's order
    EXPECT_EQ(chemins,
              (std::vector<std::string>{"/a.als", "/a.als", "/b\xEF\xBF\xBD.als", "/c.als"}));

    // The same through the home folder of the environment.
    const char* avant = std::getenv("HOME");
    const std::string garde = avant ? avant : "";
    ::setenv("HOME", maison.chemin().c_str(), 1);
    // Called without an argument, the function reads HOME; an explicit nullopt, as above, gives an
    // empty list instead.
    EXPECT_EQ(derniers_sets_live().size(), 4U);
    ::setenv("HOME", garde.c_str(), 1);
}

} // namespace
} // namespace velk::miroir
