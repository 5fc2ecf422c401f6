// dossier.json: the writer's exact byte layout and the strict reader.

#include "etat/registre.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "etat/chemins.hpp"

namespace velk::registre {

namespace {

// --- Writing ---

constexpr char HEX[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t sequence_utf8(const unsigned char* s, std::size_t reste) {
    const unsigned c = s[0];
    std::size_t n = 0;
    unsigned min2 = 0x80;
    unsigned max2 = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) {
            min2 = 0xA0;
        } else if (c == 0xED) {
            max2 = 0x9F; // no surrogates
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) {
            min2 = 0x90;
        } else if (c == 0xF4) {
            max2 = 0x8F;
        }
    } else {
        return 0;
    }
    if (reste < n || s[1] < min2 || s[1] > max2) {
        return 0;
    }
    for (std::size_t i = 2; i < n; ++i) {
        if ((s[i] & 0xC0U) != 0x80U) {
            return 0;
        }
    }
    return n;
}

// What a byte asks of the string writer: 0 copy it, 1 escape it, 2 check a UTF-8 sequence.
constexpr auto CLASSES = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 0x20; ++c) {
        t[c] = 1;
    }
    t['"'] = 1;
    t['\\'] = 1;
    for (unsigned c = 0x80; c < 0x100; ++c) {
        t[c] = 2;
    }
    return t;
}();

// The bytes of the file, written through a raw pointer: each entry first makes room for its
// worst case (six bytes per text byte), so that the copy loops need no bound checks.
class Ecriture {
public:
    // What `sortie` holds is overwritten in place: a buffer reused from the last write already
    // has the room, and growing it would only fill it with zeros first.
    explicit Ecriture(std::string& sortie) : sortie_(sortie) {}
    ~Ecriture() { sortie_.resize(utilise_); }

    // Room for `max` more bytes; the returned pointer is handed back to `avancer`.
    char* place(std::size_t max) {
        if (sortie_.size() - utilise_ < max) {
            sortie_.resize(std::max(sortie_.size() * 2, utilise_ + max + (1U << 16U)));
        }
        return sortie_.data() + utilise_;
    }
    void avancer(const char* fin) { utilise_ = static_cast<std::size_t>(fin - sortie_.data()); }

private:
    std::string& sortie_;
    std::size_t utilise_ = 0;
};

// The most a text can take once written (a byte kept by its escape "\u0000hh" takes eight).
constexpr std::size_t au_plus(std::string_view texte) {
    return texte.size() * 8 + 2;
}

char* litteral(char* p, std::string_view texte) {
    std::memcpy(p, texte.data(), texte.size());
    return p + texte.size();
}

// A JSON string. A byte that is not part of valid UTF-8 (a path's name made on another system)
// and a NUL byte are written as U+0000 and the byte's two hexadecimal digits, the escape of
// `chemins::texte_fidele` that the reader undoes: the key keeps the path's bytes.
char* octet_echappe(char* p, unsigned c) {
    p = litteral(p, "\\u0000");
    *p++ = HEX[c >> 4U];
    *p++ = HEX[c & 0xFU];
    return p;
}

char* texte_json(char* p, std::string_view texte) {
    *p++ = '"';
    const auto* octets = reinterpret_cast<const unsigned char*>(texte.data());
    const std::size_t taille = texte.size();
    std::size_t i = 0;
    while (i < taille) {
        const unsigned c = octets[i];
        const unsigned classe = CLASSES[c];
        if (classe == 0) {
            *p++ = static_cast<char>(c);
            ++i;
            continue;
        }
        if (classe == 2) {
            const std::size_t n = sequence_utf8(octets + i, taille - i);
            if (n != 0) {
                std::memcpy(p, octets + i, n);
                p += n;
                i += n;
            } else {
                p = octet_echappe(p, c);
                ++i;
            }
            continue;
        }
        if (c == 0) {
            p = octet_echappe(p, c);
            ++i;
            continue;
        }
        *p++ = '\\';
        switch (c) {
        case '"':
        case '\\':
            *p++ = static_cast<char>(c);
            break;
        case '\n':
            *p++ = 'n';
            break;
        case '\r':
            *p++ = 'r';
            break;
        case '\t':
            *p++ = 't';
            break;
        case '\b':
            *p++ = 'b';
            break;
        case '\f':
            *p++ = 'f';
            break;
        default:
            p = litteral(p, "u00");
            *p++ = HEX[c >> 4U];
            *p++ = HEX[c & 0xFU];
        }
        ++i;
    }
    *p++ = '"';
    return p;
}

