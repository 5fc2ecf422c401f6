#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

// Small helpers shared by the stand-in: encodings, digests, random identifiers and times.
namespace velk::service_local {

std::string base64url(std::string_view octets);
// Unpadded URL-safe base64 only, the form of JSON Web Tokens.
std::optional<std::string> depuis_base64url(std::string_view texte);
std::string hexa(std::string_view octets);

std::string sha256(std::string_view octets);
std::string hmac_sha256(std::string_view cle, std::string_view message);
// Compares in constant time, so that a signature check leaks nothing about the expected value.
bool egal_constant(std::string_view a, std::string_view b);

std::string octets_aleatoires(std::size_t n);
std::string uuid_v4();

// A streamed SHA-256, for files far larger than memory.
class Empreinte {
public:
    Empreinte();
    ~Empreinte();
    Empreinte(const Empreinte&) = delete;
    Empreinte& operator=(const Empreinte&) = delete;
    void ajouter(const char* donnees, std::size_t n);
    std::string hexa_finale();

private:
    EVP_MD_CTX* ctx_;
};

// SHA-256 of a whole file, read in blocks; none when it cannot be read.
std::optional<std::string> sha256_fichier(const std::filesystem::path& chemin);

std::int64_t maintenant_unix();
// The database's timestamp form: 2024-05-17T14:30:00.123456+00:00, so that texts sort as times.
std::string horodatage(std::int64_t micro_unix);
std::string horodatage_maintenant();
std::int64_t micro_maintenant();
// ISO 8601 basic form used in signed storage addresses: 20240517T143000Z.
std::string date_amz(std::int64_t secondes);

std::string pourcent_decoder(std::string_view texte, bool plus_en_espace);
// Keeps A-Z a-z 0-9 - . _ ~, as an address component.
std::string pourcent_encoder(std::string_view texte);
// application/x-www-form-urlencoded pairs, in order.
std::vector<std::pair<std::string, std::string>> lire_formulaire(std::string_view corps);
std::string echapper_html(std::string_view texte);

std::string en_minuscules(std::string_view texte);
std::string rogner(std::string_view texte);

bool est_uuid(std::string_view texte);

} // namespace velk::service_local
