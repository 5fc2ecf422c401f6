/*
 * Receives request bodies into files, records the finished objects in the database, and makes and
 * checks the signed addresses. An upload takes a path from nouveau_fichier_objet, recevoir fills
 * it and returns size and hash, and enregistrer_objet stores these in the caller's transaction.
 * adresse_signee and signature_valide both go through the same signature function, so the text it
 * hashes must be built from identical values on both sides.
 */
#include "stockage.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include "base.hpp"
#include "outils.hpp"
#include "service.hpp"

namespace velk::service_local {

namespace fs = std::filesystem;

// Does nothing for a request that did not come over TLS, as the descriptor is reached through the
// SSL object.
void couper_connexion(const httplib::Request& req) {
    if (req.ssl) {
        const int fd = SSL_get_fd(req.ssl);
        // shutdown, not close: the server still owns the descriptor and closes it itself.
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
}

std::expected<Recu, EchecReception> recevoir(Service& s, const httplib::Request& req,
                                             const httplib::ContentReader& lecteur,
                                             const fs::path& fichier, std::uint64_t decalage,
                                             std::uint64_t limite) {
    // There is no O_TRUNC, so bytes already in the file stay: several calls can fill one file,
    // each from its own offset.
    const int fd = ::open(fichier.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(EchecReception::ecriture);
    const auto coupure = s.pannes().coupure(req.path);
    Empreinte empreinte;
    std::uint64_t recus = 0;
    std::optional<EchecReception> echec;
    const bool fini = lecteur([&](const char* donnees, std::size_t n) {
        // Checked before writing, so no byte of the chunk that passes the limit reaches the file;
        // a body of exactly limite bytes is accepted.
        if (recus + n > limite) {
            echec = EchecReception::trop_long;
            return false;
        }
        std::size_t a_ecrire = n;
        bool couper = false;
        // With a cut at 1000, 900 bytes received and a chunk of 300, only 100 are written and the
        // connection ends with recus at 1000. The min keeps the unsigned subtraction from
        // wrapping.
        if (coupure && recus + n >= *coupure) {
            a_ecrire = static_cast<std::size_t>(*coupure - std::min(*coupure, recus));
            couper = true;
        }
        std::size_t ecrit = 0;
        // pwrite may write less than asked, so the loop goes on from what was written. The
        // position is computed each time, as pwrite does not move the file offset.
        while (ecrit < a_ecrire) {
            const auto r = ::pwrite(fd, donnees + ecrit, a_ecrire - ecrit,
                                    static_cast<off_t>(decalage + recus + ecrit));
            if (r < 0) {
                echec = EchecReception::ecriture;
                return false;
            }
            ecrit += static_cast<std::size_t>(r);
        }
        empreinte.ajouter(donnees, a_ecrire);
        recus += a_ecrire;
        if (couper) {
            echec = EchecReception::coupe;
            couper_connexion(req);
            return false;
        }
        return true;
    });
    ::close(fd);
    // Tested before fini, because the reader also reports failure when the callback itself stopped
    // it; only a stop with no reason noted is an interruption by the client.
    if (echec)
        return std::unexpected(*echec);
    if (!fini)
        return std::unexpected(EchecReception::interrompu);
    // Size and hash cover the bytes of this call only, not what the file held before.
    return Recu{recus, empreinte.hexa_finale()};
}

std::string nouveau_chemin(const std::string& projet, const std::string& nom) {
    return projet + "/" + uuid_v4() + "/" + nom;
}

// Only chooses a path; recevoir creates the file when it opens it.
fs::path nouveau_fichier_objet(Service& s) {
    return s.dossier_objets() / uuid_v4();
}

void enregistrer_objet(Transaction& t, const std::string& chemin, const std::string& projet,
                       const std::string& utilisateur, const Recu& recu, const fs::path& fichier,
                       const std::string& type) {
    // The row keeps the file's name without its folder, so the folder has to be added again to
    // open it.
    t.base().ecrire("INSERT INTO objets (chemin, project_id, user_id, octets, sha256, fichier, "
                    "type, cree_le) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    {chemin, projet, utilisateur, static_cast<std::int64_t>(recu.octets),
                     recu.sha256, fichier.filename().string(), type, horodatage_maintenant()});
}

namespace {

// The duration is taken as text because its exact digits are hashed: "060" and "60" give different
// signatures.
std::string signature(Service& s, std::string_view methode, const std::string& cible,
                      const std::string& date, const std::string& duree) {
    return hexa(hmac_sha256(s.secret_stockage(),
                            fmt::format("{}\n{}\n{}\n{}", methode, cible, date, duree)));
}

// Expects 16 characters: eight digits, T, six digits, Z. tm counts years from 1900 and months from
// 0, so year 2000 becomes 100 and month 01 becomes 0.
std::optional<std::int64_t> lire_date_amz(const std::string& d) {
    if (d.size() != 16 || d[8] != 'T' || d[15] != 'Z')
        return std::nullopt;
    std::tm tm{};
    try {
        tm.tm_year = std::stoi(d.substr(0, 4)) - 1900;
        tm.tm_mon = std::stoi(d.substr(4, 2)) - 1;
        tm.tm_mday = std::stoi(d.substr(6, 2));
        tm.tm_hour = std::stoi(d.substr(9, 2));
        tm.tm_min = std::stoi(d.substr(11, 2));
        tm.tm_sec = std::stoi(d.substr(13, 2));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // timegm reads the fields as UTC, whatever the machine's time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

} // namespace

std::string adresse_signee(Service& s, std::string_view methode, const std::string& cible,
                           const std::string& chemin_encode, std::int64_t duree) {
    const auto date = date_amz(maintenant_unix());
    const auto duree_texte = std::to_string(duree);
    return fmt::format("{}{}?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Date={}&X-Amz-Expires={}&"
                       "X-Amz-SignedHeaders=host&X-Amz-Signature={}",
                       s.origine_site(), chemin_encode, date, duree_texte,
                       signature(s, methode, cible, date, duree_texte));
}

bool signature_valide(Service& s, std::string_view methode, const std::string& cible,
                      const httplib::Request& req) {
    const auto date = req.get_param_value("X-Amz-Date");
    const auto duree = req.get_param_value("X-Amz-Expires");
    const auto donnee = req.get_param_value("X-Amz-Signature");
    const auto instant = lire_date_amz(date);
    // At most seven digits and nothing else, so stoll below can neither throw nor overflow.
    if (!instant || duree.empty() || duree.size() > 7 ||
        duree.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const auto maintenant = maintenant_unix();
    // Signed at 1000 for 60 seconds, an address works up to and including 1060. A date up to 300
    // seconds ahead of this clock is accepted.
    if (maintenant > *instant + std::stoll(duree) || *instant > maintenant + 300)
        return false;
    return egal_constant(signature(s, methode, cible, date, duree), donnee);
}

} // namespace velk::service_local