constexpr std::size_t CHIFFRES_MAX = 20;

char* nombre(char* p, std::uint64_t n) {
    return std::to_chars(p, p + CHIFFRES_MAX, n).ptr;
}

// --- Reading ---

enum Champ : unsigned { FICHIER, PROJET, VERSION, EMPREINTE, TAILLE, MODIFIE, ORIGINE, AUCUN };
constexpr unsigned TOUS_LES_CHAMPS = (1U << 7U) - 1U;

Champ champ_de(std::string_view cle) {
    switch (cle.size()) {
    case 6:
        return cle == "projet" ? PROJET : cle == "taille" ? TAILLE : AUCUN;
    case 7:
        return cle == "fichier"   ? FICHIER
               : cle == "version" ? VERSION
               : cle == "modifie" ? MODIFIE
               : cle == "origine" ? ORIGINE
                                  : AUCUN;
    case 9:
        return cle == "empreinte" ? EMPREINTE : AUCUN;
    default:
        return AUCUN;
    }
}

constexpr bool blanc(unsigned c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

constexpr bool chiffre(unsigned c) {
    return c - '0' < 10U;
}

// The first byte from `p` on that a text cannot simply copy: '"', '\\', a control byte or the
// start of a multi-byte sequence; `fin` when there is none. Eight bytes at a time: in each word,
// the lowest flagged byte is always a true one (a borrow only ever flags bytes above it).
const unsigned char* special(const unsigned char* p, const unsigned char* fin) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t UN = 0x0101010101010101ULL;
        constexpr std::uint64_t HAUTS = 0x8080808080808080ULL;
        while (fin - p >= 8) {
            std::uint64_t x = 0;
            std::memcpy(&x, p, 8);
            const std::uint64_t guillemet = x ^ (UN * '"');
            const std::uint64_t barre = x ^ (UN * '\\');
            const std::uint64_t marques = (((guillemet - UN) & ~guillemet) |
                                           ((barre - UN) & ~barre) | ((x - UN * 0x20U) & ~x) | x) &
                                          HAUTS;
            if (marques != 0) {
                return p + (std::countr_zero(marques) >> 3U);
            }
            p += 8;
        }
    }
    while (p < fin && CLASSES[*p] == 0) {
        ++p;
    }
    return p;
}

int valeur_hex(unsigned c) {
    if (chiffre(c)) {
        return static_cast<int>(c - '0');
    }
    c |= 0x20U;
    if (c >= 'a' && c <= 'f') {
        return static_cast<int>(c - 'a' + 10);
    }
    return -1;
}

void ajouter_utf8(std::string& sortie, std::uint32_t point) {
    if (point < 0x80) {
        sortie.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        sortie.push_back(static_cast<char>(0xC0U | (point >> 6U)));
        sortie.push_back(static_cast<char>(0x80U | (point & 0x3FU)));
    } else if (point < 0x10000) {
        sortie.push_back(static_cast<char>(0xE0U | (point >> 12U)));
        sortie.push_back(static_cast<char>(0x80U | ((point >> 6U) & 0x3FU)));
        sortie.push_back(static_cast<char>(0x80U | (point & 0x3FU)));
    } else {
        sortie.push_back(static_cast<char>(0xF0U | (point >> 18U)));
        sortie.push_back(static_cast<char>(0x80U | ((point >> 12U) & 0x3FU)));
        sortie.push_back(static_cast<char>(0x80U | ((point >> 6U) & 0x3FU)));
        sortie.push_back(static_cast<char>(0x80U | (point & 0x3FU)));
    }
}

