#include "live/live.hpp"

#include "etat/texte.hpp"
#include "socle/systeme.hpp"

#include <zlib.h>

#include <array>
#include <memory>

namespace velk::live {

namespace {

// UTF-8 checked piece by piece: a sequence cut at the end of a piece waits for the next one.
class Utf8EnMorceaux {
public:
    void ajouter(std::string_view morceau) {
        if (!attente_.empty()) {
            const std::size_t manque = longueur(attente_[0]) - attente_.size();
            const std::size_t pris = std::min(manque, morceau.size());
            attente_.append(morceau.substr(0, pris));
            morceau.remove_prefix(pris);
            if (attente_.size() < longueur(attente_[0])) {
                return;
            }
            valide_ = valide_ && texte::est_utf8(attente_);
            attente_.clear();
        }
        const std::size_t coupe = fin_des_sequences_completes(morceau);
        valide_ = valide_ && texte::est_utf8(morceau.substr(0, coupe));
        attente_.assign(morceau.substr(coupe));
    }
    bool valide() const { return valide_ && attente_.empty(); }

private:
    // The length a lead byte announces; 1 for anything that cannot start a longer sequence (the
    // check then refuses it where it is invalid).
    static std::size_t longueur(char octet) {
        const auto o = static_cast<unsigned char>(octet);
        return o >= 0xF0 && o <= 0xF7 ? 4 : o >= 0xE0 ? 3 : o >= 0xC0 ? 2 : 1;
    }
    static std::size_t fin_des_sequences_completes(std::string_view m) {
        for (std::size_t recul = 1; recul <= 3 && recul <= m.size(); ++recul) {
            const std::size_t place = m.size() - recul;
            if ((static_cast<unsigned char>(m[place]) & 0xC0) != 0x80) {
                return place + longueur(m[place]) > m.size() ? place : m.size();
            }
        }
        return m.size();
    }

    std::string attente_;
    bool valide_ = true;
};

} // namespace

bool lire_set(const std::filesystem::path& chemin,
              const std::function<bool(std::string_view)>& morceau, std::size_t borne) {
    // Without waiting: a pipe named like a set must not block the scan; it is refused below.
    plateforme::Ouverture lecture;
    lecture.sans_attente = true;
    const auto fd = plateforme::Descripteur::ouvrir(chemin, lecture);
    if (!fd) {
        return false;
    }
    if (const auto etat = fd->examiner(); !etat || !etat->fichier()) {
        return false;
    }

    z_stream flux{};
    if (inflateInit2(&flux, 16 + MAX_WBITS) != Z_OK) { // gzip wrapper only, no raw or zlib data
        return false;
    }
    struct Fin {
        z_stream& flux;
        ~Fin() { inflateEnd(&flux); }
    } fin{flux};

    // Fixed buffers: nothing here grows with the set.
    auto entree = std::make_unique<std::array<unsigned char, 1 << 16>>();
    auto sortie = std::make_unique<std::array<char, 1 << 18>>();
    Utf8EnMorceaux utf8;
    std::size_t taille = 0;
    bool premier_bloc = true;
    bool fin_de_membre = false; // the last member ended; more bytes must start another one
    for (;;) {
        const auto lecture_bloc = fd->lire(entree->data(), entree->size());
        if (!lecture_bloc) {
            return false;
        }
        const std::size_t lu = *lecture_bloc;
        if (lu == 0) {
            // The data must end where a member ends (a cut member is damage).
            return fin_de_membre && utf8.valide();
        }
        if (premier_bloc) {
            // Not gzip (plain XML, say): refuse before inflating anything.
            if (lu < 2 || (*entree)[0] != 0x1f || (*entree)[1] != 0x8b) {
                return false;
            }
            premier_bloc = false;
        }
        flux.next_in = entree->data();
        flux.avail_in = static_cast<uInt>(lu);
        for (;;) {
            if (fin_de_membre && flux.avail_in > 0) {
                // Bytes after a member: another member (anything else fails its header check).
                if (inflateReset(&flux) != Z_OK) {
                    return false;
                }
                fin_de_membre = false;
            }
            flux.next_out = reinterpret_cast<Bytef*>(sortie->data());
            flux.avail_out = static_cast<uInt>(sortie->size());
            const int etat_zlib = inflate(&flux, Z_NO_FLUSH);
            if (etat_zlib != Z_OK && etat_zlib != Z_STREAM_END && etat_zlib != Z_BUF_ERROR) {
                return false;
            }
            const std::size_t produit = sortie->size() - flux.avail_out;
            taille += produit;
            if (taille > borne) {
                return false; // stop inflating at the bound
            }
            if (produit > 0) {
                const std::string_view piece(sortie->data(), produit);
                utf8.ajouter(piece);
                if (!morceau(piece)) {
                    return false;
                }
            }
            if (etat_zlib == Z_STREAM_END) {
                fin_de_membre = true;
                if (flux.avail_in == 0) {
                    break;
                }
                continue;
            }
            // A full output buffer may hide more output; otherwise the input is used up.
            if (flux.avail_out == 0) {
                continue;
            }
            if (flux.avail_in == 0 || etat_zlib == Z_BUF_ERROR) {
                break;
            }
        }
    }
}

std::optional<std::string> texte_du_set(const std::filesystem::path& chemin, std::size_t borne) {
    std::size_t taille = 0;
    if (!lire_set(
            chemin,
            [&](std::string_view morceau) {
                taille += morceau.size();
                return true;
            },
            borne)) {
        return std::nullopt;
    }
    std::string texte;
    texte.reserve(taille);
    // The file may have changed in between: it must give the same length again.
    if (!lire_set(
            chemin,
            [&](std::string_view morceau) {
                if (morceau.size() > taille - texte.size()) {
                    return false;
                }
                texte.append(morceau);
                return true;
            },
            borne) ||
        texte.size() != taille) {
        return std::nullopt;
    }
    return texte;
}

} // namespace velk::live
