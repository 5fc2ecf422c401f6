#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
class ContentReader;
} // namespace httplib

// The storage: every object is a file of the data folder, written as its bytes arrive (never
// held whole in memory) and hashed on the way; addresses handed out for direct chunk uploads and
// reads carry an HMAC signature with an expiry, in the pre-signed form of object storage.
namespace velk::service_local {

class Service;
class Transaction;

struct Recu {
    std::uint64_t octets = 0;
    std::string sha256;
};

enum class EchecReception { trop_long, coupe, interrompu, ecriture };

// Streams the request body into `fichier` from `decalage` on, refusing more than `limite` bytes.
// A cut set by the failures ends the connection once that many bytes have arrived.
std::expected<Recu, EchecReception> recevoir(Service& s, const httplib::Request& req,
                                             const httplib::ContentReader& lecteur,
                                             const std::filesystem::path& fichier,
                                             std::uint64_t decalage, std::uint64_t limite);

// Ends the TCP connection under the request at once, as a network cut would.
void couper_connexion(const httplib::Request& req);

// "{projet}/{uuid}/{nom}": unique, and readable in a listing.
std::string nouveau_chemin(const std::string& projet, const std::string& nom);
std::filesystem::path nouveau_fichier_objet(Service& s);
void enregistrer_objet(Transaction& t, const std::string& chemin, const std::string& projet,
                       const std::string& utilisateur, const Recu& recu,
                       const std::filesystem::path& fichier, const std::string& type);

// `cible` is the request path the address serves (decoded); `duree` in seconds.
std::string adresse_signee(Service& s, std::string_view methode, const std::string& cible,
                           const std::string& chemin_encode, std::int64_t duree);
bool signature_valide(Service& s, std::string_view methode, const std::string& cible,
                      const httplib::Request& req);

} // namespace velk::service_local