// The strict reader of dossier.json, straight over its bytes into the registry. It accepts
// exactly the JSON of RFC 8259 (white space, strings with their escapes and paired surrogates,
// well-formed UTF-8, numbers by the grammar, literals, nothing after the value) and, on top of
// it, the registry's shape: "projets" and "fichiers" once each, folder entries holding texts,
// file entries holding each member of a Fiche once with its type (non-negative integers that fit,
// the version in 32 bits). Members it does not know are skipped whatever valid JSON they hold,
// nested as deep as they like; within a map the later key wins. No DOM is ever built.
class Balayeur {
public:
    Balayeur(std::string_view octets, Registre& registre)
        : debut_(reinterpret_cast<const unsigned char*>(octets.data())), p_(debut_),
          fin_(debut_ + octets.size()), registre_(registre) {}

    bool lire() {
        blancs();
        if (!attendre('{', "le document n'est pas un objet")) {
            return false;
        }
        bool projets_vu = false;
        bool fichiers_vu = false;
        std::string_view cle;
        for (bool premier = true;; premier = false) {
            const int suite = membre(premier, cle);
            if (suite < 0) {
                return false;
            }
            if (suite == 0) {
                break;
            }
            if (cle == "projets") {
                if (projets_vu) {
                    return refuser("membre « projets » répété");
                }
                projets_vu = true;
                if (!projets()) {
                    return false;
                }
            } else if (cle == "fichiers") {
                if (fichiers_vu) {
                    return refuser("membre « fichiers » répété");
                }
                fichiers_vu = true;
                if (!fichiers()) {
                    return false;
                }
            } else if (!sauter()) {
                return false;
            }
        }
        if (!projets_vu || !fichiers_vu) {
            return refuser("membre « projets » ou « fichiers » absent");
        }
        blancs();
        if (p_ != fin_) {
            return refuser("données après la fin du document");
        }
        return true;
    }

    const std::string& erreur() const { return erreur_; }

private:
    void blancs() {
        while (p_ < fin_ && blanc(*p_)) {
            ++p_;
        }
    }

    bool attendre(unsigned char c, const char* sinon) {
        if (p_ < fin_ && *p_ == c) {
            ++p_;
            return true;
        }
        return refuser(sinon);
    }

    // Past the opening brace or a value of an object: 1 with the next member's key in `cle`
    // (its value next, white space skipped), 0 at the closing brace, -1 on a fault.
    int membre(bool premier, std::string_view& cle) {
        blancs();
        if (p_ < fin_ && *p_ == '}') {
            // "{}" closes at once; after a member, so does "}" (a comma then "}" is refused
            // below, where a key is expected).
            ++p_;
            return 0;
        }
        if (!premier) {
            if (!attendre(',', "« , » ou « } » attendu")) {
                return -1;
            }
            blancs();
        }
        if (p_ == fin_ || *p_ != '"') {
            refuser("clé attendue");
            return -1;
        }
        if (!texte(cle)) {
            return -1;
        }
        blancs();
        if (!attendre(':', "« : » attendu")) {
            return -1;
        }
        blancs();
        return 1;
    }

