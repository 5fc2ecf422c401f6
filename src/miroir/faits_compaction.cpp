// Compaction of the mirror journal: exact repeats dropped, in two sequential readings through a
// buffer, holding per distinct line its length, a digest and its last line number only.

#include "miroir/faits.hpp"

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "miroir/lignes_jsonl.hpp"
#include "socle/systeme.hpp"

namespace velk::miroir {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t TAMPON = 65'536;

// SipHash-1-3 with a zero key, fed in pieces.
class SipHash13 {
public:
    void ajouter(const unsigned char* octets, std::size_t n) {
        total_ += n;
        if (n_reste_ > 0) {
            while (n > 0 && n_reste_ < 8) {
                reste_ |= static_cast<std::uint64_t>(*octets++) << (8 * n_reste_++);
                --n;
            }
            if (n_reste_ < 8) {
                return;
            }
            bloc(reste_);
            reste_ = 0;
            n_reste_ = 0;
        }
        for (; n >= 8; n -= 8, octets += 8) {
            std::uint64_t m = 0;
            std::memcpy(&m, octets, 8);
            bloc(m); // little-endian machine: the bytes in SipHash's order
        }
        for (; n > 0; --n) {
            reste_ |= static_cast<std::uint64_t>(*octets++) << (8 * n_reste_++);
        }
    }

    std::uint64_t fin() {
        const std::uint64_t b = (static_cast<std::uint64_t>(total_) << 56) | reste_;
        bloc(b);
        v2_ ^= 0xff;
        ronde();
        ronde();
        ronde();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void ronde() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    void bloc(std::uint64_t m) {
        v3_ ^= m;
        ronde();
        v0_ ^= m;
    }

    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t reste_ = 0;
    unsigned n_reste_ = 0;
    std::uint64_t total_ = 0;
};

// UTF-8 validity of a text fed in pieces.
class ValideurUtf8 {
public:
    void ajouter(const unsigned char* p, std::size_t n) {
        std::size_t i = 0;
        while (bon_ && i < n) {
            if (restant_ == 0) {
                while (i + 8 <= n) {
                    std::uint64_t m = 0;
                    std::memcpy(&m, p + i, 8);
                    if ((m & 0x8080808080808080ULL) != 0) {
                        break;
                    }
                    i += 8;
                }
                if (i == n) {
                    break;
                }
                const unsigned char c = p[i++];
                if (c < 0x80) {
                    continue;
                }
                bas_ = 0x80;
                haut_ = 0xBF;
                if (c >= 0xC2 && c < 0xE0) {
                    restant_ = 1;
                } else if (c >= 0xE0 && c < 0xF0) {
                    restant_ = 2;
                    bas_ = c == 0xE0 ? 0xA0 : 0x80;
                    haut_ = c == 0xED ? 0x9F : 0xBF;
                } else if (c >= 0xF0 && c < 0xF5) {
                    restant_ = 3;
                    bas_ = c == 0xF0 ? 0x90 : 0x80;
                    haut_ = c == 0xF4 ? 0x8F : 0xBF;
                } else {
                    bon_ = false;
                }
            } else {
                const unsigned char c = p[i++];
                if (c < bas_ || c > haut_) {
                    bon_ = false;
                }
                bas_ = 0x80;
                haut_ = 0xBF;
                --restant_;
            }
        }
    }

    bool valide() const { return bon_ && restant_ == 0; }

private:
    bool bon_ = true;
    unsigned restant_ = 0;
    unsigned char bas_ = 0x80;
    unsigned char haut_ = 0xBF;
};

// Reads the file from its start and hands each line in pieces: `morceau(octets)` then
// `fin_de_ligne()`. A line ends at a line feed, which is not handed, and a carriage return just
// before it is dropped; a last line without a line feed ends with the file. False on a read
// error.
template <class Morceau, class FinDeLigne>
bool lire_lignes(const plateforme::Descripteur& fd, std::vector<unsigned char>& tampon,
                 Morceau&& morceau, FinDeLigne&& fin_de_ligne) {
    if (const auto debut = fd.aller(0); !debut || *debut != 0) {
        return false;
    }
    bool ouverte = false; // the current line has bytes already
    bool cr_retenu = false;
    const unsigned char retour = '\r';
    for (;;) {
        const auto lus = fd.lire(tampon.data(), tampon.size());
        if (!lus) {
            return false;
        }
        if (*lus == 0) {
            break;
        }
        const unsigned char* p = tampon.data();
        std::size_t n = *lus;
        while (n > 0) {
            const auto* saut = static_cast<const unsigned char*>(std::memchr(p, '\n', n));
            std::size_t longueur = saut ? static_cast<std::size_t>(saut - p) : n;
            if (cr_retenu && !(saut && longueur == 0)) {
                morceau(&retour, 1);
            }
            cr_retenu = false;
            if (longueur > 0 && p[longueur - 1] == '\r') {
                // Dropped when the line ends right here; held back when it may end in the next
                // read.
                --longueur;
                cr_retenu = !saut;
            }
            if (longueur > 0) {
                morceau(p, longueur);
            }
            if (!saut) {
                ouverte = true;
                break;
            }
            fin_de_ligne();
            ouverte = false;
            const std::size_t avance = static_cast<std::size_t>(saut - p) + 1;
            p += avance;
            n -= avance;
        }
    }
    if (cr_retenu) {
        morceau(&retour, 1);
    }
    if (ouverte) {
        fin_de_ligne();
    }
    return true;
}

// Open-addressing table: (length, digest) of each distinct line to its last line number.
class DernieresOccurrences {
public:
    void poser(std::uint64_t longueur, std::uint64_t empreinte, std::uint64_t numero) {
        if ((nombre_ + 1) * 4 > cases_.size() * 3) {
            agrandir();
        }
        Case& c = trouver(cases_, longueur, empreinte);
        if (c.derniere == VIDE) {
            ++nombre_;
            c.longueur = longueur;
            c.empreinte = empreinte;
        }
        c.derniere = numero;
    }

