// dossier.json: the writer's exact byte layout and the strict reader.

#include "etat/registre.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "etat/chemins.hpp"
#include "etat/json.hpp"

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

// Builds the registry straight from the parser's events, so that a repeated member, a wrong
// type or a number out of range is refused where it stands and no DOM is ever built.
class Lecteur final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit Lecteur(Registre& registre) : registre_(registre) {}

    bool null() override { return scalaire("null"); }
    bool boolean(bool) override { return scalaire("booléen"); }
    bool number_integer(number_integer_t) override {
        // The parser gives this event only to numbers written with a minus sign, "-0" included.
        return scalaire("nombre négatif");
    }
    bool number_unsigned(number_unsigned_t valeur) override {
        if (saut_ > 0 || sauter_scalaire()) {
            return true;
        }
        if (lieu_ != Lieu::fiche || (champ_ != VERSION && champ_ != TAILLE && champ_ != MODIFIE)) {
            return refuser("nombre inattendu");
        }
        if (champ_ == VERSION) {
            if (valeur > std::numeric_limits<std::uint32_t>::max()) {
                return refuser("version hors limites");
            }
            fiche_.version = static_cast<std::uint32_t>(valeur);
        } else if (champ_ == TAILLE) {
            fiche_.taille = valeur;
        } else {
            fiche_.modifie = valeur;
        }
        return true;
    }
    bool number_float(number_float_t, const string_t&) override {
        // Fractions, exponents, and integers too large for 64 bits all arrive here.
        return scalaire("nombre non entier ou hors limites");
    }
    // Texts and keys are copied, never moved, out of the parser: its one buffer then keeps its
    // size from one text to the next, and each text kept costs one allocation of its own size
    // instead of the buffer's growth from nothing every time. The copy undoes the writer's
    // escape of bytes that are not UTF-8 (`chemins::octets_fideles`).
    bool string(string_t& valeur) override {
        if (saut_ > 0 || sauter_scalaire()) {
            return true;
        }
        if (lieu_ == Lieu::projets) {
            registre_.projets.insert_or_assign(std::move(cle_), chemins::octets_fideles(valeur));
            return true;
        }
        if (lieu_ != Lieu::fiche) {
            return refuser("texte inattendu");
        }
        switch (champ_) {
        case FICHIER:
            fiche_.fichier = chemins::octets_fideles(valeur);
            return true;
        case PROJET:
            fiche_.projet = chemins::octets_fideles(valeur);
            return true;
        case EMPREINTE:
            fiche_.empreinte = chemins::octets_fideles(valeur);
            return true;
        case ORIGINE:
            fiche_.origine = chemins::octets_fideles(valeur);
            return true;
        default:
            return refuser("texte à la place d'un nombre");
        }
    }
    bool binary(binary_t&) override { return refuser("binaire"); }

    bool start_object(std::size_t) override {
        if (saut_ > 0 || sauter_) {
            sauter_ = false;
            ++saut_;
            return true;
        }
        switch (lieu_) {
        case Lieu::debut:
            lieu_ = Lieu::document;
            return true;
        case Lieu::valeur_projets:
            lieu_ = Lieu::projets;
            return true;
        case Lieu::valeur_fichiers:
            lieu_ = Lieu::fichiers;
            return true;
        case Lieu::valeur_fiche:
            lieu_ = Lieu::fiche;
            fiche_ = Fiche{};
            vus_ = 0;
            return true;
        default:
            return refuser("objet inattendu");
        }
    }
    bool key(string_t& cle) override {
        if (saut_ > 0) {
            return true;
        }
        switch (lieu_) {
        case Lieu::document:
            if (cle == "projets") {
                if (projets_vu_) {
                    return refuser("membre « projets » répété");
                }
                projets_vu_ = true;
                lieu_ = Lieu::valeur_projets;
            } else if (cle == "fichiers") {
                if (fichiers_vu_) {
                    return refuser("membre « fichiers » répété");
                }
                fichiers_vu_ = true;
                lieu_ = Lieu::valeur_fichiers;
            } else {
                sauter_ = true;
            }
            return true;
        case Lieu::projets:
            cle_ = chemins::octets_fideles(cle);
            return true;
        case Lieu::fichiers:
            cle_ = chemins::octets_fideles(cle);
            lieu_ = Lieu::valeur_fiche;
            return true;
        case Lieu::fiche:
            champ_ = champ_de(cle);
            if (champ_ == AUCUN) {
                sauter_ = true;
                return true;
            }
            if ((vus_ & (1U << champ_)) != 0) {
                return refuser("membre de fiche répété");
            }
            vus_ |= 1U << champ_;
            return true;
        default:
            return refuser("clé inattendue");
        }
    }
    bool end_object() override {
        if (saut_ > 0) {
            --saut_;
            return true;
        }
        switch (lieu_) {
        case Lieu::document:
            if (!projets_vu_ || !fichiers_vu_) {
                return refuser("membre « projets » ou « fichiers » absent");
            }
            lieu_ = Lieu::fin;
            return true;
        case Lieu::projets:
        case Lieu::fichiers:
            lieu_ = Lieu::document;
            return true;
        case Lieu::fiche:
            if (vus_ != TOUS_LES_CHAMPS) {
                return refuser("membre de fiche absent");
            }
            registre_.fichiers.insert_or_assign(std::move(cle_), std::move(fiche_));
            lieu_ = Lieu::fichiers;
            return true;
        default:
            return refuser("fin d'objet inattendue");
        }
    }
    bool start_array(std::size_t) override {
        if (saut_ > 0 || sauter_) {
            sauter_ = false;
            ++saut_;
            return true;
        }
        return refuser("tableau inattendu");
    }
    bool end_array() override {
        if (saut_ > 0) {
            --saut_;
            return true;
        }
        return refuser("fin de tableau inattendue");
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& erreur) override {
        if (erreur_.empty()) {
            erreur_ = "JSON invalide à l'octet " + std::to_string(position) + " : " + erreur.what();
        }
        return false;
    }

    const std::string& erreur() const { return erreur_; }
    bool complet() const { return lieu_ == Lieu::fin; }

