/*
 * Gathers stateless conversions between bytes and text, SHA-256 and HMAC through OpenSSL, random
 * identifiers, UTC time texts, and the parsing and escaping of web text. The digest paths meet in
 * Empreinte: text and files are both fed to it and come out as lower-case hexadecimal, whereas the
 * HMAC stays raw bytes. Time texts start from one wall-clock reading in microseconds. Text is
 * handled byte by byte, so UTF-8 passes through without being interpreted.
 */
#include "outils.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace velk::service_local {

namespace {

constexpr std::string_view ALPHABET_URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of ALPHABET_URL, so the two must change together: 'a' is 26, '-' is 62. Anything
// else gives -1, including '=', which is why padded text is refused by the decoder.
int valeur_url(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

} // namespace

std::string base64url(std::string_view octets) {
    std::string sortie;
    sortie.reserve((octets.size() + 2) / 3 * 4);
    std::size_t i = 0;
    while (i + 3 <= octets.size()) {
        // The casts to unsigned char matter here: where char is signed, a byte above 127 would
        // shift to a negative index into the alphabet.
        const auto a = static_cast<unsigned char>(octets[i]);
        const auto b = static_cast<unsigned char>(octets[i + 1]);
        const auto c = static_cast<unsigned char>(octets[i + 2]);
        // Three bytes make four groups of six bits: "Man" gives 19, 22, 5, 46, hence "TWFu".
        sortie += ALPHABET_URL[a >> 2];
        sortie += ALPHABET_URL[((a & 3) << 4) | (b >> 4)];
        sortie += ALPHABET_URL[((b & 15) << 2) | (c >> 6)];
        sortie += ALPHABET_URL[c & 63];
        i += 3;
    }
    // One leftover byte gives two characters and two give three, the missing low bits being zero
    // and no '=' added: "M" gives "TQ", "Ma" gives "TWE".
    const std::size_t reste = octets.size() - i;
    if (reste == 1) {
        const auto a = static_cast<unsigned char>(octets[i]);
        sortie += ALPHABET_URL[a >> 2];
        sortie += ALPHABET_URL[(a & 3) << 4];
    } else if (reste == 2) {
        const auto a = static_cast<unsigned char>(octets[i]);
        const auto b = static_cast<unsigned char>(octets[i + 1]);
        sortie += ALPHABET_URL[a >> 2];
        sortie += ALPHABET_URL[((a & 3) << 4) | (b >> 4)];
        sortie += ALPHABET_URL[(b & 15) << 2];
    }
    return sortie;
}

std::optional<std::string> depuis_base64url(std::string_view texte) {
    // A single character beyond the groups of four carries six bits, too few for a byte, so no
    // encoding has that length.
    if (texte.size() % 4 == 1)
        return std::nullopt;
    std::string sortie;
    sortie.reserve(texte.size() * 3 / 4);
    std::uint32_t accumulateur = 0;
    int bits = 0;
    for (char c : texte) {
        const int v = valeur_url(c);
        if (v < 0)
            return std::nullopt;
        // Old bits fall off the top of the 32-bit accumulator harmlessly, since at most the low
        // twelve are still needed. For "TQ", 19 and 16 give 1232 with 12 bits; shifting right by 4
        // yields 77, 'M', and the four bits left are zero. "TR" leaves a 1 there and is refused.
        accumulateur = (accumulateur << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            sortie += static_cast<char>((accumulateur >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero: a canonical encoding has only one form.
    if (bits > 0 && (accumulateur & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return sortie;
}

std::string hexa(std::string_view octets) {
    static constexpr char CHIFFRES[] = "0123456789abcdef";
    std::string sortie;
    sortie.reserve(octets.size() * 2);
    for (char c : octets) {
        const auto o = static_cast<unsigned char>(c);
        sortie += CHIFFRES[o >> 4];
        sortie += CHIFFRES[o & 15];
    }
    return sortie;
}

// Returns 64 hexadecimal characters, not the 32 raw bytes.
std::string sha256(std::string_view octets) {
    Empreinte e;
    e.ajouter(octets.data(), octets.size());
    return e.hexa_finale();
}

// Returns the 32 raw bytes, which can serve directly as the key of a further HMAC or be passed to
// hexa or base64url. A failure throws, so an empty result never stands for a signature.
std::string hmac_sha256(std::string_view cle, std::string_view message) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> sortie{};
    unsigned int longueur = 0;
    if (!HMAC(EVP_sha256(), cle.data(), static_cast<int>(cle.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), sortie.data(),
              &longueur))
        throw std::runtime_error("HMAC impossible");
    return std::string(reinterpret_cast<const char*>(sortie.data()), longueur);
}

bool egal_constant(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes one length for both sides, so unequal lengths must be ruled out first;
    // only the content is compared in constant time.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string octets_aleatoires(std::size_t n) {
    std::string sortie(n, '\0');
    // The string starts as zero bytes, so a failed draw has to throw or callers would receive a
    // predictable value.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(sortie.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("pas d'aléa disponible");
    return sortie;
}

std::string uuid_v4() {
    auto o = octets_aleatoires(16);
    // Sets the version and variant bits that RFC 4122 fixes, leaving 122 random ones: 0xFF becomes
    // 0x4F in byte 6 and 0xBF in byte 8.
    o[6] = static_cast<char>((static_cast<unsigned char>(o[6]) & 0x0F) | 0x40);
    o[8] = static_cast<char>((static_cast<unsigned char>(o[8]) & 0x3F) | 0x80);
    const auto h = hexa(o);
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                       h.substr(16, 4), h.substr(20, 12));
}

Empreinte::Empreinte() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 indisponible");
}

Empreinte::~Empreinte() {
    EVP_MD_CTX_free(ctx_);
}

void Empreinte::ajouter(const char* donnees, std::size_t n) {
    if (n > 0)
        EVP_DigestUpdate(ctx_, donnees, n);
}

// Ends the computation: OpenSSL allows no further update on a finalised context, so call this
// once, after the last ajouter.
std::string Empreinte::hexa_finale() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> sortie{};
    unsigned int longueur = 0;
    EVP_DigestFinal_ex(ctx_, sortie.data(), &longueur);
    return hexa(std::string_view(reinterpret_cast<const char*>(sortie.data()), longueur));
}

std::optional<std::string> sha256_fichier(const std::filesystem::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    if (!f)
        return std::nullopt;
    Empreinte e;
    std::vector<char> tampon(1 << 20);
    // The last read usually comes up short and sets the fail bit, yet gcount still tells how many
    // bytes arrived, so they are hashed before the loop ends. An empty file gives the digest of no
    // bytes.
    while (f) {
        f.read(tampon.data(), static_cast<std::streamsize>(tampon.size()));
        e.ajouter(tampon.data(), static_cast<std::size_t>(f.gcount()));
    }
    // End of file also stops the loop; only the bad bit marks a real read error, whose partial
    // digest must not be returned.
    if (f.bad())
        return std::nullopt;
    return e.hexa_finale();
}

// Wall-clock time, which can jump when the system clock is set, so it suits timestamps rather than
// measured durations.
std::int64_t micro_maintenant() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t maintenant_unix() {
    return micro_maintenant() / 1'000'000;
}

namespace {

std::tm en_utc(std::int64_t secondes) {
    const auto t = static_cast<std::time_t>(secondes);
    std::tm tm{};
    // gmtime_r fills the caller's structure, where gmtime would share a static one between
    // threads.
    gmtime_r(&t, &tm);
    return tm;
}

} // namespace

// Takes microseconds, unlike date_amz, which takes seconds. Zero padding keeps the width fixed, on
// which the sorting depends: 1000005 gives 1970-01-01T00:00:01.000005+00:00.
std::string horodatage(std::int64_t micro_unix) {
    const auto secondes = micro_unix / 1'000'000;
    const auto micro = micro_unix % 1'000'000;
    const auto tm = en_utc(secondes);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micro);
}

std::string horodatage_maintenant() {
    return horodatage(micro_maintenant());
}

std::string date_amz(std::int64_t secondes) {
    const auto tm = en_utc(secondes);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

int chiffre_hexa(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string pourcent_decoder(std::string_view texte, bool plus_en_espace) {
    std::string sortie;
    sortie.reserve(texte.size());
    for (std::size_t i = 0; i < texte.size(); ++i) {
        const char c = texte[i];
        // A '%' without two hexadecimal digits after it is kept as it stands, so "%4" and "%zz"
        // come out unchanged. Decoded bytes are not scanned again: "%2541" gives "%41". An escaped
        // "%2B" stays a plus even when plus_en_espace is set, since this branch comes first.
        if (c == '%' && i + 2 < texte.size()) {
            const int h = chiffre_hexa(texte[i + 1]);
            const int l = chiffre_hexa(texte[i + 2]);
            if (h >= 0 && l >= 0) {
                sortie += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        sortie += (plus_en_espace && c == '+') ? ' ' : c;
    }
    return sortie;
}

std::string pourcent_encoder(std::string_view texte) {
    std::string sortie;
    for (char c : texte) {
        const auto o = static_cast<unsigned char>(c);
        if ((o >= 'A' && o <= 'Z') || (o >= 'a' && o <= 'z') || (o >= '0' && o <= '9') ||
            o == '-' || o == '.' || o == '_' || o == '~')
            sortie += c;
        else
            sortie += fmt::format("%{:02X}", o);
    }
    return sortie;
}

std::vector<std::pair<std::string, std::string>> lire_formulaire(std::string_view corps) {
    std::vector<std::pair<std::string, std::string>> paires;
    std::size_t debut = 0;
    // Pairs are split before decoding, so an escaped "&" or "=" stays inside its value. "a=1&&b"
    // gives ("a", "1") and ("b", ""): empty pieces are dropped and a lone name gets an empty
    // value. The last piece sets debut past the end, which stops the loop.
    while (debut <= corps.size()) {
        auto fin = corps.find('&', debut);
        if (fin == std::string_view::npos)
            fin = corps.size();
        const auto morceau = corps.substr(debut, fin - debut);
        if (!morceau.empty()) {
            const auto egal = morceau.find('=');
            if (egal == std::string_view::npos)
                paires.emplace_back(pourcent_decoder(morceau, true), "");
            else
                paires.emplace_back(pourcent_decoder(morceau.substr(0, egal), true),
                                    pourcent_decoder(morceau.substr(egal + 1), true));
        }
        debut = fin + 1;
    }
    return paires;
}

// One pass over the input, so the "&" of an inserted entity is not escaped again. Both quote
// characters are covered, which lets the result sit inside a quoted attribute.
std::string echapper_html(std::string_view texte) {
    std::string sortie;
    for (char c : texte) {
        switch (c) {
        case '&':
            sortie += "&amp;";
            break;
        case '<':
            sortie += "&lt;";
            break;
        case '>':
            sortie += "&gt;";
            break;
        case '"':
            sortie += "&quot;";
            break;
        case '\'':
            sortie += "&#39;";
            break;
        default:
            sortie += c;
        }
    }
    return sortie;
}

// ASCII letters only, whatever the locale; accented UTF-8 letters keep their case.
std::string en_minuscules(std::string_view texte) {
    std::string sortie(texte);
    for (auto& c : sortie)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return sortie;
}

std::string rogner(std::string_view texte) {
    const auto blanc = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t debut = 0;
    std::size_t fin = texte.size();
    while (debut < fin && blanc(texte[debut]))
        ++debut;
    // Stopping at debut keeps text made only of blanks from running below the start; it gives an
    // empty string.
    while (fin > debut && blanc(texte[fin - 1]))
        --fin;
    return std::string(texte.substr(debut, fin - debut));
}

// Checks the shape alone, 36 characters with hyphens at four fixed places; either letter case
// passes, and version and variant are not looked at.
bool est_uuid(std::string_view texte) {
    if (texte.size() != 36)
        return false;
    for (std::size_t i = 0; i < texte.size(); ++i) {
        const char c = texte[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (chiffre_hexa(c) < 0) {
            return false;
        }
    }
    return true;
}

} // namespace velk::service_local
