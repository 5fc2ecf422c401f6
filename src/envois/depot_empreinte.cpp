#include "envois/depot.hpp"

#include "socle/systeme.hpp"
#include "socle/tampon_lecture.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <system_error>

namespace velk::depot {

namespace {

Echec lecture_impossible(const std::error_code& erreur) {
    return Echec(fmt::format("Lecture impossible : {}", erreur.message()));
}

} // namespace

Resultat<std::string> empreinte_fichier(const std::filesystem::path& chemin) {
    const auto fichier = plateforme::Descripteur::ouvrir(chemin);
    if (!fichier) {
        return lecture_impossible(fichier.error());
    }
    fichier->lecture_sequentielle();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return lecture_impossible(std::make_error_code(std::errc::not_enough_memory));
    }
    // Pieces that stay in the core's own cache between the copy from the page cache and the
    // hash, in a page-aligned buffer (socle/tampon_lecture.hpp).
    socle::TamponLecture tampon(std::size_t{128} << 10);
    for (;;) {
        // A signal interrupting a read is no failure of the file: the read is retried inside.
        const auto n = fichier->lire(tampon.data(), tampon.size());
        if (!n) {
            return lecture_impossible(n.error());
        }
        if (*n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), tampon.data(), *n);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> resume{};
    unsigned int longueur = 0;
    EVP_DigestFinal_ex(ctx.get(), resume.data(), &longueur);
    static constexpr char CHIFFRES[] = "0123456789abcdef";
    std::string texte;
    texte.reserve(64);
    for (unsigned int i = 0; i < longueur; ++i) {
        texte += CHIFFRES[resume[i] >> 4];
        texte += CHIFFRES[resume[i] & 0x0f];
    }
    return texte;
}

} // namespace velk::depot