private:
    enum class Lieu {
        debut,           // before the document
        document,        // among the top-level members
        valeur_projets,  // after the key "projets"
        projets,         // among the folder entries
        valeur_fichiers, // after the key "fichiers"
        fichiers,        // among the file entries
        valeur_fiche,    // after a file's key
        fiche,           // among a Fiche's members
        fin,
    };

    // A scalar that only a skipped member may hold.
    bool scalaire(const char* quoi) {
        if (saut_ > 0 || sauter_scalaire()) {
            return true;
        }
        return refuser(quoi);
    }
    // A skipped member's value that is a scalar ends the skip at once.
    bool sauter_scalaire() {
        if (sauter_) {
            sauter_ = false;
            return true;
        }
        return false;
    }
    bool refuser(std::string raison) {
        erreur_ = std::move(raison);
        return false;
    }

    Registre& registre_;
    Lieu lieu_ = Lieu::debut;
    bool projets_vu_ = false;
    bool fichiers_vu_ = false;
    bool sauter_ = false;  // the next value belongs to a member that is skipped
    std::size_t saut_ = 0; // depth inside a skipped container
    std::string cle_;      // key of the entry being read
    Fiche fiche_;
    Champ champ_ = AUCUN;
    unsigned vus_ = 0; // members of the current Fiche already read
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
    // The parser would skip a byte-order mark silently; the file never has one.
    if (octets.starts_with("\xEF\xBB\xBF")) {
        return Echec("marque d'ordre des octets");
    }
    // The parser would stop at a NUL as at the end and take what follows for nothing.
    if (const auto nul = json::octet_nul(octets)) {
        return Echec(fmt::format("octet NUL à la position {}", *nul));
    }
    Registre registre;
    // Every file's entry the program writes takes some 400 bytes: room for the entries of a file
    // this size, so that the table is not rebuilt as it fills.
    registre.fichiers.reserve(octets.size() / 256);
    Lecteur lecteur(registre);
    // Bytes as unsigned characters: the parser for this input is then compiled here, around
    // this reader, rather than called in the shared copy of etat/json.hpp's, whose lexer is not
    // inlined into its loop and reads each byte through a call.
    const auto* debut = reinterpret_cast<const unsigned char*>(octets.data());
    const bool lu = nlohmann::json::sax_parse(debut, debut + octets.size(), &lecteur);
    if (!lu || !lecteur.complet()) {
        return Echec(lecteur.erreur().empty() ? std::string("JSON invalide") : lecteur.erreur());
    }
    return registre;
}

} // namespace velk::registre