    // The string at `p_` (its opening quote), validated and decoded: a view of the input when it
    // holds no escape, else of `tampon_`. Valid until the next string.
    bool texte(std::string_view& vue) {
        const unsigned char* p = p_ + 1;
        const unsigned char* morceau = p; // start of the bytes not yet copied to `tampon_`
        bool echappe = false;
        for (;;) {
            p = special(p, fin_);
            if (p == fin_) {
                p_ = p;
                return refuser("texte non terminé");
            }
            const unsigned c = *p;
            if (c == '"') {
                if (!echappe) {
                    vue = std::string_view(reinterpret_cast<const char*>(morceau),
                                           static_cast<std::size_t>(p - morceau));
                } else {
                    tampon_.append(reinterpret_cast<const char*>(morceau),
                                   static_cast<std::size_t>(p - morceau));
                    vue = tampon_;
                }
                p_ = p + 1;
                return true;
            }
            if (c >= 0x80) {
                const std::size_t n = sequence_utf8(p, static_cast<std::size_t>(fin_ - p));
                if (n == 0) {
                    p_ = p;
                    return refuser("UTF-8 invalide dans un texte");
                }
                p += n;
                continue;
            }
            if (c != '\\') {
                p_ = p;
                return refuser(c == 0 ? "octet NUL" : "caractère de contrôle dans un texte");
            }
            if (!echappe) {
                tampon_.clear();
                echappe = true;
            }
            tampon_.append(reinterpret_cast<const char*>(morceau),
                           static_cast<std::size_t>(p - morceau));
            p_ = p;
            if (!echappement()) {
                return false;
            }
            p = p_;
            morceau = p;
        }
    }

