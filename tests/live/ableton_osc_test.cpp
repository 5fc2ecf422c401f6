/*
 * Checks the OSC codec byte by byte, then the helpers that read numbers and text out of decoded
 * arguments. A message is an address, a tag text starting with a comma, then the argument data;
 * texts end with a NUL and are padded to a multiple of four bytes. Encoding is compared with
 * literal bytes, decoding with a message or with nothing when the datagram is cut short, and a
 * round trip ties the two together.
 */
#include "live/ableton.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velk::ableton {
namespace {

using Octets = std::vector<std::uint8_t>;

// Takes a string_view so that the sv literals keep their embedded NULs; a plain C string would
// stop at the first one.
Octets octets(std::string_view texte) {
    return Octets(texte.begin(), texte.end());
}

// The left side is taken by value, so the shared address prefix can be reused from case to case
// without growing.
Octets operator+(Octets a, const Octets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Osc, EncodageDesTextesCompletesEtDesArguments) {
    using namespace std::string_view_literals;
    // Even an empty text needs its NUL, hence four bytes for the address and four for the lone
    // comma.
    EXPECT_EQ(osc_encoder(""), octets("\0\0\0\0,\0\0\0"sv));
    EXPECT_EQ(osc_encoder("/live/test"), octets("/live/test\0\0,\0\0\0"sv));
    const std::vector<ArgumentOsc> trois{std::int32_t{3}};
    // 16 characters and their NUL pad to 20, the tags ",i" take 4 and the integer 4, which makes
    // 28.
    EXPECT_EQ(osc_encoder("/live/scene/fire", trois).size(), 28U);
    // A text of four bytes takes eight.
    const std::vector<ArgumentOsc> abcd{std::string("abcd")};
    EXPECT_EQ(osc_encoder("", abcd), octets("\0\0\0\0,s\0\0abcd\0\0\0\0"sv));

    // Booleans and Neant exist only as the tags T, F and N and add no data, so the expected bytes
    // end with the padded text.
    const std::vector<ArgumentOsc> tous{std::int32_t{-2}, 1.5f, std::string("é"), true, false,
                                        Neant{}};
    EXPECT_EQ(osc_encoder("/a", tous), octets("/a\0\0,ifsTFN\0"
                                              "\xff\xff\xff\xfe"
                                              "\x3f\xc0\x00\x00"
                                              "é\0\0"sv));
}

TEST(Osc, DecodageDesCasLimites) {
    using namespace std::string_view_literals;
    const auto adresse = octets("/live/test\0\0"sv);
    const auto virgule_i = octets(",i\0\0"sv);
    struct Cas {
        const char* nom;
        Octets datagramme;
        std::optional<MessageOsc> attendu;
    };
    // Missing bytes or a missing NUL reject the whole datagram, while surplus bytes are ignored.
    // The first tag character is skipped whatever it is, an 8-byte "h" keeps its low half, and bad
    // UTF-8 becomes U+FFFD (EF BF BD). A blob yields Neant without consuming its data.
    const std::vector<Cas> cas = {
        {"sans étiquettes", adresse, MessageOsc{"/live/test", {}}},
        {"entier puis blob: le nil ne lit rien",
         adresse + octets(",ib\0\0\0\0\x07\0\0\0\x04zzzz"sv),
         MessageOsc{"/live/test", {std::int32_t{7}, Neant{}}}},
        {"entier coupé", adresse + virgule_i + octets("\0\x01"sv), std::nullopt},
        {"h: les 32 bits du bas", adresse + octets(",h\0\0\0\0\0\x01\0\0\0\x02"sv),
         MessageOsc{"/live/test", {std::int32_t{2}}}},
        {"d coupé", adresse + octets(",d\0\0\0\0\0\0"sv), std::nullopt},
        {"première étiquette autre que la virgule", adresse + octets("xi\0\0\xff\xff\xff\xff"sv),
         MessageOsc{"/live/test", {std::int32_t{-1}}}},
        {"UTF-8 invalide", octets("/a\xff\0,s\0\0b\xc3\0\0"sv),
         MessageOsc{"/a\xEF\xBF\xBD", {std::string("b\xEF\xBF\xBD")}}},
        {"aucun NUL", octets("/live/test"sv), std::nullopt},
        {"vide", Octets{}, std::nullopt},
        {"étiquettes sans NUL", adresse + octets(",i"sv), std::nullopt},
        {"texte sans NUL", adresse + octets(",s\0\0abc"sv), std::nullopt},
        {"T F N et octets en trop", adresse + octets(",TFNf\0\0\0\x3f\x80\0\0\x01\x02"sv),
         MessageOsc{"/live/test", {true, false, Neant{}, 1.0f}}},
        {"étiquettes vides", adresse + octets("\0\0\0\0"sv), MessageOsc{"/live/test", {}}},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(osc_decoder(c.datagramme), c.attendu) << c.nom;
    }

    // A double too big for single precision becomes infinite.
    Octets d = adresse + octets(",d\0\0"sv);
    const auto bits = std::bit_cast<std::uint64_t>(1e300);
    // OSC numbers are big-endian, so the top byte (shift 56) goes first and the lowest last.
    for (int decalage = 56; decalage >= 0; decalage -= 8) {
        d.push_back(static_cast<std::uint8_t>(bits >> decalage));
    }
    const auto infini = osc_decoder(d);
    ASSERT_TRUE(infini);
    ASSERT_EQ(infini->arguments.size(), 1U);
    EXPECT_TRUE(std::isinf(std::get<float>(infini->arguments[0])));
}

TEST(Osc, AllerRetour) {
    const std::vector<MessageOsc> messages = {
        {"", {}},
        {"/live/song/get/cue_points",
         {std::string("Intro"), 0.0f, std::string("Chanson · Refrain"), 64.5f}},
        {"/live/clip/get/name",
         {std::int32_t{std::numeric_limits<std::int32_t>::min()}, std::int32_t{3}, std::string(""),
          std::string("abcd"), true, Neant{}, false}},
    };
    for (const auto& m : messages) {
        EXPECT_EQ(osc_decoder(osc_encoder(m.adresse, m.arguments)), m) << m.adresse;
    }
}

TEST(Osc, LecturesNumeriques) {
    // Kept out of the table below because NaN never equals itself, so EXPECT_EQ could not check
    // it.
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    const auto inf = std::numeric_limits<float>::infinity();
    struct Cas {
        std::optional<ArgumentOsc> argument;
        std::optional<double> reel;
        std::int32_t entier; // default 9
    };
    // Reals are cut toward zero (2.75 gives 2, -2.75 gives -2) and clamped to the 32-bit range, so
    // 3e9 gives 2147483647. A text is never parsed as a number: "3" gives the default. 3e9 is
    // exact in single precision, which allows the equality.
    const std::vector<Cas> cas = {
        {std::nullopt, std::nullopt, 9},
        {ArgumentOsc{std::string("3")}, std::nullopt, 9},
        {ArgumentOsc{Neant{}}, std::nullopt, 9},
        {ArgumentOsc{std::int32_t{-7}}, -7.0, -7},
        {ArgumentOsc{2.75f}, 2.75, 2},
        {ArgumentOsc{-2.75f}, -2.75, -2},
        {ArgumentOsc{3e9f}, 3e9, std::numeric_limits<std::int32_t>::max()},
        {ArgumentOsc{-3e9f}, -3e9, std::numeric_limits<std::int32_t>::min()},
        {ArgumentOsc{inf}, std::numeric_limits<double>::infinity(),
         std::numeric_limits<std::int32_t>::max()},
        {ArgumentOsc{true}, 1.0, 1},
        {ArgumentOsc{false}, 0.0, 0},
    };
    for (const auto& c : cas) {
        // A null pointer stands for an absent argument. en_entier accepts it and returns the
        // default; en_reel takes a reference, so it is called only when there is a value.
        const ArgumentOsc* a = c.argument ? &*c.argument : nullptr;
        EXPECT_EQ(a ? en_reel(*a) : std::nullopt, c.reel);
        EXPECT_EQ(en_entier(a, 9), c.entier);
    }
    const ArgumentOsc pas_un_nombre{nan};
    EXPECT_TRUE(std::isnan(*en_reel(pas_un_nombre)));
    // NaN counts as a number here: the result is 0 and not the default 9.
    EXPECT_EQ(en_entier(&pas_un_nombre, 9), 0);
}

TEST(Osc, TexteSiValide) {
    using Paire = std::vector<ArgumentOsc>;
    using Attendu = std::optional<std::pair<std::string, double>>;
    // The first argument must be a text and the second anything en_reel can read, so true passes
    // as 1.0. A wrong type or a missing second argument gives nothing.
    EXPECT_EQ(texte_si_valide(Paire{std::string("A"), std::int32_t{4}}), Attendu({"A", 4.0}));
    EXPECT_EQ(texte_si_valide(Paire{std::string("B"), true}), Attendu({"B", 1.0}));
    EXPECT_EQ(texte_si_valide(Paire{std::string("C"), std::string("D")}), std::nullopt);
    EXPECT_EQ(texte_si_valide(Paire{std::int32_t{1}, std::int32_t{2}}), std::nullopt);
    EXPECT_EQ(texte_si_valide(Paire{std::string("seul")}), std::nullopt);
    EXPECT_EQ(texte_si_valide(Paire{std::string("E"), Neant{}}), std::nullopt);
}

} // namespace
} // namespace velk::ableton
