#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace velk::soutien {

// A certificate and its private key, both in PEM.
struct Certificat {
    std::string certificat_pem;
    std::string cle_pem;
};

// Makes a server's TLS context present this certificate; false when it does not load.
bool charger_certificat(ssl_ctx_st& ctx, const Certificat& c);

// A certificate authority made for one test run.
class AutoriteEssai {
public:
    explicit AutoriteEssai(const std::string& nom);
    ~AutoriteEssai();
    AutoriteEssai(const AutoriteEssai&) = delete;
    AutoriteEssai& operator=(const AutoriteEssai&) = delete;

    // A server certificate for these host names and IP addresses, signed by this authority.
    Certificat emettre(const std::vector<std::string>& noms,
                       const std::vector<std::string>& adresses_ip) const;
    const std::string& pem() const { return pem_; }
    // Its private key, for a server under test that signs its own certificates with it.
    std::string cle_pem() const;

    // The authority every fake server uses by default. Made at the start of the test program,
    // its certificate is written to a temporary file named by VELK_CA, so that the program's
    // HTTP client, built later, trusts it beside the system's roots.
    static const AutoriteEssai& principale();
    // Its certificate for "localhost", "*.localhost" and 127.0.0.1.
    static const Certificat& certificat_local();
    static const std::filesystem::path& fichier_principal();

private:
    struct Cles;
    std::unique_ptr<Cles> cles_;
    std::string pem_;
};

} // namespace velk::soutien