    // The escape at `p_` (its backslash), appended to `tampon_`; `p_` then stands past it.
    bool echappement() {
        if (fin_ - p_ < 2) {
            return refuser("échappement tronqué");
        }
        const unsigned c = p_[1];
        p_ += 2;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            tampon_.push_back(static_cast<char>(c));
            return true;
        case 'b':
            tampon_.push_back('\b');
            return true;
        case 'f':
            tampon_.push_back('\f');
            return true;
        case 'n':
            tampon_.push_back('\n');
            return true;
        case 'r':
            tampon_.push_back('\r');
            return true;
        case 't':
            tampon_.push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return refuser("échappement inconnu");
        }
        std::uint32_t point = 0;
        if (!quatre_hex(point)) {
            return false;
        }
        if (point >= 0xDC00 && point <= 0xDFFF) {
            return refuser("seconde moitié d'une paire de substitution sans la première");
        }
        if (point >= 0xD800 && point <= 0xDBFF) {
            std::uint32_t second = 0;
            if (fin_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                return refuser("première moitié d'une paire de substitution sans la seconde");
            }
            p_ += 2;
            if (!quatre_hex(second)) {
                return false;
            }
            if (second < 0xDC00 || second > 0xDFFF) {
                return refuser("première moitié d'une paire de substitution sans la seconde");
            }
            point = 0x10000U + ((point - 0xD800U) << 10U) + (second - 0xDC00U);
        }
        ajouter_utf8(tampon_, point);
        return true;
    }

    bool quatre_hex(std::uint32_t& point) {
        if (fin_ - p_ < 4) {
            return refuser("échappement \\u tronqué");
        }
        for (int i = 0; i < 4; ++i) {
            const int v = valeur_hex(p_[i]);
            if (v < 0) {
                return refuser("échappement \\u invalide");
            }
            point = (point << 4U) | static_cast<std::uint32_t>(v);
        }
        p_ += 4;
        return true;
    }

    // A string value copied into `sortie`.
    bool texte_dans(std::string& sortie) {
        if (p_ == fin_ || *p_ != '"') {
            return refuser(p_ < fin_ && (chiffre(*p_) || *p_ == '-') ? "nombre inattendu"
                                                                     : "texte attendu");
        }
        std::string_view vue;
        if (!texte(vue)) {
            return false;
        }
        sortie.assign(vue);
        return true;
    }

    // A non-negative integer that fits in 64 bits, written as JSON writes an integer.
    bool entier(std::uint64_t& valeur) {
        if (p_ == fin_ || !chiffre(*p_)) {
            return refuser(p_ < fin_ && *p_ == '-'   ? "nombre négatif"
                           : p_ < fin_ && *p_ == '"' ? "texte à la place d'un nombre"
                                                     : "nombre attendu");
        }
        std::uint64_t v = 0;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < fin_ && chiffre(*p_)) {
                const unsigned d = *p_ - '0';
                if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    return refuser("nombre hors limites");
                }
                v = v * 10 + d;
                ++p_;
            }
        }
        if (p_ < fin_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
            return refuser("nombre non entier");
        }
        valeur = v;
        return true;
    }

    // A text as the writer kept it: its escape of bytes that are not UTF-8 undone
    // (`chemins::octets_fideles`).
    bool texte_fidele_dans(std::string& texte) {
        if (!texte_dans(texte)) {
            return false;
        }
        if (texte.find('\0') != std::string::npos) {
            texte = chemins::octets_fideles(texte);
        }
        return true;
    }

    // The folder entries: path -> project.
    bool projets() {
        if (!attendre('{', "« projets » n'est pas un objet")) {
            return false;
        }
        std::string_view cle;
        for (bool premier = true;; premier = false) {
            const int suite = membre(premier, cle);
            if (suite <= 0) {
                return suite == 0;
            }
            std::string chemin = chemins::octets_fideles(cle);
            std::string projet;
            if (!texte_fidele_dans(projet)) {
                return false;
            }
            registre_.projets.insert_or_assign(std::move(chemin), std::move(projet));
        }
    }

    // The file entries: path -> Fiche.
    bool fichiers() {
        if (!attendre('{', "« fichiers » n'est pas un objet")) {
            return false;
        }
        std::string_view cle;
        for (bool premier = true;; premier = false) {
            const int suite = membre(premier, cle);
            if (suite <= 0) {
                return suite == 0;
            }
            std::string chemin = chemins::octets_fideles(cle);
            Fiche fiche;
            if (!lire_fiche(fiche)) {
                return false;
            }
            registre_.fichiers.insert_or_assign(std::move(chemin), std::move(fiche));
        }
    }

    bool lire_fiche(Fiche& fiche) {
        if (!attendre('{', "une fiche n'est pas un objet")) {
            return false;
        }
        unsigned vus = 0;
        std::string_view cle;
        for (bool premier = true;; premier = false) {
            const int suite = membre(premier, cle);
            if (suite < 0) {
                return false;
            }
            if (suite == 0) {
                break;
            }
            const Champ champ = champ_de(cle);
            if (champ == AUCUN) {
                if (!sauter()) {
                    return false;
                }
                continue;
            }
            if ((vus & (1U << champ)) != 0) {
                return refuser("membre de fiche répété");
            }
            vus |= 1U << champ;
            bool bon = false;
            std::uint64_t n = 0;
            switch (champ) {
            case FICHIER:
                bon = texte_fidele_dans(fiche.fichier);
                break;
            case PROJET:
                bon = texte_fidele_dans(fiche.projet);
                break;
            case EMPREINTE:
                bon = texte_fidele_dans(fiche.empreinte);
                break;
            case ORIGINE:
                bon = texte_fidele_dans(fiche.origine);
                break;
            case VERSION:
                bon = entier(n);
                if (bon && n > std::numeric_limits<std::uint32_t>::max()) {
                    return refuser("version hors limites");
                }
                fiche.version = static_cast<std::uint32_t>(n);
                break;
            case TAILLE:
                bon = entier(fiche.taille);
                break;
            case MODIFIE:
                bon = entier(fiche.modifie);
                break;
            case AUCUN:
                break;
            }
            if (!bon) {
                return false;
            }
        }
        if (vus != TOUS_LES_CHAMPS) {
            return refuser("membre de fiche absent");
        }
        return true;
    }

    // Any one JSON value, checked and dropped. Containers are followed with a stack of their
    // closing brackets rather than by recursion: a skipped member may nest as deep as it likes.
    bool sauter() {
        pile_.clear();
        for (;;) {
            // A value.
            blancs();
            if (p_ == fin_) {
                return refuser("valeur attendue");
            }
            const unsigned c = *p_;
            if (c == '{' || c == '[') {
                ++p_;
                blancs();
                const char fermeture = c == '{' ? '}' : ']';
                if (p_ < fin_ && *p_ == fermeture) {
                    ++p_;
                } else {
                    pile_.push_back(fermeture);
                    if (fermeture == '}' && !cle_sautee()) {
                        return false;
                    }
                    continue;
                }
            } else if (c == '"') {
                std::string_view vue;
                if (!texte(vue)) {
                    return false;
                }
            } else if (c == '-' || chiffre(c)) {
                if (!nombre_saute()) {
                    return false;
                }
            } else if (!mot("true") && !mot("false") && !mot("null")) {
                return refuser("valeur attendue");
            }
            // After a value: close what ends here, or go on to the next element or member.
            for (;;) {
                if (pile_.empty()) {
                    return true;
                }
                blancs();
                if (p_ < fin_ && *p_ == static_cast<unsigned char>(pile_.back())) {
                    ++p_;
                    pile_.pop_back();
                    continue;
                }
                if (!attendre(',', "« , » ou fin de conteneur attendue")) {
                    return false;
                }
                if (pile_.back() == '}') {
                    blancs();
                    if (!cle_sautee()) {
                        return false;
                    }
                }
                break;
            }
        }
    }

    // A member's key and its colon, inside a skipped object.
    bool cle_sautee() {
        if (p_ == fin_ || *p_ != '"') {
            return refuser("clé attendue");
        }
        std::string_view vue;
        if (!texte(vue)) {
            return false;
        }
        blancs();
        return attendre(':', "« : » attendu");
    }

    bool mot(std::string_view m) {
        if (static_cast<std::size_t>(fin_ - p_) >= m.size() &&
            std::memcmp(p_, m.data(), m.size()) == 0) {
            p_ += m.size();
            return true;
        }
        return false;
    }

    // A number by JSON's grammar. One that is neither an integer fitting in 64 bits (signed when
    // negative) nor a finite double is refused, as the parser this reader replaces refused it.
    bool nombre_saute() {
        const unsigned char* debut = p_;
        const bool negatif = *p_ == '-';
        if (negatif) {
            ++p_;
        }
        if (p_ == fin_ || !chiffre(*p_)) {
            return refuser("nombre invalide");
        }
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < fin_ && chiffre(*p_)) {
                ++p_;
            }
        }
        bool entier_seul = true;
        if (p_ < fin_ && *p_ == '.') {
            entier_seul = false;
            ++p_;
            if (p_ == fin_ || !chiffre(*p_)) {
                return refuser("nombre invalide");
            }
            while (p_ < fin_ && chiffre(*p_)) {
                ++p_;
            }
        }
        if (p_ < fin_ && (*p_ == 'e' || *p_ == 'E')) {
            entier_seul = false;
            ++p_;
            if (p_ < fin_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            if (p_ == fin_ || !chiffre(*p_)) {
                return refuser("nombre invalide");
            }
            while (p_ < fin_ && chiffre(*p_)) {
                ++p_;
            }
        }
        const std::string_view jeton(reinterpret_cast<const char*>(debut),
                                     static_cast<std::size_t>(p_ - debut));
        if (entier_seul) {
            if (negatif) {
                std::int64_t v = 0;
                const auto r = std::from_chars(jeton.data(), jeton.data() + jeton.size(), v);
                if (r.ec == std::errc{}) {
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                const auto r = std::from_chars(jeton.data(), jeton.data() + jeton.size(), v);
                if (r.ec == std::errc{}) {
                    return true;
                }
            }
        }
        // As the C library reads it, with the decimal point of the current locale.
        std::string texte(jeton);
        const char* locale = std::localeconv()->decimal_point;
        const char point = locale == nullptr ? '.' : *locale;
        std::replace(texte.begin(), texte.end(), '.', point);
        if (!std::isfinite(std::strtod(texte.c_str(), nullptr))) {
            return refuser("nombre hors limites");
        }
        return true;
    }

    bool refuser(const char* raison) {
        erreur_ = fmt::format("{} à l'octet {}", raison, p_ - debut_);
        return false;
    }

    const unsigned char* debut_;
    const unsigned char* p_;
    const unsigned char* fin_;
    Registre& registre_;
    std::string tampon_; // a string with escapes, decoded
    std::string pile_;   // closing brackets of the containers a skip is in
    std::string erreur_;
};

} // namespace

