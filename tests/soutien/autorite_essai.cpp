/*
 * Makes throwaway certificate authorities with OpenSSL and issues server certificates from them,
 * all kept as PEM text. An authority signs itself in its constructor, and `emettre` then signs
 * leaf certificates with the same key. One shared authority is built during static initialization,
 * which writes its certificate to a temporary file and points VELK_CA at it; the static accessors
 * read that single instance. `charger_certificat` goes the other way, from PEM back into a
 * server's TLS context.
 */
#include "soutien/autorite_essai.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velk::soutien {

namespace {

// Turns an OpenSSL failure into an exception that names the failed step, so a broken setup stops
// at once.
void verifier(bool ok, const char* etape) {
    if (!ok) {
        throw std::runtime_error(std::string("autorité d'essai : ") + etape);
    }
}

EVP_PKEY* nouvelle_cle() {
    EVP_PKEY* cle = EVP_EC_gen("P-256");
    verifier(cle != nullptr, "EVP_EC_gen");
    return cle;
}

// Adds one extension written in OpenSSL's text syntax. `emetteur` supplies the issuer's data for
// values that depend on it, such as the authority key identifier; a self-signed certificate passes
// itself.
void ajouter_extension(X509* cert, X509* emetteur, int nid, const char* valeur) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, emetteur, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valeur);
    verifier(ext != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, at the end because of -1, so `ext` still has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Gives an unsigned certificate with its subject and public key set. Callers must still set the
// issuer, add extensions and sign last, since the signature covers all of these. The caller owns
// the result.
X509* nouveau_certificat(EVP_PKEY* cle, const std::string& nom) {
    X509* cert = X509_new();
    verifier(cert != nullptr, "X509_new");
    // The encoded version counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    unsigned char serie[16];
    RAND_bytes(serie, sizeof serie);
    // Clearing the top bit keeps the serial a positive ASN.1 integer of at most 16 bytes, with no
    // extra leading zero byte.
    serie[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serie, sizeof serie, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Valid from an hour ago, so that a small clock difference does not reject it, until 30 days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
    X509_set_pubkey(cert, cle);
    X509_NAME* sujet = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(sujet, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(nom.c_str()), -1, -1, 0);
    return cert;
}

std::string en_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* donnees = nullptr;
    const long n = BIO_get_mem_data(bio, &donnees);
    // `donnees` points into the BIO's own buffer and has no terminating zero, so the bytes are
    // copied by length before BIO_free.
    std::string pem(donnees, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string cle_en_pem(EVP_PKEY* cle) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase: the key is written unencrypted, so it can be read back without
    // a prompt.
    PEM_write_bio_PrivateKey(bio, cle, nullptr, nullptr, 0, nullptr, nullptr);
    char* donnees = nullptr;
    const long n = BIO_get_mem_data(bio, &donnees);
    std::string pem(donnees, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// The principal authority and its file, removed when the test program ends.
struct Principale {
    AutoriteEssai autorite{"VELK essais"};
    // Issued by `autorite`, so it must stay declared after it: members are initialized in
    // declaration order.
    Certificat local = autorite.emettre({"localhost", "*.localhost"}, {"127.0.0.1"});
    std::filesystem::path fichier;

    Principale() {
        std::string modele =
            (std::filesystem::temp_directory_path() / "velk-ca-XXXXXX.pem").string();
        // The 4 is the length of ".pem", which follows the X's. mkstemps creates the file and
        // writes its real name into `modele`, hence the assignment to `fichier` only afterwards.
        const int fd = mkstemps(modele.data(), 4);
        verifier(fd >= 0, "mkstemps");
        ::close(fd);
        fichier = modele;
        std::ofstream(fichier, std::ios::binary | std::ios::trunc) << autorite.pem();
        ::setenv("VELK_CA", fichier.c_str(), 1);
    }
    ~Principale() {
        // The error code keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        std::filesystem::remove(fichier, ec);
    }
};

// Built on the first call, so the accessors below work even from another file's static
// initializer, whatever the order.
Principale& etat_principal() {
    static Principale p;
    return p;
}

// Before main, so that VELK_CA is in place before any test can build the program's client,
// and before any thread could read the environment.
[[maybe_unused]] const bool installee = (etat_principal(), true);

} // namespace

struct AutoriteEssai::Cles {
    EVP_PKEY* cle = nullptr;
    X509* cert = nullptr;
    // Both frees accept null, so an authority whose construction stopped halfway is released too.
    ~Cles() {
        X509_free(cert);
        EVP_PKEY_free(cle);
    }
};

AutoriteEssai::AutoriteEssai(const std::string& nom) : cles_(std::make_unique<Cles>()) {
    cles_->cle = nouvelle_cle();
    cles_->cert = nouveau_certificat(cles_->cle, nom);
    // Issuer and subject are the same name, which makes this a self-signed root.
    X509_set_issuer_name(cles_->cert, X509_get_subject_name(cles_->cert));
    ajouter_extension(cles_->cert, cles_->cert, NID_basic_constraints, "critical,CA:TRUE");
    ajouter_extension(cles_->cert, cles_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the public key, already set by `nouveau_certificat`. `emettre` needs
    // this identifier on the authority to fill in "keyid".
    ajouter_extension(cles_->cert, cles_->cert, NID_subject_key_identifier, "hash");
    verifier(X509_sign(cles_->cert, cles_->cle, EVP_sha256()) > 0, "X509_sign");
    pem_ = en_pem(cles_->cert);
}

AutoriteEssai::~AutoriteEssai() = default;

std::string AutoriteEssai::cle_pem() const {
    return cle_en_pem(cles_->cle);
}

// Each call makes a new key. The first host name becomes the common name, or "essai" when there is
// none.
Certificat AutoriteEssai::emettre(const std::vector<std::string>& noms,
                                  const std::vector<std::string>& adresses_ip) const {
    EVP_PKEY* cle = nouvelle_cle();
    X509* cert = nouveau_certificat(cle, noms.empty() ? std::string("essai") : noms.front());
    X509_set_issuer_name(cert, X509_get_subject_name(cles_->cert));
    std::string sans;
    for (const auto& n : noms) {
        sans += (sans.empty() ? "" : ",") + std::string("DNS:") + n;
    }
    for (const auto& ip : adresses_ip) {
        sans += (sans.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    ajouter_extension(cert, cles_->cert, NID_basic_constraints, "critical,CA:FALSE");
    ajouter_extension(cert, cles_->cert, NID_key_usage, "critical,digitalSignature");
    ajouter_extension(cert, cles_->cert, NID_ext_key_usage, "serverAuth");
    ajouter_extension(cert, cles_->cert, NID_authority_key_identifier, "keyid");
    // With no names and no addresses the extension is left out, because an empty value would not
    // parse.
    if (!sans.empty()) {
        ajouter_extension(cert, cles_->cert, NID_subject_alt_name, sans.c_str());
    }
    // Signed with the authority's key, not with the new `cle`, whose public half is already in the
    // certificate.
    verifier(X509_sign(cert, cles_->cle, EVP_sha256()) > 0, "X509_sign");
    Certificat c{en_pem(cert), cle_en_pem(cle)};
    X509_free(cert);
    EVP_PKEY_free(cle);
    return c;
}

const AutoriteEssai& AutoriteEssai::principale() {
    return etat_principal().autorite;
}
const Certificat& AutoriteEssai::certificat_local() {
    return etat_principal().local;
}
const std::filesystem::path& AutoriteEssai::fichier_principal() {
    return etat_principal().fichier;
}

bool charger_certificat(SSL_CTX& ctx, const Certificat& c) {
    BIO* bio_cert =
        BIO_new_mem_buf(c.certificat_pem.data(), static_cast<int>(c.certificat_pem.size()));
    X509* cert = PEM_read_bio_X509(bio_cert, nullptr, nullptr, nullptr);
    BIO_free(bio_cert);
    BIO* bio_cle = BIO_new_mem_buf(c.cle_pem.data(), static_cast<int>(c.cle_pem.size()));
    EVP_PKEY* cle = PEM_read_bio_PrivateKey(bio_cle, nullptr, nullptr, nullptr);
    BIO_free(bio_cle);
    // The certificate goes in first, so that OpenSSL can refuse a private key that does not match
    // it. The first failure stops the chain.
    const bool ok = cert != nullptr && cle != nullptr && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(&ctx, cle) == 1;
    // The context holds its own references, so these are released whether or not loading
    // succeeded.
    X509_free(cert);
    EVP_PKEY_free(cle);
    return ok;
}

} // namespace velk::soutien
