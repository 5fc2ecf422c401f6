#include "envois/depot.hpp"

#include "socle/tampon_lecture.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

namespace velk::depot {

namespace {

Echec lecture_impossible(int erreur) {
    return Echec(fmt::format("Lecture impossible : {}", std::system_category().message(erreur)));
}

} // namespace

Resultat<std::string> empreinte_fichier(const std::filesystem::path& chemin) {
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return lecture_impossible(errno);
    }
    struct Fermeture {
        int fd;
        ~Fermeture() { ::close(fd); }
    } fermeture{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return lecture_impossible(ENOMEM);
    }
    // Pieces that stay in the core's own cache between the copy from the page cache and the
    // hash, in a page-aligned buffer (socle/tampon_lecture.hpp).
    socle::TamponLecture tampon(std::size_t{128} << 10);
    for (;;) {
        const ssize_t n = ::read(fd, tampon.data(), tampon.size());
        if (n < 0) {
            // A signal interrupting a read is no failure of the file: read again.
            if (errno == EINTR) {
                continue;
            }
            return lecture_impossible(errno);
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), tampon.data(), static_cast<std::size_t>(n));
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