std::string cle_de(const std::filesystem::path& chemin) {
    return chemin.native();
}

std::string encoder(const Registre& registre) {
    std::string sortie;
    encoder(registre, sortie);
    return sortie;
}

void encoder(const Registre& registre, std::string& sortie) {
    Ecriture ecriture(sortie);
    char* p = ecriture.place(64);
    p = litteral(p, "{\n  \"projets\": {");
    bool premier = true;
    for (const auto& [cle, valeur] : registre.projets) {
        ecriture.avancer(p);
        p = ecriture.place(au_plus(cle) + au_plus(valeur) + 16);
        p = litteral(p, premier ? std::string_view("\n    ") : std::string_view(",\n    "));
        premier = false;
        p = texte_json(p, cle);
        p = litteral(p, ": ");
        p = texte_json(p, valeur);
    }
    ecriture.avancer(p);
    p = ecriture.place(64);
    p = litteral(p, premier ? std::string_view("},\n  \"fichiers\": {")
                            : std::string_view("\n  },\n  \"fichiers\": {"));
    premier = true;
    for (const auto& [cle, fiche] : registre.fichiers) {
        ecriture.avancer(p);
        p = ecriture.place(au_plus(cle) + au_plus(fiche.fichier) + au_plus(fiche.projet) +
                           au_plus(fiche.empreinte) + au_plus(fiche.origine) + 3 * CHIFFRES_MAX +
                           160);
        p = litteral(p, premier ? std::string_view("\n    ") : std::string_view(",\n    "));
        premier = false;
        p = texte_json(p, cle);
        p = litteral(p, ": {\n      \"fichier\": ");
        p = texte_json(p, fiche.fichier);
        p = litteral(p, ",\n      \"projet\": ");
        p = texte_json(p, fiche.projet);
        p = litteral(p, ",\n      \"version\": ");
        p = nombre(p, fiche.version);
        p = litteral(p, ",\n      \"empreinte\": ");
        p = texte_json(p, fiche.empreinte);
        p = litteral(p, ",\n      \"taille\": ");
        p = nombre(p, fiche.taille);
        p = litteral(p, ",\n      \"modifie\": ");
        p = nombre(p, fiche.modifie);
        p = litteral(p, ",\n      \"origine\": ");
        p = texte_json(p, fiche.origine);
        p = litteral(p, "\n    }");
    }
    ecriture.avancer(p);
    p = ecriture.place(16);
    p = litteral(p, premier ? std::string_view("}\n}") : std::string_view("\n  }\n}"));
    ecriture.avancer(p);
}

Resultat<Registre> decoder(std::string_view octets) {
    // Named apart: the file never has one, and it is the likeliest slip of a hand edit.
    if (octets.starts_with("\xEF\xBB\xBF")) {
        return Echec("marque d'ordre des octets");
    }
    Registre registre;
    // Every file's entry the program writes takes some 400 bytes: room for the entries of a file
    // this size, so that the table is not rebuilt as it fills.
    registre.fichiers.reserve(octets.size() / 256);
    Balayeur balayeur(octets, registre);
    if (!balayeur.lire()) {
        return Echec(balayeur.erreur());
    }
    return registre;
}

} // namespace velk::registre
