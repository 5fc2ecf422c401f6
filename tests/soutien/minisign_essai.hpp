#pragma once
// A minisign key pair made for one test, with its public-key and signature files written in
// minisign's own formats (so that the `minisign` tool accepts them), and the base64 forms that the
// program's settings and the update manifest carry.

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <sodium.h>

namespace velk::soutien {

inline std::string base64_essai(std::string_view octets) {
    std::string texte(sodium_base64_encoded_len(octets.size(), sodium_base64_VARIANT_ORIGINAL),
                      '\0');
    sodium_bin2base64(texte.data(), texte.size(),
                      reinterpret_cast<const unsigned char*>(octets.data()), octets.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    texte.resize(texte.size() - 1); // the terminating NUL
    return texte;
}

struct CleMinisignEssai {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publique{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secrete{};

    static CleMinisignEssai creer() {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium");
        }
        CleMinisignEssai c;
        randombytes_buf(c.id.data(), c.id.size());
        crypto_sign_keypair(c.publique.data(), c.secrete.data());
        return c;
    }

    // Minisign shows the id as the hexadecimal form of a little-endian 64-bit number.
    std::string id_hex() const {
        std::string s;
        for (auto i = id.size(); i-- > 0;) {
            s += fmt::format("{:02X}", id[i]);
        }
        return s;
    }

    // The text of the public key file (`minisign -p`).
    std::string fichier_publique() const {
        std::string ligne = "Ed";
        ligne.append(reinterpret_cast<const char*>(id.data()), id.size());
        ligne.append(reinterpret_cast<const char*>(publique.data()), publique.size());
        return fmt::format("untrusted comment: minisign public key {}\n{}\n", id_hex(),
                           base64_essai(ligne));
    }
    // The setting's form: base64 of that file's text (152 characters).
    std::string reglage() const { return base64_essai(fichier_publique()); }

    // The text of a .minisig file for `octets`: prehashed ("ED") or legacy ("Ed").
    std::string signer(std::string_view octets, bool prehache = true,
                       std::string_view commentaire = "timestamp:1700000000\tfile:paquet") const {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        if (prehache) {
            std::array<unsigned char, crypto_generichash_BYTES_MAX> h{};
            crypto_generichash(h.data(), h.size(),
                               reinterpret_cast<const unsigned char*>(octets.data()), octets.size(),
                               nullptr, 0);
            crypto_sign_detached(sig.data(), nullptr, h.data(), h.size(), secrete.data());
        } else {
            crypto_sign_detached(sig.data(), nullptr,
                                 reinterpret_cast<const unsigned char*>(octets.data()),
                                 octets.size(), secrete.data());
        }
        std::string ligne = prehache ? "ED" : "Ed";
        ligne.append(reinterpret_cast<const char*>(id.data()), id.size());
        ligne.append(reinterpret_cast<const char*>(sig.data()), sig.size());
        std::string couvert(reinterpret_cast<const char*>(sig.data()), sig.size());
        couvert += commentaire;
        std::array<unsigned char, crypto_sign_BYTES> globale{};
        crypto_sign_detached(globale.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(couvert.data()), couvert.size(),
                             secrete.data());
        return fmt::format("untrusted comment: signature from minisign secret key\n{}\n"
                           "trusted comment: {}\n{}\n",
                           base64_essai(ligne), commentaire,
                           base64_essai(std::string_view(
                               reinterpret_cast<const char*>(globale.data()), globale.size())));
    }
};

} // namespace velk::soutien