    std::uint64_t nombre() const { return nombre_; }

    template <class F> void pour_chaque(F&& f) const {
        for (const Case& c : cases_) {
            if (c.derniere != VIDE) {
                f(c.derniere);
            }
        }
    }

private:
    static constexpr std::uint64_t VIDE = UINT64_MAX;
    struct Case {
        std::uint64_t empreinte = 0;
        std::uint64_t longueur = 0;
        std::uint64_t derniere = VIDE;
    };

    static Case& trouver(std::vector<Case>& cases, std::uint64_t longueur,
                         std::uint64_t empreinte) {
        const std::size_t masque = cases.size() - 1;
        std::size_t i = static_cast<std::size_t>(empreinte ^ (longueur * 0x9E3779B97F4A7C15ULL));
        for (;; ++i) {
            Case& c = cases[i & masque];
            if (c.derniere == VIDE || (c.empreinte == empreinte && c.longueur == longueur)) {
                return c;
            }
        }
    }

    void agrandir() {
        std::vector<Case> neuves(cases_.empty() ? 1024 : cases_.size() * 2);
        for (const Case& c : cases_) {
            if (c.derniere != VIDE) {
                trouver(neuves, c.longueur, c.empreinte) = c;
            }
        }
        cases_ = std::move(neuves);
    }

    std::vector<Case> cases_;
    std::uint64_t nombre_ = 0;
};

// The size the open journal has now, or the bytes read through it when the system does not say.
std::uint64_t taille_actuelle(const plateforme::Descripteur& fd, std::uint64_t octets_lus) {
    const auto fiche = fd.examiner();
    return fiche ? fiche->taille : octets_lus;
}

} // namespace

std::optional<std::uint64_t> compacter_faits(const fs::path& journal) {
    const auto ouverte = plateforme::Descripteur::ouvrir(journal);
    if (!ouverte) {
        return std::nullopt;
    }
    const plateforme::Descripteur& entree = *ouverte;
    std::vector<unsigned char> tampon(TAMPON);

    // First reading: the last occurrence of every distinct readable line.
    DernieresOccurrences dernieres;
    std::uint64_t numero = 0;
    std::uint64_t octets_lus = 0;
    SipHash13 empreinte;
    ValideurUtf8 valideur;
    std::uint64_t longueur = 0;
    const bool lu = lire_lignes(
        entree, tampon,
        [&](const unsigned char* p, std::size_t n) {
            empreinte.ajouter(p, n);
            valideur.ajouter(p, n);
            longueur += n;
        },
        [&] {
            if (valideur.valide()) {
                dernieres.poser(longueur, empreinte.fin(), numero);
            }
            octets_lus += longueur + 1;
            ++numero;
            empreinte = SipHash13();
            valideur = ValideurUtf8();
            longueur = 0;
        });
    if (!lu) {
        return std::nullopt;
    }
    const std::uint64_t lignes = numero;
    if (dernieres.nombre() == lignes) {
        // Nothing to drop: the journal stays as it is.
        return taille_actuelle(entree, octets_lus);
    }
    std::vector<bool> garder(lignes, false);
    dernieres.pour_chaque([&](std::uint64_t n) { garder[n] = true; });

    fs::path compact = journal;
    compact.replace_extension("compact.jsonl");
    plateforme::Ouverture ecriture;
    ecriture.acces = plateforme::Ouverture::Acces::ecriture;
    ecriture.creer = true;
    ecriture.tronquer = true;
    ecriture.droits = 0600;
    const auto ouverte_sortie = plateforme::Descripteur::ouvrir(compact, ecriture);
    if (!ouverte_sortie) {
        return std::nullopt;
    }
    const plateforme::Descripteur& sortie = *ouverte_sortie;

    // Second reading: the kept lines in file order. Lines added by another process since the
    // first reading are kept as well.
    std::string sortant;
    sortant.reserve(TAMPON + 1);
    std::uint64_t ecrits = 0;
    bool bon = true;
    numero = 0;
    auto vider = [&] {
        if (bon && !sortant.empty()) {
            bon = ecrire_entier(sortie, sortant).has_value();
            ecrits += sortant.size();
        }
        sortant.clear();
    };
    const bool relu = lire_lignes(
        entree, tampon,
        [&](const unsigned char* p, std::size_t n) {
            if (numero >= lignes || garder[numero]) {
                sortant.append(reinterpret_cast<const char*>(p), n);
                if (sortant.size() >= TAMPON) {
                    vider();
                }
            }
        },
        [&] {
            if (numero >= lignes || garder[numero]) {
                sortant += '\n';
            }
            ++numero;
        });
    vider();
    if (!relu || !bon || !sortie.synchroniser()) {
        return std::nullopt;
    }
    if (std::rename(compact.c_str(), journal.c_str()) != 0) {
        // The journal stays as it was, and waits to grow before the next try; that one empties
        // the output.
        return taille_actuelle(entree, octets_lus);
    }
    return ecrits;
}

} // namespace velk::miroir
